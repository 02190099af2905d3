// The engine's shared ICE sockets: the UDP port and the ICE-TCP listener that the start opens,
// what it logs, how a port in use ends or does not end the start, what the teardown frees, and
// a pair of engines whose peer connections all go through them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/listener.h"
#include "pkg/session.h"
#include "pkg/webrtc.h"
#include "rtc/ice_mux.h"
#include "tests/pkg/signaling/fixture.h"

using namespace vc;
using namespace std::chrono_literals;

namespace {

// A socket of the test's own, closed with the object.
struct Sock {
  int fd = -1;
  Sock() = default;
  explicit Sock(int f) : fd(f) {}
  Sock(Sock&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Sock& operator=(Sock&& o) noexcept {
    reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Sock() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  explicit operator bool() const { return fd >= 0; }
};

bool haveIPv6Loopback() {
  Sock s(::socket(AF_INET6, SOCK_DGRAM, 0));
  if (!s) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  return ::bind(s.fd, (sockaddr*)&a, sizeof a) == 0;
}

// Binds type on ip:port ("0.0.0.0", "127.0.0.1", "::", "::1"); a TCP socket also listens.
// Nothing is set that would let another socket share the port.
Sock bindOn(int type, const std::string& ip, uint16_t port) {
  bool v6 = ip.find(':') != std::string::npos;
  Sock s(::socket(v6 ? AF_INET6 : AF_INET, type, 0));
  if (!s) return s;
  int rc;
  if (v6) {
    int off = 0;
    ::setsockopt(s.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr);
    rc = ::bind(s.fd, (sockaddr*)&a, sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    rc = ::bind(s.fd, (sockaddr*)&a, sizeof a);
  }
  if (rc != 0 || (type == SOCK_STREAM && ::listen(s.fd, 16) != 0)) s.reset();
  return s;
}

uint16_t portOf(const Sock& s) {
  sockaddr_storage a{};
  socklen_t n = sizeof a;
  ::getsockname(s.fd, (sockaddr*)&a, &n);
  return ntohs(a.ss_family == AF_INET6 ? ((sockaddr_in6*)&a)->sin6_port : ((sockaddr_in*)&a)->sin_port);
}

// A port that is free for type on every address just now.
uint16_t freePort(int type) {
  Sock s = bindOn(type, "::", 0);
  if (!s) s = bindOn(type, "0.0.0.0", 0);
  EXPECT_TRUE(s);
  return portOf(s);
}

// Whether the port can be bound for type on every address (nothing of the engine holds it).
bool portIsFree(int type, uint16_t port) {
  Sock s = bindOn(type, "::", port);
  if (!s) s = bindOn(type, "0.0.0.0", port);
  return bool(s);
}

// The ICE-TCP listener's socket is closed on the ICE I/O thread just after close() returns:
// a bounded wait for that.
bool tcpPortFreed(uint16_t port) {
  return vctest::eventually([&] { return portIsFree(SOCK_STREAM, port); }, std::chrono::milliseconds(2000));
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// An engine for single-machine runs: loopback ICE only, no STUN server, its lines kept.
std::shared_ptr<vctest::LogSink> loopbackApp(App& a) { return vctest::attachLog(a, 4); }

size_t connectedSessions(App& a) {
  size_t n = 0;
  for (auto& c : a.configsSnapshot()) {
    auto s = c->st.cur.load();
    if (s && s->isConnected() && !s->ctx.done()) n++;
  }
  return n;
}

std::string dump(vctest::LogSink& l) {
  std::string s;
  for (auto& x : l.all()) s += x + "\n";
  return s;
}

// Echoes every connection's bytes back until the peer closes; bounded by receive time-outs.
class EchoServer {
 public:
  EchoServer() : ln_(bindOn(SOCK_STREAM, "127.0.0.1", 0)) {
    timeval tv{1, 0};
    ::setsockopt(ln_.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    th_ = std::thread([this] {
      while (!stop_) {
        int fd = ::accept(ln_.fd, nullptr, nullptr);
        if (fd < 0) continue;
        conns_.emplace_back([fd] {
          Sock c(fd);
          timeval tv{30, 0};
          ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          char buf[65536];
          for (;;) {
            ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            if (::send(c.fd, buf, size_t(n), MSG_NOSIGNAL) != n) break;
          }
        });
      }
    });
  }
  ~EchoServer() {
    stop_ = true;
    th_.join();
    for (auto& t : conns_) t.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(portOf(ln_)); }

 private:
  Sock ln_;
  std::atomic<bool> stop_{false};
  std::thread th_;
  std::vector<std::thread> conns_;
};

std::vector<uint8_t> pattern(size_t n, uint64_t seed) {
  std::vector<uint8_t> b(n);
  uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& x : b) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    x = uint8_t(s >> 56);
  }
  return b;
}

// Sends data through the TCP address and returns what comes back (the host side echoes).
std::vector<uint8_t> roundTrip(uint16_t port, const std::vector<uint8_t>& data) {
  Sock c = Sock(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(c.fd, (sockaddr*)&a, sizeof a) != 0) return {};
  timeval tv{30, 0};
  ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::thread writer([&] {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(c.fd, data.data() + off, std::min<size_t>(16384, data.size() - off), MSG_NOSIGNAL);
      if (n <= 0) break;
      off += size_t(n);
    }
  });
  std::vector<uint8_t> back;
  char buf[65536];
  while (back.size() < data.size()) {
    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    back.insert(back.end(), buf, buf + n);
  }
  writer.join();
  return back;
}

}  // namespace

// The host has the shared UDP port and an ICE-TCP listener, the client a shared UDP port of its
// own and an ICE-TCP port that something else holds: the client warns and runs on, every peer
// connection of both goes through the shared UDP ports, bytes cross byte-exact, and after Stop
// the ports are free again.
TEST(SharedICEPorts, PairConnectsThroughSharedPortsAndStopFreesThem) {
  vctest::SigServer sig;
  EchoServer echo;
  App client, host;
  auto clog = loopbackApp(client);
  auto hlog = loopbackApp(host);
  uint16_t hostUDP = freePort(SOCK_DGRAM), hostTCP = freePort(SOCK_STREAM), clientUDP = freePort(SOCK_DGRAM);
  Sock taken = bindOn(SOCK_STREAM, "::", 0);
  if (!taken) taken = bindOn(SOCK_STREAM, "0.0.0.0", 0);
  ASSERT_TRUE(taken);
  uint16_t clientTCP = portOf(taken);
  host.ICEUDPPort = hostUDP;
  host.ICETCPPort = hostTCP;
  client.ICEUDPPort = clientUDP;
  client.ICETCPPort = clientTCP;
  client.SetConfig("client", "laptop", "office", "", "127.0.0.1:0", sig.url(), 2, "client");
  host.SetConfig("host", "office", "laptop", echo.addr(), "", sig.url(), 2, "client");

  ASSERT_FALSE(host.Launch());
  ASSERT_FALSE(client.Launch());
  EXPECT_TRUE(hlog->contains("ICE: all peer connections use UDP port " + std::to_string(hostUDP))) << dump(*hlog);
  EXPECT_TRUE(clog->contains("ICE: all peer connections use UDP port " + std::to_string(clientUDP)));
  std::string warnLine = "[WARN] failed to start ICE-TCP mux listener on port " + std::to_string(clientTCP) + ": ";
  size_t warned = 0;
  for (auto& l : clog->all()) warned += l.rfind(warnLine, 0) == 0 && l.size() > warnLine.size();
  EXPECT_EQ(warned, 1u) << dump(*clog);
  EXPECT_FALSE(hlog->contains("failed to start ICE-TCP mux listener"));
  EXPECT_FALSE(client.sharedTCPMux());
  ASSERT_TRUE(host.sharedTCPMux());
  EXPECT_EQ(host.sharedTCPMux()->port(), hostTCP);
  ASSERT_TRUE(host.sharedUDPMux());
  EXPECT_EQ(host.sharedUDPMux()->port(), hostUDP);
  for (auto& a : host.sharedUDPMux()->addresses()) EXPECT_TRUE(endsWith(a, ":" + std::to_string(hostUDP))) << a;

  ASSERT_TRUE(vctest::eventually([&] { return connectedSessions(client) == 2 && connectedSessions(host) == 2; }, 60s))
      << dump(*clog) << dump(*hlog);
  for (auto [a, port] : {std::pair<App*, uint16_t>{&client, clientUDP}, {&host, hostUDP}}) {
    for (auto& c : a->configsSnapshot()) {
      auto s = c->st.cur.load();
      ASSERT_TRUE(s);
      auto sel = s->selected();
      EXPECT_TRUE(endsWith(sel.localAddr, ":" + std::to_string(port))) << c->channelName << " uses " << sel.localAddr;
    }
  }

  // Two TCP connections at once through the client's listener to the host's echo target.
  auto ln = client.listenerFor("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::vector<uint8_t> d1 = pattern(768 * 1024, 1), d2 = pattern(512 * 1024 + 17, 2);
  std::vector<uint8_t> b1, b2;
  std::thread t1([&] { b1 = roundTrip(ln->port(), d1); });
  std::thread t2([&] { b2 = roundTrip(ln->port(), d2); });
  t1.join();
  t2.join();
  EXPECT_EQ(b1.size(), d1.size());
  EXPECT_TRUE(b1 == d1) << "first stream not byte-exact";
  EXPECT_EQ(b2.size(), d2.size());
  EXPECT_TRUE(b2 == d2) << "second stream not byte-exact";

  client.Stop();
  host.Stop();
  EXPECT_FALSE(host.sharedUDPMux());
  EXPECT_FALSE(host.sharedTCPMux());
  EXPECT_FALSE(client.sharedUDPMux());
  EXPECT_TRUE(portIsFree(SOCK_DGRAM, hostUDP));
  EXPECT_TRUE(portIsFree(SOCK_DGRAM, clientUDP));
  EXPECT_TRUE(tcpPortFreed(hostTCP));
}

// A shared UDP port that another socket holds fails the start with the port in the message;
// the ICE-TCP listener opened before it is closed again and no service is left running. Once
// the port is free the same instance starts.
TEST(SharedICEPorts, UDPPortInUseFailsStartAndLeavesNothingOpen) {
  App app;
  auto log = loopbackApp(app);
  Sock holder = bindOn(SOCK_DGRAM, "127.0.0.1", 0);
  ASSERT_TRUE(holder);
  uint16_t udp = portOf(holder), tcp = freePort(SOCK_STREAM);
  app.ICEUDPPort = udp;
  app.ICETCPPort = tcp;
  app.SetConfig("client", "laptop", "office", "", "127.0.0.1:0", "http://127.0.0.1:9", 1, "client");

  Error err = app.Launch();
  ASSERT_TRUE(err);
  std::string want = "ICE UDP port " + std::to_string(udp) + ": ";
  EXPECT_EQ(err.message().rfind(want, 0), 0u) << err.message();
  EXPECT_NE(err.message().find("127.0.0.1:" + std::to_string(udp)), std::string::npos) << err.message();
  EXPECT_NE(err.message().find("in use"), std::string::npos) << err.message();
  EXPECT_FALSE(app.isRunning());
  EXPECT_FALSE(app.sharedUDPMux());
  EXPECT_FALSE(app.sharedTCPMux());
  EXPECT_FALSE(app.listenerFor("127.0.0.1:0"));
  EXPECT_TRUE(tcpPortFreed(tcp));
  EXPECT_FALSE(log->contains("ICE: all peer connections use UDP port"));
  EXPECT_FALSE(log->contains("V-Varnel"));

  holder.reset();
  ASSERT_FALSE(app.Launch());
  EXPECT_TRUE(log->contains("ICE: all peer connections use UDP port " + std::to_string(udp)));
  EXPECT_TRUE(app.sharedUDPMux());
  EXPECT_TRUE(app.sharedTCPMux());
  app.Stop();
  EXPECT_TRUE(portIsFree(SOCK_DGRAM, udp));
  EXPECT_TRUE(tcpPortFreed(tcp));
}

// A client listener that cannot be opened fails the start after the shared sockets were made:
// they are closed again.
TEST(SharedICEPorts, ListenerFailureClosesTheSharedSockets) {
  App app;
  loopbackApp(app);
  Sock busy = bindOn(SOCK_STREAM, "127.0.0.1", 0);
  ASSERT_TRUE(busy);
  uint16_t udp = freePort(SOCK_DGRAM), tcp = freePort(SOCK_STREAM);
  app.ICEUDPPort = udp;
  app.ICETCPPort = tcp;
  app.SetConfig("client", "laptop", "office", "", "127.0.0.1:" + std::to_string(portOf(busy)), "http://127.0.0.1:9",
                1, "client");
  Error err = app.Launch();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().find("ICE"), std::string::npos) << err.message();
  EXPECT_FALSE(app.isRunning());
  EXPECT_TRUE(portIsFree(SOCK_DGRAM, udp));
  EXPECT_TRUE(tcpPortFreed(tcp));
}

// Which local addresses get a socket of the shared set, by the candidate settings.
TEST(SharedICEPorts, UDPSocketSetFollowsTheCandidateSettings) {
  bool v6 = haveIPv6Loopback();
  struct Case {
    const char* name;
    bool loopbackOnly, includeLoopback;
    std::vector<std::string> exclude;
    std::vector<std::string> want;  // exactly these ("ip:" + port appended); empty: an error
    std::vector<std::string> absent;  // none of these among many
  } cases[] = {
      {"loopback only", true, false, {}, v6 ? std::vector<std::string>{"127.0.0.1", "[::1]"} : std::vector<std::string>{"127.0.0.1"}, {}},
      {"loopback only, IPv4 excluded", true, false, {"127.0.0.0/8"}, v6 ? std::vector<std::string>{"[::1]"} : std::vector<std::string>{}, {}},
      {"loopback only, mapped ::1 and 127.0.0.1 excluded", true, false, {"::1", "::ffff:127.0.0.1"}, {}, {}},
      {"loopback included", false, true, {}, {}, {}},
      {"no loopback", false, false, {}, {}, {"127.0.0.1", "[::1]"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    App app;
    app.iceLoopbackOnly = c.loopbackOnly;
    app.includeLoopbackICE = c.includeLoopback;
    app.ICEExcludeIPs = c.exclude;
    uint16_t port = freePort(SOCK_DGRAM);
    auto [mux, err] = app.newICEUDPMux(port);
    std::string p = ":" + std::to_string(port);
    if (c.loopbackOnly) {
      if (c.want.empty()) {
        EXPECT_TRUE(err);
        EXPECT_FALSE(mux);
        continue;
      }
      ASSERT_FALSE(err) << err.message();
      std::vector<std::string> want;
      for (auto& w : c.want) want.push_back(w + p);
      auto got = mux->addresses();
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want);
      continue;
    }
    // The machine's other addresses are whatever it has; only the loopback ones are known.
    if (err) {
      EXPECT_FALSE(c.includeLoopback) << err.message();  // a machine with loopback only
      continue;
    }
    auto got = mux->addresses();
    for (auto& a : got) EXPECT_TRUE(endsWith(a, p)) << a;
    bool has127 = std::find(got.begin(), got.end(), "127.0.0.1" + p) != got.end();
    EXPECT_EQ(has127, c.includeLoopback);
    for (auto& a : c.absent) EXPECT_EQ(std::find(got.begin(), got.end(), a + p), got.end()) << a;
  }
}

// The exclude list's parse error comes back from the socket set unchanged, and the start
// refuses the list before any socket is made.
TEST(SharedICEPorts, BadExcludeListIsReportedOnce) {
  App app;
  auto log = loopbackApp(app);
  app.ICEExcludeIPs = {"10.0.0.0/33"};
  auto [mux, err] = app.newICEUDPMux(freePort(SOCK_DGRAM));
  EXPECT_FALSE(mux);
  EXPECT_EQ(err.message(), "ice exclude list: \"10.0.0.0/33\" is neither a CIDR nor an IP address");
  uint16_t udp = freePort(SOCK_DGRAM);
  app.ICEUDPPort = udp;
  Error start = app.Launch();
  EXPECT_EQ(start.message(), "ice exclude list: \"10.0.0.0/33\" is neither a CIDR nor an IP address");
  EXPECT_TRUE(portIsFree(SOCK_DGRAM, udp));
}

// Peer connections of a running instance get its shared sockets; without them none.
TEST(SharedICEPorts, PeerConnectionSettingsCarryTheSharedSockets) {
  App app;
  loopbackApp(app);
  auto [plain, e0] = peerConnectionSettings(app);
  ASSERT_FALSE(e0);
  EXPECT_FALSE(plain.udpMux);
  EXPECT_FALSE(plain.tcpMux);

  app.ICEUDPPort = freePort(SOCK_DGRAM);
  app.ICETCPPort = freePort(SOCK_STREAM);
  ASSERT_FALSE(app.Launch());
  auto [st, err] = peerConnectionSettings(app);
  ASSERT_FALSE(err);
  EXPECT_EQ(st.udpMux, app.sharedUDPMux());
  EXPECT_EQ(st.tcpMux, app.sharedTCPMux());
  EXPECT_TRUE(st.udpMux && st.tcpMux);
  app.Stop();

  // Only the ICE-TCP listener.
  app.ICEUDPPort.reset();
  ASSERT_TRUE(tcpPortFreed(*app.ICETCPPort));
  ASSERT_FALSE(app.Launch());
  auto [tcpOnly, e2] = peerConnectionSettings(app);
  ASSERT_FALSE(e2);
  EXPECT_FALSE(tcpOnly.udpMux);
  EXPECT_TRUE(tcpOnly.tcpMux);
  app.Stop();
}
