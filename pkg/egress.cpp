#include "pkg/egress.h"

#include "pkg/base/text.h"

namespace vc {

namespace ip = boost::asio::ip;

namespace {

// Parses a plain address without a zone; IPv4 in dotted decimal only.
bool parseAddr(std::string_view s, ip::address& out) {
  if (s.empty() || s.find('%') != std::string_view::npos) return false;
  boost::system::error_code ec;
  out = ip::make_address(std::string(s), ec);
  return !ec;
}

ip::address maskAddress(const ip::address& a, int bits) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    for (int i = 0; i < 4; i++) {
      int keep = std::max(0, std::min(8, bits - i * 8));
      b[i] &= uint8_t(keep == 0 ? 0 : (0xFF << (8 - keep)) & 0xFF);
    }
    return ip::address_v4(b);
  }
  auto b = a.to_v6().to_bytes();
  for (int i = 0; i < 16; i++) {
    int keep = std::max(0, std::min(8, bits - i * 8));
    b[i] &= uint8_t(keep == 0 ? 0 : (0xFF << (8 - keep)) & 0xFF);
  }
  return ip::address_v6(b);
}

bool parseBits(std::string_view s, int max, int& out) {
  if (s.empty() || s.size() > 3) return false;
  if (s.size() > 1 && s[0] == '0') return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return out <= max;
}

}  // namespace

ip::address unmapAddress(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

bool Prefix::contains(const ip::address& a) const {
  if (a.is_v4() != addr.is_v4()) return false;
  if (a.is_v6() && a.to_v6().scope_id() != 0) {
    return maskAddress(ip::address_v6(a.to_v6().to_bytes()), bits) == addr;
  }
  return maskAddress(a, bits) == addr;
}

std::string Prefix::String() const { return addr.to_string() + "/" + std::to_string(bits); }

std::pair<std::vector<Prefix>, Error> parsePrefixes(const std::vector<std::string>& list) {
  std::vector<Prefix> out;
  for (const auto& raw : list) {
    std::string_view s = trimSpace(raw);
    if (s.empty()) continue;
    auto slash = s.find('/');
    ip::address a;
    if (slash != std::string_view::npos) {
      int bits;
      if (parseAddr(s.substr(0, slash), a) && parseBits(s.substr(slash + 1), a.is_v4() ? 32 : 128, bits)) {
        out.push_back(Prefix{maskAddress(a, bits), bits});
        continue;
      }
    } else if (parseAddr(s, a)) {
      a = unmapAddress(a);
      out.push_back(Prefix{a, a.is_v4() ? 32 : 128});
      continue;
    }
    return {{}, errorf("%q is neither a CIDR nor an IP address", s)};
  }
  return {std::move(out), Error()};
}

}  // namespace vc
