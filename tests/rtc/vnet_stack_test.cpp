// Whole peer connections (the own ICE transport, DTLS, SCTP, data channels) on the in-process
// virtual network: NAT traversal, the fall-back to a relay through coturn when nothing else
// gets through, and a long lossy path carrying a large stream.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>

#include <boost/asio.hpp>

#include "rtc/ice/vnet.h"
#include "tests/rtc/ice/turn_fixture.h"
#include "tests/rtc/pair.h"

namespace vc::rtc::test {
namespace {

namespace asio = boost::asio;
namespace vnet = ice::vnet;
using asio::ip::make_address;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// coturn with relayed traffic kept to loopback peers: a relay must never send to one of the
// virtual addresses for real. The bridge puts it at kTurnAt on the virtual network.
const char* kLoopbackPeersOnly = "denied-peer-ip=0.0.0.0-255.255.255.255\nallowed-peer-ip=127.0.0.1";
const ice::Endpoint kTurnAt(make_address("198.51.100.1"), 3478);

// The virtual network with its own delivery threads; outlives the peer connections on it.
struct VNet {
  explicit VNet(uint64_t seed = 1) : net(vnet::Network::create(io.ex(), seed)) {}
  ~VNet() { net->close(); }
  std::shared_ptr<vnet::Host> host(const char* ip, vnet::LinkParams link = {}, std::shared_ptr<vnet::NAT> nat = nullptr) {
    return net->addHost(make_address(ip), link, std::move(nat));
  }
  std::shared_ptr<vnet::NAT> nat(const char* publicIP, vnet::NATType type) {
    vnet::NATParams p;
    p.type = type;
    return net->addNAT(make_address(publicIP), p);
  }
  icetest::IO io;
  std::shared_ptr<vnet::Network> net;
};

Settings on(const std::shared_ptr<vnet::Host>& h) {
  Settings st;
  st.networkTypes = {NetworkType::UDP4};
  st.net = std::make_shared<vnet::HostNet>(h);
  return st;
}

Configuration withTurn() {
  Configuration c;
  c.iceServers.push_back({{"turn:198.51.100.1:3478?transport=udp"}, "alice", "wonderland"});
  return c;
}

std::shared_ptr<vnet::Bridge> bridgeTo(VNet& v, const turntest::Coturn& turn) {
  vnet::BridgeOptions o;
  o.username = "alice";
  o.realm = "varnel.test";
  o.password = "wonderland";
  std::shared_ptr<vnet::Bridge> b;
  Error e = vnet::Bridge::create(v.net, kTurnAt, turn.server(), v.io.ex(), b, o);
  EXPECT_FALSE(e) << e.message();
  return b;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Hash {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  Hash() { EVP_DigestInit_ex(c, EVP_sha256(), nullptr); }
  ~Hash() { EVP_MD_CTX_free(c); }
  void add(const uint8_t* p, size_t n) { EVP_DigestUpdate(c, p, n); }
  std::string done() {
    unsigned char d[32];
    unsigned n = 0;
    EVP_DigestFinal_ex(c, d, &n);
    return std::string(reinterpret_cast<char*>(d), n);
  }
};

struct Transfer {
  std::string sent, received;  // SHA-256 of what each end wrote / read
  uint64_t bytesRead = 0;
  Error writeErr, readErr;
  double seconds = 0;  // first write to end of stream
  bool timedOut = false;
};

// Writes `total` pseudo-random bytes on w in messages of up to 16 KiB, reads them on r until
// end of stream; both ends hash. At `limit` both channels are closed, which ends the transfer.
Transfer transfer(const std::shared_ptr<DataChannel>& w, const std::shared_ptr<DataChannel>& r, uint64_t total,
                  Clock::duration limit) {
  Transfer t;
  asio::io_context io;
  auto start = Clock::now();
  std::atomic<int> running{2};
  asio::steady_timer watchdog(io, limit);
  watchdog.async_wait([&](const boost::system::error_code& ec) {
    if (ec) return;
    t.timedOut = true;
    w->close();
    r->close();
  });
  auto finished = [&] {
    if (--running == 0) watchdog.cancel();
  };
  asio::co_spawn(io, [&]() -> awaitable<void> {
    Hash h;
    uint64_t seed = 1, left = total;
    std::vector<uint8_t> buf;
    while (left > 0) {
      buf.resize(std::min<uint64_t>(left, 16384 - (left % 7)));
      for (auto& x : buf) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        x = uint8_t(seed >> 56);
      }
      if (Error e = co_await w->write(buf)) {
        t.writeErr = e;
        break;
      }
      h.add(buf.data(), buf.size());
      left -= buf.size();
    }
    t.sent = h.done();
    w->close();
    finished();
  }, asio::detached);
  asio::co_spawn(io, [&]() -> awaitable<void> {
    Hash h;
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto res = co_await r->read(buf);
      if (res.err) {
        if (!is(res.err, errEOF())) t.readErr = res.err;
        break;
      }
      h.add(buf.data(), res.n);
      t.bytesRead += res.n;
    }
    t.received = h.done();
    t.seconds = seconds(Clock::now() - start);
    finished();
  }, asio::detached);
  std::thread th([&] { io.run(); });
  io.run();
  th.join();
  return t;
}

void expectByteExact(const Transfer& t, uint64_t total) {
  EXPECT_FALSE(t.timedOut) << "the transfer ran out of time after " << t.bytesRead << " bytes";
  EXPECT_FALSE(t.writeErr) << t.writeErr.message();
  EXPECT_FALSE(t.readErr) << t.readErr.message();
  EXPECT_EQ(t.bytesRead, total);
  EXPECT_TRUE(t.sent == t.received) << "the bytes read differ from those written";
}

// Connects the pair (a offers) and returns the seconds it took, or a negative number.
double connect(PeerPair& p) {
  auto t0 = Clock::now();
  if (!p.negotiate() || !p.connected()) return -1;
  return seconds(Clock::now() - t0);
}

std::string describe(const std::optional<CandidatePair>& cp) {
  if (!cp) return "none";
  return toString(cp->local.type) + " " + cp->local.hostPort() + " -> " + toString(cp->remote.type) + " " +
         cp->remote.hostPort();
}

bool relayed(const std::optional<CandidatePair>& cp) {
  return cp && (cp->local.type == CandidateType::Relay || cp->remote.type == CandidateType::Relay);
}

// One channel from a to b carries `total` bytes byte-exact.
void carries(PeerPair& p, uint64_t total, Clock::duration limit = 60s) {
  auto [w, r] = p.openChannel("data");
  ASSERT_TRUE(w && r);
  expectByteExact(transfer(w, r, total, limit), total);
}

// Two peers behind symmetric NATs of their own, with coturn reachable through the bridge.
// Each side's mapping towards the other is one the other never learns, so no direct pair
// works. Short liveness time-outs.
//
// With endOfCandidates each side's end of gathering reaches the other as end-of-candidates
// (the pair's own wiring leaves it out, as the engine's signalling does), the moment it comes:
// often before the other side has the remote description, which keeps it until then. The
// failed time-out is then long (20 s): a peer that knows the other has no more candidates fails
// as soon as its last pair has, without waiting for it.
struct SymmetricNATs {
  SymmetricNATs(const turntest::Coturn& turn, bool useTurn, bool endOfCandidates) {
    br = bridgeTo(v, turn);
    vnet::LinkParams link;
    link.delay = 5ms;
    Settings sa = on(v.host("192.168.1.2", link, v.nat("203.0.113.1", vnet::NATType::Symmetric)));
    Settings sb = on(v.host("10.0.0.2", link, v.nat("203.0.113.2", vnet::NATType::Symmetric)));
    for (Settings* s : {&sa, &sb}) {
      s->iceDisconnectedTimeout = 1s;
      s->iceFailedTimeout = endOfCandidates ? 20s : 3s;
    }
    Configuration cfg = useTurn ? withTurn() : Configuration{};
    p = std::make_unique<PeerPair>(sa, sb, cfg, cfg);
    if (endOfCandidates && p->a.pc && p->b.pc) {
      for (auto [self, other] : {std::pair{&p->a, &p->b}, std::pair{&p->b, &p->a}}) {
        self->pc->onLocalCandidate([self, other](std::optional<IceCandidate> c) {
          if (c) self->candidates++;
          else self->gatheringDone++;
          Error e = other->pc->addIceCandidate(c ? c->toInit() : IceCandidateInit{});
          EXPECT_FALSE(e) << e.message();
        });
      }
    }
  }
  ~SymmetricNATs() {
    p.reset();
    if (br) br->close();
  }
  bool negotiate() { return p->negotiate(); }
  // Seconds until both sides are connected, or a negative number.
  double connect() {
    auto t0 = Clock::now();
    if (!negotiate() || !p->connected()) return -1;
    return seconds(Clock::now() - t0);
  }
  // Seconds until both sides report "failed", or a negative number.
  double untilFailed(std::chrono::seconds limit) {
    auto t0 = Clock::now();
    if (!negotiate()) return -1;
    bool failed = waitFor([&] { return p->a.saw(IceConnectionState::Failed) && p->b.saw(IceConnectionState::Failed); },
                          limit);
    EXPECT_FALSE(p->a.saw(IceConnectionState::Connected) || p->b.saw(IceConnectionState::Connected));
    EXPECT_EQ(br->counters().toServer, 0u) << "no server configured, none used";
    return failed ? seconds(Clock::now() - t0) : -1;
  }
  std::string states() {
    return "a: " + toString(p->a.pc->iceConnectionState()) + ", b: " + toString(p->b.pc->iceConnectionState());
  }

