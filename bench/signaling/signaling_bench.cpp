// Drives varnel-signal on loopback: N connections each hold a long poll on a mailbox of
// their own while a few senders post signals to random mailboxes. Prints the delivery
// latency (from the start of the /send to the arrival at the waiting /receive), the signals
// per second and the server's resident memory per waiting poll (before the signals, and again
// after them, when every poll has been answered and is waiting anew). The servers run as
// child processes, each pinned to a core of its own as far as there are cores.
//
// Side by side in one run, for each number of polls: one instance with mailboxes in memory,
// one instance on Redis, and two instances on one Redis (each poll waits on one instance and
// its signals are posted to the other). The bench starts its own redis-server on a loopback
// port with a fresh directory.
//
// The polls are held by client processes of their own (-clients, each with its own open-file
// limit) and spread over several 127.0.0.x source addresses (-sources), so that their number
// is bounded neither by one process's descriptors nor by one address's ephemeral ports. A
// server instance holds one descriptor per poll: a count beyond its open-file limit is
// reported and skipped.
//
// usage: signaling_bench [path/to/varnel-signal] [-modes memory,redis1,redis2]
//                        [-polls N[,N...]] [-clients P] [-sources K] [-compare OTHER] [polls...]
//        (default polls: 1000,10000; modes: all three; clients: 1; sources: one address per
//        20,000 polls). -compare runs a second server binary (another build) right after each
//        run of the first, in the same conditions, its lines marked with "*".
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/cmd/signaling-server/redis_fixture.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr int kSenders = 8;
constexpr int kPollsPerSource = 20000;

long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// CLOCK_MONOTONIC: the same clock in every process of the run, so a client process measures
// latency against the time a sender wrote into the payload.
int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// What one client process sees of its polls.
struct Run {
  std::vector<tcp::endpoint> eps;  // the instances
  int polls = 0;                   // in the whole run
  int sources = 1;
  int waitingSent = 0;  // polls whose first receive request was written
  int gaveUp = 0;       // polls that ended before their first request was written
  bool stop = false;
  std::vector<int64_t> latencies;
  int64_t received = 0;
  int64_t empty = 0, refused = 0;  // 204s, and answers other than 200 or 204
  std::map<std::string, int> lost;  // polls that ended before the stop, by cause
  int64_t slowestFirstWrite = 0;    // from a poll's connect to its first request written
};

