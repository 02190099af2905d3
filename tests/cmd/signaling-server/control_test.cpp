// The control plane of the signaling server (stored reports, the agent state and its long
// poll) against both stores, and in Redis across instances: what one instance takes in,
// another shows; a change through one wakes agents waiting on another; Redis away gives
// 503 with Retry-After and service comes back by itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <thread>

#include "cmd/signaling-server/server.h"
#include "cmd/signaling-server/store.h"
#include "tests/cmd/signaling-server/instance.h"
#include "tests/cmd/signaling-server/redis_fixture.h"
#include "tests/e2e/proc.h"

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

namespace {

using Reply = vctest::SigReply;

// Control requests carry the token before the body.
Reply call(uint16_t port, http::verb method, const std::string& target, const std::string& token = "",
           const std::string& body = "") {
  return vctest::sigCall(port, method, target, body, token);
}

const std::string kAdmin = "adm";

Reply report(uint16_t port, const std::string& id, const std::string& body) {
  return call(port, http::verb::post, "/report?id=" + id, "", body);
}
Reply putState(uint16_t port, const std::string& doc) {
  return call(port, http::verb::put, "/admin/agent/state", kAdmin, doc);
}
Reply getState(uint16_t port, const std::string& query = "") {
  return call(port, http::verb::get, "/agent/state" + query);
}

// The ids of GET /admin/reports, in its order.
std::vector<std::string> listed(uint16_t port) {
  Reply r = call(port, http::verb::get, "/admin/reports", kAdmin);
  EXPECT_EQ(r.status, 200) << r.body;
  std::vector<std::string> ids;
  if (r.status != 200) return ids;
  for (const auto& e : json::parse(r.body)) ids.push_back(e["id"]);
  return ids;
}

std::string hostReport(int live) {
  return R"({"mode":"host","stats":{"live_sessions":)" + std::to_string(live) + "}}";
}

vctest::RedisServer& sharedRedis() {
  static vctest::RedisServer r;
  return r;
}

std::string freshPrefix() {
  static int n = 0;
  return "c" + std::to_string(++n) + "-" + std::to_string(getpid()) + ":";
}

vcsig::Options controlOptions() {
  vcsig::Options o;
  o.adminToken = kAdmin;
  o.control.agentStateAPI = true;
  return o;
}

using Instance = vctest::SigInstance;

long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string tempDir() {
  char tmpl[] = "/tmp/vc-control-XXXXXX";
  return ::mkdtemp(tmpl) ? std::string(tmpl) : std::string();
}

void writeFile(const std::string& path, const std::string& text) {
  // Through a new file and a rename, so that the watcher never reads half a document.
  std::ofstream(path + ".new") << text;
  std::filesystem::rename(path + ".new", path);
}

}  // namespace

// The same behaviour from the memory store and the Redis store.
class ControlStores : public ::testing::TestWithParam<std::string> {
 protected:
  std::unique_ptr<Instance> make(vcsig::Options o) {
    return std::make_unique<Instance>(std::move(o), redis() ? sharedRedis().url() : std::string(), freshPrefix());
  }
  bool redis() const { return GetParam() == "redis"; }
};

INSTANTIATE_TEST_SUITE_P(Store, ControlStores, ::testing::Values("memory", "redis"),
                         [](const auto& info) { return info.param; });