  VNet v;
  std::shared_ptr<vnet::Bridge> br;
  std::unique_ptr<PeerPair> p;
};

}  // namespace

// Without a TURN server the peers fail once every pair has failed (they signal
// end-of-candidates; the 20 s failed time-out would end the wait otherwise); with one they
// meet through relays.
TEST(VirtualNetworkStack, SymmetricNATsBothSidesConnectOnlyThroughTurn) {
  turntest::Coturn turn(kLoopbackPeersOnly);
  ASSERT_TRUE(turn.ready) << turn.log();
  {
    SCOPED_TRACE("without TURN");
    SymmetricNATs s(turn, false, true);
    ASSERT_TRUE(s.br && s.p->a.pc && s.p->b.pc);
    // Every check is sent 7 times over about 8 s before its pair fails.
    double took = s.untilFailed(15s);
    EXPECT_GE(took, 0) << s.states();
    std::printf("symmetric NATs without TURN: failed after %.2f s\n", took);
  }
  {
    SCOPED_TRACE("with TURN");
    SymmetricNATs s(turn, true, true);
    ASSERT_TRUE(s.br && s.p->a.pc && s.p->b.pc);
    double took = s.connect();
    ASSERT_GE(took, 0) << s.states();
    auto pa = s.p->a.pc->selectedCandidatePair(), pb = s.p->b.pc->selectedCandidatePair();
    EXPECT_TRUE(relayed(pa) || relayed(pb)) << describe(pa) << " / " << describe(pb);
    std::printf("symmetric NATs through TURN: connected in %.2f s; a: %s, b: %s\n", took, describe(pa).c_str(),
                describe(pb).c_str());
    carries(*s.p, 4 << 20);
    EXPECT_GT(s.br->counters().fromServer, 3000u) << "the data went through the relay";
  }
}

