// The signaling server: mailbox order and wake-ups, expiry, bounds, tokens, revocation, bad
// requests, and the program's command line and shutdown.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "cmd/signaling-server/server.h"

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

struct Reply {
  int status = 0;
  std::string body;
  std::string retryAfter;
};

// One request on a fresh connection (blocking).
Reply call(uint16_t port, http::verb method, const std::string& target, const std::string& body = "",
           const std::string& token = "") {
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1");
  if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
  if (!body.empty()) req.set(http::field::content_type, "application/json");
  req.body() = body;
  req.prepare_payload();
  http::write(s, req);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  boost::system::error_code ec;
  http::read(s, buf, res, ec);
  if (ec) return Reply{-1, ec.message(), ""};
  return Reply{int(res.result_int()), res.body(), std::string(res[http::field::retry_after])};
}

std::string envelope(const std::string& from, const std::string& to, const std::string& extra = "") {
  return R"({"from":")" + from + R"(","to":")" + to + R"(","payload":{"type":"candidates", "to":")" + to +
         R"(","from":")" + from + "\"" + extra + "}}";
}

class Server {
 public:
  explicit Server(vcsig::Options o = {}) {
    o.listen = "127.0.0.1:0";
    o.logLine = [this](const std::string& l) {
      std::lock_guard<std::mutex> g(mu);
      logs.push_back(l);
    };
    srv = std::make_unique<vcsig::Server>(ioc, std::move(o));
    EXPECT_EQ(srv->start(), "");
    port = srv->port();
    thread = std::thread([this] { ioc.run(); });
  }
  ~Server() {
    asio::post(ioc, [this] { srv->shutdown(); });
    thread.join();
  }
  vcsig::Stats stats() {
    std::promise<vcsig::Stats> p;
    asio::post(ioc, [&] { p.set_value(srv->stats()); });
    return p.get_future().get();
  }
  Reply send(const std::string& from, const std::string& to, const std::string& extra = "", const std::string& tok = "") {
    return call(port, http::verb::post, "/send", envelope(from, to, extra), tok);
  }
  Reply receive(const std::string& id, const std::string& tok = "") {
    return call(port, http::verb::get, "/receive?id=" + id, "", tok);
  }

  asio::io_context ioc{1};
  std::unique_ptr<vcsig::Server> srv;
  std::thread thread;
  uint16_t port = 0;
  std::mutex mu;
  std::vector<std::string> logs;
};

vcsig::Options quick() {
  vcsig::Options o;
  o.hold = 300ms;
  return o;
}

}  // namespace

TEST(SignalingServer, DeliversPayloadsUnchangedAndInOrder) {
  Server s(quick());
  for (int i = 0; i < 20; i++) ASSERT_EQ(s.send("a", "b", ",\"n\": " + std::to_string(i)).status, 202);
  for (int i = 0; i < 20; i++) {
    Reply r = s.receive("b");
    ASSERT_EQ(r.status, 200);
    // Byte for byte what was posted (blanks included).
    EXPECT_EQ(r.body, R"({"type":"candidates", "to":"b","from":"a","n": )" + std::to_string(i) + "}");
  }
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(s.receive("b").status, 204);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
  EXPECT_EQ(s.receive("nobody").status, 204);
  EXPECT_EQ(call(s.port, http::verb::get, "/receive").status, 400);
}

TEST(SignalingServer, ASendWakesAWaitingReceive) {
  vcsig::Options o;
  o.hold = 20s;
  Server s(o);
  auto waiting = std::async(std::launch::async, [&] {
    auto t0 = std::chrono::steady_clock::now();
    Reply r = s.receive("b");
    return std::make_pair(r, std::chrono::steady_clock::now() - t0);
  });
  ASSERT_TRUE([&] {
    for (int i = 0; i < 200; i++) {
      if (s.stats().waiting == 1) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }());
  ASSERT_EQ(s.send("a", "b").status, 202);
  auto [r, took] = waiting.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(s.stats().delivered, 1u);
}

TEST(SignalingServer, AReceiveWhoseClientLeftLosesNothing) {
  vcsig::Options o;
  o.hold = 20s;
  Server s(o);
  {
    asio::io_context ioc;
    tcp::socket sock(ioc);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), s.port));
    http::request<http::string_body> req{http::verb::get, "/receive?id=b", 11};
    req.set(http::field::host, "x");
    http::write(sock, req);
    for (int i = 0; i < 200 && s.stats().waiting != 1; i++) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(s.stats().waiting, 1u);
  }  // the client hangs up
  for (int i = 0; i < 200 && s.stats().waiting != 0; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(s.send("a", "b").status, 202);
  EXPECT_EQ(s.receive("b").status, 200);
}

