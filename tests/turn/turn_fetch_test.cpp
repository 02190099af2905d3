// The TURN credential manager against a scripted HTTP server: what one fetch makes of each
// kind of reply, and what the refresh task logs, keeps and waits after each outcome.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include "pkg/app.h"
#include "pkg/router.h"
#include "pkg/signaling.h"
#include "pkg/turncreds.h"
#include "tests/e2e/engine.h"
#include "tests/turn/turn_util.h"

using namespace std::chrono_literals;
using vctest::within;
using vcturn::Reply;
using vcturn::ScriptedServer;

namespace {

std::string goodBody(int ttl = 600) {
  return R"({"username":"1:alice","credential":"pw","ttl":)" + std::to_string(ttl) +
         R"(,"urls":["turn:127.0.0.1:3478"],"extra":{"x":1}})";
}

struct Fixture : ::testing::Test {
  void SetUp() override {
    sink = vctest::loopbackEngine(app, "turn");
    app.Token = "tok";
    ctx = vc::Context::withCancel(vc::Context::background());
  }
  void TearDown() override {
    ctx.cancel();
    EXPECT_TRUE(app.tasks().waitBlocking(20s));
  }
  std::tuple<std::shared_ptr<const vc::turnCreds>, vc::Duration, vc::Error> fetch(
      const std::shared_ptr<vc::turnManager>& m, const std::string& url, const std::string& id) {
    return boost::asio::co_spawn(app.executor(), m->fetch(ctx, url, id), boost::asio::use_future).get();
  }
  std::shared_ptr<vc::Config> config(const std::string& sig, const std::string& id) {
    auto c = std::make_shared<vc::Config>();
    c->app = &app;
    c->SigBaseURL = sig;
    c->ClientID = id;
    c->PeerID = "peer";
    c->Mode = "host";
    return c;
  }
  vc::App app;
  std::shared_ptr<vctest::Sink> sink;
  vc::Context ctx;
};

using TurnFetch = Fixture;
using TurnRefresh = Fixture;

TEST_F(TurnFetch, RepliesTable) {
  struct Case {
    const char* name;
    Reply reply;
    std::string wantErr;  // prefix of the error text; empty: success
    int64_t wantTTL = 0;  // seconds, on success
  };
  std::vector<Case> cases = {
      {"ttl 600", {200, goodBody(600)}, "", 600},
      {"ttl 0 means 300", {200, goodBody(0)}, "", 300},
      {"negative ttl means 300", {200, goodBody(-5)}, "", 300},
      {"absent ttl means 300", {200, R"({"username":"u","credential":"c","urls":["turn:h:1"]})"}, "", 300},
      {"empty urls", {200, R"({"username":"u","credential":"c","ttl":60,"urls":[]})"},
       "incomplete /turn-credentials response (username, credential and urls are required)"},
      {"missing username", {200, R"({"credential":"c","ttl":60,"urls":["turn:h:1"]})"},
       "incomplete /turn-credentials response (username, credential and urls are required)"},
      {"empty credential", {200, R"({"username":"u","credential":"","urls":["turn:h:1"]})"},
       "incomplete /turn-credentials response (username, credential and urls are required)"},
      {"null body", {200, "null"}, "incomplete /turn-credentials response"},
      {"not JSON", {200, "{\"username\":"}, "bad /turn-credentials response: "},
      {"ttl as text", {200, R"({"username":"u","credential":"c","ttl":"60","urls":["turn:h:1"]})"},
       "bad /turn-credentials response: cannot unmarshal string into field ttl of type int"},
      {"url not a string", {200, R"({"username":"u","credential":"c","urls":[5]})"},
       "bad /turn-credentials response: cannot unmarshal number into field urls of type string"},
      {"array", {200, "[1]"}, "bad /turn-credentials response: cannot unmarshal array"},
      {"body beyond 64 KiB", {200, R"({"username":"u","credential":"c","urls":["turn:h:1"],"pad":")" +
                                       std::string(70000, 'x') + "\"}"},
       "bad /turn-credentials response: "},
      {"404", {404, "no such thing"}, "signaling server has no /turn-credentials endpoint"},
      {"401", {401, ""}, "signaling server rejected the token"},
      {"500", {500, "oops"}, "unexpected status 500 from signaling server"},
  };
  size_t idx = 0;
  ScriptedServer srv([&](size_t) { return cases[idx].reply; });
  auto m = std::make_shared<vc::turnManager>(app, ctx);
  for (idx = 0; idx < cases.size(); idx++) {
    const Case& c = cases[idx];
    SCOPED_TRACE(c.name);
    auto before = vc::Time::now();
    auto [creds, ttl, err] = fetch(m, srv.url, "alice+x");
    if (c.wantErr.empty()) {
      ASSERT_FALSE(err) << err.message();
      ASSERT_TRUE(creds);
      EXPECT_EQ(ttl, std::chrono::seconds(c.wantTTL));
      EXPECT_FALSE(creds->urls.empty());
      auto exp = creds->expires.unixNano() - before.unixNano();
      EXPECT_GE(exp, std::chrono::nanoseconds(std::chrono::seconds(c.wantTTL)).count());
      EXPECT_LT(exp, std::chrono::nanoseconds(std::chrono::seconds(c.wantTTL + 5)).count());
    } else {
      ASSERT_TRUE(err);
      EXPECT_FALSE(creds);
      EXPECT_EQ(err.message().substr(0, c.wantErr.size()), c.wantErr) << err.message();
    }
  }
  // The id is escaped as a query value and the token goes with every request.
  auto seen = srv.seen();
  ASSERT_EQ(seen.size(), cases.size());
  EXPECT_EQ(seen[0].target, "/turn-credentials?id=alice%2Bx");
  EXPECT_EQ(seen[0].authorization, "Bearer tok");
  // Token refusals and other statuses are the signaling errors that callers test for.
  srv.setScript([](size_t) { return Reply{403, ""}; });
  EXPECT_TRUE(vc::is(std::get<2>(fetch(m, srv.url, "a")), vc::errTokenRejected()));
  srv.setScript([](size_t) { return Reply{503, "", {{"Retry-After", "7"}}}; });
  vc::Error busy = std::get<2>(fetch(m, srv.url, "a"));
  auto se = vc::as<vc::signalingStatusError>(busy);  // points into `busy`
  ASSERT_TRUE(se);
  EXPECT_EQ(se->RetryAfter, 7s);
}

