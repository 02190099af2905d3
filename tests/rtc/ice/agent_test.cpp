#include "rtc/ice/agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>

#include "rtc/ice/stun.h"
#include "rtc/ice/vnet.h"
#include "tests/rtc/ice/agent_fixture.h"
#include "tests/rtc/ice/io_fixture.h"

using namespace icetest;
using namespace agenttest;
using boost::asio::ip::make_address;
namespace stun = vc::rtc::ice::stun;
namespace vnet = vc::rtc::ice::vnet;
using vc::rtc::ice::Agent;
using vc::rtc::ice::AgentCallbacks;
using vc::rtc::ice::AgentConfig;
using vc::rtc::ice::AgentState;
using vc::rtc::ice::Candidate;
using vc::rtc::ice::CandidateType;

namespace {

// What one agent reported through its callbacks.
struct Events {
  std::mutex mu;
  std::vector<AgentState> states;
  std::vector<Candidate> candidates;
  bool gatheringDone = false;
  bool candidateAfterDone = false;
  int selected = 0;
  std::vector<std::vector<uint8_t>> data;

  bool saw(AgentState s) {
    std::lock_guard lk(mu);
    return std::find(states.begin(), states.end(), s) != states.end();
  }
  AgentState last() {
    std::lock_guard lk(mu);
    return states.empty() ? AgentState::New : states.back();
  }
  size_t dataCount() {
    std::lock_guard lk(mu);
    return data.size();
  }
};

struct Side {
  std::shared_ptr<vnet::Host> host;
  std::shared_ptr<Agent> agent;
  std::shared_ptr<Events> ev = std::make_shared<Events>();
};

std::shared_ptr<PacketConn> listen(IO& io, const std::shared_ptr<vnet::Host>& h) {
  std::shared_ptr<PacketConn> c;
  vc::Error e = h->listenUDP(Endpoint(h->ip(), 0), io.ex(), c);
  EXPECT_FALSE(e) << e.message();
  return c;
}

// Starts the agent of s on a new socket of its host (or on the sockets in cfg when !addSocket).
void makeAgent(IO& io, Side& s, AgentConfig cfg, bool addSocket = true) {
  if (addSocket) cfg.conns.push_back(listen(io, s.host));
  AgentCallbacks cb;
  auto ev = s.ev;
  cb.onStateChange = [ev](AgentState st) {
    std::lock_guard lk(ev->mu);
    ev->states.push_back(st);
  };
  cb.onCandidate = [ev](const Candidate& c) {
    std::lock_guard lk(ev->mu);
    if (ev->gatheringDone) ev->candidateAfterDone = true;
    ev->candidates.push_back(c);
  };
  cb.onGatheringDone = [ev] {
    std::lock_guard lk(ev->mu);
    ev->gatheringDone = true;
  };
  cb.onSelectedPair = [ev](const Candidate&, const Candidate&) {
    std::lock_guard lk(ev->mu);
    ev->selected++;
  };
  cb.onData = [ev](std::span<const uint8_t> d) {
    std::lock_guard lk(ev->mu);
    ev->data.emplace_back(d.begin(), d.end());
  };
  s.agent = Agent::create(std::move(cfg), std::move(cb));
}

// Sends n numbered datagrams from one side and checks the other gets them byte-exact.
void exchange(Side& from, Side& to, uint32_t n) {
  size_t before = to.ev->dataCount();
  for (uint32_t i = 0; i < n; i++) ASSERT_FALSE(from.agent->send(pattern(i, 200 + i)));
  ASSERT_TRUE(waitUntil([&] { return to.ev->dataCount() >= before + n; })) << to.ev->dataCount();
  std::lock_guard lk(to.ev->mu);
  for (uint32_t i = 0; i < n; i++) EXPECT_EQ(to.ev->data[before + i], pattern(i, 200 + i)) << i;
}

// A socket that notes when each datagram was handed to it, and where to.
class TimedConn : public PacketConn {
 public:
  struct Send {
    std::chrono::steady_clock::time_point at;
    Endpoint to;
  };
  explicit TimedConn(std::shared_ptr<PacketConn> c) : c_(std::move(c)) {}
  Endpoint localAddr() const override { return c_->localAddr(); }
  boost::asio::any_io_executor executor() const override { return c_->executor(); }
  void asyncReceive(PacketBatch buffer, vc::rtc::ice::ReceiveHandler h) override {
    c_->asyncReceive(std::move(buffer), std::move(h));
  }
  void asyncSend(PacketBatch batch, vc::rtc::ice::SendHandler h) override {
    auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lk(mu_);
      for (size_t i = 0; i < batch.size(); i++) sends_.push_back({now, batch.addr(i)});
    }
    c_->asyncSend(std::move(batch), std::move(h));
  }
  void close() override { c_->close(); }
  std::vector<Send> sends() {
    std::lock_guard lk(mu_);
    return sends_;
  }

 private:
  std::shared_ptr<PacketConn> c_;
  std::mutex mu_;
  std::vector<Send> sends_;
};

class AgentTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto* s : {&a, &b})
      if (s->agent) s->agent->close();
    net->close();
  }
  IO io;
  std::shared_ptr<vnet::Network> net = vnet::Network::create(io.ex(), 3);
  Side a, b;
};

}  // namespace

TEST(AgentPriority, FormulasOfTheProtocol) {
  using vc::rtc::ice::candidatePriority;
  using vc::rtc::ice::pairPriority;
  EXPECT_EQ(candidatePriority(CandidateType::Host, 65535, 1), (126u << 24) | (65535u << 8) | 255u);
  EXPECT_EQ(candidatePriority(CandidateType::PeerReflexive, 0, 1), (110u << 24) | 255u);
  EXPECT_EQ(candidatePriority(CandidateType::Relay, 10, 2), (10u << 8) | 254u);
  EXPECT_EQ(pairPriority(5, 9), (uint64_t(5) << 32) + 18);
  EXPECT_EQ(pairPriority(9, 5), (uint64_t(5) << 32) + 18 + 1);
}

