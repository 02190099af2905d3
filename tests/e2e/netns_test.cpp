// ICE recovery across two network namespaces: the client (and the signaling server) in one,
// the host in the other, joined by two veth pairs. The "sig" pair carries signaling only (its
// addresses are excluded from ICE); the "media" pair carries the peer connection and is the one
// the tests take down, or make lossy (nftables rules that drop a share of its UDP datagrams in
// both directions). Needs root, `ip netns` and `nft`.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "tests/e2e/engine.h"

using namespace vctest;
using namespace std::chrono_literals;

namespace {

int sh(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string skipReason() {
  if (geteuid() != 0) return "needs root to create network namespaces";
  std::string probe = "vcprobe" + std::to_string(getpid());
  if (sh("ip netns add " + probe) != 0) return "`ip netns` is not available here";
  sh("ip netns del " + probe);
  if (sh("tc -V") != 0) return "`tc` is not available here";
  return "";
}

// A TCP socket made inside the network namespace ns: the short-lived thread that makes it enters
// ns; the socket stays in ns wherever it is used from. -1 on failure.
int tcpSocketIn(const std::string& ns) {
  int fd = -1;
  std::thread t([&] {
    int nsfd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) return;
    if (setns(nsfd, CLONE_NEWNET) == 0) fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    close(nsfd);
  });
  t.join();
  return fd;
}

sockaddr_in loopbackPort(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// The byte at every offset of a transfer: both ends compute it, so nothing is stored.
uint64_t patternWord(uint64_t i) {
  uint64_t z = i + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}
uint8_t patternByte(uint64_t off) { return uint8_t(patternWord(off / 8) >> (8 * (off % 8))); }

// A source in one namespace: on 127.0.0.1:port it reads an 8-byte size, writes that many
// pattern bytes and closes; one connection at a time until stopped.
class PatternSource {
 public:
  PatternSource(const std::string& ns, uint16_t port) {
    fd_ = tcpSocketIn(ns);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = loopbackPort(port);
    ok = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 16) == 0;
    if (ok) thread_ = std::thread([this] { run(); });
  }
  ~PatternSource() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ok = false;

 private:
  void run() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      uint64_t size = 0;
      size_t got = 0;
      while (got < 8) {
        ssize_t n = read(c, reinterpret_cast<char*>(&size) + got, 8 - got);
        if (n <= 0) break;
        got += size_t(n);
      }
      std::vector<uint8_t> buf(1 << 16);
      for (uint64_t off = 0; got == 8 && off < size;) {
        size_t n = size_t(std::min<uint64_t>(buf.size(), size - off));
        for (size_t i = 0; i < n; i++) buf[i] = patternByte(off + i);
        size_t done = 0;
        while (done < n) {
          ssize_t w = write(c, buf.data() + done, n - done);
          if (w <= 0) break;
          done += size_t(w);
        }
        if (done < n) break;
        off += n;
      }
      close(c);
    }
  }
  int fd_ = -1;
  std::thread thread_;
};

struct Transfer {
  uint64_t received = 0;
  bool corrupted = false;
  uint64_t firstBad = 0;
  double seconds = 0;
  std::string error;
};

// From namespace ns, asks 127.0.0.1:port (the client's listener) for size bytes and checks
// every byte against the pattern. A stall of stallLimit ends the transfer.
Transfer fetch(const std::string& ns, uint16_t port, uint64_t size, std::chrono::seconds stallLimit) {
  Transfer t;
  int fd = tcpSocketIn(ns);
  if (fd < 0) {
    t.error = "socket";
    return t;
  }
  struct timeval tv{long(stallLimit.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto a = loopbackPort(port);
  auto t0 = std::chrono::steady_clock::now();
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || write(fd, &size, 8) != 8) {
    t.error = std::strerror(errno);
    close(fd);
    return t;
  }
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      t.error = errno == EAGAIN ? "stalled" : std::strerror(errno);
      break;
    }
    for (ssize_t i = 0; i < n && !t.corrupted; i++) {
      if (buf[size_t(i)] != patternByte(t.received + uint64_t(i))) {
        t.corrupted = true;
        t.firstBad = t.received + uint64_t(i);
      }
    }
    t.received += uint64_t(n);
    if (t.corrupted) break;
  }
  t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  close(fd);
  return t;
}

