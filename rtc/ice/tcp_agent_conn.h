// One agent's ICE-TCP socket: every TCP connection of the agent behind one PacketConn.
//
// An agent checks and sends on PacketConns addressed by remote endpoint; over TCP each remote
// endpoint is a connection of its own. TCPAgentConn keeps them: connections that the shared
// listener (TCPMux) hands over for the agent's username fragment (passive), and connections it
// opens itself on the first send to an endpoint it has none for (active), the datagrams for
// that endpoint waiting in a short queue until the connection is up. Frames from all of them
// arrive through one bounded receive queue with their connection's remote endpoint; beyond the
// bound they are dropped and counted, as a full UDP socket drops datagrams.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/ice/packet_conn.h"
#include "rtc/ice/tcp_conn.h"

namespace vc::rtc::ice {

// "tcp: no connection to that address"
extern const Error errNoConnection;

struct TCPAgentConnOptions {
  bool active = true;            // open connections to endpoints sent to
  size_t dialQueue = 16;         // datagrams waiting per endpoint while its connection opens
  std::chrono::milliseconds dialTimeout{5000};
  size_t queueLimit = 1024;      // received datagrams waiting for the agent
  size_t maxConnections = 64;    // handed-over connections beyond it are closed (a peer knows
                                 // the ufrag, and one connection per remote candidate is enough)
  TCPConnOptions conn = {};
};

class TCPAgentConn final : public QueuedConn, public std::enable_shared_from_this<TCPAgentConn> {
 public:
  // mux (may be null: active only) hands over the connections for ufrag. Sockets work on ioEx,
  // completions run on ex. Fails when the mux refuses the registration.
  static Error create(std::shared_ptr<TCPMux> mux, const std::string& ufrag, boost::asio::any_io_executor ioEx,
                      boost::asio::any_io_executor ex, TCPAgentConnOptions opts, std::shared_ptr<TCPAgentConn>& out);
  // The same over several listeners (one per local address, say): each hands over the
  // connections for ufrag. Empty: active only. Fails when any of them refuses the registration.
  static Error create(std::vector<std::shared_ptr<TCPMux>> muxes, const std::string& ufrag,
                      boost::asio::any_io_executor ioEx, boost::asio::any_io_executor ex, TCPAgentConnOptions opts,
                      std::shared_ptr<TCPAgentConn>& out);
  ~TCPAgentConn() override;

  // Each datagram goes on the connection to its address; with none, an active conn opens one
  // and queues the datagram (counted as sent; lost if the connection fails), a passive-only
  // one skips it with errNoConnection.
  void asyncSend(PacketBatch batch, SendHandler handler) override;
  // Closes every connection and ends the registrations. Idempotent.
  void close() override;
  // Also takes the mux's connections for one more username fragment, that of the agent's next
  // generation after an ICE restart. The two latest fragments are kept: adding a third ends
  // the oldest one's registration. Without a mux there is nothing to register (no error).
  Error addUfrag(const std::string& ufrag);

  size_t connections() const;
  uint64_t dropped() const { return dropped_.load(); }
  // Handed-over connections closed because the agent had maxConnections already.
  uint64_t refused() const { return refused_.load(); }

 private:
  TCPAgentConn(Endpoint local, boost::asio::any_io_executor ioEx, boost::asio::any_io_executor ex,
               TCPAgentConnOptions opts);
  void adopt(const std::shared_ptr<TCPPacketConn>& c);
  void read(std::shared_ptr<TCPPacketConn> c, PacketBatch b);
  void forget(const std::shared_ptr<TCPPacketConn>& c);
  void dial(const Endpoint& to);

  boost::asio::any_io_executor ioEx_;
  TCPAgentConnOptions opts_;
  Error registerUfrag(const std::string& ufrag);

  void unregisterUfrag(const std::string& ufrag);

  std::vector<std::shared_ptr<TCPMux>> muxes_;
  std::vector<std::string> ufrags_;  // registered with muxes_, oldest first; under mu_
  mutable std::mutex mu_;
  bool closed_ = false;
  std::map<Endpoint, std::shared_ptr<TCPPacketConn>> conns_;
  std::map<Endpoint, PacketBatch> dialing_;
  std::atomic<uint64_t> dropped_{0}, refused_{0};
};

}  // namespace vc::rtc::ice