TEST(SignalingServer, UndeliveredPayloadsExpire) {
  vcsig::Options o = quick();
  o.ttl = 200ms;
  Server s(o);
  ASSERT_EQ(s.send("a", "b").status, 202);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(s.receive("b").status, 204);
  EXPECT_EQ(s.stats().queued, 0u);
}

TEST(SignalingServer, AFloodAtOneMailboxIsBoundedAndSparesTheOthers) {
  vcsig::Options o = quick();
  o.mailboxMaxMessages = 5;
  Server s(o);
  for (int i = 0; i < 5; i++) ASSERT_EQ(s.send("a", "victim").status, 202);
  Reply full = s.send("a", "victim");
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.body, "mailbox full\n");
  EXPECT_EQ(full.retryAfter, "1");
  EXPECT_EQ(s.send("a", "other").status, 202);
  EXPECT_EQ(s.receive("other").status, 200);
  for (int i = 0; i < 5; i++) EXPECT_EQ(s.receive("victim").status, 200);

  // Beyond the memory limit of all mailboxes together: 503 with Retry-After.
  vcsig::Options m = quick();
  m.maxTotalBytes = 60;
  Server t(m);
  EXPECT_EQ(t.send("a", "b").status, 202);
  Reply busy = t.send("a", "c");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.retryAfter, "5");

  // Too large a body: 413.
  vcsig::Options b = quick();
  b.maxBody = 64;
  Server u(b);
  EXPECT_EQ(u.send("a", "b", ",\"pad\":\"" + std::string(100, 'x') + "\"").status, 413);
}

TEST(SignalingServer, TokensAreCheckedAndNeverEchoed) {
  vcsig::Options o = quick();
  o.tokens = {{"tok-laptop-123456", {"laptop"}}, {"tok-any-987654", {}}};
  Server s(o);
  Reply none = s.send("laptop_t01", "office_t01");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, "missing bearer token\n");
  Reply wrong = s.send("laptop_t01", "office_t01", "", "tok-nope-000000");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body.find("tok-nope"), std::string::npos);
  EXPECT_EQ(s.send("laptop_t01", "office_t01", "", "tok-laptop-123456").status, 202);
  Reply other = s.send("office_t01", "laptop_t01", "", "tok-laptop-123456");
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.body, "token not valid for this sender id\n");
  EXPECT_EQ(s.receive("office_t01", "tok-laptop-123456").status, 403);
  EXPECT_EQ(s.receive("office_t01", "tok-any-987654").status, 200);
  for (auto& l : s.logs) EXPECT_EQ(l.find("tok-"), std::string::npos) << l;
}

TEST(SignalingServer, BadRequestsGetAClearStatus) {
  Server s(quick());
  struct Case {
    std::string body;
    int status;
    std::string prefix;
  };
  std::vector<Case> cases = {
      {"{not json", 400, "bad JSON: "},
      {"[1,2]", 400, "bad request: want a JSON object"},
      {R"({"from":"a","to":"","payload":{}})", 400, "bad request: \"from\" and \"to\""},
      {R"({"from":"a","to":"b","payload":"x"})", 400, "bad request: \"payload\" must be a JSON object"},
      {R"({"from":"a","to":"b","payload":{"type":"revoke","from":"_server","to":"b","peer":"x"}})", 400,
       "bad request: payload \"from\"/\"to\" differ"},
      {R"({"from":"_server","to":"b","payload":{"type":"revoke","from":"_server","to":"b","peer":"x"}})", 403,
       "\"_server\" is reserved"},
  };
  for (const auto& c : cases) {
    Reply r = call(s.port, http::verb::post, "/send", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body.rfind(c.prefix, 0), 0u) << r.body;
  }
  EXPECT_EQ(call(s.port, http::verb::get, "/send").status, 405);
  for (auto path : {"/turn-credentials?id=a", "/report?id=a", "/agent/state"})
    EXPECT_EQ(call(s.port, http::verb::get, path).status, 404) << path;
  EXPECT_EQ(s.receive("b").status, 204);  // nothing got through
}

