// Drives varnel-signal on loopback the way an abusive client would and prints what the
// server's process pays for it: resident memory and open descriptors before, at the peak
// and after, and whether a well-behaved client is still answered meanwhile.
//
//   ids     200,000 distinct ids sent by one token holder (-max-memory 32 MiB, -ttl 8s)
//   idle    20,000 connections without a token that never send a byte (two client
//           processes, as one process may not hold that many descriptors here)
//   slow    2,000 connections dribbling a request head, one line every 400 ms
//   bodies  4,000 connections without a token, each sending a 262,000-byte body but its
//           last byte
//
// usage: signaling_abuse [path/to/varnel-signal] [scenario...]   (default: all four)
// Only the flags every version of the server knows are passed (-listen, -tokens,
// -max-memory, -ttl), so that builds can be compared.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
// Starts the signaling server binary as a child process on a loopback port, drives one abusive
// load pattern against it per scenario, and reports the server's resident memory and open
// descriptors (read from /proc) at start, at the peak and afterwards, plus what a plain GET
// /healthz got meanwhile. Each scenario follows the same order: startServer, Watch::start, client
// coroutines driven through runFor or a sampling loop, probe, Watch::print, stopServer. main
// writes the single token to a temporary tokens file and gives each scenario its own port, one
// above the previous. The tuple completion token makes awaited operations return their error code
// instead of throwing, so a failed connection ends only its own coroutine.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Written into the tokens file by main; only the ids scenario sends it as a Bearer credential, the
// others connect without one.
const char* kToken = "tok-abuse-0123456789";

// The VmRSS value is in KiB; atol stops at the trailing unit. Gives -1 if the file or line is
// missing, for example once the process has gone.
long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Counts the entries of the process's fd directory, skipping "." and ".."; -1 if the directory
// cannot be opened.
int fdCount(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}

struct Server {
  pid_t pid = -1;
  uint16_t port = 0;
  tcp::endpoint ep;
};

// In the child, stderr goes to /dev/null, and the child exits with 127 if exec fails. The parent
// only sleeps 400 ms and returns; nothing checks that the server is listening.
Server startServer(const std::string& bin, uint16_t port, const std::string& tokens, std::vector<std::string> extra) {
  Server s;
  s.port = port;
  s.ep = tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
  std::vector<std::string> args = {bin, "-listen", "127.0.0.1:" + std::to_string(port), "-tokens", tokens};
  args.insert(args.end(), extra.begin(), extra.end());
  s.pid = fork();
  if (s.pid == 0) {
    int fd = ::open("/dev/null", O_WRONLY);
    dup2(fd, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  std::this_thread::sleep_for(400ms);
  return s;
}

// Waits for exit after SIGTERM for at most 300 polls of 10 ms (3 s), then sends SIGKILL and waits
// without WNOHANG, so the child is reaped either way.
void stopServer(Server& s) {
  kill(s.pid, SIGTERM);
  for (int i = 0; i < 300; i++) {
    if (waitpid(s.pid, nullptr, WNOHANG) == s.pid) return;
    std::this_thread::sleep_for(10ms);
  }
  kill(s.pid, SIGKILL);
  waitpid(s.pid, nullptr, 0);
}

// A well-behaved request on a fresh connection, given at most 2 s: its status, or a word
// for what went wrong.
std::string probe(const Server& s) {
  // A private io_context, so the probe runs even while the scenario's context is not being run.
  // The 2 s expiry covers connect, write and read together, and run_for(3s) bounds the whole
  // probe; if nothing completes, out keeps its initial text.
  asio::io_context ioc;
  std::string out = "no answer in 2 s";
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        beast::tcp_stream st(co_await asio::this_coro::executor);
        st.expires_after(2s);
        auto [cec] = co_await st.async_connect(s.ep, tuple);
        if (cec) {
          out = "connect: " + cec.message();
          co_return;
        }
        http::request<http::empty_body> req{http::verb::get, "/healthz", 11};
        req.set(http::field::host, "127.0.0.1");
        auto [wec, wn] = co_await http::async_write(st, req, tuple);
        beast::flat_buffer buf;
        http::response<http::string_body> res;
        auto [rec, rn] = co_await http::async_read(st, buf, res, tuple);
        // A write error is reported ahead of the read error that normally follows it.
        if (wec || rec) {
          out = "failed: " + (wec ? wec : rec).message();
          co_return;
        }
        out = std::to_string(res.result_int());
      },
      asio::detached);
  ioc.run_for(3s);
  return out;
}

