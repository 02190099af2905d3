// The ICE agent's candidates beyond its host sockets: server-reflexive ones from STUN servers
// (coturn on loopback, also behind the virtual network's bridge), relay candidates through
// coturn (over UDP and TCP), and ICE-TCP over the shared passive listener; the end of gathering
// when servers fail or stay silent.
#include "rtc/ice/agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include "rtc/ice/stun.h"
#include "rtc/ice/tcp_agent_conn.h"
#include "rtc/ice/tcp_conn.h"
#include "rtc/ice/udp_conn.h"
#include "rtc/ice/vnet.h"
#include "tests/rtc/ice/agent_fixture.h"
#include "tests/rtc/ice/turn_fixture.h"

using namespace turntest;
using namespace agenttest;
namespace stun = vc::rtc::ice::stun;
namespace vnet = vc::rtc::ice::vnet;
using vc::rtc::ice::Agent;
using vc::rtc::ice::AgentCallbacks;
using vc::rtc::ice::AgentConfig;
using vc::rtc::ice::AgentState;
using vc::rtc::ice::Candidate;
using vc::rtc::ice::CandidateType;
using vc::rtc::ice::TCPAgentConn;
using vc::rtc::ice::TCPAgentConnOptions;
using vc::rtc::ice::TCPMux;
using vc::rtc::ice::TCPMuxOptions;
using vc::rtc::ice::TcpType;
using vc::rtc::ice::unmapped;

namespace {

// One agent and what it reported through its callbacks.
struct Peer {
  std::shared_ptr<Agent> agent;
  std::mutex mu;
  std::vector<Candidate> candidates;
  std::vector<std::string> errors;
  int gatheringDone = 0;
  int selected = 0;
  bool candidateAfterDone = false;
  std::vector<std::vector<uint8_t>> data;

  void start(AgentConfig cfg) {
    AgentCallbacks cb;
    cb.onCandidate = [this](const Candidate& c) {
      std::lock_guard lk(mu);
      if (gatheringDone) candidateAfterDone = true;
      candidates.push_back(c);
    };
    cb.onGatheringDone = [this] {
      std::lock_guard lk(mu);
      gatheringDone++;
    };
    cb.onGatheringError = [this](const Endpoint&, const vc::Error& e) {
      std::lock_guard lk(mu);
      errors.push_back(e.message());
    };
    cb.onSelectedPair = [this](const Candidate&, const Candidate&) {
      std::lock_guard lk(mu);
      selected++;
    };
    cb.onData = [this](std::span<const uint8_t> d) {
      std::lock_guard lk(mu);
      data.emplace_back(d.begin(), d.end());
    };
    agent = Agent::create(std::move(cfg), std::move(cb));
  }
  ~Peer() {
    if (agent) agent->close();
  }
  // Gathers and waits for the end; false when it did not come within `bound`.
  bool gather(std::chrono::milliseconds bound = 10000ms) {
    int before = done();
    agent->gather();
    return waitUntil([&] { return done() > before; }, bound);
  }
  int selections() {
    std::lock_guard lk(mu);
    return selected;
  }
  int done() {
    std::lock_guard lk(mu);
    return gatheringDone;
  }
  size_t dataCount() {
    std::lock_guard lk(mu);
    return data.size();
  }
};

std::shared_ptr<PacketConn> udpOn(IO& io, const std::string& ip = "127.0.0.1") {
  std::shared_ptr<UDPConn> c;
  vc::Error e = UDPConn::listen(io.ex(), Endpoint(make_address(ip), 0), c);
  EXPECT_FALSE(e) << e.message();
  return c;
}

// n datagrams of sizes 1..1200 from one side; the other gets them byte-exact and in order
// (loopback keeps the order, through the relay too, when they go in paced groups).
void exchange(Peer& from, Peer& to, uint32_t n) {
  size_t before = to.dataCount();
  for (uint32_t first = 0; first < n; first += 10) {
    uint32_t end = std::min(n, first + 10);
    for (uint32_t i = first; i < end; i++) ASSERT_FALSE(from.agent->send(pattern(i, 1 + (i * 97) % 1200)));
    ASSERT_TRUE(waitUntil([&] { return to.dataCount() >= before + end; }, 10000ms)) << to.dataCount() - before;
  }
  std::lock_guard lk(to.mu);
  ASSERT_EQ(to.data.size(), before + n);
  for (uint32_t i = 0; i < n; i++) EXPECT_EQ(to.data[before + i], pattern(i, 1 + (i * 97) % 1200)) << i;
}

// A port with nothing behind it on 127.0.0.1.
Endpoint silentServer() { return Endpoint(make_address("127.0.0.1"), freePort()); }

}  // namespace