// Two public hosts: both connect on the one pair, each reports it, and data flows both ways.
TEST_F(AgentTest, TwoAgentsConnectAndExchangeData) {
  a.host = net->addHost(make_address("198.51.100.1"), {.delay = 5ms});
  b.host = net->addHost(make_address("198.51.100.2"), {.delay = 5ms});
  makeAgent(io, a, fastConfig(io, true));
  makeAgent(io, b, fastConfig(io, false));
  EXPECT_FALSE(a.agent->send(pattern(0, 10)).ok());  // no pair yet
  a.agent->gather();
  ASSERT_TRUE(waitUntil([&] { std::lock_guard lk(a.ev->mu); return a.ev->gatheringDone; }));
  {
    std::lock_guard lk(a.ev->mu);
    ASSERT_EQ(a.ev->candidates.size(), 1u);
    EXPECT_EQ(a.ev->candidates[0].type, CandidateType::Host);
    EXPECT_FALSE(a.ev->candidateAfterDone);
  }
  introduce(a, b);
  ASSERT_TRUE(waitUntil([&] { return connected(a) && connected(b); }));
  auto pa = *a.agent->selectedPair(), pb = *b.agent->selectedPair();
  EXPECT_EQ(pa.first.addr, pb.second.addr);
  EXPECT_EQ(pa.second.addr, pb.first.addr);
  EXPECT_TRUE(a.agent->controlling());
  EXPECT_FALSE(b.agent->controlling());
  exchange(a, b, 50);
  exchange(b, a, 50);
  // Data from an address without a valid pair is not handed up.
  auto stranger = listen(io, net->addHost(make_address("198.51.100.3")));
  PacketBatch junk;
  junk.add(pa.first.addr, pattern(7, 50));
  stranger->asyncSend(std::move(junk), nullptr);
  EXPECT_TRUE(waitUntil([&] { return a.agent->stats().dataDropped == 1; }));
  exchange(b, a, 1);  // and what follows from the peer still arrives, in order
  EXPECT_TRUE(waitUntil([&] { return a.ev->last() == AgentState::Connected && b.ev->last() == AgentState::Connected; }));
  std::lock_guard la(a.ev->mu), lb(b.ev->mu);
  EXPECT_EQ(a.ev->states.front(), AgentState::Checking);
  EXPECT_EQ(a.ev->selected, 1);
  EXPECT_EQ(b.ev->selected, 1);
}

// Candidates trickle in after the checks began, the better pair arriving last.
TEST_F(AgentTest, TrickledCandidatesConnect) {
  a.host = net->addHost(make_address("198.51.100.1"));
  b.host = net->addHost(make_address("198.51.100.2"));
  makeAgent(io, a, fastConfig(io, true));
  makeAgent(io, b, fastConfig(io, false));
  auto [ua, pwa] = a.agent->localCredentials();
  auto [ub, pwb] = b.agent->localCredentials();
  a.agent->setRemoteCredentials(ub, pwb);
  b.agent->setRemoteCredentials(ua, pwa);
  Candidate dead;
  dead.addr = Endpoint(make_address("198.51.100.9"), 9);
  dead.priority = 1;
  ASSERT_FALSE(a.agent->addRemoteCandidate(dead));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(a.agent->state(), AgentState::Checking);
  ASSERT_FALSE(a.agent->addRemoteCandidate(b.agent->localCandidates()[0]));
  // b learns a's address from a's check (peer-reflexive) before a's candidate reaches it.
  ASSERT_TRUE(waitUntil([&] { return connected(a) && connected(b); }));
  EXPECT_EQ(b.agent->selectedPair()->second.type, CandidateType::PeerReflexive);
  ASSERT_FALSE(b.agent->addRemoteCandidate(a.agent->localCandidates()[0]));
  auto remotes = b.agent->remoteCandidates();  // the learnt one now is what was signalled
  ASSERT_EQ(remotes.size(), 1u);
  EXPECT_EQ(remotes[0].type, CandidateType::Host);
  EXPECT_EQ(remotes[0].foundation, a.agent->localCandidates()[0].foundation);
  exchange(a, b, 10);
}

// The controlling side behind a port-restricted NAT: its host candidate is unreachable, the
// peer learns its mapped address from the checks, and the pair works both ways.
TEST_F(AgentTest, PortRestrictedNATConnectsThroughPeerReflexive) {
  for (bool natControlling : {true, false}) {
    SCOPED_TRACE(natControlling ? "NAT side controlling" : "NAT side controlled");
    auto net2 = vnet::Network::create(io.ex(), 5);
    auto nat = net2->addNAT(make_address("203.0.113.1"), {.type = vnet::NATType::PortRestricted}, {.delay = 5ms});
    Side n, p;
    n.host = net2->addHost(make_address("10.0.0.2"), {}, nat);
    p.host = net2->addHost(make_address("198.51.100.2"), {.delay = 5ms});
    makeAgent(io, n, fastConfig(io, natControlling));
    makeAgent(io, p, fastConfig(io, !natControlling));
    introduce(n, p);
    ASSERT_TRUE(waitUntil([&] { return connected(n) && connected(p); }));
    auto sel = *p.agent->selectedPair();
    EXPECT_EQ(sel.second.type, CandidateType::PeerReflexive);
    EXPECT_EQ(sel.second.addr.address(), make_address("203.0.113.1"));
    EXPECT_GE(n.agent->stats().localPeerReflexive, 1u);
    exchange(n, p, 20);
    exchange(p, n, 20);
    n.agent->close();
    p.agent->close();
    net2->close();
  }
}