TEST_P(ControlStores, ReportsAreKeptWithinTheirBoundsAndShown) {
  auto o = controlOptions();
  o.control.reportMaxCount = 3;
  o.control.reportMaxTotalBytes = 400;
  o.control.reportMaxBytes = 1000;
  auto s = make(o);
  for (const char* id : {"a", "b", "c"}) ASSERT_EQ(report(s->port, id, hostReport(1)).status, 204);
  EXPECT_EQ(listed(s->port), (std::vector<std::string>{"a", "b", "c"}));
  // A new report of an id replaces its old one and counts as the most recent.
  ASSERT_EQ(report(s->port, "a", hostReport(2)).status, 204);
  EXPECT_EQ(listed(s->port), (std::vector<std::string>{"b", "c", "a"}));
  // The count bound drops the least recently posted.
  ASSERT_EQ(report(s->port, "d", hostReport(4)).status, 204);
  EXPECT_EQ(listed(s->port), (std::vector<std::string>{"c", "a", "d"}));
  Reply r = call(s->port, http::verb::get, "/admin/reports", kAdmin);
  json list = json::parse(r.body);
  EXPECT_EQ(list[1]["report"]["stats"]["live_sessions"], 2);
  EXPECT_EQ(list[2]["received_at"].get<std::string>().size(), 24u) << list[2];
  Reply m = call(s->port, http::verb::get, "/admin/reports/metrics", kAdmin);
  ASSERT_EQ(m.status, 200);
  EXPECT_NE(m.body.find("varnel_reports_stored 3\n"), std::string::npos) << m.body;
  EXPECT_NE(m.body.find("varnel_report_live_sessions{id=\"d\",mode=\"host\"} 4\n"), std::string::npos) << m.body;
  EXPECT_NE(m.body.find("varnel_report_age_seconds{id=\"c\",mode=\"host\"} 0."), std::string::npos) << m.body;

  // The byte bound (bodies and ids, 44 bytes each here): a 350-byte report makes room by
  // dropping the oldest until it fits.
  ASSERT_EQ(hostReport(1).size() + 1, 44u);
  std::string big = R"({"pad":")" + std::string(350 - 10, 'x') + "\"}";
  ASSERT_EQ(big.size(), 350u);
  ASSERT_EQ(report(s->port, "e", big).status, 204);
  EXPECT_EQ(listed(s->port), (std::vector<std::string>{"d", "e"}));
  // One that could never fit is not kept and drops nothing; one beyond the body limit is
  // refused.
  std::string huge = R"({"pad":")" + std::string(500, 'x') + "\"}";
  EXPECT_EQ(report(s->port, "f", huge).status, 204);
  EXPECT_EQ(listed(s->port), (std::vector<std::string>{"d", "e"}));
  EXPECT_EQ(report(s->port, "g", R"({"pad":")" + std::string(1000, 'x') + "\"}").status, 413);
  EXPECT_EQ(report(s->port, "g", "[1]").status, 400);
  EXPECT_EQ(listed(s->port), (std::vector<std::string>{"d", "e"}));
}

TEST_P(ControlStores, ReportsExpire) {
  auto o = controlOptions();
  o.control.reportTTL = 600ms;
  auto s = make(o);
  ASSERT_EQ(report(s->port, "old", hostReport(1)).status, 204);
  std::this_thread::sleep_for(400ms);
  ASSERT_EQ(report(s->port, "new", hostReport(1)).status, 204);
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(listed(s->port), (std::vector<std::string>{"new"}));
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(listed(s->port).empty());
  Reply m = call(s->port, http::verb::get, "/admin/reports/metrics", kAdmin);
  EXPECT_NE(m.body.find("varnel_reports_stored 0\n"), std::string::npos) << m.body;
}

