// The network under the ICE transport: which local addresses there are, and UDP sockets on
// them. systemNet() is the machine's own (getifaddrs, UDPConn); a virtual network (vnet.h)
// can stand in for it, so whole peer connections run through simulated NATs.
#pragma once

#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

#include "base/errors.h"
#include "rtc/ice/packet_conn.h"
#include "rtc/ice/udp_conn.h"

namespace vc::rtc::ice {

class Net {
 public:
  virtual ~Net() = default;
  // Interface addresses to gather on, before the settings' filters.
  virtual std::vector<boost::asio::ip::address> localAddresses() = 0;
  // A UDP socket at local (port 0: a free one) whose handlers run on ex.
  virtual Error listenUDP(const Endpoint& local, boost::asio::any_io_executor ex,
                          std::shared_ptr<PacketConn>& out) = 0;
};

// The machine's own: the addresses of the interfaces that are up (loopback and IPv6
// link-local included; the transport filters), UDPConn sockets with small receive storage (two
// GRO slots: an idle connection holds 128 KiB instead of 1 MiB).
std::shared_ptr<Net> systemNet();
// The same with the sockets' options of one's choice. As Settings::net it counts as a network
// other than the machine's: the transport gathers UDP only on it.
std::shared_ptr<Net> systemNet(const UDPOptions& opts);

}  // namespace vc::rtc::ice