TEST_F(TurnFetch, SlowServerHitsTenSecondLimit) {
  ScriptedServer srv([](size_t) { return Reply{200, goodBody(), {}, 14s}; });
  auto m = std::make_shared<vc::turnManager>(app, ctx);
  auto t0 = std::chrono::steady_clock::now();
  auto [creds, ttl, err] = fetch(m, srv.url, "alice");
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(err);
  EXPECT_TRUE(vc::is(err, vc::errDeadlineExceeded())) << err.message();
  EXPECT_GE(took, 9900ms);
  EXPECT_LT(took, 13s);
}

TEST(TurnKey, BaseIDs) {
  vc::Config c;
  c.SigBaseURL = "http://s";
  for (auto [id, base] : std::vector<std::pair<std::string, std::string>>{
           {"alice_t01", "alice"}, {"alice_t02", "alice"}, {"x_t1", "x_t1"}, {"_t01", "_t01"}, {"a_t01_t02", "a_t01"}}) {
    c.ClientID = id;
    EXPECT_EQ(vc::turnKeyOf(c).baseID, base) << id;
  }
}

TEST(TurnKey, RefreshDelayWithinBounds) {
  EXPECT_EQ(vc::turnRefreshDelay(600s, 0.0), 456s);
  EXPECT_GT(vc::turnRefreshDelay(600s, 0.999999), 503s);
  EXPECT_LT(vc::turnRefreshDelay(600s, 0.999999), 504s);
  EXPECT_EQ(vc::turnRefreshDelay(1s, 0.5), 1s);  // never below a second
}

