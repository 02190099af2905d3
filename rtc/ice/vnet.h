// An in-process virtual network for tests: hosts with UDP sockets (PacketConns), links with
// delay, jitter, loss, reordering and a rate limit, and NATs of the classic kinds between a
// private network and the public one. No root, no kernel: a test builds the topology it wants
// and hands the sockets to the code under test in place of UDPConns.
//
// A datagram crosses the sender's link (up), the sender's NAT (translation, then the NAT's link
// up) when the sender is behind one, then on the receiving side the NAT's link (down), its
// filter and translation, and the receiver's link (down). The whole path is computed when the
// datagram is sent; it is delivered by a timer on the network's executor at its arrival time.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "rtc/ice/net.h"
#include "rtc/ice/packet_conn.h"

namespace vc::rtc::ice::vnet {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::microseconds;

// One direction of a link; a node's link applies the same parameters both ways, each way with a
// queue of its own.
struct LinkParams {
  Duration delay{0};            // one-way propagation delay
  Duration jitter{0};           // extra delay drawn uniformly from [0, jitter] per datagram
  double loss = 0;              // probability that a datagram is dropped
  double reorder = 0;           // probability that a datagram is held back by reorderDelay
  Duration reorderDelay{0};
  uint64_t rateBitsPerSecond = 0;  // 0: no rate limit
  size_t queueBytes = 256 * 1024;  // bytes that may wait for the rate limit; beyond, tail drop
};

// Mapping and filtering behaviour (RFC 4787 terms).
enum class NATType {
  FullCone,           // endpoint-independent mapping and filtering
  AddressRestricted,  // endpoint-independent mapping, address-dependent filtering
  PortRestricted,     // endpoint-independent mapping, address-and-port-dependent filtering
  Symmetric,          // address-and-port-dependent mapping and filtering
};

struct NATParams {
  NATType type = NATType::PortRestricted;
  Duration mappingLifetime{0};  // 0: mappings never expire; else outbound traffic refreshes them
  uint16_t firstPort = 40000;   // public ports are handed out from here on
};

struct Counters {
  uint64_t sent = 0;          // datagrams handed to the network
  uint64_t delivered = 0;     // datagrams queued at a receiving socket
  uint64_t lost = 0;          // dropped by a link's loss
  uint64_t queueDropped = 0;  // dropped by a link's rate-limit queue
  uint64_t filtered = 0;      // dropped by a NAT's filter (or an expired mapping)
  uint64_t unroutable = 0;    // no host or no socket at the destination
  uint64_t overflow = 0;      // dropped at a receiving socket whose queue was full
};

class Network;
class Host;
class NAT;

class Network : public std::enable_shared_from_this<Network> {
 public:
  // Deliveries run on ex. seed makes loss, jitter and reordering repeatable.
  static std::shared_ptr<Network> create(boost::asio::any_io_executor ex, uint64_t seed = 1);

  // A NAT whose public side has address publicIP on the public network.
  std::shared_ptr<NAT> addNAT(const boost::asio::ip::address& publicIP, NATParams nat = {},
                              LinkParams link = {});
  // A host with address ip, on the public network (behind == nullptr) or behind a NAT.
  std::shared_ptr<Host> addHost(const boost::asio::ip::address& ip, LinkParams link = {},
                                std::shared_ptr<NAT> behind = nullptr);

  Counters counters() const;
  // Stops deliveries; datagrams in flight are dropped.
  void close();

  ~Network();

 private:
  friend class Host;
  friend class NAT;
  friend class Conn;
  struct Link {
    LinkParams params;
    Clock::time_point busyUntil{};
  };
  struct Event {
    Clock::time_point at;
    uint64_t seq;
    std::weak_ptr<Host> host;
    Endpoint from;
    Endpoint to;
    std::vector<uint8_t> data;
    bool operator>(const Event& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };

  explicit Network(boost::asio::any_io_executor ex, uint64_t seed);
  // Applies one link to a datagram arriving at it at time t; false when dropped.
  bool crossLocked(Link& link, size_t bytes, Clock::time_point& t);
  void sendLocked(const std::shared_ptr<Host>& from, const Endpoint& src, const Endpoint& dst,
                  std::span<const uint8_t> data, Clock::time_point now);
  void scheduleLocked(Event ev);
  void armLocked();
  void onTimer();

  boost::asio::any_io_executor ex_;
  mutable std::mutex mu_;
  std::mt19937_64 rng_;
  boost::asio::steady_timer timer_;
  Clock::time_point armedFor_ = Clock::time_point::max();
  bool closed_ = false;
  uint64_t seq_ = 0;
  std::priority_queue<Event, std::vector<Event>, std::greater<>> events_;
  std::vector<std::shared_ptr<NAT>> nats_;
  std::vector<std::shared_ptr<Host>> hosts_;
  Counters counters_;
};

class Host : public std::enable_shared_from_this<Host> {
 public:
  const boost::asio::ip::address& ip() const { return ip_; }
  // A UDP socket on this host. An unspecified address means the host's address; port 0 picks
  // a free port. Errors read like the kernel's: "listen udp <address>: bind: ...".
  Error listenUDP(const Endpoint& local, boost::asio::any_io_executor ex,
                  std::shared_ptr<PacketConn>& out, size_t queueLimit = 4096);
  // Changes the host's link (both directions) from now on.
  void setLink(LinkParams link);

 private:
  friend class Network;
  friend class Conn;
  Host(std::weak_ptr<Network> net, boost::asio::ip::address ip, LinkParams link,
       std::shared_ptr<NAT> nat);

