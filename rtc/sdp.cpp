/*
 * Parses and writes the SDP and JSON texts that a data-channel peer connection exchanges: session
 * descriptions, trickled ICE candidates and DTLS fingerprints. parseSdp makes one pass over the
 * lines. It collects ICE credentials, fingerprint and setup at session and media level and takes
 * the first SCTP application section as the data channel. Only after the pass does it resolve
 * media-over-session values, validate them and parse the saved candidate lines through
 * IceCandidate::parse. writeSdp goes the other way: in an answer it mirrors the remote's sections
 * and rejects all but the data channel, which it fills from the local SdpInfo. fingerprintText and
 * parseFingerprint convert between bytes and colon-separated hex.
 */
#include "rtc/sdp.h"

#include <charconv>
#include <cstring>

namespace vc::rtc {

namespace {

// Splits on runs of spaces and tabs and drops empty fields: "a  b\t c" gives three fields, and a
// blank string gives none.
std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') j++;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

template <class T>
bool parseNum(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// ASCII case-insensitive comparison, so a transport written "UDP" is accepted.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i])) return false;
  return true;
}

// ICE ufrag/pwd characters: ALPHA / DIGIT / "+" / "/".
bool validIceChars(std::string_view s) {
  // An empty string passes here; callers check length themselves.
  for (char c : s)
    if (!std::isalnum((unsigned char)c) && c != '+' && c != '/') return false;
  return true;
}

}  // namespace

std::string toString(CandidateType t) {
  switch (t) {
    case CandidateType::Host: return "host";
    case CandidateType::Srflx: return "srflx";
    case CandidateType::Prflx: return "prflx";
    case CandidateType::Relay: return "relay";
  }
  // Reached only for a value outside the enumerators.
  return "host";
}

std::string toString(IceConnectionState s) {
  switch (s) {
    case IceConnectionState::New: return "new";
    case IceConnectionState::Checking: return "checking";
    case IceConnectionState::Connected: return "connected";
    case IceConnectionState::Completed: return "completed";
    case IceConnectionState::Disconnected: return "disconnected";
    case IceConnectionState::Failed: return "failed";
    case IceConnectionState::Closed: return "closed";
  }
  return "new";
}

std::string CandidateInfo::hostPort() const {
  // An address containing a colon is taken as IPv6 and bracketed: "::1" with port 9 gives
  // "[::1]:9".
  if (address.find(':') != std::string::npos) return "[" + address + "]:" + std::to_string(port);
  return address + ":" + std::to_string(port);
}

// ---- JSON ---------------------------------------------------------------------------------

nlohmann::json SessionDescription::toJSON() const {
  return nlohmann::json{{"type", typeString()}, {"sdp", sdp}};
}

// On any error the partly filled description is returned alongside it, so callers must check the
// error before using the value. Only "offer" and "answer" are accepted as types.
std::pair<SessionDescription, Error> SessionDescription::fromJSON(const nlohmann::json& j) {
  SessionDescription d;
  if (!j.is_object()) return {d, newError("session description: not a JSON object")};
  auto t = j.find("type");
  auto s = j.find("sdp");
  if (t == j.end() || !t->is_string()) return {d, newError("session description: missing type")};
  if (s == j.end() || !s->is_string()) return {d, newError("session description: missing sdp")};
  std::string ts = t->get<std::string>();
  if (ts == "offer") d.type = SdpType::Offer;
  else if (ts == "answer") d.type = SdpType::Answer;
  else return {d, errorf("session description: unsupported type %q", ts)};
  d.sdp = s->get<std::string>();
  return {d, {}};
}

nlohmann::json IceCandidateInit::toJSON() const {
  nlohmann::json j;
  j["candidate"] = candidate;
  // Absent optionals are written as JSON null, which fromJSON treats the same as a missing key.
  j["sdpMid"] = sdpMid ? nlohmann::json(*sdpMid) : nlohmann::json(nullptr);
  j["sdpMLineIndex"] = sdpMLineIndex ? nlohmann::json(*sdpMLineIndex) : nlohmann::json(nullptr);
  j["usernameFragment"] = usernameFragment ? nlohmann::json(*usernameFragment) : nlohmann::json(nullptr);
  return j;
}

std::pair<IceCandidateInit, Error> IceCandidateInit::fromJSON(const nlohmann::json& j) {
  IceCandidateInit c;
  if (!j.is_object()) return {c, newError("ice candidate: not a JSON object")};
  auto it = j.find("candidate");
  if (it == j.end() || !it->is_string()) return {c, newError("ice candidate: missing candidate")};
  c.candidate = it->get<std::string>();
  if (auto m = j.find("sdpMid"); m != j.end() && !m->is_null()) {
    if (!m->is_string()) return {c, newError("ice candidate: sdpMid is not a string")};
    c.sdpMid = m->get<std::string>();
  }
  if (auto m = j.find("sdpMLineIndex"); m != j.end() && !m->is_null()) {
    // Signed and unsigned JSON integers are both accepted; a float such as 1.0 is rejected.
    if (!m->is_number_integer() && !m->is_number_unsigned())
      return {c, newError("ice candidate: sdpMLineIndex is not a number")};
    int64_t v = m->get<int64_t>();
    // The range is checked as int64_t before narrowing, so -1 or 70000 is rejected instead of
    // wrapping into a uint16_t.
    if (v < 0 || v > 65535) return {c, newError("ice candidate: sdpMLineIndex out of range")};
    c.sdpMLineIndex = uint16_t(v);
  }
  if (auto m = j.find("usernameFragment"); m != j.end() && !m->is_null()) {
    if (!m->is_string()) return {c, newError("ice candidate: usernameFragment is not a string")};
    c.usernameFragment = m->get<std::string>();
  }
  return {c, {}};
}

// ---- candidates ---------------------------------------------------------------------------

std::string IceCandidate::line() const {
  std::string s = "candidate:" + foundation + " " + std::to_string(component) + " " + protocol + " " +
                  std::to_string(priority) + " " + address + " " + std::to_string(port) + " typ " +
                  toString(type);
  // raddr and rport are written only for non-host candidates that have a related address.
  if (type != CandidateType::Host && !relatedAddress.empty())
    s += " raddr " + relatedAddress + " rport " + std::to_string(relatedPort);
  if (protocol == "tcp" && !tcpType.empty()) s += " tcptype " + tcpType;
  s += " generation 0";
  if (!ufrag.empty()) s += " ufrag " + ufrag;
  return s;
}

IceCandidateInit IceCandidate::toInit() const {
  IceCandidateInit c;
  // usernameFragment is left unset here; the ufrag, when present, travels inside the candidate
  // line.
  c.candidate = line();
  c.sdpMid = sdpMid;
  c.sdpMLineIndex = sdpMLineIndex;
  return c;
}

std::pair<IceCandidate, Error> IceCandidate::parse(std::string_view line) {
  IceCandidate c;
  // Takes the line with or without "a=" and with trailing CR or LF, so raw SDP lines and trickled
  // strings parse alike.
  if (line.starts_with("a=")) line.remove_prefix(2);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (!line.starts_with("candidate:")) return {c, newError("ice candidate: line does not start with \"candidate:\"")};
  // Skips the ten characters of "candidate:".
  line.remove_prefix(10);
  auto f = splitFields(line);
  // The eight fixed fields are foundation, component, transport, priority, address, port, the word
  // "typ" and the type.
  if (f.size() < 8) return {c, newError("ice candidate: too few fields")};
  if (f[0].size() > 32) return {c, newError("ice candidate: foundation too long")};
  c.foundation = std::string(f[0]);
  if (!parseNum(f[1], c.component) || c.component < 1 || c.component > 256)
    return {c, newError("ice candidate: bad component")};
  if (iequals(f[2], "udp")) c.protocol = "udp";
  else if (iequals(f[2], "tcp")) c.protocol = "tcp";
  else return {c, errorf("ice candidate: unsupported transport %q", std::string(f[2]))};
  if (!parseNum(f[3], c.priority)) return {c, newError("ice candidate: bad priority")};
  // The address is kept as text with only its length checked.
  c.address = std::string(f[4]);
  if (c.address.size() > 255) return {c, newError("ice candidate: address too long")};
  if (!parseNum(f[5], c.port)) return {c, newError("ice candidate: bad port")};
  if (f[6] != "typ") return {c, newError("ice candidate: missing typ")};
  if (f[7] == "host") c.type = CandidateType::Host;
  else if (f[7] == "srflx") c.type = CandidateType::Srflx;
  else if (f[7] == "prflx") c.type = CandidateType::Prflx;
  else if (f[7] == "relay") c.type = CandidateType::Relay;
  else return {c, errorf("ice candidate: unknown type %q", std::string(f[7]))};
  // Extension attributes come in name/value pairs.
  for (size_t i = 8; i + 1 < f.size(); i += 2) {
    std::string_view k = f[i], v = f[i + 1];
    if (k == "raddr") {
      c.relatedAddress = std::string(v);
      if (c.relatedAddress.size() > 255) return {c, newError("ice candidate: raddr too long")};
    } else if (k == "rport") {
      if (!parseNum(v, c.relatedPort)) return {c, newError("ice candidate: bad rport")};
    } else if (k == "tcptype") {
      if (v != "active" && v != "passive" && v != "so") return {c, newError("ice candidate: bad tcptype")};
      c.tcpType = std::string(v);
    } else if (k == "ufrag") {
      c.ufrag = std::string(v);
    }
  }
  // An odd field count means eight fixed fields plus an odd number of extension fields, that is, a
  // key without a value. With 11 fields, "ufrag" would be the lone last one. This runs after the
  // loop, so an error in an earlier pair is reported first.
  if (f.size() % 2 == 1) return {c, newError("ice candidate: extension attribute without value")};
  // A tcp candidate without tcptype is treated as passive.
  if (c.protocol == "tcp" && c.tcpType.empty()) c.tcpType = "passive";
  return {c, {}};
}

// ---- fingerprints -------------------------------------------------------------------------

std::string fingerprintText(const std::vector<uint8_t>& d) {
  // Uppercase hex pairs joined by colons: bytes {0xAB, 0x01} give "AB:01", and empty input gives
  // "".
  static const char* hex = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < d.size(); i++) {
    if (i) s += ':';
    s += hex[d[i] >> 4];
    s += hex[d[i] & 15];
  }
  return s;
}

