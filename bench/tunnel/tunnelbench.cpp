// Tunnel benchmark, everything on loopback and side by side in one run:
//   - bulk throughput for 1 stream and for 8 parallel streams through the tunnel (two engine
//     processes, tolvar-client, a pair of 8 connections), through an SSH tunnel (ssh -L to an
//     sshd started here with a temporary host key and an authorized key made for the run), and
//     over plain loopback TCP (the ceiling);
//   - connection set-up latency (TCP connect -> first echoed byte) through each;
//   - resident memory of the client and host engines with 1,000 idle open streams;
//   - the bare datagram path for reference: iperf3 with 1,200-byte UDP datagrams.
// Prints figures; never fails on speed.
//
//   tunnelbench [-mb-single N] [-mb-each N] [-idle N] [-latency N] [-no-ssh] [-no-udp]
//               [-compare BIN]
//   tunnelbench -latency-only [-latency N] [-rounds R] [-no-ssh] [-compare BIN]
//   tunnelbench -idle-sessions [-sessions N] [-seconds S] [-compare BIN]
//
// -compare BIN adds a second pair of engines run from the tolvar-client binary BIN (another
// build), measured beside the first: before and after a change in one run.
// -latency-only measures set-up latency alone, the paths taken in turn within each of R rounds
// of N connections each, and prints each path's median over all of them.
// -idle-sessions measures the cost of live idle sessions: a pair of engines with -c N (64)
// beside a pair with -c 1, both idle; RSS and CPU (over S seconds, 60) per extra session are
// the difference divided by N-1.
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/proc.h"

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using vctest::Child;

namespace {

// The target of every path: the first byte of a connection chooses sink ('S': read and count)
// or echo ('E').
class Target {
 public:
  Target() : acc_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    port = acc_.local_endpoint().port();
    net::co_spawn(io_, acceptLoop(), net::detached);
    for (int i = 0; i < 2; i++) threads_.emplace_back([this] { io_.run(); });
  }
  ~Target() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  uint16_t port;
  std::atomic<uint64_t> sunk{0};

 private:
  net::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, s] = co_await acc_.async_accept(net::as_tuple(net::use_awaitable));
      if (ec) {
        net::steady_timer t(io_, std::chrono::milliseconds(20));
        co_await t.async_wait(net::as_tuple(net::use_awaitable));
        continue;
      }
      net::co_spawn(io_, serve(std::move(s)), net::detached);
    }
  }
  net::awaitable<void> serve(tcp::socket s) {
    char mode = 0;
    auto [ec, n] = co_await net::async_read(s, net::buffer(&mode, 1), net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    std::vector<uint8_t> buf(mode == 'S' ? 1 << 16 : 4096);
    for (;;) {
      auto [e, got] = co_await s.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
      if (e) co_return;
      if (mode == 'S') {
        sunk += got;
      } else {
        auto [we, w] = co_await net::async_write(s, net::buffer(buf.data(), got), net::as_tuple(net::use_awaitable));
        if (we) co_return;
      }
    }
  }
  net::io_context io_;
  tcp::acceptor acc_;
  std::vector<std::thread> threads_;
};