// The outcomes of the refresh task in one script: success, then an old server (404), then
// success again (the server was upgraded), a refused token, a broken reply, and success.
TEST_F(TurnRefresh, OutcomesLogKeepAndWait) {
  std::atomic<int> phase{0};
  ScriptedServer srv([&](size_t) -> Reply {
    switch (phase.load()) {
      case 0: return {200, goodBody(600)};
      case 1: return {404, ""};
      case 2: return {200, goodBody(2)};
      case 3: return {401, "token expired"};
      case 4: return {200, "{broken"};
      default: return {200, goodBody(3)};
    }
  });
  auto m = std::make_shared<vc::turnManager>(app, ctx);
  auto cfg1 = config(srv.url, "alice_t01");
  auto cfg2 = config(srv.url, "alice_t02");
  m->ensure(*cfg1);
  m->ensure(*cfg2);  // the same pair: one entry, one task
  ASSERT_EQ(m->size(), 1u);
  auto e = m->lookup(vc::turnKeyOf(*cfg1));
  ASSERT_TRUE(e);

  // First success: info line with lifetime and URL count; next fetch at 76-84 % of 600 s.
  ASSERT_TRUE(sink->waitFor("TURN credentials for alice fetched from " + srv.url + " (valid 10m0s, 1 URLs)", 10s));
  ASSERT_TRUE(within([&] { return e->lastDelayNs.load() >= 0; }, 5s));
  EXPECT_GE(e->lastDelayNs.load(), vc::Duration(456s).count());
  EXPECT_LT(e->lastDelayNs.load(), vc::Duration(504s).count());
  ASSERT_TRUE(e->get());
  EXPECT_EQ(e->get()->username, "1:alice");
  EXPECT_EQ(srv.count(), 1u);

  // The rest runs on short waits; the product's are checked on the figures the task leaves.
  phase = 1;
  m->oldServerRetry = 1500ms;
  m->rejectedRetry = 1500ms;
  m->prune({});  // ends the entry; a new one starts at once with the shortened waits
  EXPECT_EQ(m->size(), 0u);
  m->ensure(*cfg1);
  e = m->lookup(vc::turnKeyOf(*cfg1));
  ASSERT_TRUE(e);
  std::string oldLine = "[DEBUG] " + srv.url + " has no /turn-credentials endpoint (old server): TURN auto-fetch is off for alice";
  ASSERT_TRUE(sink->waitFor(oldLine, 10s));
  EXPECT_FALSE(e->get());  // a 404 clears the credentials
  ASSERT_TRUE(within([&] { return e->fetches.load() >= 2; }, 10s));  // retried, logged once
  EXPECT_EQ(sink->count(oldLine), 1u);
  EXPECT_EQ(e->lastDelayNs.load(), vc::Duration(1500ms).count());

  // Upgraded: the next try succeeds and is logged at info level.
  phase = 2;
  ASSERT_TRUE(sink->waitFor("TURN credentials for alice fetched from " + srv.url + " (valid 2s, 1 URLs)", 10s));
  ASSERT_TRUE(e->get());
  // A quiet refresh before the 2 s lifetime ends: debug line only.
  ASSERT_TRUE(sink->waitFor("[DEBUG] TURN credentials for alice refreshed (valid 2s)", 10s));

  // Refused token: one error line, the credentials stay, retry after the (shortened) 5 min.
  phase = 3;
  std::string rejLine = "[ERROR] TURN credentials for alice from " + srv.url +
                        ": signaling server rejected the token (HTTP 401): token expired";
  ASSERT_TRUE(sink->waitFor(rejLine, 10s));
  auto kept = e->get();
  ASSERT_TRUE(kept);
  uint64_t f = e->fetches.load();
  ASSERT_TRUE(within([&] { return e->fetches.load() >= f + 1; }, 10s));
  EXPECT_EQ(sink->count(rejLine), 1u);
  EXPECT_EQ(e->get(), kept);

  // Broken reply: one warning per streak, credentials kept until they expire by time, then
  // turnCredsFor gives none; the wait follows the back-off from 10 s.
  phase = 4;
  std::string warnLine = "[WARN] fetching TURN credentials for alice from " + srv.url +
                         " failed: bad /turn-credentials response: ";
  ASSERT_TRUE(sink->waitFor(warnLine, 10s));
  EXPECT_EQ(e->get(), kept);
  ASSERT_TRUE(within([&] { return e->lastDelayNs.load() >= vc::Duration(5s).count(); }, 5s));
  EXPECT_LT(e->lastDelayNs.load(), vc::Duration(10s).count());
  EXPECT_EQ(sink->count(warnLine), 1u);
  EXPECT_NE(sink->dump().find(" (retrying)"), std::string::npos);
}

