// A UDP socket as a PacketConn: recvmmsg/sendmmsg batches, UDP GSO (UDP_SEGMENT) for runs of
// equal-size datagrams to one address and UDP GRO on receive, where the kernel accepts them.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "rtc/ice/packet_conn.h"

namespace vc::rtc::ice {

struct UDPOptions {
  size_t batch = 64;          // datagrams per recvmmsg / sendmmsg
  // Receive slot without GRO; longer datagrams are dropped and counted. Room for one
  // 16 KiB DTLS record: two of our peers on loopback send packets that large.
  size_t maxDatagram = 16 * 1024 + 512;
  size_t groSlots = 16;       // receive slots of 64 KiB when GRO is on (1 MiB per socket)
  bool gso = true;
  bool gro = true;
  int socketBuffer = 4 << 20;  // SO_RCVBUF / SO_SNDBUF asked for (the kernel caps it)
};

// "127.0.0.1:5000" or "[::1]:5000".
std::string endpointText(const Endpoint& e);

class UDPConn final : public PacketConn, public std::enable_shared_from_this<UDPConn> {
 public:
  struct Counters {
    uint64_t recvCalls = 0;      // recvmmsg calls that returned datagrams
    uint64_t sendCalls = 0;      // sendmmsg calls
    uint64_t received = 0;       // datagrams received (GRO segments counted one by one)
    uint64_t sent = 0;           // datagrams sent
    uint64_t truncated = 0;      // datagrams dropped for being longer than a receive slot
    uint64_t sendFailures = 0;   // datagrams the kernel refused
  };

  // Opens a UDP socket bound to `local` (port 0: the kernel picks). IPv6 sockets are IPv6-only.
  // Pending operations do not keep the connection alive: dropping the last reference closes
  // the socket, and what was pending ends without a call.
  // Errors read "listen udp <address>: <cause>".
  static Error listen(const boost::asio::any_io_executor& ex, const Endpoint& local,
                      std::shared_ptr<UDPConn>& out, UDPOptions opts = {});

  Endpoint localAddr() const override { return local_; }
  boost::asio::any_io_executor executor() const override { return ex_; }
  void asyncReceive(PacketBatch buffer, ReceiveHandler handler) override;
  void asyncSend(PacketBatch batch, SendHandler handler) override;
  void close() override;

  bool gsoEnabled() const { return gso_.load(); }
  bool groEnabled() const { return gro_; }
  Counters counters() const;

  UDPConn(const boost::asio::any_io_executor& ex, UDPOptions opts);
  ~UDPConn() override;

 private:
  struct PendingSend {
    PacketBatch batch;
    SendHandler handler;
    size_t next = 0;
    size_t sent = 0;
    Error firstError;
  };
  enum class IO { done, wouldBlock, failed };

  IO receiveLocked(Error& err);
  void waitReadableLocked();
  void onReadable(const boost::system::error_code& ec);
  void flushLocked();
  IO sendSomeLocked(PendingSend& p);
  void finishSend(PendingSend& p, Error err);

  boost::asio::any_io_executor ex_;
  UDPOptions opts_;
  Endpoint local_;
  int fd_ = -1;
  bool gro_ = false;
  std::atomic<bool> gso_{false};

  mutable std::mutex mu_;
  boost::asio::ip::udp::socket sock_;
  bool closed_ = false;
  // receive side (one receive at a time)
  ReceiveHandler recvHandler_;
  PacketBatch recvBuf_;
  size_t recvSlots_ = 0;
  bool drained_ = false;  // the last recvmmsg found the socket empty
  uint8_t peekByte_ = 0;  // the waiting receive's (empty) buffer
  // send side
  std::deque<PendingSend> sendq_;
  bool waitingWrite_ = false;
  Counters counters_;
};

}  // namespace vc::rtc::ice