// Both sides start in the same role: the tie-breakers settle it, one way or the other, and the
// two agree on one pair.
TEST_F(AgentTest, RoleConflictResolves) {
  struct Case {
    const char* name;
    bool role;
    uint64_t tbA, tbB;
    bool aEndsControlling;
  } cases[] = {{"both controlling, a larger", true, 2, 1, true},
               {"both controlling, b larger", true, 1, 2, false},
               {"both controlled, a larger", false, 2, 1, true},
               {"both controlled, b larger", false, 1, 2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = vnet::Network::create(io.ex(), 9);
    Side x, y;
    x.host = n->addHost(make_address("198.51.100.1"), {.delay = 3ms});
    y.host = n->addHost(make_address("198.51.100.2"), {.delay = 3ms});
    auto cx = fastConfig(io, c.role), cy = fastConfig(io, c.role);
    cx.tieBreaker = c.tbA;
    cy.tieBreaker = c.tbB;
    makeAgent(io, x, cx);
    makeAgent(io, y, cy);
    introduce(x, y);
    ASSERT_TRUE(waitUntil([&] { return connected(x) && connected(y); }));
    EXPECT_EQ(x.agent->controlling(), c.aEndsControlling);
    EXPECT_EQ(y.agent->controlling(), !c.aEndsControlling);
    EXPECT_EQ(x.agent->stats().roleSwitches + y.agent->stats().roleSwitches, 1u);
    EXPECT_EQ(x.agent->selectedPair()->second.addr, y.agent->selectedPair()->first.addr);
    exchange(x, y, 5);
    x.agent->close();
    y.agent->close();
    n->close();
  }
}

// Consent: a silent link makes the state Disconnected, the link's return makes it Connected
// again; a longer silence makes it Failed for good and sends are refused.
TEST_F(AgentTest, ConsentLostDisconnectsThenFails) {
  a.host = net->addHost(make_address("198.51.100.1"), {.delay = 2ms});
  b.host = net->addHost(make_address("198.51.100.2"), {.delay = 2ms});
  auto ca = fastConfig(io, true), cb = fastConfig(io, false);
  for (auto* c : {&ca, &cb}) {
    c->consentInterval = 100ms;
    c->disconnectedTimeout = 400ms;
    c->failedTimeout = 600ms;
  }
  makeAgent(io, a, ca);
  makeAgent(io, b, cb);
  introduce(a, b);
  ASSERT_TRUE(waitUntil([&] { return connected(a) && connected(b); }));
  // Idle but with consent checks flowing, the pair stays up well past the timeouts.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(a.agent->state(), AgentState::Connected);
  EXPECT_EQ(b.agent->state(), AgentState::Connected);

  b.host->setLink({.delay = 2ms, .loss = 1.0});
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitUntil([&] { return a.agent->state() == AgentState::Disconnected; }, 3s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
  b.host->setLink({.delay = 2ms});
  ASSERT_TRUE(waitUntil([&] { return a.agent->state() == AgentState::Connected; }, 3s));
  exchange(a, b, 5);

  b.host->setLink({.delay = 2ms, .loss = 1.0});
  t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitUntil([&] { return a.agent->state() == AgentState::Failed; }, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
  EXPECT_TRUE(a.ev->saw(AgentState::Disconnected));
  EXPECT_TRUE(vc::is(a.agent->send(pattern(1, 10)), vc::rtc::ice::errConsentLost));
  b.host->setLink({.delay = 2ms});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(a.agent->state(), AgentState::Failed);  // final until a restart

  // A restart after the failure connects again.
  a.agent->restart();
  b.agent->restart();
  EXPECT_EQ(a.agent->state(), AgentState::Checking);
  introduce(a, b);
  ASSERT_TRUE(waitUntil([&] { return connected(a) && connected(b); }));
  exchange(a, b, 5);
  exchange(b, a, 5);
}

// A restart while data flows: the old pair carries the data until the new generation's pair is
// selected, nothing is lost, and the state stays connected throughout.
TEST_F(AgentTest, RestartUnderLoadLosesNothing) {
  a.host = net->addHost(make_address("198.51.100.1"), {.delay = 5ms});
  b.host = net->addHost(make_address("198.51.100.2"), {.delay = 5ms});
  makeAgent(io, a, fastConfig(io, true));
  makeAgent(io, b, fastConfig(io, false));
  introduce(a, b);
  ASSERT_TRUE(waitUntil([&] { return connected(a) && connected(b); }));
  auto before = a.agent->localCredentials();

  std::atomic<bool> stop{false}, refused{false};
  std::atomic<uint32_t> sent{0};
  std::thread sender([&] {
    for (uint32_t i = 0; i < 20000 && !stop; i++) {
      if (a.agent->send(pattern(i, 100))) {
        refused = true;
        break;
      }
      sent = i + 1;
      std::this_thread::sleep_for(500us);
    }
  });
  std::this_thread::sleep_for(50ms);
  a.agent->restart();
  b.agent->restart();
  EXPECT_NE(a.agent->localCredentials(), before);
  std::this_thread::sleep_for(50ms);  // data still goes on the old pair meanwhile
  EXPECT_EQ(a.agent->state(), AgentState::Connected);
  introduce(a, b);
  bool reselected = waitUntil([&] {
    std::lock_guard la(a.ev->mu), lb(b.ev->mu);
    return a.ev->selected == 2 && b.ev->selected == 2;
  });
  std::this_thread::sleep_for(50ms);
  stop = true;
  sender.join();
  ASSERT_TRUE(reselected);
  EXPECT_FALSE(refused);
  ASSERT_GT(sent.load(), 100u);
  ASSERT_TRUE(waitUntil([&] { return b.ev->dataCount() >= sent; })) << b.ev->dataCount() << " of " << sent;
  {
    std::lock_guard lk(b.ev->mu);
    ASSERT_EQ(b.ev->data.size(), sent.load());
    for (uint32_t i = 0; i < sent; i++) ASSERT_EQ(b.ev->data[i], pattern(i, 100)) << i;
  }
  EXPECT_FALSE(a.ev->saw(AgentState::Disconnected));
  EXPECT_FALSE(b.ev->saw(AgentState::Disconnected));
  EXPECT_TRUE(connected(a) && connected(b));
  exchange(b, a, 5);
}

namespace {

const std::string kPeerPwd = "peerpasswordpeerpassword";

// Answers the agent's checks that reached a raw socket, as a peer with kPeerPwd would (or with
// another key, or from another socket).
void answerChecks(PacketConn& raw, Collector& rx, std::vector<std::vector<uint8_t>>* data = nullptr,
                  const std::string& key = kPeerPwd, PacketConn* via = nullptr) {
  for (const auto& d : rx.take()) {
    stun::Message m;
    if (stun::Message::parse(d.data, m)) {
      if (data) data->push_back(d.data);
      continue;
    }
    if (m.cls() != stun::Class::Request) continue;
    PacketBatch b;
    b.add(d.from, stun::Builder(stun::kBinding, stun::Class::Success, m.transactionID())
                      .addXorMappedAddress(d.from)
                      .addMessageIntegrity(key)
                      .addFingerprint()
                      .take());
    (via ? *via : raw).asyncSend(std::move(b), nullptr);
  }
}

}  // namespace

// A controlling peer that nominates every pair it checks: the controlled agent takes a
// nominated pair once its own check of it succeeds, moves to a better nominated pair, and
// ignores a worse one.
TEST_F(AgentTest, ControlledAcceptsAggressiveNomination) {
  a.host = net->addHost(make_address("198.51.100.1"));
  auto cfg = fastConfig(io, false);
  cfg.ufrag = "local";
  cfg.pwd = "localpasswordlocalpassword";
  makeAgent(io, a, cfg);
  ASSERT_FALSE(a.agent->setRemoteCredentials("peer", kPeerPwd));
  auto r1 = listen(io, net->addHost(make_address("198.51.100.2")));
  auto r2 = listen(io, net->addHost(make_address("198.51.100.3")));
  auto rx1 = Collector::start(r1), rx2 = Collector::start(r2);
  Endpoint to = a.agent->localCandidates()[0].addr;
  auto nominate = [&](PacketConn& r, uint32_t priority) {
    PacketBatch b;
    b.add(to, stun::Builder(stun::kBinding, stun::Class::Request, stun::newTransactionID())
                  .addUsername("local:peer")
                  .addPriority(priority)
                  .addIceControlling(7)
                  .addUseCandidate()
                  .addMessageIntegrity(cfg.pwd)
                  .addFingerprint()
                  .take());
    r.asyncSend(std::move(b), nullptr);
  };
  auto selectedRemote = [&] { auto p = a.agent->selectedPair(); return p ? p->second.addr : Endpoint(); };

  nominate(*r1, 1000);
  ASSERT_TRUE(waitUntil([&] {
    answerChecks(*r1, *rx1);
    return connected(a);
  }));
  EXPECT_EQ(selectedRemote(), r1->localAddr());
  EXPECT_EQ(a.agent->selectedPair()->second.type, CandidateType::PeerReflexive);

  nominate(*r2, 2000);
  ASSERT_TRUE(waitUntil([&] {
    answerChecks(*r1, *rx1);
    answerChecks(*r2, *rx2);
    return selectedRemote() == r2->localAddr();
  }));
  nominate(*r1, 1000);
  auto end = std::chrono::steady_clock::now() + 200ms;
  while (std::chrono::steady_clock::now() < end) {
    answerChecks(*r1, *rx1);
    answerChecks(*r2, *rx2);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(selectedRemote(), r2->localAddr());
  {
    std::lock_guard lk(a.ev->mu);
    EXPECT_EQ(a.ev->selected, 2);
  }
  EXPECT_FALSE(a.agent->controlling());

  // Data goes to the selected peer only.
  ASSERT_FALSE(a.agent->send(pattern(1, 300)));
  std::vector<std::vector<uint8_t>> got;
  ASSERT_TRUE(waitUntil([&] {
    answerChecks(*r2, *rx2, &got);
    return !got.empty();
  }));
  EXPECT_EQ(got[0], pattern(1, 300));
}

// A controlling agent whose checks fail fast (three, from 20 ms) and whose silence time-outs add
// up to `quiet`.
static AgentConfig quietConfig(IO& io, std::chrono::milliseconds quiet) {
  auto cfg = fastConfig(io, true);
  cfg.checkRto = 20ms;
  cfg.maxCheckAttempts = 3;
  cfg.disconnectedTimeout = quiet / 4;
  cfg.failedTimeout = quiet - cfg.disconnectedTimeout;
  return cfg;
}

// Nothing can connect: the agent fails at once when every pair failed and the peer has no more
// candidates; without its end of candidates, or with no pair at all (its checks may still come),
// once nothing new came for disconnectedTimeout + failedTimeout, and not before.
TEST_F(AgentTest, ChecklistFailsWhenNothingCanConnect) {
  constexpr auto kQuiet = 1500ms;  // disconnectedTimeout + failedTimeout below
  struct Case {
    const char* name;
    bool candidate;  // an unreachable remote candidate
    bool endOfCandidates;
    bool waitsQuiet;  // fails only after kQuiet
  } cases[] = {
      {"unreachable candidate, end of candidates", true, true, false},
      {"unreachable candidate, no end of candidates", true, false, true},
      {"no candidate, end of candidates", false, true, true},
      {"no candidate, no end of candidates", false, false, true},
  };
  a.host = net->addHost(make_address("198.51.100.1"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Side x;
    x.host = a.host;
    makeAgent(io, x, quietConfig(io, kQuiet));
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_FALSE(x.agent->setRemoteCredentials("peer", kPeerPwd));
    if (c.candidate) {
      Candidate rc;
      rc.addr = Endpoint(make_address("198.51.100.7"), 4000);
      rc.priority = 100;
      ASSERT_FALSE(x.agent->addRemoteCandidate(rc));
    }
    if (c.endOfCandidates) x.agent->remoteGatheringDone();
    ASSERT_TRUE(waitUntil([&] { return x.agent->state() == AgentState::Failed; }, kQuiet + 3s));
    auto took = std::chrono::steady_clock::now() - t0;
    if (c.waitsQuiet)
      EXPECT_GE(took, kQuiet);
    else
      EXPECT_LT(took, kQuiet);
    EXPECT_TRUE(waitUntil([&] { return x.ev->last() == AgentState::Failed; }));  // reported
    EXPECT_FALSE(x.agent->selectedPair().has_value());
    EXPECT_TRUE(vc::is(x.agent->send(pattern(0, 10)), vc::rtc::ice::errConsentLost));
    x.agent->close();
  }
}

// Each new remote candidate starts the quiet bound over: one that comes later than the bound
// after the credentials, but within it after the previous (unreachable) one, still connects.
TEST_F(AgentTest, LateCandidateWithinTheQuietBoundConnects) {
  constexpr auto kQuiet = 4000ms;
  a.host = net->addHost(make_address("198.51.100.1"), {.delay = 2ms});
  b.host = net->addHost(make_address("198.51.100.2"), {.delay = 2ms});
  makeAgent(io, a, quietConfig(io, kQuiet));
  makeAgent(io, b, fastConfig(io, false));  // learns a's address from its checks
  auto [ua, pa] = a.agent->localCredentials();
  auto [ub, pb] = b.agent->localCredentials();
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_FALSE(a.agent->setRemoteCredentials(ub, pb));
  ASSERT_FALSE(b.agent->setRemoteCredentials(ua, pa));
  std::this_thread::sleep_for(2500ms);
  Candidate dead;
  dead.addr = Endpoint(make_address("198.51.100.9"), 9);
  dead.priority = 1;
  ASSERT_FALSE(a.agent->addRemoteCandidate(dead));
  auto t1 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2000ms);
  ASSERT_FALSE(a.agent->addRemoteCandidate(b.agent->localCandidates()[0]));
  auto t2 = std::chrono::steady_clock::now();
  // Staging: the sleeps may run long on a loaded machine, by up to 2 s here.
  ASSERT_GE(t2 - t0, kQuiet);
  ASSERT_LT(t2 - t1, kQuiet) << "slept far too long for this scenario";
  ASSERT_TRUE(waitUntil([&] { return connected(a) && connected(b); }, 10s));
  EXPECT_FALSE(a.ev->saw(AgentState::Failed));
  exchange(a, b, 10);
  exchange(b, a, 10);
}

// Checks that are not right: each is answered with the right error, or not at all.
TEST_F(AgentTest, BadChecksAreRefused) {
  a.host = net->addHost(make_address("198.51.100.1"));
  auto peerHost = net->addHost(make_address("198.51.100.2"));
  auto cfg = fastConfig(io, true);
  cfg.ufrag = "local";
  cfg.pwd = "localpasswordlocalpassword";
  cfg.tieBreaker = 1000;
  makeAgent(io, a, cfg);
  a.agent->setRemoteCredentials("peer", "peerpasswordpeerpassword");
  auto raw = listen(io, peerHost);
  auto rx = Collector::start(raw);
  Endpoint to = a.agent->localCandidates()[0].addr;

  using B = stun::Builder;
  auto req = [] { return B(stun::kBinding, stun::Class::Request, stun::newTransactionID()); };
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> make;
    int want;  // 0: success, -1: no answer, else the error code
    bool signedAnswer;
  } cases[] = {
      {"valid", [&] { return req().addUsername("local:peer").addPriority(1).addIceControlled(5).addMessageIntegrity(cfg.pwd).addFingerprint().take(); }, 0, true},
      {"wrong password", [&] { return req().addUsername("local:peer").addPriority(1).addIceControlled(5).addMessageIntegrity("nope").addFingerprint().take(); }, 401, false},
      {"wrong username", [&] { return req().addUsername("other:peer").addPriority(1).addIceControlled(5).addMessageIntegrity(cfg.pwd).addFingerprint().take(); }, 401, false},
      {"username without colon", [&] { return req().addUsername("local").addPriority(1).addIceControlled(5).addMessageIntegrity(cfg.pwd).addFingerprint().take(); }, 401, false},
      {"no integrity", [&] { return req().addUsername("local:peer").addPriority(1).addIceControlled(5).addFingerprint().take(); }, 400, false},
      {"no username", [&] { return req().addPriority(1).addIceControlled(5).addMessageIntegrity(cfg.pwd).addFingerprint().take(); }, 400, false},
      {"no priority", [&] { return req().addUsername("local:peer").addIceControlled(5).addMessageIntegrity(cfg.pwd).addFingerprint().take(); }, 400, true},
      {"no role", [&] { return req().addUsername("local:peer").addPriority(1).addMessageIntegrity(cfg.pwd).addFingerprint().take(); }, 400, true},
      {"unknown required attribute", [&] { uint8_t v[4] = {}; return req().addUsername("local:peer").add(0x7F01, v).addPriority(1).addIceControlled(5).addMessageIntegrity(cfg.pwd).addFingerprint().take(); }, 420, true},
      {"role conflict, smaller tie-breaker", [&] { return req().addUsername("local:peer").addPriority(1).addIceControlling(999).addMessageIntegrity(cfg.pwd).addFingerprint().take(); }, 487, true},
      {"bad fingerprint", [&] { auto m = req().addUsername("local:peer").addPriority(1).addIceControlled(5).addMessageIntegrity(cfg.pwd).addFingerprint().take(); m.back() ^= 1; return m; }, -1, false},
      {"not a binding", [&] { return B(stun::kAllocate, stun::Class::Request, stun::newTransactionID()).addUsername("local:peer").addMessageIntegrity(cfg.pwd).addFingerprint().take(); }, -1, false},
      {"forged response", [&] { return B(stun::kBinding, stun::Class::Success, stun::newTransactionID()).addXorMappedAddress(to).addMessageIntegrity("peerpasswordpeerpassword").addFingerprint().take(); }, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rx->take();
    auto msg = c.make();
    stun::Message sent;
    stun::Message::parse(msg, sent);
    PacketBatch batch;
    batch.add(to, msg);
    raw->asyncSend(std::move(batch), nullptr);
    if (c.want < 0) {
      std::this_thread::sleep_for(100ms);
      // Only the agent's own checks (towards no candidate, so none) may show up.
      for (const auto& d : rx->take()) {
        stun::Message m;
        ASSERT_FALSE(stun::Message::parse(d.data, m));
        EXPECT_EQ(m.cls(), stun::Class::Request) << "answered";
      }
      continue;
    }
    stun::Message answer;
    bool found = waitUntil([&] {
      for (const auto& d : rx->take()) {
        stun::Message m;
        if (!stun::Message::parse(d.data, m) && m.transactionID() == sent.transactionID()) {
          answer = m;
          return true;
        }
      }
      return false;
    }, 2s);
    ASSERT_TRUE(found);
    EXPECT_TRUE(answer.hasFingerprint());
    EXPECT_EQ(!answer.checkIntegrity(cfg.pwd), c.signedAnswer);
    if (c.want == 0) {
      EXPECT_EQ(answer.cls(), stun::Class::Success);
      Endpoint mapped;
      ASSERT_FALSE(answer.xorMappedAddress(mapped));
      EXPECT_EQ(mapped, raw->localAddr());
    } else {
      ASSERT_EQ(answer.cls(), stun::Class::Error);
      int code = 0;
      std::string reason;
      ASSERT_FALSE(answer.errorCode(code, reason));
      EXPECT_EQ(code, c.want);
      if (code == 420) {
        std::vector<uint16_t> unknown;
        ASSERT_FALSE(answer.unknownAttributes(unknown));
        EXPECT_EQ(unknown, std::vector<uint16_t>{0x7F01});
      }
    }
  }
  EXPECT_TRUE(a.agent->controlling());
  EXPECT_EQ(a.agent->stats().roleSwitches, 0u);
  EXPECT_EQ(a.agent->stats().requestsAccepted, 1u);
}

// The controlling agent takes a pair as valid only from an answer signed with the peer's
// password that comes back from the address the check went to.
TEST_F(AgentTest, AnswersMustBeAuthenticAndSymmetric) {
  struct Case {
    const char* name;
    std::string key;
    bool fromOtherSocket;
    bool connects;
  } cases[] = {{"right key", kPeerPwd, false, true},
               {"wrong key", "notthepeerspasswordatall", false, false},
               {"from another port", kPeerPwd, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = vnet::Network::create(io.ex(), 11);
    Side x;
    x.host = n->addHost(make_address("198.51.100.1"));
    auto cfg = fastConfig(io, true);
    cfg.checkRto = 30ms;
    cfg.maxCheckAttempts = 4;
    makeAgent(io, x, cfg);
    auto peerHost = n->addHost(make_address("198.51.100.2"));
    auto raw = listen(io, peerHost), other = listen(io, peerHost);
    auto rx = Collector::start(raw);
    ASSERT_FALSE(x.agent->setRemoteCredentials("peer", kPeerPwd));
    Candidate rc;
    rc.addr = raw->localAddr();
    rc.priority = 1000;
    ASSERT_FALSE(x.agent->addRemoteCandidate(rc));
    x.agent->remoteGatheringDone();
    bool done = waitUntil([&] {
      answerChecks(*raw, *rx, nullptr, c.key, c.fromOtherSocket ? other.get() : nullptr);
      auto st = x.agent->state();
      return st == AgentState::Connected || st == AgentState::Failed;
    }, 3s);
    ASSERT_TRUE(done);
    EXPECT_EQ(x.agent->state(), c.connects ? AgentState::Connected : AgentState::Failed);
    if (!c.connects) {
      EXPECT_FALSE(x.agent->selectedPair().has_value());
    }
    x.agent->close();
    n->close();
  }
}

// Consent rests on answers to our own checks: a peer that keeps sending data and checks but no
// longer answers (our traffic no longer reaches it) makes the pair Disconnected, then Failed.
TEST_F(AgentTest, ConsentNeedsAnswersNotJustTraffic) {
  a.host = net->addHost(make_address("198.51.100.1"));
  auto cfg = fastConfig(io, false);
  cfg.ufrag = "local";
  cfg.pwd = "localpasswordlocalpassword";
  cfg.consentInterval = 50ms;
  cfg.disconnectedTimeout = 300ms;
  cfg.failedTimeout = 300ms;
  makeAgent(io, a, cfg);
  ASSERT_FALSE(a.agent->setRemoteCredentials("peer", kPeerPwd));
  auto raw = listen(io, net->addHost(make_address("198.51.100.2")));
  auto rx = Collector::start(raw);
  Endpoint to = a.agent->localCandidates()[0].addr;
  auto check = [&](bool nominate) {
    stun::Builder b(stun::kBinding, stun::Class::Request, stun::newTransactionID());
    b.addUsername("local:peer").addPriority(1000).addIceControlling(7);
    if (nominate) b.addUseCandidate();
    PacketBatch batch;
    batch.add(to, b.addMessageIntegrity(cfg.pwd).addFingerprint().take());
    batch.add(to, pattern(1, 100));
    raw->asyncSend(std::move(batch), nullptr);
  };
  check(true);
  ASSERT_TRUE(waitUntil([&] {
    answerChecks(*raw, *rx);
    return connected(a);
  }));
  // Answered, the pair stays up well past the timeouts.
  auto end = std::chrono::steady_clock::now() + 800ms;
  while (std::chrono::steady_clock::now() < end) {
    answerChecks(*raw, *rx);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(a.agent->state(), AgentState::Connected);
  size_t dataBefore = a.ev->dataCount();
  // Unanswered, while the peer's checks and data keep coming.
  ASSERT_TRUE(waitUntil([&] {
    rx->take();
    check(false);
    return a.agent->state() == AgentState::Failed;
  }, 3s));
  EXPECT_TRUE(a.ev->saw(AgentState::Disconnected));
  EXPECT_GT(a.ev->dataCount(), dataBefore + 10);  // the data was handed up all the while
}

// New checks go out one per Ta, best pair first. The times are the agent's own: when it hands
// each check to its socket (a late-running thread can only stretch the gaps, never shrink them).
TEST_F(AgentTest, ChecksGoInPriorityOrderPacedAtTa) {
  a.host = net->addHost(make_address("198.51.100.1"));
  auto cfg = fastConfig(io, true);
  cfg.ta = 40ms;
  cfg.maxCheckAttempts = 1;  // no retransmissions: every check sent is a new one
  auto timed = std::make_shared<TimedConn>(listen(io, a.host));
  cfg.conns.push_back(timed);
  makeAgent(io, a, cfg, false);
  auto peerHost = net->addHost(make_address("198.51.100.2"));
  uint32_t priorities[] = {100, 400, 200, 500, 300};
  std::vector<std::shared_ptr<PacketConn>> raws;
  std::vector<std::shared_ptr<Collector>> rxs;
  std::map<Endpoint, uint32_t> priorityAt;
  for (uint32_t prio : priorities) {
    raws.push_back(listen(io, peerHost));
    rxs.push_back(Collector::start(raws.back()));
    Candidate c;
    c.addr = raws.back()->localAddr();
    c.priority = prio;
    c.foundation = std::to_string(prio);  // all waiting, none frozen behind another
    priorityAt[c.addr] = prio;
    ASSERT_FALSE(a.agent->addRemoteCandidate(c));
  }
  ASSERT_FALSE(a.agent->setRemoteCredentials("peer", kPeerPwd));
  for (auto& rx : rxs) ASSERT_EQ(rx->waitFor(1, 5s), 1u);
  auto sent = timed->sends();
  ASSERT_EQ(sent.size(), std::size(priorities));
  std::vector<uint32_t> order;
  for (const auto& s : sent) order.push_back(priorityAt.at(s.to));
  EXPECT_EQ(order, (std::vector<uint32_t>{500, 400, 300, 200, 100}));
  for (size_t i = 1; i < sent.size(); i++) EXPECT_GE(sent[i].at - sent[i - 1].at, cfg.ta) << i;
  EXPECT_EQ(a.agent->stats().checksSent, std::size(priorities));
}

// A long, lossy path: checks are retransmitted until the pair works; data then flows.
TEST_F(AgentTest, ConnectsOverLossyLongPath) {
  vnet::LinkParams link{.delay = 25ms, .jitter = 5ms, .loss = 0.10};
  a.host = net->addHost(make_address("198.51.100.1"), link);
  b.host = net->addHost(make_address("198.51.100.2"), link);
  auto ca = fastConfig(io, true), cb = fastConfig(io, false);
  ca.ta = cb.ta = 50ms;
  ca.checkRto = cb.checkRto = 250ms;
  makeAgent(io, a, ca);
  makeAgent(io, b, cb);
  auto t0 = std::chrono::steady_clock::now();
  introduce(a, b);
  ASSERT_TRUE(waitUntil([&] { return connected(a) && connected(b); }, 10s));
  std::printf("connected over 100 ms round trip with 10 %% loss on each link after %.0f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  b.host->setLink({.delay = 25ms});
  a.host->setLink({.delay = 25ms});
  exchange(a, b, 20);
}

// A restart the peer began reaches this side as new remote credentials only: the checklist
// starts over under this side's unchanged credentials and a pair of the new generation is
// selected.
TEST_F(AgentTest, NewRemoteCredentialsStartANewGeneration) {
  a.host = net->addHost(make_address("198.51.100.1"), {.delay = 2ms});
  b.host = net->addHost(make_address("198.51.100.2"), {.delay = 2ms});
  makeAgent(io, a, fastConfig(io, true));
  makeAgent(io, b, fastConfig(io, false));
  introduce(a, b);
  ASSERT_TRUE(waitUntil([&] { return connected(a) && connected(b); }));
  auto bCreds = b.agent->localCredentials();
  a.agent->restart();
  auto [ua, pa] = a.agent->localCredentials();
  ASSERT_FALSE(b.agent->setRemoteCredentials(ua, pa));
  ASSERT_FALSE(a.agent->setRemoteCredentials(bCreds.first, bCreds.second));
  EXPECT_EQ(b.agent->localCredentials(), bCreds);
  ASSERT_FALSE(a.agent->addRemoteCandidate(b.agent->localCandidates()[0]));
  ASSERT_FALSE(b.agent->addRemoteCandidate(a.agent->localCandidates()[0]));
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard la(a.ev->mu), lb(b.ev->mu);
    return a.ev->selected == 2 && b.ev->selected == 2;
  }));
  EXPECT_TRUE(connected(a) && connected(b));
  exchange(a, b, 5);
  exchange(b, a, 5);
  // Consent runs under the new credentials: the pair stays up.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(a.ev->saw(AgentState::Disconnected));
  EXPECT_FALSE(b.ev->saw(AgentState::Disconnected));
}

// Callbacks may call into their agent (an echo from onData, queries from the others): none runs
// under the agent's lock.
TEST_F(AgentTest, CallbacksMayCallIntoTheAgent) {
  a.host = net->addHost(make_address("198.51.100.1"));
  b.host = net->addHost(make_address("198.51.100.2"));
  makeAgent(io, a, fastConfig(io, true));
  auto self = std::make_shared<std::weak_ptr<Agent>>();
  auto seen = std::make_shared<std::atomic<int>>(0);
  AgentCallbacks cb;
  cb.onData = [self](std::span<const uint8_t> d) {
    if (auto ag = self->lock()) {
      EXPECT_FALSE(ag->send(d));
    }
  };
  cb.onStateChange = [self, seen](AgentState s) {
    if (auto ag = self->lock()) {
      (void)ag->stats();
      if (s == AgentState::Connected) {
        EXPECT_TRUE(ag->selectedPair().has_value());
      }
      (*seen)++;
    }
  };
  cb.onSelectedPair = [self, seen](const Candidate&, const Candidate&) {
    if (auto ag = self->lock()) {
      ag->gather();  // even one that posts more callbacks
      (*seen)++;
    }
  };
  auto cfg = fastConfig(io, false);
  cfg.conns.push_back(listen(io, b.host));
  b.agent = Agent::create(std::move(cfg), std::move(cb));
  *self = b.agent;
  introduce(a, b);
  ASSERT_TRUE(waitUntil([&] { return connected(a) && connected(b); }));
  for (uint32_t i = 0; i < 20; i++) ASSERT_FALSE(a.agent->send(pattern(i, 64)));
  ASSERT_TRUE(waitUntil([&] { return a.ev->dataCount() >= 20; }));
  {
    std::lock_guard lk(a.ev->mu);
    for (uint32_t i = 0; i < 20; i++) EXPECT_EQ(a.ev->data[i], pattern(i, 64));
  }
  EXPECT_GE(seen->load(), 3);  // checking, connected, the selected pair
}

// Once the checklist is done, the timer wakes only for consent checks and silence deadlines, not
// every Ta; new work (a restart) brings the pacing back at once.
TEST_F(AgentTest, IdleAgentSleepsBetweenConsentChecks) {
  a.host = net->addHost(make_address("198.51.100.1"));
  b.host = net->addHost(make_address("198.51.100.2"));
  auto ca = fastConfig(io, true), cb = fastConfig(io, false);
  ca.keepaliveInterval = cb.keepaliveInterval = 500ms;  // consent checks every 400-600 ms
  makeAgent(io, a, ca);
  makeAgent(io, b, cb);
  introduce(a, b);
  ASSERT_TRUE(waitUntil([&] { return connected(a) && connected(b); }));
  std::this_thread::sleep_for(200ms);  // the checks under way end
  auto wa = a.agent->stats().wakeups, wb = b.agent->stats().wakeups;
  std::this_thread::sleep_for(1500ms);  // 150 wake-ups at Ta = 10 ms
  EXPECT_LE(a.agent->stats().wakeups - wa, 12u);
  EXPECT_LE(b.agent->stats().wakeups - wb, 12u);
  EXPECT_EQ(a.agent->state(), AgentState::Connected);
  EXPECT_EQ(b.agent->state(), AgentState::Connected);

  auto t0 = std::chrono::steady_clock::now();
  a.agent->restart();
  b.agent->restart();
  introduce(a, b);
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard la(a.ev->mu), lb(b.ev->mu);
    return a.ev->selected == 2 && b.ev->selected == 2;
  }));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
}

// An idle agent's timer wakes for its consent checks only (every keep-alive interval, 1.6-2.4 s
// with the default 2 s), not on a fixed period in between.
TEST_F(AgentTest, IdleAgentWakesOnlyForItsConsentChecks) {
  a.host = net->addHost(make_address("198.51.100.1"));
  b.host = net->addHost(make_address("198.51.100.2"));
  makeAgent(io, a, fastConfig(io, true));
  makeAgent(io, b, fastConfig(io, false));
  introduce(a, b);
  ASSERT_TRUE(waitUntil([&] { return connected(a) && connected(b); }));
  std::this_thread::sleep_for(200ms);
  auto wa = a.agent->stats().wakeups, sa = a.agent->stats().checksSent;
  std::this_thread::sleep_for(6s);
  auto wakeups = a.agent->stats().wakeups - wa, checks = a.agent->stats().checksSent - sa;
  EXPECT_GE(checks, 2u) << "consent checks stopped";
  EXPECT_LE(wakeups, 4u) << "the idle timer woke between consent checks (" << checks << " checks)";
  EXPECT_EQ(a.agent->state(), AgentState::Connected);
}

// A peer that has already taken the pair may send data before the nomination's answer reaches
// the controlling side: a pair that once answered keeps accepting data meanwhile.
TEST_F(AgentTest, DataDuringNominationIsHandedUp) {
  a.host = net->addHost(make_address("198.51.100.1"));
  auto cfg = fastConfig(io, true);
  cfg.nominationWait = 0ms;
  makeAgent(io, a, cfg);
  auto raw = listen(io, net->addHost(make_address("198.51.100.2")));
  auto rx = Collector::start(raw);
  ASSERT_FALSE(a.agent->setRemoteCredentials("peer", kPeerPwd));
  Candidate rc;
  rc.addr = raw->localAddr();
  rc.priority = 1000;
  ASSERT_FALSE(a.agent->addRemoteCandidate(rc));
  // Answer checks, but not the nomination: it stays out.
  bool nominationSeen = false;
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& d : rx->take()) {
      stun::Message m;
      if (stun::Message::parse(d.data, m) || m.cls() != stun::Class::Request) continue;
      if (m.useCandidate()) {
        nominationSeen = true;
        continue;
      }
      PacketBatch b;
      b.add(d.from, stun::Builder(stun::kBinding, stun::Class::Success, m.transactionID())
                        .addXorMappedAddress(d.from).addMessageIntegrity(kPeerPwd).addFingerprint().take());
      raw->asyncSend(std::move(b), nullptr);
    }
    return nominationSeen;
  }));
  EXPECT_FALSE(a.agent->selectedPair().has_value());
  PacketBatch data;
  data.add(a.agent->localCandidates()[0].addr, pattern(3, 80));
  raw->asyncSend(std::move(data), nullptr);
  ASSERT_TRUE(waitUntil([&] { return a.ev->dataCount() == 1; }, 2s));
  std::lock_guard lk(a.ev->mu);
  EXPECT_EQ(a.ev->data[0], pattern(3, 80));
}

