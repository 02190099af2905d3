// The engine's mailbox client, hubs and routers against the real signaling server on loopback.
#include <gtest/gtest.h>

#include <regex>

#include "pkg/hub.h"
#include "pkg/router.h"
#include "pkg/session.h"
#include "tests/pkg/signaling/fixture.h"

using namespace vc;
using namespace std::chrono_literals;
using vctest::eventually;
using vctest::runOn;

namespace {

// Holds the leave callback joinHub returns, called at the end of each test.
struct Endpoint {
  std::shared_ptr<Config> cfg;
  std::shared_ptr<router> rt;
  std::function<void()> leave;
};

// n is the number of configs built and the last is taken, so n = 2 gives the _t02 wire ids seen in
// the revoke test's log line.
Endpoint endpoint(App& a, const std::string& mode, const std::string& own, const std::string& peer,
                  const std::string& url, int64_t n = 1) {
  auto cfgs = a.buildConfigs(mode, own, peer, "t:1", "", url, n, "client");
  auto cfg = cfgs.back();
  Endpoint e{cfg, std::make_shared<router>(*cfg), nullptr};
  cfg->rt = e.rt;
  return e;
}

// Carries no ufrag; To, From and the session are filled in when sent.
Signal candidateSignal(const std::string& line) {
  Signal s;
  s.Type = "candidates";
  s.Candidates.push_back({line, "0", 0, std::nullopt});
  return s;
}

// Creates a session for the endpoint's config and attaches it to the endpoint's router.
std::shared_ptr<session> clientSession(App& a, Endpoint& e, const std::string& id) {
  auto [s, err] = newSession(Context(), *e.cfg, id);
  EXPECT_FALSE(err);
  e.rt->attach(s);
  return s;
}

// Addresses the signal from the session's own wire id to its peer and sends it with a 10 s limit.
Error send(App& a, const std::shared_ptr<session>& s, Signal sig) {
  sig.To = s->cfg->PeerID;
  sig.From = s->cfg->ClientID;
  return runOn(a, s->sendSignalCtx(Context::withTimeout(Context(), 10s), sig));
}

}  // namespace

TEST(SignalingE2E, HostRegisteringTenSecondsLateGetsOfferAndCandidatesInOrder) {
  vctest::SigServer srv;
  App client, host;
  vctest::attachLog(client);
  auto hostLog = vctest::attachLog(host);

  // The host's mailbox is already polled (another pair uses it), so early signals are parked.
  auto other = endpoint(host, "host", "office", "tablet", srv.url());
  other.leave = host.joinHub(Context(), other.rt);

  // The client sends an offer and then three candidates while no host router for laptop exists
  // yet.
  auto c = endpoint(client, "client", "laptop", "office", srv.url());
  auto cs = clientSession(client, c, "00000000000000c1");
  Signal off;
  off.Type = "offer";
  off.SDP = SessionDescription{"offer", "v=0\r\n"};
  ASSERT_FALSE(send(client, cs, off));
  for (auto line : {"candidate:1", "candidate:2", "candidate:3"}) ASSERT_FALSE(send(client, cs, candidateSignal(line)));
  // Waits until the host's hub has parked a candidates signal, showing the sends reached the
  // polled mailbox.
  ASSERT_TRUE(eventually([&] { return hostLog->contains("parking a candidates signal from laptop_t01"); }));

  // Ten seconds stays below the 31 s after which the hub unit test saw parked signals gone.
  std::this_thread::sleep_for(10s);
  auto h = endpoint(host, "host", "office", "laptop", srv.url());
  // Joining hands the parked offer and candidates to the new router, so acceptOffer returns within
  // its 5 s limit.
  h.leave = host.joinHub(Context(), h.rt);
  auto [s, p, err] = runOn(host, h.rt->acceptOffer(Context::withTimeout(Context(), 5s)));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(s->id, "00000000000000c1");
  // sendSignalCtx stamps v 2 on the payload even though the offer set none.
  EXPECT_EQ(s->peerV.load(), 2);
  ASSERT_TRUE(p->sig.SDP);
  EXPECT_EQ(p->sig.SDP->sdp, "v=0\r\n");
  ASSERT_EQ(p->cands.size(), 3u);
  EXPECT_EQ(p->cands[0].candidate, "candidate:1");
  EXPECT_EQ(p->cands[1].candidate, "candidate:2");
  EXPECT_EQ(p->cands[2].candidate, "candidate:3");

  // Shuts both sessions down and leaves both hubs, then waits for the host's background tasks to
  // finish.
  runOn(host, s->shutdown());
  runOn(client, cs->shutdown());
  h.leave();
  other.leave();
  ASSERT_TRUE(host.tasks().waitBlocking(5s));
}

