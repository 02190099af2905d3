#include "rtc/ice/vnet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <cstdio>

#include "rtc/ice/stun.h"
#include "tests/rtc/ice/turn_fixture.h"

using namespace icetest;
using boost::asio::ip::make_address;
namespace vnet = vc::rtc::ice::vnet;
using vnet::LinkParams;
using vnet::NATType;

namespace {

std::shared_ptr<PacketConn> listen(IO& io, const std::shared_ptr<vnet::Host>& h, uint16_t port = 0) {
  std::shared_ptr<PacketConn> c;
  vc::Error e = h->listenUDP(Endpoint(h->ip(), port), io.ex(), c);
  EXPECT_FALSE(e) << e.message();
  return c;
}

void send(PacketConn& from, const Endpoint& to, const std::vector<uint8_t>& d) {
  PacketBatch b;
  b.add(to, d);
  from.asyncSend(std::move(b), nullptr);
}

double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// How late a thread of this process wakes from 1 ms sleeps while it lives: the longest oversleep
// in milliseconds, and all oversleeps beyond a millisecond added up. A machine busy enough to
// deschedule threads for that long delays the receiver's arrivals as much, whatever the link
// does.
class Starvation {
 public:
  Starvation()
      : t_([this] {
          while (!stop_) {
            auto t0 = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            double late = ms(std::chrono::steady_clock::now() - t0) - 1.0;
            if (late > worst_) worst_ = late;
            if (late > 1.0) stalled_ = stalled_ + (late - 1.0);
          }
        }) {}
  ~Starvation() {
    stop_ = true;
    t_.join();
  }
  double worst() const { return worst_; }
  double stalled() const { return stalled_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> worst_{0};
  std::atomic<double> stalled_{0};
  std::thread t_;
};

}  // namespace

// What a link does to 1,000s of datagrams, measured at the receiver against what it was set to.
TEST(VirtualNetwork, LinkBehaviourWithinTolerance) {
  IO io;
  struct Case {
    const char* name;
    LinkParams link;
    size_t count;
    size_t size;
  };
  LinkParams delay, jitter, loss, rate, reorder;
  delay.delay = 20ms;
  jitter.delay = 20ms;
  jitter.jitter = 10ms;
  loss.loss = 0.10;
  rate.rateBitsPerSecond = 8'000'000;
  rate.queueBytes = 1 << 20;
  reorder.reorder = 0.2;
  reorder.reorderDelay = 5ms;
  Case cases[] = {{"delay", delay, 200, 100},
                  {"jitter", jitter, 500, 100},
                  {"loss", loss, 4000, 100},
                  {"rate", rate, 250, 1000},
                  {"reorder", reorder, 1000, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto net = vnet::Network::create(io.ex(), 7);
    auto a = net->addHost(make_address("198.51.100.1"), c.link);
    auto b = net->addHost(make_address("198.51.100.2"));
    auto ca = listen(io, a), cb = listen(io, b);
    auto rx = Collector::start(cb);
    PacketBatch batch;
    for (uint32_t i = 0; i < c.count; i++) batch.add(cb->localAddr(), pattern(i, c.size));
    std::optional<Starvation> starved(std::in_place);
    auto t0 = std::chrono::steady_clock::now();
    ca->asyncSend(std::move(batch), nullptr);
    size_t expect = std::string(c.name) == "loss" ? c.count * 8 / 10 : c.count;
    rx->waitFor(c.count, 3s);
    // Arrival times carry the machine's scheduling delays on top of the link's: the bounds on
    // them allow what a thread of this process was seen to oversleep meanwhile.
    const double slack = 15 + starved->worst();
    const double stalled = starved->stalled();
    starved.reset();
    ASSERT_GE(rx->count(), expect);
    auto got = rx->take();
    std::vector<double> lat;
    size_t outOfOrder = 0;  // arrived after a later-sent datagram
    uint32_t highest = 0;
    for (size_t i = 0; i < got.size(); i++) {
      lat.push_back(ms(got[i].at - t0));
      uint32_t k = indexOf(got[i].data);
      if (i && k < highest) outOfOrder++;
      highest = std::max(highest, k);
      EXPECT_EQ(got[i].data, pattern(indexOf(got[i].data), c.size));
    }
    // Order statistics rather than extremes: a busy machine may deschedule the receiving thread.
    std::vector<double> sorted = lat;
    std::sort(sorted.begin(), sorted.end());
    auto pct = [&](double p) { return sorted[size_t(p * double(sorted.size() - 1))]; };
    double mn = sorted.front();
    auto counters = net->counters();
    std::string n = c.name;
    if (n == "delay") {
      EXPECT_GE(mn, 20.0);
      // The early arrivals show the link's delay; the later ones of the burst also wait for the
      // receiver to take those before them (a median of 35-48 ms under TSan on a busy machine).
      EXPECT_LT(pct(0.1), 20.0 + slack);
      EXPECT_EQ(outOfOrder, 0u);
      std::printf("delay: set 20 ms, 10th %.1f, median %.1f ms (slack %.1f ms)\n", pct(0.1), pct(0.5), slack);
    } else if (n == "jitter") {
      EXPECT_GE(mn, 20.0);
      EXPECT_LT(pct(0.5), 30.0 + slack);
      // Independent draws over 10 ms: the arrival order is a shuffle of the sending order.
      EXPECT_GT(double(outOfOrder) / double(got.size()), 0.5);
      std::printf("jitter: set 20-30 ms, 10th %.1f, median %.1f, 90th %.1f ms, %.0f%% late\n", pct(0.1),
                  pct(0.5), pct(0.9), 100.0 * double(outOfOrder) / double(got.size()));
      EXPECT_GT(outOfOrder, 0u) << "jitter lets datagrams overtake each other";
    } else if (n == "loss") {
      double lost = 1.0 - double(got.size()) / double(c.count);
      EXPECT_NEAR(lost, 0.10, 0.02);
      std::printf("loss: set 10%%, measured %.2f%%\n", lost * 100);
      EXPECT_EQ(counters.lost, c.count - got.size());
    } else if (n == "rate") {
      // Datagrams leave one serialisation time apart: between the 10th and the 90th percentile
      // arrivals, 80 % of the bytes pass. Never faster than the link; slower by at most a tenth
      // and by the time this process's threads were seen descheduled meanwhile (the receiver
      // stalled for 25 ms once under ASan beside other tests).
      const double ideal = 0.8 * double(c.count * c.size * 8) / double(c.link.rateBitsPerSecond) * 1000;
      const double span = pct(0.9) - pct(0.1);
      EXPECT_GE(span, 0.9 * ideal);
      EXPECT_LE(span, 1.1 * ideal + stalled);
      std::printf("rate: set 8.00 Mbit/s, measured %.2f Mbit/s (stalled %.1f ms)\n",
                  0.8 * double(c.count * c.size * 8) / (span / 1000) / 1e6, stalled);
    } else if (n == "reorder") {
      double frac = double(outOfOrder) / double(got.size());
      EXPECT_NEAR(frac, 0.2, 0.05);
      std::printf("reorder: set 20%%, measured %.1f%% late\n", frac * 100);
    }
    EXPECT_EQ(counters.sent, c.count);
    net->close();
  }
}

TEST(VirtualNetwork, RateLimitQueueDropsTail) {
  IO io;
  auto net = vnet::Network::create(io.ex());
  LinkParams slow;
  slow.rateBitsPerSecond = 1'000'000;
  slow.queueBytes = 10'000;
  auto a = net->addHost(make_address("10.0.0.1"), slow);
  auto b = net->addHost(make_address("10.0.0.2"));
  auto ca = listen(io, a), cb = listen(io, b);
  auto rx = Collector::start(cb);
  PacketBatch batch;
  for (uint32_t i = 0; i < 50; i++) batch.add(cb->localAddr(), pattern(i, 1000));
  ca->asyncSend(std::move(batch), nullptr);
  EXPECT_EQ(rx->waitFor(11, 1s), 10u);  // 10,000 bytes of queue hold 10 of them
  auto got = rx->take();
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(indexOf(got[i].data), i) << "the tail is dropped";
  EXPECT_EQ(net->counters().queueDropped, 40u);
}

// Mapping and filtering of each NAT type. Inside host I sends to S1:3478, S1:3479 and S2:3478;
// then S1:3480 (same address as a contacted peer, other port) and S3:3478 (never contacted)
// send to the first mapping.
TEST(VirtualNetwork, NATMappingAndFiltering) {
  struct Case {
    NATType type;
    const char* name;
    bool sameMapping;    // one public endpoint for all three destinations
    bool fromSamePeerIP;  // S1:3480 gets through
    bool fromStranger;    // S3 gets through
  } cases[] = {
      {NATType::FullCone, "full cone", true, true, true},
      {NATType::AddressRestricted, "address-restricted", true, true, false},
      {NATType::PortRestricted, "port-restricted", true, false, false},
      {NATType::Symmetric, "symmetric", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IO io;
    auto net = vnet::Network::create(io.ex());
    vnet::NATParams np;
    np.type = c.type;
    auto nat = net->addNAT(make_address("203.0.113.1"), np);
    auto inside = net->addHost(make_address("192.168.1.2"), {}, nat);
    auto s1 = net->addHost(make_address("198.51.100.1"));
    auto s2 = net->addHost(make_address("198.51.100.2"));
    auto s3 = net->addHost(make_address("198.51.100.3"));
    auto ci = listen(io, inside, 5000);
    auto s1a = listen(io, s1, 3478), s1b = listen(io, s1, 3479), s1c = listen(io, s1, 3480);
    auto s2a = listen(io, s2, 3478), s3a = listen(io, s3, 3478);
    auto rxI = Collector::start(ci);
    auto r1a = Collector::start(s1a), r1b = Collector::start(s1b), r2a = Collector::start(s2a);

    send(*ci, s1a->localAddr(), pattern(1, 10));
    send(*ci, s1b->localAddr(), pattern(2, 10));
    send(*ci, s2a->localAddr(), pattern(3, 10));
    ASSERT_EQ(r1a->waitFor(1), 1u);
    ASSERT_EQ(r1b->waitFor(1), 1u);
    ASSERT_EQ(r2a->waitFor(1), 1u);
    Endpoint m1 = r1a->take()[0].from, m2 = r1b->take()[0].from, m3 = r2a->take()[0].from;
    EXPECT_EQ(m1.address(), make_address("203.0.113.1"));
    EXPECT_EQ(m1 == m2 && m2 == m3, c.sameMapping);
    if (!c.sameMapping) {
      EXPECT_TRUE(m1 != m2 && m2 != m3 && m1 != m3);
    }
    EXPECT_EQ(nat->mappings(), c.sameMapping ? 1u : 3u);

    // The contacted peer always gets back in, and is seen from the inside as itself.
    send(*s1a, m1, pattern(10, 10));
    ASSERT_EQ(rxI->waitFor(1), 1u);
    EXPECT_EQ(rxI->take()[0].from, s1a->localAddr());

    send(*s1c, m1, pattern(11, 10));
    send(*s3a, m1, pattern(12, 10));
    size_t want = size_t(c.fromSamePeerIP) + size_t(c.fromStranger);
    rxI->waitFor(want + 1, 300ms);
    auto got = rxI->take();
    ASSERT_EQ(got.size(), want);
    for (const auto& d : got) {
      if (indexOf(d.data) == 11) {
        EXPECT_TRUE(c.fromSamePeerIP);
      }
      if (indexOf(d.data) == 12) {
        EXPECT_TRUE(c.fromStranger);
      }
    }
    EXPECT_EQ(net->counters().filtered, 2 - want);
    net->close();
  }
}

TEST(VirtualNetwork, NATMappingExpiresWithoutOutboundTraffic) {
  IO io;
  auto net = vnet::Network::create(io.ex());
  vnet::NATParams np;
  np.type = NATType::PortRestricted;
  np.mappingLifetime = 100ms;
  auto nat = net->addNAT(make_address("203.0.113.1"), np);
  auto inside = net->addHost(make_address("192.168.1.2"), {}, nat);
  auto peer = net->addHost(make_address("198.51.100.1"));
  auto ci = listen(io, inside), cp = listen(io, peer);
  auto rxI = Collector::start(ci), rxP = Collector::start(cp);
  send(*ci, cp->localAddr(), pattern(1, 10));
  ASSERT_EQ(rxP->waitFor(1), 1u);
  Endpoint mapped = rxP->take()[0].from;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(nat->mappings(), 0u);
  send(*cp, mapped, pattern(2, 10));
  EXPECT_EQ(rxI->waitFor(1, 200ms), 0u);
  EXPECT_EQ(net->counters().filtered, 1u);
}

TEST(VirtualNetwork, HostsBehindOneNATTalkDirectly) {
  IO io;
  auto net = vnet::Network::create(io.ex());
  auto nat = net->addNAT(make_address("203.0.113.1"));
  auto a = net->addHost(make_address("192.168.1.2"), {}, nat);
  auto b = net->addHost(make_address("192.168.1.3"), {}, nat);
  auto ca = listen(io, a), cb = listen(io, b);
  auto rx = Collector::start(cb);
  send(*ca, cb->localAddr(), pattern(1, 10));
  ASSERT_EQ(rx->waitFor(1), 1u);
  EXPECT_EQ(rx->take()[0].from, ca->localAddr());
  EXPECT_EQ(nat->mappings(), 0u);
}

TEST(VirtualNetwork, SocketErrors) {
  IO io;
  auto net = vnet::Network::create(io.ex());
  auto h = net->addHost(make_address("10.0.0.1"));
  auto c = listen(io, h, 4000);
  std::shared_ptr<PacketConn> other;
  struct {
    Endpoint at;
    const char* text;
  } cases[] = {
      {Endpoint(make_address("10.0.0.1"), 4000), "listen udp 10.0.0.1:4000: bind: address already in use"},
      {Endpoint(make_address("10.0.0.9"), 4000), "listen udp 10.0.0.9:4000: bind: cannot assign requested address"},
      {Endpoint(make_address("::1"), 4000), "listen udp [::1]:4000: bind: cannot assign requested address"},
  };
  for (const auto& k : cases) EXPECT_EQ(h->listenUDP(k.at, io.ex(), other).message(), k.text);
  ASSERT_FALSE(h->listenUDP(Endpoint(make_address("0.0.0.0"), 0), io.ex(), other));
  EXPECT_EQ(other->localAddr().address(), make_address("10.0.0.1"));
  c->close();
  EXPECT_FALSE(h->listenUDP(Endpoint(make_address("10.0.0.1"), 4000), io.ex(), other)) << "free once closed";

  // Nobody at the destination: counted, not delivered.
  send(*other, Endpoint(make_address("10.9.9.9"), 1), pattern(1, 10));
  send(*other, Endpoint(make_address("10.0.0.1"), 4001), pattern(1, 10));
  for (int i = 0; i < 100 && net->counters().unroutable < 2; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(net->counters().unroutable, 2u);
  auto rx = Collector::start(other);
  other->close();
  EXPECT_TRUE(vc::is(rx->closedWith(), vc::rtc::ice::errClosed));
}

// ---- the bridge to a real server on loopback ----

namespace {

namespace stun = vc::rtc::ice::stun;

// coturn with relayed traffic kept to loopback peers: the virtual addresses of the tests must
// never become real destinations.
const char* kLoopbackPeersOnly = "denied-peer-ip=0.0.0.0-255.255.255.255\nallowed-peer-ip=127.0.0.1";
const Endpoint kBridgeAt(make_address("198.51.100.1"), 3478);

std::shared_ptr<vnet::Bridge> bridge(IO& io, const std::shared_ptr<vnet::Network>& net, const turntest::Coturn& turn,
                                     bool credentials) {
  vnet::BridgeOptions o;
  if (credentials) {
    o.username = "alice";
    o.realm = "varnel.test";
    o.password = "wonderland";
  }
  std::shared_ptr<vnet::Bridge> b;
  vc::Error e = vnet::Bridge::create(net, kBridgeAt, turn.server(), io.ex(), b, o);
  EXPECT_FALSE(e) << e.message();
  return b;
}

// A host behind a NAT of the given type, with its first socket at port 5000.
struct Inside {
  std::shared_ptr<vnet::NAT> nat;
  std::shared_ptr<vnet::Host> host;
  std::shared_ptr<PacketConn> conn;
};
Inside inside(IO& io, const std::shared_ptr<vnet::Network>& net, const char* publicIP, const char* ip,
              NATType type) {
  Inside r;
  vnet::NATParams np;
  np.type = type;
  r.nat = net->addNAT(make_address(publicIP), np);
  r.host = net->addHost(make_address(ip), {}, r.nat);
  r.conn = listen(io, r.host, 5000);
  return r;
}

}  // namespace

// A binding request through the bridge is answered by coturn with the address the bridge put
// in: the NAT's mapping, as a server on a real network would see it. Each source endpoint has
// a real socket of its own.
TEST(VirtualNetworkBridge, BindingAnswersWithTheNATMapping) {
  turntest::Coturn turn(kLoopbackPeersOnly);
  ASSERT_TRUE(turn.ready) << turn.log();
  IO io;
  auto net = vnet::Network::create(io.ex());
  auto br = bridge(io, net, turn, false);
  ASSERT_TRUE(br);
  auto in = inside(io, net, "203.0.113.1", "192.168.1.2", NATType::PortRestricted);
  auto second = listen(io, in.host, 5001);
  auto rx = Collector::start(in.conn), rx2 = Collector::start(second);

  auto binding = [&](PacketConn& c, Collector& r) {
    auto tid = stun::newTransactionID();
    PacketBatch b;
    b.add(kBridgeAt, stun::Builder(stun::kBinding, stun::Class::Request, tid).addFingerprint().bytes());
    c.asyncSend(std::move(b), nullptr);
    EXPECT_EQ(r.waitFor(1), 1u) << "no answer";
    auto got = r.take();
    Endpoint mapped;
    if (got.empty()) return mapped;
    EXPECT_EQ(got[0].from, kBridgeAt);
    stun::Message m;
    vc::Error e = stun::Message::parse(got[0].data, m);
    EXPECT_FALSE(e) << e.message() << " (a rewritten answer keeps a valid FINGERPRINT)";
    EXPECT_EQ(m.cls(), stun::Class::Success);
    EXPECT_EQ(m.transactionID(), tid);
    EXPECT_FALSE(m.xorMappedAddress(mapped));
    return mapped;
  };
  Endpoint m1 = binding(*in.conn, *rx), m2 = binding(*second, *rx2);
  EXPECT_EQ(m1, Endpoint(make_address("203.0.113.1"), 40000));
  EXPECT_EQ(m2, Endpoint(make_address("203.0.113.1"), 40001));
  auto c = br->counters();
  EXPECT_EQ(c.clients, 2u);
  EXPECT_EQ(c.rewritten, 2u);
  EXPECT_EQ(c.toServer, 2u);
  EXPECT_EQ(c.fromServer, 2u);
  br->close();
  net->close();
}

// Two hosts behind symmetric NATs allocate through the bridge and reach each other through
// their relays (the relayed addresses are coturn's own, on loopback). The signed Allocate
// answer is re-signed with the user's key, so the client's integrity check passes and it
// learns its NAT mapping; without the key the answer passes unchanged.
TEST(VirtualNetworkBridge, RelaysBetweenHostsBehindSymmetricNATs) {
  turntest::Coturn turn(kLoopbackPeersOnly);
  ASSERT_TRUE(turn.ready) << turn.log();
  for (bool credentials : {true, false}) {
    SCOPED_TRACE(credentials ? "re-signed" : "unchanged");
    IO io;
    auto net = vnet::Network::create(io.ex());
    auto br = bridge(io, net, turn, credentials);
    ASSERT_TRUE(br);
    auto a = inside(io, net, "203.0.113.1", "192.168.1.2", NATType::Symmetric);
    auto b = inside(io, net, "203.0.113.2", "10.0.0.2", NATType::Symmetric);
    auto alloc = [&](Inside& h) {
      auto cfg = turntest::config(turn, vc::rtc::ice::TurnTransport::UDP);
      cfg.server = kBridgeAt;
      cfg.conn = h.conn;
      auto [err, conn] = turntest::allocateWait(io, cfg);
      EXPECT_FALSE(err) << err.message();
      return conn;
    };
    auto ta = alloc(a), tb = alloc(b);
    ASSERT_TRUE(ta && tb);
    EXPECT_EQ(ta->relayedAddr().address(), make_address("127.0.0.1"));
    if (credentials) {
      EXPECT_EQ(ta->mappedAddr(), Endpoint(make_address("203.0.113.1"), 40000));
      EXPECT_EQ(tb->mappedAddr(), Endpoint(make_address("203.0.113.2"), 40000));
    } else {
      EXPECT_EQ(ta->mappedAddr().address(), make_address("127.0.0.1"));
    }
    auto rxA = Collector::start(ta), rxB = Collector::start(tb);
    // Each side sends once so that both have a permission for the other's relay.
    send(*ta, tb->relayedAddr(), pattern(0, 10));
    for (int i = 0; i < 20 && rxA->count() == 0; i++) {
      send(*tb, ta->relayedAddr(), pattern(0, 10));
      rxA->waitFor(1, 200ms);
    }
    ASSERT_GT(rxA->count(), 0u) << "no datagram from b's relay to a's";
    std::this_thread::sleep_for(200ms);  // strays of the opening settle before the counted exchange
    turntest::exchange(*ta, tb->relayedAddr(), *rxB, ta->relayedAddr(), 100, 1000, "a to b");
    turntest::exchange(*tb, ta->relayedAddr(), *rxA, tb->relayedAddr(), 100, 1000, "b to a");
    EXPECT_GT(br->counters().fromServer, 200u);
    ta->close();
    tb->close();
    br->close();
    net->close();
  }
}

// A host as the ICE transport's network: its address is the only one, its sockets are the
// host's (so traffic between two of them crosses the virtual links and NATs).
TEST(VirtualNetwork, HostAsTheTransportNetwork) {
  IO io;
  auto net = vnet::Network::create(io.ex());
  auto nat = net->addNAT(make_address("203.0.113.1"));
  auto a = std::make_shared<vnet::HostNet>(net->addHost(make_address("192.168.1.2"), {}, nat));
  auto b = std::make_shared<vnet::HostNet>(net->addHost(make_address("198.51.100.2")));
  std::shared_ptr<vc::rtc::ice::Net> n = a;
  EXPECT_EQ(n->localAddresses(), std::vector<boost::asio::ip::address>{make_address("192.168.1.2")});
  std::shared_ptr<PacketConn> ca, cb, other;
  ASSERT_FALSE(n->listenUDP(Endpoint(make_address("192.168.1.2"), 0), io.ex(), ca));
  ASSERT_FALSE(b->listenUDP(Endpoint(make_address("0.0.0.0"), 7000), io.ex(), cb));
  EXPECT_EQ(cb->localAddr(), Endpoint(make_address("198.51.100.2"), 7000));
  EXPECT_EQ(b->listenUDP(Endpoint(make_address("198.51.100.2"), 7000), io.ex(), other).message(),
            "listen udp 198.51.100.2:7000: bind: address already in use");
  auto rx = Collector::start(cb);
  send(*ca, cb->localAddr(), pattern(1, 100));
  ASSERT_EQ(rx->waitFor(1), 1u);
  EXPECT_EQ(rx->take()[0].from.address(), make_address("203.0.113.1")) << "through the NAT";
  net->close();
}

// Each virtual source costs the bridge a real socket; beyond maxClients sources it drops
// instead of opening more.
TEST(VirtualNetworkBridge, OpensAtMostMaxClientsSockets) {
  IO io;
  auto net = vnet::Network::create(io.ex());
  vnet::BridgeOptions o;
  o.maxClients = 2;
  std::shared_ptr<vnet::Bridge> br;
  // Nobody needs to listen at the server's address for this.
  ASSERT_FALSE(vnet::Bridge::create(net, kBridgeAt, Endpoint(make_address("127.0.0.1"), 9), io.ex(), br, o));
  auto h = net->addHost(make_address("198.51.100.7"));
  std::vector<std::shared_ptr<PacketConn>> socks;
  for (int i = 0; i < 3; i++) socks.push_back(listen(io, h));
  for (int round = 0; round < 2; round++)
    for (auto& s : socks) send(*s, kBridgeAt, pattern(uint32_t(round), 20));
  for (int i = 0; i < 200 && br->counters().toServer + br->counters().dropped < 6; i++) std::this_thread::sleep_for(5ms);
  auto c = br->counters();
  EXPECT_EQ(c.clients, 2u);
  EXPECT_EQ(c.toServer, 4u) << "the first two sources, both rounds";
  EXPECT_EQ(c.dropped, 2u);
  br->close();
  net->close();
}