TEST_P(ControlStores, AgentStateVersionsAndLongPoll) {
  auto s = make(controlOptions());
  Reply r = getState(s->port);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.retryAfter, "5");
  EXPECT_EQ(call(s->port, http::verb::get, "/admin/agent/state", kAdmin).status, 404);

  // Versions follow the clock, never go back, and a higher one in the document wins.
  long long t0 = nowMs();
  r = putState(s->port, R"({"hosts":[]})");
  ASSERT_EQ(r.status, 200) << r.body;
  int64_t v1 = json::parse(r.body)["version"];
  EXPECT_GE(v1, t0);
  EXPECT_LE(v1, nowMs() + 50);  // Redis's clock, as seen from here
  EXPECT_EQ(json::parse(putState(s->port, R"({"hosts":[]})").body)["version"], v1) << "same document, same version";
  int64_t high = v1 + 10'000'000;
  r = putState(s->port, R"({"hosts":[],"version":)" + std::to_string(high) + "}");
  EXPECT_EQ(json::parse(r.body)["version"], high);
  r = putState(s->port, R"({"hosts":[{"base_id":"h","enabled":true}]})");
  EXPECT_EQ(json::parse(r.body)["version"], high + 1);
  for (const char* bad : {"[1]", R"({"hosts":1})", R"({"version":"x"})", "{"})
    EXPECT_EQ(putState(s->port, bad).status, 400) << bad;

  r = getState(s->port);
  ASSERT_EQ(r.status, 200);
  json doc = json::parse(r.body);
  EXPECT_EQ(doc["version"], high + 1);
  EXPECT_EQ(r.version, std::to_string(high + 1));
  EXPECT_EQ(doc["hosts"][0]["base_id"], "h");
  EXPECT_EQ(call(s->port, http::verb::get, "/admin/agent/state", kAdmin).body, r.body);
  // A document without hosts gets an empty list.
  r = putState(s->port, R"({"note":"none"})");
  int64_t v2 = json::parse(r.body)["version"];
  r = getState(s->port, "?since=" + std::to_string(high));
  EXPECT_EQ(json::parse(r.body)["hosts"], json::array());
  EXPECT_EQ(json::parse(r.body)["note"], "none");

  // Unchanged: 304 after the wait, with the version.
  auto start = std::chrono::steady_clock::now();
  r = getState(s->port, "?since=" + std::to_string(v2) + "&timeout=1");
  EXPECT_EQ(r.status, 304);
  EXPECT_EQ(r.version, std::to_string(v2));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  // A change answers waiting polls at once.
  std::vector<std::future<Reply>> polls;
  for (int i = 0; i < 3; i++)
    polls.push_back(std::async(std::launch::async, [&] { return getState(s->port, "?since=" + std::to_string(v2) + "&timeout=20"); }));
  std::this_thread::sleep_for(300ms);
  start = std::chrono::steady_clock::now();
  r = putState(s->port, R"({"hosts":[{"base_id":"k"}]})");
  int64_t v3 = json::parse(r.body)["version"];
  for (auto& p : polls) {
    Reply w = p.get();
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(json::parse(w.body)["version"], v3);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  Reply m = call(s->port, http::verb::get, "/admin/reports/metrics", kAdmin);
  EXPECT_NE(m.body.find("varnel_agent_state_version " + std::to_string(v3) + "\n"), std::string::npos) << m.body;
}

