// Routers and mailbox hubs: routing by type and session, parking, hand-over, revocation.
#include <gtest/gtest.h>

#include "pkg/hub.h"
#include "pkg/router.h"
#include "pkg/session.h"
#include "tests/pkg/signaling/fixture.h"
#include "tests/pkg/signaling/stub_server.h"

using namespace vc;
using namespace std::chrono_literals;
using vctest::runOn;

namespace {

// Builds an offer for the given session with a fixed SDP; v defaults to 2, and passing 0 stands
// for an offer that carried no version, which the router records as peerV 0 (checked at the first
// accept below).
Signal offer(const std::string& from, const std::string& sessionID, bool restart = false, int64_t v = 2) {
  Signal s;
  s.Type = "offer";
  s.From = from;
  s.Session = sessionID;
  s.SDP = SessionDescription{"offer", "v=0"};
  s.ICERestart = restart;
  s.V = v;
  return s;
}

// Each line becomes a candidate with sdpMid "0", index 0 and the same ufrag; since
// remoteCandidateKey joins candidate and ufrag with '|', the ufrag decides whether a repeated line
// counts as new.
Signal candidates(const std::string& from, const std::string& sessionID, std::vector<std::string> lines,
                  std::string ufrag = "u") {
  Signal s;
  s.Type = "candidates";
  s.From = from;
  s.Session = sessionID;
  for (auto& l : lines) s.Candidates.push_back({l, "0", 0, ufrag});
  return s;
}

// Pairs a config with the router built from it; the config points back at the router through
// cfg->rt.
struct Endpoint {
  std::shared_ptr<Config> cfg;
  std::shared_ptr<router> rt;
};

// Takes the first config that buildConfigs yields for the pair, whose wire ids come out as own_t01
// and peer_t01 in the expected log lines; the default URL is a loopback port where nothing
// listens, which suits tests that never reach a server.
Endpoint endpoint(App& a, const std::string& mode, const std::string& own, const std::string& peer,
                  const std::string& url = "http://127.0.0.1:1") {
  auto cfgs = a.buildConfigs(mode, own, peer, "t:1", "", url, 1, "client");
  Endpoint e{cfgs[0], std::make_shared<router>(*cfgs[0])};
  e.cfg->rt = e.rt;
  return e;
}

}  // namespace

// A trailing "_t" plus exactly two characters is stripped only when something precedes it: "_t100"
// has three characters after "_t" and stays, "_t01" alone stays, and "a_tXY" shows the two
// characters need not be digits.
TEST(Router, BaseWireID) {
  EXPECT_EQ(baseWireID("client_t01"), "client");
  EXPECT_EQ(baseWireID("client_t100"), "client_t100");
  EXPECT_EQ(baseWireID("_t01"), "_t01");
  EXPECT_EQ(baseWireID("a_tXY"), "a");
  EXPECT_EQ(baseWireID("plain"), "plain");
}

