// Destination policy for proxy streams, and the reader of address prefix lists shared with
// the ICE candidate filter.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "pkg/base/errors.h"

namespace vc {

// An IP network: an address with every bit beyond the prefix length cleared.
struct Prefix {
  boost::asio::ip::address addr;
  int bits = 0;

  // True when a has the same family and agrees with the network in the first bits.
  bool contains(const boost::asio::ip::address& a) const;
  std::string String() const;  // "10.0.0.0/8", "2001:db8::1/128"
  friend bool operator==(const Prefix& x, const Prefix& y) { return x.addr == y.addr && x.bits == y.bits; }
};

// Reads a list of networks: each entry trimmed, blank entries skipped, a CIDR prefix reduced to
// its network or a single address as a full-length prefix (IPv4-mapped IPv6 addresses become
// IPv4). Fails on the first entry that is neither; no partial list is returned.
std::pair<std::vector<Prefix>, Error> parsePrefixes(const std::vector<std::string>& list);

// An IPv4-mapped IPv6 address as its IPv4 address; any other address unchanged.
boost::asio::ip::address unmapAddress(const boost::asio::ip::address& a);

}  // namespace vc
