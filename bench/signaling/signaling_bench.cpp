// Drives varnel-signal on loopback: N connections each hold a long poll on a mailbox of
// their own while a few senders post signals to random mailboxes. Prints the delivery
// latency (from the start of the /send to the arrival at the waiting /receive), the signals
// per second and the server's resident memory per waiting poll. The servers run as child
// processes, each pinned to a core of its own as far as there are cores.
//
// Side by side in one run, for each number of polls: one instance with mailboxes in memory,
// one instance on Redis, and two instances on one Redis (each poll waits on one instance and
// its signals are posted to the other). The bench starts its own redis-server on a loopback
// port with a fresh directory. Polls are spread over several 127.0.0.x source addresses, so
// that their number is not bounded by one address's ephemeral ports.
//
// usage: signaling_bench [path/to/varnel-signal] [-modes memory,redis1,redis2] [polls...]
//        (default polls: 1000 10000; default modes: all three)
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/cmd/signaling-server/redis_fixture.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

namespace {

long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

struct Run {
  std::vector<tcp::endpoint> eps;  // the instances
  int polls = 0;
  int connected = 0;
  int waitingSent = 0;  // receive requests written
  int gaveUp = 0;       // polls that ended before their first request was written
  bool stop = false;
  std::vector<int64_t> latencies;
  int64_t received = 0;
  int64_t empty = 0, refused = 0;  // 204s, and answers other than 200 or 204
  std::map<std::string, int> lost;
  int64_t slowestFirstWrite = 0;  // from a poll's connect to its first request written  // polls that ended before the stop, by cause
};

// Poll idx waits on instance idx % instances, from source address 127.0.0.(2 + idx / 20000).
asio::awaitable<void> poller(Run& r, int idx) {
  auto ex = co_await asio::this_coro::executor;
  boost::beast::tcp_stream s(ex);
  boost::system::error_code bec;
  s.socket().open(tcp::v4(), bec);
  // The port is chosen at connect, per destination: bind() then neither searches the whole
  // port range nor limits an address to one range's worth of ports.
  int one = 1;
  ::setsockopt(s.socket().native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  asio::ip::address_v4::bytes_type src{127, 0, 0, uint8_t(2 + idx / 20000)};
  s.socket().bind(tcp::endpoint(asio::ip::address_v4(src), 0), bec);
  auto [cec] = co_await s.async_connect(r.eps[idx % r.eps.size()], tuple);
  if (cec) {
    r.lost["connect: " + cec.message()]++;
    r.gaveUp++;
    co_return;
  }
  r.connected++;
  int64_t connectedAt = nowNs();
  std::string target = "/receive?id=m" + std::to_string(idx);
  boost::beast::flat_buffer buf;
  bool first = true;
  while (!r.stop) {
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1");
    auto [wec, wn] = co_await http::async_write(s, req, tuple);
    if (wec) {
      if (!r.stop) r.lost["write: " + wec.message()]++;
      if (first) r.gaveUp++;
      break;
    }
    if (first) {
      r.waitingSent++;
      r.slowestFirstWrite = std::max(r.slowestFirstWrite, nowNs() - connectedAt);
    }
    first = false;
    http::response<http::string_body> res;
    auto [rec, rn] = co_await http::async_read(s, buf, res, tuple);
    if (rec) {
      if (!r.stop) r.lost["read: " + rec.message()]++;
      break;
    }
    int64_t at = nowNs();
    if (res.result_int() == 200) {
      auto p = res.body().find("\"t\":");
      if (p != std::string::npos) r.latencies.push_back(at - std::atoll(res.body().c_str() + p + 4));
      r.received++;
    } else if (res.result_int() == 204) {
      r.empty++;
    } else {
      r.refused++;
    }
  }
}

// Sender k posts through instance k % instances; with two instances it picks mailboxes
// whose poll waits on the other one.
asio::awaitable<void> sender(Run& r, int k, int count, uint32_t seed) {
  auto ex = co_await asio::this_coro::executor;
  boost::beast::tcp_stream s(ex);
  size_t n = r.eps.size();
  auto [cec] = co_await s.async_connect(r.eps[k % n], tuple);
  if (cec) co_return;
  std::mt19937 rng(seed);
  boost::beast::flat_buffer buf;
  for (int i = 0; i < count; i++) {
    int m = int(rng() % r.polls);
    if (n > 1 && size_t(m) % n == size_t(k) % n) m = (m + 1) % r.polls;
    std::string to = "m" + std::to_string(m);
    http::request<http::string_body> req{http::verb::post, "/send", 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    req.body() = R"({"from":"bench","to":")" + to + R"(","payload":{"type":"candidates","to":")" + to +
                 R"(","from":"bench","t":)" + std::to_string(nowNs()) + "}}";
    req.prepare_payload();
    auto [wec, wn] = co_await http::async_write(s, req, tuple);
    if (wec) break;
    http::response<http::string_body> res;
    auto [rec, rn] = co_await http::async_read(s, buf, res, tuple);
    if (rec || res.result_int() != 202) {
      std::fprintf(stderr, "send: %s %d\n", rec.message().c_str(), res.result_int());
      break;
    }
  }
}

