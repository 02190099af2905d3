// ICE over TCP (RFC 6544): datagrams framed on a TCP stream, and the shared passive listener.
//
// TCPPacketConn carries datagrams over one TCP connection, each prefixed with its length in
// two bytes, network order (RFC 4571). It is a PacketConn with a single remote address: the
// connection's peer. Reading is bounded: the connection reads ahead until `readFrames` frames
// wait for the owner and then stops reading the socket (the peer's TCP window does the rest);
// sends wait in a queue of at most `writeQueueBytes`, beyond which datagrams are dropped and
// reported, as a full UDP socket buffer drops them. Partial reads and writes are the stream's
// normal case: a frame may arrive a byte at a time or many frames in one read.
//
// TCPPacketConn::connect opens an active connection towards a remote passive candidate.
//
// TCPMux is one listening port shared by every agent of an engine. Each accepted connection is
// held until its first frame arrives; that frame must be a STUN Binding request whose USERNAME
// names a registered agent by its local username fragment (the part before the colon). The
// connection, first frame included, is then handed to that agent as a TCPPacketConn. A first
// frame that is not such a request, names no registered agent, or does not arrive within
// `firstFrameTimeout` closes the connection; so does an accept beyond `maxPending` connections
// that wait for their first frame. Each of these is counted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "rtc/ice/packet_conn.h"

namespace vc::rtc::ice {

// Largest datagram a frame can carry.
constexpr size_t kMaxFrame = 65535;

// "tcp: datagram larger than a frame can carry"
extern const Error errFrameTooLarge;
// "tcp: datagram for an address other than the connection's peer"
extern const Error errNotPeer;
// "tcp: send queue full"
extern const Error errSendQueueFull;

struct TCPConnOptions {
  size_t readFrames = 8;                // frames read ahead of the owner before reading pauses
  size_t writeQueueBytes = 1024 * 1024;  // framed bytes waiting to be written before drops
};

class TCPPacketConn final : public PacketConn {
 public:
  using ConnectHandler = std::function<void(Error, std::shared_ptr<TCPPacketConn>)>;

  // Takes a connected socket; completions run on ex. `initial` holds bytes already read from
  // the stream (whole or partial frames), which are read before the socket.
  static std::shared_ptr<TCPPacketConn> create(boost::asio::ip::tcp::socket sock, boost::asio::any_io_executor ex,
                                               TCPConnOptions opts = {}, std::vector<uint8_t> initial = {});

  // Opens an active connection to remote (its socket on ioEx) and hands it to the handler on
  // ex; fails after timeout. Errors read "dial tcp <address>: <cause>".
  static void connect(const boost::asio::any_io_executor& ioEx, const Endpoint& remote,
                      std::chrono::milliseconds timeout, boost::asio::any_io_executor ex,
                      TCPConnOptions opts, ConnectHandler handler);

  ~TCPPacketConn() override;

  Endpoint localAddr() const override { return local_; }
  Endpoint remoteAddr() const { return remote_; }
  boost::asio::any_io_executor executor() const override;

  // Frames as they arrive, up to readFrames at once. A zero-length frame arrives as an empty
  // datagram. Once the peer ends the stream or the connection fails, the frames already read
  // are delivered and then errClosed; closeReason() tells why.
  void asyncReceive(PacketBatch buffer, ReceiveHandler handler) override;
  // Frames the datagrams and writes them in order. The handler runs once all are written to
  // the socket. Datagrams over kMaxFrame (errFrameTooLarge), for another address than the
  // peer's (errNotPeer; an unspecified address means the peer) or beyond the queue bound
  // (errSendQueueFull) are skipped and the first such error reported.
  void asyncSend(PacketBatch batch, SendHandler handler) override;
  void close() override;

  // Why the stream ended: empty while open or when closed by its owner; else the peer's end of
  // stream or the socket's error.
  Error closeReason() const;

  class Impl;

 private:
  TCPPacketConn(std::shared_ptr<Impl> impl, Endpoint local, Endpoint remote)
      : impl_(std::move(impl)), local_(local), remote_(remote) {}
  std::shared_ptr<Impl> impl_;
  Endpoint local_, remote_;
};

struct TCPMuxOptions {
  std::chrono::milliseconds firstFrameTimeout{10000};  // for the first frame of a connection
  size_t maxPending = 256;   // accepted connections waiting for their first frame
  size_t maxFirstFrame = 4096;  // a larger first frame is not a Binding request
  TCPConnOptions conn;       // for the connections handed to agents
};

class TCPMux : public std::enable_shared_from_this<TCPMux> {
 public:
  struct Counters {
    uint64_t accepted = 0;      // connections accepted
    uint64_t handed = 0;        // handed to an agent
    uint64_t unknownUfrag = 0;  // closed: the first frame named no registered agent
    uint64_t notStun = 0;       // closed: the first frame was no STUN Binding request with USERNAME
    uint64_t timedOut = 0;      // closed: no first frame in time
    uint64_t overPending = 0;   // closed at once: too many connections waiting
    uint64_t streamEnded = 0;   // closed: the peer ended or broke the stream before a frame
  };
  // Runs on the agent's executor with each connection made for it.
  using AcceptHandler = std::function<void(std::shared_ptr<TCPPacketConn>)>;

  // Listens at `at` (an unspecified IPv6 address listens on IPv4 too) with the socket work on
  // ioEx. A port in use and other failures read "listen tcp <address>: <step>: <cause>"
  // ("listen tcp [::]:5000: bind: Address already in use").
  static Error listen(const boost::asio::any_io_executor& ioEx, const boost::asio::ip::tcp::endpoint& at,
                      TCPMuxOptions opts, std::shared_ptr<TCPMux>& out);

  // Connections whose first STUN request names ufrag go to the handler, run on ex. Fails when
  // the ufrag is taken or the mux is closed.
  Error registerAgent(const std::string& ufrag, boost::asio::any_io_executor ex, AcceptHandler handler);
  // Ends a registration; connections already handed over stay with the agent. A connection
  // routed just before may still reach the handler once, later, on the agent's executor.
  void unregisterAgent(const std::string& ufrag);

  Endpoint localAddr() const { return local_; }
  uint16_t port() const { return local_.port(); }
  Counters counters() const;
  size_t agents() const;
  // Connections accepted and waiting for their first frame.
  size_t pending() const;
  // Stops listening and closes the connections waiting for a first frame. The port is free
  // when it returns. Idempotent.
  void close();
  ~TCPMux();

 private:
  struct Pending;
  struct Agent {
    boost::asio::any_io_executor ex;
    AcceptHandler handler;
  };
  TCPMux(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor, TCPMuxOptions opts);
  void accept();
  void onAccepted(boost::asio::ip::tcp::socket sock);
  void readFirst(const std::shared_ptr<Pending>& p);
  void finishFirst(const std::shared_ptr<Pending>& p);
  void drop(const std::shared_ptr<Pending>& p, std::atomic<uint64_t>& counter);

  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;  // on a strand of its own
  boost::asio::any_io_executor ioEx_;
  TCPMuxOptions opts_;
  Endpoint local_;
  // Held around starting an accept and around closing the acceptor, so that close() can
  // close it on the caller's thread (freeing the port before it returns) without racing the
  // accept loop on the acceptor's strand. Taken before mu_.
  std::mutex accMu_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::unordered_map<std::string, Agent> agents_;
  std::unordered_set<std::shared_ptr<Pending>> pending_;
  std::atomic<uint64_t> accepted_{0}, handed_{0}, unknown_{0}, notStun_{0}, timedOut_{0}, overPending_{0},
      ended_{0};
};

}  // namespace vc::rtc::ice