  std::weak_ptr<Network> net_;
  boost::asio::ip::address ip_;
  std::shared_ptr<NAT> nat_;
  // guarded by the network's mutex
  Network::Link up_, down_;
  struct Bound {
    const void* raw = nullptr;  // identity, also while the socket is being destroyed
    std::weak_ptr<class Conn> conn;
  };
  std::map<uint16_t, Bound> conns_;
  uint16_t nextPort_ = 49152;
};

class NAT {
 public:
  const boost::asio::ip::address& publicIP() const { return ip_; }
  NATType type() const { return params_.type; }
  // Live mappings (for tests).
  size_t mappings() const;

 private:
  friend class Network;
  struct Mapping {
    Endpoint inside;
    uint16_t port = 0;
    Clock::time_point lastOut;
    std::vector<Endpoint> contacted;  // remote endpoints the inside has sent to
  };
  NAT(std::weak_ptr<Network> net, boost::asio::ip::address ip, NATParams p, LinkParams link);
  // Outbound: the public port for inside -> remote (made or refreshed); 0 when out of ports.
  uint16_t outboundLocked(const Endpoint& inside, const Endpoint& remote, Clock::time_point now);
  // Inbound: the inside endpoint for a datagram from remote to public port; false when filtered.
  bool inboundLocked(uint16_t port, const Endpoint& remote, Clock::time_point now, Endpoint& inside);
  bool expiredLocked(const Mapping& m, Clock::time_point now) const;

  std::weak_ptr<Network> net_;
  boost::asio::ip::address ip_;
  NATParams params_;
  Network::Link up_, down_;
  std::unordered_map<uint16_t, Mapping> byPort_;
  std::map<std::string, uint16_t> byKey_;  // mapping key (inside[, remote]) -> public port
  uint16_t nextPort_;
};

// One virtual host as the network under an ICE transport (Settings::net): the host's address
// is the only local address, and sockets are the host's.
class HostNet final : public Net {
 public:
  explicit HostNet(std::shared_ptr<Host> host, size_t queueLimit = 4096)
      : host_(std::move(host)), queueLimit_(queueLimit) {}
  std::vector<boost::asio::ip::address> localAddresses() override { return {host_->ip()}; }
  Error listenUDP(const Endpoint& local, boost::asio::any_io_executor ex, std::shared_ptr<PacketConn>& out) override {
    return host_->listenUDP(local, std::move(ex), out, queueLimit_);
  }
  const std::shared_ptr<Host>& host() const { return host_; }

 private:
  std::shared_ptr<Host> host_;
  size_t queueLimit_;
};

// A server on the machine's own loopback (a real STUN/TURN server started by a test) made
// reachable on the virtual network at a public address. The bridge is a public host of the
// network with one socket at that address; each virtual source endpoint that sends to it gets a
// real UDP socket of its own, from which its datagrams go to the server, and the server's
// answers on that socket come back into the virtual network from the bridge's address. To the
// server every virtual client is a loopback client of its own; to the virtual clients the
// server sits at the bridge's address.
//
// The server reports the address it sees (the real socket's) in MAPPED-ADDRESS and
// XOR-MAPPED-ADDRESS; the bridge puts the client's virtual address in their place, so that a
// binding through the bridge answers with the NAT mapping as on a real network. A message
// signed with MESSAGE-INTEGRITY is re-signed with the key of the long-term credentials in the
// options; without them it passes unchanged. Relayed and peer addresses (TURN) are left as the
// server gives them: they are real loopback addresses, reachable only through the server.
struct BridgeOptions {
  std::string username, realm, password;  // long-term credentials for re-signing
  size_t maxClients = 256;                // virtual source endpoints served; beyond, dropped
  LinkParams link;                        // the bridge host's link
};

class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  struct Counters {
    uint64_t toServer = 0;    // datagrams forwarded to the server
    uint64_t fromServer = 0;  // datagrams forwarded back into the virtual network
    uint64_t rewritten = 0;   // answers whose mapped address was rewritten
    uint64_t clients = 0;     // real sockets opened (one per virtual source endpoint)
    uint64_t dropped = 0;     // over maxClients, from someone else than the server, or unsendable
  };

  // Adds a public host at at.address() to net, listens at `at`, and forwards to `server` (a
  // real address); real sockets bind to the server's address with port 0. Handlers run on ex.
  static Error create(const std::shared_ptr<Network>& net, const Endpoint& at, const Endpoint& server,
                      boost::asio::any_io_executor ex, std::shared_ptr<Bridge>& out, BridgeOptions opts = {});

  Endpoint address() const { return at_; }
  Counters counters() const;
  // Closes the virtual socket and every real one. Idempotent.
  void close();
  ~Bridge();

 private:
  Bridge(Endpoint at, Endpoint server, boost::asio::any_io_executor ex, BridgeOptions opts);
  void receiveVirtual(PacketBatch b);
  void receiveReal(const std::shared_ptr<PacketConn>& c, const Endpoint& client, PacketBatch b);
  // The datagram with the mapped addresses replaced by `client`; false when it is unchanged.
  bool rewrite(std::span<const uint8_t> in, const Endpoint& client, std::vector<uint8_t>& out) const;

  Endpoint at_, server_;
  boost::asio::any_io_executor ex_;
  BridgeOptions opts_;
  std::string key_;
  std::shared_ptr<Host> host_;
  std::shared_ptr<PacketConn> vconn_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::unordered_map<Endpoint, std::shared_ptr<PacketConn>, EndpointHash> clients_;
  Counters counters_;
};

}  // namespace vc::rtc::ice::vnet