// Needs exactly two hex digits per byte, in either case, with single colons between bytes. "ab:01"
// gives {0xAB, 0x01}, while "ab:", "ab::01", "a:b" and "abc" fail. Empty text, or more than 64
// bytes, fails at the final check.
bool parseFingerprint(std::string_view t, std::vector<uint8_t>& out) {
  out.clear();
  auto hv = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  size_t i = 0;
  while (i < t.size()) {
    if (i + 2 > t.size()) return false;
    int a = hv(t[i]), b = hv(t[i + 1]);
    if (a < 0 || b < 0) return false;
    out.push_back(uint8_t(a * 16 + b));
    i += 2;
    if (i < t.size()) {
      if (t[i] != ':') return false;
      i++;
      // Rejects a trailing colon, which would otherwise end the loop with success.
      if (i == t.size()) return false;
    }
  }
  return !out.empty() && out.size() <= 64;
}

// ---- SDP ----------------------------------------------------------------------------------

namespace {
// Higher means stronger; an unknown algorithm ranks 0, below sha-1.
int fingerprintRank(const std::string& alg) {
  if (alg == "sha-512") return 5;
  if (alg == "sha-384") return 4;
  if (alg == "sha-256") return 3;
  if (alg == "sha-224") return 2;
  if (alg == "sha-1") return 1;
  return 0;
}
}  // namespace

