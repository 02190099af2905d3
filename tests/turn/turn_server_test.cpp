// TURN credentials end to end on loopback: varnel-signal mints them for a real coturn that
// shares its secret, engines fetch them with their tokens, and coturn accepts exactly the
// credentials that are minted with the right secret and not yet expired.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "cmd/signaling-server/turn.h"
#include "pkg/app.h"
#include "pkg/turncreds.h"
#include "tests/e2e/engine.h"
#include "tests/turn/turn_util.h"

using namespace std::chrono_literals;
using vctest::within;

namespace {

const std::string kSecret = "4f1c8e0a9b7d2e61c3a5f0d8b2e9c7a1";

struct TurnServer : ::testing::Test {
  static void SetUpTestSuite() {
    dir = new vcturn::TempDir();
    coturn = new vcturn::Coturn(*dir, kSecret);
  }
  static void TearDownTestSuite() {
    delete coturn;
    delete dir;
  }
  void SetUp() override { ASSERT_TRUE(coturn->ready) << coturn->proc->dump(); }

  // varnel-signal with tokens (tokA for alice, tokB for bob) and, unless secret is empty,
  // TURN credentials for coturn.
  std::unique_ptr<vctest::SignalServer> signal(const std::string& secret, const std::string& ttl) {
    std::string toks = dir->file("tokens", "tokA alice\ntokB bob\n");
    std::vector<std::string> args = {"-v", "-tokens", toks};
    if (!secret.empty()) {
      args.insert(args.end(), {"-turn-secret-file", dir->file("secret", secret + "\n"), "-turn-url", coturn->url(),
                               "-turn-ttl", ttl});
    }
    auto s = std::make_unique<vctest::SignalServer>(args);
    EXPECT_NE(s->port, 0) << s->proc->dump();
    return s;
  }
  // A host endpoint "alice" with two connections towards "bob", who never answers.
  std::shared_ptr<vctest::Sink> engine(vc::App& a, const std::string& sig, const std::string& token) {
    auto sink = vctest::loopbackEngine(a, "alice");
    a.Token = token;
    a.SetConfig("host", "alice", "bob", "127.0.0.1:9", "", sig, 2, "client");
    return sink;
  }

