#include "rtc/ice/tcp_agent_conn.h"

#include <gtest/gtest.h>

#include <string>

#include "rtc/ice/stun.h"
#include "tests/rtc/ice/io_fixture.h"

using namespace icetest;
using boost::asio::ip::make_address;
using tcp = boost::asio::ip::tcp;
namespace stun = vc::rtc::ice::stun;
using vc::rtc::ice::TCPAgentConn;
using vc::rtc::ice::TCPAgentConnOptions;
using vc::rtc::ice::TCPMux;

namespace {

std::vector<uint8_t> check(const std::string& username) {
  return stun::Builder(stun::kBinding, stun::Class::Request, stun::newTransactionID())
      .addUsername(username)
      .addMessageIntegrity("password")
      .addFingerprint()
      .take();
}

std::shared_ptr<TCPAgentConn> agentConn(IO& io, std::shared_ptr<TCPMux> mux, const std::string& ufrag, bool active,
                                        size_t dialQueue = 16, size_t maxConnections = 64) {
  TCPAgentConnOptions opts;
  opts.active = active;
  opts.dialQueue = dialQueue;
  opts.maxConnections = maxConnections;
  std::shared_ptr<TCPAgentConn> c;
  vc::Error err = TCPAgentConn::create(std::move(mux), ufrag, io.ex(), io.ex(), opts, c);
  EXPECT_FALSE(err) << err.message();
  return c;
}

// A passive agent behind the shared listener and two active peers: each peer's first send opens
// its connection, the agent sees each peer's frames from that peer's address and its answers
// reach only the peer they are addressed to.
TEST(TCPAgentConnTest, PassiveAndActive) {
  IO io;
  std::shared_ptr<TCPMux> mux;
  ASSERT_FALSE(TCPMux::listen(io.ex(), tcp::endpoint(make_address("127.0.0.1"), 0), {}, mux));
  auto agent = agentConn(io, mux, "a", false);
  auto agentRx = Collector::start(agent);
  EXPECT_EQ(agent->localAddr(), mux->localAddr());
  constexpr int kPeers = 2;
  std::shared_ptr<TCPAgentConn> peer[kPeers];
  std::shared_ptr<Collector> peerRx[kPeers];
  for (int p = 0; p < kPeers; p++) {
    peer[p] = agentConn(io, nullptr, "", true);
    peerRx[p] = Collector::start(peer[p]);
    PacketBatch b;
    b.add(mux->localAddr(), check("a:p" + std::to_string(p)));
    b.add(mux->localAddr(), pattern(uint32_t(p * 10 + 1), 100 + p));
    b.add(mux->localAddr(), pattern(uint32_t(p * 10 + 2), 1500));
    auto [err, sent] = sendWait(*peer[p], std::move(b));
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(sent, 3u);
  }
  ASSERT_EQ(agentRx->waitFor(3 * kPeers), size_t(3 * kPeers));
  std::map<Endpoint, std::vector<std::vector<uint8_t>>> byPeer;
  for (auto& d : agentRx->take()) byPeer[d.from].push_back(d.data);
  ASSERT_EQ(byPeer.size(), size_t(kPeers));
  EXPECT_EQ(agent->connections(), size_t(kPeers));
  for (auto& [from, frames] : byPeer) {
    ASSERT_EQ(frames.size(), 3u);
    int p = int(indexOf(frames[1]) / 10);
    auto user = stun::findAttribute(frames[0], stun::attr::Username);
    ASSERT_TRUE(user);
    EXPECT_EQ(std::string(user->begin(), user->end()), "a:p" + std::to_string(p));
    EXPECT_TRUE(frames[1] == pattern(uint32_t(p * 10 + 1), 100 + p));
    EXPECT_TRUE(frames[2] == pattern(uint32_t(p * 10 + 2), 1500));
    PacketBatch reply;
    reply.add(from, pattern(uint32_t(100 + p), 64));
    auto [err, sent] = sendWait(*agent, std::move(reply));
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(sent, 1u);
  }
  for (int p = 0; p < kPeers; p++) {
    ASSERT_EQ(peerRx[p]->waitFor(1), 1u) << "peer " << p;
    auto got = peerRx[p]->take();
    EXPECT_TRUE(got[0].data == pattern(uint32_t(100 + p), 64)) << "peer " << p;
    EXPECT_EQ(got[0].from, mux->localAddr());
  }

  // A passive-only socket cannot reach an address without a connection.
  PacketBatch stray;
  stray.add(Endpoint(make_address("127.0.0.1"), 9), pattern(7, 10));
  auto [err, sent] = sendWait(*agent, std::move(stray));
  EXPECT_TRUE(vc::is(err, vc::rtc::ice::errNoConnection)) << err.message();
  EXPECT_EQ(sent, 0u);

  agent->close();
  EXPECT_TRUE(vc::is(agentRx->closedWith(), vc::rtc::ice::errClosed));
  EXPECT_EQ(mux->agents(), 0u);
  for (auto& p : peer) p->close();
}

// After an ICE restart the agent's socket takes the listener's connections for the new ufrag
// too; the two latest ufrags are kept (a third ends the oldest's registration), and close ends
// every one of them.
TEST(TCPAgentConnTest, AddedUfragTakesConnections) {
  IO io;
  std::shared_ptr<TCPMux> mux;
  ASSERT_FALSE(TCPMux::listen(io.ex(), tcp::endpoint(make_address("127.0.0.1"), 0), {}, mux));
  auto agent = agentConn(io, mux, "gen1", false);
  auto rx = Collector::start(agent);
  ASSERT_FALSE(agent->addUfrag("gen2"));
  EXPECT_EQ(mux->agents(), 2u);
  auto dialAs = [&](const std::string& username) {
    auto peer = agentConn(io, nullptr, "", true);
    PacketBatch b;
    b.add(mux->localAddr(), check(username));
    auto [err, sent] = sendWait(*peer, std::move(b));
    EXPECT_FALSE(err) << err.message();
    return peer;
  };
  auto p1 = dialAs("gen2:x");
  auto p2 = dialAs("gen1:x");
  ASSERT_EQ(rx->waitFor(2), 2u);
  EXPECT_EQ(agent->connections(), 2u);

  ASSERT_FALSE(agent->addUfrag("gen3"));
  EXPECT_EQ(mux->agents(), 2u) << "gen1 released";
  auto p3 = dialAs("gen1:x");
  auto p4 = dialAs("gen3:x");
  ASSERT_EQ(rx->waitFor(3), 3u);
  for (int i = 0; i < 200 && mux->counters().unknownUfrag < 1; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(mux->counters().unknownUfrag, 1u);
  EXPECT_EQ(agent->connections(), 3u);

  agent->close();
  EXPECT_EQ(mux->agents(), 0u);
  for (auto* p : {&p1, &p2, &p3, &p4}) (*p)->close();
}

// Datagrams for an address whose connection is opening wait in a short queue; beyond it they are
// refused, and a connection that cannot be opened loses them and leaves no connection behind.
TEST(TCPAgentConnTest, DialQueueAndFailure) {
  IO io;
  uint16_t closedPort;
  {
    tcp::acceptor a(io.ioc, tcp::endpoint(make_address("127.0.0.1"), 0));
    closedPort = a.local_endpoint().port();
  }
  auto peer = agentConn(io, nullptr, "", true, 2);
  PacketBatch b;
  for (uint32_t i = 0; i < 5; i++) b.add(Endpoint(make_address("127.0.0.1"), closedPort), pattern(i, 40));
  auto [err, sent] = sendWait(*peer, std::move(b));
  EXPECT_TRUE(vc::is(err, vc::rtc::ice::errSendQueueFull)) << err.message();
  EXPECT_EQ(sent, 2u);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(peer->connections(), 0u);
}

// Connections handed over beyond the agent's cap are closed; the peer sees its connection end.
TEST(TCPAgentConnTest, ConnectionCap) {
  IO io;
  std::shared_ptr<TCPMux> mux;
  ASSERT_FALSE(TCPMux::listen(io.ex(), tcp::endpoint(make_address("127.0.0.1"), 0), {}, mux));
  auto agent = agentConn(io, mux, "a", false, 16, 1);
  auto agentRx = Collector::start(agent);
  std::shared_ptr<TCPAgentConn> peer[2];
  for (int p = 0; p < 2; p++) {
    peer[p] = agentConn(io, nullptr, "", true);
    PacketBatch b;
    b.add(mux->localAddr(), check("a:p" + std::to_string(p)));
    sendWait(*peer[p], std::move(b));
    if (p == 0) {
      ASSERT_EQ(agentRx->waitFor(1), 1u);
    }
  }
  for (int i = 0; i < 400 && (agent->refused() < 1 || peer[1]->connections() > 0); i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(agent->refused(), 1u);
  EXPECT_EQ(agent->connections(), 1u);
  EXPECT_EQ(peer[0]->connections(), 1u);
  EXPECT_EQ(peer[1]->connections(), 0u) << "the refused peer's connection did not end";
  EXPECT_EQ(agentRx->count(), 1u);
  for (auto& p : peer) p->close();
}

}  // namespace
