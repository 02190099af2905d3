#include "rtc/ice/udp_mux.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "rtc/ice/stun.h"
#include "rtc/ice/vnet.h"
#include "tests/rtc/ice/io_fixture.h"

using namespace icetest;
using boost::asio::ip::make_address;
namespace stun = vc::rtc::ice::stun;
namespace vnet = vc::rtc::ice::vnet;
using vc::rtc::ice::UDPConn;
using vc::rtc::ice::UDPMux;
using vc::rtc::ice::UDPMuxSet;
using vc::rtc::ice::UDPMuxSetOptions;

namespace {

std::string ufrag(int i) { return "agent" + std::to_string(i); }

std::vector<uint8_t> bindingRequest(const std::string& username) {
  return stun::Builder(stun::kBinding, stun::Class::Request, stun::newTransactionID())
      .addUsername(username)
      .addPriority(1)
      .addMessageIntegrity("password")
      .addFingerprint()
      .take();
}

void sendOne(PacketConn& c, const Endpoint& to, const std::vector<uint8_t>& d) {
  PacketBatch b;
  b.add(to, d);
  c.asyncSend(std::move(b), nullptr);
}

std::shared_ptr<PacketConn> realSocket(IO& io) {
  std::shared_ptr<UDPConn> c;
  vc::rtc::ice::UDPOptions small;
  small.gro = false;  // 200 peers need no 1 MiB receive buffers each
  vc::Error e = UDPConn::listen(io.ex(), Endpoint(make_address("127.0.0.1"), 0), c, small);
  EXPECT_FALSE(e) << e.message();
  return c;
}

void waitCounter(const std::shared_ptr<UDPMux>& mux, uint64_t UDPMux::Counters::*field, uint64_t want) {
  for (int i = 0; i < 200 && mux->counters().*field < want; i++) std::this_thread::sleep_for(5ms);
}

// Many agents on one shared socket, each with a peer of its own. Every peer opens with a STUN
// check naming its agent, then sends data; every agent answers. Each side must get exactly its
// own datagrams, byte-exact.
void manyAgents(IO& io, std::shared_ptr<PacketConn> shared, const std::function<std::shared_ptr<PacketConn>(int)>& newPeer,
                const std::shared_ptr<PacketConn>& stranger, int agents) {
  auto mux = UDPMux::create(shared);
  Endpoint server = shared->localAddr();
  std::vector<std::shared_ptr<PacketConn>> agent(agents), peer(agents);
  std::vector<std::shared_ptr<Collector>> agentRx(agents), peerRx(agents);
  for (int i = 0; i < agents; i++) {
    ASSERT_FALSE(mux->listen(ufrag(i), io.ex(), agent[i]));
    agentRx[i] = Collector::start(agent[i]);
    peer[i] = newPeer(i);
    ASSERT_TRUE(peer[i]);
    peerRx[i] = Collector::start(peer[i]);
  }
  EXPECT_EQ(mux->agents(), size_t(agents));
  constexpr int kData = 5;
  for (int i = 0; i < agents; i++) {
    PacketBatch b;
    b.add(server, bindingRequest(ufrag(i) + ":peer" + std::to_string(i)));
    for (int k = 0; k < kData; k++) b.add(server, pattern(uint32_t(i * 100 + k), 200 + k));
    peer[i]->asyncSend(std::move(b), nullptr);
  }
  std::vector<Endpoint> seenAs(agents);
  for (int i = 0; i < agents; i++) {
    ASSERT_EQ(agentRx[i]->waitFor(kData + 1), size_t(kData + 1)) << "agent " << i;
    auto got = agentRx[i]->take();
    std::string u;
    stun::Message m;
    ASSERT_FALSE(stun::Message::parse(got[0].data, m));
    ASSERT_FALSE(m.username(u));
    EXPECT_EQ(u, ufrag(i) + ":peer" + std::to_string(i));
    seenAs[i] = got[0].from;
    for (int k = 0; k < kData; k++) {
      EXPECT_EQ(got[1 + k].data, pattern(uint32_t(i * 100 + k), 200 + k)) << "agent " << i;
      EXPECT_EQ(got[1 + k].from, seenAs[i]);
    }
  }
  for (int i = 0; i < agents; i++) {
    PacketBatch b;
    for (int k = 0; k < 3; k++) b.add(seenAs[i], pattern(uint32_t(50000 + i * 10 + k), 300));
    agent[i]->asyncSend(std::move(b), nullptr);
  }
  for (int i = 0; i < agents; i++) {
    ASSERT_EQ(peerRx[i]->waitFor(3), 3u) << "peer " << i;
    for (const auto& d : peerRx[i]->take()) {
      EXPECT_EQ(d.from, server);
      EXPECT_EQ(indexOf(d.data) / 10, uint32_t(5000 + i));
    }
  }
  // Unknown senders: data from an address no agent knows, a check naming no agent.
  sendOne(*stranger, server, pattern(7, 100));
  sendOne(*stranger, server, bindingRequest("nobody:peer"));
  waitCounter(mux, &UDPMux::Counters::unknownDropped, 2);
  auto c = mux->counters();
  EXPECT_EQ(c.byUsername, uint64_t(agents));
  EXPECT_EQ(c.byAddress, uint64_t(agents * kData));
  EXPECT_EQ(c.unknownDropped, 2u);
  EXPECT_EQ(c.queueDropped, 0u);
  for (int i = 0; i < agents; i++) EXPECT_EQ(agentRx[i]->count(), 0u) << "agent " << i << " got a stranger's datagram";
  mux->close();
  for (int i = 0; i < agents; i++) EXPECT_TRUE(vc::is(agentRx[i]->closedWith(), vc::rtc::ice::errClosed));
}

}  // namespace

