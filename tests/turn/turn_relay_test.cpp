// A pair that can only meet through the TURN relay: the test process runs in a network
// namespace of its own (loopback only), where nftables drops on arrival every UDP datagram
// that neither comes from nor goes to coturn (or passes between two of its relay ports), and
// refuses every TCP segment but those of the signaling server, the tunnel's two ends and coturn. Host candidates never reach each other; only relayed
// candidate pairs work. Credentials are fetched from varnel-signal, which mints them for
// coturn with the shared secret.
#include <gtest/gtest.h>
#include <sched.h>

#include <boost/asio.hpp>
#include <cstdlib>
#include <random>

#include "pkg/app.h"
#include "pkg/session.h"
#include "tests/e2e/engine.h"
#include "tests/turn/turn_util.h"

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;
using vctest::within;

namespace {

constexpr int kSigPort = 41000, kTargetPort = 41001, kListenPort = 41002, kTurnPort = 3478;
const std::string kSecret = "b6a1d0f94e3c27a85d1e6f0c9b3a7d42";

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// Enters a fresh network namespace before main() starts any thread (a namespace is per
// thread; every thread and child made later inherits it).
std::string gNamespaceError = [] {
  if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET) failed: needs root");
  if (sh("ip link set lo up") != 0) return std::string("cannot bring lo up in the new namespace");
  // Sockets bound to port 0 get ports below the fixed ones the rules name.
  if (sh("sysctl -q -w net.ipv4.ip_local_port_range='20000 40000'") != 0)
    return std::string("cannot set the namespace's local port range");
  return std::string();
}();

// Filtered where datagrams arrive, not where they leave: a packet dropped on the output hook
// fails its sendmsg() with EPERM, an error no real network gives, and coturn marks a relay
// socket whose send failed as closing and relays nothing more on it. Dropping on the input
// hook makes the blocked paths lose their packets silently, as a firewall on the way would:
// coturn's relayed checks towards host candidates vanish and its allocation keeps working for
// the relay-to-relay path. TCP outside the allowed ports is refused with a reset so that
// ICE-TCP checks fail at once instead of waiting out their connects.
const char* kRelayOnlyRules = R"(table inet vcrelay {
  chain in {
    type filter hook input priority 0; policy accept;
    udp dport 3478 counter accept
    udp sport 3478 counter accept
    udp sport 50000-50999 udp dport 50000-50999 counter accept
    meta l4proto udp counter drop
    tcp dport { 3478, 41000-41999 } accept
    tcp sport { 3478, 41000-41999 } accept
    meta l4proto tcp counter reject with tcp reset
  }
}
)";

// Echoes every connection's bytes back.
class EchoServer {
 public:
  EchoServer() : acc_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), kTargetPort)) {
    thread_ = std::thread([this] {
      for (;;) {
        auto s = std::make_shared<tcp::socket>(io_);
        boost::system::error_code ec;
        acc_.accept(*s, ec);
        if (ec || stop_) return;
        std::lock_guard<std::mutex> l(mu_);
        socks_.push_back(s);
        conns_.emplace_back([s] {
          std::vector<char> buf(65536);
          boost::system::error_code ec;
          for (;;) {
            size_t n = s->read_some(boost::asio::buffer(buf), ec);
            if (ec) break;
            boost::asio::write(*s, boost::asio::buffer(buf.data(), n), ec);
            if (ec) break;
          }
          s->shutdown(tcp::socket::shutdown_send, ec);
        });
      }
    });
  }
  ~EchoServer() {
    stop_ = true;
    boost::system::error_code ec;
    {
      boost::asio::io_context io;
      tcp::socket s(io);
      s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), kTargetPort), ec);
    }
    thread_.join();
    std::lock_guard<std::mutex> l(mu_);
    for (auto& s : socks_) s->shutdown(tcp::socket::shutdown_both, ec);
    for (auto& t : conns_) t.join();
  }

 private:
  boost::asio::io_context io_;
  tcp::acceptor acc_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::shared_ptr<tcp::socket>> socks_;
  std::vector<std::thread> conns_;
};