// Received data goes up straight from the socket's completion while other callbacks are made
// from other threads (a gather() reports every candidate and the end of gathering again): the
// callbacks never overlap, each kind keeps its order, data arrives whole and in order, and in
// the steady state without a copy behind a queue. Sent as spans, vectors and whole batches.
TEST_F(AgentTest, DataAndOtherCallbacksNeverOverlapAndKeepOrder) {
  a.host = net->addHost(make_address("198.51.100.1"));
  b.host = net->addHost(make_address("198.51.100.2"));
  makeAgent(io, a, fastConfig(io, true));
  struct Seen {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> gatherDone{0};
    std::mutex mu;
    std::vector<std::vector<uint8_t>> data;
  };
  auto seen = std::make_shared<Seen>();
  auto enter = [seen] {
    if (seen->inside.fetch_add(1) != 0) seen->overlaps++;
  };
  AgentCallbacks cb;
  cb.onData = [seen, enter](std::span<const uint8_t> d) {
    enter();
    {
      std::lock_guard lk(seen->mu);
      seen->data.emplace_back(d.begin(), d.end());
    }
    seen->inside--;
  };
  cb.onCandidate = [seen, enter](const Candidate&) {
    enter();
    std::this_thread::sleep_for(100us);  // long enough for data to come meanwhile
    seen->inside--;
  };
  cb.onGatheringDone = [seen, enter] {
    enter();
    seen->gatherDone++;
    seen->inside--;
  };
  auto cfg = fastConfig(io, false);
  cfg.conns.push_back(listen(io, b.host));
  b.agent = Agent::create(std::move(cfg), std::move(cb));
  introduce(a, b);
  ASSERT_TRUE(waitUntil([&] { return connected(a) && connected(b); }));

  constexpr uint32_t kRounds = 60, kPer = 30;
  uint32_t n = 0;
  auto queuedBefore = b.agent->stats().dataQueued;
  for (uint32_t r = 0; r < kRounds; r++) {
    if (r == kRounds / 2) {
      // The first half made no other callbacks: every batch went up from its receive.
      ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lk(seen->mu);
        return seen->data.size() >= n;
      }));
      EXPECT_EQ(b.agent->stats().dataQueued, queuedBefore);
    }
    if (r % 3 == 0) {
      for (uint32_t k = 0; k < kPer; k++, n++) ASSERT_FALSE(a.agent->send(pattern(n, 100 + n % 900)));
    } else if (r % 3 == 1) {
      std::vector<std::vector<uint8_t>> batch;
      for (uint32_t k = 0; k < kPer; k++, n++) batch.push_back(pattern(n, 100 + n % 900));
      ASSERT_FALSE(a.agent->send(std::span<const std::vector<uint8_t>>(batch)));
    } else {
      PacketBatch batch;  // addresses left unset: the agent fills in the pair's
      for (uint32_t k = 0; k < kPer; k++, n++) batch.add(Endpoint(), pattern(n, 100 + n % 900));
      ASSERT_FALSE(a.agent->send(std::move(batch)));
    }
    if (r >= kRounds / 2 && r % 2 == 0) b.agent->gather();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lk(seen->mu);
    return seen->data.size() >= n;
  })) << seen->data.size() << " of " << n;
  ASSERT_TRUE(waitUntil([&] { return seen->gatherDone.load() == int(kRounds / 4); }));
  EXPECT_EQ(seen->overlaps.load(), 0);
  {
    std::lock_guard lk(seen->mu);
    ASSERT_EQ(seen->data.size(), n);
    for (uint32_t i = 0; i < n; i++) ASSERT_EQ(seen->data[i], pattern(i, 100 + i % 900)) << i;
  }

  // After close() no callback starts (one already running may end).
  for (uint32_t i = 0; i < 200; i++) ASSERT_FALSE(a.agent->send(pattern(i, 64)));
  b.agent->close();
  size_t after;
  {
    std::lock_guard lk(seen->mu);
    after = seen->data.size();
  }
  std::this_thread::sleep_for(100ms);
  std::lock_guard lk(seen->mu);
  EXPECT_LE(seen->data.size(), after + 1);
}