class Netns : public testing::Test {
 protected:
  void SetUp() override {
    if (auto why = skipReason(); !why.empty()) GTEST_SKIP() << why;
    std::string id = std::to_string(getpid() % 100000);
    A = "vcA" + id;
    B = "vcB" + id;
    sigA = "vsa" + id;
    sigB = "vsb" + id;
    medA = "vma" + id;
    medB = "vmb" + id;
    std::vector<std::string> cmds{
        "ip netns add " + A,
        "ip netns add " + B,
        "ip link add " + sigA + " type veth peer name " + sigB,
        "ip link add " + medA + " type veth peer name " + medB,
        "ip link set " + sigA + " netns " + A,
        "ip link set " + medA + " netns " + A,
        "ip link set " + sigB + " netns " + B,
        "ip link set " + medB + " netns " + B,
        "ip -n " + A + " addr add 10.201.1.1/24 dev " + sigA,
        "ip -n " + B + " addr add 10.201.1.2/24 dev " + sigB,
        "ip -n " + A + " addr add 10.201.2.1/24 dev " + medA,
        "ip -n " + B + " addr add 10.201.2.2/24 dev " + medB,
        "ip -n " + A + " link set lo up",
        "ip -n " + B + " link set lo up",
        "ip -n " + A + " link set " + sigA + " up",
        "ip -n " + B + " link set " + sigB + " up",
        "ip -n " + A + " link set " + medA + " up",
        "ip -n " + B + " link set " + medB + " up",
    };
    for (auto& c : cmds) ASSERT_EQ(sh(c), 0) << c;
    made = true;
  }

  void TearDown() override {
    host.reset();
    client.reset();
    sig.reset();
    if (made) {
      sh("ip netns del " + A);
      sh("ip netns del " + B);
    }
  }

  std::vector<std::string> in(const std::string& ns) { return {"ip", "netns", "exec", ns}; }

  // Starts the signaling server in A, then the client in A and the host in B.
  void startPair(std::vector<std::string> extra) {
    sig = std::make_unique<SignalServer>(std::vector<std::string>{}, in(A), "10.201.1.1");
    ASSERT_GT(sig->port, 0);
    auto peer = [&](const std::string& ns, const std::string& mode, const std::string& id, const std::string& other) {
      std::vector<std::string> a = in(ns);
      for (auto x : {peerBinary(), std::string("-mode"), mode, std::string("-id"), id, std::string("-peer"), other,
                     std::string("-sig"), sig->url, std::string("-exclude"), std::string("10.201.1.0/24")})
        a.push_back(x);
      a.insert(a.end(), extra.begin(), extra.end());
      return std::make_unique<Child>(a);
    };
    host = peer(B, "host", "office", "laptop");
    client = peer(A, "client", "laptop", "office");
    auto up = client->waitFor(" connection successfuly:", 30000ms);
    ASSERT_TRUE(up) << client->dump() << host->dump();
    ASSERT_TRUE(client->waitFor("Local:  udp 10.201.2.1:", 5000ms)) << client->dump();
    ASSERT_TRUE(client->waitFor("Remote:  udp 10.201.2.2:", 5000ms)) << client->dump();
    EXPECT_EQ(client->count("10.201.1."), 0u) << "the signaling link must not carry ICE";
  }

  // Drops pct % of the UDP datagrams on the media link, in each direction (rules in A's input
  // and output); 0 removes the rules.
  void loss(int pct) {
    sh("ip netns exec " + A + " nft delete table inet vcloss");
    if (pct <= 0) return;
    std::string p = std::to_string(pct);
    std::string rules = "table inet vcloss {\n"
                        " chain in {\n  type filter hook input priority 0; policy accept;\n"
                        "  iifname \"" + medA + "\" meta l4proto udp numgen random mod 100 < " + p + " drop\n }\n"
                        " chain out {\n  type filter hook output priority 0; policy accept;\n"
                        "  oifname \"" + medA + "\" meta l4proto udp numgen random mod 100 < " + p + " drop\n }\n"
                        "}\n";
    std::string file = "/tmp/vcloss-" + std::to_string(getpid()) + ".nft";
    {
      FILE* f = std::fopen(file.c_str(), "w");
      ASSERT_TRUE(f);
      std::fputs(rules.c_str(), f);
      std::fclose(f);
    }
    int rc = sh("ip netns exec " + A + " nft -f " + file);
    std::remove(file.c_str());
    ASSERT_EQ(rc, 0) << rules;
  }