TEST(SignalingServer, RevocationNotifiesTheRevokedIdsPartners) {
  vcsig::Options o = quick();
  o.adminToken = "adm-token-xyz";
  Server s(o);
  ASSERT_EQ(s.send("laptop_t01", "office_t01").status, 202);
  ASSERT_EQ(s.send("office_t02", "laptop_t02").status, 202);
  ASSERT_EQ(s.send("tablet_t01", "office_t01").status, 202);
  EXPECT_EQ(call(s.port, http::verb::post, "/admin/revoke?id=laptop").status, 401);
  EXPECT_EQ(call(s.port, http::verb::post, "/admin/revoke?id=laptop", "", "wrong").status, 401);
  Reply r = call(s.port, http::verb::post, "/admin/revoke?id=laptop", "", "adm-token-xyz");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"revoked\":\"laptop\",\"notified\":2}\n");
  // office_t01: the candidates of laptop and tablet, then the revoke.
  EXPECT_EQ(s.receive("office_t01").status, 200);
  EXPECT_EQ(s.receive("office_t01").status, 200);
  Reply rv = s.receive("office_t01");
  EXPECT_EQ(rv.body, R"({"type":"revoke","to":"office_t01","from":"_server","peer":"laptop"})");
  EXPECT_EQ(s.receive("office_t02").body, R"({"type":"revoke","to":"office_t02","from":"_server","peer":"laptop"})");
  EXPECT_EQ(s.send("laptop_t01", "office_t01").status, 403);
  EXPECT_EQ(s.receive("laptop_t02").status, 403);
  EXPECT_EQ(call(s.port, http::verb::post, "/admin/unrevoke?id=laptop", "", "adm-token-xyz").status, 200);
  EXPECT_EQ(s.send("laptop_t01", "office_t01").status, 202);

  Server closed(quick());  // no admin token: no admin endpoints
  EXPECT_EQ(call(closed.port, http::verb::post, "/admin/revoke?id=x", "", "").status, 404);
}

TEST(SignalingServer, OverloadedConnectionsGet503) {
  vcsig::Options o = quick();
  o.maxConnections = 1;
  Server s(o);
  asio::io_context ioc;
  tcp::socket hold(ioc);
  hold.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), s.port));
  for (int i = 0; i < 200 && s.stats().connections != 1; i++) std::this_thread::sleep_for(5ms);
  Reply r = s.receive("x");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.retryAfter, "5");
}

TEST(SignalingServer, RawMemberFindsTheLastValue) {
  EXPECT_EQ(vcsig::rawMember(R"({"a":1,"payload":{"x":"}\""} ,"b":[1]})", "payload"), R"({"x":"}\""})");
  EXPECT_EQ(vcsig::rawMember(R"({"payload":1,"payload":[2, 3]})", "payload"), "[2, 3]");
  EXPECT_EQ(vcsig::rawMember(R"({"pay\u006coad":true})", "payload"), "true");
  EXPECT_FALSE(vcsig::rawMember(R"({"a":1})", "payload"));
}

// ---- the program --------------------------------------------------------------------------

TEST(SignalingServerProgram, HelpAndCleanShutdownOnSignal) {
  const char* build = std::getenv("VC_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  std::string bin = std::string(build) + "/cmd/signaling-server/varnel-signal";
  std::string help = bin + " -h > /tmp/varnel-signal-help.txt 2>&1";
  ASSERT_EQ(std::system(help.c_str()), 0);
  std::ifstream hf("/tmp/varnel-signal-help.txt");
  std::string text((std::istreambuf_iterator<char>(hf)), {});
  EXPECT_NE(text.find("-listen ADDR"), std::string::npos);
  EXPECT_NE(std::system((bin + " -bogus > /dev/null 2>&1").c_str()), 0);

  // Pick a free port, start the program there, use it, then stop it with SIGTERM.
  uint16_t port;
  {
    asio::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  std::string listen = "127.0.0.1:" + std::to_string(port);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = ::open("/tmp/varnel-signal-run.log", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    execl(bin.c_str(), bin.c_str(), "-listen", listen.c_str(), "-hold", "10s", (char*)nullptr);
    _exit(127);
  }
  Reply r{-1, "", ""};
  for (int i = 0; i < 100 && r.status != 202; i++) {
    std::this_thread::sleep_for(20ms);
    try {
      r = call(port, http::verb::post, "/send", envelope("a", "b"));
    } catch (...) {
    }
  }
  EXPECT_EQ(r.status, 202);
  auto waiting = std::async(std::launch::async, [&] {
    call(port, http::verb::get, "/receive?id=b");  // takes the queued one
    return call(port, http::verb::get, "/receive?id=b");
  });
  std::this_thread::sleep_for(200ms);
  auto t0 = std::chrono::steady_clock::now();
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(waiting.get().status, 204);  // the held receive was answered, not dropped
  std::ifstream lf("/tmp/varnel-signal-run.log");
  std::string log((std::istreambuf_iterator<char>(lf)), {});
  EXPECT_NE(log.find("NO TOKENS CONFIGURED"), std::string::npos) << log;
  EXPECT_NE(log.find("SIGTERM received, shutting down"), std::string::npos) << log;
}
