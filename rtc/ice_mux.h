// Engine-wide ICE sockets shared by every peer connection made with them (Settings::udpMux,
// Settings::tcpMux): one UDP port and one ICE-TCP port for the whole engine instead of sockets
// of each connection's own. A peer connection given one runs on the own ICE transport; its UDP
// host candidates are the mux's sockets, its passive TCP candidates the TCP mux's port on each
// allowed local address. Datagrams reach the right connection by the STUN USERNAME of the
// checks (its local username fragment) and then by the peer's address.
//
// Threads: the methods may be called from any thread. The shared sockets are read on a loop of
// the stack's pool (rtc/loop.h); each connection's share of them is handed to its own loop.
// Closing a mux (or dropping the last reference) closes its sockets: connections on it stop
// receiving.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace vc::rtc {

namespace ice {
class UDPMuxSet;
class TCPMux;
}  // namespace ice

// Predicate over a local IP address (4 or 16 bytes): true when it may be used for candidates.
using IPFilter = std::function<bool(std::span<const uint8_t> ip)>;

struct IceUDPMuxOptions {
  bool ipv4 = true, ipv6 = true;
  IPFilter filter;               // addresses it refuses get no socket (none: all allowed)
  bool includeLoopback = false;  // also listen on 127.0.0.1 / ::1
};

class IceUDPMux {
 public:
  // One UDP socket per allowed local address, all on `port` (0: a free port, the same for
  // all). Errors are the sockets' own (for example "listen udp 192.0.2.1:5000: bind: Address
  // already in use"); no allowed address is an error too.
  static std::pair<std::shared_ptr<IceUDPMux>, Error> listen(uint16_t port, const IceUDPMuxOptions& opts);
  ~IceUDPMux();
  IceUDPMux(const IceUDPMux&) = delete;
  IceUDPMux& operator=(const IceUDPMux&) = delete;

  uint16_t port() const;
  std::vector<std::string> addresses() const;  // "ip:port" ("[ip]:port" for IPv6), one per socket
  // Closes the sockets. Idempotent.
  void close();

  // For the transport: the sockets, one demultiplexer per address.
  const std::shared_ptr<ice::UDPMuxSet>& set() const { return set_; }

 private:
  explicit IceUDPMux(std::shared_ptr<ice::UDPMuxSet> set) : set_(std::move(set)) {}
  std::shared_ptr<ice::UDPMuxSet> set_;
};

struct IceTCPMuxOptions {
  size_t readBufferFrames = 8;  // frames read ahead of a connection's agent before reading pauses
  size_t writeBufferBytes = 0;  // framed bytes queued per connection before drops (0: 1 MiB)
};

class IceTCPMux {
 public:
  // Listens on every interface at `port` (0: a free one), IPv6 and IPv4 on one socket (IPv4
  // only where the machine has no IPv6). Errors like "listen tcp [::]:5000: bind: Address
  // already in use".
  static std::pair<std::shared_ptr<IceTCPMux>, Error> listen(uint16_t port, const IceTCPMuxOptions& opts);
  ~IceTCPMux();
  IceTCPMux(const IceTCPMux&) = delete;
  IceTCPMux& operator=(const IceTCPMux&) = delete;

  uint16_t port() const;
  // Stops listening. Connections already handed to a peer connection stay with it. Idempotent.
  void close();

  // For the transport: the listener that hands connections to agents by username fragment.
  const std::shared_ptr<ice::TCPMux>& mux() const { return mux_; }

 private:
  explicit IceTCPMux(std::shared_ptr<ice::TCPMux> mux) : mux_(std::move(mux)) {}
  std::shared_ptr<ice::TCPMux> mux_;
};

}  // namespace vc::rtc
