// Agent mode: the desired pairs and their warnings, the diff, and a host engine following the
// real server's agent state with real client engines: changes, caps and gaps, the control
// plane going away and coming back, a restart from the cache, refusals and oversized states.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "pkg/agent.h"
#include "tests/agent/fixture.h"

using namespace vc;
using namespace std::chrono_literals;
using json = nlohmann::json;
using vctest::connectedSessions;
namespace bhttp = boost::beast::http;

// Returns ThreadSanitizer's default suppressions, so reports whose stack runs through the standard
// library's atomic shared_ptr internals are not shown.
extern "C" const char* __tsan_default_suppressions() { return "race:std::_Sp_atomic\n"; }

namespace {

// Builds an agentHost with one agentClient per (id, enabled) entry, in the order given. Every host
// gets a sig_url with a trailing slash, which lets the tests check that desiredPairs trims it.
agentHost host(std::string id, std::vector<std::pair<std::string, bool>> clients, std::string target = "proxy",
               bool enabled = true) {
  agentHost h;
  h.base_id = std::move(id);
  h.enabled = enabled;
  h.sig_url = "http://sig.example/";
  h.target = std::move(target);
  for (auto& [c, on] : clients) h.clients.push_back(agentClient{c, on});
  return h;
}

// Renders a desiredSet as "id(connections) " entries in the set's own order, each followed by a
// space, so expectations pin both order and content. For example, one pair host/ok/c1 with 1
// connection gives "host/ok/c1(1) ".
std::string ids(const desiredSet& d) {
  std::string out;
  for (auto& [id, s] : d) out += id.String() + "(" + std::to_string(s.Connections) + ") ";
  return out;
}

// Builds a version 1 agent state with hosts h00, h01, ..., each with clients hNNc0, hNNc1, ...,
// target proxy and one connection per client. When edit is given, it runs on each host's object by
// index before the host is appended. For example, stateDoc(2, 1, url) gives h00 with h00c0 and h01
// with h01c0.
json stateDoc(int hosts, int clients, const std::string& sig, std::function<void(int, json&)> edit = {}) {
  json doc = {{"version", 1}, {"hosts", json::array()}};
  for (int h = 0; h < hosts; h++) {
    json hj = {{"base_id", strf("h%02d", h)}, {"name", "n"},   {"enabled", true}, {"sig_url", sig},
               {"target", "proxy"},           {"connections_per_client", 1}, {"clients", json::array()}};
    for (int c = 0; c < clients; c++) hj["clients"].push_back({{"base_id", strf("h%02dc%d", h, c)}, {"enabled", true}});
    if (edit) edit(h, hj);
    doc["hosts"].push_back(hj);
  }
  return doc;
}

// "agent-tok" is the only agent token, so "mailbox-only" serves as a known token without agent
// rights. agentReload is 50 ms, so a rewritten state file reaches the server quickly, which the
// tests' timings rely on.
vcsig::Options controlOptions(const std::string& file) {
  vcsig::Options o;
  o.tokens = {{"mailbox-only", {}}};
  o.control.agentStateFile = file;
  o.control.agentTokens = {"agent-tok"};
  o.control.agentReload = 50ms;
  return o;
}

}  // namespace