TEST(UDPMux, TwoHundredAgentsOnLoopback) {
  IO io;
  manyAgents(io, realSocket(io), [&](int) { return realSocket(io); }, realSocket(io), 200);
}

TEST(UDPMux, TwoHundredAgentsOnVirtualNetworkBehindNATs) {
  IO io;
  auto net = vnet::Network::create(io.ex());
  vnet::LinkParams wan;
  wan.delay = 5ms;
  auto server = net->addHost(make_address("198.51.100.1"), wan);
  std::vector<std::shared_ptr<vnet::Host>> hosts;
  for (int n = 0; n < 4; n++) {
    vnet::NATParams np;
    np.type = n % 2 ? vnet::NATType::Symmetric : vnet::NATType::PortRestricted;
    auto nat = net->addNAT(make_address("203.0.113." + std::to_string(n + 1)), np, wan);
    for (int h = 0; h < 5; h++) {
      hosts.push_back(net->addHost(make_address("192.168." + std::to_string(n) + "." + std::to_string(h + 2)), {}, nat));
    }
  }
  auto open = [&](const std::shared_ptr<vnet::Host>& h) {
    std::shared_ptr<PacketConn> c;
    vc::Error e = h->listenUDP(Endpoint(h->ip(), 0), io.ex(), c);
    EXPECT_FALSE(e) << e.message();
    return c;
  };
  auto stranger = net->addHost(make_address("198.51.100.66"));
  manyAgents(io, open(server), [&](int i) { return open(hosts[size_t(i) % hosts.size()]); }, open(stranger), 200);
  net->close();
}

// An agent that sends first owns the replies from that address, STUN or not.
TEST(UDPMux, SendingClaimsTheRemoteAddress) {
  IO io;
  auto mux = UDPMux::create(realSocket(io));
  std::shared_ptr<PacketConn> a;
  ASSERT_FALSE(mux->listen("a", io.ex(), a));
  auto rx = Collector::start(a);
  auto peer = realSocket(io);
  auto peerRx = Collector::start(peer);
  sendOne(*a, peer->localAddr(), pattern(1, 50));
  ASSERT_EQ(peerRx->waitFor(1), 1u);
  sendOne(*peer, mux->localAddr(), pattern(2, 50));
  ASSERT_EQ(rx->waitFor(1), 1u);
  EXPECT_EQ(rx->take()[0].data, pattern(2, 50));
}