// A STUN server that sees the host address itself (no NAT on loopback): the answer is taken by
// the gathering, not as a check, adds no candidate, and gathering ends as soon as it came.
// A server of the other family is not asked; one that never answers ends within gatherTimeout.
TEST(AgentServerReflexive, LoopbackServerAnswersAndSilentOneTimesOut) {
  Coturn turn;
  ASSERT_TRUE(turn.ready) << turn.log();
  IO io;
  {
    Peer p;
    auto cfg = fastConfig(io, true);
    cfg.conns.push_back(udpOn(io));
    cfg.stunServers = {turn.server(), Endpoint(make_address("::1"), turn.port)};
    cfg.gatherTimeout = 5000ms;
    p.start(cfg);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.gather());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);  // the answer ended it, not the time-out
    std::lock_guard lk(p.mu);
    ASSERT_EQ(p.candidates.size(), 1u);
    EXPECT_EQ(p.candidates[0].type, CandidateType::Host);
    EXPECT_TRUE(p.errors.empty());
    auto st = p.agent->stats();
    EXPECT_EQ(st.stunServerFailures, 0u);
    EXPECT_EQ(st.requestsAccepted + st.errorsSent + st.stunDropped, 0u);
  }
  {
    Peer p;
    auto cfg = fastConfig(io, true);
    cfg.conns.push_back(udpOn(io));
    cfg.stunServers = {silentServer()};
    cfg.gatherTimeout = 700ms;
    p.start(cfg);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.gather(3000ms));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 600ms);
    EXPECT_LT(took, 2s);
    EXPECT_EQ(p.agent->stats().stunServerFailures, 1u);
    std::lock_guard lk(p.mu);
    ASSERT_EQ(p.errors.size(), 1u);
    EXPECT_NE(p.errors[0].find("no answer from STUN server"), std::string::npos) << p.errors[0];
    EXPECT_EQ(p.candidates.size(), 1u);
  }
}