TEST(Router, AnswererTakesOffersAndCollectsTheirCandidates) {
  App a;
  auto logs = vctest::attachLog(a);
  auto host = endpoint(a, "host", "office", "laptop");
  auto& r = *host.rt;

  // This first offer has v 0; the repeat below carries v 2 but is ignored, so peerV still reads 0
  // after the accept.
  r.dispatch(offer("laptop_t01", "s1", false, 0));
  r.dispatch(offer("laptop_t01", "s1"));  // a repeat while pending: ignored
  // Candidates are deduplicated by candidate|ufrag in order of first arrival: a and b, then only c
  // from the second batch, then b again under ufrag "other", which is a distinct key, giving a|u,
  // b|u, c|u, b|other.
  r.dispatch(candidates("laptop_t01", "s1", {"candidate:a", "candidate:b"}));
  r.dispatch(candidates("laptop_t01", "s1", {"candidate:b", "candidate:c"}));
  r.dispatch(candidates("laptop_t01", "s1", {"candidate:b"}, "other"));  // another ufrag: new
  r.dispatch(candidates("laptop_t01", "zz", {"candidate:x"}));          // other session: dropped

  // acceptOffer yields the new session, the pending record with its collected candidates, and an
  // error; runOn drives the coroutine on the App's executor and returns its result.
  auto [s, p, err] = runOn(a, r.acceptOffer(Context()));
  ASSERT_FALSE(err);
  EXPECT_EQ(s->id, "s1");
  EXPECT_EQ(s->peerV.load(), 0);  // the offer had no "v": a version-1 peer
  std::vector<std::string> keys;
  for (auto& c : p->cands) keys.push_back(remoteCandidateKey(c));
  EXPECT_EQ(keys, (std::vector<std::string>{"candidate:a|u", "candidate:b|u", "candidate:c|u", "candidate:b|other"}));
  // Accepting makes the session the router's current one, which decides where later signals for s1
  // go.
  EXPECT_EQ(r.cur, s);

  // Candidates of the running session go to it; the same offer again is ignored.
  r.dispatch(candidates("laptop_t01", "s1", {"candidate:d"}));
  // Once a session runs, its candidates are held by the session rather than the pending record:
  // one line gives a count of 1.
  EXPECT_EQ(s->heldRemoteCandidates().size(), 1u);
  // A non-restart offer for the running session leaves it alive.
  r.dispatch(offer("laptop_t01", "s1"));
  EXPECT_FALSE(s->ctx.done());

  // An ICE-restart offer of the running session reaches its renegotiation queue (room for one).
  r.dispatch(offer("laptop_t01", "s1", true));
  r.dispatch(offer("laptop_t01", "s1", true));
  EXPECT_EQ(s->renegCh.size(), 1u);

  // A new session's offer ends the running one and waits to be taken.
  r.dispatch(offer("laptop_t01", "s2"));
  // The offer for s2 cancels s1 with errPeerRestarted and is parked as pending for the next
  // acceptOffer.
  EXPECT_TRUE(s->ctx.done());
  EXPECT_TRUE(is(s->cause(), errPeerRestarted()));
  EXPECT_EQ(s->cause().message(), "peer restarted (new session offered)");
  // Shutting the ended session down clears the router's current pointer.
  runOn(a, s->shutdown());
  EXPECT_EQ(r.cur, nullptr);
  // s2 is already pending, so this accept returns without waiting; its offer carried the default v
  // 2.
  auto [s2, p2, err2] = runOn(a, r.acceptOffer(Context()));
  ASSERT_FALSE(err2);
  EXPECT_EQ(s2->id, "s2");
  EXPECT_EQ(s2->peerV.load(), 2);
  runOn(a, s2->shutdown());

  // Offers without SDP and unknown types are reported.
  Signal bare = offer("laptop_t01", "s3");
  bare.SDP.reset();
  r.dispatch(bare);
  // Every expected log line starts with the client's wire id, then @ and the host's, in both roles
  // (compare the offerer test below).
  Signal odd;
  odd.Type = "hello";
  odd.From = "laptop_t01";
  r.dispatch(odd);
  EXPECT_TRUE(logs->contains("[WARN] laptop_t01@office_t01 ignoring offer without SDP"));
  EXPECT_TRUE(logs->contains("[WARN] laptop_t01@office_t01 received unknown signal type \"hello\" from laptop_t01"));
}

// With nothing pending, acceptOffer ends when its 100 ms context does, returning an error and a
// null session.
TEST(Router, AcceptOfferWaitsForAnOfferOrTheEndOfItsContext) {
  App a;
  vctest::attachLog(a);
  auto host = endpoint(a, "host", "office", "laptop");
  Context ctx = Context::withTimeout(Context(), 100ms);
  auto [s, p, err] = runOn(a, host.rt->acceptOffer(ctx));
  EXPECT_TRUE(err);
  EXPECT_EQ(s, nullptr);

  // co_spawn with use_future runs the accept on the executor while this thread sleeps 50 ms, so
  // the offer arrives after the accept is already waiting and the wake-up path is exercised rather
  // than the pending one.
  auto fut = boost::asio::co_spawn(a.executor(), host.rt->acceptOffer(Context()), boost::asio::use_future);
  std::this_thread::sleep_for(50ms);
  host.rt->dispatch(offer("laptop_t01", "late"));
  auto [s2, p2, e2] = fut.get();
  ASSERT_FALSE(e2);
  EXPECT_EQ(s2->id, "late");
  runOn(a, s2->shutdown());
}