  void media(bool up) { ASSERT_EQ(sh("ip -n " + B + " link set " + medB + (up ? " up" : " down")), 0); }

  static double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

  std::string A, B, sigA, sigB, medA, medB;
  bool made = false;
  std::unique_ptr<SignalServer> sig;
  std::unique_ptr<Child> client, host;
};

}  // namespace

TEST_F(Netns, ThreeSecondFlapIsOneEpisodeAndTheSessionStays) {
  startPair({"-disc", "1s"});
  std::this_thread::sleep_for(1500ms);
  // On a starved machine a 1 s disconnected time-out can fire once before the flap: only what
  // follows the flap is counted.
  const std::string disc = "laptop_t01@office_t01 ICE disconnected, waiting for it to recover";
  size_t disc0 = client->count(disc), rec0 = client->count("ICE recovered"),
         ok0 = client->count(" connection successfuly:");
  media(false);
  std::this_thread::sleep_for(3s);
  media(true);
  auto upAt = Clock::now();
  auto rec = client->waitFor("laptop_t01@office_t01 ICE recovered", 10000ms, rec0 + 1);
  ASSERT_TRUE(rec) << client->dump();
  std::printf("FIGURE recovery after a 3 s link flap: %.0f ms after the link came back\n",
              secs(rec->at - upAt) * 1000);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(client->count(disc) - disc0, 1u) << client->dump();
  EXPECT_EQ(client->count("ICE recovered") - rec0, 1u);
  EXPECT_EQ(client->count("restarting ICE"), 0u);
  EXPECT_EQ(client->count("connection closed"), 0u) << client->dump();
  EXPECT_EQ(client->count(" connection successfuly:") - ok0, 1u) << "the same session reconnects";
}

TEST_F(Netns, OutageBeyondGraceIsHealedByAnICERestart) {
  startPair({"-disc", "1s", "-grace", "2s", "-restart-timeout", "10s"});
  std::this_thread::sleep_for(1500ms);
  media(false);
  auto downAt = Clock::now();
  ASSERT_TRUE(client->waitFor("laptop_t01@office_t01 ICE restart answer applied", 15000ms)) << client->dump()
                                                                                            << host->dump();
  ASSERT_TRUE(host->waitFor("laptop_t01@office_t01 peer restarted ICE, renegotiating", 5000ms)) << host->dump();
  std::this_thread::sleep_for(1s);
  media(true);
  auto upAt = Clock::now();
  auto rec = client->waitFor("laptop_t01@office_t01 ICE recovered", 12000ms);
  ASSERT_TRUE(rec) << client->dump() << host->dump();
  std::printf("FIGURE recovery by ICE restart: %.0f ms after the link came back (%.1f s after it went down)\n",
              secs(rec->at - upAt) * 1000, secs(rec->at - downAt));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(client->count("laptop_t01@office_t01 restarting ICE"), 1u);
  EXPECT_EQ(client->count("connection closed"), 0u) << client->dump();
  EXPECT_EQ(host->count("connection closed"), 0u) << host->dump();
}

TEST_F(Netns, LongOutageRestartsThenBuildsANewSessionWhileTheHeartbeatWaits) {
  // Liveness timeout 2.5 s: without the held silence clock the heartbeat would close the
  // session long before the ICE restart is even tried.
  startPair({"-disc", "1s", "-grace", "2s", "-restart-timeout", "3s", "-status", "2", "-hb", "500ms"});
  std::this_thread::sleep_for(1500ms);
  media(false);
  auto gaveUp = client->waitFor("connection closed: ICE", 20000ms);
  ASSERT_TRUE(gaveUp) << client->dump();
  EXPECT_EQ(client->count("laptop_t01@office_t01 restarting ICE"), 1u) << client->dump();
  EXPECT_EQ(client->count("heartbeat timeout"), 0u) << client->dump();
  auto warn = client->waitFor("ICE did not recover within 3s (ICE state ", 1000ms);
  bool failedAgain = gaveUp->text.find("ICE failed again after restart") != std::string::npos;
  EXPECT_TRUE(warn || failedAgain) << client->dump();
  media(true);
  auto upAt = Clock::now();
  auto again = client->waitFor(" connection successfuly:", 30000ms, 2);
  ASSERT_TRUE(again) << client->dump() << host->dump();
  std::printf("FIGURE new session after a long outage: %.0f ms after the link came back\n", secs(again->at - upAt) * 1000);
  EXPECT_GE(client->count("session ended, reconnecting in"), 1u);
}

