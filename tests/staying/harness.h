// What the staying-power tests and the soak share: the signaling server and tolvar-client as
// processes on loopback (empty STUN list, loopback-only ICE, a debug listener for their
// statistics), a TCP target server in this process, and the client side of its little protocol,
// directly or through the host's SOCKS5 proxy. Every wait is bounded.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "tests/e2e/bytegen.h"
#include "tests/e2e/proc.h"

namespace staying {

namespace net = boost::asio;
using net::ip::tcp;
using namespace std::chrono_literals;
using vctest::Child;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// ---- small things -----------------------------------------------------------------------------

// A loopback TCP port that was free a moment ago.
inline int freePort() {
  net::io_context io;
  tcp::acceptor a(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Thousands of sockets in this process and in the engines (which inherit the limit).
inline void raiseFdLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

inline double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

template <class F>
bool within(std::chrono::milliseconds limit, F cond, std::chrono::milliseconds step = 100ms) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(step);
  }
  return cond();
}

// Resident memory (bytes) and open descriptors of a process.
struct Figures {
  uint64_t rss = 0;
  int fds = 0;
};
inline Figures figuresOf(pid_t pid) {
  Figures f;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) f.rss = std::stoull(line.substr(6)) * 1024;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') f.fds++;
    closedir(d);
  }
  return f;
}

using vctest::Gen;

// ---- processes ---------------------------------------------------------------------------------

inline std::string binary(const std::string& rel) { return vctest::buildDir() + "/" + rel; }

// varnel-signal on a fixed loopback port (so that it can be restarted at the same address).
class Signal {
 public:
  explicit Signal(int port) : port_(port) { start(); }
  bool start() {
    proc.reset();
    proc = std::make_unique<Child>(std::vector<std::string>{binary("cmd/signaling-server/varnel-signal"), "-listen",
                                                            "127.0.0.1:" + std::to_string(port_)});
    return proc->waitFor("(port ", 15s).has_value();
  }
  void kill() { proc.reset(); }  // SIGKILL and reap
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::unique_ptr<Child> proc;

 private:
  int port_;
};

// One tolvar-client endpoint.
class Engine {
 public:
  // mode "client": listens on 127.0.0.1:<listenPort>; "host": target (an address or "proxy").
  Engine(std::string mode, std::string id, std::string peer, std::string sig, int count, std::string target = "",
         std::vector<std::string> extra = {})
      : mode_(std::move(mode)), id_(std::move(id)), peer_(std::move(peer)), sig_(std::move(sig)), count_(count),
        target_(std::move(target)), extra_(std::move(extra)) {
    debugPort = freePort();
    if (mode_ == "client") listenPort = freePort();
    start();
  }
  void start() {
    std::vector<std::string> argv{binary("cmd/tolvar-client/tolvar-client"), "-m", mode_, "-i", id_, "-p", peer_,
                                  "-s", sig_, "-c", std::to_string(count_), "-stun=", "-ice-loopback-only",
                                  "-pprof-web-debug-port", std::to_string(debugPort), "-log-level", "info"};
    if (mode_ == "client") {
      argv.push_back("-l");
      argv.push_back("127.0.0.1:" + std::to_string(listenPort));
    } else {
      argv.push_back("-t");
      argv.push_back(target_);
    }
    for (auto& e : extra_) argv.push_back(e);
    proc.reset();
    proc = std::make_unique<Child>(argv);
  }
  void kill(int sig) {
    if (proc) proc->kill(sig);
  }
  pid_t pid() const { return proc ? proc->pid() : -1; }

