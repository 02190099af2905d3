// Shared helpers for the ICE transport tests: an io_context on two threads, and a receiver that
// collects what a PacketConn delivers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "rtc/ice/packet_conn.h"

namespace icetest {

namespace asio = boost::asio;
using vc::rtc::ice::Endpoint;
using vc::rtc::ice::PacketBatch;
using vc::rtc::ice::PacketConn;
using namespace std::chrono_literals;

class IO {
 public:
  explicit IO(int threads = 2) : guard_(ioc.get_executor()) {
    for (int i = 0; i < threads; i++) threads_.emplace_back([this] { ioc.run(); });
  }
  ~IO() {
    guard_.reset();
    ioc.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor ex() { return ioc.get_executor(); }
  asio::io_context ioc;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

struct Datagram {
  Endpoint from;
  std::vector<uint8_t> data;
  std::chrono::steady_clock::time_point at;
};

// Receives from a PacketConn until it is closed or dropped; what arrives can be waited for.
class Collector : public std::enable_shared_from_this<Collector> {
 public:
  static std::shared_ptr<Collector> start(std::shared_ptr<PacketConn> c) {
    auto r = std::make_shared<Collector>();
    r->conn_ = std::move(c);
    r->next(PacketBatch());
    return r;
  }
  // Waits until at least n datagrams have arrived or the timeout passes; returns the count.
  size_t waitFor(size_t n, std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return got_.size() >= n || closed_; });
    return got_.size();
  }
  std::vector<Datagram> take() {
    std::lock_guard lk(mu_);
    return std::move(got_);
  }
  size_t count() {
    std::lock_guard lk(mu_);
    return got_.size();
  }
  size_t batches() {
    std::lock_guard lk(mu_);
    return batches_;
  }
  vc::Error closedWith() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 5s, [&] { return closed_; });
    return err_;
  }

 private:
  void next(PacketBatch b) {
    auto conn = conn_.lock();
    if (!conn) return;
    conn->asyncReceive(std::move(b), [self = shared_from_this()](vc::Error err, PacketBatch b) {
      auto now = std::chrono::steady_clock::now();
      {
        std::lock_guard lk(self->mu_);
        if (err) {
          self->closed_ = true;
          self->err_ = err;
          self->cv_.notify_all();
          return;
        }
        self->batches_++;
        for (size_t i = 0; i < b.size(); i++) {
          auto d = b.data(i);
          self->got_.push_back({b.addr(i), {d.begin(), d.end()}, now});
        }
        self->cv_.notify_all();
      }
      self->next(std::move(b));
    });
  }

  std::weak_ptr<PacketConn> conn_;  // the test owns its sockets
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Datagram> got_;
  size_t batches_ = 0;
  bool closed_ = false;
  vc::Error err_;
};

// Sends a batch and waits for its completion; returns (error, sent).
inline std::pair<vc::Error, size_t> sendWait(PacketConn& c, PacketBatch b) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  vc::Error err;
  size_t sent = 0;
  c.asyncSend(std::move(b), [&](vc::Error e, size_t n) {
    std::lock_guard lk(mu);
    err = e;
    sent = n;
    done = true;
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  EXPECT_TRUE(cv.wait_for(lk, 5s, [&] { return done; })) << "send did not complete";
  return {err, sent};
}

// A datagram whose bytes name its index and size, so that any corruption shows.
inline std::vector<uint8_t> pattern(uint32_t index, size_t size) {
  std::vector<uint8_t> d(size);
  for (size_t i = 0; i < size; i++) d[i] = uint8_t((index * 131 + i * 7) ^ (i >> 8));
  if (size >= 4) {
    d[0] = uint8_t(index >> 24);
    d[1] = uint8_t(index >> 16);
    d[2] = uint8_t(index >> 8);
    d[3] = uint8_t(index);
  }
  return d;
}

inline uint32_t indexOf(const std::vector<uint8_t>& d) {
  return uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
}

}  // namespace icetest