// The server's log goes to /tmp/signaling_bench_<port>.log.
// Instance i runs pinned to core i (modulo the cores): two instances are two machines'
// worth of servers, not two halves of one core.
pid_t startServer(const std::string& bin, int port, const std::string& redisURL, const std::string& prefix,
                  int instance) {
  pid_t pid = fork();
  if (pid == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    long cores = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
    CPU_SET(int(instance % cores), &set);
    sched_setaffinity(0, sizeof set, &set);
    std::string listen = "127.0.0.1:" + std::to_string(port);
    std::string log = "/tmp/signaling_bench_" + std::to_string(port) + ".log";
    if (!freopen(log.c_str(), "w", stderr)) freopen("/dev/null", "w", stderr);
    if (redisURL.empty()) {
      execl(bin.c_str(), bin.c_str(), "-listen", listen.c_str(), "-hold", "120s", "-max-conns", "200000",
            (char*)nullptr);
    } else {
      execl(bin.c_str(), bin.c_str(), "-listen", listen.c_str(), "-hold", "120s", "-max-conns", "200000", "-redis",
            redisURL.c_str(), "-redis-prefix", prefix.c_str(), (char*)nullptr);
    }
    _exit(127);
  }
  return pid;
}

template <class F>
void runUntil(asio::io_context& ioc, F done, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  while (!done() && Clock::now() < end) {
    // Out of work, the context stops; it is run again for what comes next.
    if (ioc.stopped()) ioc.restart();
    ioc.run_for(std::chrono::milliseconds(20));
  }
}