struct TurnRelay : ::testing::Test {
  void SetUp() override {
    ASSERT_EQ(gNamespaceError, "");
    coturn = std::make_unique<vcturn::Coturn>(dir, kSecret, kTurnPort, 50000, 50999);
    ASSERT_TRUE(coturn->ready) << coturn->proc->dump();
    echo = std::make_unique<EchoServer>();
  }
  void TearDown() override {
    client.Stop();
    host.Stop();
    sh("nft delete table inet vcrelay 2>/dev/null");
  }
  void relayOnly() {
    std::string f = dir.file("rules.nft", kRelayOnlyRules);
    ASSERT_EQ(sh("nft -f " + f), 0);
  }
  // The rules with their counters, for failure messages.
  static std::string rules() {
    std::string out;
    FILE* f = popen("nft list table inet vcrelay 2>&1", "r");
    char b[512];
    while (f && fgets(b, sizeof b, f)) out += b;
    if (f) pclose(f);
    return out;
  }
  void startSignal(const std::string& ttl) {
    std::string toks = dir.file("tokens", "tok-c cli\ntok-h srv\n");
    sig = std::make_unique<vctest::SignalServer>(std::vector<std::string>{
        "-listen", "127.0.0.1:" + std::to_string(kSigPort), "-tokens", toks, "-turn-secret-file",
        dir.file("secret", kSecret + "\n"), "-turn-url", coturn->url(), "-turn-ttl", ttl});
    ASSERT_EQ(sig->port, kSigPort) << sig->proc->dump();
  }
  void startPair(int count = 1) {
    csink = vctest::loopbackEngine(client, "cli");
    hsink = vctest::loopbackEngine(host, "srv");
    client.Token = "tok-c";
    host.Token = "tok-h";
    // Relayed pairs are the last ones ICE checks, after every host pair has timed out.
    for (vc::App* a : {&client, &host}) {
      a->ICEConnectTimeout = 30s;
      a->ICERestartTimeout = 30s;
      a->ICEFailedTimeout = 30s;
    }
    client.SetConfig("client", "cli", "srv", "", "127.0.0.1:" + std::to_string(kListenPort), sig->url, count, "client");
    host.SetConfig("host", "srv", "cli", "127.0.0.1:" + std::to_string(kTargetPort), "", sig->url, count, "client");
    ASSERT_FALSE(host.Launch());
    ASSERT_FALSE(client.Launch());
  }
  static std::shared_ptr<vc::session> current(vc::App& a, size_t i = 0) {
    auto c = a.configsSnapshot().at(i);
    auto s = c->st.cur.load();
    return s && s->isConnected() && !s->ctx.done() ? s : nullptr;
  }
  static vc::selectedPair pairOf(const std::shared_ptr<vc::session>& s) {
    std::lock_guard<std::mutex> l(s->pairMu);
    return s->pair;
  }
  bool bothConnected(std::chrono::milliseconds limit) {
    return within([&] { return current(client) && current(host); }, limit);
  }
  // Sends n bytes through the tunnel and reads them back from the echo target.
  void roundTrip(size_t n) {
    std::vector<uint8_t> data(n);
    std::mt19937_64 rng(7);
    for (auto& b : data) b = uint8_t(rng());
    boost::asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), kListenPort));
    std::thread writer([&] {
      boost::system::error_code ec;
      boost::asio::write(s, boost::asio::buffer(data), ec);
      EXPECT_FALSE(ec) << ec.message();
    });
    std::vector<uint8_t> back(n);
    boost::system::error_code ec;
    // The socket times out rather than hang if the tunnel stalls.
    timeval tv{120, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    size_t got = boost::asio::read(s, boost::asio::buffer(back), ec);
    writer.join();
    ASSERT_EQ(got, n) << ec.message();
    EXPECT_TRUE(back == data) << "bytes differ";
  }

  vcturn::TempDir dir;
  std::unique_ptr<vcturn::Coturn> coturn;
  std::unique_ptr<EchoServer> echo;
  std::unique_ptr<vctest::SignalServer> sig;
  vc::App client, host;
  std::shared_ptr<vctest::Sink> csink, hsink;
};

