/*
 * Turns text that a user pastes or names into a checked Link, and writes Links back out as a link
 * URL or as JSON. ParseImport trims the input and, when the input names a small regular file,
 * replaces it with that file's contents. It then picks a parser by the text's shape: link URL,
 * JSON config or client command line. Each parser fills a Link and passes it to normalize, which
 * trims fields, fills defaults and rejects missing ids, a non-http(s) server, a non-loopback
 * listen address or an unusable token. The white-space helpers here serve all the parsers.
 */
#include "clientgui/link.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <initializer_list>
#include <vector>

#include <boost/url/encode.hpp>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url_view.hpp>

#include "base/text.h"

namespace vc::gui {

namespace {

// The longest text still tried as a file path, and the largest file that is read (1 MiB).
constexpr size_t maxPathText = 4096;
constexpr int64_t maxImportFile = 1 << 20;

constexpr std::string_view msgNothing = "nothing to import: paste the connection link from the panel";
constexpr std::string_view msgNotALink =
    "this is not a Varnel Core connection link, client command or config file";
constexpr std::string_view msgNoClientFlags =
    "this command line has no client flags (-i, -p, -s, -token)";
constexpr std::string_view msgNoClientEntry = "this config has no client entry";
constexpr std::string_view msgNoClientID = "the link has no client id (i)";
constexpr std::string_view msgNoHostID =
    "the link has no host id (p): assign a host to this client in the panel";
constexpr std::string_view msgNoToken =
    "the link has no token: create the client's token in the panel (the token and its link "
    "are shown once) and paste that link";
constexpr std::string_view msgTokenControl =
    "the link's token holds a control character (a line break or similar): copy the link from the panel "
    "again";

// Byte length of the white-space character that s begins with, or 0.
size_t spaceAtStart(std::string_view s) {
  // Matches the ASCII space, tab through carriage return, and the listed UTF-8 encoded Unicode
  // spaces. A sequence cut short, such as a lone 0xc2, counts as no space.
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;  // U+0085, U+00A0
  if (s.size() < 3) return 0;
  if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xe2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8a) || b(2) == 0xa8 || b(2) == 0xa9 ||
                                     b(2) == 0xaf))
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Byte length of the white-space character that s ends with, or 0.
size_t spaceAtEnd(std::string_view s) {
  // Tries suffixes of 1, 2 and 3 bytes and takes the first that is exactly one space character.
  // For "a" followed by U+00A0 (0xc2 0xa0), n=1 sees a lone 0xa0 and fails, and n=2 matches.
  for (size_t n = 1; n <= 3 && n <= s.size(); n++) {
    if (spaceAtStart(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

// Splits s at runs of white space.
std::vector<std::string_view> fields(std::string_view s) {
  // Never yields an empty field: leading, trailing and repeated white space only closes the
  // current field.
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t n = spaceAtStart(s.substr(i));
    if (n > 0) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      i++;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  // Only the first prefix.size() bytes are lowered, so the prefix must be given in lower case.
  return s.size() >= prefix.size() && toLower(s.substr(0, prefix.size())) == prefix;
}

// A decimal integer with an optional sign, in range of int64.
std::optional<int64_t> parseDecimal(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  // A negative value may reach 2^63, one past INT64_MAX, so "-9223372036854775808" parses but the
  // same digits without a sign do not.
  const uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = uint64_t(c - '0');
    // Stops before v*10+d could pass the limit. v*10+d <= limit holds exactly when v <=
    // (limit-d)/10, rounded down.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // 2^63 cannot be negated as an int64, so it maps straight to INT64_MIN.
  if (neg) return v == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(v);
  return int64_t(v);
}

// host:port by the usual rules, an IPv6 host in square brackets.
bool splitHostPort(std::string_view hp, std::string_view& host, std::string_view& port) {
  // The last colon separates the port. "[::1]:80" gives host "::1" and port "80". "::1:80" is
  // refused because the host would still hold colons. "a:" gives an empty port, which checkListen
  // reports.
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return false;  // missing port
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return false;  // missing ']'
    if (end + 1 != i) return false;                    // junk or colons after ']'
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return false;  // too many colons
  }
  // Any other bracket outside the host's own brackets, as in "a[b:80", is refused.
  if (hp.find('[', j) != std::string_view::npos) return false;
  if (hp.find(']', k) != std::string_view::npos) return false;
  port = hp.substr(i + 1);
  return true;
}

bool isLoopbackIP(std::string_view host) {
  if (auto v4 = boost::urls::parse_ipv4_address(host)) return v4->is_loopback();
  if (auto v6 = boost::urls::parse_ipv6_address(host)) {
    if (v6->is_loopback()) return true;
    if (v6->is_v4_mapped()) {
      auto b = v6->to_bytes();
      return b[12] == 127;
    }
  }
  return false;
}

std::string escapeQuery(std::string_view v) {
  // Encodes every character that is not unreserved and writes spaces as "+", which parseLink's
  // form decoding turns back into spaces.
  return boost::urls::encode(v, boost::urls::unreserved_chars, boost::urls::encoding_opts(true));
}

// The engine's endpoint record, as far as the JSON shape reads it.
struct configRecord {
  std::string client_id, peer_id, sig_url, mode, listen_tcp_addr, target_tcp_addr;
};

std::string_view jsonTypeName(const nlohmann::json& j) { return j.type_name(); }

// Absent or null keys leave their field empty, and unknown keys are ignored. A present key of
// another type is an error that names the key.
Error readConfigRecord(const nlohmann::json& j, configRecord& out) {
  if (!j.is_object()) return errorf("want a config object, found %s", jsonTypeName(j));
  const std::pair<const char*, std::string*> keys[] = {
      {"client_id", &out.client_id},         {"peer_id", &out.peer_id},
      {"sig_url", &out.sig_url},             {"mode", &out.mode},
      {"listen_tcp_addr", &out.listen_tcp_addr}, {"target_tcp_addr", &out.target_tcp_addr},
  };
  for (auto& [key, field] : keys) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return errorf("%q must be a string, found %s", key, jsonTypeName(*it));
    *field = it->get<std::string>();
  }
  return {};
}

// On failure the partly filled Link is dropped, and an empty Link is returned with the error.
std::pair<Link, Error> normalized(Link l) {
  Error err = l.normalize();
  if (err) return {Link{}, err};
  return {std::move(l), {}};
}

template <class J>
void linkToJSON(J& j, const Link& l) {
  j = J::object();
  j["client_id"] = l.ClientID;
  j["host_id"] = l.HostID;
  j["sig_url"] = l.SigURL;
  j["listen"] = l.Listen;
  // Mode is written only when set and the token is always written. viewToJSON below writes no
  // token and always writes mode.
  if (!l.Mode.empty()) j["mode"] = l.Mode;
  j["token"] = l.Token;
  j["count"] = l.Count;
}

template <class J>
void viewToJSON(J& j, const View& v) {
  j = J::object();
  j["client_id"] = v.ClientID;
  j["host_id"] = v.HostID;
  j["sig_url"] = v.SigURL;
  j["listen"] = v.Listen;
  j["mode"] = v.Mode;
  j["count"] = v.Count;
}

}  // namespace

std::string jsonErrorText(const std::exception& e) {
  std::string_view t = e.what();
  if (t.starts_with("[json.exception.")) {
    size_t end = t.find("] ");
    if (end != std::string_view::npos) t.remove_prefix(end + 2);
  }
  size_t echo = t.find("; last read:");
  if (echo != std::string_view::npos) t = t.substr(0, echo);
  return std::string(t);
}

std::string_view trimWhite(std::string_view s) {
  for (size_t n; (n = spaceAtStart(s)) > 0;) s.remove_prefix(n);
  for (size_t n; (n = spaceAtEnd(s)) > 0;) s.remove_suffix(n);
  return s;
}

std::optional<std::string> readImportFile(std::string_view text) {
  // Text too long to be a path, or text holding a line break or NUL, is treated as content rather
  // than as a file name.
  if (text.empty() || text.size() > maxPathText) return std::nullopt;
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return std::nullopt;
  std::string path(text);
  // Only regular files count. Devices and FIFOs are never opened (opening some has effects
  // of its own, reading others never ends); the open is non-blocking and checked again in
  // case the name changed in between.
  struct stat st {};
  // A missing file or any other stat failure also returns nullopt, and ParseImport then parses the
  // text itself.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > maxImportFile) return std::nullopt;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > maxImportFile) return std::nullopt;
  // Read at most one byte past the limit: a file that grew meanwhile is not taken either.
  std::string data;
  data.resize(size_t(maxImportFile) + 1);
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    // An interrupted read is retried; any other read error drops the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += size_t(n);
  }
  if (got > size_t(maxImportFile)) return std::nullopt;
  data.resize(got);
  return std::string(trimWhite(data));
}