TEST(Router, OffererRoutesAnswersAndResets) {
  // The stub answers every request with 202, so any send the offerer's session makes succeeds.
  vctest::StubServer srv([](const vctest::StubRequest&) { return vctest::StubReply{202, "", {}}; });
  App a;
  auto logs = vctest::attachLog(a);
  auto client = endpoint(a, "client", "laptop", "office", srv.url());
  auto& r = *client.rt;
  // attach makes this session the router's current one.
  auto [s, err] = newSession(Context(), *client.cfg, "s1");
  r.attach(s);

  r.dispatch(offer("office_t01", "x"));  // offers at the offerer are ignored
  EXPECT_TRUE(logs->contains("[DEBUG] laptop_t01@office_t01 ignoring unexpected offer from office_t01"));

  Signal ans;
  ans.Type = "answer";
  ans.From = "office_t01";
  // An answer naming another session is dropped; one naming s1 is queued, and one with an empty
  // session id is matched to the current session but finds the one-slot queue already full.
  ans.Session = "other";
  r.dispatch(ans);
  EXPECT_EQ(s->answerCh.size(), 0u);
  ans.Session = "s1";
  r.dispatch(ans);
  ans.Session = "";
  r.dispatch(ans);  // queue full: dropped
  EXPECT_EQ(s->answerCh.size(), 1u);

  // Candidates without a session id belong to the offerer's session.
  r.dispatch(candidates("office_t01", "", {"candidate:h"}));
  // A candidate with no session id counts for the attached session.
  EXPECT_EQ(s->heldRemoteCandidates().size(), 1u);

  Signal reset;
  reset.Type = "reset";
  reset.From = "office_t01";
  // Before ICE connects a reset is ignored; onICEConnected below enables resets.
  r.dispatch(reset);  // not connected yet: ignored
  EXPECT_FALSE(s->ctx.done());
  s->onICEConnected();
  // Even once connected, a reset naming another session leaves this one running.
  reset.Session = "other";
  r.dispatch(reset);
  EXPECT_FALSE(s->ctx.done());
  reset.Session = "s1";
  r.dispatch(reset);
  // A reset for s1 after connection ends the session with errPeerNoSession.
  EXPECT_TRUE(is(s->cause(), errPeerNoSession()));
  EXPECT_TRUE(logs->contains("laptop_t01@office_t01 peer reset: it has no session with us, reconnecting"));
  runOn(a, s->shutdown());
}

TEST(Router, RestartOfferForUnknownSessionSendsReset) {
  vctest::StubServer srv([](const vctest::StubRequest&) { return vctest::StubReply{202, "", {}}; });
  App a;
  auto logs = vctest::attachLog(a);
  auto host = endpoint(a, "host", "office", "laptop", srv.url());
  // The host has no session "gone", so an ICE-restart offer for it is answered with a reset over
  // /send and nothing becomes pending.
  host.rt->dispatch(offer("laptop_t01", "gone", true));
  // eventually polls the condition until it holds or gives up; the reset goes out in a background
  // send.
  ASSERT_TRUE(vctest::eventually([&] { return srv.requests().size() == 1; }));
  // The envelope carries from and to, and the payload carries the reset with v 2 and the unknown
  // session id.
  EXPECT_EQ(srv.requests()[0].body,
            R"({"from":"office_t01","to":"laptop_t01","payload":{"type":"reset","to":"laptop_t01","from":"office_t01","v":2,"session":"gone"}})");
  EXPECT_TRUE(logs->contains("office_t01 dropping ICE-restart offer for unknown session \"gone\", telling the peer"));
  EXPECT_EQ(host.rt->pending, nullptr);
  // Lets the background reset send end before the App is destroyed.
  a.tasks().waitBlocking(5s);
}