// Checks on the selected pair: with data going out, only consent checks (every consentInterval);
// with nothing sent, keep-alive checks every keepaliveInterval. A consent interval longer than
// disconnectedTimeout does not make the pair flap, nor do answers lost for a moment: silence
// counts from the first unanswered check, which is retransmitted until an answer comes. A path
// that stays broken still turns Disconnected, and back to Connected once it heals.
TEST_F(AgentTest, ChecksOnlyAsNeededAndOneLostAnswerIsNoSilence) {
  a.host = net->addHost(make_address("198.51.100.1"), {.delay = 2ms});
  b.host = net->addHost(make_address("198.51.100.2"), {.delay = 2ms});
  auto ca = fastConfig(io, true), cb = fastConfig(io, false);
  for (auto* c : {&ca, &cb}) {
    c->consentInterval = 2000ms;  // 1.6-2.4 s, longer than the silence allowed
    c->keepaliveInterval = 600ms;
    c->disconnectedTimeout = 1500ms;
    c->failedTimeout = 5000ms;
  }
  makeAgent(io, a, ca);
  makeAgent(io, b, cb);
  introduce(a, b);
  ASSERT_TRUE(waitUntil([&] { return connected(a) && connected(b); }));
  std::this_thread::sleep_for(300ms);
  uint32_t n = 0;
  auto traffic = [&](std::chrono::milliseconds d) {
    for (auto end = std::chrono::steady_clock::now() + d; std::chrono::steady_clock::now() < end;) {
      (void)a.agent->send(pattern(n, 100));
      (void)b.agent->send(pattern(n++, 100));
      std::this_thread::sleep_for(100ms);
    }
  };

  auto checks = [&] { return a.agent->stats().checksSent; };
  auto c0 = checks();
  traffic(3000ms);
  auto withData = checks() - c0;
  EXPECT_GE(withData, 1u);
  EXPECT_LE(withData, 3u) << "keep-alive checks went out while data did";
  c0 = checks();
  std::this_thread::sleep_for(2000ms);
  EXPECT_GE(checks() - c0, 2u) << "no keep-alive checks on an idle pair";

  // Answers lost for half a second, again and again, while data flows.
  for (int i = 0; i < 4; i++) {
    b.host->setLink({.delay = 2ms, .loss = 1.0});
    std::this_thread::sleep_for(500ms);
    b.host->setLink({.delay = 2ms});
    traffic(700ms);
  }
  EXPECT_FALSE(a.ev->saw(AgentState::Disconnected));
  EXPECT_FALSE(b.ev->saw(AgentState::Disconnected));
  EXPECT_EQ(a.agent->state(), AgentState::Connected);

  // A path that stays broken while we keep sending: the peer's silence brings a check at once,
  // and the pair is Disconnected one disconnectedTimeout after the peer's last packet, not a
  // consent interval later.
  b.host->setLink({.delay = 2ms, .loss = 1.0});
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitUntil([&] {
    (void)a.agent->send(pattern(0, 100));
    return a.agent->state() == AgentState::Disconnected;
  }, 5s));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 1300ms);
  EXPECT_LT(took, 2200ms);
  b.host->setLink({.delay = 2ms});
  ASSERT_TRUE(waitUntil([&] { return a.agent->state() == AgentState::Connected; }, 4s));
}