std::pair<Link, Error> ParseImport(std::string_view input) {
  std::string text(trimWhite(input));
  if (text.empty()) return {Link{}, newError(std::string(msgNothing))};
  // Text that names a readable file is replaced by the file's trimmed contents. An empty file then
  // matches no shape below and ends in the not-a-link error.
  if (auto contents = readImportFile(text)) text = std::move(*contents);

  // Scheme prefixes match regardless of case. JSON is recognised only by its first character, and
  // a command line only by one of two substrings anywhere in the text.
  if (hasPrefixFold(text, "varnelcore://") || hasPrefixFold(text, "tolvar://")) return parseLink(text);
  if (!text.empty() && (text[0] == '{' || text[0] == '[')) return parseJSONConfig(text);
  if (text.find("-m client") != std::string::npos || text.find("tolvar-client") != std::string::npos)
    return parseCommand(text);
  return {Link{}, newError(std::string(msgNotALink))};
}

std::pair<Link, Error> parseLink(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed)
    return {Link{}, errorf("this connection link is malformed: %w", newError(parsed.error().message()))};
  const boost::urls::url_view& u = *parsed;
  std::string scheme = toLower(u.scheme());
  if (scheme != "varnelcore" && scheme != "tolvar")
    return {Link{}, errorf("unknown link scheme %q (expected varnelcore://)", std::string(u.scheme()))};

  // Form data: "+" is a space, %XX escapes. The parser above has already refused
  // malformed escapes.
  std::vector<std::pair<std::string, std::string>> query;
  if (u.has_query()) {
    const boost::urls::encoding_opts form(true);
    for (auto p : u.encoded_params()) {
      query.emplace_back(p.key.decode(form), p.has_value ? p.value.decode(form) : std::string());
    }
  }
  // The first key whose first value is non-empty.
  auto pick = [&](std::initializer_list<std::string_view> keys) -> std::string {
    // Aliases are tried in order, and only the first occurrence of each alias counts.
    // "i=&client=a" gives "a", but "i=&i=b" moves on to the next alias and never takes "b".
    for (auto key : keys) {
      for (auto& [k, v] : query) {
        if (k != key) continue;
        if (!v.empty()) return v;
        break;
      }
    }
    return {};
  };

  Link l;
  l.ClientID = pick({"i", "client", "client_id"});
  l.HostID = pick({"p", "host", "host_id", "peer", "peer_id"});
  l.SigURL = pick({"s", "sig", "sig_url", "server"});
  l.Listen = pick({"l", "listen"});
  l.Mode = pick({"m", "mode"});
  l.Token = pick({"t", "token"});
  std::string count = pick({"c", "count", "connections"});
  if (!count.empty()) {
    auto n = parseDecimal(count);
    // Only a malformed count is an error here. Zero or negative values pass, and normalize
    // replaces them with the default.
    if (!n) return {Link{}, errorf("the connection count %q is not a number", count)};
    l.Count = *n;
  }
  return normalized(std::move(l));
}

