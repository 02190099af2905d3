// Proxy requests per second and time to first byte: N clients in parallel, each doing one small
// request per connection (a new proxy handshake for every request), side by side in one run:
//   - direct: straight to the local destination (the ceiling);
//   - front end: HTTP CONNECT and SOCKS5 into the proxy stream server through the loopback TCP
//     front end of the tests (tcpStream into proxyServer, joined by a plain two-way copy), no
//     WebRTC: the cost of the proxy server alone;
//   - tunnel: HTTP CONNECT and SOCKS5 through the whole system: the signaling server and two
//     tolvar-client processes (client listener -> a data channel per connection -> host with
//     target "proxy" -> destination), everything on loopback.
// A second table repeats the three paths with one client at a time (unloaded latency).
//
//   proxy_bench [--seconds S] [--clients N] [--conns C] [--serial N] [--no-tunnel] [--log-dir DIR]
//
// --log-dir runs the engines at debug level and writes their output to DIR/client.log and
// DIR/host.log at the end.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/app.h"
#include "pkg/proxy.h"
#include "tests/e2e/proc.h"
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

// Requests whose first byte took longer than a second (stalls, not queueing).
size_t slow(const std::vector<double>& sorted) {
  return size_t(sorted.end() - std::upper_bound(sorted.begin(), sorted.end(), 1.0));
}

// n requests one after another, on one client: unloaded time to first byte.
result runSerial(mode m, uint16_t proxyPort, uint16_t destPort, int n) {
  result r;
  auto start = clk::now();
  auto stop = start + std::chrono::seconds(30);
  for (int i = 0; i < n && clk::now() < stop; i++) {
    sample s;
    if (oneRequest(m, proxyPort, destPort, s)) r.ttfb.push_back(s.ttfb);
    else r.failed++;
  }
  r.seconds = std::chrono::duration<double>(clk::now() - start).count();
  r.ok = r.ttfb.size();
  std::sort(r.ttfb.begin(), r.ttfb.end());
  return r;
}


uint16_t freePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

void progress(const std::string& what) {
  std::fprintf(stderr, "... %s\n", what.c_str());
  std::fflush(stderr);
}

// The whole system on loopback: the signaling server and two tolvar-client processes, a host
// serving "proxy" (loopback destinations allowed, no stream limits) and a client listening on
// port.
struct tunnel {
  std::unique_ptr<SignalServer> sig;
  std::unique_ptr<Child> host, client;
  uint16_t port = 0;

  // Empty on success, else what went wrong.
  std::string start(const std::string& build, int conns, uint16_t destPort, const std::string& level) {
    sig = std::make_unique<SignalServer>();
    if (sig->port == 0) return "the signaling server did not start:\n" + sig->proc->dump();
    port = freePort();
    std::string bin = build + "/cmd/tolvar-client/tolvar-client";
    std::vector<std::string> common{"-s", sig->url, "-c", std::to_string(conns), "-stun=", "-ice-loopback-only",
                                    "-log-level", level};
    std::vector<std::string> h{bin, "-m", "host", "-i", "bench-office", "-p", "bench-laptop", "-t", "proxy",
                               "-proxy-allow-loopback", "-proxy-max-streams=-1", "-proxy-max-streams-total=-1"};
    std::vector<std::string> c{bin, "-m", "client", "-i", "bench-laptop", "-p", "bench-office",
                               "-l", strf("127.0.0.1:%d", port)};
    h.insert(h.end(), common.begin(), common.end());
    c.insert(c.end(), common.begin(), common.end());
    host = std::make_unique<Child>(h);
    client = std::make_unique<Child>(c);
    // Usable as soon as one request gets through; then wait for every connection of the pair.
    bool usable = false;
    auto end = clk::now() + std::chrono::seconds(90);
    while (!usable && clk::now() < end) {
      sample s;
      usable = oneRequest(mode::socks5, port, destPort, s);
      if (!usable) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!usable) return "no request got through the tunnel within 90 s";
    if (!client->waitFor("connection successfuly", std::chrono::seconds(60), size_t(conns)))
      progress(strf("only %d of %d connections are up; measuring anyway", client->count("connection successfuly"),
                    conns));
    return "";
  }
  double cpu() { return vctest::cpuSeconds(client->pid()) + vctest::cpuSeconds(host->pid()); }
  std::string dump() { return "---- client ----\n" + client->dump() + "---- host ----\n" + host->dump(); }
  void save(const std::string& dir) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/client.log") << client->dump();
    std::ofstream(dir + "/host.log") << host->dump();
  }
};

