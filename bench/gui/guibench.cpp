// Desktop client benchmark, everything on loopback: the signaling server, a host tolvar-client
// and tolvar-gui (no browser, no tray, no STUN server, loopback ICE only). The link is imported
// and connected through the local API as the page does it; once the connection is live:
//   - idle cost: resident memory and CPU seconds of tolvar-gui over an idle period (no page
//     polling), reported per minute;
//   - /api/status latency with N concurrent pollers (each on its own keep-alive connection,
//     one request after the other), p50 / p90 / p99 / max, and requests per second.
// Prints figures; never fails on speed.
//
//   guibench [-idle SECONDS] [-pollers N] [-poll SECONDS] [-count CONNECTIONS]
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "tests/e2e/proc.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One keep-alive HTTP connection to the API.
class apiConn {
 public:
  // Splits addr at its last colon into host and port, then connects synchronously; a failed
  // connect throws, which the poller threads count as a failure. The 15 s receive timeout makes a
  // hung read return an error, so call() answers 0 instead of blocking forever.
  apiConn(const std::string& addr, std::string token) : sock_(ioc_), addr_(addr), token_(std::move(token)) {
    size_t c = addr.rfind(':');
    sock_.connect({asio::ip::make_address(addr.substr(0, c)), uint16_t(std::stoi(addr.substr(c + 1)))});
    timeval tv{15, 0};
    setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // One request; status (0 on a transport failure) and body.
  std::pair<int, std::string> call(http::verb method, const std::string& target, const std::string& body = "") {
    // The 11 selects HTTP/1.1, which keep-alive reuse of the one socket relies on.
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, addr_);
    req.set("X-Varnel-Token", token_);
    if (!body.empty()) req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.keep_alive(true);
    // Sets Content-Length from the body, so the server can find where each request ends on the
    // persistent connection.
    req.prepare_payload();
    boost::system::error_code ec;
    http::write(sock_, req, ec);
    if (ec) return {0, ""};
    http::response<http::string_body> res;
    http::read(sock_, buf_, res, ec);
    if (ec) return {0, ""};
    return {res.result_int(), res.body()};
  }

 private:
  // ioc_ is declared before sock_ so that it is built first; the constructor's initializer hands
  // ioc_ to sock_, and reordering these members would give the socket an unconstructed context.
  asio::io_context ioc_;
  tcp::socket sock_;
  // Kept across calls because http::read may pull in bytes beyond the current response; those
  // belong to the next response on this connection.
  beast::flat_buffer buf_;
  std::string addr_, token_;
};

// The status line looks like "VmRSS:   12345 kB"; stoull skips the spaces and stops at " kB",
// giving 12345 * 1024 bytes. Returns 0 if the process is gone or the line is absent.
uint64_t rssBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// Same scan as rssBytes, for the "Threads:" line; 0 if it is not found.
int threadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return 0;
}