// Poll idx waits on instance idx % instances, from source address 127.0.0.(2 + idx % sources).
asio::awaitable<void> poller(Run& r, int idx) {
  auto ex = co_await asio::this_coro::executor;
  boost::beast::tcp_stream s(ex);
  boost::system::error_code bec;
  s.socket().open(tcp::v4(), bec);
  if (bec) {
    r.lost["socket: " + bec.message()]++;
    r.gaveUp++;
    co_return;
  }
  // The port is chosen at connect, per destination: bind() then neither searches the whole
  // port range nor limits an address to one range's worth of ports.
  int one = 1;
  ::setsockopt(s.socket().native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  asio::ip::address_v4::bytes_type src{127, 0, 0, uint8_t(2 + idx % r.sources)};
  s.socket().bind(tcp::endpoint(asio::ip::address_v4(src), 0), bec);
  auto [cec] = co_await s.async_connect(r.eps[idx % r.eps.size()], tuple);
  if (cec) {
    r.lost["connect: " + cec.message()]++;
    r.gaveUp++;
    co_return;
  }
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
asio::awaitable<void> sender(const std::vector<tcp::endpoint>& eps, int polls, int k, int count, uint32_t seed) {
  auto ex = co_await asio::this_coro::executor;
  boost::beast::tcp_stream s(ex);
  size_t n = eps.size();
  auto [cec] = co_await s.async_connect(eps[k % n], tuple);
  if (cec) co_return;
  std::mt19937 rng(seed);
  boost::beast::flat_buffer buf;
  for (int i = 0; i < count; i++) {
    int m = int(rng() % polls);
    if (n > 1 && size_t(m) % n == size_t(k) % n) m = (m + 1) % polls;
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

template <class F>
void runUntil(asio::io_context& ioc, F done, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (!done() && Clock::now() < end) {
    // Out of work, the context stops; it is run again for what comes next.
    if (ioc.stopped()) ioc.restart();
    ioc.run_for(std::chrono::milliseconds(20));
  }
}

void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += size_t(n);
  }
}

// A client process: holds polls k, k + clients, k + 2 clients, ... and reports on the pipe
// out, one line each: "ready <waiting> <gave up> <ended early> <slowest first write ns>" once
// every poll has written its first request, "recv <n>" as signals arrive, and after "stop"
// arrives on in: "lat <ns>" per signal, "lost <n> <cause>", "end <received> <empty> <refused>".
[[noreturn]] void clientMain(Run r, int k, int clients, int in, int out) {
  asio::io_context ioc(1);
  int mine = r.polls / clients + (k < r.polls % clients ? 1 : 0);
  // A bounded number of polls connect at a time: a connection that the server accepted waits
  // for its request no longer than the server's header time-out allows, however long the
  // whole crowd takes to connect.
  const int connecting = std::max(16, 256 / clients);
  int spawned = 0;
  runUntil(
      ioc,
      [&] {
        while (spawned < mine && spawned - r.waitingSent - r.gaveUp < connecting) {
          asio::co_spawn(ioc, poller(r, k + spawned * clients), asio::detached);
          spawned++;
        }
        return r.waitingSent + r.gaveUp == mine;
      },
      std::chrono::seconds(mine / 500 + 60));
  int endedEarly = 0;
  for (auto& [why, n] : r.lost) endedEarly += n;
  writeAll(out, "ready " + std::to_string(r.waitingSent) + " " + std::to_string(r.gaveUp) + " " +
                    std::to_string(endedEarly) + " " + std::to_string(r.slowestFirstWrite) + "\n");
  ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
  int64_t reported = -1;
  std::string cmd;
  // Bounded: the parent says stop well within this time, or is gone (end of file).
  auto end = Clock::now() + std::chrono::minutes(10);
  while (Clock::now() < end) {
    if (ioc.stopped()) ioc.restart();
    ioc.run_for(std::chrono::milliseconds(20));
    if (r.received != reported) {
      reported = r.received;
      writeAll(out, "recv " + std::to_string(r.received) + "\n");
    }
    char b[64];
    ssize_t n = ::read(in, b, sizeof b);
    if (n == 0) break;
    if (n > 0) cmd.append(b, size_t(n));
    if (cmd.find("stop\n") != std::string::npos) break;
  }
  r.stop = true;
  std::string tail;
  for (int64_t l : r.latencies) tail += "lat " + std::to_string(l) + "\n";
  for (auto& [why, n] : r.lost) tail += "lost " + std::to_string(n) + " " + why + "\n";
  tail += "end " + std::to_string(r.received) + " " + std::to_string(r.empty) + " " + std::to_string(r.refused) + "\n";
  writeAll(out, tail);
  ::close(out);
  // No destructors: the parent's objects (the Redis fixture among them) are not ours.
  ::_exit(0);
}

// The parent's view of one client process.
struct Client {
  pid_t pid = -1;
  int in = -1;   // its reports
  int out = -1;  // our commands
  std::string pending;
  bool ready = false, ended = false, eof = false;
  int waitingSent = 0, gaveUp = 0, endedEarly = 0;
  int64_t slowestFirstWrite = 0;
  int64_t received = 0, empty = 0, refused = 0;
  std::vector<int64_t> latencies;
  std::map<std::string, int> lost;

  void line(const std::string& l) {
    std::istringstream is(l);
    std::string what;
    is >> what;
    if (what == "ready") {
      is >> waitingSent >> gaveUp >> endedEarly >> slowestFirstWrite;
      ready = true;
    } else if (what == "recv") {
      is >> received;
    } else if (what == "lat") {
      int64_t v;
      is >> v;
      latencies.push_back(v);
    } else if (what == "lost") {
      int n;
      is >> n;
      std::string why;
      std::getline(is, why);
      if (!why.empty() && why[0] == ' ') why.erase(0, 1);
      lost[why] += n;
    } else if (what == "end") {
      is >> received >> empty >> refused;
      ended = true;
    }
  }
  // Takes in what the process has written so far.
  void pump() {
    if (eof) return;
    char b[65536];
    for (;;) {
      ssize_t n = ::read(in, b, sizeof b);
      if (n == 0) eof = true;
      if (n <= 0) break;
      pending.append(b, size_t(n));
    }
    size_t p;
    while ((p = pending.find('\n')) != std::string::npos) {
      line(pending.substr(0, p));
      pending.erase(0, p + 1);
    }
  }
};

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

struct Settings {
  std::string bin = "cmd/signaling-server/varnel-signal";
  std::string compare;  // a second binary, run after bin each time
  int clients = 1;
  int sources = 0;  // 0: one address per kPollsPerSource polls
};

// Whether the polls fit the open-file limit of a server instance and of a client process;
// a message saying why not when they do not.
bool fits(const Settings& st, const std::string& mode, int polls, size_t instances) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  long limit = rl.rlim_cur == RLIM_INFINITY ? 1L << 30 : long(rl.rlim_cur);
  // The server keeps 64 descriptors for itself (its listener, log, store) and refuses
  // connections beyond the rest; the senders connect to it too.
  long serverRoom = limit - 64 - kSenders;
  long perInstance = (polls + long(instances) - 1) / long(instances);
  if (perInstance > serverRoom) {
    std::printf(
        "%-7s polls %d: skipped: %ld polls per server instance exceed its open-file limit %ld (hard limit %lu; "
        "raising it needs CAP_SYS_RESOURCE or a higher limit from the container): at most %ld polls per instance, "
        "%ld in this mode, fit here\n",
        mode.c_str(), polls, perInstance, limit, (unsigned long)rl.rlim_max, serverRoom, serverRoom * long(instances));
    return false;
  }
  long perClient = (polls + st.clients - 1) / st.clients;
  if (perClient > limit - 32) {
    std::printf("%-7s polls %d: skipped: %ld polls per client process exceed its open-file limit %ld; use -clients %ld\n",
                mode.c_str(), polls, perClient, limit, (polls + limit - 33) / (limit - 32));
    return false;
  }
  return true;
}

void measure(const Settings& st, const std::string& bin, const std::string& mode, int polls,
             vctest::RedisServer* redis) {
  size_t instances = mode.rfind("redis2", 0) == 0 ? 2 : 1;
  if (!fits(st, mode, polls, instances)) return;
  std::string url = mode.rfind("memory", 0) == 0 ? std::string() : redis->url();
  std::vector<pid_t> pids;
  std::vector<tcp::endpoint> eps;
  // Both instances of a pair share one prefix (one mailbox space).
  int first = -1;
  for (size_t i = 0; i < instances; i++) {
    // A port the kernel finds free.
    asio::io_context probe;
    tcp::acceptor a(probe, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    int port = a.local_endpoint().port();
    a.close();
    if (first < 0) first = port;
    pids.push_back(startServer(bin, port, url, "bench" + std::to_string(first) + ":", int(i)));
    eps.push_back(tcp::endpoint(asio::ip::make_address("127.0.0.1"), uint16_t(port)));
  }
  // Each instance must listen before the polls connect: on a loaded machine starting one can
  // take seconds.
  for (size_t i = 0; i < pids.size(); i++) {
    bool up = false, exited = false;
    auto until = Clock::now() + std::chrono::seconds(30);
    while (!up && !exited && Clock::now() < until) {
      int ws;
      if (waitpid(pids[i], &ws, WNOHANG) == pids[i]) {
        exited = true;
        pids[i] = -1;
        break;
      }
      asio::io_context probe;
      tcp::socket s(probe);
      boost::system::error_code ec;
      s.connect(eps[i], ec);
      up = !ec;
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!up) {
      std::printf("%-7s polls %d: a server %s at start; see /tmp/signaling_bench_*.log\n", mode.c_str(), polls,
                  exited ? "exited" : "did not listen within 30 s");
      for (pid_t q : pids) {
        int ws;
        if (q > 0) kill(q, SIGTERM), waitpid(q, &ws, 0);
      }
      return;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto rss = [&] {
    long t = 0;
    for (pid_t p : pids) t += rssKiB(p);
    return t;
  };
  long rss0 = rss();
  int sources = st.sources > 0 ? st.sources : (polls + kPollsPerSource - 1) / kPollsPerSource;
  sources = std::clamp(sources, 1, 250);
  std::printf("%-7s polls %d: connecting from %d client process(es) and %d source address(es)...\n", mode.c_str(),
              polls, st.clients, sources);
  std::fflush(stdout);

  std::vector<Client> clients(size_t(st.clients));
  for (int k = 0; k < st.clients; k++) {
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) {
      std::perror("pipe");
      std::exit(1);
    }
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(up[0]);
      ::close(down[1]);
      for (auto& c : clients)
        if (c.pid > 0) ::close(c.in), ::close(c.out);
      Run r;
      r.eps = eps;
      r.polls = polls;
      r.sources = sources;
      clientMain(std::move(r), k, st.clients, down[0], up[1]);
    }
    ::close(up[1]);
    ::close(down[0]);
    clients[size_t(k)].pid = pid;
    clients[size_t(k)].in = up[0];
    clients[size_t(k)].out = down[1];
    ::fcntl(up[0], F_SETFL, ::fcntl(up[0], F_GETFL) | O_NONBLOCK);
  }
  auto pumpAll = [&] {
    for (auto& c : clients) c.pump();
  };
  auto sum = [&](auto field) {
    int64_t t = 0;
    for (auto& c : clients) t += field(c);
    return t;
  };
  asio::io_context ioc(1);
  runUntil(
      ioc,
      [&] {
        pumpAll();
        return std::all_of(clients.begin(), clients.end(), [](const Client& c) { return c.ready || c.eof; });
      },
      std::chrono::seconds(polls / 500 + 90));
  // Let the server take in the last requests.
  runUntil(ioc, [&] { pumpAll(); return false; }, std::chrono::seconds(1));
  long rssN = rss();
  int waitingAtMeasure = int(sum([](const Client& c) { return int64_t(c.waitingSent - c.endedEarly); }));

  const int perSender = polls >= 10000 ? 2500 : 1250;
  const int64_t total = int64_t(kSenders) * perSender;
  auto t0 = Clock::now();
  int finished = 0;
  for (int k = 0; k < kSenders; k++)
    asio::co_spawn(ioc, sender(eps, polls, k, perSender, 1234 + k), [&](std::exception_ptr) { finished++; });
  runUntil(ioc, [&] { pumpAll(); return finished == kSenders; }, std::chrono::seconds(120));
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // On a loaded machine the last deliveries may trail the senders: up to a minute.
  runUntil(ioc, [&] { pumpAll(); return sum([](const Client& c) { return c.received; }) >= total; },
           std::chrono::seconds(60));
  // Every answered poll has asked again: the same polls wait, after the churn of the signals.
  runUntil(ioc, [&] { pumpAll(); return false; }, std::chrono::seconds(1));
  long rssAfter = rss();

  for (auto& c : clients) writeAll(c.out, "stop\n");
  runUntil(ioc, [&] {
    pumpAll();
    return std::all_of(clients.begin(), clients.end(), [](const Client& c) { return c.ended || c.eof; });
  }, std::chrono::seconds(30));
  std::vector<int64_t> lat;
  std::map<std::string, int> lost;
  int64_t slowest = 0;
  for (auto& c : clients) {
    lat.insert(lat.end(), c.latencies.begin(), c.latencies.end());
    for (auto& [why, n] : c.lost) lost[why] += n;
    slowest = std::max(slowest, c.slowestFirstWrite);
  }
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) { return lat.empty() ? 0.0 : lat[size_t(p * double(lat.size() - 1))] / 1e6; };
  int64_t connected = sum([](const Client& c) { return int64_t(c.waitingSent); });
  double perPoll = double(rssN - rss0) / std::max(waitingAtMeasure, 1);
  double perPollAfter = double(rssAfter - rss0) / std::max(waitingAtMeasure, 1);
  std::printf(
      "%-7s polls %5d: waiting %lld, delivered %zu/%lld, %.0f signals/s, latency median %.3f ms, p99 %.3f ms, "
      "server RSS %.1f MiB idle -> %.1f MiB with %d polls waiting: %.2f KiB per waiting poll (%.2f KiB after the "
      "signals) (%lld polls ended empty, %lld refused)\n",
      mode.c_str(), polls, (long long)connected, lat.size(), (long long)total, double(total) / secs, pct(0.5),
      pct(0.99), rss0 / 1024.0, rssN / 1024.0, waitingAtMeasure, perPoll, perPollAfter,
      (long long)sum([](const Client& c) { return c.empty; }), (long long)sum([](const Client& c) { return c.refused; }));
  std::printf("        slowest first request after its connect: %.0f ms\n", slowest / 1e6);
  for (auto& [why, n] : lost) std::printf("        %d polls ended early: %s\n", n, why.c_str());
  std::fflush(stdout);

  for (pid_t p : pids) kill(p, SIGTERM);
  for (auto& c : clients) {
    int ws;
    if (!c.ended && !c.eof) kill(c.pid, SIGKILL);
    waitpid(c.pid, &ws, 0);
    ::close(c.in);
    ::close(c.out);
  }
  for (pid_t p : pids) {
    int ws;
    waitpid(p, &ws, 0);
  }
}

std::vector<int> numberList(const std::string& list) {
  std::vector<int> out;
  for (size_t p = 0; p <= list.size();) {
    size_t q = list.find(',', p);
    if (q == std::string::npos) q = list.size();
    int n = std::atoi(list.substr(p, q - p).c_str());
    if (n > 0) out.push_back(n);
    p = q + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Settings st;
  std::vector<std::string> modes = {"memory", "redis1", "redis2"};
  std::vector<int> sizes;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::printf(
          "usage: signaling_bench [path/to/varnel-signal] [-modes memory,redis1,redis2] [-polls N[,N...]]\n"
          "                       [-clients P] [-sources K] [-compare OTHER] [polls...]\n");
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
    } else if (a == "-polls" && i + 1 < argc) {
      for (int n : numberList(argv[++i])) sizes.push_back(n);
    } else if (a == "-clients" && i + 1 < argc) {
      st.clients = std::clamp(std::atoi(argv[++i]), 1, 64);
    } else if (a == "-compare" && i + 1 < argc) {
      st.compare = argv[++i];
    } else if (a == "-sources" && i + 1 < argc) {
      st.sources = std::clamp(std::atoi(argv[++i]), 1, 250);
    } else if (!a.empty() && std::isdigit((unsigned char)a[0])) {
      sizes.push_back(std::atoi(a.c_str()));
    } else {
      st.bin = a;
    }
  }
  if (sizes.empty()) sizes = {1000, 10000};
  // Each poll costs a descriptor in a server instance and one in a client process: raise the
  // limit to the hard limit, and the hard limit too when we may (root with CAP_SYS_RESOURCE).
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  int most = *std::max_element(sizes.begin(), sizes.end());
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < rlim_t(most + 1000)) {
    rlimit want{rlim_t(most + 1000), rlim_t(most + 1000)};
    if (setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  std::printf("load average at start: %s; open-file limit %lu\n", loadAverage().c_str(), (unsigned long)rl.rlim_cur);
  std::unique_ptr<vctest::RedisServer> redis;
  if (std::find(modes.begin(), modes.end(), "memory") == modes.end() || modes.size() > 1)
    redis = std::make_unique<vctest::RedisServer>();
  for (int n : sizes)
    for (const auto& m : modes) {
      measure(st, st.bin, m, n, redis.get());
      if (!st.compare.empty()) measure(st, st.compare, m + "*", n, redis.get());
    }
  std::printf("load average at end: %s\n", loadAverage().c_str());
  return 0;
}
