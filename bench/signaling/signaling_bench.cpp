// Drives varnel-signal on loopback: N connections each hold a long poll on a mailbox of
// their own while a few senders post signals to random mailboxes. Prints the delivery
// latency (from the start of the /send to the arrival at the waiting /receive), the signals
// per second and the server's resident memory per waiting poll. The server runs as a child
// process pinned to one core.
//
// usage: signaling_bench [path/to/varnel-signal] [polls...]   (default polls: 1000 10000)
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
#include <fstream>
#include <random>
#include <string>
#include <vector>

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
  tcp::endpoint ep;
  int polls = 0;
  int connected = 0;
  int waitingSent = 0;  // receive requests written
  bool stop = false;
  std::vector<int64_t> latencies;
  int64_t received = 0;
};

asio::awaitable<void> poller(Run& r, int idx) {
  auto ex = co_await asio::this_coro::executor;
  boost::beast::tcp_stream s(ex);
  auto [cec] = co_await s.async_connect(r.ep, tuple);
  if (cec) {
    std::fprintf(stderr, "connect: %s\n", cec.message().c_str());
    co_return;
  }
  r.connected++;
  std::string target = "/receive?id=m" + std::to_string(idx);
  boost::beast::flat_buffer buf;
  bool first = true;
  while (!r.stop) {
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1");
    auto [wec, wn] = co_await http::async_write(s, req, tuple);
    if (wec) break;
    if (first) r.waitingSent++;
    first = false;
    http::response<http::string_body> res;
    auto [rec, rn] = co_await http::async_read(s, buf, res, tuple);
    if (rec) break;
    int64_t at = nowNs();
    if (res.result_int() == 200) {
      auto p = res.body().find("\"t\":");
      if (p != std::string::npos) r.latencies.push_back(at - std::atoll(res.body().c_str() + p + 4));
      r.received++;
    }
  }
}

asio::awaitable<void> sender(Run& r, int count, uint32_t seed) {
  auto ex = co_await asio::this_coro::executor;
  boost::beast::tcp_stream s(ex);
  auto [cec] = co_await s.async_connect(r.ep, tuple);
  if (cec) co_return;
  std::mt19937 rng(seed);
  boost::beast::flat_buffer buf;
  for (int i = 0; i < count; i++) {
    std::string to = "m" + std::to_string(rng() % r.polls);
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

pid_t startServer(const std::string& bin, int port) {
  pid_t pid = fork();
  if (pid == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(0, &set);
    sched_setaffinity(0, sizeof set, &set);
    std::string listen = "127.0.0.1:" + std::to_string(port);
    freopen("/dev/null", "w", stderr);
    execl(bin.c_str(), bin.c_str(), "-listen", listen.c_str(), "-hold", "120s", "-max-conns", "30000",
          (char*)nullptr);
    _exit(127);
  }
  return pid;
}

template <class F>
void runUntil(asio::io_context& ioc, F done, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  while (!done() && Clock::now() < end) ioc.run_for(std::chrono::milliseconds(20));
}

void measure(const std::string& bin, int polls, int port) {
  pid_t pid = startServer(bin, port);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long rss0 = rssKiB(pid);

  asio::io_context ioc(1);
  Run r;
  r.ep = tcp::endpoint(asio::ip::make_address("127.0.0.1"), uint16_t(port));
  r.polls = polls;
  std::printf("polls %d: connecting...\n", polls);
  std::fflush(stdout);
  for (int i = 0; i < polls; i++) asio::co_spawn(ioc, poller(r, i), asio::detached);
  runUntil(ioc, [&] { return r.waitingSent == polls; }, std::chrono::seconds(60));
  // Let the server take in the last requests.
  runUntil(ioc, [] { return false; }, std::chrono::seconds(1));
  long rssN = rssKiB(pid);

  const int senders = 8, perSender = polls >= 10000 ? 2500 : 1250;
  auto t0 = Clock::now();
  int finished = 0;
  for (int k = 0; k < senders; k++)
    asio::co_spawn(ioc, sender(r, perSender, 1234 + k), [&](std::exception_ptr) { finished++; });
  runUntil(ioc, [&] { return finished == senders; }, std::chrono::seconds(120));
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  runUntil(ioc, [&] { return r.received >= int64_t(senders) * perSender; }, std::chrono::seconds(10));

  auto lat = r.latencies;
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) { return lat.empty() ? 0.0 : lat[size_t(p * (lat.size() - 1))] / 1e6; };
  std::printf(
      "polls %5d: connected %d, delivered %zu/%d, %.0f signals/s, latency median %.3f ms, p99 %.3f ms, "
      "server RSS %.1f MiB idle -> %.1f MiB with the polls waiting: %.2f KiB per waiting poll\n",
      polls, r.connected, lat.size(), senders * perSender, senders * perSender / secs, pct(0.5), pct(0.99),
      rss0 / 1024.0, rssN / 1024.0, double(rssN - rss0) / polls);
  std::fflush(stdout);

  r.stop = true;
  kill(pid, SIGTERM);
  runUntil(ioc, [] { return false; }, std::chrono::seconds(1));
  ioc.stop();
  int st;
  waitpid(pid, &st, 0);
}

}  // namespace

int main(int argc, char** argv) {
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  std::string bin = argc > 1 ? argv[1] : "cmd/signaling-server/varnel-signal";
  std::vector<int> sizes;
  for (int i = 2; i < argc; i++) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {1000, 10000};
  if (rl.rlim_cur < rlim_t(sizes.back() + 100))
    std::printf("note: open-file limit %lu is below %d polls plus the senders\n", (unsigned long)rl.rlim_cur,
                sizes.back());
  int port = 20000 + int(getpid() % 20000);
  for (int n : sizes) measure(bin, n, port++);
  return 0;
}
