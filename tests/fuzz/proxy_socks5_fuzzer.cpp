// The SOCKS5 side of the proxy handshake. Input: one byte choosing the piece size (1..16) in
// which the client's bytes arrive, then the client's bytes after the version byte 05 (added
// here, so that every input takes the SOCKS5 path).
//
// Besides memory errors and hangs, these must hold for every input:
//   - the answers are 05 FF alone, or 05 00 followed by at most one 10-byte reply
//     05 <code> 00 01 00 00 00 00 00 00 with a code from the reply table;
//   - a reply of code 00 comes exactly with a connection, and a connection only with it;
//   - the handshake reaches exactly the host and port of the request (the domain bytes as
//     looked-up name, or the address itself), and nothing when it fails before the request.
#include "tests/fuzz/proxy_world.h"

namespace {

std::string describe(const std::vector<uint8_t>& in) {
  std::string s = "input (after the piece byte):";
  for (uint8_t b : in) {
    char x[4];
    std::snprintf(x, sizeof x, " %02x", b);
    s += x;
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::world* w = new fuzz::world();
  if (size == 0 || size > 4096) return 0;
  size_t piece = (data[0] & 15) + 1;
  std::vector<uint8_t> in{0x05};
  in.insert(in.end(), data + 1, data + size);
  auto o = w->run(in.data(), in.size(), piece);
  const std::string detail = describe(in);
  const std::string& a = o.answered;

  if (!o.forwarded.empty()) fuzz::fail("bytes reached the destination during a SOCKS5 handshake", detail);
  if (bool(o.conn) == bool(o.err)) fuzz::fail("a handshake gives a connection or an error, never both or neither", detail);

  // The answers.
  bool refusedMethods = a.size() >= 2 && uint8_t(a[0]) == 0x05 && uint8_t(a[1]) == 0xFF;
  if (refusedMethods && a.size() != 2) fuzz::fail("bytes after 05 FF", detail + "\nanswered " + fuzz::quote(a));
  if (!a.empty() && !refusedMethods) {
    if (a.size() < 2 || uint8_t(a[0]) != 0x05 || uint8_t(a[1]) != 0x00)
      fuzz::fail("greeting answer is neither 05 00 nor 05 FF", detail + "\nanswered " + fuzz::quote(a));
    if (a.size() != 2 && a.size() != 12) fuzz::fail("answers of a wrong length", detail + "\nanswered " + fuzz::quote(a));
    if (a.size() == 12) {
      static const std::string codes("\x00\x01\x02\x03\x04\x05\x07\x08", 8);
      if (uint8_t(a[2]) != 0x05 || a[4] != 0x00 || uint8_t(a[5]) != 0x01 || a.substr(6) != std::string(6, '\0') ||
          codes.find(a[3]) == std::string::npos)
        fuzz::fail("malformed reply", detail + "\nanswered " + fuzz::quote(a));
      if ((a[3] == 0x00) != bool(o.conn)) fuzz::fail("reply code 00 without a connection, or the reverse", detail);
    } else if (o.conn) {
      fuzz::fail("a connection without a reply", detail);
    }
  }
  if (a.empty() && o.conn) fuzz::fail("a connection without any answer", detail);

  // What was reached, read independently from the request: 05 N methods..., 05 01 rsv atyp addr port.
  size_t n = in.size() >= 2 ? in[1] : 0;
  size_t req = 2 + n;
  bool reached = !w->dialled.empty();
  bool complete = false;
  std::string host;
  uint16_t port = 0;
  if (in.size() >= req + 4 && in[req] == 0x05 && in[req + 1] == 0x01 &&
      std::find(in.begin() + 2, in.begin() + long(req), 0x00) != in.begin() + long(req)) {
    size_t at = req + 4;
    uint8_t atyp = in[req + 3];
    if (atyp == 0x01 && in.size() >= at + 4 + 2) {
      boost::asio::ip::address_v4::bytes_type b;
      std::copy_n(in.begin() + long(at), 4, b.begin());
      host = boost::asio::ip::address_v4(b).to_string();
      at += 4;
      complete = true;
    } else if (atyp == 0x04 && in.size() >= at + 16 + 2) {
      boost::asio::ip::address_v6::bytes_type b;
      std::copy_n(in.begin() + long(at), 16, b.begin());
      host = boost::asio::ip::address_v6(b).to_string();
      at += 16;
      complete = true;
    } else if (atyp == 0x03 && in.size() > at && in[at] > 0 && in.size() >= at + 1 + in[at] + 2) {
      host.assign(in.begin() + long(at) + 1, in.begin() + long(at) + 1 + in[at]);
      at += 1 + in[at];
      complete = true;
    }
    if (complete) port = uint16_t(in[at] << 8 | in[at + 1]);
  }
  if (reached && !complete) fuzz::fail("connected for an incomplete or refused request", detail);
  if (reached) {
    fuzz::checkDial(*w, host, port, detail);
  }
  if (!w->lookedUp.empty() && !reached) {
    // A looked-up name always leads to a connection here (every name resolves to a public
    // address), unless the port is refused before the lookup.
    fuzz::fail("a name was looked up but nothing was reached", detail);
  }
  return 0;
}
