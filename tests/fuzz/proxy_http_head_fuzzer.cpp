// The HTTP side of the proxy handshake: the request head reader, the request parser, the
// CONNECT and absolute-URI targets, and the head forwarded to the destination. Input: one byte
// choosing the piece size (1..16) in which the client's bytes arrive, then the client's bytes
// (a first byte 05 would choose SOCKS5; such inputs are skipped).
//
// Besides memory errors and hangs, these must hold for every input:
//   - a failed handshake answers with one complete error reply (400, 403, 502 or 504 with
//     Content-Length: 0 and Connection: close) or nothing; a CONNECT that succeeds answers
//     exactly "HTTP/1.1 200 Connection established", an absolute-URI request nothing;
//   - the handshake reaches exactly the host and port of the request target: for CONNECT the
//     authority, for an absolute URI the whole authority after "http://" (user information
//     aside), with port 80 when it names none. A target whose authority is not taken whole
//     must be refused, never reach a host made of a part of it;
//   - the forwarded head is one request: an origin-form request line, lines ended by CR LF
//     only, and its one blank line at the very end, after "Connection: close".
#include <cctype>

#include "tests/fuzz/proxy_world.h"

namespace {

bool iequalsPrefix(std::string_view s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (size_t i = 0; i < p.size(); i++)
    if (std::tolower(static_cast<unsigned char>(s[i])) != p[i]) return false;
  return true;
}

// The request line's method and target as the client wrote them (first line, split at single
// blanks the way the parser reads a valid request line).
bool requestLine(std::string_view in, std::string& method, std::string& target) {
  size_t eol = in.find('\n');
  if (eol == std::string_view::npos) return false;
  std::string_view line = in.substr(0, eol);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t a = line.find(' ');
  if (a == std::string_view::npos) return false;
  size_t b = line.find(' ', a + 1);
  if (b == std::string_view::npos) return false;
  method = std::string(line.substr(0, a));
  target = std::string(line.substr(a + 1, b - a - 1));
  return true;
}

// Host and port of "host:port" or "[v6]:port"; port 0 when there is none (or it is empty).
// False when the port text is not a number.
bool authorityParts(std::string_view auth, std::string& host, uint32_t& port) {
  std::string_view rest;
  if (!auth.empty() && auth.front() == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(auth.substr(0, close + 1));
    rest = auth.substr(close + 1);
  } else {
    size_t colon = auth.rfind(':');
    host = std::string(auth.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : auth.substr(colon);
  }
  port = 0;
  if (rest.empty()) return true;
  if (rest.front() != ':') return false;
  rest.remove_prefix(1);
  if (rest.size() > 5) return false;
  for (char c : rest) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + uint32_t(c - '0');
  }
  return true;
}

void checkReply(const std::string& a, const std::string& detail) {
  static const char* ok[] = {
      "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
      "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
      "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
      "HTTP/1.1 504 Gateway Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
  };
  if (a.empty()) return;
  for (const char* r : ok)
    if (a == r) return;
  fuzz::fail("error answer is not one complete error reply", detail + "\nanswered " + fuzz::quote(a));
}

void checkForwarded(const std::string& f, const std::string& method, const std::string& detail) {
  std::string d = detail + "\nforwarded " + fuzz::quote(f);
  if (f.size() < 4 || f.find("\r\n\r\n") != f.size() - 4) fuzz::fail("forwarded head has a blank line before its end", d);
  for (size_t i = 0; i < f.size(); i++) {
    if (f[i] == '\n' && (i == 0 || f[i - 1] != '\r')) fuzz::fail("bare LF in the forwarded head", d);
    if (f[i] == '\r' && (i + 1 == f.size() || f[i + 1] != '\n')) fuzz::fail("bare CR in the forwarded head", d);
    if (f[i] == '\0') fuzz::fail("NUL in the forwarded head", d);
  }
  std::string_view line(f.data(), f.find("\r\n"));
  size_t a = line.find(' '), b = a == std::string_view::npos ? a : line.find(' ', a + 1);
  if (b == std::string_view::npos || line.find(' ', b + 1) != std::string_view::npos)
    fuzz::fail("forwarded request line is not three fields", d);
  if (line.substr(0, a) != method) fuzz::fail("forwarded request line changed the method", d);
  std::string_view origin = line.substr(a + 1, b - a - 1);
  if (origin.empty() || origin.front() != '/') fuzz::fail("forwarded target is not in origin form", d);
  for (unsigned char c : line)
    if (c < 0x20 || c == 0x7f) fuzz::fail("control character in the forwarded request line", d);
  if (f.size() < 23 || f.compare(f.size() - 23, 23, "\r\nConnection: close\r\n\r\n") != 0)
    fuzz::fail("forwarded head does not end with Connection: close", d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::world* w = new fuzz::world();
  if (size < 2 || size > 70000 || data[1] == 0x05) return 0;
  size_t piece = (data[0] & 15) + 1;
  auto o = w->run(data + 1, size - 1, piece);
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string detail = "input (after the piece byte): " + fuzz::quote(in.substr(0, 2000));

  if (bool(o.conn) == bool(o.err)) fuzz::fail("a handshake gives a connection or an error, never both or neither", detail);
  if (o.err) {
    checkReply(o.answered, detail);
    if (!o.forwarded.empty()) fuzz::fail("bytes forwarded by a failed handshake", detail);
  }
  if (!o.conn) {
    if (!w->dialled.empty()) {
      // Only a failure after connecting (writing the answer) may leave a dial behind; these
      // writes do not fail here.
      fuzz::fail("connected, then failed", detail + "\n" + o.err.message());
    }
    return 0;
  }

  std::string method, target;
  if (!requestLine(in, method, target)) fuzz::fail("connected for a request without a request line", detail);
  std::string host;
  uint32_t port = 0;
  if (method == "CONNECT") {
    if (o.answered != "HTTP/1.1 200 Connection established\r\n\r\n")
      fuzz::fail("CONNECT answered otherwise", detail + "\nanswered " + fuzz::quote(o.answered));
    if (!o.forwarded.empty()) fuzz::fail("CONNECT forwarded bytes of its own", detail);
    if (!authorityParts(target, host, port) || port == 0)
      fuzz::fail("CONNECT reached a destination for a target that is not host:port", detail);
  } else {
    if (!o.answered.empty()) fuzz::fail("absolute-URI request answered by the proxy itself", detail);
    if (!iequalsPrefix(target, "http://")) fuzz::fail("forwarded a request whose target is not http://", detail);
    std::string_view auth = std::string_view(target).substr(7);
    auth = auth.substr(0, auth.find_first_of("/?#"));
    if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
    if (!authorityParts(auth, host, port))
      fuzz::fail("reached a destination for an authority with a bad port", detail);
    if (port == 0) port = 80;
    checkForwarded(o.forwarded, method, detail);
  }
  if (port > 65535) fuzz::fail("port out of range", detail);
  fuzz::checkDial(*w, host, uint16_t(port), detail);
  return 0;
}
