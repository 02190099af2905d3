// Statistics reports: the body and its size limit, one reporter per (server, base id), the
// server's report store and operator views, refusals and old servers.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "pkg/report.h"
#include "tests/agent/fixture.h"

using namespace vc;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// ThreadSanitizer reads this hook at start-up for its default suppressions. The one returned hides
// race reports whose stack passes through std::_Sp_atomic, the libstdc++ internals behind atomic
// shared_ptr operations.
extern "C" const char* __tsan_default_suppressions() { return "race:std::_Sp_atomic\n"; }

namespace {

// An HTTP server that answers every request with the next status of a script (the last one
// repeats) and counts the requests per path.
class Scripted {
 public:
  // The acceptor binds to port 0 on loopback before the accept thread starts, so url() is valid as
  // soon as the constructor returns. The initializer list follows declaration order: ioc is
  // declared before acc and is therefore built before the acceptor uses it.
  explicit Scripted(std::vector<int> script) : script_(std::move(script)), acc(ioc, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread = std::thread([this] {
      while (!stop) {
        auto s = std::make_shared<asio::ip::tcp::socket>(ioc);
        boost::system::error_code ec;
        acc.accept(*s, ec);
        // A blocked accept cannot see the stop flag by itself. The destructor's dummy connection
        // wakes it, and this check then ends the loop instead of serving that connection.
        if (ec || stop) break;
        // Only the accept thread touches conns until the destructor joins that thread, and only
        // then does the destructor walk conns. The socket is held by shared_ptr, so it lives as
        // long as its serving thread.
        conns.emplace_back([this, s] { serve(*s); });
      }
    });
  }
  // Mailbox polls get 204; reports get the script.
  void serve(asio::ip::tcp::socket& s) {
    boost::system::error_code ec;
    beast::flat_buffer buf;
    // A single connection can carry many keep-alive requests. The loop ends only when a read or a
    // write fails, for example when the client closes.
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      bhttp::read(s, buf, req, ec);
      if (ec) break;
      int st = 204;
      // rfind(prefix, 0) == 0 is a prefix test, so "/report?id=x" matches. Other paths get 204
      // without advancing the script or being counted.
      if (std::string(req.target()).rfind("/report", 0) == 0) {
        std::lock_guard<std::mutex> l(mu);
        // The index is clamped to the last entry. With {404}, every report gets 404. With
        // {500,500,500,500,500,204}, the sixth and all later reports get 204, while n keeps
        // counting past the end of the script.
        st = script_[std::min(n, script_.size() - 1)];
        n++;
        targets.push_back(std::string(req.target()));
      }
      bhttp::response<bhttp::string_body> res{bhttp::status(st), 11};
      // A 204 response may carry no body, so only the other statuses get the one-byte body.
      if (st != 204) res.body() = "x";
      res.keep_alive(true);
      res.prepare_payload();
      bhttp::write(s, res, ec);
      if (ec) break;
    }
  }
  // Setting stop and then connecting once unblocks accept, so the accept thread can exit. Each
  // connection thread ends only when its client hangs up or a read fails, so the joins wait for
  // that.
  ~Scripted() {
    stop = true;
    boost::system::error_code ec;
    asio::ip::tcp::socket poke(ioc);
    poke.connect(acc.local_endpoint(), ec);
    thread.join();
    for (auto& t : conns) t.join();
  }
  // Serving threads update n under mu, so the read takes the same lock.
  size_t count() {
    std::lock_guard<std::mutex> l(mu);
    return n;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acc.local_endpoint().port()); }

  std::vector<int> script_;
  asio::io_context ioc;
  asio::ip::tcp::acceptor acc;
  std::thread thread;
  std::vector<std::thread> conns;
  std::atomic<bool> stop{false};
  std::mutex mu;
  // n counts the report requests seen so far and is also the next script index. It is guarded by
  // mu, together with targets.
  size_t n = 0;
  std::vector<std::string> targets;
};