TEST(AgentDesired, WarningTable) {
  App a;
  auto sink = vctest::loopbackEngine(a, "a");
  agentHost noSig = host("nosig", {{"x", true}});
  noSig.sig_url = "";
  agentHost local = host("pub", {{"bad id!", true}, {"off", false}, {"first", true}, {"second", true}, {"third", true}},
                         "local");
  local.ingress = "  127.0.0.1:8080 ";
  local.connections_per_client = 3;
  agentHost localNoIngress = host("pub2", {{"x", true}}, "local");
  agentHost localNoClient = host("pub3", {{"x", false}}, "local");
  localNoClient.ingress = "127.0.0.1:1";
  std::vector<agentHost> hosts = {
      host("dup", {{"c1", true}}, "proxy", false),  // disabled, yet its id counts as seen
      host("dup", {{"c2", true}}),
      host("h_t01", {{"c", true}}),
      host("-bad", {{"c", true}}),
      host("ok", {{"c1", true}, {"c2", false}, {"c_t99", true}, {"c3", true}}, ""),
      noSig,
      local,
      localNoIngress,
      localNoClient,
      host("weird", {{"c", true}}, "socks"),
  };
  // Only three pairs survive. One is pub's first valid enabled client with pub's 3 connections.
  // The other two are ok's enabled, valid clients c1 and c3. ok's empty target still yields Target
  // "proxy", as checked on the last entry below.
  desiredSet d = desiredPairs(a, hosts);
  // Ids sort as strings, so the local pair's "client/..." id comes before the "host/..." ids.
  EXPECT_EQ(ids(d), "client/pub/first(3) host/ok/c1(1) host/ok/c3(1) ") << ids(d);
  // The local target turns the pair into client mode listening on the ingress, with its
  // surrounding spaces trimmed.
  EXPECT_EQ(d.begin()->second.Listen, "127.0.0.1:8080");
  EXPECT_EQ(d.begin()->second.Mode, "client");
  EXPECT_EQ(d.begin()->second.SigURL, "http://sig.example");
  EXPECT_EQ(d.rbegin()->second.Target, "proxy");
  EXPECT_EQ(d.rbegin()->second.OfferSender, "client");
  // One warning per skipped entry, in host order. The disabled client "off" of pub and the
  // disabled c2 of ok are dropped without a warning. pub3 has a valid client, but it is disabled,
  // so pub3 has nothing to publish.
  std::vector<std::string> want = {
      "[WARN] agent: host dup is listed twice, using the first entry",
      "[WARN] agent: skipping host with invalid base id \"h_t01\"",
      "[WARN] agent: skipping host with invalid base id \"-bad\"",
      "[WARN] agent: host ok: skipping client with invalid base id \"c_t99\"",
      "[WARN] agent: host nosig has no sig_url, skipping it",
      "[WARN] agent: host pub: skipping client with invalid base id \"bad id!\"",
      "[WARN] agent: host pub publishes one client's service; ignoring client second (using first)",
      "[WARN] agent: host pub publishes one client's service; ignoring client third (using first)",
      "[WARN] agent: host pub2 publishes a local service but has no ingress address, skipping it",
      "[WARN] agent: host pub3 has no enabled client to publish, skipping it",
      "[WARN] agent: host weird has unknown target \"socks\" (want \"proxy\" or \"local\"), skipping it",
  };
  std::vector<std::string> got;
  for (auto& l : sink->lines) got.push_back(l.text);
  EXPECT_EQ(got, want);

  // AgentSigURL replaces every host's sig_url, and its trailing slash is trimmed the same way.
  a.AgentSigURL = "http://forced/";
  desiredSet f = desiredPairs(a, {host("x", {{"y", true}})});
  EXPECT_EQ(f.begin()->second.SigURL, "http://forced");

  // Ids are 1 to 64 characters from letters, digits, '.', '_' and '-', and may not start with '_'
  // (or '-', per "-bad" above). An id ending in "_t" plus two digits is refused, while "a_tx" and
  // "a_t1" pass.
  for (auto [id, ok] : std::vector<std::pair<std::string, bool>>{{"a", true},
                                                                 {"A.b_c-d", true},
                                                                 {std::string(64, 'x'), true},
                                                                 {std::string(65, 'x'), false},
                                                                 {"_a", false},
                                                                 {"", false},
                                                                 {"a_t01", false},
                                                                 {"a_tx", true},
                                                                 {"a_t1", true},
                                                                 {"a b", false}})
    EXPECT_EQ(validAgentID(id), ok) << id;
}

