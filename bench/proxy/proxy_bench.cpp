// Proxy requests per second and time to first byte: N clients in parallel, each doing one small
// request per connection, sent directly to a local destination and through the proxy stream
// server (HTTP CONNECT and SOCKS5, a new tunnel for every request), side by side in one run.
// The proxy is reached through the loopback TCP front end of the tests (tcpStream into
// proxyServer, joined by a plain two-way copy).
//
//   proxy_bench [--seconds S] [--clients N]
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pkg/app.h"
#include "pkg/proxy.h"
#include "tests/pkg/proxy/fixture.h"

using namespace vc;
using namespace vctest;
using clk = std::chrono::steady_clock;

namespace {

const std::string kRequest = "GET /small HTTP/1.1\r\nHost: bench\r\n\r\n";
const std::string kResponse =
    "HTTP/1.1 200 OK\r\nContent-Length: 64\r\nConnection: close\r\n\r\n" + std::string(64, 'x');

// The destination: reads one request head, answers, closes. Async, on its own thread.
class smallServer {
 public:
  smallServer() : acc_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    acc_.listen(4096);
    port = acc_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~smallServer() {
    ioc_.stop();
    thread_.join();
  }
  uint16_t port;

 private:
  void accept() {
    acc_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      auto sock = std::make_shared<tcp::socket>(std::move(s));
      auto buf = std::make_shared<asio::streambuf>();
      asio::async_read_until(*sock, *buf, "\r\n\r\n", [sock, buf](boost::system::error_code ec, size_t) {
        if (ec) return;
        asio::async_write(*sock, asio::buffer(kResponse), [sock](boost::system::error_code, size_t) {
          boost::system::error_code ignored;
          sock->shutdown(tcp::socket::shutdown_both, ignored);
          sock->close(ignored);
        });
      });
      accept();
    });
  }
  asio::io_context ioc_;
  tcp::acceptor acc_;
  std::thread thread_;
};

enum class mode { direct, httpConnect, socks5 };

struct sample {
  double ttfb;   // seconds from the start of the connect to the first response byte
  double total;  // seconds for the whole request
};

bool readExact(int fd, char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

bool sendAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t r = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (r <= 0) return false;
    done += size_t(r);
  }
  return true;
}

// One request on a new connection; false on any failure.
bool oneRequest(mode m, uint16_t proxyPort, uint16_t destPort, sample& out) {
  auto t0 = clk::now();
  asio::io_context ioc;
  tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), m == mode::direct ? destPort : proxyPort), ec);
  if (ec) return false;
  destServer::setTimeouts(s.native_handle(), 10);
  s.set_option(tcp::no_delay(true));
  int fd = s.native_handle();
  if (m == mode::httpConnect) {
    const std::string reply = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (!sendAll(fd, strf("CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n", destPort, destPort))) return false;
    std::string got(reply.size(), '\0');
    if (!readExact(fd, got.data(), got.size()) || got != reply) return false;
  } else if (m == mode::socks5) {
    char r2[2], r10[10];
    if (!sendAll(fd, std::string("\x05\x01\x00", 3)) || !readExact(fd, r2, 2) || r2[1] != 0) return false;
    std::string req = std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
    req += char(destPort >> 8);
    req += char(destPort & 0xff);
    if (!sendAll(fd, req) || !readExact(fd, r10, 10) || r10[1] != 0) return false;
  }
  if (!sendAll(fd, kRequest)) return false;
  char buf[4096];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  auto first = clk::now();
  size_t total = size_t(n);
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) total += size_t(n);
  if (total != kResponse.size()) return false;
  auto end = clk::now();
  out.ttfb = std::chrono::duration<double>(first - t0).count();
  out.total = std::chrono::duration<double>(end - t0).count();
  return true;
}

struct result {
  size_t ok = 0, failed = 0;
  double seconds = 0;
  std::vector<double> ttfb;
};

result runLoad(mode m, uint16_t proxyPort, uint16_t destPort, int clients, double seconds) {
  std::vector<std::vector<double>> per(static_cast<size_t>(clients));
  std::atomic<size_t> failed{0};
  auto start = clk::now();
  auto stop = start + std::chrono::duration_cast<clk::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; c++) {
    threads.emplace_back([&, c] {
      // Bounded by time and by count.
      for (int i = 0; i < 1000000 && clk::now() < stop; i++) {
        sample s;
        if (oneRequest(m, proxyPort, destPort, s)) per[size_t(c)].push_back(s.ttfb);
        else failed++;
      }
    });
  }
  for (auto& t : threads) t.join();
  result r;
  r.seconds = std::chrono::duration<double>(clk::now() - start).count();
  for (auto& v : per) r.ttfb.insert(r.ttfb.end(), v.begin(), v.end());
  r.ok = r.ttfb.size();
  r.failed = failed;
  std::sort(r.ttfb.begin(), r.ttfb.end());
  return r;
}

double pct(const std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  int clients = 32;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--clients")) clients = std::atoi(argv[i + 1]);
  }
  seconds = std::clamp(seconds, 0.2, 60.0);
  clients = std::clamp(clients, 1, 256);

  App app;
  app.proxyAllowLoopback = true;  // the destination runs on this machine
  app.ProxyMaxStreams = -1;
  app.ProxyMaxStreamsTotal = -1;
  if (Error err = app.Launch()) {
    std::fprintf(stderr, "launch: %s\n", err.message().c_str());
    return 1;
  }
  copyBridge bridge;
  auto pair = std::make_shared<pairState>(pairKey{"bench-host", "bench-client"});
  proxyFrontEnd fe(app, pair, bridge.func());
  smallServer dest;

  std::printf("proxy_bench: %d clients, %.1f s per mode, one %zu-byte request and %zu-byte response per connection\n",
              clients, seconds, kRequest.size(), kResponse.size());
  std::printf("%-14s %9s %7s %10s %12s %12s\n", "mode", "requests", "failed", "req/s", "ttfb p50 ms", "ttfb p99 ms");
  struct named {
    const char* name;
    mode m;
  } modes[] = {{"direct", mode::direct}, {"http-connect", mode::httpConnect}, {"socks5", mode::socks5}};
  double directRate = 0, directP50 = 0;
  for (auto& nm : modes) {
    std::fflush(stdout);
    result r = runLoad(nm.m, fe.port, dest.port, clients, seconds);
    double rate = double(r.ok) / r.seconds;
    double p50 = pct(r.ttfb, 0.5) * 1000, p99 = pct(r.ttfb, 0.99) * 1000;
    std::printf("%-14s %9zu %7zu %10.0f %12.3f %12.3f", nm.name, r.ok, r.failed, rate, p50, p99);
    if (nm.m == mode::direct) {
      directRate = rate;
      directP50 = p50;
      std::printf("\n");
    } else {
      std::printf("   rate %.2fx direct, ttfb p50 %.2fx direct\n", directRate > 0 ? rate / directRate : 0,
                  directP50 > 0 ? p50 / directP50 : 0);
    }
  }
  fe.stop();
  app.Stop();
  return 0;
}