struct row {
  std::string path;  // direct, front end, tunnel
  const char* proto;
  mode m;
  uint16_t port;
  tunnel* via = nullptr;  // the tunnel whose engines' CPU is counted
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  int clients = 32, conns = 8, serial = 200;
  bool withTunnel = true;
  std::string logDir;
  for (int i = 1; i < argc; i++) {
    bool more = i + 1 < argc;
    if (!std::strcmp(argv[i], "--seconds") && more) seconds = std::atof(argv[++i]);
    else if (!std::strcmp(argv[i], "--clients") && more) clients = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--conns") && more) conns = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--serial") && more) serial = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--no-tunnel")) withTunnel = false;
    else if (!std::strcmp(argv[i], "--log-dir") && more) logDir = argv[++i];
    else {
      std::fprintf(stderr,
                   "usage: proxy_bench [--seconds S] [--clients N] [--conns C] [--serial N] [--no-tunnel] [--log-dir DIR]\n");
      return 2;
    }
  }
  seconds = std::clamp(seconds, 0.2, 60.0);
  clients = std::clamp(clients, 1, 256);
  conns = std::clamp(conns, 1, 16);
  serial = std::clamp(serial, 0, 10000);

  struct rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  signal(SIGPIPE, SIG_IGN);
  // The programs of the tunnel live in the build tree this benchmark was built in.
  std::string build = buildDir();
  if (!std::getenv("VC_BUILD_DIR")) {
    build = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().parent_path().string();
    setenv("VC_BUILD_DIR", build.c_str(), 1);
  }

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

  tunnel tun;
  if (withTunnel) {
    progress(strf("starting the signaling server and two tolvar-client processes (pair of %d connections)", conns));
    std::string err = tun.start(build, conns, dest.port, logDir.empty() ? "info" : "debug");
    if (!err.empty()) {
      std::fprintf(stderr, "tunnel: %s\n%s\n", err.c_str(), tun.client ? tun.dump().c_str() : "");
      withTunnel = false;
    }
  }

  std::vector<row> rows{{"direct", "-", mode::direct, dest.port},
                        {"front end", "http-connect", mode::httpConnect, fe.port},
                        {"front end", "socks5", mode::socks5, fe.port}};
  if (withTunnel) {
    rows.push_back({"tunnel", "http-connect", mode::httpConnect, tun.port, &tun});
    rows.push_back({"tunnel", "socks5", mode::socks5, tun.port, &tun});
  }

  std::printf("proxy_bench: %d clients, %.1f s per row, one %zu-byte request and %zu-byte response per connection\n",
              clients, seconds, kRequest.size(), kResponse.size());
  std::printf("front end = loopback TCP into the proxy server (no WebRTC); tunnel = client listener -> data channel"
              " -> host proxy (%d connections)\n\n",
              conns);
  std::printf("%-10s %-13s %9s %7s %7s %9s %12s %12s %9s %9s %11s\n", "path", "protocol", "requests", "failed",
              "ttfb>1s", "req/s", "ttfb p50 ms", "ttfb p99 ms", "rate/dir", "p50/dir", "engine CPU");
  double directRate = 0, directP50 = 0;
  for (auto& r : rows) {
    progress(strf("%d clients: %s %s", clients, r.path, r.proto));
    double cpu0 = r.via ? r.via->cpu() : 0;
    result res = runLoad(r.m, r.port, dest.port, clients, seconds);
    double cpu = r.via ? r.via->cpu() - cpu0 : 0;
    double rate = double(res.ok) / res.seconds;
    double p50 = pct(res.ttfb, 0.5) * 1000, p99 = pct(res.ttfb, 0.99) * 1000;
    if (r.m == mode::direct) {
      directRate = rate;
      directP50 = p50;
    }
    std::printf("%-10s %-13s %9zu %7zu %7zu %9.0f %12.3f %12.3f %8.3fx %8.2fx", r.path.c_str(), r.proto, res.ok,
                res.failed, slow(res.ttfb), rate, p50, p99, directRate > 0 ? rate / directRate : 0,
                directP50 > 0 ? p50 / directP50 : 0);
    if (r.via && res.ok > 0) std::printf(" %7.3f ms/req", cpu * 1000 / double(res.ok));
    std::printf("\n");
    std::fflush(stdout);
  }
  if (withTunnel) std::printf("engine CPU: user + system time of both tolvar-client processes per request\n");

  if (serial > 0) {
    std::printf("\nOne client, %d requests one after another (unloaded time to first byte)\n", serial);
    std::printf("%-10s %-13s %9s %7s %7s %12s %12s %9s\n", "path", "protocol", "requests", "failed", "ttfb>1s",
                "ttfb p50 ms", "ttfb p99 ms", "p50/dir");
    for (auto& r : rows) {
      progress(strf("one client: %s %s", r.path, r.proto));
      result res = runSerial(r.m, r.port, dest.port, serial);
      double p50 = pct(res.ttfb, 0.5) * 1000, p99 = pct(res.ttfb, 0.99) * 1000;
      if (r.m == mode::direct) directP50 = p50;
      std::printf("%-10s %-13s %9zu %7zu %7zu %12.3f %12.3f %8.2fx\n", r.path.c_str(), r.proto, res.ok, res.failed,
                  slow(res.ttfb), p50, p99, directP50 > 0 ? p50 / directP50 : 0);
      std::fflush(stdout);
    }
  }

  if (withTunnel && !logDir.empty()) tun.save(logDir);
  fe.stop();
  app.Stop();
  return 0;
}
