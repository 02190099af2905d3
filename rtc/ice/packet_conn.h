// The datagram socket interface under the ICE transport.
//
// A PacketConn sends and receives datagrams in batches: a PacketBatch holds datagrams with their
// remote addresses, payloads back to back in one buffer that is kept and reused from call to
// call. Completions run on the connection's Boost.Asio executor. UDPConn (udp_conn.h) is the
// kernel's socket with recvmmsg/sendmmsg; vnet::Network (vnet.h) is an in-process network with
// the same interface for tests; UDPMux (udp_mux.h) hands one shared socket to many agents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/errors.h"

namespace vc::rtc::ice {

using Endpoint = boost::asio::ip::udp::endpoint;

// Hash for Endpoint keys.
struct EndpointHash {
  size_t operator()(const Endpoint& e) const noexcept;
};

// An endpoint with an IPv4-mapped IPv6 address turned into its IPv4 form; others unchanged.
Endpoint unmapped(const Endpoint& e);

// Datagrams with their remote addresses. clear() keeps the storage, so a batch handed back to
// the next receive or send costs no allocation.
class PacketBatch {
 public:
  struct Entry {
    Endpoint addr;
    size_t offset = 0;
    size_t size = 0;
  };

  // Appends a copy of one datagram.
  void add(const Endpoint& addr, std::span<const uint8_t> data);
  // Room for `bytes` of payload in `count` datagrams, so that adding them allocates no more.
  void reserve(size_t bytes, size_t count);
  // Every datagram's address set to addr (a sender's batch filled before the route was known).
  void setAddr(const Endpoint& addr) {
    for (Entry& e : entries_) e.addr = addr;
  }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const Endpoint& addr(size_t i) const { return entries_[i].addr; }
  std::span<const uint8_t> data(size_t i) const {
    return {buf_.data() + entries_[i].offset, entries_[i].size};
  }
  // Sum of the payload sizes.
  size_t bytes() const;
  void clear() {
    entries_.clear();
    used_ = 0;
  }

  // For implementations: storage of at least n bytes starting at offset 0 (contents kept only
  // up to the bytes in use), and entries that point into it.
  uint8_t* storage(size_t n);
  void addEntry(const Endpoint& addr, size_t offset, size_t size);
  // Empties the batch and hands its storage over (a receive that has to wait parks it in a
  // pool instead of holding it while the connection is idle); adoptStorage takes one back.
  std::vector<uint8_t> releaseStorage();
  void adoptStorage(std::vector<uint8_t> buf);
  size_t capacity() const { return buf_.size(); }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<uint8_t> buf_;
  size_t used_ = 0;
  std::vector<Entry> entries_;
};

using ReceiveHandler = std::function<void(Error, PacketBatch)>;
using SendHandler = std::function<void(Error, size_t sent)>;

// "use of closed network connection": every operation on a closed PacketConn.
extern const Error errClosed;

class PacketConn {
 public:
  virtual ~PacketConn() = default;

  virtual Endpoint localAddr() const = 0;
  virtual boost::asio::any_io_executor executor() const = 0;

  // Receives one or more datagrams (up to the connection's batch size). `buffer` is storage to
  // reuse; its contents are discarded. One receive at a time. The handler runs on executor(),
  // with errClosed once the connection is closed.
  virtual void asyncReceive(PacketBatch buffer, ReceiveHandler handler) = 0;

  // Sends the datagrams in order; may be called from any thread, batches queue behind each other.
  // The handler (may be empty) runs on executor() once every datagram has been handed to the
  // network, with the number sent. A datagram the network refuses (no route, too large) is
  // skipped and the first such error is reported alongside the count; errClosed ends the batch.
  virtual void asyncSend(PacketBatch batch, SendHandler handler) = 0;

  // Ends pending and future operations with errClosed. Idempotent.
  virtual void close() = 0;
};

// A bounded queue of received datagrams with at most one waiting receive: the receive side of
// PacketConns that are fed by someone else (the virtual network, the demultiplexer).
class DatagramQueue {
 public:
  DatagramQueue(boost::asio::any_io_executor ex, size_t limit) : ex_(std::move(ex)), limit_(limit) {}
  // Queues a copy of one datagram; false when the queue is full or closed (the datagram is
  // dropped, as a full socket buffer drops it).
  bool push(const Endpoint& from, std::span<const uint8_t> data);
  // Hands everything queued to the handler (posted on the executor) as soon as there is some.
  void asyncReceive(PacketBatch buffer, ReceiveHandler handler);
  void close();
  const boost::asio::any_io_executor& executor() const { return ex_; }

 private:
  boost::asio::any_io_executor ex_;
  size_t limit_;
  std::mutex mu_;
  PacketBatch pending_;
  PacketBatch spare_;
  ReceiveHandler handler_;
  bool closed_ = false;
};

// A PacketConn whose receive side is a DatagramQueue that its owner feeds with deliver().
class QueuedConn : public PacketConn {
 public:
  QueuedConn(Endpoint local, boost::asio::any_io_executor ex, size_t limit)
      : local_(local), q_(std::move(ex), limit) {}
  Endpoint localAddr() const override { return local_; }
  boost::asio::any_io_executor executor() const override { return q_.executor(); }
  void asyncReceive(PacketBatch buffer, ReceiveHandler handler) override {
    q_.asyncReceive(std::move(buffer), std::move(handler));
  }
  // Queues a received datagram; false when it was dropped (queue full or closed).
  bool deliver(const Endpoint& from, std::span<const uint8_t> data) { return q_.push(from, data); }

 protected:
  Endpoint local_;
  DatagramQueue q_;
};

}  // namespace vc::rtc::ice