TEST_F(TurnRelay, PairThroughRelayCarries20MBExactly) {
  relayOnly();
  startSignal("10m");
  startPair();
  ASSERT_TRUE(bothConnected(90s)) << csink->dump() << hsink->dump() << coturn->proc->dump() << rules();
  auto cp = pairOf(current(client)), hp = pairOf(current(host));
  EXPECT_EQ(cp.localType, "relay") << cp.localAddr << " -> " << cp.remoteAddr;
  EXPECT_EQ(hp.localType, "relay") << hp.localAddr << " -> " << hp.remoteAddr;
  EXPECT_EQ(cp.remoteType, "relay");
  // The first session of each side was made with the fetched credentials and connected.
  EXPECT_EQ(client.configsSnapshot().at(0)->st.attempts.load(), 1u);
  EXPECT_EQ(host.configsSnapshot().at(0)->st.attempts.load(), 1u);
  auto t0 = std::chrono::steady_clock::now();
  roundTrip(20 << 20);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("20 MiB each way through coturn in %.2f s (%.1f MiB/s per direction)\n", secs, 20 / secs);
  EXPECT_GE(csink->count("TURN credentials for cli fetched from " + sig->url), 1u);
  EXPECT_GE(hsink->count("TURN credentials for srv fetched from " + sig->url), 1u);
}

TEST_F(TurnRelay, RelayedSessionClosedAtExpiryAndRebuilt) {
  relayOnly();
  startSignal("12s");
  startPair();
  ASSERT_TRUE(bothConnected(90s)) << csink->dump() << hsink->dump() << coturn->proc->dump() << rules();
  auto first = current(client);
  ASSERT_EQ(pairOf(first).localType, "relay");
  // Refreshed before expiry; then whichever side's credentials run out first closes its
  // relayed session, and the loop builds a new one with the fresh credentials.
  ASSERT_TRUE(csink->waitFor("[DEBUG] TURN credentials for cli refreshed (valid 12s)", 30s)) << csink->dump();
  std::string closing = "relayed through TURN with expired credentials, reconnecting with fresh ones";
  ASSERT_TRUE(within([&] { return csink->count(closing) + hsink->count(closing) > 0; }, 30s))
      << csink->dump() << hsink->dump();
  std::string again = "TURN credentials expired, reconnecting immediately";
  EXPECT_TRUE(within([&] { return csink->count(again) + hsink->count(again) > 0; }, 10s));
  ASSERT_TRUE(within([&] { auto s = current(client); return s && s != first && current(host); }, 60s))
      << csink->dump() << hsink->dump();
  EXPECT_EQ(pairOf(current(client)).localType, "relay");
  roundTrip(1 << 20);
}

TEST_F(TurnRelay, DirectSessionOutlivesItsCredentials) {
  startSignal("5s");
  // Both connections' sessions are made with the credentials; the second one is watched.
  startPair(2);
  ASSERT_TRUE(within([&] { return current(client, 1) && current(host, 1); }, 60s)) << csink->dump() << hsink->dump();
  auto first = current(client, 1);
  ASSERT_FALSE(first->turnExpiry.isZero());  // made with fetched credentials
  auto p = pairOf(first);
  ASSERT_NE(p.localType, "relay");
  // Wait well past the lifetime of the credentials the session was made with.
  ASSERT_TRUE(csink->waitFor("[DEBUG] TURN credentials for cli refreshed (valid 5s)", 20s, 2));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(current(client, 1), first);
  EXPECT_EQ(csink->count("relayed through TURN with expired credentials"), 0u);
  EXPECT_EQ(hsink->count("relayed through TURN with expired credentials"), 0u);
  roundTrip(1 << 20);
}

}  // namespace