// Attributes from non-data media sections are ignored, except for mid. Session-level ICE,
// fingerprint and setup values apply only where the data section gives none.
std::pair<SdpInfo, Error> parseSdp(std::string_view sdp) {
  SdpInfo info;
  struct Attrs {
    std::string ufrag, pwd, fpAlg, fpVal, setup;
  } session, media;
  bool inData = false;     // inside the data channel's media section
  bool foundData = false;
  bool sawVersion = false;
  // Starts at -1 so attributes before the first m= line count as session level and the first
  // section gets index 0.
  int mIndex = -1;
  bool haveSctpPort = false;
  std::vector<std::string> candidateLines;

  size_t pos = 0;
  while (pos < sdp.size()) {
    size_t e = sdp.find('\n', pos);
    std::string_view line = sdp.substr(pos, e == std::string_view::npos ? std::string_view::npos : e - pos);
    pos = e == std::string_view::npos ? sdp.size() : e + 1;
    // Accepts both CRLF and bare LF line endings; blank lines are skipped.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=') return {info, newError("sdp: malformed line")};
    char kind = line[0];
    std::string_view val = line.substr(2);
    if (kind == 'v') {
      if (val != "0") return {info, newError("sdp: unsupported version")};
      sawVersion = true;
      continue;
    }
    // Any line other than v= that comes before the v= line is an error.
    if (!sawVersion) return {info, newError("sdp: missing v= line")};
    if (kind == 'm') {
      auto f = splitFields(val);
      if (f.size() < 4) return {info, newError("sdp: malformed m= line")};
      mIndex++;
      // Indices 0 through 64 are allowed, so a 66th section is rejected.
      if (mIndex > 64) return {info, newError("sdp: too many media sections")};
      SdpMedia m;
      m.kind = std::string(f[0]);
      m.proto = std::string(f[2]);
      for (size_t i = 3; i < f.size(); i++) {
        if (i > 3) m.fmt += ' ';
        m.fmt += f[i];
      }
      bool isData = m.kind == "application" && m.proto.find("SCTP") != std::string::npos;
      // Only the first SCTP application section becomes the data channel; later ones are recorded
      // as ordinary sections.
      m.dataChannel = isData && !foundData;
      inData = m.dataChannel;
      if (inData) {
        foundData = true;
        info.mlineIndex = uint16_t(mIndex);
        // The mid defaults to the section index as text, e.g. "0", until an a=mid line in that
        // section replaces it.
        info.mid = std::to_string(mIndex);
        // Old form: "m=application 9 DTLS/SCTP 5000" with the port as format.
        uint16_t p;
        if (f[3] != "webrtc-datachannel" && parseNum(f[3], p)) {
          info.sctpPort = p;
          haveSctpPort = true;
        }
      }
      info.media.push_back(std::move(m));
      continue;
    }
    // Other line types (o=, s=, c=, t= and the like) are not checked beyond the "x=" shape.
    if (kind != 'a') continue;
    bool sessionLevel = mIndex < 0;
    if (!sessionLevel && !inData) {
      if (val.starts_with("mid:") && !info.media.empty()) info.media.back().mid = std::string(val.substr(4));
      continue;
    }
    Attrs& a = sessionLevel ? session : media;
    auto colon = val.find(':');
    std::string_view name = val.substr(0, colon);
    // An attribute without a colon, such as a=ice-lite, gets an empty argument.
    std::string_view arg = colon == std::string_view::npos ? std::string_view() : val.substr(colon + 1);
    if (name == "ice-ufrag") a.ufrag = std::string(arg);
    else if (name == "ice-pwd") a.pwd = std::string(arg);
    else if (name == "ice-lite") info.iceLite = true;
    else if (name == "setup") a.setup = std::string(arg);
    else if (name == "fingerprint") {
      auto f = splitFields(arg);
      if (f.size() != 2) return {info, newError("sdp: malformed fingerprint")};
      // Several fingerprints: the strongest algorithm we know is the one checked (sha-1 only
      // when nothing stronger is offered); one we do not know is kept only while no known
      // one has come, to be reported.
      std::string alg = toLower(f[0]);
      // Only a strictly higher rank replaces the kept entry. With sha-1 then sha-256, sha-256 is
      // kept. With sha-256 then sha-1, sha-256 stays. An unknown algorithm seen first is kept
      // until any known one arrives; one seen after a known one, or after another unknown, is
      // dropped.
      if (a.fpAlg.empty() || fingerprintRank(alg) > fingerprintRank(a.fpAlg)) {
        a.fpAlg = alg;
        a.fpVal = std::string(f[1]);
      }
    } else if (!sessionLevel && name == "mid") {
      info.mid = std::string(arg);
      info.media.back().mid = info.mid;
    } else if (!sessionLevel && name == "sctp-port") {
      // A port of zero is rejected. sctp-port always overrides a port from the old m= form,
      // whichever order they come in.
      if (!parseNum(arg, info.sctpPort) || info.sctpPort == 0) return {info, newError("sdp: bad sctp-port")};
      haveSctpPort = true;
    } else if (!sessionLevel && name == "sctpmap") {
      auto f = splitFields(arg);
      uint16_t p;
      // sctpmap sets the port only when neither sctp-port nor the old m= form has given one.
      if (!f.empty() && parseNum(f[0], p) && !haveSctpPort) info.sctpPort = p;
    } else if (!sessionLevel && name == "max-message-size") {
      if (!parseNum(arg, info.maxMessageSize)) return {info, newError("sdp: bad max-message-size")};
    } else if (!sessionLevel && name == "x-sctp-add-streams") {
      info.addStreams = true;
    } else if (!sessionLevel && name == "candidate") {
      // At most 256 candidate lines are kept and any beyond are dropped silently. The value keeps
      // its "candidate:" prefix, which IceCandidate::parse requires.
      if (candidateLines.size() < 256) candidateLines.emplace_back(val);
    } else if (!sessionLevel && name == "end-of-candidates") {
      info.endOfCandidates = true;
    }
  }
  // Repeated here because an SDP with no lines at all never reaches the check inside the loop.
  if (!sawVersion) return {info, newError("sdp: missing v= line")};
  if (!foundData) return {info, newError("sdp: no data channel (m=application ... SCTP) section")};
  // Media level wins over session level for each value on its own.
  info.iceUfrag = !media.ufrag.empty() ? media.ufrag : session.ufrag;
  info.icePwd = !media.pwd.empty() ? media.pwd : session.pwd;
  info.setup = !media.setup.empty() ? media.setup : session.setup;
  std::string fpAlg = !media.fpAlg.empty() ? media.fpAlg : session.fpAlg;
  // The value is chosen by the same test as the algorithm, so the algorithm and the value always
  // come from the same level.
  std::string fpVal = !media.fpAlg.empty() ? media.fpVal : session.fpVal;
  if (info.iceUfrag.empty() || info.icePwd.empty()) return {info, newError("sdp: missing ice-ufrag or ice-pwd")};
  // ufrag must be 4 to 256 characters and pwd 22 to 256.
  if (info.iceUfrag.size() < 4 || info.iceUfrag.size() > 256 || !validIceChars(info.iceUfrag))
    return {info, newError("sdp: bad ice-ufrag")};
  if (info.icePwd.size() < 22 || info.icePwd.size() > 256 || !validIceChars(info.icePwd))
    return {info, newError("sdp: bad ice-pwd")};
  if (fpAlg.empty()) return {info, newError("sdp: missing fingerprint")};
  // An unknown algorithm reaches this check only when no known one appeared, and is then reported
  // by name.
  if (fpAlg != "sha-1" && fpAlg != "sha-224" && fpAlg != "sha-256" && fpAlg != "sha-384" && fpAlg != "sha-512")
    return {info, errorf("sdp: unsupported fingerprint algorithm %q", fpAlg)};
  if (!parseFingerprint(fpVal, info.fingerprint)) return {info, newError("sdp: malformed fingerprint")};
  info.fingerprintAlg = fpAlg;
 // An absent setup attribute stays empty: its default depends on the side (offer: active,
  // answer: passive), which the caller knows.
  if (!info.setup.empty() && info.setup != "actpass" && info.setup != "active" && info.setup != "passive")
    return {info, errorf("sdp: unsupported setup %q", info.setup)};
  // Candidates are parsed after the pass so each one gets the final mid and m-line index, wherever
  // a=mid appeared.
  for (auto& l : candidateLines) {
    auto [c, err] = IceCandidate::parse(l);
    if (err) continue;  // a candidate we cannot use (mDNS name, other transport) is skipped
    c.sdpMid = info.mid;
    c.sdpMLineIndex = info.mlineIndex;
    info.candidates.push_back(std::move(c));
  }
  return {info, {}};
}