// Agents on one shared socket asking one STUN server: each response (success or error) goes to
// the agent that sent its request, although the server's address belongs to the last sender.
// A response nobody asked for, or one for an agent that has gone, goes by address.
TEST(UDPMux, StunResponsesGoToTheirRequester) {
  IO io;
  auto mux = UDPMux::create(realSocket(io));
  constexpr int kAgents = 4;
  std::vector<std::shared_ptr<PacketConn>> agent(kAgents);
  std::vector<std::shared_ptr<Collector>> rx(kAgents);
  for (int i = 0; i < kAgents; i++) {
    ASSERT_FALSE(mux->listen(ufrag(i), io.ex(), agent[i]));
    rx[i] = Collector::start(agent[i]);
  }
  auto server = realSocket(io);
  auto serverRx = Collector::start(server);
  std::vector<stun::TransactionID> tid(kAgents);
  for (int i = 0; i < kAgents; i++) {
    tid[i] = stun::newTransactionID();
    sendOne(*agent[i], server->localAddr(), stun::Builder(stun::kBinding, stun::Class::Request, tid[i]).take());
    ASSERT_EQ(serverRx->waitFor(size_t(i + 1)), size_t(i + 1));  // in order: the last agent sent last
  }
  auto answer = [&](const stun::TransactionID& t, stun::Class cls) {
    sendOne(*server, mux->localAddr(), stun::Builder(stun::kBinding, cls, t).take());
  };
  for (int i = 0; i < kAgents; i++) answer(tid[i], i % 2 ? stun::Class::Error : stun::Class::Success);
  for (int i = 0; i < kAgents; i++) {
    ASSERT_EQ(rx[i]->waitFor(1), 1u) << "agent " << i;
    stun::Message m;
    ASSERT_FALSE(stun::Message::parse(rx[i]->take()[0].data, m));
    EXPECT_EQ(m.transactionID(), tid[i]) << "agent " << i;
  }
  EXPECT_EQ(mux->counters().byTransaction, uint64_t(kAgents));

  // Unknown id: by address, to the last sender. The first agent gone: its answer too.
  answer(stun::newTransactionID(), stun::Class::Success);
  agent[0]->close();
  answer(tid[0], stun::Class::Success);
  EXPECT_EQ(rx[kAgents - 1]->waitFor(2), 2u);
  EXPECT_EQ(mux->counters().byTransaction, uint64_t(kAgents));
  EXPECT_EQ(mux->counters().byAddress, 2u);
  for (int i = 1; i < kAgents - 1; i++) EXPECT_EQ(rx[i]->count(), 0u) << "agent " << i;
}

// An ICE restart registers a new ufrag; the peer's first check with it moves the address over.
// Closing an agent forgets its addresses, and its ufrag can be taken again.
TEST(UDPMux, RestartTakesOverAndCloseForgets) {
  IO io;
  auto mux = UDPMux::create(realSocket(io));
  std::shared_ptr<PacketConn> oldA, newA, dup;
  ASSERT_FALSE(mux->listen("old", io.ex(), oldA));
  EXPECT_EQ(mux->listen("old", io.ex(), dup).message(), "udp mux: ufrag old already registered");
  EXPECT_EQ(mux->listen("", io.ex(), dup).message(), "udp mux: empty ufrag");
  auto oldRx = Collector::start(oldA);
  auto peer = realSocket(io);
  sendOne(*peer, mux->localAddr(), bindingRequest("old:p"));
  sendOne(*peer, mux->localAddr(), pattern(1, 40));
  ASSERT_EQ(oldRx->waitFor(2), 2u);
  oldRx->take();

  ASSERT_FALSE(mux->listen("new", io.ex(), newA));
  auto newRx = Collector::start(newA);
  sendOne(*peer, mux->localAddr(), bindingRequest("new:p"));
  sendOne(*peer, mux->localAddr(), pattern(2, 40));
  ASSERT_EQ(newRx->waitFor(2), 2u);
  EXPECT_EQ(newRx->take()[1].data, pattern(2, 40));
  EXPECT_EQ(oldRx->count(), 0u);

  oldA->close();
  ASSERT_FALSE(mux->listen("old", io.ex(), dup)) << "a closed agent's ufrag is free";
  newA->close();
  sendOne(*peer, mux->localAddr(), pattern(3, 40));
  waitCounter(mux, &UDPMux::Counters::unknownDropped, 1);
  EXPECT_EQ(mux->counters().unknownDropped, 1u);
  EXPECT_EQ(mux->agents(), 1u);
}