// Every connection gets a session with a 200-character LocalAddress, so sessions dominate the
// report size. Names repeat every 100; for example, i = 101 gives "h_t01@c_t01". There is always
// exactly one pair.
Stats bigStats(int conns) {
  Stats s;
  s.Running = true;
  for (int i = 0; i < conns; i++) {
    ConnectionStats c;
    c.Name = strf("h_t%02d@c_t%02d", i % 100, i % 100);
    c.ClientID = strf("h_t%02d", i % 100);
    c.PeerID = strf("c_t%02d", i % 100);
    c.Mode = "host";
    c.State = "connected";
    SessionStats ss;
    ss.SessionID = "0123456789abcdef";
    ss.LocalAddress = std::string(200, 'a');
    c.Session = ss;
    s.Connections.push_back(c);
  }
  PairStats p;
  p.Host = "h";
  p.Client = "c";
  s.Pairs.push_back(p);
  return s;
}

}  // namespace

TEST(Reports, BodyWithinTheLimit) {
  Stats s = bigStats(100);
  // A limit of 1 << 30 bytes is far above this body, so nothing is trimmed. The size of whole is
  // the reference for the smaller limits below.
  auto [whole, err] = buildReport("host", 1 << 30, s);
  ASSERT_FALSE(err);
  json j = json::parse(whole);
  EXPECT_EQ(j["v"], 1);
  EXPECT_EQ(j["mode"], "host");
  EXPECT_TRUE(j["version"].is_string());
  // Parsing alone cannot show key order. This raw-prefix check pins v, mode and version as the
  // first keys of the text.
  EXPECT_EQ(whole.rfind("{\"v\":1,\"mode\":\"host\",\"version\":", 0), 0u) << whole.substr(0, 60);
  EXPECT_EQ(j["stats"]["connections"].size(), 100u);
  EXPECT_TRUE(j["stats"]["connections"][0].contains("session"));

  // Just too small for the sessions: all connections, none with a session.
  auto [lean, lerr] = buildReport("host", whole.size() - 1, s);
  ASSERT_FALSE(lerr);
  json l = json::parse(lean);
  EXPECT_EQ(l["stats"]["connections"].size(), 100u);
  for (auto& c : l["stats"]["connections"]) EXPECT_FALSE(c.contains("session"));

  // Smaller still: the most leading connections that fit.
  size_t limit = lean.size() / 3;
  // A third of the session-less size leaves room for some, but not all, of the 100 connections.
  // This checks that trimming keeps a leading run rather than falling back to all or none.
  auto [part, perr] = buildReport("host", limit, s);
  ASSERT_FALSE(perr);
  EXPECT_LE(part.size(), limit);
  size_t n = json::parse(part)["stats"]["connections"].size();
  EXPECT_GT(n, 0u);
  EXPECT_LT(n, 100u);
  auto [more, merr] = buildReport("host", part.size() + 1, s);
  EXPECT_EQ(json::parse(more)["stats"]["connections"].size(), n) << "n is the largest that fits";

  // Nothing fits: an empty list, the pairs kept.
  auto [none, nerr] = buildReport("host", 10, s);
  ASSERT_FALSE(nerr);
  json z = json::parse(none);
  // Even a 10-byte limit still yields parseable JSON. The test expects connections to become an
  // empty array while pairs stay untouched, so trimming never drops pairs.
  EXPECT_TRUE(z["stats"]["connections"].is_array());
  EXPECT_TRUE(z["stats"]["connections"].empty());
  EXPECT_EQ(z["stats"]["pairs"].size(), 1u);
}