  // The statistics snapshot of the debug listener, or nothing (not up, or no answer in 5 s).
  std::optional<Json> stats() const {
    try {
      net::io_context io;
      boost::beast::tcp_stream s(io);
      s.expires_after(5s);
      s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), debugPort));
      boost::beast::http::request<boost::beast::http::empty_body> req(boost::beast::http::verb::get, "/debug/stats",
                                                                      11);
      req.set(boost::beast::http::field::host, "127.0.0.1");
      boost::beast::http::write(s, req);
      boost::beast::flat_buffer buf;
      boost::beast::http::response<boost::beast::http::string_body> res;
      boost::beast::http::read(s, buf, res);
      if (res.result_int() != 200) return std::nullopt;
      return Json::parse(res.body());
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  // Live sessions and active streams of the engine; -1 when the statistics cannot be read.
  int64_t liveSessions() const {
    auto j = stats();
    return j ? j->value("live_sessions", int64_t(-1)) : -1;
  }
  int64_t activeStreams() const {
    auto j = stats();
    return j ? j->value("active_streams", int64_t(-1)) : -1;
  }
  // The session id of each connection ("" when it has none).
  std::vector<std::string> sessionIDs() const {
    std::vector<std::string> ids;
    auto j = stats();
    if (!j || !j->contains("connections") || !(*j)["connections"].is_array()) return ids;
    for (auto& c : (*j)["connections"]) {
      std::string id;
      if (c.contains("session") && c["session"].is_object()) id = c["session"].value("session_id", std::string());
      ids.push_back(id);
    }
    return ids;
  }
  std::string dump() const { return proc ? proc->dump() : std::string(); }

  int debugPort = 0;
  int listenPort = 0;
  std::unique_ptr<Child> proc;

 private:
  std::string mode_, id_, peer_, sig_;
  int count_;
  std::string target_;
  std::vector<std::string> extra_;
};

// Both engines of a pair up, with `count` live sessions each.
inline bool pairUp(const Engine& a, const Engine& b, int count, std::chrono::milliseconds limit) {
  return within(limit, [&] { return a.liveSessions() == count && b.liveSessions() == count; }, 200ms);
}

// ---- the target server ------------------------------------------------------------------------
//
// Each connection begins with one command byte:
//   'E'  echo everything until the client closes;
//   'D'  then 16 bytes (size, seed; little-endian): send `size` bytes of Gen(seed), then close.
class Target {
 public:
  Target() : acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    port = acceptor_.local_endpoint().port();
    net::co_spawn(io_, accept(), net::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Target() {
    io_.stop();
    thread_.join();
  }
  int port = 0;
  std::atomic<int64_t> open{0};
  std::atomic<int64_t> served{0};

 private:
  net::awaitable<void> accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(net::as_tuple(net::use_awaitable));
      if (ec) {
        if (ec == net::error::operation_aborted) co_return;
        continue;
      }
      net::co_spawn(io_, serve(std::move(s)), net::detached);
    }
  }
  net::awaitable<void> serve(tcp::socket s) {
    open++;
    served++;
    struct dec {
      std::atomic<int64_t>& n;
      ~dec() { n--; }
    } d{open};
    uint8_t cmd = 0;
    auto [ec, n] = co_await net::async_read(s, net::buffer(&cmd, 1), net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    if (cmd == 'E') {
      std::vector<uint8_t> buf(32768);
      for (;;) {
        auto [e1, got] = co_await s.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
        if (e1) co_return;
        auto [e2, w] = co_await net::async_write(s, net::buffer(buf.data(), got), net::as_tuple(net::use_awaitable));
        if (e2) co_return;
      }
    }
    if (cmd == 'D') {
      uint64_t hdr[2];
      auto [e1, h] = co_await net::async_read(s, net::buffer(hdr, 16), net::as_tuple(net::use_awaitable));
      if (e1) co_return;
      Gen g(hdr[1]);
      std::vector<uint8_t> buf(16384);
      for (uint64_t left = hdr[0]; left > 0;) {
        size_t k = size_t(std::min<uint64_t>(left, buf.size()));
        g.fill(buf.data(), k);
        auto [e2, w] = co_await net::async_write(s, net::buffer(buf.data(), k), net::as_tuple(net::use_awaitable));
        if (e2) co_return;
        left -= k;
      }
      boost::system::error_code ignored;
      s.shutdown(tcp::socket::shutdown_send, ignored);
      // Wait for the client to close, so that the last bytes are not cut by a reset.
      uint8_t sink[256];
      for (;;) {
        auto [e3, k] = co_await s.async_read_some(net::buffer(sink), net::as_tuple(net::use_awaitable));
        if (e3) co_return;
      }
    }
  }

  net::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// ---- the client side ---------------------------------------------------------------------------

// Connects to 127.0.0.1:port; with proxyTarget > 0 the port is a listener whose host serves
// "proxy", and a SOCKS5 CONNECT to 127.0.0.1:proxyTarget follows. An empty error is success.
inline net::awaitable<boost::system::error_code> open(tcp::socket& s, int port, int proxyTarget = 0) {
  auto [ec] = co_await s.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), uint16_t(port)),
                                       net::as_tuple(net::use_awaitable));
  if (ec || proxyTarget <= 0) co_return ec;
  uint8_t req[3 + 10] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, uint8_t(proxyTarget >> 8), uint8_t(proxyTarget & 255)};
  auto [e1, w] = co_await net::async_write(s, net::buffer(req), net::as_tuple(net::use_awaitable));
  if (e1) co_return e1;
  uint8_t rep[2 + 10];
  auto [e2, r] = co_await net::async_read(s, net::buffer(rep), net::as_tuple(net::use_awaitable));
  if (e2) co_return e2;
  if (rep[0] != 5 || rep[1] != 0 || rep[2] != 5 || rep[3] != 0) co_return net::error::connection_refused;
  co_return boost::system::error_code();
}