// The engine never signals end-of-candidates. A peer that hears nothing new from its peer
// still fails once its pairs have failed and the liveness time-outs (1 s + 3 s here) have
// passed since the last news.
TEST(VirtualNetworkStack, SymmetricNATsWithoutEndOfCandidatesFail) {
  turntest::Coturn turn(kLoopbackPeersOnly);
  ASSERT_TRUE(turn.ready) << turn.log();
  SymmetricNATs s(turn, false, false);
  ASSERT_TRUE(s.br && s.p->a.pc && s.p->b.pc);
  double took = s.untilFailed(20s);
  EXPECT_GE(took, 0) << s.states();
  std::printf("without end-of-candidates both sides failed after %.2f s\n", took);
}

// A NAT on one side only: the peer behind it reaches the public one's host candidate, and the
// public peer answers the address it was reached from (peer-reflexive), through the mapping
// the NAT made for exactly that peer. No TURN server: the pair is direct. Either side offers.
TEST(VirtualNetworkStack, NATOnOneSideConnectsDirectly) {
  struct Case {
    const char* name;
    vnet::NATType type;
    bool natOffers;
  } cases[] = {
      {"port-restricted, behind the NAT offers", vnet::NATType::PortRestricted, true},
      {"port-restricted, public side offers", vnet::NATType::PortRestricted, false},
      {"symmetric, public side offers", vnet::NATType::Symmetric, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VNet v;
    auto nat = v.nat("203.0.113.1", c.type);
    vnet::LinkParams link;
    link.delay = 10ms;
    Settings natted = on(v.host("192.168.1.2", link, nat)), pub = on(v.host("198.51.100.2", link));
    PeerPair p(c.natOffers ? natted : pub, c.natOffers ? pub : natted);
    ASSERT_TRUE(p.a.pc && p.b.pc);
    double took = connect(p);
    ASSERT_GE(took, 0);
    Peer& behind = c.natOffers ? p.a : p.b;
    Peer& open = c.natOffers ? p.b : p.a;
    auto pn = behind.pc->selectedCandidatePair(), po = open.pc->selectedCandidatePair();
    ASSERT_TRUE(pn && po);
    EXPECT_FALSE(relayed(pn) || relayed(po)) << describe(pn) << " / " << describe(po);
    EXPECT_EQ(pn->local.address, "192.168.1.2");
    EXPECT_EQ(pn->remote.hostPort(), po->local.hostPort());
    EXPECT_EQ(po->remote.address, "203.0.113.1") << "the public side talks to the NAT's mapping";
    std::printf("%s: connected in %.2f s; behind: %s, public: %s\n", c.name, took, describe(pn).c_str(),
                describe(po).c_str());
    carries(p, 1 << 20);
    EXPECT_GT(nat->mappings(), 0u);
  }
}

// Port-restricted NATs on both sides, a STUN server (coturn behind the bridge) and no TURN:
// each side learns its mapping as a server-reflexive candidate, and checks from both sides
// open the way for each other's (the NAT lets in what comes from an address and port its
// host has sent to).
TEST(VirtualNetworkStack, PortRestrictedNATsBothSidesConnectThroughServerReflexive) {
  turntest::Coturn turn(kLoopbackPeersOnly);
  ASSERT_TRUE(turn.ready) << turn.log();
  VNet v;
  auto br = bridgeTo(v, turn);
  ASSERT_TRUE(br);
  vnet::LinkParams link;
  link.delay = 10ms;
  Settings sa = on(v.host("192.168.1.2", link, v.nat("203.0.113.1", vnet::NATType::PortRestricted)));
  Settings sb = on(v.host("10.0.0.2", link, v.nat("203.0.113.2", vnet::NATType::PortRestricted)));
  Configuration cfg;
  cfg.iceServers.push_back({{"stun:198.51.100.1:3478"}, "", ""});
  PeerPair p(sa, sb, cfg, cfg);
  ASSERT_TRUE(p.a.pc && p.b.pc);
  double took = connect(p);
  ASSERT_GE(took, 0) << "a: " << toString(p.a.pc->iceConnectionState())
                     << ", b: " << toString(p.b.pc->iceConnectionState());
  auto pa = p.a.pc->selectedCandidatePair(), pb = p.b.pc->selectedCandidatePair();
  ASSERT_TRUE(pa && pb);
  EXPECT_FALSE(relayed(pa) || relayed(pb));
  EXPECT_EQ(pa->remote.address, "203.0.113.2") << describe(pa);
  EXPECT_EQ(pb->remote.address, "203.0.113.1") << describe(pb);
  std::printf("port-restricted NATs with STUN: connected in %.2f s; a: %s, b: %s\n", took, describe(pa).c_str(),
              describe(pb).c_str());
  carries(p, 1 << 20);
  br->close();
}

// A NAT forgets a mapping that carries no outbound traffic for a while. An idle connection's
// keep-alives and consent checks must refresh it, or the public peer's datagrams are filtered
// from then on: after idling for several mapping lifetimes the connection still carries data
// towards the peer behind the NAT, and was never disconnected.
TEST(VirtualNetworkStack, IdleConnectionKeepsItsNATMappingAlive) {
  VNet v;
  vnet::NATParams np;
  np.type = vnet::NATType::PortRestricted;
  np.mappingLifetime = 2500ms;
  auto nat = v.net->addNAT(make_address("203.0.113.1"), np);
  Settings natted = on(v.host("192.168.1.2", {}, nat)), pub = on(v.host("198.51.100.2"));
  for (Settings* s : {&natted, &pub}) s->iceKeepaliveInterval = 1s;
  PeerPair p(natted, pub);
  ASSERT_TRUE(p.a.pc && p.b.pc);
  ASSERT_GE(connect(p), 0);
  auto [w, r] = p.openChannel("idle");
  ASSERT_TRUE(w && r);
  std::this_thread::sleep_for(8s);
  EXPECT_FALSE(p.a.saw(IceConnectionState::Disconnected) || p.b.saw(IceConnectionState::Disconnected));
  expectByteExact(transfer(r, w, 256 << 10, 30s), 256 << 10);  // public side to the NAT side
  EXPECT_EQ(v.net->counters().filtered, 0u);
  EXPECT_EQ(nat->mappings(), 1u);
}

// 100 ms round trip (25 ms on each host's link, each way) and 1 % loss each way (0.5 % on each
// link): a 50 MB stream arrives byte-exact. Prints the throughput.
TEST(VirtualNetworkStack, LongLossyPathCarriesFiftyMegabytes) {
  VNet v(42);
  vnet::LinkParams link;
  link.delay = 25ms;
  link.loss = 0.005;
  PeerPair p(on(v.host("198.51.100.2", link)), on(v.host("198.51.100.3", link)));
  ASSERT_TRUE(p.a.pc && p.b.pc);
  double took = connect(p);
  ASSERT_GE(took, 0);
  std::printf("100 ms / 1 %% loss path: connected in %.2f s\n", took);
  auto [w, r] = p.openChannel("bulk");
  ASSERT_TRUE(w && r);
  const uint64_t total = 50ull << 20;
  Transfer t = transfer(w, r, total, 900s);
  expectByteExact(t, total);
  auto c = v.net->counters();
  std::printf("100 ms / 1 %% loss path: %.1f MB in %.1f s = %.2f Mbit/s; %llu datagrams sent, %llu lost (%.2f %%)\n",
              double(t.bytesRead) / 1e6, t.seconds, double(t.bytesRead) * 8 / t.seconds / 1e6,
              (unsigned long long)c.sent, (unsigned long long)c.lost, 100.0 * double(c.lost) / double(c.sent));
}

}  // namespace vc::rtc::test