TEST(Router, RevocationReachesHostEndpointsOfThatPeerOnly) {
  App a;
  auto logs = vctest::attachLog(a);
  auto h1 = endpoint(a, "host", "office", "laptop");   // office_t01 <- laptop_t01
  auto h2 = endpoint(a, "host", "office2", "laptop");  // another own id, same peer base
  auto h3 = endpoint(a, "host", "office", "tablet");   // another peer
  auto c1 = endpoint(a, "client", "laptop", "x");      // a client: ignores revocations
  // Setting the client's peer to laptop_t01 shows that a client endpoint stays untouched even when
  // its peer matches the revoked one.
  c1.cfg->PeerID = "laptop_t01";
  // h2 holds a pending offer, which the revoke must also clear.
  h2.rt->dispatch(offer("laptop_t01", "pending-one"));
  ASSERT_NE(h2.rt->pending, nullptr);
  std::vector<std::shared_ptr<session>> ss;
  for (auto* e : {&h1, &h2, &h3, &c1}) {
    // Registering each router with the App lets a revoke dispatched on one router (h3 here) reach
    // the others.
    a.addRouter(e->rt);
    auto [s, err] = newSession(Context(), *e->cfg, "s");
    e->rt->attach(s);
    ss.push_back(s);
  }

  Signal rv;
  rv.Type = "revoke";
  rv.From = "someone";
  rv.Peer = "laptop";
  // Only signals from "_server" can revoke.
  h3.rt->dispatch(rv);  // not from the server: ignored
  EXPECT_FALSE(ss[0]->ctx.done());

  rv.From = "_server";
  // Peer "laptop" is a base id, so it hits both host endpoints whose peer base is laptop (own ids
  // office and office2) but not the tablet host or the client.
  h3.rt->dispatch(rv);
  EXPECT_TRUE(is(ss[0]->cause(), errPeerRevoked()));
  EXPECT_TRUE(is(ss[1]->cause(), errPeerRevoked()));
  EXPECT_FALSE(ss[2]->ctx.done());
  EXPECT_FALSE(ss[3]->ctx.done());
  EXPECT_EQ(h2.rt->pending, nullptr);
  EXPECT_TRUE(logs->contains("laptop_t01@office_t01 peer laptop_t01 revoked by the signaling server, closing its session"));
  for (auto& s : ss) runOn(a, s->shutdown());
  // Removing each registered router leaves the App's router list empty.
  for (auto* e : {&h1, &h2, &h3, &c1}) a.removeRouter(e->rt);
  EXPECT_TRUE(a.routers.empty());
}

// ---- hubs -----------------------------------------------------------------------------------

TEST(Hub, ParksAtMostSixtyFourAndHandsOverInOrder) {
  App a;
  auto logs = vctest::attachLog(a);
  // The hub is keyed by server URL and mailbox id; its clock is replaced below so expiry can be
  // driven by hand.
  auto h = std::make_shared<mailboxHub>(a, hubKey{"http://127.0.0.1:1", "office_t01"});
  SteadyTime now = std::chrono::steady_clock::now();
  h->now = [&] { return now; };

  // Seventy offers from distinct senders u0..u69 exceed the cap of 64, so the six oldest, u0..u5,
  // are dropped.
  for (int i = 0; i < 70; i++) {
    Signal s = offer("u" + std::to_string(i), "s" + std::to_string(i));
    h->dispatch(s);
  }
  EXPECT_EQ(h->parkedCount(), 64u);

  // A revoke with no router is dropped, never parked.
  Signal rv;
  rv.Type = "revoke";
  rv.From = "_server";
  rv.Peer = "x";
  // A revoke finds no router here and is dropped instead of taking a parking slot.
  h->dispatch(rv);
  EXPECT_EQ(h->parkedCount(), 64u);

  // PeerID is set to the bare sender name so it matches the From of the parked offer; u3 was among
  // the dropped six, so nothing is handed over.
  auto old = endpoint(a, "host", "office", "u3");
  old.cfg->PeerID = "u3";
  h->add(old.rt);
  EXPECT_EQ(old.rt->pending, nullptr);  // among the six oldest: dropped
  // u6 is the oldest survivor (70 - 64 = 6 dropped); its offer for s6 is handed over and leaves
  // the hub, so the count falls to 63.
  auto kept = endpoint(a, "host", "office", "u6");
  kept.cfg->PeerID = "u6";
  h->add(kept.rt);
  ASSERT_NE(kept.rt->pending, nullptr);
  EXPECT_EQ(kept.rt->pending->sig.Session, "s6");
  EXPECT_EQ(h->parkedCount(), 63u);

  // Offer and candidates parked for one peer arrive in order.
  h->dispatch(offer("late", "L"));
  h->dispatch(candidates("late", "L", {"candidate:1"}));
  h->dispatch(candidates("late", "L", {"candidate:2"}));
  auto late = endpoint(a, "host", "office", "late");
  late.cfg->PeerID = "late";
  h->add(late.rt);
  ASSERT_NE(late.rt->pending, nullptr);
  ASSERT_EQ(late.rt->pending->cands.size(), 2u);
  EXPECT_EQ(late.rt->pending->cands[0].candidate, "candidate:1");
  EXPECT_TRUE(logs->contains("[DEBUG] mailbox office_t01: handing over a parked offer signal from late"));

  // After 31 s everything parked is gone.
  h->dispatch(offer("slow", "S"));
  // Advancing the injected clock 31 s expires every parked signal, the new one and the 63 older
  // ones alike, so adding a router for "slow" finds nothing.
  now += 31s;
  auto slow = endpoint(a, "host", "office", "slow");
  slow.cfg->PeerID = "slow";
  h->add(slow.rt);
  EXPECT_EQ(slow.rt->pending, nullptr);
  EXPECT_EQ(h->parkedCount(), 0u);
}