uint16_t freePort() {
  net::io_context io;
  tcp::acceptor a(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

tcp::endpoint at(uint16_t port) { return tcp::endpoint(net::ip::make_address("127.0.0.1"), port); }

// One echo round trip through port; false on any error.
bool echoOnce(uint16_t port) {
  try {
    net::io_context io;
    tcp::socket s(io);
    s.connect(at(port));
    const char msg[2] = {'E', 'x'};
    net::write(s, net::buffer(msg, 2));
    char c;
    net::read(s, net::buffer(&c, 1));
    return c == 'x';
  } catch (const std::exception&) {
    return false;
  }
}

bool waitUsable(uint16_t port, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (echoOnce(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

// Bulk upload through port by `streams` connections of `each` bytes; MB/s (10^6 bytes) measured
// until the target has received everything.
double bulk(Target& t, uint16_t port, int streams, uint64_t each) {
  uint64_t start = t.sunk.load();
  uint64_t want = start + each * uint64_t(streams);
  std::vector<std::thread> th;
  std::atomic<bool> failed{false};
  auto t0 = Clock::now();
  for (int i = 0; i < streams; i++) {
    th.emplace_back([&] {
      try {
        net::io_context io;
        tcp::socket s(io);
        s.connect(at(port));
        std::vector<uint8_t> buf(1 << 16, 0x5a);
        buf[0] = 'S';
        net::write(s, net::buffer(buf.data(), 1));
        buf[0] = 0x5a;
        uint64_t left = each;
        while (left > 0) {
          size_t n = size_t(std::min<uint64_t>(left, buf.size()));
          net::write(s, net::buffer(buf.data(), n));
          left -= n;
        }
        // Keep the connection until the target has it all (no half-close on the tunnel).
        auto end = Clock::now() + std::chrono::seconds(120);
        while (t.sunk.load() < want && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } catch (const std::exception&) {
        failed = true;
      }
    });
  }
  for (auto& x : th) x.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (failed || t.sunk.load() < want) return -1;
  return double(each) * streams / secs / 1e6;
}

struct Latency {
  double median = -1, p90 = -1;
};

Latency summary(std::vector<double> ms) {
  if (ms.empty()) return {};
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 9 / 10)]};
}

void sampleLatency(uint16_t port, int n, std::vector<double>& ms) {
  for (int i = 0; i < n; i++) {
    auto t0 = Clock::now();
    if (!echoOnce(port)) continue;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
}

Latency latency(uint16_t port, int n) {
  std::vector<double> ms;
  sampleLatency(port, n, ms);
  return summary(std::move(ms));
}

long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

// sshd on a loopback port with keys made for this run, and ssh -L in front of it.
struct SshTunnel {
  std::filesystem::path dir;
  std::unique_ptr<Child> sshd, ssh;
  uint16_t port = 0;  // the forwarded local port

  bool start(uint16_t targetPort) {
    char tmpl[] = "/tmp/tunnelbench-ssh-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir = tmpl;
    std::string d = dir.string();
    run("ssh-keygen -q -t ed25519 -N '' -f " + d + "/hostkey");
    run("ssh-keygen -q -t ed25519 -N '' -f " + d + "/id");
    std::filesystem::copy_file(d + "/id.pub", d + "/authorized_keys");
    std::filesystem::create_directories("/run/sshd");
    uint16_t sshPort = freePort();
    std::ofstream(d + "/sshd_config") << "Port " << sshPort << "\nListenAddress 127.0.0.1\nHostKey " << d
                                      << "/hostkey\nAuthorizedKeysFile " << d << "/authorized_keys\nPidFile " << d
                                      << "/sshd.pid\nUsePAM no\nStrictModes no\nPasswordAuthentication no\n"
                                         "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
                                         "AllowTcpForwarding yes\n";
    sshd = std::make_unique<Child>(std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", d + "/sshd_config"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    port = freePort();
    const char* user = getpwuid(getuid())->pw_name;
    ssh = std::make_unique<Child>(std::vector<std::string>{
        "ssh", "-N", "-L", "127.0.0.1:" + std::to_string(port) + ":127.0.0.1:" + std::to_string(targetPort), "-p",
        std::to_string(sshPort), "-i", d + "/id", "-o", "StrictHostKeyChecking=no", "-o",
        "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes", "-o",
        "LogLevel=ERROR", std::string(user) + "@127.0.0.1"});
    return waitUsable(port, std::chrono::seconds(20));
  }
  ~SshTunnel() {
    ssh.reset();
    sshd.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

// The bare datagram path the tunnel rides on: iperf3 sending 1,200-byte UDP datagrams (a WebRTC
// data channel's packet size) as fast as it can over loopback, no crypto and no SCTP. Returns
// MB/s delivered to the receiver, or -1 when iperf3 is missing or fails.
double udpCeiling(double& lostPercent) {
  uint16_t port = freePort();
  Child server(std::vector<std::string>{"iperf3", "-s", "-1", "-B", "127.0.0.1", "-p", std::to_string(port)});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string out = run("timeout 20 iperf3 -c 127.0.0.1 -p " + std::to_string(port) + " -u -b 0 -l 1200 -t 3 -J 2>/dev/null");
  auto doc = nlohmann::json::parse(out, nullptr, false);
  if (doc.is_discarded() || !doc.contains("end") || !doc["end"].contains("sum")) return -1;
  const auto& sum = doc["end"]["sum"];
  double bps = sum.value("bits_per_second", -1.0);
  lostPercent = sum.value("lost_percent", -1.0);
  if (bps <= 0 || lostPercent < 0) return -1;
  return bps / 8 / 1e6 * (1 - lostPercent / 100);
}

void progress(const char* what) {
  std::fprintf(stderr, "... %s\n", what);
  std::fflush(stderr);
}

}  // namespace

// A client and a host engine (tolvar-client from bin) paired through the signaling server
// with `conns` connections; the client listens on listenPort, the host forwards to target.
struct EnginePair {
  std::unique_ptr<Child> host, client;
  uint16_t listenPort = 0;

  EnginePair(const std::string& bin, const std::string& sigURL, const std::string& tag, int conns, uint16_t target,
             const std::string& level) {
    listenPort = freePort();
    std::vector<std::string> common{"-s", sigURL, "-c", std::to_string(conns), "-stun=", "-ice-loopback-only",
                                    "-log-level", level};
    std::vector<std::string> hostArgs{bin, "-m", "host", "-i", tag + "-office", "-p", tag + "-laptop", "-t",
                                      "127.0.0.1:" + std::to_string(target)};
    std::vector<std::string> clientArgs{bin, "-m", "client", "-i", tag + "-laptop", "-p", tag + "-office", "-l",
                                        "127.0.0.1:" + std::to_string(listenPort)};
    hostArgs.insert(hostArgs.end(), common.begin(), common.end());
    clientArgs.insert(clientArgs.end(), common.begin(), common.end());
    host = std::make_unique<Child>(hostArgs);
    client = std::make_unique<Child>(clientArgs);
  }
  bool waitUp() {
    if (waitUsable(listenPort, std::chrono::seconds(90))) return true;
    std::fprintf(stderr, "tunnel did not come up\n%s\n%s\n", client->dump().c_str(), host->dump().c_str());
    return false;
  }
  // Waits until both engines have reported n connections up.
  bool waitConnections(size_t n, std::chrono::seconds limit) {
    const std::string line = "connection successfuly";
    auto l = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
    return client->waitFor(line, l, n).has_value() && host->waitFor(line, l, n).has_value();
  }
  double cpu() const { return vctest::cpuSeconds(client->pid()) + vctest::cpuSeconds(host->pid()); }
  void stop() {
    client->kill(SIGTERM);
    host->kill(SIGTERM);
    client->wait(std::chrono::milliseconds(10000));
    host->wait(std::chrono::milliseconds(10000));
  }
};

// Idle cost of live sessions, the way a host with many pairs pays it: a pair of engines with
// n connections beside a pair with one, for each binary; per extra session, the difference.
int idleSessions(const std::string& sigURL, const std::vector<std::string>& bins, int n, int secs, uint16_t target) {
  struct Probe {
    std::string bin;
    std::unique_ptr<EnginePair> many, one;
  };
  std::vector<Probe> probes;
  for (size_t i = 0; i < bins.size(); i++) {
    Probe p;
    p.bin = bins[i];
    p.many = std::make_unique<EnginePair>(bins[i], sigURL, "idle" + std::to_string(i) + "n", n, target, "info");
    p.one = std::make_unique<EnginePair>(bins[i], sigURL, "idle" + std::to_string(i) + "o", 1, target, "info");
    probes.push_back(std::move(p));
  }
  progress("waiting for every session to connect");
  for (auto& p : probes) {
    if (!p.many->waitConnections(size_t(n), std::chrono::seconds(180)) ||
        !p.one->waitConnections(1, std::chrono::seconds(60))) {
      std::fprintf(stderr, "sessions of %s did not all connect\n", p.bin.c_str());
      return 1;
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(10));  // let start-up work settle
  std::vector<double> cpu0;
  for (auto& p : probes) {
    cpu0.push_back(p.many->cpu());
    cpu0.push_back(p.one->cpu());
  }
  progress("measuring idle CPU");
  std::this_thread::sleep_for(std::chrono::seconds(secs));
  std::printf("\nIdle sessions: -c %d vs -c 1, %d s idle; per extra session = difference / %d\n", n, secs, n - 1);
  if (probes.size() > 1) std::printf("-compare: %s\n", probes[1].bin.c_str());
  std::printf("%-40s %12s %12s %12s %14s %14s\n", "engine", "RSS -c N", "RSS -c 1", "KiB/session",
              "CPU ms/s -c N", "ms/s/session");
  for (size_t i = 0; i < probes.size(); i++) {
    auto& p = probes[i];
    // Each engine of a pair: the client and the host are reported apart.
    struct Side {
      const char* name;
      Child* many;
      Child* one;
    } sides[] = {{"client", p.many->client.get(), p.one->client.get()}, {"host", p.many->host.get(), p.one->host.get()}};
    for (auto& sd : sides) {
      long rm = rssKiB(sd.many->pid()), ro = rssKiB(sd.one->pid());
      std::printf("%-33s %-6s %9ld KiB %8ld KiB %12.1f\n", i == 0 ? "this build" : "-compare", sd.name, rm, ro,
                  double(rm - ro) / (n - 1));
    }
    double many = p.many->cpu() - cpu0[2 * i], one = p.one->cpu() - cpu0[2 * i + 1];
    std::printf("%-40s %12s %12s %12s %12.3f %14.4f  (both engines; -c 1 pair %.3f ms/s)\n", "", "", "", "",
                many * 1e3 / secs, (many - one) * 1e3 / secs / (n - 1) / 2, one * 1e3 / secs);
  }
  std::printf("(goal: at most 200 KiB and 0.1 ms of CPU per second per idle session, each engine)\n");
  std::fflush(stdout);
  for (auto& p : probes) {
    p.many->stop();
    p.one->stop();
  }
  return 0;
}

int main(int argc, char** argv) {
  uint64_t mbSingle = 128, mbEach = 32;
  int idle = 1000, latN = 50, rounds = 5, sessions = 64, seconds = 60;
  bool withSSH = true, withUDP = true, latencyOnly = false, idleMode = false;
  std::string compare;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::atol(argv[++i]) : 0; };
    if (a == "-mb-single") mbSingle = uint64_t(next());
    else if (a == "-mb-each") mbEach = uint64_t(next());
    else if (a == "-idle") idle = int(next());
    else if (a == "-latency") latN = int(next());
    else if (a == "-rounds") rounds = std::max(1, int(next()));
    else if (a == "-no-ssh") withSSH = false;
    else if (a == "-no-udp") withUDP = false;
    else if (a == "-latency-only") latencyOnly = true;
    else if (a == "-idle-sessions") idleMode = true;
    else if (a == "-sessions") sessions = std::max(2, int(next()));
    else if (a == "-seconds") seconds = std::max(1, int(next()));
    else if (a == "-compare" && i + 1 < argc) compare = argv[++i];
    else {
      std::fprintf(stderr,
                   "usage: %s [-mb-single N] [-mb-each N] [-idle N] [-latency N] [-no-ssh] [-no-udp] [-compare BIN]\n"
                   "       %s -latency-only [-latency N] [-rounds R] [-no-ssh] [-compare BIN]\n"
                   "       %s -idle-sessions [-sessions N] [-seconds S] [-compare BIN]\n",
                   argv[0], argv[0], argv[0]);
      return 2;
    }
  }
  struct rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  signal(SIGPIPE, SIG_IGN);

  std::string build = vctest::buildDir();
  const char* env = std::getenv("VC_BUILD_DIR");
  if (!env) build = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().parent_path().string();
  setenv("VC_BUILD_DIR", build.c_str(), 1);

  Target target;
  progress("starting the signaling server and the two engines (pair of 8 connections)");
  vctest::SignalServer sig;
  if (sig.port == 0) {
    std::fprintf(stderr, "signaling server did not start\n");
    return 1;
  }
  std::string bin = build + "/cmd/tolvar-client/tolvar-client";
  if (idleMode) {
    std::vector<std::string> bins{bin};
    if (!compare.empty()) bins.push_back(compare);
    return idleSessions(sig.url, bins, sessions, seconds, target.port);
  }
  EnginePair engines(bin, sig.url, "bench", 8, target.port, "warn");
  std::unique_ptr<EnginePair> other;
  if (!compare.empty()) other = std::make_unique<EnginePair>(compare, sig.url, "compare", 8, target.port, "warn");
  if (!engines.waitUp() || (other && !other->waitUp())) return 1;
  uint16_t listenPort = engines.listenPort;
  Child& client = *engines.client;
  Child& host = *engines.host;
  std::this_thread::sleep_for(std::chrono::seconds(3));  // let all 8 connections come up

  std::unique_ptr<SshTunnel> ssh;
  if (withSSH) {
    progress("starting sshd and ssh -L on loopback");
    ssh = std::make_unique<SshTunnel>();
    if (!ssh->start(target.port)) {
      std::fprintf(stderr, "ssh tunnel did not come up; skipping it\n%s\n%s\n", ssh->sshd->dump().c_str(),
                   ssh->ssh ? ssh->ssh->dump().c_str() : "");
      ssh.reset();
    }
  }

  const uint64_t single = mbSingle << 20, each = mbEach << 20;
  struct Row {
    const char* name;
    uint16_t port;
    double one = -1, eight = -1;
    Latency lat;
    double cpuOne = -1, cpuEight = -1;  // engines' CPU seconds per 100 MB (tunnel only)
  };
  std::vector<Row> rows{{"loopback TCP", target.port}, {"tunnel", listenPort}};
  if (ssh) rows.push_back({"ssh -L", ssh->port});
  if (other) rows.push_back({"tunnel -compare", other->listenPort});
  if (latencyOnly) {
    // The paths in turn, round after round, so that the machine's other load falls on all.
    std::vector<std::vector<double>> ms(rows.size());
    for (int round = 0; round < rounds; round++) {
      std::string what = "latency round " + std::to_string(round + 1) + " of " + std::to_string(rounds);
      progress(what.c_str());
      for (size_t i = 0; i < rows.size(); i++) sampleLatency(rows[i].port, latN, ms[i]);
    }
    std::printf("\nSet-up latency (TCP connect -> first echoed byte), %d rounds of %d connections per path\n", rounds,
                latN);
    std::printf("%-16s %8s %14s %12s\n", "path", "samples", "setup median", "setup p90");
    for (size_t i = 0; i < rows.size(); i++) {
      Latency l = summary(ms[i]);
      std::printf("%-16s %8zu %12.3fms %10.3fms\n", rows[i].name, ms[i].size(), l.median, l.p90);
    }
    if (ssh) {
      double t = summary(ms[1]).median, sh = summary(ms[2]).median;
      std::printf("tunnel / ssh -L set-up median: %.2f (goal: <= 1.00)\n", sh > 0 ? t / sh : 0.0);
    }
    std::fflush(stdout);
    ssh.reset();
    if (other) other->stop();
    engines.stop();
    return 0;
  }
  for (auto& r : rows) {
    std::string what = std::string("bulk and latency: ") + r.name;
    progress(what.c_str());
    auto engines = [&] { return vctest::cpuSeconds(client.pid()) + vctest::cpuSeconds(host.pid()); };
    double c0 = engines();
    r.one = bulk(target, r.port, 1, single);
    double c1 = engines();
    r.eight = bulk(target, r.port, 8, each);
    double c2 = engines();
    if (r.port == listenPort) {
      r.cpuOne = (c1 - c0) / (double(single) / 1e8);
      r.cpuEight = (c2 - c1) / (double(each) * 8 / 1e8);
    }
    r.lat = latency(r.port, latN);
  }

  std::printf("\nThroughput (upload, MB/s = 10^6 bytes/s; 1 stream: %llu MiB, 8 streams: 8 x %llu MiB)\n",
              (unsigned long long)mbSingle, (unsigned long long)mbEach);
  std::printf("%-14s %12s %12s %10s %14s %12s\n", "path", "1 stream", "8 streams", "8/1", "setup median", "setup p90");
  for (auto& r : rows)
    std::printf("%-14s %12.1f %12.1f %10.2f %12.2fms %10.2fms\n", r.name, r.one, r.eight,
                r.one > 0 ? r.eight / r.one : 0.0, r.lat.median, r.lat.p90);
  const Row& tun = rows[1];
  // On a loaded machine throughput follows the CPU share the engines get; CPU per byte does not.
  std::printf("tunnel engines' CPU (client + host): 1 stream %.2f s, 8 streams %.2f s per 100 MB\n", tun.cpuOne,
              tun.cpuEight);
  std::printf("tunnel / loopback ceiling: 1 stream %.2f, 8 streams %.2f\n", tun.one / rows[0].one,
              tun.eight / rows[0].eight);
  if (ssh)
    std::printf("tunnel / ssh -L:           1 stream %.2f, 8 streams %.2f (goal: 1 stream >= 1.00)\n",
                tun.one / rows[2].one, tun.eight / rows[2].eight);
  std::printf("tunnel 8 streams / 1 stream: %.2f (goal: >= 1.50)\n", tun.one > 0 ? tun.eight / tun.one : 0.0);
  ssh.reset();
  if (withUDP) {
    progress("bare UDP, 1,200-byte datagrams (iperf3)");
    double lost = 0;
    double udp = udpCeiling(lost);
    if (udp > 0)
      std::printf("bare UDP with 1,200-byte datagrams (iperf3, no crypto, no SCTP): %.1f MB/s delivered (%.1f%% lost);"
                  " tunnel 1 stream / that: %.2f\n", udp, lost, tun.one / udp);
    else
      std::printf("bare UDP with 1,200-byte datagrams: iperf3 did not run\n");
  }

  // Idle streams: resident memory of both engines before and after.
  progress("opening idle streams");
  long c0 = rssKiB(client.pid()), h0 = rssKiB(host.pid());
  std::vector<std::unique_ptr<tcp::socket>> socks;
  net::io_context io;
  int opened = 0;
  for (int i = 0; i < idle; i++) {
    try {
      auto s = std::make_unique<tcp::socket>(io);
      s->connect(at(listenPort));
      const char msg[2] = {'E', 'x'};
      net::write(*s, net::buffer(msg, 2));
      char c;
      net::read(*s, net::buffer(&c, 1));
      socks.push_back(std::move(s));
      opened++;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "idle stream %d: %s\n", i, e.what());
      break;
    }
    if ((i + 1) % 250 == 0) std::fprintf(stderr, "... %d idle streams open\n", i + 1);
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  long c1 = rssKiB(client.pid()), h1 = rssKiB(host.pid());
  std::printf("\nIdle streams: %d open (echo checked on each)\n", opened);
  std::printf("client engine RSS: %ld KiB -> %ld KiB, %.1f KiB per stream\n", c0, c1,
              opened ? double(c1 - c0) / opened : 0.0);
  std::printf("host engine RSS:   %ld KiB -> %ld KiB, %.1f KiB per stream\n", h0, h1,
              opened ? double(h1 - h0) / opened : 0.0);
  std::printf("(goal: at most 64 KiB per idle stream on each side)\n");
  socks.clear();
  std::fflush(stdout);
  if (other) other->stop();
  engines.stop();
  return 0;
}