// Writes `size` bytes of Gen(seed); ends quietly at the first error (the socket is not touched
// after one, so it may be closed under a pending write).
inline net::awaitable<void> sendGen(tcp::socket& s, uint64_t seed, size_t size) {
  Gen g(seed);
  std::vector<uint8_t> buf(16384);
  for (size_t left = size; left > 0;) {
    size_t n = std::min(left, buf.size());
    g.fill(buf.data(), n);
    auto [ec, w] = co_await net::async_write(s, net::buffer(buf.data(), n), net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    left -= n;
  }
}

// Sends `size` bytes of Gen(seed) to an echoing connection and checks that exactly those come
// back. The command byte 'E' is sent first when `first` is set.
inline net::awaitable<bool> echo(tcp::socket& s, uint64_t seed, size_t size, bool first) {
  if (first) {
    uint8_t e = 'E';
    auto [ec, n] = co_await net::async_write(s, net::buffer(&e, 1), net::as_tuple(net::use_awaitable));
    if (ec) co_return false;
  }
  net::co_spawn(s.get_executor(), sendGen(s, seed, size), net::detached);
  Gen want(seed);
  std::vector<uint8_t> buf(32768), exp(32768);
  for (size_t got = 0; got < size;) {
    auto [ec, n] = co_await s.async_read_some(net::buffer(buf.data(), std::min(buf.size(), size - got)),
                                              net::as_tuple(net::use_awaitable));
    if (ec) co_return false;
    want.fill(exp.data(), n);
    if (std::memcmp(buf.data(), exp.data(), n) != 0) co_return false;
    got += n;
  }
  co_return true;
}

// Asks for `size` bytes of Gen(seed) and checks them and the end of the stream after them.
inline net::awaitable<bool> download(tcp::socket& s, uint64_t seed, uint64_t size) {
  uint8_t hdr[17] = {'D'};
  std::memcpy(hdr + 1, &size, 8);
  std::memcpy(hdr + 9, &seed, 8);
  auto [ec, n] = co_await net::async_write(s, net::buffer(hdr), net::as_tuple(net::use_awaitable));
  if (ec) co_return false;
  Gen want(seed);
  std::vector<uint8_t> buf(32768), exp(32768);
  uint64_t got = 0;
  for (;;) {
    auto [e1, k] = co_await s.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
    if (e1) co_return e1 == net::error::eof && got == size;
    if (got + k > size) co_return false;
    want.fill(exp.data(), k);
    if (std::memcmp(buf.data(), exp.data(), k) != 0) co_return false;
    got += k;
  }
}

// A pool of client threads running coroutines; run() waits for one with a limit.
class Clients {
 public:
  explicit Clients(int threads = 2) : work_(net::make_work_guard(io)) {
    for (int i = 0; i < threads; i++) threads_.emplace_back([this] { io.run(); });
  }
  ~Clients() {
    work_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
  }
  net::io_context io;

 private:
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace staying