// What sessions read: nothing while the manager is off, the credentials while they are
// valid, and nothing once they have expired by time.
TEST_F(TurnRefresh, CredsForSessions) {
  ScriptedServer srv([&](size_t n) -> Reply {
    if (n == 0) return {200, goodBody(2)};
    return {500, ""};  // every refresh fails from now on
  });
  auto cfg = config(srv.url, "bob_t01");
  EXPECT_FALSE(app.turnCredsFor(*cfg));  // no manager: automatic TURN is off
  auto m = std::make_shared<vc::turnManager>(app, ctx);
  {
    std::lock_guard<std::mutex> l(app.turnMu);
    app.turn = m;
  }
  EXPECT_FALSE(app.turnCredsFor(*cfg));  // starts the entry; this call cannot profit
  ASSERT_TRUE(within([&] { return app.turnCredsFor(*cfg) != nullptr; }, 10s));
  EXPECT_EQ(app.turnCredsFor(*cfg)->username, "1:alice");
  // Refreshes fail; the credentials are used until they expire, then none.
  ASSERT_TRUE(within([&] { return app.turnCredsFor(*cfg) == nullptr; }, 10s));
  auto e = m->lookup(vc::turnKeyOf(*cfg));
  ASSERT_TRUE(e && e->get());  // still kept, only expired
  EXPECT_EQ(sink->count("fetching TURN credentials for bob from"), 1u);
  // A Config without a signaling URL gets no entry.
  auto none = config("", "carol_t01");
  EXPECT_FALSE(app.turnCredsFor(*none));
  EXPECT_EQ(m->size(), 1u);
  app.stopTurnAuto();
  EXPECT_FALSE(app.turnManagerNow());
}

// A new session waits for its pair's first answer, whatever it is, but never longer than
// firstAnswerWait; once the pair has an answer, or without a manager, it does not wait.
TEST_F(TurnRefresh, FirstSessionWaitsForFirstAnswer) {
  struct Case {
    std::string id;
    Reply reply;
    bool creds;                      // credentials there when the wait ends
    std::chrono::milliseconds least, most;  // bounds of the wait
  };
  std::vector<Case> cases = {
      {"slow_t01", {200, goodBody(), {}, 800ms}, true, 700ms, 1900ms},
      {"fails_t01", {500, "", {}, 300ms}, false, 200ms, 1400ms},
      {"hung_t01", {200, goodBody(), {}, 4s}, false, 1400ms, 2900ms},  // past firstAnswerWait
  };
  auto cfgFor = [&](const Case& c, const std::string& url) {
    auto cfg = config(url, c.id);
    cfg->channelName = c.id;
    return cfg;
  };
  auto waitOnce = [&](const vc::Config& cfg) {
    auto t0 = std::chrono::steady_clock::now();
    boost::asio::co_spawn(app.executor(), app.awaitTurnAnswer(ctx, cfg), boost::asio::use_future).get();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ScriptedServer srv([&](size_t) { return c.reply; });
    auto cfg = cfgFor(c, srv.url);
    EXPECT_LT(waitOnce(*cfg), 200ms);  // no manager: automatic TURN is off
    auto m = std::make_shared<vc::turnManager>(app, ctx);
    m->firstAnswerWait = 1500ms;
    {
      std::lock_guard<std::mutex> l(app.turnMu);
      app.turn = m;
    }
    auto waited = waitOnce(*cfg);
    EXPECT_GE(waited, c.least);
    EXPECT_LE(waited, c.most);
    EXPECT_EQ(app.turnCredsFor(*cfg) != nullptr, c.creds);
    std::string gaveUp = "[DEBUG] " + c.id + ": no answer about TURN credentials after 1.5s, starting without them";
    EXPECT_EQ(sink->count(gaveUp), c.id == "hung_t01" ? 1u : 0u);
    if (c.id != "hung_t01") {
      EXPECT_LT(waitOnce(*cfg), 200ms);  // answered: no second wait
    }
    m->prune({});
    app.stopTurnAuto();
  }
}

}  // namespace