// Behind a NAT the server-reflexive candidate is the NAT's mapping, with the host as related
// address; the peer checks it directly, and pairs on our side use the host socket (its base).
// The STUN server is coturn, reached through the virtual network's bridge at a public address.
TEST(AgentServerReflexive, NatMappingBecomesACandidateAndConnects) {
  Coturn turn;
  ASSERT_TRUE(turn.ready) << turn.log();
  IO io;
  auto net = vnet::Network::create(io.ex(), 9);
  auto nat = net->addNAT(make_address("203.0.113.1"), {.type = vnet::NATType::FullCone}, {.delay = 2ms});
  auto inside = net->addHost(make_address("10.0.0.2"), {}, nat);
  auto outside = net->addHost(make_address("198.51.100.2"), {.delay = 2ms});
  vnet::BridgeOptions bo;
  bo.link.delay = 30ms;  // answers trickle in
  std::shared_ptr<vnet::Bridge> server;
  vc::Error be = vnet::Bridge::create(net, Endpoint(make_address("198.51.100.9"), 3478), turn.server(), io.ex(), server, bo);
  ASSERT_FALSE(be) << be.message();

  auto listen = [&](const std::shared_ptr<vnet::Host>& h) {
    std::shared_ptr<PacketConn> c;
    EXPECT_FALSE(h->listenUDP(Endpoint(h->ip(), 0), io.ex(), c));
    return c;
  };
  Peer n, p;
  auto cn = fastConfig(io, false);
  cn.conns.push_back(listen(inside));
  cn.stunServers = {server->address()};
  n.start(cn);
  auto cp = fastConfig(io, true);
  cp.conns.push_back(listen(outside));
  p.start(cp);

  ASSERT_TRUE(n.gather());
  Candidate host, srflx;
  {
    std::lock_guard lk(n.mu);
    ASSERT_EQ(n.candidates.size(), 2u);
    EXPECT_FALSE(n.candidateAfterDone);
    host = n.candidates[0];
    srflx = n.candidates[1];
  }
  EXPECT_EQ(host.type, CandidateType::Host);
  EXPECT_EQ(srflx.type, CandidateType::ServerReflexive);
  EXPECT_EQ(srflx.addr.address(), make_address("203.0.113.1"));
  EXPECT_EQ(srflx.related, host.addr);
  EXPECT_LT(srflx.priority, host.priority);
  EXPECT_NE(srflx.foundation, host.foundation);
  EXPECT_GE(server->counters().rewritten, 1u);  // coturn saw the bridge's socket, we the mapping

  // The peer learns only the server-reflexive candidate: its checks there open the pair.
  auto [un, pn] = n.agent->localCredentials();
  auto [up, pp] = p.agent->localCredentials();
  ASSERT_FALSE(n.agent->setRemoteCredentials(up, pp));
  ASSERT_FALSE(p.agent->setRemoteCredentials(un, pn));
  ASSERT_FALSE(p.agent->addRemoteCandidate(srflx));
  for (const auto& c : p.agent->localCandidates()) ASSERT_FALSE(n.agent->addRemoteCandidate(c));
  n.agent->remoteGatheringDone();
  p.agent->remoteGatheringDone();
  ASSERT_TRUE(waitUntil([&] { return connected(n) && connected(p); }));
  EXPECT_EQ(n.agent->selectedPair()->first.type, CandidateType::Host);
  EXPECT_EQ(p.agent->selectedPair()->second.addr, srflx.addr);
  EXPECT_EQ(p.agent->selectedPair()->second.type, CandidateType::ServerReflexive);
  exchange(n, p, 30);
  exchange(p, n, 30);
  n.agent->close();
  p.agent->close();
  server->close();
  net->close();
}

class AgentRelay : public ::testing::TestWithParam<TurnTransport> {};