void measure(const std::string& bin, const std::string& mode, int polls, int& port, vctest::RedisServer* redis) {
  size_t instances = mode == "redis2" ? 2 : 1;
  std::string url = mode == "memory" ? std::string() : redis->url();
  std::vector<pid_t> pids;
  asio::io_context ioc(1);
  Run r;
  // Both instances of a pair share one prefix (one mailbox space).
  int first = -1;
  for (size_t i = 0; i < instances; i++) {
    // A port the kernel finds free.
    asio::io_context probe;
    tcp::acceptor a(probe, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
    a.close();
    if (first < 0) first = port;
    pids.push_back(startServer(bin, port, url, "bench" + std::to_string(first) + ":", int(i)));
    r.eps.push_back(tcp::endpoint(asio::ip::make_address("127.0.0.1"), uint16_t(port)));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (pid_t p : pids) {
    int st;
    if (waitpid(p, &st, WNOHANG) == p) {
      std::printf("%-7s polls %d: a server exited at start; see /tmp/signaling_bench_*.log\n", mode.c_str(), polls);
      for (pid_t q : pids)
        if (q != p) kill(q, SIGTERM), waitpid(q, &st, 0);
      return;
    }
  }
  auto rss = [&] {
    long t = 0;
    for (pid_t p : pids) t += rssKiB(p);
    return t;
  };
  long rss0 = rss();
  r.polls = polls;
  std::printf("%-7s polls %d: connecting...\n", mode.c_str(), polls);
  std::fflush(stdout);
  // A bounded number of polls connect at a time: a connection that the server accepted waits
  // for its request no longer than the server's header time-out allows, however long the
  // whole crowd takes to connect.
  int spawned = 0;
  const int connecting = 256;
  runUntil(
      ioc,
      [&] {
        while (spawned < polls && spawned - r.waitingSent - r.gaveUp < connecting)
          asio::co_spawn(ioc, poller(r, spawned++), asio::detached);
        return r.waitingSent + r.gaveUp == polls;
      },
      std::chrono::seconds(polls / 500 + 60));
  // Let the server take in the last requests.
  runUntil(ioc, [] { return false; }, std::chrono::seconds(1));
  long rssN = rss();
  int64_t lostBefore = 0;
  for (auto& [why, n] : r.lost) lostBefore += n;
  int waitingAtMeasure = r.waitingSent - int(lostBefore);

  const int senders = 8, perSender = polls >= 10000 ? 2500 : 1250;
  auto t0 = Clock::now();
  int finished = 0;
  for (int k = 0; k < senders; k++)
    asio::co_spawn(ioc, sender(r, k, perSender, 1234 + k), [&](std::exception_ptr) { finished++; });
  runUntil(ioc, [&] { return finished == senders; }, std::chrono::seconds(120));
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // On a loaded machine the last deliveries may trail the senders: up to a minute.
  runUntil(ioc, [&] { return r.received >= int64_t(senders) * perSender; }, std::chrono::seconds(60));

  auto lat = r.latencies;
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) { return lat.empty() ? 0.0 : lat[size_t(p * (lat.size() - 1))] / 1e6; };
  std::printf(
      "%-7s polls %5d: connected %d, delivered %zu/%d, %.0f signals/s, latency median %.3f ms, p99 %.3f ms, "
      "server RSS %.1f MiB idle -> %.1f MiB with %d polls waiting: %.2f KiB per waiting poll "
      "(%lld polls ended empty, %lld refused)\n",
      mode.c_str(), polls, r.connected, lat.size(), senders * perSender, senders * perSender / secs, pct(0.5), pct(0.99),
      rss0 / 1024.0, rssN / 1024.0, waitingAtMeasure, double(rssN - rss0) / std::max(waitingAtMeasure, 1),
      (long long)r.empty, (long long)r.refused);
  std::printf("        slowest first request after its connect: %.0f ms\n", r.slowestFirstWrite / 1e6);
  for (auto& [why, n] : r.lost) std::printf("        %d polls ended early: %s\n", n, why.c_str());
  std::fflush(stdout);

  r.stop = true;
  for (pid_t p : pids) kill(p, SIGTERM);
  runUntil(ioc, [] { return false; }, std::chrono::seconds(1));
  ioc.stop();
  for (pid_t p : pids) {
    int st;
    waitpid(p, &st, 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  std::string bin = "cmd/signaling-server/varnel-signal";
  std::vector<std::string> modes = {"memory", "redis1", "redis2"};
  std::vector<int> sizes;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::printf("usage: signaling_bench [path/to/varnel-signal] [-modes memory,redis1,redis2] [polls...]\n");
      return 0;
    } else if (a == "-modes" && i + 1 < argc) {
      modes.clear();
      std::string list = argv[++i];
      for (size_t p = 0; p <= list.size();) {
        size_t q = list.find(',', p);
        if (q == std::string::npos) q = list.size();
        std::string m = list.substr(p, q - p);
        if (m != "memory" && m != "redis1" && m != "redis2") {
          std::fprintf(stderr, "unknown mode %s (memory, redis1, redis2)\n", m.c_str());
          return 2;
        }
        modes.push_back(m);
        p = q + 1;
      }
    } else if (!a.empty() && std::isdigit((unsigned char)a[0])) {
      sizes.push_back(std::atoi(a.c_str()));
    } else {
      bin = a;
    }
  }
  if (sizes.empty()) sizes = {1000, 10000};
  // Each poll costs a descriptor here and one in the server: raise the hard limit when we
  // may (root), up to what the kernel allows.
  int most = *std::max_element(sizes.begin(), sizes.end());
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < rlim_t(most + 1000)) {
    rlimit want{rlim_t(most + 1000), rlim_t(most + 1000)};
    if (setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  if (rl.rlim_cur < rlim_t(most + 100))
    std::printf("note: open-file limit %lu is below %d polls plus the senders\n", (unsigned long)rl.rlim_cur, most);
  std::unique_ptr<vctest::RedisServer> redis;
  if (std::find(modes.begin(), modes.end(), "memory") == modes.end() || modes.size() > 1)
    redis = std::make_unique<vctest::RedisServer>();
  int port = 20000 + int(getpid() % 20000);
  for (int n : sizes)
    for (const auto& m : modes) measure(bin, m, n, port, redis.get());
  return 0;
}
