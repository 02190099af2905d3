// The TURN client against a real coturn on loopback (a static long-term user), with a plain UDP
// socket as the peer behind the relay.
#include "rtc/ice/turn_client.h"

#include <gtest/gtest.h>

#include "tests/rtc/ice/turn_fixture.h"

namespace {

using namespace turntest;  // with icetest and the TURN client's names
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

// A refresh due while nothing else happens on the connection goes out on time: with the
// allocation's own refresh minutes away and no traffic, the permission is refreshed every
// 300 ms (a refresh once waited, queued, for the next allocation refresh, 4 s on a 4 s
// lifetime, and the server dropped the channel under it).
TEST(TurnClient, RefreshesGoOutOnTheirOwn) {
  Coturn turn;
  ASSERT_TRUE(turn.ready) << turn.log();
  IO io;
  for (auto t : {TurnTransport::UDP, TurnTransport::TCP}) {
    SCOPED_TRACE(t == TurnTransport::UDP ? "udp" : "tcp");
    auto cfg = config(turn, t);
    cfg.channels = false;
    cfg.permissionRefresh = 300ms;
    Relay r = open(io, cfg);
    ASSERT_TRUE(r.turn);
    exchange(*r.turn, r.peer->localAddr(), *r.atPeer, r.turn->relayedAddr(), 1, 100, "first");
    auto end = std::chrono::steady_clock::now() + 5s;
    while (r.turn->counters().permissions < 4 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_GE(r.turn->counters().permissions, 4u);
    EXPECT_EQ(r.turn->counters().refreshes, 0u);
    EXPECT_FALSE(waitDone([&](auto done) { r.turn->close(done); }));
  }
}

// True once nothing listens on a relayed address: a connected UDP socket learns it from the
// ICMP answer.
bool portClosed(const Endpoint& relayed) {
  asio::io_context local;
  asio::ip::udp::socket s(local);
  s.open(asio::ip::udp::v4());
  s.connect(relayed);
  for (int i = 0; i < 40; i++) {
    boost::system::error_code ec;
    uint8_t byte = 1;
    s.send(asio::buffer(&byte, 1), 0, ec);
    if (ec == asio::error::connection_refused) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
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
    EXPECT_TRUE(portClosed(relayed)) << "the relayed port still takes datagrams after close";
  }
}

// A connection dropped without close() still deallocates, and one dropped while its executor
// stops is freed with it (the sanitizer builds see a leak otherwise).
TEST(TurnClient, DroppedConnectionsDeallocate) {
  Coturn turn;
  ASSERT_TRUE(turn.ready) << turn.log();
  for (auto t : {TurnTransport::UDP, TurnTransport::TCP}) {
    SCOPED_TRACE(t == TurnTransport::UDP ? "udp" : "tcp");
    Endpoint relayed;
    {
      IO io;
      auto [err, conn] = allocateWait(io, config(turn, t));
      ASSERT_TRUE(conn) << err.message();
      relayed = conn->relayedAddr();
      conn.reset();
      EXPECT_TRUE(portClosed(relayed)) << "the relayed port still takes datagrams";
    }
    {
      IO io;
      auto [err, conn] = allocateWait(io, config(turn, t));
      ASSERT_TRUE(conn) << err.message();
      conn.reset();  // the deallocation is under way as the executor stops
    }
    {
      // A server that never answers: the allocation is under way as the executor stops.
      asio::io_context local;
      asio::ip::udp::socket silentUDP(local, asio::ip::udp::endpoint(make_address("127.0.0.1"), 0));
      asio::ip::tcp::acceptor silentTCP(local, asio::ip::tcp::endpoint(make_address("127.0.0.1"), 0));
      auto cfg = config(turn, t);
      cfg.server = Endpoint(make_address("127.0.0.1"), t == TurnTransport::UDP ? silentUDP.local_endpoint().port()
                                                                              : silentTCP.local_endpoint().port());
      IO io;
      TurnConn::allocate(io.ex(), cfg, [](vc::Error, std::shared_ptr<TurnConn>) {});
      std::this_thread::sleep_for(100ms);
    }
  }
}

}  // namespace