// Two relay-only agents meet only through coturn: each offers its allocation alone, the
// checks and the data go through the relays both ways, byte-exact; an ICE restart keeps the
// allocations and connects again through them under the new credentials.
TEST_P(AgentRelay, RelayOnlyAgentsConnectThroughTheServer) {
  Coturn turn;
  ASSERT_TRUE(turn.ready) << turn.log();
  IO io;
  Peer a, b;
  std::shared_ptr<PacketConn> hostA;
  for (auto* p : {&a, &b}) {
    auto cfg = fastConfig(io, p == &a);
    cfg.conns.push_back(udpOn(io));
    if (p == &a) hostA = cfg.conns[0];
    cfg.turnServers = {config(turn, GetParam())};
    cfg.relayOnly = true;
    p->start(cfg);
  }
  ASSERT_TRUE(a.gather());
  ASSERT_TRUE(b.gather());
  for (auto* p : {&a, &b}) {
    std::lock_guard lk(p->mu);
    ASSERT_EQ(p->candidates.size(), 1u);
    const Candidate& c = p->candidates[0];
    EXPECT_EQ(c.type, CandidateType::Relay);
    EXPECT_EQ(c.addr.address(), make_address("127.0.0.1"));
    EXPECT_NE(c.addr, c.related);
    EXPECT_EQ(c.related.address(), make_address("127.0.0.1"));  // the mapped address
    EXPECT_FALSE(c.tcp);
    EXPECT_FALSE(p->candidateAfterDone);
    EXPECT_EQ(p->agent->localCandidates().size(), 1u);
  }
  introduce(a, b);
  ASSERT_TRUE(waitUntil([&] { return connected(a) && connected(b); }, 10000ms));
  auto sa = *a.agent->selectedPair();
  auto sb = *b.agent->selectedPair();
  EXPECT_EQ(sa.first.type, CandidateType::Relay);
  EXPECT_EQ(sb.first.type, CandidateType::Relay);
  EXPECT_EQ(sa.second.addr, sb.first.addr);
  exchange(a, b, 100);
  exchange(b, a, 100);

  // The host socket stays quiet: a check signed with the right credentials gets no answer there.
  {
    auto [ua, pa] = a.agent->localCredentials();
    auto probe = udpOn(io);
    auto rx = Collector::start(probe);
    stun::Builder req(stun::kBinding, stun::Class::Request, stun::newTransactionID());
    req.addUsername(ua + ":probe").addPriority(1).addIceControlled(1).addMessageIntegrity(pa).addFingerprint();
    uint64_t dropped = a.agent->stats().stunDropped;
    PacketBatch pb;
    pb.add(unmapped(hostA->localAddr()), req.take());
    probe->asyncSend(std::move(pb), nullptr);
    EXPECT_TRUE(waitUntil([&] { return a.agent->stats().stunDropped > dropped; }, 2000ms));
    EXPECT_EQ(rx->waitFor(1, 300ms), 0u);
    probe->close();
  }

  Candidate relayBefore = a.agent->localCandidates()[0];
  a.agent->restart();
  ASSERT_TRUE(a.gather());
  {
    std::lock_guard lk(a.mu);
    ASSERT_EQ(a.candidates.size(), 2u);
    EXPECT_EQ(a.candidates[1].addr, relayBefore.addr);  // the same allocation, offered again
  }
  auto [ua, pa] = a.agent->localCredentials();
  ASSERT_FALSE(b.agent->setRemoteCredentials(ua, pa));
  auto [ub, pb] = b.agent->localCredentials();
  ASSERT_FALSE(a.agent->setRemoteCredentials(ub, pb));
  ASSERT_FALSE(a.agent->addRemoteCandidate(b.agent->localCandidates()[0]));
  ASSERT_FALSE(b.agent->addRemoteCandidate(a.agent->localCandidates()[0]));
  ASSERT_TRUE(waitUntil([&] { return a.selections() == 2 && b.selections() == 2; }, 10000ms));
  EXPECT_EQ(a.agent->selectedPair()->first.addr, relayBefore.addr);
  exchange(a, b, 50);
  exchange(b, a, 50);
}

INSTANTIATE_TEST_SUITE_P(Transports, AgentRelay, ::testing::Values(TurnTransport::UDP, TurnTransport::TCP),
                         [](const auto& info) { return info.param == TurnTransport::UDP ? "UDP" : "TCP"; });