std::pair<Link, Error> parseCommand(std::string_view text) {
  // Strips every leading and trailing quote character, matched or not. Words are split on white
  // space first, so a quoted value that contains spaces arrives in pieces.
  auto unquote = [](std::string_view f) {
    while (!f.empty() && (f.front() == '"' || f.front() == '\'')) f.remove_prefix(1);
    while (!f.empty() && (f.back() == '"' || f.back() == '\'')) f.remove_suffix(1);
    return f;
  };
  auto words = fields(text);
  Link l;
  bool clientFlag = false, hostMode = false;
  for (size_t i = 0; i < words.size(); i++) {
    std::string_view f = unquote(words[i]);
    // Words that are not flags, such as the program name, are skipped.
    if (!f.starts_with("-")) continue;
    std::string_view name, value;
    if (size_t eq = f.find('='); eq != std::string_view::npos) {
      name = f.substr(0, eq);
      value = f.substr(eq + 1);
    } else {
      // A flag that is the last word has no value, and the scan ends there.
      if (i + 1 >= words.size()) break;  // a flag with nothing after it
      name = f;
      value = unquote(words[++i]);
    }
    auto is = [&](std::initializer_list<std::string_view> names) {
      for (auto n : names)
        if (name == n) return true;
      return false;
    };
    // Only the client id, peer id, server and token flags count as proof that the text is a client
    // command.
    if (is({"-i", "-id", "--client-id"})) {
      l.ClientID = value;
      clientFlag = true;
    } else if (is({"-p", "-peer", "--peer-id"})) {
      l.HostID = value;
      clientFlag = true;
    } else if (is({"-s", "-sig", "--sig-url"})) {
      l.SigURL = value;
      clientFlag = true;
    } else if (is({"-token", "--token"})) {
      l.Token = value;
      clientFlag = true;
    } else if (is({"-l", "-listen", "--listen"})) {
      l.Listen = value;
    } else if (is({"-c", "-connections"})) {
      // An unparseable count is ignored, and the default applies later.
      if (auto n = parseDecimal(value)) l.Count = *n;
    } else if (is({"-m", "-mode", "--mode"})) {
      // A host-mode command becomes a local-mode link. Any other mode value leaves Mode unset,
      // which normalize turns into proxy.
      if (toLower(value) == "host") {
        l.Mode = "local";
        hostMode = true;
      }
    } else if (is({"-t", "-target", "--target"})) {
      if (hostMode) l.Listen = value;
    }
  }
  if (!clientFlag) return {Link{}, newError(std::string(msgNoClientFlags))};
  return normalized(std::move(l));
}