TEST_P(ControlStores, AgentStateFollowsItsFile) {
  std::string dir = tempDir();
  std::string file = dir + "/state.json";
  writeFile(file, R"({"hosts":[{"base_id":"one"}]})");
  auto o = controlOptions();
  o.control.agentStateAPI = false;
  o.control.agentStateFile = file;
  o.control.agentReload = 50ms;
  auto s = make(o);
  Reply r;
  for (int i = 0; i < 200 && (r = getState(s->port)).status != 200; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(r.status, 200) << r.body;
  int64_t v1 = json::parse(r.body)["version"];
  EXPECT_EQ(putState(s->port, "{}").status, 403);

  auto poll = std::async(std::launch::async, [&] { return getState(s->port, "?since=" + std::to_string(v1) + "&timeout=10"); });
  std::this_thread::sleep_for(200ms);
  writeFile(file, R"({"hosts":[{"base_id":"two"}]})");
  r = poll.get();
  ASSERT_EQ(r.status, 200);
  EXPECT_GT(json::parse(r.body)["version"].get<int64_t>(), v1);
  EXPECT_EQ(json::parse(r.body)["hosts"][0]["base_id"], "two");
  int64_t v2 = json::parse(r.body)["version"];

  // A broken file keeps the state in force, with one warning.
  writeFile(file, R"({"hosts":)");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(json::parse(getState(s->port).body)["version"], v2);
  EXPECT_EQ(s->logged("keeping the previous agent state"), 1u);
  std::filesystem::remove_all(dir);
}

// Instances sharing one Redis share one control plane.
TEST(ControlRedis, TwoInstancesShareReportsAndAgentState) {
  auto o = controlOptions();
  o.control.reportMaxCount = 2;
  o.control.reportTTL = 1500ms;
  std::string prefix = freshPrefix();
  Instance a(o, sharedRedis().url(), prefix), b(o, sharedRedis().url(), prefix);

  ASSERT_EQ(report(a.port, "office", hostReport(3)).status, 204);
  EXPECT_EQ(listed(b.port), (std::vector<std::string>{"office"}));
  Reply m = call(b.port, http::verb::get, "/admin/reports/metrics", kAdmin);
  EXPECT_NE(m.body.find("varnel_report_live_sessions{id=\"office\",mode=\"host\"} 3\n"), std::string::npos) << m.body;
  // The bounds hold over both: the count bound drops the least recently posted wherever it
  // was posted.
  ASSERT_EQ(report(b.port, "home", hostReport(1)).status, 204);
  ASSERT_EQ(report(a.port, "lab", hostReport(1)).status, 204);
  EXPECT_EQ(listed(a.port), (std::vector<std::string>{"home", "lab"}));
  EXPECT_EQ(listed(b.port), (std::vector<std::string>{"home", "lab"}));

  // The agent state replaced through A is B's, and wakes the agents waiting on B.
  Reply r = putState(a.port, R"({"hosts":[]})");
  int64_t v1 = json::parse(r.body)["version"];
  r = getState(b.port);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.version, std::to_string(v1));
  std::vector<std::future<Reply>> polls;
  for (int i = 0; i < 3; i++)
    polls.push_back(std::async(std::launch::async, [&] { return getState(b.port, "?since=" + std::to_string(v1) + "&timeout=20"); }));
  std::this_thread::sleep_for(300ms);
  auto start = std::chrono::steady_clock::now();
  r = putState(a.port, R"({"hosts":[{"base_id":"h"}]})");
  int64_t v2 = json::parse(r.body)["version"];
  EXPECT_GT(v2, v1);
  for (auto& p : polls) {
    Reply w = p.get();
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.version, std::to_string(v2));
    EXPECT_EQ(json::parse(w.body)["hosts"][0]["base_id"], "h");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // The same document through B changes nothing; a new one through B follows A's version.
  EXPECT_EQ(json::parse(putState(b.port, R"({"hosts":[{"base_id":"h"}]})").body)["version"], v2);
  r = putState(b.port, R"({"hosts":[],"version":)" + std::to_string(v2 + 5'000'000) + "}");
  EXPECT_EQ(json::parse(r.body)["version"], v2 + 5'000'000);
  EXPECT_EQ(getState(a.port).version, std::to_string(v2 + 5'000'000));

  // Expiry holds across instances too.
  std::this_thread::sleep_for(1600ms);
  EXPECT_TRUE(listed(b.port).empty());
  EXPECT_TRUE(listed(a.port).empty());
}

// Two instances replacing the state at once: every answer names a version that was in
// force, versions only grow, and both end on the same state.
TEST(ControlRedis, ConcurrentReplacesAgreeOnOneOrder) {
  std::string prefix = freshPrefix();
  Instance a(controlOptions(), sharedRedis().url(), prefix), b(controlOptions(), sharedRedis().url(), prefix);
  auto writer = [](uint16_t port, const std::string& name) {
    std::vector<int64_t> vs;
    for (int i = 0; i < 40; i++) {
      Reply r = putState(port, R"({"hosts":[{"base_id":")" + name + std::to_string(i) + "\"}]}");
      EXPECT_EQ(r.status, 200) << r.body;
      if (r.status == 200) vs.push_back(json::parse(r.body)["version"]);
    }
    return vs;
  };
  auto fa = std::async(std::launch::async, writer, a.port, "a");
  auto fb = std::async(std::launch::async, writer, b.port, "b");
  auto va = fa.get(), vb = fb.get();
  std::set<int64_t> all;
  for (auto* v : {&va, &vb})
    for (size_t i = 0; i < v->size(); i++) {
      if (i > 0) {
        EXPECT_GT((*v)[i], (*v)[i - 1]);
      }
      all.insert((*v)[i]);
    }
  EXPECT_EQ(all.size(), va.size() + vb.size()) << "two changes got one version";
  Reply ra = getState(a.port), rb = getState(b.port);
  EXPECT_EQ(ra.body, rb.body);
  EXPECT_EQ(json::parse(ra.body)["version"], *all.rbegin());
}