// A TURN server that refuses or does not answer costs its candidate: gathering ends (at once on
// a refusal, within gatherTimeout on silence) and the failure is reported. A relay-only agent
// left without any candidate fails once it is told about the peer.
TEST(AgentRelayFailure, FailedAllocationsEndGatheringWithoutTheCandidate) {
  Coturn turn;
  ASSERT_TRUE(turn.ready) << turn.log();
  IO io;
  struct Case {
    const char* name;
    TurnTransport transport;
    bool wrongPassword;
    std::string error;  // reported through onGatheringError
    std::chrono::milliseconds bound;
  };
  const Case cases[] = {
      {"wrong password over UDP", TurnTransport::UDP, true, "401", 3000ms},
      {"wrong password over TCP", TurnTransport::TCP, true, "401", 3000ms},
      {"silent server over UDP", TurnTransport::UDP, false, "within the gathering time", 2500ms},
  };
  constexpr auto kQuiet = 1500ms;  // disconnectedTimeout + failedTimeout below
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer p;
    auto cfg = fastConfig(io, true);
    cfg.conns.push_back(udpOn(io));
    auto tc = config(turn, c.transport, c.wrongPassword ? "looking-glass" : "wonderland");
    if (!c.wrongPassword) tc.server = silentServer();
    cfg.turnServers = {tc};
    cfg.relayOnly = true;
    cfg.gatherTimeout = 1000ms;
    cfg.disconnectedTimeout = 500ms;
    cfg.failedTimeout = kQuiet - cfg.disconnectedTimeout;
    p.start(cfg);
    ASSERT_TRUE(p.gather(c.bound));
    EXPECT_NE(p.agent->state(), AgentState::Failed);
    EXPECT_TRUE(p.agent->localCandidates().empty());
    ASSERT_TRUE(waitUntil([&] {
      std::lock_guard lk(p.mu);
      return !p.errors.empty();
    }, 1000ms));
    {
      std::lock_guard lk(p.mu);
      EXPECT_TRUE(p.candidates.empty());
      EXPECT_NE(p.errors[0].find(c.error), std::string::npos) << p.errors[0];
      if (c.wrongPassword) {
        EXPECT_EQ(p.agent->stats().turnFailures, 1u);
      }
    }
    // With no candidate of its own nothing can reach it: once the peer is known it fails,
    // without the peer's end of candidates: at once after a refusal; while the silent server's
    // allocation still retransmits (a late answer would still be used), after the quiet bound.
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_FALSE(p.agent->setRemoteCredentials("peer", "peerpasswordpeerpassword"));
    Candidate rc;
    rc.addr = Endpoint(make_address("127.0.0.1"), 9);
    ASSERT_FALSE(p.agent->addRemoteCandidate(rc));
    ASSERT_TRUE(waitUntil([&] { return p.agent->state() == AgentState::Failed; }, kQuiet + 2000ms));
    auto took = std::chrono::steady_clock::now() - t0;
    if (c.wrongPassword)
      EXPECT_LT(took, kQuiet / 2);
    else
      EXPECT_GE(took, kQuiet);
  }
}

// ICE-TCP candidates: a passive one at the listener's port and an active one at port 9 for each
// address, both below the UDP host candidate, with a foundation of their own.
TEST(AgentTcp, CandidatesAndPriorities) {
  IO io;
  std::shared_ptr<TCPAgentConn> tcp;
  ASSERT_FALSE(TCPAgentConn::create(nullptr, "ufragT", io.ex(), io.ex(), {}, tcp));
  auto cfg = fastConfig(io, true);
  cfg.conns.push_back(udpOn(io));
  cfg.tcp.conn = tcp;
  cfg.tcp.addresses = {make_address("127.0.0.1"), make_address("::1")};
  cfg.tcp.passivePort = 4443;
  Peer p;
  p.start(cfg);
  auto c = p.agent->localCandidates();
  ASSERT_EQ(c.size(), 5u);
  EXPECT_FALSE(c[0].tcp);
  struct Want {
    const char* ip;
    TcpType type;
    uint16_t port;
  };
  const Want want[] = {{"127.0.0.1", TcpType::Passive, 4443},
                       {"127.0.0.1", TcpType::Active, 9},
                       {"::1", TcpType::Passive, 4443},
                       {"::1", TcpType::Active, 9}};
  for (size_t i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    const Candidate& t = c[i + 1];
    EXPECT_TRUE(t.tcp);
    EXPECT_EQ(t.type, CandidateType::Host);
    EXPECT_EQ(t.tcpType, want[i].type);
    EXPECT_EQ(t.addr, Endpoint(make_address(want[i].ip), want[i].port));
    EXPECT_LT(t.priority, c[0].priority);
    EXPECT_NE(t.foundation, c[0].foundation);
  }
  // The direction preference decides within an address (active above passive); the first
  // address comes first.
  EXPECT_GT(c[2].priority, c[1].priority);
  EXPECT_GT(c[1].priority, c[3].priority);
  EXPECT_EQ(c[1].priority >> 24, 126u);
  // Gathering has nothing to wait for.
  ASSERT_TRUE(p.gather(1000ms));
  // Remote TCP candidates: an active one is never sent to, so its port may be 0; a passive or
  // UDP one needs a port.
  Candidate r;
  r.addr = Endpoint(make_address("127.0.0.2"), 0);
  r.tcp = true;
  r.tcpType = TcpType::Active;
  EXPECT_FALSE(p.agent->addRemoteCandidate(r));
  r.tcpType = TcpType::Passive;
  EXPECT_EQ(p.agent->addRemoteCandidate(r), vc::rtc::ice::errBadCandidate);
  r.tcp = false;
  r.tcpType = TcpType::None;
  EXPECT_EQ(p.agent->addRemoteCandidate(r), vc::rtc::ice::errBadCandidate);
}