TEST_F(Netns, FivePercentLossKeepsTheSession) {
  startPair({});
  loss(5);
  std::this_thread::sleep_for(20s);
  loss(0);
  EXPECT_EQ(client->count("connection closed"), 0u) << client->dump();
  EXPECT_EQ(host->count("connection closed"), 0u) << host->dump();
  EXPECT_EQ(client->count(" connection successfuly:"), client->count("ICE recovered") + 1);
}

// Streams are fully reliable: with a share of the tunnel's datagrams dropped each way, every
// byte of a large transfer arrives, in order, or the stream fails; it is never silently
// missing a piece. Generous ICE and heartbeat time-outs keep the session through the loss.
TEST_F(Netns, LossyLinkCarriesStreamsByteExact) {
  PatternSource source(B, 28888);
  ASSERT_TRUE(source.ok);
  // VC_LOSS_PEER_FLAGS adds flags to both engines (for instance "-retransmits 10" shows what a
  // retransmission limit does to a stream under this loss).
  std::vector<std::string> flags{"-listen", "127.0.0.1:27777", "-target", "127.0.0.1:28888", "-disc", "20s",
                                 "-failed",  "60s",             "-grace",  "30s",             "-status", "300",
                                 "-level",   "3"};
  if (const char* extra = std::getenv("VC_LOSS_PEER_FLAGS")) {
    std::istringstream words(extra);
    for (std::string w; words >> w;) flags.push_back(w);
  }
  startPair(flags);
  auto warm = fetch(A, 27777, 1 << 20, 30s);
  ASSERT_EQ(warm.received, uint64_t(1 << 20)) << warm.error << client->dump() << host->dump();
  ASSERT_FALSE(warm.corrupted);

  // Sizes in KiB. Under this much loss SCTP (like TCP) spends most of its time in
  // retransmission time-outs, so the default sizes keep the test within a couple of minutes;
  // VC_LOSS_KIB="51200,51200" runs the long version.
  struct Case {
    int pct;
    uint64_t kib;
  } cases[] = {{30, 1024}, {50, 64}};
  if (const char* kib = std::getenv("VC_LOSS_KIB")) std::sscanf(kib, "%lu,%lu", &cases[0].kib, &cases[1].kib);
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.pct) + " % loss");
    loss(c.pct);
    uint64_t size = c.kib << 10;
    auto t = fetch(A, 27777, size, 120s);
    loss(0);
    std::printf("FIGURE %d %% loss each way: %lu of %lu KiB in %.1f s (%.1f KB/s)%s%s\n", c.pct,
                (unsigned long)(t.received >> 10), (unsigned long)c.kib, t.seconds, double(t.received) / 1e3 / t.seconds,
                t.error.empty() ? "" : ", ended: ", t.error.c_str());
    std::fflush(stdout);
    EXPECT_FALSE(t.corrupted) << "byte " << t.firstBad << " differs: a hole in the stream";
    EXPECT_NE(t.error, "stalled") << "a stream must arrive or end, not hang" << client->dump() << host->dump();
    if (c.pct <= 30) {
      EXPECT_EQ(t.received, size) << t.error << client->dump() << host->dump();
    } else if (t.received < size) {
      // At 50 % the SCTP association may give up (ten time-outs in a row): the stream then
      // ends early and visibly, which is allowed; a short stream without an end is not.
      EXPECT_TRUE(t.error.empty()) << t.error;
      std::printf("FIGURE at %d %% the stream ended after %lu KiB (association lost: %zu)\n", c.pct,
                  (unsigned long)(t.received >> 10), client->count("association lost") + host->count("association lost"));
    }
  }
}