// The program with -redis: reports and the agent state in Redis over the mailboxes'
// connections; Redis away gives 503 with Retry-After on the control endpoints, and once it
// is back (empty: nothing was persisted) the state file is applied again by itself.
TEST(ControlRedis, TheProgramRidesOutARedisOutage) {
  vctest::RedisServer redis;  // its own: this test stops it
  std::string dir = tempDir();
  std::string file = dir + "/state.json", adminFile = dir + "/admin";
  writeFile(file, R"({"hosts":[{"base_id":"office"}]})");
  std::ofstream(adminFile) << kAdmin << "\n";
  vctest::SignalServer p({"-redis", redis.url(), "-redis-prefix", "outage:", "-admin-token-file", adminFile,
                          "-agent-state", file});
  ASSERT_GT(p.port, 0);
  uint16_t port = uint16_t(p.port);
  Reply r;
  for (int i = 0; i < 300 && (r = getState(port)).status != 200; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(r.status, 200) << r.body;
  int64_t v1 = json::parse(r.body)["version"];
  ASSERT_EQ(report(port, "office", hostReport(1)).status, 204);
  // In Redis, where another instance would see it.
  EXPECT_NE(redis.command("HGET outage:r:data office").find("live_sessions"), std::string::npos);
  EXPECT_NE(redis.command("HGET outage:agent version").find(std::to_string(v1)), std::string::npos);

  auto held = std::async(std::launch::async, [&] { return getState(port, "?since=" + std::to_string(v1) + "&timeout=2"); });
  std::this_thread::sleep_for(200ms);
  redis.stop();
  struct Case {
    http::verb method;
    const char* target;
    const char* token;
    std::string body;
  };
  std::vector<Case> cases = {
      {http::verb::post, "/report?id=office", "", hostReport(2)},
      {http::verb::get, "/admin/reports", kAdmin.c_str(), ""},
      {http::verb::get, "/admin/reports/metrics", kAdmin.c_str(), ""},
      {http::verb::get, "/agent/state", "", ""},
      {http::verb::get, "/agent/state?since=1", "", ""},
      {http::verb::get, "/admin/agent/state", kAdmin.c_str(), ""},
  };
  for (int round = 0; round < 20; round++)
    for (const auto& c : cases) {
      Reply x = call(port, c.method, c.target, c.token, c.body);
      ASSERT_EQ(x.status, 503) << c.target << ": " << x.body;
      EXPECT_EQ(x.retryAfter, "5") << c.target;
    }
  // The poll that waited when Redis went away ends at its time-out.
  Reply h = held.get();
  EXPECT_EQ(h.status, 304);
  EXPECT_EQ(h.version, std::to_string(v1));
  // Idle while down: no busy loop (the file watch and the reconnects are spaced out).
  double cpu0 = vctest::cpuSeconds(p.proc->pid());
  std::this_thread::sleep_for(2s);
  EXPECT_LT(vctest::cpuSeconds(p.proc->pid()) - cpu0, 0.2);

  // Redis back, empty: the file's state is in force again, and reports are taken.
  redis.start();
  for (int i = 0; i < 1000 && (r = getState(port)).status != 200; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_GT(json::parse(r.body)["version"].get<int64_t>(), v1);
  EXPECT_EQ(json::parse(r.body)["hosts"][0]["base_id"], "office");
  EXPECT_EQ(report(port, "office", hostReport(3)).status, 204);
  EXPECT_EQ(listed(port), (std::vector<std::string>{"office"}));
  // The control plane rides on the mailboxes' connections: two for commands, one subscribed.
  EXPECT_EQ(p.proc->count("connected again"), 3u) << p.proc->dump();
  std::filesystem::remove_all(dir);
}

// The served document is the given one with "version" set and "hosts" a list, whatever keys
// sort before or after "version".
TEST(ControlState, TheBodyIsTheDocumentWithItsVersion) {
  for (const char* doc : {"{}", R"({"hosts":null})", R"({"a":1,"zz":{"version":3},"version":9})",
                          R"({"z":[1,2],"hosts":[{"base_id":"h"}],"w":"x"})", R"({"version":null})",
                          R"({"vz":1,"va":2,"version":5,"versionx":true})"}) {
    json want = json::parse(doc);
    want["version"] = 1234567890123;
    if (want["hosts"].is_null()) want["hosts"] = json::array();
    std::string body = vcsig::agentStateBody(doc, 1234567890123);
    EXPECT_EQ(body, want.dump()) << doc;
  }
}
