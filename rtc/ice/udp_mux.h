// One UDP socket shared by many ICE agents.
//
// UDPMux reads the shared socket in batches and hands each datagram to the agent it belongs to:
// a STUN message carrying USERNAME goes to the agent whose local username fragment is the part
// before the colon (and teaches the mux the sender's address for that agent); anything else goes
// by the sender's address, once an agent has sent to that address or received a STUN request
// from it. Datagrams from unknown senders are dropped and counted.
//
// A STUN response (success or error) goes first to the agent that sent the request with its
// transaction id, so that many agents asking one STUN server (or checking one peer address)
// each get their own answers; the mux remembers the ids of the requests each agent sent for
// a while (kTransactionLifetime after the latest send of an id, at most kMaxTransactions per
// mux, the oldest forgotten first). A response with an unknown id goes by address.
//
// A remote address belongs to one agent at a time, the last one that sent to it or was named by
// its STUN USERNAME. Two agents whose peers share one address (both ends on a single shared
// port) can therefore be told apart for STUN only, not for the DTLS that follows.
//
// UDPMuxSet opens one UDPMux per local address on one port, as an engine does for its shared
// ICE UDP port.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "rtc/ice/packet_conn.h"
#include "rtc/ice/udp_conn.h"

namespace vc::rtc::ice {

struct UDPMuxOptions {
  size_t queueLimit = 1024;  // datagrams waiting per agent before drops
};

class UDPMux : public std::enable_shared_from_this<UDPMux> {
 public:
  struct Counters {
    uint64_t received = 0;        // datagrams read from the shared socket
    uint64_t byUsername = 0;      // routed by the STUN USERNAME
    uint64_t byAddress = 0;       // routed by the sender's address
    uint64_t unknownDropped = 0;  // dropped: no agent knows the sender
    uint64_t queueDropped = 0;    // dropped: the agent's queue was full
    uint64_t byTransaction = 0;   // STUN responses routed by the id of the request an agent sent
  };

  static constexpr std::chrono::seconds kTransactionLifetime{10};
  static constexpr size_t kMaxTransactions = 8192;

  // Takes the shared socket and starts reading it. The mux lives as long as its owner keeps it;
  // dropping it, like close(), closes the socket and ends every agent's receive.
  static std::shared_ptr<UDPMux> create(std::shared_ptr<PacketConn> conn, UDPMuxOptions opts = {});

  // The socket of the agent whose local username fragment is ufrag: its datagrams arrive
  // there, its sends leave through the shared socket; handlers run on ex. Closing it ends the
  // registration. Fails when the ufrag is taken or the mux is closed.
  Error listen(const std::string& ufrag, boost::asio::any_io_executor ex, std::shared_ptr<PacketConn>& out);
  // Registers a socket from listen() under one more username fragment, that of the agent's
  // next generation after an ICE restart, so that checks under either reach it. A socket
  // answers to its two latest fragments: adding a third releases the oldest. Fails when the
  // ufrag is another socket's, the socket is not this mux's or either is closed.
  Error addUfrag(const std::shared_ptr<PacketConn>& conn, const std::string& ufrag);

  Endpoint localAddr() const { return conn_->localAddr(); }
  Counters counters() const;
  size_t agents() const;
  // Closes the shared socket and every agent's socket.
  void close();
  ~UDPMux();

 private:
  friend class MuxConn;
  explicit UDPMux(std::shared_ptr<PacketConn> conn, UDPMuxOptions opts);
  void read(PacketBatch buffer);
  void dispatch(const PacketBatch& b);
  void claimLocked(const Endpoint& addr, const std::shared_ptr<class MuxConn>& c);
  void rememberLocked(std::span<const uint8_t> d, const std::shared_ptr<class MuxConn>& c,
                      std::chrono::steady_clock::time_point now);
  std::shared_ptr<class MuxConn> requesterLocked(std::span<const uint8_t> d, std::chrono::steady_clock::time_point now);
  void remove(class MuxConn* c);

  std::shared_ptr<PacketConn> conn_;
  UDPMuxOptions opts_;
  mutable std::mutex mu_;
  bool closed_ = false;
  int readErrors_ = 0;
  std::unordered_map<std::string, std::shared_ptr<class MuxConn>> byUfrag_;
  std::unordered_map<Endpoint, std::shared_ptr<class MuxConn>, EndpointHash> byAddr_;
  // Requests sent by the agents, by transaction id; txnOrder_ holds (expiry, id) in send order
  // (an id sent again is queued again: an entry whose expiry no longer matches is stale).
  struct Txn {
    std::weak_ptr<class MuxConn> conn;
    std::chrono::steady_clock::time_point expires;
  };
  using TxnKey = std::array<uint8_t, 12>;
  struct TxnKeyHash {
    size_t operator()(const TxnKey& k) const noexcept;
  };
  std::unordered_map<TxnKey, Txn, TxnKeyHash> byTxn_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, TxnKey>> txnOrder_;
  std::atomic<uint64_t> received_{0}, byUsername_{0}, byAddress_{0}, unknown_{0}, queueDropped_{0}, byTxnCount_{0};
  std::vector<std::shared_ptr<class MuxConn>> targets_;  // per-batch scratch, under the read chain
};

struct UDPMuxSetOptions {
  bool ipv4 = true;
  bool ipv6 = true;
  // Addresses the filter refuses are not listened on (no filter: all allowed).
  std::function<bool(const boost::asio::ip::address&)> filter;
  bool includeLoopback = false;
  UDPOptions udp;
  UDPMuxOptions mux;
};

// The machine's interface addresses that the options allow (IPv6 link-local ones left out).
std::vector<boost::asio::ip::address> localAddresses(const UDPMuxSetOptions& opts);

class UDPMuxSet {
 public:
  // One shared socket per allowed local address, all on `port` (0: the first socket's
  // kernel-chosen port for all). Fails when there is no address or a socket cannot be opened.
  static Error listen(const boost::asio::any_io_executor& ex, uint16_t port, const UDPMuxSetOptions& opts,
                      std::shared_ptr<UDPMuxSet>& out);

  const std::vector<std::shared_ptr<UDPMux>>& muxes() const { return muxes_; }
  uint16_t port() const { return port_; }
  // One socket per local address for the agent with this local ufrag.
  Error listen(const std::string& ufrag, boost::asio::any_io_executor ex,
               std::vector<std::shared_ptr<PacketConn>>& out);
  void close();

 private:
  std::vector<std::shared_ptr<UDPMux>> muxes_;
  uint16_t port_ = 0;
};

}  // namespace vc::rtc::ice