  static vcturn::TempDir* dir;
  static vcturn::Coturn* coturn;
};
vcturn::TempDir* TurnServer::dir = nullptr;
vcturn::Coturn* TurnServer::coturn = nullptr;

int64_t nowUnix() { return int64_t(std::time(nullptr)); }

TEST_F(TurnServer, CoturnAcceptsOnlyRightSecretAndUnexpired) {
  vcsig::TurnOptions o{kSecret, {coturn->url()}, 60s};
  auto good = vcsig::mintTurnCredentials(o, "alice", nowUnix());
  EXPECT_EQ(good.credential, vcsig::turnPassword(kSecret, good.username));
  EXPECT_FALSE(vcturn::relayCandidates(coturn->url(), good.username, good.credential).empty());

  vcsig::TurnOptions wrong{"not-the-secret", {coturn->url()}, 60s};
  auto forged = vcsig::mintTurnCredentials(wrong, "mallory", nowUnix());
  EXPECT_TRUE(vcturn::relayCandidates(coturn->url(), forged.username, forged.credential).empty());

  // Minted two minutes ago with a one-minute lifetime: the right secret, but past expiry.
  auto expired = vcsig::mintTurnCredentials(o, "eve", nowUnix() - 120);
  EXPECT_TRUE(vcturn::relayCandidates(coturn->url(), expired.username, expired.credential).empty());
  // Both were refused by coturn's check of the credentials, not lost on the way.
  EXPECT_TRUE(within([&] { return coturn->proc->count("check_stun_auth: Cannot find credentials of user <" + forged.username) > 0; }, 5s));
  EXPECT_TRUE(within([&] { return coturn->proc->count("check_stun_auth: Cannot find credentials of user <" + expired.username) > 0; }, 5s));
}

TEST_F(TurnServer, EngineFetchesAndRefreshesFromVarnelSignal) {
  auto sig = signal(kSecret, "3s");
  vc::App a;
  auto sink = engine(a, sig->url, "tokA");
  ASSERT_FALSE(a.Launch());
  std::string fetched = "TURN credentials for alice fetched from " + sig->url + " (valid 3s, 1 URLs)";
  ASSERT_TRUE(sink->waitFor(fetched, 15s)) << sink->dump();
  auto configs = a.configsSnapshot();
  ASSERT_EQ(configs.size(), 2u);
  auto c1 = a.turnCredsFor(*configs[0]);
  ASSERT_TRUE(c1);
  EXPECT_EQ(a.turnCredsFor(*configs[1]), c1);  // one entry for the pair's connections
  EXPECT_TRUE(std::regex_match(c1->username, std::regex(R"(\d+:alice)"))) << c1->username;
  EXPECT_EQ(c1->credential, vcsig::turnPassword(kSecret, c1->username));
  EXPECT_EQ(c1->urls, std::vector<std::string>{coturn->url()});
  // coturn takes what the engine fetched.
  EXPECT_FALSE(vcturn::relayCandidates(c1->urls[0], c1->username, c1->credential).empty());

  // Refreshed before the 3 s run out (at 2.28 to 2.52 s), quietly, with new credentials.
  auto first = sink->waitFor(fetched, 1s);
  auto refreshed = sink->waitFor("[DEBUG] TURN credentials for alice refreshed (valid 3s)", 10s);
  ASSERT_TRUE(refreshed) << sink->dump();
  auto gap = refreshed->at - first->at;
  EXPECT_GE(gap, 2200ms);
  EXPECT_LT(gap, 3000ms);
  EXPECT_EQ(sink->count(fetched), 1u);
  ASSERT_TRUE(within([&] { auto c = a.turnCredsFor(*configs[0]); return c && c != c1; }, 5s));
  a.Stop();
  EXPECT_FALSE(a.turnManagerNow());
  // One request per refresh for both connections: about one per 2.4 s.
  size_t n = sig->proc->count("GET /turn-credentials 200");
  EXPECT_GE(n, 2u);
  EXPECT_LE(n, 4u);
}

TEST_F(TurnServer, TokenForAnotherIdIsRefused) {
  auto sig = signal(kSecret, "60s");
  vc::App a;
  auto sink = engine(a, sig->url, "tokB");  // bob's token asking for alice's credentials
  ASSERT_FALSE(a.Launch());
  std::string line = "[ERROR] TURN credentials for alice from " + sig->url +
                     ": signaling server rejected the token (HTTP 403): token not valid for this id";
  ASSERT_TRUE(sink->waitFor(line, 15s)) << sink->dump();
  EXPECT_FALSE(a.turnCredsFor(*a.configsSnapshot()[0]));
  a.Stop();
  EXPECT_EQ(sig->proc->count("GET /turn-credentials 403"), 1u);
}

TEST_F(TurnServer, ServerWithoutSecretIsAnOldServer) {
  auto sig = signal("", "");
  vc::App a;
  auto sink = engine(a, sig->url, "tokA");
  ASSERT_FALSE(a.Launch());
  std::string line = "[DEBUG] " + sig->url + " has no /turn-credentials endpoint (old server): TURN auto-fetch is off for alice";
  ASSERT_TRUE(sink->waitFor(line, 15s)) << sink->dump();
  auto e = a.turnManagerNow()->lookup(vc::turnKeyOf(*a.configsSnapshot()[0]));
  ASSERT_TRUE(e);
  ASSERT_TRUE(within([&] { return e->lastDelayNs.load() >= 0; }, 5s));
  EXPECT_EQ(e->lastDelayNs.load(), vc::Duration(1h).count());
  EXPECT_FALSE(a.turnCredsFor(*a.configsSnapshot()[0]));
  a.Stop();
  EXPECT_EQ(sig->proc->count("GET /turn-credentials 404"), 1u);
  EXPECT_EQ(sink->count("no /turn-credentials endpoint"), 1u);
}

TEST_F(TurnServer, NothingFetchedWhenOffStaticOrWithoutToken) {
  auto sig = signal(kSecret, "60s");
  struct Case {
    const char* name;
    std::function<void(vc::App&)> set;
  } cases[] = {
      {"DisableTurnAuto", [](vc::App& a) { a.DisableTurnAuto = true; }},
      {"static TurnURLs", [&](vc::App& a) {
         a.TurnURLs = {coturn->url()};
         a.TurnUsername = "u";
         a.TurnCredential = "p";
       }},
      {"no token", [](vc::App& a) { a.Token.clear(); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    vc::App a;
    auto sink = engine(a, sig->url, "tokA");
    c.set(a);
    ASSERT_FALSE(a.Launch());
    EXPECT_FALSE(a.turnManagerNow());
    EXPECT_FALSE(a.turnCredsFor(*a.configsSnapshot()[0]));
    std::this_thread::sleep_for(1500ms);
    a.Stop();
    EXPECT_EQ(sink->count("TURN credentials"), 0u) << sink->dump();
  }
  EXPECT_EQ(sig->proc->count("/turn-credentials"), 0u) << sig->proc->dump();
}

}  // namespace