// Both endpoints have peer laptop_t01, so the second add replaces the first with a warning; remove
// of the replaced router reports false, and the offer reaches only the second.
TEST(Hub, SecondConfigForThePeerReplacesTheFirst) {
  App a;
  auto logs = vctest::attachLog(a);
  auto h = std::make_shared<mailboxHub>(a, hubKey{"u", "office_t01"});
  auto first = endpoint(a, "host", "office", "laptop");
  auto second = endpoint(a, "host", "office", "laptop");
  h->add(first.rt);
  h->add(second.rt);
  EXPECT_TRUE(logs->contains("[WARN] mailbox office_t01: a second Config for peer laptop_t01 replaces the first"));
  EXPECT_FALSE(h->remove(first.rt));  // replaced: removes nothing
  h->dispatch(offer("laptop_t01", "s"));
  EXPECT_NE(second.rt->pending, nullptr);
  EXPECT_EQ(first.rt->pending, nullptr);
  EXPECT_TRUE(h->remove(second.rt));
}

TEST(Hub, JoinAndLeaveShareOnePollerPerMailbox) {
  vctest::SigServer srv;
  App a;
  vctest::attachLog(a);
  // Both endpoints have own id office on the same server, so they share one hub and one poller.
  auto e1 = endpoint(a, "host", "office", "laptop", srv.url());
  auto e2 = endpoint(a, "host", "office", "tablet", srv.url());
  auto leave1 = a.joinHub(Context(), e1.rt);
  auto leave2 = a.joinHub(Context(), e2.rt);
  {
    // The hub map is guarded by hubMu, so every read of it here takes the lock.
    std::lock_guard<std::mutex> l(a.hubMu);
    EXPECT_EQ(a.hubs.size(), 1u);
  }
  std::shared_ptr<mailboxHub> h;
  {
    std::lock_guard<std::mutex> l(a.hubMu);
    h = a.hubs.begin()->second;
  }
  // The hub keeps running while any endpoint remains and starts closing once the last one leaves.
  leave1();
  EXPECT_FALSE(h->isClosing());
  leave2();
  EXPECT_TRUE(h->isClosing());
  // Joining again at once makes a fresh hub, which polls once the old poller has ended.
  auto leave3 = a.joinHub(Context(), e1.rt);
  ASSERT_TRUE(h->done.waitBlocking(5s));
  {
    std::lock_guard<std::mutex> l(a.hubMu);
    ASSERT_EQ(a.hubs.size(), 1u);
    EXPECT_NE(a.hubs.begin()->second, h);
  }
  // After the last leave and the end of the App's tasks, the hub map is empty.
  leave3();
  ASSERT_TRUE(a.tasks().waitBlocking(5s));
  std::lock_guard<std::mutex> l(a.hubMu);
  EXPECT_TRUE(a.hubs.empty());
}
