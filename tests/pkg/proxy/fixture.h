// Test and benchmark fixture of the proxy server: a loopback TCP front end that feeds every
// accepted connection into a proxyServer through tcpStream, a plain two-way copy standing in for
// the data plane's bridge, local destination servers, and blocking client helpers.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "pkg/app.h"
#include "pkg/egress.h"
#include "pkg/proxy.h"
#include "tests/pkg/fixture.h"

namespace vctest {

using namespace vc;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Runs a shell command; its exit status (-1 when it did not exit normally) and its standard output.
struct commandResult {
  int exit = -1;
  std::string out;
};
inline commandResult runCommand(const std::string& cmd) {
  commandResult r;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  int st = pclose(f);
  r.exit = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Collects the engine's log lines.
class logCapture : public LogLines {
 public:
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> l(mu);
    return lines;
  }
  // Waits up to 5 s for a line containing text.
  bool waitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (count(text) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

// Copies a to b until one side ends.
inline awaitable<void> copyOneWay(std::shared_ptr<streamIO> from, std::shared_ptr<streamIO> to) {
  std::vector<uint8_t> buf(32768);
  for (;;) {
    ioResult r = co_await from->read(buf);
    if (r.n > 0) {
      if (Error err = co_await to->write(std::span<const uint8_t>(buf.data(), r.n))) break;
    }
    if (r.err) break;
  }
}

// A plain two-way copy in place of the data plane's bridge: the end of either direction closes
// both sides. Records what it was handed.
struct copyBridge {
  std::atomic<int> bridged{0};
  std::mutex mu;
  std::vector<std::string> connNames;

  bridgeFunc func() {
    return [this](std::shared_ptr<streamIO> stream, std::shared_ptr<streamIO> conn) -> awaitable<void> {
      bridged++;
      {
        std::lock_guard<std::mutex> l(mu);
        connNames.push_back(conn->remoteAddr().text);
      }
      Notify other;
      auto ex = co_await asio::this_coro::executor;
      vc::spawn(ex, [](std::shared_ptr<streamIO> a, std::shared_ptr<streamIO> b, Notify n) -> awaitable<void> {
        co_await copyOneWay(a, b);
        a->close();
        b->close();
        n.fire();
      }(conn, stream, other));
      co_await copyOneWay(stream, conn);
      stream->close();
      conn->close();
      co_await other.wait();
    };
  }
};

// A loopback TCP listener that serves every accepted connection as a proxy stream.
class proxyFrontEnd {
 public:
  proxyFrontEnd(App& app, std::shared_ptr<pairState> pair, bridgeFunc bridge)
      : app_(app), pair_(std::move(pair)), bridge_(std::move(bridge)), acc_(app.executor()) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acc_.open(ep.protocol());
    acc_.set_option(tcp::acceptor::reuse_address(true));
    acc_.bind(ep);
    acc_.listen(1024);
    port = acc_.local_endpoint().port();
    ctx_ = Context::withCancel(app.engineContext());
    vc::spawn(app.executor(), acceptLoop(), &wg_);
  }
  ~proxyFrontEnd() { stop(); }

  void stop() {
    if (stopped_.exchange(true)) return;
    ctx_.cancel();
    asio::post(acc_.get_executor(), [this] {
      boost::system::error_code ec;
      acc_.close(ec);
    });
    wg_.waitBlocking(std::chrono::seconds(15));
  }

  uint16_t port = 0;
  std::atomic<int> served{0};

 private:
  awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acc_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      served++;
      auto stream = std::make_shared<tcpStream>(std::move(sock));
      wg_.add(1);
      vc::spawn(app_.executor(), [](proxyFrontEnd* self, std::shared_ptr<tcpStream> s) -> awaitable<void> {
        proxyServer srv(self->app_, self->ctx_, self->pair_, self->bridge_);
        co_await srv.serveProxyStream(s);
        self->wg_.done();
      }(this, stream));
    }
  }

  App& app_;
  std::shared_ptr<pairState> pair_;
  bridgeFunc bridge_;
  tcp::acceptor acc_;
  Context ctx_;
  WaitGroup wg_;
  std::atomic<bool> stopped_{false};
};

// A destination on loopback run on its own thread: handler gets each accepted socket (blocking).
class destServer {
 public:
  explicit destServer(std::function<void(tcp::socket&)> handler, const char* addr = "127.0.0.1")
      : acc_(ioc_), handler_(std::move(handler)) {
    tcp::endpoint ep(asio::ip::make_address(addr), 0);
    acc_.open(ep.protocol());
    acc_.set_option(tcp::acceptor::reuse_address(true));
    acc_.bind(ep);
    acc_.listen(1024);
    port = acc_.local_endpoint().port();
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        auto s = std::make_shared<tcp::socket>(ioc_);
        acc_.accept(*s, ec);
        if (ec || stop_) break;
        accepted++;
        std::lock_guard<std::mutex> l(mu_);
        conns_.push_back(s);
        workers_.emplace_back([this, s] {
          setTimeouts(s->native_handle(), 10);
          handler_(*s);
          ::shutdown(s->native_handle(), SHUT_RDWR);
        });
      }
    });
  }
  ~destServer() {
    stop_ = true;
    boost::system::error_code ec;
    // Wake the blocking accept with a connection of our own.
    tcp::socket s(ioc_);
    s.connect(acc_.local_endpoint(), ec);
    thread_.join();
    // End every connection still served, then wait for its handler.
    std::lock_guard<std::mutex> l(mu_);
    for (auto& c : conns_) ::shutdown(c->native_handle(), SHUT_RDWR);
    for (auto& w : workers_) w.join();
  }
  static void setTimeouts(int fd, int seconds) {
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  uint16_t port = 0;
  std::atomic<int> accepted{0};

 private:
  asio::io_context ioc_;
  tcp::acceptor acc_;
  std::function<void(tcp::socket&)> handler_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::shared_ptr<tcp::socket>> conns_;
  std::vector<std::thread> workers_;
};

// Echoes everything back.
inline void echoHandler(tcp::socket& s) {
  char buf[16384];
  for (;;) {
    boost::system::error_code ec;
    size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec || n == 0) return;
    asio::write(s, asio::buffer(buf, n), ec);
    if (ec) return;
  }
}

// A blocking loopback client with 10-second socket time-outs.
struct client {
  asio::io_context ioc;
  tcp::socket s{ioc};

  explicit client(uint16_t port, const char* addr = "127.0.0.1") {
    s.connect(tcp::endpoint(asio::ip::make_address(addr), port));
    destServer::setTimeouts(s.native_handle(), 10);
  }
  void send(const std::string& data) { asio::write(s, asio::buffer(data)); }
  void send(std::initializer_list<uint8_t> b) {
    std::vector<uint8_t> v(b);
    asio::write(s, asio::buffer(v));
  }
  void shutdownWrite() { s.shutdown(tcp::socket::shutdown_send); }
  // Exactly n bytes, or fewer when the stream ends first.
  std::string recvN(size_t n) {
    std::string out(n, '\0');
    boost::system::error_code ec;
    size_t got = asio::read(s, asio::buffer(out), ec);
    out.resize(got);
    return out;
  }
  // Everything until the peer closes (or the time-out).
  std::string recvAll() {
    std::string out;
    char buf[4096];
    for (;;) {
      boost::system::error_code ec;
      size_t n = s.read_some(asio::buffer(buf), ec);
      out.append(buf, n);
      if (ec) break;
    }
    return out;
  }
};

inline std::string hexBytes(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

}  // namespace vctest