// Expects v sorted ascending and picks the rounded rank p*(n-1): with 10 samples and p 0.5, 4.5 +
// 0.5 gives index 5; with 101 samples and p 0.99, index 99.
double pct(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  int idleSeconds = 60, pollers = 50, pollSeconds = 20, count = 8;
  // Flags are read in pairs, so a trailing flag with no value is ignored. atoi yields 0 for
  // non-numeric text, which then lands on the minimum, for example "-idle x" gives 5 s.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (a == "-idle") idleSeconds = std::max(5, v);
    else if (a == "-pollers") pollers = std::max(1, v);
    else if (a == "-poll") pollSeconds = std::max(2, v);
    else if (a == "-count") count = std::clamp(v, 1, 64);
    else {
      std::fprintf(stderr, "usage: guibench [-idle SECONDS] [-pollers N] [-poll SECONDS] [-count CONNECTIONS]\n");
      return 2;
    }
  }
  // Without this, a write to a socket the API server already closed would kill the benchmark
  // rather than return an error.
  signal(SIGPIPE, SIG_IGN);
  if (!std::getenv("VC_BUILD_DIR")) {
    // build/bench/gui/guibench -> build
    fs::path exe = fs::read_symlink("/proc/self/exe");
    // Three levels up from the executable's own path reaches the build directory, as the line
    // above shows.
    setenv("VC_BUILD_DIR", exe.parent_path().parent_path().parent_path().c_str(), 1);
  }
  std::string tmpl = (fs::temp_directory_path() / "vc-guibench-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in tmpl in place, so tmpl then names the created directory.
  if (!::mkdtemp(tmpl.data())) return 1;
  fs::path root = tmpl;
  // The children inherit this environment, so their home and config directories point into the
  // scratch directory and they start without display or session bus variables.
  setenv("HOME", root.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // A single token goes into both files: the signaling server reads the tokens list, the host
  // reads the token file, and the link below carries the same value.
  std::string token = "bench-" + std::to_string(getpid());
  std::ofstream(root / "tokens") << token << "\n";
  std::ofstream(root / "token") << token << "\n";

  int rc = 0;
  {
    // This block scope destroys the signaling server and both children before remove_all deletes
    // their directory.
    vctest::SignalServer sig({"-tokens", (root / "tokens").string()});
    if (sig.port == 0) {
      std::fprintf(stderr, "the signaling server did not start\n");
      return 1;
    }
    vctest::Child host({vctest::buildDir() + "/cmd/tolvar-client/tolvar-client", "-m", "host", "-i", "office", "-p",
                        "laptop", "-t", "127.0.0.1:9", "-s", sig.url, "-token-file", (root / "token").string(), "-c",
                        std::to_string(count), "-stun", "", "-ice-loopback-only"});
    fs::path data = root / "data";
    vctest::Child gui({vctest::buildDir() + "/clientgui/tolvar-gui", "-data", data.string(), "-open=false", "-no-tray",
                       "-stun", "", "-ice-loopback-only"});
    std::string addr, apiToken;
    // runtime.json is re-read every 50 ms for up to 15 s; it is accepted only when its pid is this
    // tolvar-gui's, and a missing or half-written file parses as a discarded value and is retried.
    for (auto end = Clock::now() + 15s; Clock::now() < end && addr.empty(); std::this_thread::sleep_for(50ms)) {
      json rt = json::parse(readFile(data / "runtime.json"), nullptr, false);
      if (rt.is_object() && rt.value("pid", 0) == gui.pid()) {
        addr = rt["addr"];
        apiToken = rt["token"];
      }
    }
    if (addr.empty()) {
      std::fprintf(stderr, "tolvar-gui did not start:\n%s", gui.dump().c_str());
      return 1;
    }
    // The link, as the panel would hand it out (token included).
    std::string link = "varnelcore://connect?i=laptop&p=office&s=" + sig.url + "&l=127.0.0.1:" +
                       std::to_string(20000 + getpid() % 20000) + "&c=" + std::to_string(count) + "&t=" + token;
    apiConn c(addr, apiToken);
    // The link must be imported before /api/connect, so these two calls must stay in this order.
    auto [ls, lb] = c.call(http::verb::post, "/api/link", json{{"text", link}}.dump());
    auto [cs, cb] = c.call(http::verb::post, "/api/connect", "{}");
    if (ls != 200 || cs != 200) {
      std::fprintf(stderr, "import/connect failed: %d %s / %d %s\n", ls, lb.c_str(), cs, cb.c_str());
      return 1;
    }
    auto t0 = Clock::now();
    int live = 0;
    // Waits up to 60 s for every connection to be live; a partial count still goes on to measure,
    // and only zero live aborts.
    while (Clock::now() - t0 < 60s) {
      json st = json::parse(c.call(http::verb::get, "/api/status").second, nullptr, false);
      if (st.is_object()) live = st["sessions"]["live"];
      if (live >= count) break;
      std::this_thread::sleep_for(200ms);
    }
    double liveAfter = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("tolvar-gui with %d connections: %d live %.2f s after /api/connect\n", count, live, liveAfter);
    if (live == 0) {
      std::fprintf(stderr, "the connection did not come up\n");
      return 1;
    }

    // Idle: nobody polls; the engine keeps its heartbeats and long polls.
    std::this_thread::sleep_for(2s);
    // Taken after the 2 s settle, so connection setup is left out of the idle CPU figure.
    double cpu0 = vctest::cpuSeconds(gui.pid());
    auto i0 = Clock::now();
    uint64_t rssPeak = 0;
    while (Clock::now() - i0 < std::chrono::seconds(idleSeconds)) {
      std::this_thread::sleep_for(1s);
      rssPeak = std::max(rssPeak, rssBytes(gui.pid()));
    }
    double cpu1 = vctest::cpuSeconds(gui.pid());
    // Uses the measured span, because the loop can overrun idleSeconds by up to a second. For
    // example, 0.6 CPU s over 1.0 min gives 0.60 s per minute, 1.00% of one core.
    double mins = std::chrono::duration<double>(Clock::now() - i0).count() / 60.0;
    std::printf("idle %d s: RSS %.1f MiB (peak %.1f MiB), %d threads, CPU %.2f s per minute (%.2f%% of one core)\n",
                idleSeconds, double(rssBytes(gui.pid())) / 1048576.0, double(rssPeak) / 1048576.0,
                threadsOf(gui.pid()), (cpu1 - cpu0) / mins, (cpu1 - cpu0) / (mins * 60.0) * 100.0);

    // Pollers.
    std::mutex mu;
    std::vector<double> lat;
    std::atomic<int> failures{0};
    std::vector<std::thread> ts;
    double cpuP0 = vctest::cpuSeconds(gui.pid());
    auto p0 = Clock::now();
    auto pend = p0 + std::chrono::seconds(pollSeconds);
    for (int i = 0; i < pollers; i++) {
      // Each poller opens its own connection and keeps latencies in a local vector. It merges them
      // into lat under mu once at the end, so the lock is not taken per request.
      ts.emplace_back([&] {
        std::vector<double> mine;
        try {
          apiConn pc(addr, apiToken);
          while (Clock::now() < pend) {
            auto s = Clock::now();
            auto [status, body] = pc.call(http::verb::get, "/api/status");
            // A non-200 answer, including 0 for a transport failure, ends this poller's loop, so
            // it counts once.
            if (status != 200) {
              failures++;
              break;
            }
            mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
          }
        } catch (const std::exception&) {
          failures++;
        }
        std::lock_guard<std::mutex> l(mu);
        lat.insert(lat.end(), mine.begin(), mine.end());
      });
    }
    for (auto& t : ts) t.join();
    // Measured after the joins, so it includes the last requests that started just before pend.
    double secs = std::chrono::duration<double>(Clock::now() - p0).count();
    double cpuP1 = vctest::cpuSeconds(gui.pid());
    // pct and lat.back() both rely on this ascending order.
    std::sort(lat.begin(), lat.end());
    std::printf("/api/status, %d concurrent pollers for %.0f s: %zu requests (%.0f/s), failures %d; latency ms "
                "p50 %.2f  p90 %.2f  p99 %.2f  max %.2f; tolvar-gui CPU %.2f s\n",
                pollers, secs, lat.size(), double(lat.size()) / secs, failures.load(), pct(lat, 0.5), pct(lat, 0.9),
                pct(lat, 0.99), lat.empty() ? 0.0 : lat.back(), cpuP1 - cpuP0);

    // A fresh connection: the first one has been idle longer than the server keeps it.
    apiConn q(addr, apiToken);
    auto [qs, qb] = q.call(http::verb::post, "/api/quit");
    // Waits up to 20 s for the exit; a negative status means the process did not exit on its own.
    int st = gui.wait(20000ms);
    std::printf("quit: answer %d, exit %s\n", qs,
                st >= 0 && WIFEXITED(st) ? std::to_string(WEXITSTATUS(st)).c_str() : "none (killed)");
    // The run fails only when tolvar-gui does not exit cleanly with code 0 after /api/quit.
    if (!(st >= 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0)) rc = 1;
  }
  fs::remove_all(root);
  return rc;
}
