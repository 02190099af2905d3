// Tunnel benchmark, everything on loopback and side by side in one run:
//   - bulk throughput for 1 stream and for 8 parallel streams through the tunnel (two engine
//     processes, tolvar-client, a pair of 8 connections), through an SSH tunnel (ssh -L to an
//     sshd started here with a temporary host key and an authorized key made for the run), and
//     over plain loopback TCP (the ceiling); the paths take turns, round after round, and each
//     figure is the median of the rounds;
//   - each engine's CPU time (user + system, from /proc) per 100 MB over the bulk transfers;
//   - connection set-up latency (TCP connect -> first echoed byte) through each;
//   - the bare datagram path, 1,200-byte UDP datagrams on loopback with no crypto and no SCTP:
//     iperf3 (one datagram per send and per receive call) and our own sender and receiver one
//     datagram per call, with sendmmsg/recvmmsg and with GSO/GRO; the best of them is the
//     path's ceiling;
//   - resident memory of the client and host engines with 1,000 idle open streams.
// Prints figures; never fails on speed.
//
//   tunnelbench [-rounds R] [-mb-single N] [-mb-each N] [-idle N]
//               [-latency N] [-no-ssh] [-no-udp] [-compare BIN]
//   tunnelbench -latency-only [-latency N] [-rounds R] [-no-ssh] [-compare BIN]
//   tunnelbench -idle-sessions [-sessions N] [-seconds S] [-compare BIN]
//   tunnelbench -after-quiet [-bursts N] [-burst-kib K] [-quiet-ms Q] [-no-ssh] [-compare BIN]
//   tunnelbench -udp-only [-rounds R]
//
// -compare BIN adds engines run from the tolvar-client binary BIN (another build), measured
// beside the first: before and after a change in one run.
// -latency-only measures set-up latency alone, the paths taken in turn within each of R rounds
// (5) of N connections each, and prints each path's median over all of them; then the round
// trip of one byte on an open connection (20 N per path and round, one connection each), with
// the engines' CPU per round trip: the cost of one small message each way.
// -idle-sessions measures the cost of live idle sessions: for each engine kind, a pair of
// engines with -c N (64) beside a pair with -c 1, all idle; RSS and CPU (over S seconds, 60)
// per extra connection are the difference divided by N-1, for the client and the host engine
// apart (with -sessions 200: a host engine with 200 idle peer connections).
// -after-quiet measures what a pause costs the next transfer (a page loaded after reading the
// last one): on one open connection per path, N times (16), Q ms (2300) of quiet and then K KiB
// (1024) echoed through a pair of engines with one connection each (and ssh -L); the time until
// the last byte is back; and halfway through each quiet spell the set-up latency of a new
// connection. Run it with VC_RTC_SMALL_PACKETS=1 for the datagrams of real paths.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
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
    boost::system::error_code nd;
    s.set_option(tcp::no_delay(true), nd);  // an echo goes out as it comes, not held for an ACK
    char mode = 0;
    auto [ec, n] = co_await net::async_read(s, net::buffer(&mode, 1), net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    std::vector<uint8_t> buf(1 << 16);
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

// Median of the successful runs (negative values are failures); -1 when none succeeded.
double median(std::vector<double> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return x < 0; }), v.end());
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string range(const std::vector<double>& v) {
  double lo = -1, hi = -1;
  for (double x : v) {
    if (x < 0) continue;
    lo = lo < 0 ? x : std::min(lo, x);
    hi = std::max(hi, x);
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f-%.1f", lo, hi);
  return buf;
}

double ratio(double a, double b) { return a > 0 && b > 0 ? a / b : 0.0; }

// One connection to port in echo mode (its first echo done); none when it cannot be made.
std::unique_ptr<tcp::socket> echoConnection(net::io_context& io, uint16_t port) {
  try {
    auto s = std::make_unique<tcp::socket>(io);
    s->connect(at(port));
    s->set_option(tcp::no_delay(true));
    const char msg[2] = {'E', 'x'};
    net::write(*s, net::buffer(msg, 2));
    char c;
    net::read(*s, net::buffer(&c, 1));
    return s;
  } catch (const std::exception&) {
    return nullptr;
  }
}

// n round trips of one byte on one connection through port, each in microseconds.
void sampleRoundTrips(uint16_t port, int n, std::vector<double>& us) {
  net::io_context io;
  auto conn = echoConnection(io, port);
  if (!conn) return;
  tcp::socket& s = *conn;
  char c;
  try {
    for (int i = 0; i < n; i++) {
      auto t0 = Clock::now();
      net::write(s, net::buffer("y", 1));
      net::read(s, net::buffer(&c, 1));
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  } catch (const std::exception&) {
  }
}

void sampleLatency(uint16_t port, int n, std::vector<double>& ms) {
  for (int i = 0; i < n; i++) {
    auto t0 = Clock::now();
    if (!echoOnce(port)) continue;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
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

// ---- The bare datagram path ----

constexpr size_t kDatagram = 1200;  // a WebRTC data channel's packet size

struct UdpFigure {
  double mbps = -1;  // MB/s (10^6 bytes) delivered to the receiver
  double lost = -1;  // percent of the datagrams sent
};

// iperf3 -u -b 0 -l 1200: one unpaced sender writing one 1,200-byte datagram per send call
// (each carrying iperf3's sequence number and time stamp), and a receiver reading one per
// receive call. Delivered MB/s, or mbps -1 when iperf3 is missing or fails.
UdpFigure iperf3Udp(int secs) {
  UdpFigure f;
  uint16_t port = freePort();
  Child server(std::vector<std::string>{"iperf3", "-s", "-1", "-B", "127.0.0.1", "-p", std::to_string(port)});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string out = run("timeout " + std::to_string(secs + 15) + " iperf3 -c 127.0.0.1 -p " + std::to_string(port) +
                        " -u -b 0 -l 1200 -t " + std::to_string(secs) + " -J 2>/dev/null");
  auto doc = nlohmann::json::parse(out, nullptr, false);
  if (doc.is_discarded() || !doc.contains("end") || !doc["end"].contains("sum")) return f;
  const auto& sum = doc["end"]["sum"];
  double bps = sum.value("bits_per_second", -1.0);
  double lost = sum.value("lost_percent", -1.0);
  if (bps <= 0 || lost < 0) return f;
  f.mbps = bps / 8 / 1e6 * (1 - lost / 100);
  f.lost = lost;
  return f;
}

enum class UdpMode { PerCall, Mmsg, Gso };

const char* udpModeName(UdpMode m) {
  switch (m) {
    case UdpMode::PerCall: return "one datagram per send/recv call";
    case UdpMode::Mmsg: return "sendmmsg/recvmmsg, 64 per call";
    case UdpMode::Gso: return "GSO/GRO, 54 per send (64,800 bytes)";
  }
  return "";
}

// Our own sender and receiver of 1,200-byte datagrams on loopback, each in its own thread,
// the sender unpaced for `secs`. Receive buffers as large as the system allows (rmem_max).
UdpFigure bareUdp(UdpMode mode, double secs) {
  UdpFigure f;
  int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
  if (rx < 0 || tx < 0) return f;
  int big = 8 << 20;
  setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(tx, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  timeval tv{0, 50000};
  setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bool ok = bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
            connect(tx, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (ok && mode == UdpMode::Gso) {
    int one = 1, seg = int(kDatagram);
    ok = setsockopt(rx, SOL_UDP, UDP_GRO, &one, sizeof one) == 0 &&
         setsockopt(tx, SOL_UDP, UDP_SEGMENT, &seg, sizeof seg) == 0;
  }
  if (!ok) {
    close(rx);
    close(tx);
    return f;
  }
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> received{0};
  std::thread reader([&] {
    // Up to 64 slots per call; with GRO each slot takes a coalesced batch of up to 64 KiB.
    const size_t slots = mode == UdpMode::PerCall ? 1 : (mode == UdpMode::Gso ? 8 : 64);
    const size_t slotBytes = mode == UdpMode::Gso ? 65536 : 2048;
    std::vector<uint8_t> storage(slots * slotBytes);
    std::vector<iovec> iov(slots);
    std::vector<mmsghdr> msgs(slots);
    std::vector<char> control(slots * 64);
    while (!stop.load(std::memory_order_relaxed)) {
      if (mode == UdpMode::PerCall) {
        ssize_t n = recv(rx, storage.data(), slotBytes, 0);
        if (n > 0) received.fetch_add(uint64_t(n), std::memory_order_relaxed);
        continue;
      }
      for (size_t i = 0; i < slots; i++) {
        iov[i] = {storage.data() + i * slotBytes, slotBytes};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = control.data() + i * 64;
        msgs[i].msg_hdr.msg_controllen = 64;
      }
      int n = recvmmsg(rx, msgs.data(), unsigned(slots), MSG_WAITFORONE, nullptr);
      uint64_t got = 0;
      for (int i = 0; i < n; i++) got += msgs[size_t(i)].msg_len;
      if (got) received.fetch_add(got, std::memory_order_relaxed);
    }
  });
  std::vector<uint8_t> payload(54 * kDatagram, 0x5a);
  std::vector<iovec> iov(64);
  std::vector<mmsghdr> msgs(64);
  for (size_t i = 0; i < 64; i++) {
    iov[i] = {payload.data(), kDatagram};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  uint64_t sent = 0;  // datagrams
  auto t0 = Clock::now();
  auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
  while (Clock::now() < end) {
    for (int k = 0; k < 16; k++) {
      if (mode == UdpMode::PerCall) {
        if (send(tx, payload.data(), kDatagram, 0) > 0) sent++;
      } else if (mode == UdpMode::Mmsg) {
        int n = sendmmsg(tx, msgs.data(), 64, 0);
        if (n > 0) sent += uint64_t(n);
      } else {
        if (send(tx, payload.data(), payload.size(), 0) > 0) sent += 54;
      }
    }
  }
  double took = std::chrono::duration<double>(Clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // what is queued still counts
  stop = true;
  reader.join();
  close(rx);
  close(tx);
  if (sent == 0) return f;
  f.mbps = double(received.load()) / took / 1e6;
  f.lost = 100.0 * (1.0 - double(received.load() / kDatagram) / double(sent));
  return f;
}

// All bare-UDP measurements, `rounds` times in turn; medians.
struct UdpRows {
  std::vector<std::pair<std::string, std::vector<UdpFigure>>> rows;
  double best() const {
    double b = -1;
    for (auto& r : rows) b = std::max(b, medianOf(r.second));
    return b;
  }
  double perCall(size_t i) const { return i < rows.size() ? medianOf(rows[i].second) : -1; }
  static double medianOf(const std::vector<UdpFigure>& v) {
    std::vector<double> x;
    for (auto& f : v) x.push_back(f.mbps);
    return median(x);
  }
  static double lostOf(const std::vector<UdpFigure>& v) {
    std::vector<double> x;
    for (auto& f : v) x.push_back(f.lost);
    return median(x);
  }
};

void progress(const char* what) {
  std::fprintf(stderr, "... %s\n", what);
  std::fflush(stderr);
}
void progress(const std::string& what) { progress(what.c_str()); }

UdpRows measureUdp(int rounds) {
  UdpRows u;
  u.rows.push_back({"iperf3 -u -b 0 -l 1200 (one datagram per call)", {}});
  const UdpMode modes[] = {UdpMode::PerCall, UdpMode::Mmsg, UdpMode::Gso};
  for (UdpMode m : modes) u.rows.push_back({std::string("own sender/receiver, ") + udpModeName(m), {}});
  for (int r = 0; r < rounds; r++) {
    progress("bare UDP, 1,200-byte datagrams, round " + std::to_string(r + 1) + " of " + std::to_string(rounds));
    u.rows[0].second.push_back(iperf3Udp(2));
    for (size_t i = 0; i < 3; i++) u.rows[i + 1].second.push_back(bareUdp(modes[i], 1.5));
  }
  return u;
}

void printUdp(const UdpRows& u, int rounds) {
  std::printf("\nBare UDP on loopback, 1,200-byte datagrams, no crypto, no SCTP, sender unpaced (median of %d)\n",
              rounds);
  std::printf("%-64s %12s %8s\n", "sender and receiver", "delivered", "lost");
  for (auto& r : u.rows) {
    double m = UdpRows::medianOf(r.second);
    if (m < 0) std::printf("%-64s %12s\n", r.first.c_str(), "did not run");
    else std::printf("%-64s %7.1f MB/s %7.1f%%\n", r.first.c_str(), m, UdpRows::lostOf(r.second));
  }
  std::printf("%-64s %7.1f MB/s\n", "ceiling (the best of them)", u.best());
}

}  // namespace

// Which engines to run: a tolvar-client binary.
struct Variant {
  std::string name;  // as printed
  std::string bin;
};

std::vector<Variant> variants(const std::string& bin, const std::string& compare) {
  std::vector<Variant> out{{"tunnel", bin}};
  if (!compare.empty()) out.push_back({"-compare", compare});
  return out;
}

std::vector<std::string> engineCommand(const Variant& v) { return {v.bin}; }

// A client and a host engine paired through the signaling server with `conns` connections;
// the client listens on listenPort, the host forwards to target.
struct EnginePair {
  std::unique_ptr<Child> host, client;
  uint16_t listenPort = 0;

  EnginePair(const Variant& v, const std::string& sigURL, const std::string& tag, int conns, uint16_t target,
             const std::string& level) {
    listenPort = freePort();
    std::vector<std::string> common{"-s", sigURL, "-c", std::to_string(conns), "-stun=", "-ice-loopback-only",
                                    "-log-level", level};
    std::vector<std::string> hostArgs = engineCommand(v), clientArgs = engineCommand(v);
    hostArgs.insert(hostArgs.end(), {"-m", "host", "-i", tag + "-office", "-p", tag + "-laptop", "-t",
                                     "127.0.0.1:" + std::to_string(target)});
    clientArgs.insert(clientArgs.end(), {"-m", "client", "-i", tag + "-laptop", "-p", tag + "-office", "-l",
                                         "127.0.0.1:" + std::to_string(listenPort)});
    hostArgs.insert(hostArgs.end(), common.begin(), common.end());
    clientArgs.insert(clientArgs.end(), common.begin(), common.end());
    host = std::make_unique<Child>(hostArgs);
    client = std::make_unique<Child>(clientArgs);
  }
  // CPU seconds used so far by the client (side 0) or the host (side 1).
  double cpu(int side) const { return vctest::cpuSeconds(side == 0 ? client->pid() : host->pid()); }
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
  void stop() {
    client->kill(SIGTERM);
    host->kill(SIGTERM);
    client->wait(std::chrono::milliseconds(10000));
    host->wait(std::chrono::milliseconds(10000));
  }
};

// Milliseconds until `bytes` written to an echo connection have all come back; -1 on an error.
double echoBurst(tcp::socket& s, size_t bytes) {
  std::vector<uint8_t> out(bytes, 0x5a), in(1 << 16);
  std::atomic<bool> failed{false};
  auto t0 = Clock::now();
  std::thread writer([&] {
    try {
      net::write(s, net::buffer(out));
    } catch (const std::exception&) {
      failed = true;
    }
  });
  size_t got = 0;
  try {
    while (got < bytes) got += s.read_some(net::buffer(in.data(), std::min(in.size(), bytes - got)));
  } catch (const std::exception&) {
    failed = true;
  }
  writer.join();
  if (failed) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

int afterQuiet(const std::string& sigURL, const std::vector<Variant>& vars, uint16_t target, int bursts, size_t kib,
               int quietMs, bool withSSH) {
  progress("starting " + std::to_string(vars.size()) + " pair(s) of engines with one connection each");
  std::vector<std::unique_ptr<EnginePair>> pairs;
  for (size_t i = 0; i < vars.size(); i++)
    pairs.push_back(std::make_unique<EnginePair>(vars[i], sigURL, "quiet" + std::to_string(i), 1, target, "warn"));
  for (auto& p : pairs)
    if (!p->waitUp()) return 1;
  struct Path {
    std::string name;
    uint16_t port = 0;
    std::unique_ptr<tcp::socket> conn = nullptr;
    std::vector<double> ms = {}, setup = {};
    int failures = 0;
  };
  std::unique_ptr<SshTunnel> ssh;
  if (withSSH) {
    progress("starting sshd and ssh -L on loopback");
    ssh = std::make_unique<SshTunnel>();
    if (!ssh->start(target)) {
      std::fprintf(stderr, "ssh tunnel did not come up; skipping it\n");
      ssh.reset();
    }
  }
  net::io_context io;
  std::vector<Path> paths;
  paths.push_back({"loopback TCP", target});
  for (size_t i = 0; i < vars.size(); i++) paths.push_back({vars[i].name, pairs[i]->listenPort});
  if (ssh) paths.push_back({"ssh -L", ssh->port});
  for (auto& p : paths) {
    p.conn = echoConnection(io, p.port);
    if (!p.conn) {
      std::fprintf(stderr, "no connection through %s\n", p.name.c_str());
      return 1;
    }
  }
  // The paths in turn: each connection is quiet for at least Q before its burst.
  for (int i = 0; i < bursts; i++) {
    progress("burst " + std::to_string(i + 1) + " of " + std::to_string(bursts));
    for (auto& p : paths) {
      std::this_thread::sleep_for(std::chrono::milliseconds(quietMs) / paths.size() / 2);
      sampleLatency(p.port, 1, p.setup);
      std::this_thread::sleep_for(std::chrono::milliseconds(quietMs) / paths.size() / 2);
      double ms = echoBurst(*p.conn, kib << 10);
      if (ms < 0) p.failures++;
      else p.ms.push_back(ms);
    }
  }
  for (auto& p : paths) p.conn.reset();
  ssh.reset();
  for (auto& p : pairs) p->stop();
  const char* small = std::getenv("VC_RTC_SMALL_PACKETS");
  std::printf("\nA burst after a quiet spell: %zu KiB echoed on an open connection after %d ms of quiet, %d bursts"
              " per path (%s)\n",
              kib, quietMs, bursts, small && *small ? "1,200-byte datagrams" : "loopback packet size");
  std::printf("%-20s %8s %12s %12s %12s %9s\n", "path", "samples", "median", "p90", "max", "failed");
  for (auto& p : paths) {
    Latency l = summary(p.ms);
    double mx = p.ms.empty() ? -1 : *std::max_element(p.ms.begin(), p.ms.end());
    std::printf("%-20s %8zu %10.2fms %10.2fms %10.2fms %9d\n", p.name.c_str(), p.ms.size(), l.median, l.p90, mx,
                p.failures);
  }
  auto ratios = [&](const char* what, std::vector<double> Path::*m) {
    const Path* sshPath = paths.back().name == "ssh -L" ? &paths.back() : nullptr;
    for (size_t i = 1; i <= vars.size(); i++)
      if (sshPath)
        std::printf("%s / ssh -L %s median: %.2f\n", paths[i].name.c_str(), what,
                    ratio(summary(paths[i].*m).median, summary(sshPath->*m).median));
    if (vars.size() > 1)
      std::printf("tunnel / -compare %s median: %.2f\n", what,
                  ratio(summary(paths[1].*m).median, summary(paths[2].*m).median));
  };
  ratios("burst", &Path::ms);
  std::printf("\nSet-up latency after a quiet spell (TCP connect -> first echoed byte, the burst's"
              " connection quiet meanwhile)\n");
  std::printf("%-20s %8s %12s %12s\n", "path", "samples", "median", "p90");
  for (auto& p : paths) {
    Latency l = summary(p.setup);
    std::printf("%-20s %8zu %10.3fms %10.3fms\n", p.name.c_str(), p.setup.size(), l.median, l.p90);
  }
  ratios("set-up", &Path::setup);
  return 0;
}

// Idle cost of live connections, the way a host with many pairs pays it: for each variant a
// pair of engines with n connections beside a pair with one; per extra connection, the
// difference.
int idleSessions(const std::string& sigURL, const std::vector<Variant>& vars, int n, int secs, uint16_t target) {
  struct Probe {
    Variant v;
    std::unique_ptr<EnginePair> many, one;
  };
  std::vector<Probe> probes;
  for (size_t i = 0; i < vars.size(); i++) {
    Probe p;
    p.v = vars[i];
    p.many = std::make_unique<EnginePair>(vars[i], sigURL, "idle" + std::to_string(i) + "n", n, target, "info");
    p.one = std::make_unique<EnginePair>(vars[i], sigURL, "idle" + std::to_string(i) + "o", 1, target, "info");
    probes.push_back(std::move(p));
  }
  progress("waiting for every connection to come up");
  for (auto& p : probes) {
    auto t0 = Clock::now();
    if (!p.many->waitConnections(size_t(n), std::chrono::seconds(300)) ||
        !p.one->waitConnections(1, std::chrono::seconds(60))) {
      std::fprintf(stderr, "connections of %s did not all come up\n", p.v.name.c_str());
      return 1;
    }
    progress(p.v.name + ": all up (" +
             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()) +
             " ms after the previous variant)");
  }
  std::this_thread::sleep_for(std::chrono::seconds(10));  // let start-up work settle
  struct Side {
    const char* name;
    Child* many;
    Child* one;
  };
  auto sides = [](Probe& p) {
    return std::vector<Side>{{"client", p.many->client.get(), p.one->client.get()},
                             {"host", p.many->host.get(), p.one->host.get()}};
  };
  std::vector<std::vector<double>> cpu0;
  for (auto& p : probes) {
    std::vector<double> c;
    for (auto& sd : sides(p)) {
      c.push_back(vctest::cpuSeconds(sd.many->pid()));
      c.push_back(vctest::cpuSeconds(sd.one->pid()));
    }
    cpu0.push_back(c);
  }
  progress("measuring idle CPU for " + std::to_string(secs) + " s");
  std::this_thread::sleep_for(std::chrono::seconds(secs));
  std::printf("\nIdle connections: an engine with -c %d beside one with -c 1, %d s idle, engines side by side;\n"
              "per connection = difference / %d\n",
              n, secs, n - 1);
  if (vars.size() > 1 && !vars.back().bin.empty() && vars.back().bin != vars.front().bin)
    std::printf("-compare: %s\n", vars.back().bin.c_str());
  std::printf("%-18s %-6s %11s %11s %9s %13s %13s %12s %10s\n", "engines", "side", "RSS -c N", "RSS -c 1",
              "KiB/conn", "CPU s/min -cN", "CPU s/min -c1", "ms/min/conn", "ms/s/conn");
  struct Fig {
    double kib = 0, msPerMin = 0;
  };
  std::vector<std::vector<Fig>> figs(probes.size());
  for (size_t i = 0; i < probes.size(); i++) {
    auto& p = probes[i];
    auto ss = sides(p);
    for (size_t k = 0; k < ss.size(); k++) {
      auto& sd = ss[k];
      long rm = rssKiB(sd.many->pid()), ro = rssKiB(sd.one->pid());
      double cm = vctest::cpuSeconds(sd.many->pid()) - cpu0[i][2 * k];
      double co = vctest::cpuSeconds(sd.one->pid()) - cpu0[i][2 * k + 1];
      double perMin = 60.0 / secs;
      Fig f{double(rm - ro) / (n - 1), (cm - co) * 1e3 * perMin / (n - 1)};
      figs[i].push_back(f);
      std::printf("%-18s %-6s %7ld KiB %7ld KiB %9.1f %13.2f %13.2f %12.2f %10.4f\n", p.v.name.c_str(), sd.name, rm,
                  ro, f.kib, cm * perMin, co * perMin, f.msPerMin, f.msPerMin / 60);
    }
  }
  // This build against -compare: the client and the host engine per connection.
  if (probes.size() == 2) {
    for (size_t k = 0; k < 2; k++)
      std::printf("this build / -compare, %s engine, per connection: RSS %.2f, CPU %.2f\n", k == 0 ? "client" : "host",
                  ratio(figs[0][k].kib, figs[1][k].kib), ratio(figs[0][k].msPerMin, figs[1][k].msPerMin));
  }
  std::printf("(goal: at most 200 KiB and 0.1 ms of CPU per second per idle connection, each engine)\n");
  std::fflush(stdout);
  for (auto& p : probes) {
    p.many->stop();
    p.one->stop();
  }
  return 0;
}

int main(int argc, char** argv) {
  uint64_t mbSingle = 128, mbEach = 32;
  int idle = 1000, latN = 50, rounds = -1, sessions = 64, seconds = 60;
  bool withSSH = true, withUDP = true, latencyOnly = false, idleMode = false, udpOnly = false, quietMode = false;
  int bursts = 16, burstKiB = 1024, quietMs = 2300;
  std::string compare;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::atol(argv[++i]) : 0; };
    if (a == "-mb-single") mbSingle = uint64_t(std::max(1L, next()));
    else if (a == "-mb-each") mbEach = uint64_t(std::max(1L, next()));
    else if (a == "-idle") idle = int(next());
    else if (a == "-latency") latN = int(next());
    else if (a == "-rounds") rounds = std::max(1, int(next()));
    else if (a == "-no-ssh") withSSH = false;
    else if (a == "-no-udp") withUDP = false;
    else if (a == "-latency-only") latencyOnly = true;
    else if (a == "-idle-sessions") idleMode = true;
    else if (a == "-udp-only") udpOnly = true;
    else if (a == "-after-quiet") quietMode = true;
    else if (a == "-bursts") bursts = std::max(1, int(next()));
    else if (a == "-burst-kib") burstKiB = std::max(1, int(next()));
    else if (a == "-quiet-ms") quietMs = std::max(0, int(next()));
    else if (a == "-sessions") sessions = std::max(2, int(next()));
    else if (a == "-seconds") seconds = std::max(1, int(next()));
    else if (a == "-compare" && i + 1 < argc) compare = argv[++i];
    else {
      std::fprintf(stderr,
                   "usage: %s [-rounds R] [-mb-single N] [-mb-each N] [-idle N] [-latency N]\n"
                   "          [-no-ssh] [-no-udp] [-compare BIN]\n"
                   "       %s -latency-only [-latency N] [-rounds R] [-no-ssh] [-compare BIN]\n"
                   "       %s -idle-sessions [-sessions N] [-seconds S] [-compare BIN]\n"
                   "       %s -after-quiet [-bursts N] [-burst-kib K] [-quiet-ms Q] [-no-ssh] [-compare BIN]\n"
                   "       %s -udp-only [-rounds R]\n",
                   argv[0], argv[0], argv[0], argv[0], argv[0]);
      return 2;
    }
  }
  if (rounds < 0) rounds = latencyOnly ? 5 : 3;
  struct rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  signal(SIGPIPE, SIG_IGN);

  if (udpOnly) {
    UdpRows u = measureUdp(rounds);
    printUdp(u, rounds);
    return 0;
  }

  std::string build = vctest::buildDir();
  const char* env = std::getenv("VC_BUILD_DIR");
  if (!env) build = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().parent_path().string();
  setenv("VC_BUILD_DIR", build.c_str(), 1);

  Target target;
  progress("starting the signaling server");
  vctest::SignalServer sig;
  if (sig.port == 0) {
    std::fprintf(stderr, "signaling server did not start\n");
    return 1;
  }
  std::string bin = build + "/cmd/tolvar-client/tolvar-client";
  std::vector<Variant> vars = variants(bin, compare);
  if (idleMode) return idleSessions(sig.url, vars, sessions, seconds, target.port);
  if (quietMode) return afterQuiet(sig.url, vars, target.port, bursts, size_t(burstKiB), quietMs, withSSH);

  progress("starting " + std::to_string(vars.size()) + " pair(s) of engines with 8 connections each");
  std::vector<std::unique_ptr<EnginePair>> pairs;
  for (size_t i = 0; i < vars.size(); i++)
    pairs.push_back(std::make_unique<EnginePair>(vars[i], sig.url, "bench" + std::to_string(i), 8, target.port, "warn"));
  for (auto& p : pairs)
    if (!p->waitUp()) return 1;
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
    Row(std::string n, uint16_t p, EnginePair* e = nullptr) : name(std::move(n)), port(p), engines(e) {}
    std::string name;
    uint16_t port;
    EnginePair* engines;  // tunnel rows
    std::vector<double> one, eight;
    std::vector<double> ms;
    std::vector<double> rtt;  // microseconds
    double cpuRtt[2] = {0, 0};  // engines' CPU seconds over the round trips: [client, host]
    // Engines' CPU seconds summed over all rounds: [client, host] for 1 stream and 8 streams.
    double cpuOne[2] = {0, 0}, cpuEight[2] = {0, 0};
  };
  std::vector<Row> rows;
  rows.emplace_back("loopback TCP", target.port);
  for (size_t i = 0; i < vars.size(); i++) rows.emplace_back(vars[i].name, pairs[i]->listenPort, pairs[i].get());
  int sshRow = -1;
  if (ssh) {
    sshRow = int(rows.size());
    rows.emplace_back("ssh -L", ssh->port);
  }
  auto rowOf = [&](const std::string& name) -> Row* {
    for (auto& r : rows)
      if (r.name == name) return &r;
    return nullptr;
  };
  auto finish = [&] {
    ssh.reset();
    for (auto& p : pairs) p->stop();
  };

  if (latencyOnly) {
    // The paths in turn, round after round, so that the machine's other load falls on all.
    for (int round = 0; round < rounds; round++) {
      progress("latency round " + std::to_string(round + 1) + " of " + std::to_string(rounds));
      for (auto& r : rows) sampleLatency(r.port, latN, r.ms);
      for (auto& r : rows) {
        double c0[2] = {0, 0};
        if (r.engines)
          for (int s = 0; s < 2; s++) c0[s] = r.engines->cpu(s);
        sampleRoundTrips(r.port, latN * 20, r.rtt);
        if (r.engines)
          for (int s = 0; s < 2; s++)
            r.cpuRtt[s] += r.engines->cpu(s) - c0[s];
      }
    }
    std::printf("\nSet-up latency (TCP connect -> first echoed byte), %d rounds of %d connections per path\n", rounds,
                latN);
    std::printf("%-20s %8s %14s %12s\n", "path", "samples", "setup median", "setup p90");
    for (auto& r : rows) {
      Latency l = summary(r.ms);
      std::printf("%-20s %8zu %12.3fms %10.3fms\n", r.name.c_str(), r.ms.size(), l.median, l.p90);
    }
    if (ssh) {
      double sh = summary(rows[size_t(sshRow)].ms).median;
      for (auto& r : rows)
        if (r.engines) std::printf("%s / ssh -L set-up median: %.2f (goal: <= 1.00)\n", r.name.c_str(),
                                   ratio(summary(r.ms).median, sh));
    }
    std::printf("\nRound trip of one byte on an open connection, %d rounds of %d per path\n", rounds, latN * 20);
    std::printf("%-20s %8s %14s %12s %16s %14s\n", "path", "samples", "median", "p90", "client CPU/rt", "host CPU/rt");
    for (auto& r : rows) {
      Latency l = summary(r.rtt);
      std::printf("%-20s %8zu %12.1fus %10.1fus", r.name.c_str(), r.rtt.size(), l.median, l.p90);
      if (r.engines && !r.rtt.empty())
        std::printf(" %14.1fus %12.1fus", r.cpuRtt[0] / double(r.rtt.size()) * 1e6, r.cpuRtt[1] / double(r.rtt.size()) * 1e6);
      std::printf("\n");
    }
    if (ssh) {
      double sh = summary(rows[size_t(sshRow)].rtt).median;
      for (auto& r : rows)
        if (r.engines) std::printf("%s / ssh -L round trip median: %.2f\n", r.name.c_str(), ratio(summary(r.rtt).median, sh));
    }
    std::fflush(stdout);
    finish();
    return 0;
  }

  // Bulk transfers and set-up latency, the paths in turn; each round starts one path further on
  // so that no path always follows the same one.
  for (int round = 0; round < rounds; round++) {
    for (size_t k = 0; k < rows.size(); k++) {
      Row& r = rows[(k + size_t(round)) % rows.size()];
      progress("round " + std::to_string(round + 1) + " of " + std::to_string(rounds) + ": " + r.name);
      double c0[2] = {0, 0}, c1[2] = {0, 0}, c2[2] = {0, 0};
      if (r.engines)
        for (int s = 0; s < 2; s++) c0[s] = r.engines->cpu(s);
      r.one.push_back(bulk(target, r.port, 1, single));
      if (r.engines)
        for (int s = 0; s < 2; s++) c1[s] = r.engines->cpu(s);
      r.eight.push_back(bulk(target, r.port, 8, each));
      if (r.engines)
        for (int s = 0; s < 2; s++) {
          c2[s] = r.engines->cpu(s);
          r.cpuOne[s] += c1[s] - c0[s];
          r.cpuEight[s] += c2[s] - c1[s];
        }
      sampleLatency(r.port, latN, r.ms);
    }
  }
  ssh.reset();

  std::printf("\nThroughput (upload, MB/s = 10^6 bytes/s; 1 stream: %llu MiB, 8 streams: 8 x %llu MiB;"
              " median of %d rounds, range in brackets)\n",
              (unsigned long long)mbSingle, (unsigned long long)mbEach, rounds);
  std::printf("%-20s %10s %-15s %10s %-15s %6s %12s %10s\n", "path", "1 stream", "", "8 streams", "", "8/1",
              "setup median", "setup p90");
  for (auto& r : rows) {
    double one = median(r.one), eight = median(r.eight);
    Latency l = summary(r.ms);
    std::printf("%-20s %10.1f %-15s %10.1f %-15s %6.2f %10.2fms %8.2fms\n", r.name.c_str(), one,
                ("[" + range(r.one) + "]").c_str(), eight, ("[" + range(r.eight) + "]").c_str(), ratio(eight, one),
                l.median, l.p90);
  }
  // On a loaded machine throughput follows the CPU share the engines get; CPU per byte does not.
  std::printf("\nEngines' CPU (user + system from /proc) per 100 MB over the bulk transfers of all rounds\n");
  std::printf("%-20s %10s %10s %10s %12s %10s %10s\n", "path", "client 1s", "host 1s", "both 1s", "client 8s",
              "host 8s", "both 8s");
  const double per1 = double(single) * rounds / 1e8, per8 = double(each) * 8 * rounds / 1e8;
  for (auto& r : rows) {
    if (!r.engines) continue;
    std::printf("%-20s %10.2f %10.2f %10.2f %12.2f %10.2f %10.2f\n", r.name.c_str(), r.cpuOne[0] / per1,
                r.cpuOne[1] / per1, (r.cpuOne[0] + r.cpuOne[1]) / per1, r.cpuEight[0] / per8, r.cpuEight[1] / per8,
                (r.cpuEight[0] + r.cpuEight[1]) / per8);
  }
  std::printf("(goal: both engines at most half of 1.44-2.18 s per 100 MB)\n");

  UdpRows udp;
  if (withUDP) {
    udp = measureUdp(rounds);
    printUdp(udp, rounds);
  }

  std::printf("\nRatios (medians of this run)\n");
  const double tcp1 = median(rows[0].one), tcp8 = median(rows[0].eight);
  for (auto& r : rows) {
    if (!r.engines) continue;
    double one = median(r.one), eight = median(r.eight);
    std::printf("%s / loopback TCP:            1 stream %.3f, 8 streams %.3f\n", r.name.c_str(), ratio(one, tcp1),
                ratio(eight, tcp8));
    if (sshRow >= 0)
      std::printf("%s / ssh -L:                  1 stream %.2f, 8 streams %.2f (goal: 1 stream >= 0.50)\n",
                  r.name.c_str(), ratio(one, median(rows[size_t(sshRow)].one)),
                  ratio(eight, median(rows[size_t(sshRow)].eight)));
    if (withUDP) {
      std::printf("%s 1 stream / bare UDP, iperf3, one per call: %.2f (goal: >= 1.00)\n", r.name.c_str(),
                  ratio(one, udp.perCall(0)));
      std::printf("%s 1 stream / bare UDP, own, one per call:    %.2f\n", r.name.c_str(), ratio(one, udp.perCall(1)));
      std::printf("%s 1 stream / bare UDP ceiling:               %.2f\n", r.name.c_str(), ratio(one, udp.best()));
    }
    std::printf("%s 8 streams / 1 stream: %.2f\n", r.name.c_str(), ratio(eight, one));
  }
  // This build against -compare.
  if (Row *cur = rowOf("tunnel"), *cmp = rowOf("-compare"); cur && cmp) {
    std::printf("tunnel / -compare: throughput 1 stream %.2f, 8 streams %.2f; CPU per 100 MB (both engines) "
                "1 stream %.2f, 8 streams %.2f\n",
                ratio(median(cur->one), median(cmp->one)), ratio(median(cur->eight), median(cmp->eight)),
                ratio(cur->cpuOne[0] + cur->cpuOne[1], cmp->cpuOne[0] + cmp->cpuOne[1]),
                ratio(cur->cpuEight[0] + cur->cpuEight[1], cmp->cpuEight[0] + cmp->cpuEight[1]));
  }
  std::fflush(stdout);

  // Idle streams: resident memory of both engines before and after, one tunnel after another.
  std::printf("\nIdle streams (echo checked on each), engine RSS before -> after\n");
  for (auto& r : rows) {
    if (!r.engines || idle <= 0) continue;
    progress("opening idle streams through " + r.name);
    long c0 = rssKiB(r.engines->client->pid()), h0 = rssKiB(r.engines->host->pid());
    std::vector<std::unique_ptr<tcp::socket>> socks;
    net::io_context io;
    int opened = 0;
    for (int i = 0; i < idle; i++) {
      try {
        auto s = std::make_unique<tcp::socket>(io);
        s->connect(at(r.port));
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
    long c1 = rssKiB(r.engines->client->pid()), h1 = rssKiB(r.engines->host->pid());
    std::printf("%-20s %d open: client %ld -> %ld KiB, %.1f KiB per stream; host %ld -> %ld KiB, %.1f KiB per stream\n",
                r.name.c_str(), opened, c0, c1, opened ? double(c1 - c0) / opened : 0.0, h0, h1,
                opened ? double(h1 - h0) / opened : 0.0);
    socks.clear();
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::printf("(goal: at most 64 KiB per idle stream on each side)\n");
  std::fflush(stdout);
  finish();
  return 0;
}