std::pair<Link, Error> parseJSONConfig(std::string_view bytes) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::exception& e) {
    return {Link{}, errorf("this config is not valid JSON: %w", newError(jsonErrorText(e)))};
  }
  // A list of endpoint records (null entries skipped), or else one record.
  std::vector<configRecord> records;
  // Errors number the entries from 1. One bad entry fails the whole import, even when an earlier
  // entry would have qualified.
  if (doc.is_array()) {
    for (size_t i = 0; i < doc.size(); i++) {
      if (doc[i].is_null()) continue;
      configRecord r;
      if (Error err = readConfigRecord(doc[i], r))
        return {Link{}, errorf("this config is not valid JSON: %w", errorf("entry %d: %w", i + 1, err))};
      records.push_back(std::move(r));
    }
  } else if (!doc.is_null()) {
    configRecord r;
    if (Error err = readConfigRecord(doc, r)) return {Link{}, errorf("this config is not valid JSON: %w", err)};
    records.push_back(std::move(r));
  }
  // A top-level null leaves records empty and leads to the no-client-entry error below.
  for (auto& r : records) {
    // The first record whose mode is empty, client or host wins. Records with any other mode are
    // skipped, and records after the winner are never looked at.
    if (!r.mode.empty() && r.mode != "client" && r.mode != "host") continue;
    Link l;
    l.ClientID = r.client_id;
    l.HostID = r.peer_id;
    l.SigURL = r.sig_url;
    l.Listen = r.listen_tcp_addr;
    // A host record's target address becomes the listen address, in local mode.
    if (r.mode == "host") {
      l.Mode = "local";
      l.Listen = r.target_tcp_addr;
    }
    return normalized(std::move(l));
  }
  return {Link{}, newError(std::string(msgNoClientEntry))};
}

Error Link::normalize() {
  ClientID = trimWhite(ClientID);
  HostID = trimWhite(HostID);
  Listen = trimWhite(Listen);
  Token = trimWhite(Token);
  SigURL = trimWhite(SigURL);
  while (!SigURL.empty() && SigURL.back() == '/') SigURL.pop_back();

  Mode = toLower(trimWhite(Mode));
  // An empty mode means proxy. The defaults for Listen and Count are filled before the checks, so
  // they are validated too.
  if (Mode.empty()) Mode = "proxy";
  if (Mode != "proxy" && Mode != "local")
    return errorf("the link asks for unknown mode %q (want %q or %q)", Mode, "proxy", "local");
  if (Listen.empty()) Listen = defaultListen;
  // Zero or negative counts take defaultCount, and larger ones are clamped to maxCount.
  if (Count <= 0) Count = defaultCount;
  if (Count > maxCount) Count = maxCount;

  if (ClientID.empty()) return newError(std::string(msgNoClientID));
  if (HostID.empty()) return newError(std::string(msgNoHostID));

  auto sig = boost::urls::parse_uri(SigURL);
  bool sigOK = false;
  if (sig) {
    std::string scheme = toLower(sig->scheme());
    sigOK = (scheme == "http" || scheme == "https") && sig->has_authority() && !sig->encoded_host().empty();
  }
  if (!sigOK) return errorf("the server address %q is not an http(s) URL", SigURL);

  if (Error err = checkListen(Listen)) return err;
  // A token that starts with '<' is treated as missing, the same as an empty one.
  if (Token.empty() || Token[0] == '<') return newError(std::string(msgNoToken));
  // The token goes into an HTTP header: a CR or LF in it would end that header and start
  // another one of the link author's choosing.
  if (hasControl(Token)) return newError(std::string(msgTokenControl));
  return {};
}

