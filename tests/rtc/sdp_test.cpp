// SDP, candidate lines, signaling JSON and DCEP messages: parsing and writing.
#include <gtest/gtest.h>

#include "rtc/dcep.h"
#include "rtc/sdp.h"

namespace vc::rtc {
namespace {

// An offer with two host candidates, one under a .local name, the fingerprint and setup in the
// media section, and a 262144-byte message limit.
const char* kChromiumOffer =
    "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
    "a=group:BUNDLE 0\r\na=extmap-allow-mixed\r\na=msid-semantic: WMS\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
    "a=candidate:1467250027 1 udp 2122260223 127.0.0.1 46243 typ host generation 0 network-id 1\r\n"
    "a=candidate:3 1 udp 2122262783 abcd.local 50000 typ host generation 0\r\n"
    "a=ice-ufrag:ZsRk\r\na=ice-pwd:1Fy/c0ai2dXj+fGFzl8YvMYA\r\na=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "2E:5E:30:E4:7A:2B:A8:D1:4F:1B:9E:36:60:8F:8A:D2:F8:A9:12:6B:6F:51:F1:6D:2E:E0:AB:BB:9C:2C:5A:3D\r\n"
    "a=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";

// An answer with its fingerprint at session level before the m= line, no max-message-size
// attribute, and an end-of-candidates marker.
const char* kPionAnswer =
    "v=0\r\no=- 1817427545128011469 1697000000 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
    "a=fingerprint:sha-256 "
    "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99\r\n"
    "a=extmap-allow-mixed\r\na=group:BUNDLE 0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=setup:active\r\na=mid:0\r\n"
    "a=sendrecv\r\na=sctp-port:5000\r\na=ice-ufrag:QWbOvFQbnRxMUNqJ\r\na=ice-pwd:AgLumlnzsBNkgtCiAvLhhtVkbNEGhVUW\r\n"
    "a=candidate:2930385284 1 udp 2130706431 127.0.0.1 51443 typ host\r\na=end-of-candidates\r\n";

TEST(Sdp, ParsesChromiumOffer) {
  auto [info, err] = parseSdp(kChromiumOffer);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(info.iceUfrag, "ZsRk");
  EXPECT_EQ(info.setup, "actpass");
  EXPECT_EQ(info.mid, "0");
  // 32 bytes, from the 32 colon-separated hex pairs of the sha-256 fingerprint.
  EXPECT_EQ(info.fingerprint.size(), 32u);
  EXPECT_EQ(info.maxMessageSize, 262144u);
  ASSERT_EQ(info.candidates.size(), 2u);  // the mDNS name parses; it is refused when applied
  EXPECT_EQ(info.candidates[0].port, 46243);
}

TEST(Sdp, ParsesPionAnswerWithSessionLevelFingerprint) {
  auto [info, err] = parseSdp(kPionAnswer);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(info.setup, "active");
  EXPECT_EQ(info.fingerprint[0], 0xAA);
  EXPECT_TRUE(info.endOfCandidates);
  EXPECT_EQ(info.maxMessageSize, 65536u);  // absent: the default
  ASSERT_EQ(info.candidates.size(), 1u);
}

TEST(Sdp, WritesOfferAndAnswerThatParseBack) {
  SdpInfo l;
  l.iceUfrag = "abcd";
  l.icePwd = "0123456789012345678901";
  l.fingerprintAlg = "sha-256";
  l.fingerprint.assign(32, 0x5a);
  l.setup = "actpass";
  l.maxMessageSize = 262144;
  // No remote description is passed for an offer; an answer passes the parsed offer instead.
  std::string offer = writeSdp(l, SdpType::Offer, 1, 1, nullptr);
  // The fingerprint's 0x5a bytes are written as upper-case hex pairs joined by colons, hence
  // 5A:5A:.
  for (const char* want : {"m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n", "a=group:BUNDLE 0\r\n",
                           "a=ice-options:trickle\r\n", "a=setup:actpass\r\n", "a=sctp-port:5000\r\n",
                           "a=max-message-size:262144\r\n", "a=mid:0\r\n", "a=fingerprint:sha-256 5A:5A:"})
    EXPECT_NE(offer.find(want), std::string::npos) << want;
  auto [back, err] = parseSdp(offer);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(back.fingerprint, l.fingerprint);

  // An answer to an offer with an audio section rejects it and keeps the section order.
  std::string remote = std::string(kChromiumOffer);
  // An audio section placed ahead of the data section makes the data section the second m= line,
  // index 1.
  remote.insert(remote.find("m=application"), "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:a\r\n");
  auto [ri, rerr] = parseSdp(remote);
  ASSERT_FALSE(rerr) << rerr.message();
  EXPECT_EQ(ri.mlineIndex, 1);
  l.setup = "active";
  l.mid = ri.mid;
  std::string answer = writeSdp(l, SdpType::Answer, 1, 1, &ri);
  // The refused audio section is written with port 0 and still comes first, matching the offer's
  // order.
  EXPECT_LT(answer.find("m=audio 0 "), answer.find("m=application 9 "));
  // The bundle group names only the data section's mid, taken from the offer.
  EXPECT_NE(answer.find("a=group:BUNDLE 0\r\n"), std::string::npos);
  EXPECT_NE(answer.find("a=mid:a\r\n"), std::string::npos);
}

TEST(Sdp, MalformedDescriptionsGiveErrors) {
  std::string good = kChromiumOffer;
  auto without = [&](const std::string& line) {
    std::string s = good;
    // Erases from the first match of this text through the CRLF that follows it.
    auto p = s.find(line);
    s.erase(p, s.find("\r\n", p) + 2 - p);
    return s;
  };
  // Each entry breaks one rule: empty or non-SDP text, a wrong version, a description with only an
  // audio section, a missing ufrag, password or fingerprint, an unknown hash, a non-hex digit, an
  // unknown setup role, an sctp port past 65535, and an m= line cut short.
  std::vector<std::string> bad = {
      "",
      "garbage",
      "v=1\r\n",
      "v=0\r\nm=audio 9 RTP/AVP 0\r\n",
      without("a=ice-ufrag:"),
      without("a=ice-pwd:"),
      without("a=fingerprint:"),
      std::string(good).replace(good.find("sha-256"), 7, "md5"),
      std::string(good).replace(good.find("2E:5E"), 5, "2E:5G"),
      std::string(good).replace(good.find("actpass"), 7, "holdconn"),
      std::string(good).replace(good.find("sctp-port:5000"), 14, "sctp-port:99999"),
      std::string(good).replace(good.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel"), 48, "m=application"),
      "x\r\n",
  };
  for (auto& s : bad) {
    auto [info, err] = parseSdp(s);
    // Only that an error comes back is checked, not its message.
    EXPECT_TRUE(err) << "accepted: " << s.substr(0, 60);
  }
}

// Several fingerprints: the strongest known algorithm is the one kept, whatever the order;
// sha-1 only when it is alone; unknown ones alone are an error naming them.
TEST(Sdp, FingerprintChoiceAndAbsentSetup) {
  // hex(2, '1') gives "11:11": bytes pairs of c joined by colons, sized here to each algorithm's
  // digest length.
  auto hex = [](int bytes, char c) {
    std::string h;
    for (int i = 0; i < bytes; i++) h += std::string(i ? ":" : "") + c + c;
    return h;
  };
  const std::string f1 = "a=fingerprint:sha-1 " + hex(20, '1') + "\r\n";
  const std::string f256 = "a=fingerprint:sha-256 " + hex(32, '2') + "\r\n";
  const std::string f512 = "a=fingerprint:sha-512 " + hex(64, '5') + "\r\n";
  const std::string fx = "a=fingerprint:md5 " + hex(16, '9') + "\r\n";
  struct Case {
    std::string fps, alg, err;
  } cases[] = {
      {f1 + f256, "sha-256", ""},
      {f256 + f1, "sha-256", ""},
      {f512 + f256 + f1, "sha-512", ""},
      {f1, "sha-1", ""},
      {fx + f256, "sha-256", ""},
      {fx, "", "sdp: unsupported fingerprint algorithm \"md5\""},
  };
  std::string base = kChromiumOffer;
  auto at = base.find("a=fingerprint:");
  // The offer's own fingerprint line is removed, and each case's lines go in at the same place.
  base.erase(at, base.find("\r\n", at) + 2 - at);
  for (auto& c : cases) {
    std::string sdp = base;
    sdp.insert(at, c.fps);
    auto [info, err] = parseSdp(sdp);
    if (!c.err.empty()) {
      // An error case checks the exact message, which names the refused algorithm.
      ASSERT_TRUE(err) << c.fps;
      EXPECT_EQ(err.message(), c.err);
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(info.fingerprintAlg, c.alg) << c.fps;
  }
  // No setup attribute: left to the caller, whose default depends on offer or answer.
  std::string noSetup = kChromiumOffer;
  // 17 characters: the whole a=setup:actpass line with its CRLF.
  noSetup.erase(noSetup.find("a=setup:actpass\r\n"), 17);
  auto [info, err] = parseSdp(noSetup);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(info.setup, "");
}

TEST(Candidate, ParsesAndWritesLines) {
  struct Case {
    std::string line;
    bool ok;
    std::string proto = {}, addr = {};
    uint16_t port = 0;
    CandidateType type = CandidateType::Host;
  };
  // Accepted lines cover an upper-case protocol, an IPv6 address, extension attributes after the
  // type, a tcptype, and raddr/rport; each refused one breaks one field: a port above 65535, an
  // unknown protocol, component 0, a negative priority, a misspelt typ, an unknown type, a
  // truncated line, raddr without a value, an unknown tcptype, a wrong prefix, or nothing at all.
  std::vector<Case> cases = {
      {"candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host", true, "udp", "127.0.0.1", 5000, CandidateType::Host},
      {"a=candidate:1 1 UDP 2130706431 ::1 5000 typ host generation 0 ufrag ab", true, "udp", "::1", 5000,
       CandidateType::Host},
      {"candidate:2 1 tcp 1 127.0.0.1 9 typ host tcptype active", true, "tcp", "127.0.0.1", 9, CandidateType::Host},
      {"candidate:3 1 udp 16777215 10.0.0.1 3478 typ relay raddr 0.0.0.0 rport 0", true, "udp", "10.0.0.1", 3478,
       CandidateType::Relay},
      {"candidate:4 1 udp 1 1.2.3.4 5 typ srflx raddr 10.0.0.1 rport 7", true, "udp", "1.2.3.4", 5,
       CandidateType::Srflx},
      {"candidate:1 1 udp 2130706431 127.0.0.1 70000 typ host", false},
      {"candidate:1 1 sctp 2130706431 127.0.0.1 7 typ host", false},
      {"candidate:1 0 udp 1 127.0.0.1 7 typ host", false},
      {"candidate:1 1 udp -1 127.0.0.1 7 typ host", false},
      {"candidate:1 1 udp 1 127.0.0.1 7 type host", false},
      {"candidate:1 1 udp 1 127.0.0.1 7 typ bogus", false},
      {"candidate:1 1 udp 1 127.0.0.1", false},
      {"candidate:1 1 udp 1 127.0.0.1 7 typ host raddr", false},
      {"candidate:1 1 tcp 1 127.0.0.1 7 typ host tcptype sideways", false},
      {"cand:1 1 udp 1 127.0.0.1 7 typ host", false},
      {"", false},
  };
  for (auto& c : cases) {
    auto [ic, err] = IceCandidate::parse(c.line);
    // Success is compared as a boolean, so every case's acceptance is checked whatever its fields.
    EXPECT_EQ(!err, c.ok) << c.line << ": " << err.message();
    // Field checks run only for lines meant to parse that did.
    if (err || !c.ok) continue;
    EXPECT_EQ(ic.protocol, c.proto);
    EXPECT_EQ(ic.address, c.addr);
    EXPECT_EQ(ic.port, c.port);
    EXPECT_EQ(ic.type, c.type);
    // The reparsed line is compared with the written one rather than the input, whose form may
    // differ, so writing must be stable after one pass.
    auto [again, err2] = IceCandidate::parse(ic.line());
    ASSERT_FALSE(err2) << ic.line();
    EXPECT_EQ(again.line(), ic.line());
  }
}

// Null members of the init object read as unset and are written back as null; set ones come out as
// given.
TEST(Candidate, JSONWithNullsReadsAsUnset) {
  auto j = nlohmann::json::parse(
      R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 7 typ host","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":null})");
  auto [c, err] = IceCandidateInit::fromJSON(j);
  ASSERT_FALSE(err);
  EXPECT_FALSE(c.sdpMid);
  EXPECT_FALSE(c.sdpMLineIndex);
  EXPECT_FALSE(c.usernameFragment);
  auto out = c.toJSON();
  EXPECT_TRUE(out["sdpMid"].is_null());
  EXPECT_TRUE(out["usernameFragment"].is_null());
  c.sdpMid = "0";
  c.sdpMLineIndex = 0;
  EXPECT_EQ(c.toJSON()["sdpMid"], "0");
  EXPECT_EQ(c.toJSON()["sdpMLineIndex"], 0);
  // Refused: an array, no candidate member, a non-string candidate, and a negative or string
  // sdpMLineIndex.
  for (const char* bad : {R"([])", R"({"sdpMid":"0"})", R"({"candidate":5})", R"({"candidate":"x","sdpMLineIndex":-1})",
                          R"({"candidate":"x","sdpMLineIndex":"0"})"})
    EXPECT_TRUE(IceCandidateInit::fromJSON(nlohmann::json::parse(bad)).second) << bad;
  // fromJSON accepts the bare "v=0" text shown here.
  auto [d, derr] = SessionDescription::fromJSON(nlohmann::json::parse(R"({"type":"answer","sdp":"v=0"})"));
  ASSERT_FALSE(derr);
  EXPECT_EQ(d.type, SdpType::Answer);
  EXPECT_EQ(d.toJSON()["type"], "answer");
  // pranswer is refused as a type.
  EXPECT_TRUE(SessionDescription::fromJSON(nlohmann::json::parse(R"({"type":"pranswer","sdp":""})")).second);
}

TEST(Dcep, OpenMessagesRoundTripAndBadOnesFail) {
  DcepOpen o;
  o.ordered = false;
  o.maxRetransmits = 10;
  o.label = "stream-127.0.0.1:5555";
  o.protocol = "p";
  auto m = encodeDcepOpen(o);
  // An unordered channel with a retransmit limit, encoded and parsed back with each field intact.
  auto [back, err] = parseDcepOpen(m);
  ASSERT_FALSE(err);
  EXPECT_FALSE(back.ordered);
  EXPECT_EQ(back.maxRetransmits, 10u);
  EXPECT_EQ(back.label, o.label);
  EXPECT_EQ(back.protocol, "p");
  // Each malformed message is refused, among them the valid encoding of o cut by its last byte.
  std::vector<std::vector<uint8_t>> bad = {{}, {3, 0, 0}, std::vector<uint8_t>(m.begin(), m.end() - 1),
                                           {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {3, 0x7f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                           {3, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0}};
  for (auto& b : bad) EXPECT_TRUE(parseDcepOpen(b).second);
}

}  // namespace
}  // namespace vc::rtc