// Keeps the baseline and running maxima; the peak is only as fine as the sampling interval, and
// print reads the "after" figures at the moment it is called.
struct Watch {
  long rss0 = 0, rssPeak = 0;
  int fd0 = 0, fdPeak = 0;
  void start(const Server& s) {
    rss0 = rssPeak = rssKiB(s.pid);
    fd0 = fdPeak = fdCount(s.pid);
  }
  void sample(const Server& s) {
    rssPeak = std::max(rssPeak, rssKiB(s.pid));
    fdPeak = std::max(fdPeak, fdCount(s.pid));
  }
  void print(const char* name, const Server& s) {
    std::printf("%s: server RSS %.1f MiB -> peak %.1f MiB -> %.1f MiB after; descriptors %d -> peak %d -> %d after\n",
                name, rss0 / 1024.0, rssPeak / 1024.0, rssKiB(s.pid) / 1024.0, fd0, fdPeak, fdCount(s.pid));
    std::fflush(stdout);
  }
};

// Runs ioc in slices for the given time, sampling the server between slices.
void runFor(asio::io_context& ioc, Watch& w, const Server& s, std::chrono::milliseconds d,
            std::function<bool()> done = [] { return false; }) {
  // restart is needed because run_for leaves the context stopped once it runs out of work, and a
  // later run would otherwise return at once. done is checked before each 50 ms slice, so for
  // example a 3000 ms budget gives about 60 slices unless the condition holds earlier.
  auto end = Clock::now() + d;
  while (Clock::now() < end && !done()) {
    ioc.restart();
    ioc.run_for(50ms);
    w.sample(s);
  }
}

tcp::endpoint source(int i) {
  // Spread over 127.0.0.2 - 127.0.0.9 so that the ephemeral ports of one address suffice.
  return tcp::endpoint(asio::ip::make_address("127.0.0." + std::to_string(2 + i % 8)), 0);
}

// Opening and binding before connecting fixes the source address; port 0 lets the kernel pick the
// port. Returns false on any open, bind or connect error, and the socket stays with the caller.
asio::awaitable<bool> connectFrom(tcp::socket& s, const tcp::endpoint& to, int i) {
  boost::system::error_code ec;
  s.open(tcp::v4(), ec);
  if (!ec) s.bind(source(i), ec);
  if (ec) co_return false;
  auto [cec] = co_await s.async_connect(to, tuple);
  co_return !cec;
}

// Sixteen workers, each on one keep-alive connection, take the next index from the shared counter;
// with a single-threaded context next++ needs no lock. Every request carries new from and to ids
// about 210 characters long. A 202 counts as accepted, any other status as refused.
void scenarioIds(const std::string& bin, uint16_t port, const std::string& tokens) {
  // 32 << 20 is 33,554,432 bytes, i.e. 32 MiB.
  Server s = startServer(bin, port, tokens, {"-max-memory", std::to_string(32 << 20), "-ttl", "8s"});
  Watch w;
  w.start(s);
  asio::io_context ioc(1);
  const int total = 200000;
  int next = 0, done = 0, accepted = 0, refused = 0, failed = 0;
  auto worker = [&]() -> asio::awaitable<void> {
    beast::tcp_stream st(co_await asio::this_coro::executor);
    if (auto [cec] = co_await st.async_connect(s.ep, tuple); cec) {
      failed++;
      co_return;
    }
    beast::flat_buffer buf;
    while (next < total) {
      std::string n = std::to_string(next++);
      std::string from = "spray-from-" + n + std::string(200, 'f'), to = "spray-to-" + n + std::string(200, 't');
      http::request<http::string_body> req{http::verb::post, "/send", 11};
      req.set(http::field::host, "127.0.0.1");
      req.set(http::field::authorization, std::string("Bearer ") + kToken);
      req.body() = R"({"from":")" + from + R"(","to":")" + to + R"(","payload":{"type":"candidates","from":")" + from +
                   R"(","to":")" + to + R"("}})";
      req.prepare_payload();
      auto [wec, wn] = co_await http::async_write(st, req, tuple);
      http::response<http::string_body> res;
      auto [rec, rn] = co_await http::async_read(st, buf, res, tuple);
      if (wec || rec) {
        failed++;
        co_return;
      }
      done++;
      (res.result_int() == 202 ? accepted : refused)++;
    }
  };
  for (int k = 0; k < 16; k++) asio::co_spawn(ioc, worker(), asio::detached);
  auto t0 = Clock::now();
  // Ends after all sends, after every one of the 16 connections has failed, or after 300 s.
  runFor(ioc, w, s, 300s, [&] { return done + failed >= total || failed >= 16; });
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("ids: %d sends in %.1f s, %d accepted, %d refused, %d connections failed; healthz: %s\n", done, secs,
              accepted, refused, failed, probe(s).c_str());
  w.print("ids", s);
  stopServer(s);
}