Error checkListen(std::string_view address) {
  std::string_view host, port;
  if (!splitHostPort(address, host, port)) return errorf("the local proxy address %q is not host:port", address);
  if (port.empty()) return errorf("the local proxy address %q has no port", address);
  // The port must be at most five digits and lie between 1 and 65535. "0", "65536" and "+80" are
  // all refused; "+80" fails the digit check, since parseDecimal alone would accept the sign.
  bool portOK = port.size() <= 5 && port.find_first_not_of("0123456789") == std::string_view::npos;
  if (portOK) {
    auto n = parseDecimal(port);
    portOK = n && *n >= 1 && *n <= 65535;
  }
  if (!portOK) return errorf("the local proxy port %q is not a valid port", port);
  if (host.empty()) return errorf("the local proxy address %q needs a loopback host such as 127.0.0.1", address);
  // localhost is accepted in any letter case without being resolved. Any other name must be a
  // loopback IP literal.
  if (toLower(host) == "localhost") return {};
  if (isLoopbackIP(host)) return {};
  return errorf(
      "the local proxy address %q is not a loopback address: the proxy must not be reachable from the network",
      address);
}

std::string Link::URL() const {
  std::string q;
  auto add = [&](std::string_view key, std::string_view value) {
    if (!q.empty()) q += '&';
    q += key;
    q += '=';
    q += escapeQuery(value);
  };
  // Fields go out in the fixed order i, p, s, l, c, t, m, and empty ones are left out. Each key is
  // the first alias parseLink tries, so parseLink reads every emitted key back.
  if (!ClientID.empty()) add("i", ClientID);
  if (!HostID.empty()) add("p", HostID);
  if (!SigURL.empty()) add("s", SigURL);
  if (!Listen.empty()) add("l", Listen);
  if (Count > 0) add("c", std::to_string(Count));
  if (!Token.empty()) add("t", Token);
  // Proxy is the default mode, so only local is written.
  if (Mode == "local") add("m", "local");
  return "varnelcore://connect?" + q;
}

void to_json(nlohmann::json& j, const Link& l) { linkToJSON(j, l); }
void to_json(nlohmann::ordered_json& j, const Link& l) { linkToJSON(j, l); }
void to_json(nlohmann::json& j, const View& v) { viewToJSON(j, v); }
void to_json(nlohmann::ordered_json& j, const View& v) { viewToJSON(j, v); }

// Reads the same string keys that linkToJSON writes. Absent or null keys leave l's fields as they
// were, and the result is not normalized.
void from_json(const nlohmann::json& j, Link& l) {
  if (!j.is_object())
    throw nlohmann::json::type_error::create(302, std::string("a link must be an object, found ") + j.type_name(), &j);
  const std::pair<const char*, std::string*> keys[] = {
      {"client_id", &l.ClientID}, {"host_id", &l.HostID}, {"sig_url", &l.SigURL},
      {"listen", &l.Listen},      {"mode", &l.Mode},      {"token", &l.Token},
  };
  for (auto& [key, field] : keys) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string())
      throw nlohmann::json::type_error::create(
          302, std::string("\"") + key + "\" must be a string, found " + it->type_name(), &j);
    *field = it->get<std::string>();
  }
  auto it = j.find("count");
  if (it != j.end() && !it->is_null()) {
    if (!it->is_number_integer())
      throw nlohmann::json::type_error::create(
          302, std::string("\"count\" must be an integer, found ") + it->type_name(), &j);
    // An unsigned count above INT64_MAX is reported as out of range instead of being converted to
    // a negative int64.
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX))
      throw nlohmann::json::out_of_range::create(406, "\"count\" is out of range", &j);
    l.Count = it->get<int64_t>();
  }
}

}  // namespace vc::gui