TEST(AgentDesired, DiffIgnoresStaggerAndSorts) {
  // Only the client, peer, connection count and stagger vary. The other PairSpec fields are the
  // same for every pair.
  auto desc = [](std::string client, std::string peer, int64_t n, Duration stagger = 0ns) {
    return PairSpec{"host", client, peer, "proxy", "", "http://s", n, "client", stagger};
  };
  desiredSet cur, want;
  for (auto s : {desc("h", "keep", 1, 250ms), desc("h", "change", 1), desc("h", "gone", 1), desc("g", "gone", 1)})
    cur[pairIDOf(s)] = s;
  for (auto s : {desc("h", "keep", 1), desc("h", "change", 2), desc("h", "new-b", 1), desc("h", "new", 1)})
    want[pairIDOf(s)] = s;
  // "keep" differs only in stagger and is left alone. "change" differs in connections, so it is
  // removed and added again. Both lists come back sorted by id, so "new" precedes "new-b".
  auto d = agentDiff(cur, want);
  std::vector<std::string> rm, add;
  for (auto& id : d.remove) rm.push_back(id.String());
  for (auto& s : d.add) add.push_back(pairIDOf(s).String());
  EXPECT_EQ(rm, (std::vector<std::string>{"host/g/gone", "host/h/change", "host/h/gone"}));
  EXPECT_EQ(add, (std::vector<std::string>{"host/h/change", "host/h/new", "host/h/new-b"}));
}