// Each child opens 10,000 connections from distinct source indices (k * 10000 + i), never writes,
// and exits after 15 s, which closes them all. The parent only samples and probes at 2, 4, 8 and
// 13 s, before the children exit.
void scenarioIdle(const std::string& bin, uint16_t port, const std::string& tokens) {
  Server s = startServer(bin, port, tokens, {});
  Watch w;
  w.start(s);
  // Two client processes of 10,000 idle connections each, held 15 s.
  std::vector<pid_t> kids;
  for (int k = 0; k < 2; k++) {
    pid_t pid = fork();
    if (pid == 0) {
      asio::io_context ioc(1);
      std::vector<std::unique_ptr<tcp::socket>> socks;
      for (int i = 0; i < 10000; i++) {
        auto sp = std::make_unique<tcp::socket>(ioc);
        asio::co_spawn(ioc, connectFrom(*sp, s.ep, k * 10000 + i), asio::detached);
        socks.push_back(std::move(sp));
      }
      ioc.run_for(15s);
      _exit(0);
    }
    kids.push_back(pid);
  }
  std::string probes;
  auto t0 = Clock::now();
  for (auto at : {2s, 4s, 8s, 13s}) {
    while (Clock::now() - t0 < at) {
      w.sample(s);
      std::this_thread::sleep_for(50ms);
    }
    probes += " at " + std::to_string(at.count()) + " s: " + probe(s) + ";";
  }
  for (pid_t k : kids) waitpid(k, nullptr, 0);
  // Gives the server time to see the closes before the "after" figures are read.
  std::this_thread::sleep_for(500ms);
  std::printf("idle: 20000 idle connections; healthz%s\n", probes.c_str());
  w.print("idle", s);
  stopServer(s);
}

// Each connection sends a request head without its closing blank line, then one more header line
// every 400 ms, at most 50 times (about 20 s). The probe is taken 3 s in, while the heads are
// still dribbling, then the run continues up to 17 s more or until all 2,000 reads have ended.
void scenarioSlow(const std::string& bin, uint16_t port, const std::string& tokens) {
  Server s = startServer(bin, port, tokens, {});
  Watch w;
  w.start(s);
  asio::io_context ioc(1);
  int cut = 0;
  auto t0 = Clock::now();
  Clock::duration lastCut{};
  auto slow = [&](int i) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto sock = std::make_shared<tcp::socket>(ex);
    if (!co_await connectFrom(*sock, s.ep, i)) co_return;
    // Shared with the reader so the writer loop stops once the read side has ended; the shared
    // socket stays alive for the reader after this coroutine returns.
    auto gone = std::make_shared<bool>(false);
    asio::co_spawn(
        ex,
        [sock, gone, &cut, &lastCut, t0]() -> asio::awaitable<void> {
          char b[256];
          for (;;) {
            auto [ec, n] = co_await sock->async_read_some(asio::buffer(b), tuple);
            if (ec) break;
          }
          *gone = true;
          // Counts a connection once its read fails, and records when that happened relative to
          // t0.
          cut++;
          lastCut = Clock::now() - t0;
        },
        asio::detached);
    std::string head = "POST /send HTTP/1.1\r\nHost: x\r\n";
    co_await asio::async_write(*sock, asio::buffer(head), tuple);
    asio::steady_timer t(ex);
    for (int k = 0; k < 50 && !*gone; k++) {
      t.expires_after(400ms);
      co_await t.async_wait(tuple);
      if (!*gone) co_await asio::async_write(*sock, asio::buffer(std::string("X-Slow: 1\r\n")), tuple);
    }
    boost::system::error_code ec;
    sock->close(ec);
  };
  for (int i = 0; i < 2000; i++) asio::co_spawn(ioc, slow(i), asio::detached);
  runFor(ioc, w, s, 3000ms);
  std::string during = probe(s);
  runFor(ioc, w, s, 17000ms, [&] { return cut >= 2000; });
  std::printf("slow: 2000 dribbling heads, %d cut by the server (the last after %.1f s); healthz meanwhile: %s\n", cut,
              std::chrono::duration<double>(lastCut).count(), during.c_str());
  w.print("slow", s);
  stopServer(s);
}