TEST(SignalingE2E, SeventySignalsFromUnknownSendersLeaveTheNewest64) {
  vctest::SigServer srv;
  App host, senders;
  auto hostLog = vctest::attachLog(host);
  vctest::attachLog(senders, 3);
  // A joined endpoint makes the host poll its office mailbox, so the senders' offers get parked.
  auto other = endpoint(host, "host", "office", "tablet", srv.url());
  other.leave = host.joinHub(Context(), other.rt);

  // Sender i has base id u(100+i) and session id i + 1 in 16-digit hex, so u100 is oldest and u169
  // newest.
  for (int i = 0; i < 70; i++) {
    auto e = endpoint(senders, "client", "u" + std::to_string(100 + i), "office", srv.url());
    auto s = clientSession(senders, e, strf("%016x", i + 1));
    Signal off;
    off.Type = "offer";
    off.SDP = SessionDescription{"offer", "v=0"};
    ASSERT_FALSE(send(senders, s, off));
    runOn(senders, s->shutdown());
  }
  std::shared_ptr<mailboxHub> hub;
  {
    std::lock_guard<std::mutex> l(host.hubMu);
    ASSERT_EQ(host.hubs.size(), 1u);
    hub = host.hubs.begin()->second;
  }
  // Counts parking lines until all 70 offers have been seen; the failure message prints the log
  // size.
  ASSERT_TRUE(eventually([&] {
    auto lines = hostLog->all();
    return std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.find("parking a offer") != std::string::npos; }) == 70;
  })) << hostLog->all().size();
  EXPECT_EQ(hub->parkedCount(), 64u);

  // The six oldest were dropped; the newest is still there.
  auto oldest = endpoint(host, "host", "office", "u105", srv.url());
  oldest.cfg->PeerID = "u105_t01";
  oldest.leave = host.joinHub(Context(), oldest.rt);
  EXPECT_EQ(oldest.rt->pending, nullptr);
  auto kept = endpoint(host, "host", "office", "u106", srv.url());
  kept.leave = host.joinHub(Context(), kept.rt);
  ASSERT_NE(kept.rt->pending, nullptr);
  // u106 is i = 6, the oldest kept, with session id 7.
  EXPECT_EQ(kept.rt->pending->sig.Session, strf("%016x", 7));
  auto newest = endpoint(host, "host", "office", "u169", srv.url());
  newest.leave = host.joinHub(Context(), newest.rt);
  ASSERT_NE(newest.rt->pending, nullptr);
  // u169 is i = 69, the newest, with session id 70, formatted as 0000000000000046.
  EXPECT_EQ(newest.rt->pending->sig.Session, strf("%016x", 70));

  for (auto* e : {&other, &oldest, &kept, &newest}) e->leave();
  ASSERT_TRUE(host.tasks().waitBlocking(5s));
}