// 10 hosts x 3 clients with client engines in this process: changes reach the pairs at once,
// the pairs stay while the control plane is away, and a restart rebuilds them from the cache.
TEST(AgentMode, FollowsTheControlPlane) {
  std::string dir = vctest::tempDir();
  vctest::Signal sig({});
  std::string stateFile = dir + "/state.json";
  // 10 hosts with 3 clients each: 30 pairs wanted at start.
  vctest::writeFile(stateFile, stateDoc(10, 3, sig.url()).dump());
  vctest::Signal ctl(controlOptions(stateFile));
  // The port is kept so the server can be restarted on it later, and the agent's control URL stays
  // valid.
  const uint16_t ctlPort = ctl.port();

  App agentHost, clients;
  auto hlog = vctest::loopbackEngine(agentHost, "agent");
  auto clog = vctest::loopbackEngine(clients, "clients");
  clog->echo = false;
  agentHost.LogLevel = 3;
  clients.LogLevel = 2;
  agentHost.Token = "agent-tok";
  agentHost.AgentMode = true;
  agentHost.AgentControlURL = ctl.url() + "/";
  agentHost.AgentCachePath = dir + "/cache.json";
  agentHost.AgentStartGap = 10ms;
  // The client engine runs the other end of each of the 30 pairs.
  for (int h = 0; h < 10; h++)
    for (int c = 0; c < 3; c++)
      clients.SetConfig("client", strf("h%02dc%d", h, c), strf("h%02d", h), "", "127.0.0.1:0", sig.url(), 1, "client");
  ASSERT_FALSE(agentHost.Launch());
  ASSERT_FALSE(clients.Launch());
  // Each of the 30 pairs has one connection, so 30 connected sessions means every pair is up.
  ASSERT_TRUE(vctest::within([&] { return connectedSessions(agentHost) == 30; }, 120s)) << hlog->dump();
  auto ag = agentHost.agentOf();
  ASSERT_TRUE(ag);
  EXPECT_EQ(ag->running().size(), 30u);
  EXPECT_EQ(agentHost.Stats().Agent->Pairs, 30);
  const int64_t v1 = agentHost.agentVersion.load();
  EXPECT_TRUE(hlog->waitFor(strf("agent: state version %d: 10 hosts", v1), 1s));

  // Disable h00, drop a client of h01, add one to h02, two connections per client for h03.
  ASSERT_FALSE(clients.AddPair("client", "h02c3", "h02", "", "127.0.0.1:0", sig.url(), 1, "client", 0ns));
  for (int c = 0; c < 3; c++) {
    std::string id = strf("h03c%d", c);
    ASSERT_FALSE(clients.RemovePair("client", id, "h03"));
    ASSERT_FALSE(clients.AddPair("client", id, "h03", "", "127.0.0.1:0", sig.url(), 2, "client", 0ns));
  }
  auto changedAt = std::chrono::steady_clock::now();
  // Disabling h00 removes 3 pairs, and erasing index 2 removes h01c2. h02 gains h02c3, and h03's 3
  // pairs are replaced with 2 connections each. Running goes 30 - 7 + 4 = 27, which the "+4 -7"
  // log line checks.
  vctest::writeFile(stateFile, stateDoc(10, 3, sig.url(), [](int h, json& hj) {
                                 if (h == 0) hj["enabled"] = false;
                                 if (h == 1) hj["clients"].erase(2);
                                 if (h == 2) hj["clients"].push_back({{"base_id", "h02c3"}, {"enabled", true}});
                                 if (h == 3) hj["connections_per_client"] = 2;
                               }).dump());
  ASSERT_TRUE(vctest::within(
      [&] {
        auto r = ag->running();
        return r.size() == 27 && !r.count(pairID{"host", "h00", "h00c0"}) && !r.count(pairID{"host", "h01", "h01c2"}) &&
               r.count(pairID{"host", "h02", "h02c3"}) && r[pairID{"host", "h03", "h03c1"}].Connections == 2;
      },
      20s))
      << ids(ag->running());
  // A full poll period would take longer than 10 s, so the change must have come through the
  // waiting long poll.
  EXPECT_LT(std::chrono::steady_clock::now() - changedAt, 10s) << "one long poll, not a full poll period";
  const int64_t v2 = agentHost.agentVersion.load();
  EXPECT_GT(v2, v1);
  EXPECT_TRUE(hlog->waitFor(strf("agent: applying version %d: +4 -7 pairs (running 30)", v2), 1s)) << hlog->dump();
  // 24 pairs with one connection plus 3 h03 pairs with two make 30 sessions again.
  ASSERT_TRUE(vctest::within([&] { return connectedSessions(agentHost) == 30; }, 120s)) << hlog->dump();

  // The control plane goes away: the pairs stay, one warning for the whole outage.
  ctl.stop();
  ASSERT_TRUE(hlog->waitFor("[WARN] agent: control plane request failed: ", 60s)) << hlog->dump();
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(hlog->count("agent: control plane request failed"), 1u) << hlog->dump();
  EXPECT_EQ(connectedSessions(agentHost), 30u);
  EXPECT_EQ(ag->running().size(), 27u);
  // Restarted on the same port, the server is found again by the agent's next request.
  ctl.start(ctlPort);
  ASSERT_TRUE(hlog->waitFor("agent: control plane reachable again", 40s)) << hlog->dump();
  // The restarted server never goes back to an earlier version.
  ASSERT_TRUE(vctest::within([&] { return agentHost.agentVersion.load() > v2; }, 10s));
  const int64_t v3 = agentHost.agentVersion.load();
  std::this_thread::sleep_for(500ms);  // the cache is written right after the version

  // Restarted while the control plane is down: the pairs come back from the cache.
  ctl.stop();
  // The relaunch below must rebuild the 27 pairs from the cache file alone, since the control
  // plane is stopped again.
  agentHost.Stop();
  ASSERT_FALSE(agentHost.Launch());
  ASSERT_TRUE(hlog->waitFor(strf("agent: starting from the cached state (version %d, 10 hosts)", v3), 10s)) << hlog->dump();
  // agentOf() is asked again rather than reusing ag from before the relaunch.
  ASSERT_TRUE(vctest::within([&] { return agentHost.agentOf()->running().size() == 27; }, 30s));
  ASSERT_TRUE(vctest::within([&] { return connectedSessions(agentHost) == 30; }, 150s)) << hlog->dump();
  clients.Stop();
  agentHost.Stop();
  std::filesystem::remove_all(dir);
}

