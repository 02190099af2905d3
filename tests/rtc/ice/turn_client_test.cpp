// The TURN client against a real coturn on loopback (a static long-term user), with a plain UDP
// socket as the peer behind the relay.
#include "rtc/ice/turn_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "rtc/ice/udp_conn.h"
#include "tests/e2e/proc.h"
#include "tests/rtc/ice/io_fixture.h"

namespace {

using namespace icetest;
using boost::asio::ip::make_address;
using vc::rtc::ice::TurnConfig;
using vc::rtc::ice::TurnConn;
using vc::rtc::ice::TurnTransport;
using vc::rtc::ice::UDPConn;

const Endpoint kLoopback(make_address("127.0.0.1"), 0);

// A port free for both UDP and TCP on 127.0.0.1 (bound and released).
uint16_t freePort() {
  asio::io_context io;
  for (int i = 0; i < 50; i++) {
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(make_address("127.0.0.1"), 0));
    uint16_t p = a.local_endpoint().port();
    a.close();
    boost::system::error_code ec;
    asio::ip::udp::socket u(io);
    u.open(asio::ip::udp::v4());
    u.bind(asio::ip::udp::endpoint(make_address("127.0.0.1"), p), ec);
    if (!ec) return p;
  }
  return 0;
}

// coturn on 127.0.0.1 (UDP and TCP on one port) with the user alice:wonderland; extra lines
// of configuration shorten lifetimes.
class Coturn {
 public:
  explicit Coturn(const std::string& extra = "") {
    char tmpl[] = "/tmp/vcturnclient-XXXXXX";
    dir_ = mkdtemp(tmpl);
    port = freePort();
    // Relay ports from a range of this process's own, so parallel tests do not meet.
    int base = 40000 + (getpid() % 200) * 50;
    std::string conf = "listening-ip=127.0.0.1\nrelay-ip=127.0.0.1\nlistening-port=" + std::to_string(port) +
                       "\nmin-port=" + std::to_string(base) + "\nmax-port=" + std::to_string(base + 49) +
                       "\nlt-cred-mech\nuser=alice:wonderland\nrealm=varnel.test\nallow-loopback-peers\n"
                       "no-tls\nno-dtls\nno-cli\nno-multicast-peers\nsimple-log\n" +
                       std::string(getenv("VC_TURN_VERBOSE") ? "verbose\n" : "") + extra + "\nuserdb=" + dir_ +
                       "/turndb\npidfile=" + dir_ + "/turnserver.pid\n";
    std::string path = dir_ + "/turnserver.conf";
    std::ofstream(path) << conf;
    proc_ = std::make_unique<vctest::Child>(
        std::vector<std::string>{"/usr/bin/turnserver", "-c", path, "--log-file", "stdout"});
    ready = waitReady();
  }
  ~Coturn() {
    proc_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Endpoint server() const { return Endpoint(make_address("127.0.0.1"), port); }
  std::string log() { return proc_->dump(); }

  uint16_t port = 0;
  bool ready = false;

 private:
  bool waitReady() {
    // Ready once it answers a STUN binding request.
    auto end = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < end) {
      std::string cmd = "timeout 3 turnutils_stunclient -p " + std::to_string(port) + " 127.0.0.1 2>&1";
      FILE* f = popen(cmd.c_str(), "r");
      std::string out;
      char b[512];
      while (f && fgets(b, sizeof b, f)) out += b;
      if (f) pclose(f);
      if (out.find("reflexive addr") != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  std::string dir_;
  std::unique_ptr<vctest::Child> proc_;
};

TurnConfig config(const Coturn& turn, TurnTransport t, std::string password = "wonderland") {
  TurnConfig c;
  c.server = turn.server();
  c.transport = t;
  c.username = "alice";
  c.password = std::move(password);
  c.local = kLoopback;
  return c;
}

std::pair<vc::Error, std::shared_ptr<TurnConn>> allocateWait(IO& io, TurnConfig cfg) {
  std::promise<std::pair<vc::Error, std::shared_ptr<TurnConn>>> p;
  auto f = p.get_future();
  TurnConn::allocate(io.ex(), std::move(cfg),
                     [&p](vc::Error err, std::shared_ptr<TurnConn> c) { p.set_value({err, std::move(c)}); });
  if (f.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "allocate did not finish";
    return {vc::newError("timeout"), nullptr};
  }
  return f.get();
}

template <class F>
vc::Error waitDone(F&& start) {
  auto p = std::make_shared<std::promise<vc::Error>>();
  auto f = p->get_future();
  start([p](vc::Error err) { p->set_value(err); });
  if (f.wait_for(30s) != std::future_status::ready) return vc::newError("did not finish");
  return f.get();
}

vc::Error bindWait(TurnConn& c, const Endpoint& peer) {
  return waitDone([&](auto done) { c.bindChannel(peer, [done](vc::Error err, uint16_t) { done(err); }); });
}

// Sends n numbered datagrams from `from` to `to` and checks that `rx` gets every one of them,
// byte-exact, from `expectFrom`.
void exchange(PacketConn& from, const Endpoint& to, Collector& rx, const Endpoint& expectFrom, uint32_t n,
              size_t size, const std::string& what) {
  SCOPED_TRACE(what);
  rx.take();
  // In batches of 10, each waited for: a datagram service may drop bursts (coturn drops what
  // it cannot write to a TCP client at once), and that is not what this checks.
  for (uint32_t first = 0; first < n; first += 10) {
    PacketBatch b;
    uint32_t end = std::min(n, first + 10);
    for (uint32_t i = first; i < end; i++) b.add(to, pattern(i, size));
    auto [err, sent] = sendWait(from, std::move(b));
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(sent, end - first);
    ASSERT_EQ(rx.waitFor(end), end);
  }
  std::multiset<std::vector<uint8_t>> want, got;
  for (uint32_t i = 0; i < n; i++) want.insert(pattern(i, size));
  for (auto& d : rx.take()) {
    EXPECT_EQ(d.from, expectFrom);
    got.insert(std::move(d.data));
  }
  EXPECT_TRUE(got == want) << "the datagrams differ from those sent";
}

struct Relay {
  std::shared_ptr<TurnConn> turn;
  std::shared_ptr<UDPConn> peer;
  std::shared_ptr<Collector> atClient, atPeer;
};

Relay open(IO& io, TurnConfig cfg) {
  Relay r;
  auto [err, conn] = allocateWait(io, std::move(cfg));
  EXPECT_FALSE(err) << err.message();
  if (!conn) return r;
  r.turn = conn;
  EXPECT_FALSE(UDPConn::listen(io.ex(), kLoopback, r.peer));
  r.atClient = Collector::start(r.turn);
  r.atPeer = Collector::start(r.peer);
  return r;
}

struct Case {
  const char* name;
  TurnTransport transport;
  bool channel;
};

class TurnRelay : public ::testing::TestWithParam<Case> {};

// Allocate, then datagrams both ways through the relay: by permission and Send/Data
// indications, or through a bound channel as ChannelData.
TEST_P(TurnRelay, CarriesDatagramsBothWays) {
  const Case c = GetParam();
  Coturn turn;
  ASSERT_TRUE(turn.ready) << turn.log();
  IO io;
  auto cfg = config(turn, c.transport);
  cfg.channels = c.channel;
  Relay r = open(io, cfg);
  ASSERT_TRUE(r.turn) << turn.log();
  Endpoint relayed = r.turn->relayedAddr();
  EXPECT_EQ(relayed.address(), make_address("127.0.0.1"));
  EXPECT_NE(relayed.port(), turn.port);
  EXPECT_EQ(r.turn->localAddr(), relayed);
  EXPECT_EQ(r.turn->mappedAddr().address(), make_address("127.0.0.1"));
  EXPECT_GT(r.turn->lifetime(), 0u);
  Endpoint peer = r.peer->localAddr();

  if (c.channel) {
    ASSERT_FALSE(bindWait(*r.turn, peer));
  }
  // The first datagrams wait for the permission the client makes on its own.
  exchange(*r.turn, peer, *r.atPeer, relayed, 50, 1200, "client to peer");
  exchange(*r.peer, relayed, *r.atClient, peer, 50, 1200, "peer to client");
  // Sizes at the edges of the padding: ChannelData over TCP pads to 4.
  for (size_t size : {1, 2, 3, 4, 5, 1399}) {
    exchange(*r.turn, peer, *r.atPeer, relayed, 3, size, "to peer, size " + std::to_string(size));
    exchange(*r.peer, relayed, *r.atClient, peer, 3, size, "to client, size " + std::to_string(size));
  }
  auto k = r.turn->counters();
  if (c.channel) {
    EXPECT_EQ(k.sendIndications, 0u);
    EXPECT_EQ(k.channelDataOut, 68u);
    EXPECT_EQ(k.channelDataIn, 68u);
    EXPECT_EQ(k.channelBinds, 1u);
  } else {
    EXPECT_EQ(k.sendIndications, 68u);
    EXPECT_EQ(k.dataIndications, 68u);
    EXPECT_EQ(k.channelDataOut + k.channelDataIn + k.channelBinds, 0u);
  }
  EXPECT_EQ(k.permissions, c.channel ? 0u : 1u);  // a channel binding brings its permission
  EXPECT_EQ(k.dropped, 0u);
  EXPECT_FALSE(waitDone([&](auto done) { r.turn->close(done); }));
}

INSTANTIATE_TEST_SUITE_P(Transports, TurnRelay,
                         ::testing::Values(Case{"udp_indications", TurnTransport::UDP, false},
                                           Case{"udp_channel", TurnTransport::UDP, true},
                                           Case{"tcp_indications", TurnTransport::TCP, false},
                                           Case{"tcp_channel", TurnTransport::TCP, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Sending on its own binds a channel after the first Send indications, and later datagrams
// take it.
TEST(TurnClient, SendingBindsAChannel) {
  Coturn turn;
  ASSERT_TRUE(turn.ready) << turn.log();
  IO io;
  Relay r = open(io, config(turn, TurnTransport::UDP));
  ASSERT_TRUE(r.turn);
  Endpoint peer = r.peer->localAddr();
  exchange(*r.turn, peer, *r.atPeer, r.turn->relayedAddr(), 5, 100, "first");
  auto end = std::chrono::steady_clock::now() + 5s;
  while (r.turn->counters().channelBinds == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(r.turn->counters().channelBinds, 1u);
  uint64_t before = r.turn->counters().channelDataOut;
  exchange(*r.turn, peer, *r.atPeer, r.turn->relayedAddr(), 5, 100, "after the bind");
  EXPECT_EQ(r.turn->counters().channelDataOut, before + 5);
  EXPECT_EQ(r.turn->counters().dropped, 0u);
}

// Only peers the client made a permission for get through, and a permission the server
// refuses is an error with its reason while the datagrams waiting for it are dropped.
TEST(TurnClient, PermissionsDecideWhoGetsThrough) {
  Coturn turn("denied-peer-ip=127.0.0.3");
  ASSERT_TRUE(turn.ready) << turn.log();
  IO io;
  auto cfg = config(turn, TurnTransport::UDP);
  cfg.channels = false;
  Relay r = open(io, cfg);
  ASSERT_TRUE(r.turn);
  std::mutex mu;
  std::vector<std::string> errors;
  r.turn->onError([&](vc::Error e) {
    std::lock_guard l(mu);
    errors.push_back(e.message());
  });
  Endpoint relayed = r.turn->relayedAddr();
  exchange(*r.turn, r.peer->localAddr(), *r.atPeer, relayed, 3, 100, "permitted peer");

  // Another IP: nothing passes until the client makes a permission for it.
  std::shared_ptr<UDPConn> other;
  ASSERT_FALSE(UDPConn::listen(io.ex(), Endpoint(make_address("127.0.0.2"), 0), other));
  auto atOther = Collector::start(other);
  PacketBatch b;
  b.add(relayed, pattern(1, 50));
  sendWait(*other, std::move(b));
  EXPECT_EQ(r.atClient->waitFor(1, 500ms), 0u);
  ASSERT_FALSE(waitDone([&](auto done) { r.turn->createPermission(make_address("127.0.0.2"), done); }));
  exchange(*other, relayed, *r.atClient, other->localAddr(), 3, 100, "after its permission");

  // A refused permission: the reason reaches onError, the queued datagrams are dropped.
  PacketBatch denied;
  for (uint32_t i = 0; i < 4; i++) denied.add(Endpoint(make_address("127.0.0.3"), 9), pattern(i, 10));
  sendWait(*r.turn, std::move(denied));
  auto end = std::chrono::steady_clock::now() + 5s;
  while (r.turn->counters().dropped < 4 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(r.turn->counters().dropped, 4u);
  EXPECT_EQ(waitDone([&](auto done) { r.turn->createPermission(make_address("127.0.0.3"), done); }).message(),
            "turn: create permission 127.0.0.3: 403 Forbidden IP");
  std::lock_guard l(mu);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.front(), "turn: create permission 127.0.0.3: 403 Forbidden IP");
}

TEST(TurnClient, WrongPasswordIsAClearError) {
  Coturn turn;
  ASSERT_TRUE(turn.ready) << turn.log();
  IO io;
  for (auto t : {TurnTransport::UDP, TurnTransport::TCP}) {
    auto [err, conn] = allocateWait(io, config(turn, t, "not-the-password"));
    EXPECT_EQ(err.message(), "turn: allocate: 401 Unauthorized");
    EXPECT_FALSE(conn);
  }
}

TEST(TurnClient, UnreachableServer) {
  IO io;
  uint16_t port = freePort();
  TurnConfig cfg;
  cfg.server = Endpoint(make_address("127.0.0.1"), port);
  cfg.local = kLoopback;
  cfg.username = "alice";
  cfg.password = "x";
  cfg.rto = 20ms;
  cfg.maxTries = 3;
  auto [err, conn] = allocateWait(io, cfg);
  EXPECT_EQ(err.message(), "turn: allocate: no answer from 127.0.0.1:" + std::to_string(port) + " (udp) after 3 tries");
  cfg.transport = TurnTransport::TCP;
  auto [err2, conn2] = allocateWait(io, cfg);
  EXPECT_EQ(err2.message(), "turn: connect tcp 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

// With lifetimes of a few seconds on the server, the client's refreshes of the allocation and
// of the permission (under a channel too) keep traffic flowing well past them; an expired nonce is
// answered with 438 and the request goes again with the fresh one.
TEST(TurnClient, RefreshKeepsTheAllocation) {
  Coturn turn("max-allocate-lifetime=4\npermission-lifetime=4\nchannel-lifetime=60\nstale-nonce=3");
  ASSERT_TRUE(turn.ready) << turn.log();
  IO io;
  std::mutex mu;
  std::vector<std::string> errors;
  // Permission and Send indications over UDP, a channel over TCP.
  for (auto t : {TurnTransport::UDP, TurnTransport::TCP}) {
    bool channel = t == TurnTransport::TCP;
    SCOPED_TRACE(channel ? "tcp, channel" : "udp, permission");
    auto cfg = config(turn, t);
    cfg.permissionRefresh = 2s;
    // The binding outlasts the test; the permission under it must still be refreshed.
    cfg.channelRefresh = 30s;
    cfg.channels = channel;
    Relay r = open(io, cfg);
    ASSERT_TRUE(r.turn);
    r.turn->onError([&](vc::Error e) {
      std::lock_guard l(mu);
      errors.push_back(e.message());
    });
    EXPECT_EQ(r.turn->lifetime(), 4u);
    Endpoint peer = r.peer->localAddr(), relayed = r.turn->relayedAddr();
    if (channel) {
      ASSERT_FALSE(bindWait(*r.turn, peer));
    }
    exchange(*r.turn, peer, *r.atPeer, relayed, 5, 200, "at the start");
    std::this_thread::sleep_for(10s);
    exchange(*r.turn, peer, *r.atPeer, relayed, 5, 200, "10 s later, to peer");
    exchange(*r.peer, relayed, *r.atClient, peer, 5, 200, "10 s later, to client");
    auto k = r.turn->counters();
    EXPECT_GE(k.refreshes, 3u);
    EXPECT_GE(k.staleNonces, 1u);
    EXPECT_GE(k.permissions, 3u);
    if (channel) {
      EXPECT_EQ(k.channelBinds, 1u);
      EXPECT_EQ(k.sendIndications, 0u);
    } else {
      EXPECT_EQ(k.channelDataOut, 0u);
    }
    EXPECT_FALSE(waitDone([&](auto done) { r.turn->close(done); }));
    std::lock_guard l(mu);
    EXPECT_TRUE(errors.empty()) << errors.front();
  }
}

// close() deallocates: the relayed port is gone on the server at once, and the connection
// refuses further work.
TEST(TurnClient, CloseDeallocates) {
  Coturn turn;
  ASSERT_TRUE(turn.ready) << turn.log();
  IO io;
  for (auto t : {TurnTransport::UDP, TurnTransport::TCP}) {
    SCOPED_TRACE(t == TurnTransport::UDP ? "udp" : "tcp");
    Relay r = open(io, config(turn, t));
    ASSERT_TRUE(r.turn);
    Endpoint relayed = r.turn->relayedAddr();
    exchange(*r.turn, r.peer->localAddr(), *r.atPeer, relayed, 3, 100, "before close");
    EXPECT_FALSE(waitDone([&](auto done) { r.turn->close(done); }));
    EXPECT_TRUE(vc::is(r.atClient->closedWith(), vc::rtc::ice::errClosed));
    auto [err, sent] = sendWait(*r.turn, [&] {
      PacketBatch b;
      b.add(r.peer->localAddr(), pattern(0, 10));
      return b;
    }());
    EXPECT_TRUE(vc::is(err, vc::rtc::ice::errClosed));
    EXPECT_EQ(sent, 0u);
    // A connected UDP socket learns from the ICMP answer that nothing listens there any more.
    asio::io_context local;
    asio::ip::udp::socket s(local);
    s.open(asio::ip::udp::v4());
    s.connect(relayed);
    bool refused = false;
    for (int i = 0; i < 30 && !refused; i++) {
      boost::system::error_code ec;
      uint8_t byte = 1;
      s.send(asio::buffer(&byte, 1), 0, ec);
      if (ec == asio::error::connection_refused) refused = true;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(refused) << "the relayed port still takes datagrams after close";
  }
}

}  // namespace