// In an answer to a remote SDP, the remote's sections are reproduced in order so both sides list
// the same m-lines. Otherwise a single data section is written with l.mid.
std::string writeSdp(const SdpInfo& l, SdpType type, uint64_t sessionId, uint64_t version,
                     const SdpInfo* remote) {
  std::string s;
  s.reserve(1024);
  s += "v=0\r\n";
  s += "o=- " + std::to_string(sessionId) + " " + std::to_string(version) + " IN IP4 127.0.0.1\r\n";
  s += "s=-\r\nt=0 0\r\n";
  std::vector<SdpMedia> media;
  if (type == SdpType::Answer && remote) media = remote->media;
  // Also covers an answer whose remote has no media sections.
  if (media.empty()) media.push_back(SdpMedia{"application", "UDP/DTLS/SCTP", "webrtc-datachannel", l.mid, true});
  std::string bundle;
  for (auto& m : media)
    if (m.dataChannel) bundle = m.mid;
  // BUNDLE groups only the data channel's mid.
  s += "a=group:BUNDLE " + bundle + "\r\n";
  s += "a=msid-semantic: WMS\r\n";
  for (auto& m : media) {
    if (!m.dataChannel) {
      // Rejected section: port 0, same protocol and formats.
      s += "m=" + m.kind + " 0 " + m.proto + " " + m.fmt + "\r\nc=IN IP4 0.0.0.0\r\n";
      if (!m.mid.empty()) s += "a=mid:" + m.mid + "\r\n";
      s += "a=inactive\r\n";
      continue;
    }
    s += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
    s += "c=IN IP4 0.0.0.0\r\n";
    s += "a=ice-ufrag:" + l.iceUfrag + "\r\n";
    s += "a=ice-pwd:" + l.icePwd + "\r\n";
    s += "a=ice-options:trickle\r\n";
    s += "a=fingerprint:" + l.fingerprintAlg + " " + fingerprintText(l.fingerprint) + "\r\n";
    s += "a=setup:" + l.setup + "\r\n";
    // In an answer this is the remote's mid for the section, not l.mid.
    s += "a=mid:" + m.mid + "\r\n";
    s += "a=sctp-port:" + std::to_string(l.sctpPort) + "\r\n";
    s += "a=max-message-size:" + std::to_string(l.maxMessageSize) + "\r\n";
    if (l.addStreams) s += "a=x-sctp-add-streams\r\n";
    // line() omits the "a=" prefix, so it is added here.
    for (auto& c : l.candidates) s += "a=" + c.line() + "\r\n";
    if (l.endOfCandidates) s += "a=end-of-candidates\r\n";
  }
  return s;
}

}  // namespace vc::rtc