TEST(Reports, TargetsAndPerHostStatistics) {
  App a;
  a.SetConfig("client", "laptop", "office", "", "127.0.0.1:1", "http://s1", 2, "client");
  a.SetConfig("host", "_t01", "x", "t:1", "", "http://s1", 0, "client");
  auto extra = a.buildConfigs("host", "_t01", "x", "t:1", "", "http://s1", 1, "client");
  extra[0]->ClientID = "_t01";
  auto nosig = a.buildConfigs("host", "z", "x", "t:1", "", "", 1, "client");
  Configs all = a.configsSnapshot();
  all.push_back(extra[0]);
  all.push_back(nosig[0]);
  // The test expects one target per (server, base id), in config order. The hand-added duplicate
  // with ClientID "_t01" and the config with an empty server URL add no target.
  auto t = reportTargets(all);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].baseID, "laptop");
  EXPECT_EQ(t[0].mode, "client");
  EXPECT_EQ(t[1].baseID, "_t01");

  Stats s;
  s.Running = true;
  // Host h1 owns two of the three connections (connected and backoff) and two pairs. Its sums are
  // 2 + 3 = 5 streams and 100 + 100 = 200 bytes in. Only the connected one counts as a live
  // session.
  for (auto [host, client, state, streams] : std::vector<std::tuple<std::string, std::string, std::string, int>>{
           {"h1", "a", "connected", 2}, {"h2", "b", "connecting", 5}, {"h1", "c", "backoff", 3}}) {
    ConnectionStats c;
    c.ClientID = host + "_t01";
    c.State = state;
    s.Connections.push_back(c);
    PairStats p;
    p.Host = host;
    p.Client = client;
    p.ActiveStreams = streams;
    p.BytesIn = 100;
    s.Pairs.push_back(p);
  }
  s.Agent = AgentStats{};
  Stats f = filterStatsForHost("h1", s);
  EXPECT_EQ(f.Connections.size(), 2u);
  EXPECT_EQ(f.LiveSessions, 1);
  EXPECT_EQ(f.Pairs.size(), 2u);
  EXPECT_EQ(f.ActiveStreams, 5);
  EXPECT_EQ(f.BytesIn, 200u);
  // Agent statistics set on the input are expected to be absent from a per-host view.
  EXPECT_FALSE(f.Agent);
}

TEST(Reports, StoredByTheServerAndShownToTheOperator) {
  vcsig::Options o;
  // Each token maps to the ids it may report for. "tok-other" is valid but only for "elsewhere",
  // which gives the 403 below.
  o.tokens = {{"tok-office", {"office"}}, {"tok-other", {"elsewhere"}}};
  o.adminToken = "admin-secret";
  vctest::Signal sig(o);
  App a;
  auto log = vctest::loopbackEngine(a, "host");
  a.Token = "tok-office";
  a.ReportInterval = 300ms;
  a.SetConfig("host", "office", "laptop", "127.0.0.1:9", "", sig.url(), 2, "client");
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_FALSE(a.Launch());
  vctest::Reply r;
  ASSERT_TRUE(vctest::within(
      [&] {
        r = vctest::httpDo(sig.port(), bhttp::verb::get, "/admin/reports", "admin-secret");
        return r.status == 200 && json::parse(r.body).size() == 1;
      },
      10s));
  // With a 300 ms interval, the first report must be stored well inside 3 s of Launch, which rules
  // out a long initial delay.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  json list = json::parse(r.body);
  EXPECT_EQ(list[0]["id"], "office");
  json rep = list[0]["report"];
  EXPECT_EQ(rep["v"], 1);
  EXPECT_EQ(rep["mode"], "host");
  EXPECT_EQ(rep["stats"]["connections"].size(), 2u);
  EXPECT_EQ(rep["stats"]["pairs"][0]["host"], "office");
  // Reports keep coming at the interval: the stored one is replaced by newer ones.
  std::string firstAt = rep["stats"]["at"];
  ASSERT_TRUE(vctest::within(
      [&] {
        auto l = json::parse(vctest::httpDo(sig.port(), bhttp::verb::get, "/admin/reports", "admin-secret").body);
        // Only one entry remains for "office" while at changes, so a newer report replaces the
        // stored one under the same id rather than adding a second.
        return l.size() == 1 && l[0]["report"]["stats"]["at"] != firstAt;
      },
      5s));

  auto m = vctest::httpDo(sig.port(), bhttp::verb::get, "/admin/reports/metrics", "admin-secret");
  EXPECT_EQ(m.status, 200);
  EXPECT_NE(m.body.find("varnel_reports_stored 1\n"), std::string::npos) << m.body;
  EXPECT_NE(m.body.find("varnel_report_live_sessions{id=\"office\",mode=\"host\"} 0\n"), std::string::npos) << m.body;
  // The value 2 matches the count of 2 passed to SetConfig.
  EXPECT_NE(m.body.find("varnel_report_pair_connections{id=\"office\",host=\"office\",client=\"laptop\"} 2\n"),
            std::string::npos)
      << m.body;

  // The operator views need the admin token; reports need a token valid for the id.
  EXPECT_EQ(vctest::httpDo(sig.port(), bhttp::verb::get, "/admin/reports", "tok-office").status, 401);
  // Each refusal has its own status: 401 for no token, 403 for a token not valid for the id, 405
  // for GET, 400 for a JSON array instead of an object, and 413 for a body of 300 << 10 = 307200
  // bytes plus the wrapper.
  EXPECT_EQ(vctest::httpDo(sig.port(), bhttp::verb::get, "/admin/reports/metrics").status, 401);
  EXPECT_EQ(vctest::httpDo(sig.port(), bhttp::verb::post, "/report?id=office", "", "{}").status, 401);
  EXPECT_EQ(vctest::httpDo(sig.port(), bhttp::verb::post, "/report?id=office", "tok-other", "{}").status, 403);
  EXPECT_EQ(vctest::httpDo(sig.port(), bhttp::verb::get, "/report?id=office", "tok-office").status, 405);
  EXPECT_EQ(vctest::httpDo(sig.port(), bhttp::verb::post, "/report?id=office", "tok-office", "[1]").status, 400);
  EXPECT_EQ(vctest::httpDo(sig.port(), bhttp::verb::post, "/report?id=office", "tok-office",
                           "{\"x\":\"" + std::string(300 << 10, 'a') + "\"}")
                .status,
            413);
  a.Stop();

  // An engine whose token the server refuses for its id: one warning for the whole streak.
  App b;
  auto blog = vctest::loopbackEngine(b, "b");
  b.Token = "tok-other";
  b.ReportInterval = 100ms;
  b.SetConfig("host", "office", "laptop", "127.0.0.1:9", "", sig.url(), 1, "client");
  ASSERT_FALSE(b.Launch());
  // After the first failure, about 1.5 s at 100 ms intervals gives some fifteen more refused
  // attempts. A count of one shows that a failure streak logs a single warning.
  ASSERT_TRUE(blog->waitFor("stats report to " + sig.url() + " (office) failed: ", 10s)) << blog->dump();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(blog->count("stats report to"), 1u) << blog->dump();
  b.Stop();
}