TEST(AgentMode, CapsGapsRefusalsAndLimits) {
  std::string dir = vctest::tempDir();
  std::string stateFile = dir + "/state.json";
  // The signaling URL is one the test does not serve. Only the pairs' starts are checked, not
  // their sessions.
  vctest::writeFile(stateFile, stateDoc(1, 5, "http://127.0.0.1:9").dump());
  vctest::Signal ctl(controlOptions(stateFile));

  App a;
  auto alog = vctest::loopbackEngine(a, "a");
  a.Token = "agent-tok";
  a.AgentMode = true;
  a.AgentControlURL = ctl.url();
  // 5 pairs are wanted and 2 are allowed, so the warning reports 3 not started.
  a.AgentMaxPairs = 2;
  a.AgentStartGap = 300ms;
  ASSERT_FALSE(a.Launch());
  ASSERT_TRUE(alog->waitFor("[WARN] agent: 5 pairs wanted, -agent-max-pairs allows 2: not starting 3 of them", 10s))
      << alog->dump();
  // Both debug lines must already be logged here. The gap between them must be at least half of
  // AgentStartGap and under 2 s, which leaves slack for scheduling.
  ASSERT_TRUE(alog->waitFor("agent: added pair h00/h00c1", 10s)) << alog->dump();
  auto first = *alog->waitFor("[DEBUG] agent: added pair h00/h00c0 (1 connections)", 1s);
  auto second = *alog->waitFor("[DEBUG] agent: added pair h00/h00c1 (1 connections)", 1s);
  EXPECT_GE(second.at - first.at, 150ms);
  EXPECT_LT(second.at - first.at, 2s);
  // The two pairs that run are the first two clients in id order.
  EXPECT_EQ(ids(a.agentOf()->running()), "host/h00/h00c0(1) host/h00/h00c1(1) ");
  EXPECT_EQ(a.configsSnapshot().size(), 2u);
  a.Stop();

  // A token that is not an agent's: refused once per run of failures, nothing started.
  App b;
  auto blog = vctest::loopbackEngine(b, "b");
  b.Token = "mailbox-only";
  b.AgentMode = true;
  b.AgentControlURL = ctl.url();
  ASSERT_FALSE(b.Launch());
  // The known token without agent rights is refused with an error, and the engine starts no
  // configs.
  ASSERT_TRUE(blog->waitFor("[ERROR] agent: control plane refused the token: ", 10s)) << blog->dump();
  EXPECT_TRUE(b.configsSnapshot().empty());
  b.Stop();

  // A state over 8 MiB is refused; exactly 8 MiB would pass (checked on the body's size).
  json big = stateDoc(1, 1, "http://127.0.0.1:9");
  // An 8 MiB name plus the rest of the document puts the body just over 8388608 bytes.
  big["hosts"][0]["name"] = std::string(8 << 20, 'n');
  vctest::writeFile(stateFile, big.dump());
  // The server's stored version is read before and polled after, so the client starts only once
  // the big state is in place.
  const int64_t before = ctl.onServer([&] { return ctl.srv->control().agentState()->version; });
  // The server reads, checks and stores 8 MiB: on a starved machine that took over 5 s once.
  ASSERT_TRUE(vctest::within(
      [&] { return ctl.onServer([&] { return ctl.srv->control().agentState()->version; }) > before; }, 15s));
  App c;
  auto c2log = vctest::loopbackEngine(c, "c");
  c.Token = "agent-tok";
  c.AgentMode = true;
  c.AgentControlURL = ctl.url();
  ASSERT_FALSE(c.Launch());
  // The size limit surfaces as a failed request, not as a refusal. Only the first 2000 characters
  // of the log are printed on failure.
  ASSERT_TRUE(c2log->waitFor("agent: control plane request failed: agent state larger than 8388608 bytes", 15s))
      << c2log->dump().substr(0, 2000);
  c.Stop();

  // A server without agent state: logged once, as an old server.
  vctest::Signal plain({});
  App d;
  auto dlog = vctest::loopbackEngine(d, "d");
  d.AgentMode = true;
  // A server built with no control options has no /agent/state route, which the agent reports with
  // its retry period.
  d.AgentControlURL = plain.url();
  ASSERT_FALSE(d.Launch());
  ASSERT_TRUE(dlog->waitFor("[ERROR] agent: the control plane has no /agent/state (old server or host pool "
                            "disabled) (keeping the current pairs, retrying every 1m0s)",
                            10s))
      << dlog->dump();
  d.Stop();

  // No control URL at all.
  App e;
  auto elog = vctest::loopbackEngine(e, "e");
  e.AgentMode = true;
  ASSERT_FALSE(e.Launch());
  // Agent mode without any control URL still launches, and only logs this error.
  ASSERT_TRUE(elog->waitFor("[ERROR] agent: no control URL (-s) configured", 5s));
  e.Stop();
  std::filesystem::remove_all(dir);
}