// One agent with a passive candidate on the shared listener, the other active only; neither
// has a UDP socket. The active side connects to the listener, the passive side answers on that
// connection, and data goes both ways byte-exact and in order.
TEST(AgentTcp, ActiveConnectsToPassiveThroughTheListener) {
  IO io;
  std::shared_ptr<TCPMux> mux;
  ASSERT_FALSE(TCPMux::listen(io.ex(), boost::asio::ip::tcp::endpoint(make_address("127.0.0.1"), 0), TCPMuxOptions{},
                              mux));
  for (bool passiveControlling : {true, false}) {
    SCOPED_TRACE(passiveControlling ? "passive side controlling" : "active side controlling");
    std::string ufragP = passiveControlling ? "passA1" : "passB2";
    std::shared_ptr<TCPAgentConn> tp, ta;
    ASSERT_FALSE(TCPAgentConn::create(mux, ufragP, io.ex(), io.ex(), TCPAgentConnOptions{.active = false}, tp));
    ASSERT_FALSE(TCPAgentConn::create(nullptr, "activ1", io.ex(), io.ex(), {}, ta));
    Peer ps, as;
    auto cp = fastConfig(io, passiveControlling);
    cp.ufrag = ufragP;
    cp.tcp.conn = tp;
    cp.tcp.addresses = {make_address("127.0.0.1")};
    cp.tcp.passivePort = mux->port();
    cp.tcp.active = false;
    ps.start(cp);
    auto ca = fastConfig(io, !passiveControlling);
    ca.tcp.conn = ta;
    ca.tcp.addresses = {make_address("127.0.0.1")};
    as.start(ca);
    ASSERT_EQ(ps.agent->localCandidates().size(), 1u);
    ASSERT_EQ(as.agent->localCandidates().size(), 1u);
    EXPECT_EQ(ps.agent->localCandidates()[0].tcpType, TcpType::Passive);
    EXPECT_EQ(as.agent->localCandidates()[0].tcpType, TcpType::Active);

    // The passive side hears of the peer first, its end of candidates included: with nothing
    // to pair until the peer connects, it waits for that rather than failing.
    auto [up, pp] = ps.agent->localCredentials();
    auto [ua, pa] = as.agent->localCredentials();
    ASSERT_FALSE(ps.agent->setRemoteCredentials(ua, pa));
    for (const auto& c : as.agent->localCandidates()) ASSERT_FALSE(ps.agent->addRemoteCandidate(c));
    ps.agent->remoteGatheringDone();
    std::this_thread::sleep_for(300ms);
    EXPECT_NE(ps.agent->state(), AgentState::Failed);
    ASSERT_FALSE(as.agent->setRemoteCredentials(up, pp));
    for (const auto& c : ps.agent->localCandidates()) ASSERT_FALSE(as.agent->addRemoteCandidate(c));
    as.agent->remoteGatheringDone();
    ASSERT_TRUE(waitUntil([&] { return connected(ps) && connected(as); }));
    auto sp = *ps.agent->selectedPair();
    auto sa = *as.agent->selectedPair();
    EXPECT_EQ(sp.first.tcpType, TcpType::Passive);
    EXPECT_EQ(sa.first.tcpType, TcpType::Active);
    EXPECT_EQ(sa.second.addr, Endpoint(make_address("127.0.0.1"), mux->port()));
    EXPECT_TRUE(sp.second.tcp);
    EXPECT_EQ(sp.second.type, CandidateType::PeerReflexive);  // the active side's real port
    exchange(as, ps, 200);
    exchange(ps, as, 200);
    EXPECT_EQ(tp->connections(), 1u);
    EXPECT_EQ(ta->connections(), 1u);
  }
  mux->close();
}