// The head announces 262000 bytes but only 261,999 are sent, so the server is left waiting for the
// last byte.
void scenarioBodies(const std::string& bin, uint16_t port, const std::string& tokens) {
  Server s = startServer(bin, port, tokens, {});
  Watch w;
  w.start(s);
  asio::io_context ioc(1);
  const size_t bodySize = 262000;
  const std::string body(bodySize - 1, 'x');
  int answered = 0, status401 = 0, written = 0;
  auto client = [&](int i) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto sock = std::make_shared<tcp::socket>(ex);
    if (!co_await connectFrom(*sock, s.ep, i)) {
      answered++;
      co_return;
    }
    // The write runs in its own coroutine so the response can be read while the write may still be
    // blocked; a 401 read back counts as an early refusal, a finished write as written.
    asio::co_spawn(
        ex,
        [sock, &body, &written]() -> asio::awaitable<void> {
          std::string head = "POST /send HTTP/1.1\r\nHost: x\r\nContent-Length: 262000\r\n\r\n";
          std::array<asio::const_buffer, 2> b{asio::buffer(head), asio::buffer(body)};
          auto [ec, n] = co_await asio::async_write(*sock, b, tuple);
          if (!ec) written++;
        },
        asio::detached);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    auto [rec, rn] = co_await http::async_read(*sock, buf, res, tuple);
    if (!rec && res.result_int() == 401) status401++;
    answered++;
  };
  for (int i = 0; i < 4000; i++) asio::co_spawn(ioc, client(i), asio::detached);
  // answered also counts failed connects. The run stops at 25 s, or once every client is answered
  // or every body is written, then runs 2 s more before the probe.
  runFor(ioc, w, s, 25000ms, [&] { return answered >= 4000 || written >= 4000; });
  runFor(ioc, w, s, 2000ms);
  std::string during = probe(s);
  std::printf("bodies: 4000 bodies without a token, last byte held: %d refused 401 early, %d written whole but one "
              "byte; healthz meanwhile: %s\n",
              status401, written, during.c_str());
  w.print("bodies", s);
  ioc.stop();
  stopServer(s);
}

}  // namespace

// The soft descriptor limit is raised to the hard one for the thousands of sockets; SIGPIPE is
// ignored so writing to a socket the server closed returns an error instead of ending the process.
int main(int argc, char** argv) {
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  signal(SIGPIPE, SIG_IGN);
  std::string bin = argc > 1 ? argv[1] : "cmd/signaling-server/varnel-signal";
  std::vector<std::string> which;
  for (int i = 2; i < argc; i++) which.push_back(argv[i]);
  if (which.empty()) which = {"ids", "idle", "slow", "bodies"};
  char tmpl[] = "/tmp/signaling-abuse-tokens-XXXXXX";
  int fd = mkstemp(tmpl);
  std::string line = std::string(kToken) + "\n";
  if (::write(fd, line.data(), line.size()) != ssize_t(line.size())) return 1;
  ::close(fd);
  // Example: pid 45123 gives 20000 + 5123 = 25123, and each scenario run takes the next port.
  uint16_t port = uint16_t(20000 + getpid() % 20000);
  for (const auto& w : which) {
    if (w == "ids") scenarioIds(bin, port++, tmpl);
    else if (w == "idle") scenarioIdle(bin, port++, tmpl);
    else if (w == "slow") scenarioSlow(bin, port++, tmpl);
    else if (w == "bodies") scenarioBodies(bin, port++, tmpl);
    else std::fprintf(stderr, "unknown scenario %s\n", w.c_str());
  }
  ::unlink(tmpl);
  return 0;
}