TEST(AgentMode, StateLongPollOnTheServer) {
  std::string dir = vctest::tempDir();
  std::string stateFile = dir + "/state.json";
  // The file has no version, so the version compared below is the one the server reports.
  vctest::writeFile(stateFile, R"({"hosts":[]})");
  auto o = controlOptions(stateFile);
  o.adminToken = "adm";
  // With the admin token "adm", the test can write state through PUT /admin/agent/state.
  o.control.agentStateAPI = true;
  vctest::Signal ctl(o);
  auto r = vctest::httpDo(ctl.port(), bhttp::verb::get, "/agent/state", "agent-tok");
  ASSERT_EQ(r.status, 200);
  const int64_t v1 = json::parse(r.body)["version"];
  EXPECT_EQ(r.headers["X-Agent-State-Version"], std::to_string(v1));
  // A known token without agent rights gets 403, and no token at all gets 401.
  EXPECT_EQ(vctest::httpDo(ctl.port(), bhttp::verb::get, "/agent/state", "mailbox-only").status, 403);
  EXPECT_EQ(vctest::httpDo(ctl.port(), bhttp::verb::get, "/agent/state").status, 401);
  // No change: 304 with the version after the wait.
  auto t0 = std::chrono::steady_clock::now();
  // since equals the current version and timeout is 1, so the server holds the request about one
  // second and then answers 304.
  r = vctest::httpDo(ctl.port(), bhttp::verb::get, "/agent/state?since=" + std::to_string(v1) + "&timeout=1", "agent-tok");
  EXPECT_EQ(r.status, 304);
  EXPECT_EQ(r.headers["X-Agent-State-Version"], std::to_string(v1));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
  // A change answers a waiting poll at once.
  std::thread writer([&] {
    std::this_thread::sleep_for(300ms);
    auto put = vctest::httpDo(ctl.port(), bhttp::verb::put, "/admin/agent/state", "adm",
                              R"({"hosts":[{"base_id":"h","enabled":true}]})");
    EXPECT_EQ(put.status, 200);
  });
  t0 = std::chrono::steady_clock::now();
  r = vctest::httpDo(ctl.port(), bhttp::verb::get, "/agent/state?since=" + std::to_string(v1) + "&timeout=20", "agent-tok");
  writer.join();
  EXPECT_EQ(r.status, 200);
  EXPECT_GT(json::parse(r.body)["version"].get<int64_t>(), v1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // A body that is not an object is rejected with 400. The agent token is not accepted on the
  // admin endpoint (401).
  EXPECT_EQ(vctest::httpDo(ctl.port(), bhttp::verb::put, "/admin/agent/state", "adm", "[1]").status, 400);
  EXPECT_EQ(vctest::httpDo(ctl.port(), bhttp::verb::put, "/admin/agent/state", "agent-tok", "{}").status, 401);
  std::filesystem::remove_all(dir);
}
