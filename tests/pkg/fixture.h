// What the engine tests share: a core callback that keeps the engine's log lines, a bounded
// wait for a condition, and a TCP server on loopback.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/app.h"

namespace vctest {

class LogLines : public vc::CoreCallback {
 public:
  int64_t Log(const std::string& text) override {
    std::lock_guard<std::mutex> l(mu);
    lines.push_back(text);
    return 0;
  }
  int64_t OnEmitStatus(int64_t, const std::string&) override { return 0; }
  // Lines that contain part.
  size_t count(const std::string& part) {
    std::lock_guard<std::mutex> l(mu);
    size_t n = 0;
    for (auto& x : lines) n += x.find(part) != std::string::npos;
    return n;
  }
  std::string dump() {
    std::lock_guard<std::mutex> l(mu);
    std::string s;
    for (auto& x : lines) s += x + "\n";
    return s;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Polls pred every 5 ms until it holds or limit has passed; its last answer.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// A TCP server on a loopback port, one thread per connection; behaviour given per connection.
class TcpServer {
 public:
  using tcp = boost::asio::ip::tcp;
  using Handler = std::function<void(tcp::socket&)>;
  explicit TcpServer(Handler h) : acc_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)), h_(std::move(h)) {
    port = acc_.local_endpoint().port();
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket s(io_);
        boost::system::error_code ec;
        acc_.accept(s, ec);
        if (ec || stop_) return;
        accepted++;
        conns_.emplace_back([this, s = std::move(s)]() mutable {
          h_(s);
          boost::system::error_code ignored;
          s.close(ignored);
        });
      }
    });
  }
  ~TcpServer() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
  uint16_t port = 0;
  std::atomic<int> accepted{0};

 private:
  boost::asio::io_context io_;
  tcp::acceptor acc_;
  Handler h_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> conns_;
};

}  // namespace vctest