// After an ICE restart the same socket answers to the new ufrag as well: a check under it from
// an address the mux has never seen arrives, as do checks under the old one. A third ufrag
// releases the oldest; a ufrag of another socket is refused; closing forgets them all.
TEST(UDPMux, AddedUfragReachesTheSameSocket) {
  IO io;
  auto mux = UDPMux::create(realSocket(io));
  std::shared_ptr<PacketConn> a, b, dup;
  ASSERT_FALSE(mux->listen("gen1", io.ex(), a));
  ASSERT_FALSE(mux->listen("other", io.ex(), b));
  auto rx = Collector::start(a);
  ASSERT_FALSE(mux->addUfrag(a, "gen2"));
  EXPECT_FALSE(mux->addUfrag(a, "gen2")) << "adding the same one again is harmless";
  EXPECT_EQ(mux->addUfrag(a, "other").message(), "udp mux: ufrag other already registered");
  EXPECT_EQ(mux->agents(), 2u);
  auto p1 = realSocket(io), p2 = realSocket(io);
  sendOne(*p1, mux->localAddr(), bindingRequest("gen2:x"));
  sendOne(*p2, mux->localAddr(), bindingRequest("gen1:x"));
  ASSERT_EQ(rx->waitFor(2), 2u);
  rx->take();

  // gen3 releases gen1: a check under gen1 from a new address is unknown now.
  ASSERT_FALSE(mux->addUfrag(a, "gen3"));
  auto p3 = realSocket(io), p4 = realSocket(io);
  sendOne(*p3, mux->localAddr(), bindingRequest("gen1:x"));
  sendOne(*p4, mux->localAddr(), bindingRequest("gen3:x"));
  ASSERT_EQ(rx->waitFor(1), 1u);
  waitCounter(mux, &UDPMux::Counters::unknownDropped, 1);
  EXPECT_EQ(mux->counters().unknownDropped, 1u);
  EXPECT_EQ(rx->take()[0].from, p4->localAddr());
  ASSERT_FALSE(mux->listen("gen1", io.ex(), dup)) << "a released ufrag is free";

  a->close();
  EXPECT_EQ(mux->addUfrag(a, "gen4"), vc::rtc::ice::errClosed);
  ASSERT_FALSE(mux->listen("gen2", io.ex(), dup));
  ASSERT_FALSE(mux->listen("gen3", io.ex(), dup));
  EXPECT_EQ(mux->addUfrag(realSocket(io), "gen5"), vc::rtc::ice::errClosed) << "not one of the mux's sockets";
}

TEST(UDPMux, SocketSetOnOnePort) {
  IO io;
  UDPMuxSetOptions o;
  o.includeLoopback = true;
  o.filter = [](const boost::asio::ip::address& a) { return a.is_loopback(); };  // loopback only here
  std::shared_ptr<UDPMuxSet> set;
  vc::Error e = UDPMuxSet::listen(io.ex(), 0, o, set);
  ASSERT_FALSE(e) << e.message();
  ASSERT_FALSE(set->muxes().empty());
  for (const auto& m : set->muxes()) {
    EXPECT_TRUE(m->localAddr().address().is_loopback());
    EXPECT_EQ(m->localAddr().port(), set->port());
  }
  std::vector<std::shared_ptr<PacketConn>> conns;
  ASSERT_FALSE(set->listen("u1", io.ex(), conns));
  EXPECT_EQ(conns.size(), set->muxes().size());

  // The port is taken now: a second set on it fails with the socket's error.
  std::shared_ptr<UDPMuxSet> second;
  e = UDPMuxSet::listen(io.ex(), set->port(), o, second);
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find(":" + std::to_string(set->port()) + ": bind: Address already in use"), std::string::npos)
      << e.message();

  UDPMuxSetOptions none = o;
  none.filter = [](const boost::asio::ip::address&) { return false; };
  e = UDPMuxSet::listen(io.ex(), 0, none, second);
  EXPECT_EQ(e.message(), "listen udp port 0: no local address to listen on");
  set->close();
}

// An agent that does not read loses what overflows its queue, and only that agent does.
TEST(UDPMux, SlowAgentOverflowsOnlyItsOwnQueue) {
  IO io;
  vc::rtc::ice::UDPMuxOptions o;
  o.queueLimit = 10;
  auto mux = UDPMux::create(realSocket(io), o);
  std::shared_ptr<PacketConn> slow, fast;
  ASSERT_FALSE(mux->listen("slow", io.ex(), slow));
  ASSERT_FALSE(mux->listen("fast", io.ex(), fast));
  auto fastRx = Collector::start(fast);
  auto p1 = realSocket(io), p2 = realSocket(io);
  PacketBatch b1, b2;
  b1.add(mux->localAddr(), bindingRequest("slow:x"));
  b2.add(mux->localAddr(), bindingRequest("fast:x"));
  for (uint32_t k = 0; k < 20; k++) b1.add(mux->localAddr(), pattern(k, 100));
  for (uint32_t k = 0; k < 5; k++) b2.add(mux->localAddr(), pattern(k, 100));
  p1->asyncSend(std::move(b1), nullptr);
  p2->asyncSend(std::move(b2), nullptr);
  EXPECT_EQ(fastRx->waitFor(6), 6u);
  waitCounter(mux, &UDPMux::Counters::queueDropped, 11);
  EXPECT_EQ(mux->counters().queueDropped, 11u);
  auto slowRx = Collector::start(slow);
  ASSERT_EQ(slowRx->waitFor(10), 10u);
  EXPECT_EQ(slowRx->take()[1].data, pattern(0, 100)) << "the oldest are kept, the overflow dropped";
}