TEST(Reports, OldServerAndFailingServer) {
  // 404: one warning, then nothing for ten minutes.
  Scripted old({404});
  App a;
  auto log = vctest::loopbackEngine(a, "a");
  a.ReportInterval = 100ms;
  a.SetConfig("client", "lap_t01x", "office", "", "127.0.0.1:0", old.url(), 1, "client");
  ASSERT_FALSE(a.Launch());
  ASSERT_TRUE(log->waitFor("has no /report endpoint", 10s));
  std::this_thread::sleep_for(1500ms);
  // After a 404 the reporter waits ten minutes, so in 1.5 s at a 100 ms interval only the first
  // request reaches the server.
  EXPECT_EQ(old.count(), 1u);
  EXPECT_EQ(log->count("[WARN] signaling server " + old.url() +
                       " has no /report endpoint (old server), reporting every 10m0s"),
            1u)
      << log->dump();
  {
    std::lock_guard<std::mutex> l(old.mu);
    // The base id goes into the query exactly as configured.
    EXPECT_EQ(old.targets[0], "/report?id=lap_t01x");
  }
  a.Stop();

  // Five failures, then success: one warning, one "works again".
  Scripted flaky({500, 500, 500, 500, 500, 204});
  App b;
  auto blog = vctest::loopbackEngine(b, "b");
  b.ReportInterval = 100ms;
  b.SetConfig("host", "office", "lap", "127.0.0.1:9", "", flaky.url(), 1, "client");
  ASSERT_FALSE(b.Launch());
  ASSERT_TRUE(blog->waitFor("stats report to " + flaky.url() + " works again", 15s)) << blog->dump();
  // At least five failures plus the success reach the server before "works again" appears.
  EXPECT_GE(flaky.count(), 6u);
  EXPECT_EQ(blog->count("stats report to " + flaky.url() + " (office) failed: "), 1u) << blog->dump();
  EXPECT_EQ(blog->count("works again"), 1u);
  b.Stop();

  // No interval, no reporter.
  Scripted quiet({204});
  App c;
  auto clog = vctest::loopbackEngine(c, "c");
  // ReportInterval stays at its default here. Mailbox polls still reach quiet but are not counted,
  // so a count of 0 means no report was sent.
  c.SetConfig("host", "office", "lap", "127.0.0.1:9", "", quiet.url(), 1, "client");
  ASSERT_FALSE(c.Launch());
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(quiet.count(), 0u);
  c.Stop();
}