TEST(SignalingE2E, RevokeOfABaseIdReachesEveryHostEndpointOfThatPeer) {
  vcsig::Options o;
  o.adminToken = "admin-secret-1";
  vctest::SigServer srv(o);
  App client, host;
  vctest::attachLog(client);
  auto hostLog = vctest::attachLog(host);

  // Two host endpoints of the peer "laptop" in two hubs (two own ids), a host endpoint of
  // another peer, and a client endpoint whose peer is one of laptop's ids.
  auto h1 = endpoint(host, "host", "office", "laptop", srv.url(), 1);
  auto h2 = endpoint(host, "host", "office", "laptop", srv.url(), 2);
  auto h3 = endpoint(host, "host", "office", "tablet", srv.url(), 1);
  auto hc = endpoint(host, "client", "desk", "laptop", srv.url(), 1);
  std::vector<std::shared_ptr<session>> hs;
  for (auto* e : {&h1, &h2, &h3, &hc}) {
    // Each router is registered with the App and joined to its hub, then given a session with the
    // same id.
    host.addRouter(e->rt);
    e->leave = host.joinHub(Context(), e->rt);
    hs.push_back(clientSession(host, *e, "5e55100000000000"));
  }

  // laptop talks to office_t01 and office_t02, so the server knows who to tell.
  for (int i = 1; i <= 2; i++) {
    auto c = endpoint(client, "client", "laptop", "office", srv.url(), i);
    auto s = clientSession(client, c, "5e55100000000000");
    ASSERT_FALSE(send(client, s, candidateSignal("candidate:x")));
    runOn(client, s->shutdown());
  }

  // The admin revoke names the base id laptop; the reply's count of 2 matches the two mailboxes
  // laptop wrote to.
  HttpClient http;
  HttpRequest req;
  req.method = "POST";
  req.url = srv.url() + "/admin/revoke?id=laptop";
  req.headers.set("Authorization", "Bearer admin-secret-1");
  auto [resp, err] = runOn(client, http.send(req));
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_NE(resp.body.find("\"notified\":2"), std::string::npos) << resp.body;

  // Both laptop host endpoints end with errPeerRevoked; the 200 ms pause gives a stray revoke time
  // to reach the other two before they are checked.
  ASSERT_TRUE(eventually([&] { return hs[0]->ctx.done() && hs[1]->ctx.done(); }));
  EXPECT_TRUE(is(hs[0]->cause(), errPeerRevoked()));
  EXPECT_TRUE(is(hs[1]->cause(), errPeerRevoked()));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(hs[2]->ctx.done());
  EXPECT_FALSE(hs[3]->ctx.done());
  EXPECT_TRUE(hostLog->contains("laptop_t02@office_t02 peer laptop_t02 revoked by the signaling server, closing its session"));

  // The revoked id may no longer use the server.
  auto c = endpoint(client, "client", "laptop", "office", srv.url(), 1);
  auto s = clientSession(client, c, "0000000000000001");
  Error refused = send(client, s, candidateSignal("candidate:y"));
  EXPECT_TRUE(is(refused, errTokenRejected())) << refused.message();
  EXPECT_EQ(refused.message(), "signaling server rejected the token (HTTP 403): id revoked");
  runOn(client, s->shutdown());

  for (auto& x : hs) runOn(host, x->shutdown());
  for (auto* e : {&h1, &h2, &h3, &hc}) {
    e->leave();
    host.removeRouter(e->rt);
  }
  ASSERT_TRUE(host.tasks().waitBlocking(5s));
}

TEST(SignalingE2E, RefusedTokenIsLoggedOnceWithTheLongRetryAndNeverShown) {
  vcsig::Options o;
  // The server accepts one token, bound to the base ids office and laptop.
  o.tokens = {{"good-token-123", {"office", "laptop"}}};
  vctest::SigServer srv(o);
  App host;
  auto hostLog = vctest::attachLog(host);
  // A wrong token makes the hub's poll fail with 401.
  host.Token = "wrong-token-456";
  auto h = endpoint(host, "host", "office", "laptop", srv.url());
  h.leave = host.joinHub(Context(), h.rt);
  // Waits for a mailbox error line and keeps the last one matched.
  ASSERT_TRUE(eventually([&] { return hostLog->contains("mailbox office_t01: "); }));
  auto lines = hostLog->all();
  std::string line;
  for (auto& l : lines)
    if (l.find("mailbox office_t01: ") != std::string::npos) line = l;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      line, m,
      std::regex(R"(\[ERROR\] mailbox office_t01: signaling server rejected the token \(HTTP 401\): invalid token; retrying in (\d+)s)")))
      << line;
  // The retry delay for a refused token lies between 15 and 30 s, as in the unit retry test, and
  // the token never appears in the log.
  int secs = std::stoi(m[1]);
  EXPECT_GE(secs, 15);
  EXPECT_LE(secs, 30);
  EXPECT_EQ(line.find("wrong-token"), std::string::npos);
  h.leave();
  ASSERT_TRUE(host.tasks().waitBlocking(5s));

  // The right token bound to the base id works for its wire ids; another id is refused.
  App ok;
  vctest::attachLog(ok);
  ok.Token = "good-token-123";
  // laptop_t01 has base id laptop, which the token covers, so its send succeeds.
  auto c = endpoint(ok, "client", "laptop", "office", srv.url());
  auto s = clientSession(ok, c, "0000000000000002");
  EXPECT_FALSE(send(ok, s, candidateSignal("candidate:z")));
  // An id outside the token's binding is refused with 403 and the server's reason.
  auto stranger = endpoint(ok, "client", "mallory", "office", srv.url());
  auto s2 = clientSession(ok, stranger, "0000000000000003");
  Error e = send(ok, s2, candidateSignal("candidate:z"));
  EXPECT_EQ(e.message(), "signaling server rejected the token (HTTP 403): token not valid for this sender id");
  runOn(ok, s->shutdown());
  runOn(ok, s2->shutdown());
}
