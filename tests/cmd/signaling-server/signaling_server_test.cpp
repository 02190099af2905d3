// The signaling server: mailbox order and wake-ups, expiry, bounds, tokens, revocation, bad
// requests, and the program's command line and shutdown.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>

// The server under test is the one of this build. Under ASan or TSan its resident memory is the
// sanitizer's (shadow memory, quarantine of freed blocks), not the server's: the memory bounds
// below are checked in the normal build only; everything else is checked everywhere.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kRSSIsTheServers = false;
#else
// Read only by the abuse tests, which skip their resident-memory bounds when this is false; their
// counts of statuses, failures and descriptors are asserted in every build.
constexpr bool kRSSIsTheServers = true;
#endif

#include "cmd/signaling-server/server.h"
#include "tests/cmd/signaling-server/instance.h"
#include "tests/cmd/signaling-server/redis_fixture.h"

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// The store of the servers a test makes: the memory store (empty URL) or one Redis shared
// by the whole run, each test under a key prefix of its own.
std::string gRedisURL;
// SignalingStores::SetUp overwrites this for every parameterized test with t1:, t2:, and so on, so
// tests sharing the one Redis never see each other's keys.
std::string gRedisPrefix = "varnel:";

// The function-local static starts the Redis on the first call, which comes only from a test run
// with the "redis" parameter, and keeps it for the rest of the run; a memory-only run never starts
// one.
vctest::RedisServer& sharedRedis() {
  static vctest::RedisServer r;
  return r;
}

using Reply = vctest::SigReply;

// One request on a fresh connection (blocking); status -1 when the exchange failed.
Reply call(uint16_t port, http::verb method, const std::string& target, const std::string& body = "",
           const std::string& token = "") {
  // Thin forwarder to vctest::sigCall, kept so the tests can write call(port, verb, target) with
  // the body and token left empty by default.
  return vctest::sigCall(port, method, target, body, token);
}

// Builds a /send body whose payload repeats the outer "from" and "to". The extra text is spliced
// raw before the payload's closing brace, so it must start with a comma. For example,
// envelope("a","b") gives {"from":"a","to":"b","payload":{"type":"candidates",
// "to":"b","from":"a"}}. Ids go in unescaped, so callers escape quotes and newlines themselves.
std::string envelope(const std::string& from, const std::string& to, const std::string& extra = "") {
  return R"({"from":")" + from + R"(","to":")" + to + R"(","payload":{"type":"candidates", "to":")" + to +
         R"(","from":")" + from + "\"" + extra + "}}";
}

// A server on the store the running test chose.
class Server : public vctest::SigInstance {
 public:
  // The globals are read when the instance is built, so a Server must be constructed inside the
  // test body, after SetUp has chosen the store and prefix.
  explicit Server(vcsig::Options o = {}) : SigInstance(std::move(o), gRedisURL, gRedisPrefix) {}
  // The token is passed to the request only when non-empty in effect, so send("a","b") exercises a
  // server without token checks.
  Reply send(const std::string& from, const std::string& to, const std::string& extra = "", const std::string& tok = "") {
    return call(port, http::verb::post, "/send", envelope(from, to, extra), tok);
  }
  // The id is appended to the query as it stands; callers percent-encode it themselves where
  // needed, as with "a%0Ab" or an encoded non-ASCII id.
  Reply receive(const std::string& id, const std::string& tok = "") {
    return call(port, http::verb::get, "/receive?id=" + id, "", tok);
  }
};

// With a 300 ms hold, a receive on an empty mailbox answers 204 after about 300 ms instead of
// keeping a test waiting for the default hold.
vcsig::Options quick() {
  vcsig::Options o;
  o.hold = 300ms;
  return o;
}

}  // namespace

// Tests of the mailbox protocol, run against both stores.
class SignalingStores : public ::testing::TestWithParam<std::string> {
 protected:
  // The counter is shared by both parameters, so the memory and Redis runs of a test get different
  // prefixes too.
  void SetUp() override {
    static int n = 0;
    // Only the "redis" parameter points the servers at the shared Redis; an empty URL selects the
    // memory store.
    gRedisURL = redis() ? sharedRedis().url() : std::string();
    gRedisPrefix = "t" + std::to_string(++n) + ":";
  }
  // Clearing the URL makes the non-parameterized tests that follow run on the memory store,
  // whatever store the previous test used.
  void TearDown() override { gRedisURL.clear(); }
  bool redis() const { return GetParam() == "redis"; }
};

// The name generator uses the parameter itself, so each test appears twice, once ending in /memory
// and once in /redis.
INSTANTIATE_TEST_SUITE_P(Store, SignalingStores, ::testing::Values("memory", "redis"),
                         [](const auto& info) { return info.param; });

TEST_P(SignalingStores, DeliversPayloadsUnchangedAndInOrder) {
  Server s(quick());
  // Twenty payloads numbered 0 to 19 go to one mailbox, and they must come back in the same order.
  for (int i = 0; i < 20; i++) ASSERT_EQ(s.send("a", "b", ",\"n\": " + std::to_string(i)).status, 202);
  for (int i = 0; i < 20; i++) {
    Reply r = s.receive("b");
    ASSERT_EQ(r.status, 200);
    // Byte for byte what was posted (blanks included).
    EXPECT_EQ(r.body, R"({"type":"candidates", "to":"b","from":"a","n": )" + std::to_string(i) + "}");
  }
  // After the 20 are taken the mailbox is empty, so the receive is held for quick()'s 300 ms and
  // then answers 204. The 250 ms floor leaves slack for timer granularity.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(s.receive("b").status, 204);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
  // An id that never had a mailbox is treated as an empty one: 204, not an error.
  EXPECT_EQ(s.receive("nobody").status, 204);
  // A /receive without an id is a malformed request and gets 400.
  EXPECT_EQ(call(s.port, http::verb::get, "/receive").status, 400);
}

// The server counts a delivery once the answer's write has completed, which may be just after
// the client has read it: counters are read when they settle (or after 5 s).
template <class F>
auto settled(F read, decltype(read()) want) {
  // Polls up to 500 times at 10 ms, so for about 5 s, and returns the last value read even if it
  // never matched. The EXPECT_EQ around it then prints the real value on failure. Because want is
  // typed as decltype(read()), the callers pass 1u or uint64_t(...).
  auto v = read();
  for (int i = 0; i < 500 && v != want; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    v = read();
  }
  return v;
}

TEST_P(SignalingStores, ASendWakesAWaitingReceive) {
  vcsig::Options o;
  o.hold = 20s;
  Server s(o);
  // The receive runs on its own thread and records its duration, so the test can tell a wake-up
  // from the 20 s hold running out.
  auto waiting = std::async(std::launch::async, [&] {
    auto t0 = std::chrono::steady_clock::now();
    Reply r = s.receive("b");
    return std::make_pair(r, std::chrono::steady_clock::now() - t0);
  });
  // Waits up to 2 s until the server reports the receive as held. Only then is the send made, so
  // it exercises waking a waiter rather than queuing for a later pickup.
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
  // Far below the 20 s hold, so the answer came from the send's wake-up.
  EXPECT_LT(took, 5s);
  // delivered is counted only after the answer's write completes, hence settled.
  EXPECT_EQ(settled([&] { return s.stats().delivered; }, 1u), 1u);
}

TEST_P(SignalingStores, AReceiveWhoseClientLeftLosesNothing) {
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
  // Gives the server time to notice the hang-up before the send, so the payload has no held
  // receive to go to. The result is deliberately not asserted.
  for (int i = 0; i < 200 && s.stats().waiting != 0; i++) std::this_thread::sleep_for(10ms);
  // The payload must be queued, not handed to the vanished receive, so the next receive still gets
  // it.
  ASSERT_EQ(s.send("a", "b").status, 202);
  EXPECT_EQ(s.receive("b").status, 200);
  // The held connection that lost its client must be closed as well, bringing the count back to
  // zero.
  EXPECT_EQ(settled([&] { return s.stats().connections; }, 0u), 0u);  // the held one was closed too
}

// Receives held together on one mailbox: every arrival makes each of them look, one takes the
// signal and the others keep waiting for the next; each signal goes to exactly one of them.
TEST_P(SignalingStores, ReceivesHeldOnOneMailboxEachTakeOneSignal) {
  vcsig::Options o;
  o.hold = 20s;
  Server s(o);
  constexpr int kHeld = 3;
  std::vector<std::future<Reply>> held;
  // Three receives on the same id, each on its own thread and connection.
  for (int i = 0; i < kHeld; i++) held.push_back(std::async(std::launch::async, [&] { return s.receive("b"); }));
  for (int i = 0; i < 300 && s.stats().waiting != kHeld; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(s.stats().waiting, uint64_t(kHeld));
  std::set<std::string> bodies;
  for (int n = 0; n < kHeld; n++) {
    // Each send carries a different n, so the bodies collected below can show that no signal went
    // to two receives.
    ASSERT_EQ(s.send("a", "b", ",\"n\":" + std::to_string(n)).status, 202);
    // One answered, the others waiting again.
    EXPECT_EQ(settled([&] { return s.stats().waiting; }, uint64_t(kHeld - n - 1)), uint64_t(kHeld - n - 1));
  }
  for (auto& f : held) {
    Reply r = f.get();
    EXPECT_EQ(r.status, 200);
    bodies.insert(r.body);
  }
  // Three distinct bodies among three answers means each receive got exactly one signal and none
  // was duplicated.
  EXPECT_EQ(bodies.size(), size_t(kHeld));
  EXPECT_EQ(settled([&] { return s.stats().delivered; }, uint64_t(kHeld)), uint64_t(kHeld));
}

// A held receive keeps its request's version and keep-alive for its answer, and a request
// pipelined behind it waits for that answer and is served next on the same connection.
TEST_P(SignalingStores, AHeldReceiveAnswersBeforeAPipelinedRequest) {
  vcsig::Options o;
  o.hold = 20s;
  Server s(o);
  struct Case {
    unsigned version;
    bool keepAlive;
  };
  int n = 0;
  // The cases are HTTP/1.1 keep-alive, HTTP/1.0 with an explicit keep-alive, and HTTP/1.1 asking
  // to close. The answer must mirror each request's version and keep-alive.
  for (Case c : {Case{11, true}, Case{10, true}, Case{11, false}}) {
    SCOPED_TRACE("HTTP/" + std::to_string(c.version / 10) + "." + std::to_string(c.version % 10) +
                 (c.keepAlive ? " keep-alive" : " close"));
    // A fresh id per case keeps an earlier case's mailbox from affecting the next one.
    std::string id = "held" + std::to_string(n++);
    asio::io_context ioc;
    tcp::socket sock(ioc);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), s.port));
    http::request<http::string_body> req{http::verb::get, "/receive?id=" + id, c.version};
    req.set(http::field::host, "x");
    req.set(http::field::user_agent, std::string(600, 'u'));
    req.keep_alive(c.keepAlive);
    http::write(sock, req);
    for (int i = 0; i < 200 && s.stats().waiting != 1; i++) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(s.stats().waiting, 1u);
    // Only connections that stay open can carry a pipelined request, so the /healthz request is
    // written only in the keep-alive cases.
    if (c.keepAlive) {
      http::request<http::string_body> next{http::verb::get, "/healthz", c.version};
      next.set(http::field::host, "x");
      // The pipelined request asks to close, so the server ends the connection after answering it.
      next.keep_alive(false);
      http::write(sock, next);
      // Gives the server 100 ms to read the pipelined bytes. The held receive must still count as
      // waiting, because bytes arriving behind it are not taken as the client leaving.
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(s.stats().waiting, 1u);  // still held: the pipelined bytes are not a hang-up
    }
    ASSERT_EQ(s.send("a", id).status, 202);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    // The first response on the socket must be the held receive's, carrying the payload addressed
    // to this case's id.
    http::read(sock, buf, res);
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.version(), c.version);
    EXPECT_EQ(res.keep_alive(), c.keepAlive);
    EXPECT_NE(res.body().find("\"to\":\"" + id + "\""), std::string::npos);
    boost::system::error_code ec;
    http::response<http::string_body> second;
    // Read with an error code instead of throwing. With keep-alive the /healthz answer ("ok\n")
    // follows; without it the read fails because the server closed the connection.
    http::read(sock, buf, second, ec);
    if (c.keepAlive) {
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(second.result_int(), 200);
      EXPECT_EQ(second.body(), "ok\n");
    } else {
      EXPECT_TRUE(ec);  // the connection ended after the answer
    }
  }
  // One delivery per case, three in all.
  EXPECT_EQ(settled([&] { return s.stats().delivered; }, 3u), 3u);
}

// One timer serves every held receive's deadline: each ends at its own, one answered early
// leaves the others' deadlines as they were, and the timer goes on after the first expiry.
TEST_P(SignalingStores, EachHeldReceiveEndsAtItsOwnDeadline) {
  vcsig::Options o;
  // Every receive is held for 600 ms unless a signal comes first.
  o.hold = 600ms;
  Server s(o);
  struct Held {
    std::string id;
    std::chrono::milliseconds startAt;
    bool signalled;  // a signal arrives 100 ms after it starts
  };
  // Seen from t0, d0's deadline falls at 600 ms, d2's at 900 ms and d3's at 1100 ms. d1 starts at
  // 200 ms and is answered by the send at 300 ms, before its own deadline at 800 ms.
  const std::vector<Held> cases = {{"d0", 0ms, false}, {"d1", 200ms, true}, {"d2", 300ms, false}, {"d3", 500ms, false}};
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::future<std::pair<Reply, std::chrono::steady_clock::duration>>> runs;
  for (const auto& c : cases) {
    // c is captured by reference into cases, which outlives every future since all are collected
    // with get() below.
    runs.push_back(std::async(std::launch::async, [&s, &c, t0] {
      std::this_thread::sleep_until(t0 + c.startAt);
      auto start = std::chrono::steady_clock::now();
      Reply r = s.receive(c.id);
      return std::make_pair(r, std::chrono::steady_clock::now() - start);
    }));
  }
  // The send is timed from t0, so d1 has been held for about 100 ms when it arrives.
  std::this_thread::sleep_until(t0 + 300ms);
  ASSERT_EQ(s.send("a", "d1").status, 202);
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].id);
    auto [r, took] = runs[i].get();
    if (cases[i].signalled) {
      EXPECT_EQ(r.status, 200);
      // d1 is answered by the send, well before its 600 ms hold would end.
      EXPECT_LT(took, 500ms);
    } else {
      EXPECT_EQ(r.status, 204);
      // The unsignalled receives must each last their full hold (550 ms allows for timer slack)
      // but not much longer. This shows that answering d1 early left the others' deadlines as they
      // were.
      EXPECT_GE(took, 550ms);
      EXPECT_LT(took, 2s);
    }
  }
  // After all answers no receive is left registered as waiting.
  EXPECT_EQ(settled([&] { return s.stats().waiting; }, 0u), 0u);
}

TEST_P(SignalingStores, UndeliveredPayloadsExpire) {
  vcsig::Options o = quick();
  // A 200 ms time-to-live against a 400 ms sleep, so the payload has surely expired before the
  // receive.
  o.ttl = 200ms;
  Server s(o);
  ASSERT_EQ(s.send("a", "b").status, 202);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(s.receive("b").status, 204);
  // The queued counter is checked on the memory store only.
  if (!redis()) {
    EXPECT_EQ(s.stats().queued, 0u);
  }
}

TEST_P(SignalingStores, AFloodAtOneMailboxIsBoundedAndSparesTheOthers) {
  vcsig::Options o = quick();
  // Each mailbox holds at most five payloads.
  o.mailboxMaxMessages = 5;
  Server s(o);
  for (int i = 0; i < 5; i++) ASSERT_EQ(s.send("a", "victim").status, 202);
  // The sixth payload to a full mailbox gets 429 with a one-second Retry-After.
  Reply full = s.send("a", "victim");
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.body, "mailbox full\n");
  EXPECT_EQ(full.retryAfter, "1");
  // A full mailbox for one id does not stop sends to another.
  EXPECT_EQ(s.send("a", "other").status, 202);
  EXPECT_EQ(s.receive("other").status, 200);
  // All five accepted payloads are still there after the refusal.
  for (int i = 0; i < 5; i++) EXPECT_EQ(s.receive("victim").status, 200);

  // Beyond the memory limit of all mailboxes together: 503 with Retry-After. One payload
  // with its mailbox is charged a few hundred bytes. (Redis keeps its own memory limit.)
  if (!redis()) {
    vcsig::Options m = quick();
    // A 700-byte budget for all mailboxes together: one payload with its mailbox fits, and a
    // second mailbox does not.
    m.maxTotalBytes = 700;
    Server t(m);
    EXPECT_EQ(t.send("a", "b").status, 202);
    Reply busy = t.send("a", "c");
    // Going over the overall budget gives 503 with a five-second Retry-After, unlike the 429 for a
    // single full mailbox.
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.retryAfter, "5");
  }

  // Too large a body: 413.
  vcsig::Options b = quick();
  // A 64-byte body limit; the envelope with 100 padding bytes goes past it, giving 413.
  b.maxBody = 64;
  Server u(b);
  EXPECT_EQ(u.send("a", "b", ",\"pad\":\"" + std::string(100, 'x') + "\"").status, 413);
}

TEST_P(SignalingStores, TokensAreCheckedAndNeverEchoed) {
  vcsig::Options o = quick();
  // The first token lists "laptop" and is accepted below for the sender laptop_t01 but not
  // office_t01. The second token has an empty list and is accepted for office_t01.
  o.tokens = {{"tok-laptop-123456", {"laptop"}}, {"tok-any-987654", {}}};
  Server s(o);
  Reply none = s.send("laptop_t01", "office_t01");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, "missing bearer token\n");
  Reply wrong = s.send("laptop_t01", "office_t01", "", "tok-nope-000000");
  EXPECT_EQ(wrong.status, 401);
  // The rejection body must not repeat the token that was presented.
  EXPECT_EQ(wrong.body.find("tok-nope"), std::string::npos);
  EXPECT_EQ(s.send("laptop_t01", "office_t01", "", "tok-laptop-123456").status, 202);
  Reply other = s.send("office_t01", "laptop_t01", "", "tok-laptop-123456");
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.body, "token not valid for this sender id\n");
  // The token tied to "laptop" cannot read another id's mailbox either.
  EXPECT_EQ(s.receive("office_t01", "tok-laptop-123456").status, 403);
  EXPECT_EQ(s.receive("office_t01", "tok-any-987654").status, 200);
  // No log line may contain any token text.
  for (auto& l : s.logs) EXPECT_EQ(l.find("tok-"), std::string::npos) << l;
}

TEST_P(SignalingStores, BadRequestsGetAClearStatus) {
  Server s(quick());
  struct Case {
    std::string body;
    int status;
    std::string prefix;
  };
  // Each case gives a body, the expected status, and the text the answer must start with;
  // rfind(prefix, 0) == 0 is a starts-with test.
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
  // /send takes POST only.
  EXPECT_EQ(call(s.port, http::verb::get, "/send").status, 405);
  // Routes of features this server runs without (no TURN secret, no control plane); reports
  // are taken by POST only.
  for (auto path : {"/turn-credentials?id=a", "/agent/state"})
    EXPECT_EQ(call(s.port, http::verb::get, path).status, 404) << path;
  // /report exists but refuses GET with 405, unlike the unknown routes above, which give 404.
  EXPECT_EQ(call(s.port, http::verb::get, "/report?id=a").status, 405);
  // None of the rejected bodies left a payload in b's mailbox.
  EXPECT_EQ(s.receive("b").status, 204);  // nothing got through
}

TEST_P(SignalingStores, RevocationNotifiesTheRevokedIdsPartners) {
  vcsig::Options o = quick();
  o.adminToken = "adm-token-xyz";
  Server s(o);
  // These sends give the server its record of who has talked to whom: laptop_t01 with office_t01,
  // office_t02 with laptop_t02, and tablet_t01 with office_t01.
  ASSERT_EQ(s.send("laptop_t01", "office_t01").status, 202);
  ASSERT_EQ(s.send("office_t02", "laptop_t02").status, 202);
  ASSERT_EQ(s.send("tablet_t01", "office_t01").status, 202);
  // Without the admin token, or with the wrong one, revocation is refused with 401.
  EXPECT_EQ(call(s.port, http::verb::post, "/admin/revoke?id=laptop").status, 401);
  EXPECT_EQ(call(s.port, http::verb::post, "/admin/revoke?id=laptop", "", "wrong").status, 401);
  Reply r = call(s.port, http::verb::post, "/admin/revoke?id=laptop", "", "adm-token-xyz");
  ASSERT_EQ(r.status, 200);
  // Revoking "laptop" covers laptop_t01 and laptop_t02. It notifies their two partners, office_t01
  // and office_t02; tablet_t01 never talked to a laptop id, so it gets nothing.
  EXPECT_EQ(r.body, "{\"revoked\":\"laptop\",\"notified\":2}\n");
  // office_t01: the candidates of laptop and tablet, then the revoke.
  EXPECT_EQ(s.receive("office_t01").status, 200);
  EXPECT_EQ(s.receive("office_t01").status, 200);
  Reply rv = s.receive("office_t01");
  EXPECT_EQ(rv.body, R"({"type":"revoke","to":"office_t01","from":"_server","peer":"laptop"})");
  EXPECT_EQ(s.receive("office_t02").body, R"({"type":"revoke","to":"office_t02","from":"_server","peer":"laptop"})");
  // Once revoked, laptop ids can neither send nor receive.
  EXPECT_EQ(s.send("laptop_t01", "office_t01").status, 403);
  EXPECT_EQ(s.receive("laptop_t02").status, 403);
  // Unrevoking lets the same sender through again.
  EXPECT_EQ(call(s.port, http::verb::post, "/admin/unrevoke?id=laptop", "", "adm-token-xyz").status, 200);
  EXPECT_EQ(s.send("laptop_t01", "office_t01").status, 202);

  // A server built without an admin token has no admin routes at all, so they answer 404 rather
  // than 401.
  Server closed(quick());  // no admin token: no admin endpoints
  EXPECT_EQ(call(closed.port, http::verb::post, "/admin/revoke?id=x", "", "").status, 404);
}

TEST(SignalingServer, OverloadedConnectionsGet503) {
  vcsig::Options o = quick();
  // One connection in all; the raw socket below takes it.
  o.maxConnections = 1;
  Server s(o);
  asio::io_context ioc;
  tcp::socket hold(ioc);
  hold.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), s.port));
  // Waits until the server counts the idle socket, so the next connection is the second.
  for (int i = 0; i < 200 && s.stats().connections != 1; i++) std::this_thread::sleep_for(5ms);
  Reply r = s.receive("x");
  // The connection beyond the limit is answered 503 with a five-second Retry-After instead of
  // being dropped silently.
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
  // The test needs the build directory in VC_BUILD_DIR to find the program.
  const char* build = std::getenv("VC_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  std::string bin = std::string(build) + "/cmd/signaling-server/varnel-signal";
  // The help output is captured to a file so its text can be searched, and -h must exit with
  // status 0.
  std::string help = bin + " -h > /tmp/varnel-signal-help.txt 2>&1";
  ASSERT_EQ(std::system(help.c_str()), 0);
  std::ifstream hf("/tmp/varnel-signal-help.txt");
  std::string text((std::istreambuf_iterator<char>(hf)), {});
  EXPECT_NE(text.find("-listen ADDR"), std::string::npos);
  // An unknown flag must give a non-zero exit.
  EXPECT_NE(std::system((bin + " -bogus > /dev/null 2>&1").c_str()), 0);

  // Pick a free port, start the program there, use it, then stop it with SIGTERM.
  uint16_t port;
  {
    // Binding port 0 lets the system choose a free port. The acceptor is closed at the end of the
    // block, so the program can listen there.
    asio::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  std::string listen = "127.0.0.1:" + std::to_string(port);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // In the child, stderr goes to a log file that is checked after shutdown for the warning and
    // the shutdown message.
    int fd = ::open("/tmp/varnel-signal-run.log", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    execl(bin.c_str(), bin.c_str(), "-listen", listen.c_str(), "-hold", "10s", (char*)nullptr);
    // Reached only if exec failed; _exit skips the test process's atexit handlers in the forked
    // copy.
    _exit(127);
  }
  Reply r{-1, "", "", ""};
  // Retries every 20 ms for up to 2 s until the program listens; before that the call may fail or
  // throw, and a throw is swallowed.
  for (int i = 0; i < 100 && r.status != 202; i++) {
    std::this_thread::sleep_for(20ms);
    try {
      r = call(port, http::verb::post, "/send", envelope("a", "b"));
    } catch (...) {
    }
  }
  EXPECT_EQ(r.status, 202);
  // The first receive takes the payload queued above, so the second one is held (hold is 10 s)
  // when SIGTERM arrives.
  auto waiting = std::async(std::launch::async, [&] {
    call(port, http::verb::get, "/receive?id=b");  // takes the queued one
    return call(port, http::verb::get, "/receive?id=b");
  });
  // Gives the second receive time to be held by the server before the signal.
  std::this_thread::sleep_for(200ms);
  auto t0 = std::chrono::steady_clock::now();
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  // The program must exit in well under the 10 s hold, with status 0.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // On shutdown the held receive gets a 204 answer instead of a closed connection.
  EXPECT_EQ(waiting.get().status, 204);  // the held receive was answered, not dropped
  std::ifstream lf("/tmp/varnel-signal-run.log");
  std::string log((std::istreambuf_iterator<char>(lf)), {});
  EXPECT_NE(log.find("NO TOKENS CONFIGURED"), std::string::npos) << log;
  EXPECT_NE(log.find("SIGTERM received, shutting down"), std::string::npos) << log;
}

// ---- ids, memory and logs ---------------------------------------------------------------------

TEST_P(SignalingStores, IdsAreBoundedInLengthAndCharacters) {
  // Every id the engine can produce stays valid: free text from links (blanks, "+", any
  // script) followed by "_t" and two or three digits.
  for (std::string id : {std::string("laptop_t01"), std::string("a b+c"), std::string("b\xc3\xbcro_t100"),
                         std::string("\xf0\x9f\x98\x80_t64"), std::string("x\"y\\z"), std::string(256, 'a')})
    EXPECT_TRUE(vcsig::validID(id)) << id;
  // Refused: the empty id, 257 bytes (one more than the longest accepted), control characters, and
  // byte sequences that are not well-formed UTF-8, including one cut off at the end.
  for (std::string id : {std::string(), std::string(257, 'a'), std::string("a\nb"), std::string("a\tb"),
                         std::string("\x7f"), std::string("\xc2\x85"), std::string("\xff"), std::string("\xc0\xaf"),
                         std::string("\xed\xa0\x80"), std::string("ab\xc3")})
    EXPECT_FALSE(vcsig::validID(id)) << id;

  Server s(quick());
  // Escapes only a newline and a double quote, enough for these ids to be placed in the JSON
  // envelope. After parsing, the server sees the raw newline.
  auto esc = [](const std::string& id) {
    std::string out;
    for (char c : id) {
      if (c == '\n') out += "\\n";
      else if (c == '"') out += "\\\"";
      else out += c;
    }
    return out;
  };
  // The parsed id contains a newline and is refused.
  EXPECT_EQ(s.send(esc("a\nb"), "b").status, 400);
  EXPECT_EQ(s.send("a", std::string(257, 'b')).status, 400);
  EXPECT_EQ(s.receive(std::string(257, 'b')).status, 400);
  // A newline percent-encoded in the query is refused just the same.
  EXPECT_EQ(s.receive("a%0Ab").status, 400);
  // On the memory store, refused requests must not have created a mailbox or used any memory.
  if (!redis()) {
    EXPECT_EQ(s.stats().mailboxes, 0u);
    EXPECT_EQ(s.stats().memoryBytes, 0u);
  }
  std::string longest(256, 'b');
  // A 256-byte id, the longest accepted, works as a mailbox end to end.
  EXPECT_EQ(s.send("a b+c_t01", longest).status, 202);
  EXPECT_EQ(s.receive(longest).status, 200);
  EXPECT_EQ(s.send("a", "b\xc3\xbcro_t100").status, 202);
  // The receive names the id percent-encoded and still finds what was sent under the raw UTF-8 id,
  // so the query is decoded before lookup.
  EXPECT_EQ(s.receive("b%C3%BCro_t100").status, 200);
}

TEST(SignalingServer, RefusedSendsLeaveNothingAndContactsStayInTheBudget) {
  vcsig::Options o = quick();
  // A 64 KiB budget for everything, and at most two payloads per mailbox.
  o.maxTotalBytes = 64 << 10;
  o.mailboxMaxMessages = 2;
  Server s(o);
  // Fill the budget with one payload per mailbox until a send is refused.
  int accepted = 0;
  Reply r;
  // One payload to each new mailbox until the budget refuses one; accepted counts the boxes that
  // got a payload.
  for (int i = 0; i < 1000; i++) {
    r = s.send("filler", "box" + std::to_string(i));
    if (r.status != 202) break;
    accepted++;
  }
  ASSERT_EQ(r.status, 503);
  EXPECT_EQ(r.retryAfter, "5");
  auto before = s.stats();
  // The server stops before going over its budget, not after.
  EXPECT_LE(before.memoryBytes, o.maxTotalBytes);
  // Fifty more refusals must leave both the mailbox count and the memory use exactly as they were.
  for (int i = 0; i < 50; i++) EXPECT_EQ(s.send("filler", "fresh" + std::to_string(i)).status, 503);
  auto after = s.stats();
  EXPECT_EQ(after.mailboxes, before.mailboxes);
  EXPECT_EQ(after.memoryBytes, before.memoryBytes);
  // A full mailbox refuses with 429 and grows nothing either.
  ASSERT_EQ(s.receive("box0").status, 200);
  ASSERT_EQ(s.send("filler", "box0").status, 202);
  ASSERT_EQ(s.send("filler", "box0").status, 202);
  auto full = s.stats();
  // The third payload to box0 is refused with 429, and memory use does not change.
  EXPECT_EQ(s.send("filler", "box0").status, 429);
  EXPECT_EQ(s.stats().memoryBytes, full.memoryBytes);
  // A waiting receive on a new id needs a mailbox too: refused while the budget is full.
  EXPECT_EQ(s.receive("newcomer").status, 503);
  EXPECT_EQ(s.stats().mailboxes, full.mailboxes);
  // Taking every payload gives the whole budget back (contacts aside).
  for (int i = 0; i < accepted; i++) EXPECT_EQ(s.receive("box" + std::to_string(i)).status, 200);
  EXPECT_EQ(s.receive("box0").status, 200);
  auto empty = s.stats();
  EXPECT_EQ(empty.mailboxes, 0u);
  EXPECT_EQ(empty.queued, 0u);
  // Contacts are kept after the mailboxes go, but they must fit in a quarter of the budget.
  EXPECT_GT(empty.contacts, 0u);
  EXPECT_LE(empty.memoryBytes, o.maxTotalBytes / 4);

  // Contacts: a quarter of the budget at most, the least recently used forgotten first, so
  // that a revocation still reaches the latest partners.
  vcsig::Options c = quick();
  c.maxTotalBytes = 64 << 10;
  c.adminToken = "adm-token-xyz";
  Server t(c);
  // Two thousand distinct partners, each given a payload that is then taken, so only contact
  // records build up.
  for (int i = 0; i < 2000; i++) {
    std::string to = "partner" + std::to_string(i);
    ASSERT_EQ(t.send("spray", to).status, 202) << i;
    ASSERT_EQ(t.receive(to).status, 200);
  }
  auto st = t.stats();
  // Contacts are trimmed to a quarter of the budget, so far fewer than the 2000 remain.
  EXPECT_LT(st.contacts, 200u);
  EXPECT_LE(st.memoryBytes, c.maxTotalBytes / 4);
  Reply rv = call(t.port, http::verb::post, "/admin/revoke?id=spray", "", "adm-token-xyz");
  ASSERT_EQ(rv.status, 200);
  // The most recent partner is still remembered and gets the revoke notice, because the least
  // recently used contacts are the ones dropped.
  EXPECT_EQ(t.receive("partner1999").body, R"({"type":"revoke","to":"partner1999","from":"_server","peer":"spray"})");
}

TEST_P(SignalingStores, ClientChosenValuesStayOnTheirLogLine) {
  EXPECT_EQ(vcsig::escapeForLog("a\nb\r\tc"), "a\\nb\\r\\tc");
  EXPECT_EQ(vcsig::escapeForLog("\x1b[31mred"), "\\x1b[31mred");
  EXPECT_EQ(vcsig::escapeForLog("a\\b"), "a\\\\b");
  EXPECT_EQ(vcsig::escapeForLog("b\xc3\xbcro \xf0\x9f\x98\x80"), "b\xc3\xbcro \xf0\x9f\x98\x80");
  EXPECT_EQ(vcsig::escapeForLog("\xff\xc2\x85\xe2\x80\xa8"), "\\xff\\u0085\\u2028");

  vcsig::Options o = quick();
  o.adminToken = "adm-token-xyz";
  // Verbose logging makes the server log the requests that follow.
  o.verbose = true;
  Server s(o);
  // An id that, once decoded, holds a newline followed by text shaped like a log line; revoke and
  // unrevoke must both refuse it with 400.
  std::string forged = "x%0A2026-01-01T00:00:00.000Z%20INFO%20status:%20Connected";
  EXPECT_EQ(call(s.port, http::verb::post, "/admin/revoke?id=" + forged, "", "adm-token-xyz").status, 400);
  EXPECT_EQ(call(s.port, http::verb::post, "/admin/unrevoke?id=" + forged, "", "adm-token-xyz").status, 400);
  // This id decodes to a backslash, a space and a multibyte sequence. It is valid, so revocation
  // succeeds, and its log line must show those characters escaped.
  EXPECT_EQ(call(s.port, http::verb::post, "/admin/revoke?id=lap%5Ctop%20%E2%80%A8x", "", "adm-token-xyz").status,
            200);
  // An unknown path with an encoded newline gets 404, and it must not split a log line either.
  EXPECT_EQ(call(s.port, http::verb::get, "/x%0Ay").status, 404);
  // The instance's mutex is taken before walking its collected log lines.
  std::lock_guard<std::mutex> g(s.mu);
  bool sawRevoke = false;
  for (const auto& l : s.logs) {
    // No byte below 0x20 in any line, so nothing a client sent can start a new log line.
    for (unsigned char c : l) EXPECT_GE(c, 0x20) << l;
    EXPECT_EQ(l.find("\xe2\x80\xa8"), std::string::npos) << l;
    EXPECT_EQ(l.find("status: Connected"), std::string::npos) << l;
    if (l.find("revoked lap\\\\top \\u2028x;") != std::string::npos) sawRevoke = true;
  }
  EXPECT_TRUE(sawRevoke);
}

// ---- HTTP framing errors over a raw socket ------------------------------------------------------

namespace {

// Writes raw bytes, then reads one response; status -1 when none came.
Reply rawExchange(uint16_t port, const std::string& bytes, bool* closedAfter = nullptr) {
  // Opens a raw socket so malformed bytes reach the server exactly as written.
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  boost::system::error_code ec;
  // A write error is not checked here; the read below reports the outcome.
  asio::write(s, asio::buffer(bytes), ec);
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  // skip(false) makes the parser expect a body as the response headers declare it.
  p.skip(false);
  http::read(s, buf, p, ec);
  // No complete response: status -1, and the error text is returned in place of a body.
  if (ec) return Reply{-1, ec.message(), "", ""};
  if (closedAfter) {
    char c;
    // Done only when the caller asks. EOF or a reset means the server closed the connection after
    // its answer; if the server kept it open and sent nothing, this read would block. So only
    // cases expected to close pass closedAfter.
    s.read_some(asio::buffer(&c, 1), ec);
    *closedAfter = ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  auto& res = p.get();
  // The Retry-After header is copied, or left empty when absent; the fourth field is left empty.
  return Reply{int(res.result_int()), res.body(), std::string(res[http::field::retry_after]), ""};
}

}  // namespace

TEST(SignalingServer, FramingErrorsGetAStatusAndEndTheConnection) {
  Server s(quick());
  const std::string post = "POST /send HTTP/1.1\r\nHost: x\r\n";
  std::string env = envelope("a", "b");
  // The chunk size line is the envelope length in hexadecimal, for the well-framed chunked request
  // at the end.
  char chunkLen[16];
  std::snprintf(chunkLen, sizeof chunkLen, "%zx", env.size());
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  };
  // Conflicting or malformed framing gets 400, a transfer coding the server does not support gets
  // 501, an oversized header or target gets 431, and a declared length over the body limit gets
  // 413 before any body arrives.
  std::vector<Case> cases = {
      {"unknown coding beside a length", post + "Transfer-Encoding: xchunked\r\nContent-Length: 5\r\n\r\nhello", 400},
      {"chunked beside a length", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400},
      {"a length beside chunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\nhello", 400},
      {"unknown coding alone", post + "Transfer-Encoding: gzip\r\n\r\n", 501},
      {"not a request line", "HELLO\r\n\r\n", 400},
      {"a header without a colon", "GET /healthz HTTP/1.1\r\nHost x\r\n\r\n", 400},
      {"bare line feeds", "GET /healthz HTTP/1.1\nHost: x\n\n", 400},
      {"a length that is not a number", post + "Content-Length: 5x\r\n\r\nhello", 400},
      {"two different lengths", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello", 400},
      {"a bad chunk size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", 400},
      {"a header of 20 KB", "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'x') + "\r\n\r\n", 431},
      {"a target of 20 KB", "GET /healthz?" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 431},
      {"a length over the body limit", post + "Content-Length: 999999999\r\n\r\n", 413},
  };
  for (const auto& c : cases) {
    bool closed = false;
    Reply r = rawExchange(s.port, c.bytes, &closed);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // Every framing error must also end the connection, since the rest of the stream cannot be
    // trusted to start a request.
    EXPECT_TRUE(closed) << c.name;
  }
  // No malformed request left a payload in b's mailbox.
  EXPECT_EQ(s.receive("b").status, 204);  // nothing got through

  // What is well framed still works: a chunked body, and a second request on the connection.
  Reply chunked = rawExchange(s.port, post + "Transfer-Encoding: chunked\r\n\r\n" + chunkLen + "\r\n" + env + "\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.status, 202);
  EXPECT_EQ(s.receive("b").status, 200);
  // Two requests written back to back; rawExchange reads only the first response, so this shows
  // that a well-framed pipeline is served.
  Reply twice = rawExchange(s.port, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(twice.status, 200);
}

// ---- the program under abuse: many connections, measured from outside ------------------------

namespace {

namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;
// Completion token that makes each co_await return a tuple whose first element is the error code,
// instead of throwing on failure.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Raises this process's soft descriptor limit to the hard limit, so thousands of client sockets
// can be open at once; failures are ignored.
void raiseFileLimit() {
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// Reads the VmRSS line of /proc/<pid>/status (in KiB); atol skips the blanks after the label.
// Returns -1 when the file or line is missing, for example once the process is gone.
long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Counts the entries of /proc/<pid>/fd apart from "." and "..", which is the number of open
// descriptors; -1 if the directory cannot be opened.
int fdCount(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}

// Writes one token per line to a file created by mkstemp, for the program's -tokens flag; the
// destructor removes the file.
struct TokenFile {
  explicit TokenFile(const std::string& token) {
    char tmpl[] = "/tmp/varnel-signal-tokens-XXXXXX";
    int fd = mkstemp(tmpl);
    path = tmpl;
    std::string line = token + "\n";
    EXPECT_EQ(::write(fd, line.data(), line.size()), ssize_t(line.size()));
    ::close(fd);
  }
  ~TokenFile() { ::unlink(path.c_str()); }
  std::string path;
};

// varnel-signal as a child process on a free loopback port.
struct Program {
  // The binary comes from VARNEL_SIGNAL_BIN if set, otherwise from VC_BUILD_DIR; with neither,
  // exec fails and ready stays false.
  explicit Program(std::vector<std::string> args) {
    const char* build = std::getenv("VC_BUILD_DIR");
    std::string bin = std::getenv("VARNEL_SIGNAL_BIN") ? std::getenv("VARNEL_SIGNAL_BIN")
                      : build                          ? std::string(build) + "/cmd/signaling-server/varnel-signal"
                                                       : "";
    {
      // A free loopback port chosen by the system, released at the end of the block for the child
      // to bind.
      asio::io_context ioc;
      tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      port = a.local_endpoint().port();
    }
    // The binary path and -listen go in front of the caller's flags, so the binary is argv[0].
    args.insert(args.begin(), {bin, "-listen", "127.0.0.1:" + std::to_string(port)});
    pid = fork();
    if (pid == 0) {
      // The child's stderr is discarded so thousands of log lines do not reach the test's output.
      int fd = ::open("/dev/null", O_WRONLY);
      dup2(fd, 2);
      std::vector<char*> argv;
      // data() gives the non-const char pointers that execv requires, pointing into the child's
      // copy of args.
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    // Polls /healthz every 20 ms for up to 5 s. ready is set only on a 200, and each test asserts
    // it.
    for (int i = 0; i < 250; i++) {
      std::this_thread::sleep_for(20ms);
      try {
        if (call(port, http::verb::get, "/healthz").status == 200) {
          ready = true;
          break;
        }
      } catch (...) {
      }
    }
    // Let the first connections' descriptors go before measuring.
    std::this_thread::sleep_for(100ms);
  }
  // SIGTERM first, then up to 3 s of polling for the exit, then SIGKILL and a blocking wait so no
  // child is left behind.
  ~Program() {
    kill(pid, SIGTERM);
    for (int i = 0; i < 300; i++) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(10ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  pid_t pid = -1;
  uint16_t port = 0;
  bool ready = false;
};

// Runs the context in 20 ms slices so done() can be checked between them. restart() is needed
// because run_for leaves the context stopped once it runs out of work. Stops at done() or after
// limit, whichever comes first.
template <class F>
void runUntil(asio::io_context& ioc, F done, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (!done() && Clock::now() < end) {
    ioc.restart();
    ioc.run_for(20ms);
  }
}

// Written into the TokenFile and sent as the bearer token, so the program accepts these clients.
const char* kSprayToken = "tok-spray-0123456789";

}  // namespace

TEST(SignalingServerAbuse, TwoHundredThousandIdsFromOneTokenStayInTheMemoryBudget) {
  raiseFileLimit();
  TokenFile tf(kSprayToken);
  // A 32 MiB budget. The 8 s time-to-live means the accepted payloads expire during the run, after
  // which the budget has room again.
  const size_t budget = 32 << 20;
  Program p({"-tokens", tf.path, "-max-memory", std::to_string(budget), "-ttl", "8s"});
  ASSERT_TRUE(p.ready);
  long base = rssKiB(p.pid), peak = base;
  const int total = 200000;
  int next = 0, done = 0, failed = 0;
  std::map<int, int> statuses;
  // One thread runs every worker, so next, done, failed, statuses and peak are shared without
  // locks.
  asio::io_context ioc(1);
  auto ep = tcp::endpoint(asio::ip::make_address("127.0.0.1"), p.port);
  // Each worker keeps one connection for as long as the server keeps it alive, and reconnects
  // after a close or an error.
  auto worker = [&]() -> asio::awaitable<void> {
    beast::tcp_stream s(co_await asio::this_coro::executor);
    bool open = false;
    beast::flat_buffer buf;
    while (next < total) {
      if (!open) {
        auto [cec] = co_await s.async_connect(ep, tuple);
        if (cec) {
          failed++;
          co_return;
        }
        open = true;
      }
      // Each index goes to exactly one worker, so every id sent is new.
      int i = next++;
      // Ids of 200-odd characters, every one new.
      std::string n = std::to_string(i);
      http::request<http::string_body> req{http::verb::post, "/send", 11};
      req.set(http::field::host, "127.0.0.1");
      req.set(http::field::authorization, std::string("Bearer ") + kSprayToken);
      // Ids of about 210 characters for both ends, so each accepted payload costs its mailbox a
      // sizeable amount.
      req.body() = envelope("spray-from-" + n + std::string(200, 'f'), "spray-to-" + n + std::string(200, 't'));
      req.prepare_payload();
      auto [wec, wn] = co_await http::async_write(s, req, tuple);
      http::response<http::string_body> res;
      auto [rec, rn] = co_await http::async_read(s, buf, res, tuple);
      // A failed exchange is counted, and its index is not retried, so done + failed still reaches
      // total and the loop ends.
      if (wec || rec) {
        failed++;
        beast::error_code ec;
        s.socket().close(ec);
        open = false;
        continue;
      }
      statuses[res.result_int()]++;
      // Resident memory is sampled every 5000 answers, and once more at the end.
      if (++done % 5000 == 0) peak = std::max(peak, rssKiB(p.pid));
      if (!res.keep_alive()) {
        beast::error_code ec;
        s.socket().close(ec);
        open = false;
      }
    }
  };
  // Sixteen workers send at the same time over one thread.
  for (int k = 0; k < 16; k++) asio::co_spawn(ioc, worker(), asio::detached);
  runUntil(ioc, [&] { return done + failed >= total; }, 150000ms);
  peak = std::max(peak, rssKiB(p.pid));
  std::printf("spray: %d sends (%d accepted, %d refused busy, %d failed), server RSS %ld KiB -> peak %ld KiB\n", done,
              statuses[202], statuses[503], failed, base, peak);
  EXPECT_EQ(done, total);
  EXPECT_EQ(failed, 0);
  EXPECT_GT(statuses[202], 0);
  // Some 503s must appear, proving that the memory budget was reached and enforced.
  EXPECT_GT(statuses[503], 0);  // the budget bit
  if (kRSSIsTheServers) {
    // Growth must stay under the budget itself, and the peak under the budget plus 16 MiB.
    EXPECT_LT((peak - base) * 1024, long(budget)) << "RSS " << base << " KiB -> " << peak << " KiB";
    EXPECT_LT(peak * 1024, long(budget) + 16 * 1024 * 1024);
  }
  // Still answering, and once the payloads expired it accepts new ones again.
  EXPECT_EQ(call(p.port, http::verb::get, "/healthz").status, 200);
  int st = 0;
  // Retries for up to 10 s, past the 8 s time-to-live, until the expired payloads have freed the
  // budget and a new send is accepted.
  for (int i = 0; i < 100 && st != 202; i++) {
    st = call(p.port, http::verb::post, "/send", envelope("a", "b"), kSprayToken).status;
    if (st != 202) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(st, 202);
  EXPECT_EQ(call(p.port, http::verb::get, "/receive?id=b", "", kSprayToken).status, 200);
}

TEST(SignalingServerAbuse, SlowAndIdleConnectionsAreCutAndBounded) {
  raiseFileLimit();
  TokenFile tf(kSprayToken);
  // 2,000 clients that dribble a request head, one line every 400 ms, never finishing it.
  {
    // Room for 3000 connections, so all 2000 slow clients are admitted; each must be cut by the 2
    // s header timeout.
    Program p({"-tokens", tf.path, "-max-conns", "3000", "-header-timeout", "2s", "-hold", "500ms"});
    ASSERT_TRUE(p.ready);
    int baseFds = fdCount(p.pid);
    long baseRss = rssKiB(p.pid);
    asio::io_context ioc(1);
    auto ep = tcp::endpoint(asio::ip::make_address("127.0.0.1"), p.port);
    const int slow = 2000;
    int connected = 0, cut = 0, failed = 0;
    auto t0 = Clock::now();
    Clock::duration lastCut{};
    auto slowClient = [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // The socket is shared with the reader coroutine below, which can outlive this one.
      auto sock = std::make_shared<tcp::socket>(ex);
      auto [cec] = co_await sock->async_connect(ep, tuple);
      if (cec) {
        failed++;
        co_return;
      }
      connected++;
      // Set by the reader when the server closes the connection, so the writer stops dribbling.
      auto gone = std::make_shared<bool>(false);
      // The reader notices the server closing the connection.
      asio::co_spawn(
          ex,
          [sock, gone, &cut, &lastCut, t0]() -> asio::awaitable<void> {
            char b[512];
            for (;;) {
              // Reads until any error; the server closing the connection ends the loop, and cut
              // and lastCut record when.
              auto [ec, n] = co_await sock->async_read_some(asio::buffer(b), tuple);
              if (ec) break;
            }
            *gone = true;
            cut++;
            lastCut = Clock::now() - t0;
          },
          asio::detached);
      std::string head = "POST /send HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + std::string(kSprayToken) + "\r\n";
      co_await asio::async_write(*sock, asio::buffer(head), tuple);
      asio::steady_timer t(ex);
      // Up to 50 header lines, 400 ms apart (20 s in all), and never the blank line that ends the
      // head; the writer stops early once the connection is gone.
      for (int i = 0; i < 50 && !*gone; i++) {
        t.expires_after(400ms);
        co_await t.async_wait(tuple);
        if (*gone) break;
        co_await asio::async_write(*sock, asio::buffer(std::string("X-Slow: 1\r\n")), tuple);
      }
      boost::system::error_code ec;
      sock->close(ec);
    };
    for (int i = 0; i < slow; i++) asio::co_spawn(ioc, slowClient(), asio::detached);
    // Meanwhile a well-behaved client keeps exchanging signals on fresh connections.
    std::atomic<bool> stop{false};
    std::atomic<int> good{0}, bad{0};
    std::atomic<int64_t> worstMs{0};
    // A separate thread makes a send and a receive on fresh connections about every 100 ms. Both
    // must keep succeeding, quickly, while the slow clients hold their connections.
    std::thread normal([&] {
      while (!stop) {
        auto a = Clock::now();
        int s1 = call(p.port, http::verb::post, "/send", envelope("a", "b"), kSprayToken).status;
        int s2 = call(p.port, http::verb::get, "/receive?id=b", "", kSprayToken).status;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - a).count();
        worstMs = std::max<int64_t>(worstMs, ms);
        (s1 == 202 && s2 == 200 ? good : bad)++;
        std::this_thread::sleep_for(100ms);
      }
    });
    int peakFds = 0;
    long peakRss = 0;
    runUntil(
        ioc,
        [&] {
          peakFds = std::max(peakFds, fdCount(p.pid));
          peakRss = std::max(peakRss, rssKiB(p.pid));
          // Done when every slow client has been cut or failed to connect; descriptors and memory
          // are sampled on each check.
          return cut + failed >= slow;
        },
        15000ms);
    stop = true;
    normal.join();
    auto lastMs = std::chrono::duration_cast<std::chrono::milliseconds>(lastCut).count();
    std::printf(
        "slow heads: %d connected, %d cut by the server, the last after %lld ms; server fds %d -> peak %d -> %d; RSS "
        "%ld -> peak %ld KiB; normal exchanges %d ok, %d failed, worst %lld ms\n",
        connected, cut, (long long)lastMs, baseFds, peakFds, fdCount(p.pid), baseRss, peakRss, good.load(),
        bad.load(), (long long)worstMs.load());
    EXPECT_EQ(connected, slow);
    EXPECT_EQ(cut, slow);
    // The last cut must come within 8 s: 2 s of header timeout plus slack on a loaded machine.
    EXPECT_LT(lastMs, 8000);  // 2 s for the head, plus a loaded machine's slack
    EXPECT_GT(good.load(), 5);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_LT(worstMs.load(), 3000);
    // After the cuts, the server's descriptors are back near where they started.
    EXPECT_LE(fdCount(p.pid), baseFds + 4);
  }

  // 1,000 idle connections against a limit of 200: the rest are refused at once, the
  // server's descriptors stay within the limit, and the idle ones are cut in seconds.
  {
    // A limit of 200 connections, against 1000 idle clients that never send a byte.
    Program p({"-tokens", tf.path, "-max-conns", "200", "-header-timeout", "2s"});
    ASSERT_TRUE(p.ready);
    int baseFds = fdCount(p.pid);
    asio::io_context ioc(1);
    auto ep = tcp::endpoint(asio::ip::make_address("127.0.0.1"), p.port);
    const int idle = 1000;
    int connected = 0, refused = 0, cut = 0, failed = 0;
    auto t0 = Clock::now();
    auto idleClient = [&]() -> asio::awaitable<void> {
      tcp::socket sock(co_await asio::this_coro::executor);
      auto [cec] = co_await sock.async_connect(ep, tuple);
      if (cec) {
        failed++;
        co_return;
      }
      connected++;
      std::string got;
      char b[512];
      for (;;) {
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(b), tuple);
        got.append(b, n);
        if (ec) break;
      }
      // A 503 that arrives within 1.5 s counts as refused at once; any other end of the connection
      // counts as cut later by the header timeout.
      if (got.rfind("HTTP/1.1 503 ", 0) == 0 && Clock::now() - t0 < 1500ms) {
        refused++;
      } else {
        cut++;
      }
    };
    for (int i = 0; i < idle; i++) asio::co_spawn(ioc, idleClient(), asio::detached);
    int peakFds = 0;
    runUntil(
        ioc,
        [&] {
          peakFds = std::max(peakFds, fdCount(p.pid));
          return refused + cut + failed >= idle;
        },
        15000ms);
    std::printf("idle: %d connected, %d refused at once, %d cut later; server fds %d -> peak %d -> %d\n", connected,
                refused, cut, baseFds, peakFds, fdCount(p.pid));
    EXPECT_EQ(connected, idle);
    // With the limit at 200, exactly 800 are refused at once and the 200 admitted are the ones cut
    // later.
    EXPECT_EQ(refused, idle - 200);
    EXPECT_EQ(cut, 200);
    // The descriptors never go past the limit plus a few of the server's own.
    EXPECT_LE(peakFds, baseFds + 200 + 4);
    // Once the idle clients are gone, a normal send is accepted.
    EXPECT_EQ(call(p.port, http::verb::post, "/send", envelope("a", "b"), kSprayToken).status, 202);
  }
}

TEST(SignalingServerAbuse, BodiesWaitForATokenAndABoundInFlight) {
  raiseFileLimit();
  TokenFile tf(kSprayToken);
  // At most 8 MiB of request bodies may be read at once, with 30 s to finish each body.
  const size_t inFlight = 8 << 20;
  Program p({"-tokens", tf.path, "-max-body-in-flight", std::to_string(inFlight), "-body-timeout", "30s"});
  ASSERT_TRUE(p.ready);
  long base = rssKiB(p.pid);
  auto ep = tcp::endpoint(asio::ip::make_address("127.0.0.1"), p.port);
  // Bodies of 262,000 bytes (just under the body limit), valid envelopes, the last byte held.
  const size_t bodySize = 262000;
  const std::string pad(bodySize, 'x');
  struct Client {
    int status = 0;
    std::string retryAfter;
    bool bodySent = false;  // all but the last byte
  };
  // Runs count clients on a private context. Each writes everything but the last byte and holds it
  // until releaseWhen() first returns true. The function returns the peak resident memory seen
  // while they run.
  auto run = [&](int count, bool withToken, std::vector<Client>& out, std::function<bool()> releaseWhen) {
    asio::io_context ioc(1);
    out.assign(count, Client{});
    int answered = 0;
    bool release = false;
    auto client = [&](int i) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto s = std::make_shared<tcp::socket>(ex);
      auto [cec] = co_await s->async_connect(ep, tuple);
      if (cec) {
        answered++;
        co_return;
      }
      std::string n = std::to_string(i);
      // The envelope up to the opening quote of the "pad" string.
      std::string prefix = R"({"from":"big)" + n + R"(","to":"sink)" + n + R"(","payload":{"from":"big)" + n +
                           R"(","to":"sink)" + n + R"(","pad":")";
      // The 3 bytes left are the quote and brace ending "pad" and the payload, plus the final
      // brace held back, so the body is exactly bodySize bytes.
      size_t padLen = bodySize - prefix.size() - 3;
      std::string head = "POST /send HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(bodySize) + "\r\n";
      if (withToken) head += "Authorization: Bearer " + std::string(kSprayToken) + "\r\n";
      head += "\r\n" + prefix;
      // The writer sends everything but the final "}" and holds it until released.
      asio::co_spawn(
          ex,
          [s, head, padLen, &pad, &out, i, &release]() -> asio::awaitable<void> {
            // One write of the head with the prefix, the padding, and the two closing characters
            // that end "pad" and the payload.
            std::array<asio::const_buffer, 3> bufs{asio::buffer(head), asio::buffer(pad.data(), padLen),
                                                   asio::buffer("\"}", 2)};
            auto [wec, wn] = co_await asio::async_write(*s, bufs, tuple);
            if (wec) co_return;
            // bodySent means all but the final brace has been written.
            out[i].bodySent = true;
            asio::steady_timer t(s->get_executor());
            // The release flag is checked every 20 ms; only then is the last byte sent.
            while (!release) {
              t.expires_after(20ms);
              co_await t.async_wait(tuple);
            }
            co_await asio::async_write(*s, asio::buffer("}", 1), tuple);
          },
          asio::detached);
      beast::flat_buffer buf;
      http::response<http::string_body> res;
      // The response is read while the body is still being written, so an answer the server gives
      // before reading the body (401 or 503) is seen at once.
      auto [rec, rn] = co_await http::async_read(*s, buf, res, tuple);
      // -1 for a failed read; a status of 0 means the client has not been answered yet.
      out[i].status = rec ? -1 : int(res.result_int());
      out[i].retryAfter = std::string(res[http::field::retry_after]);
      answered++;
      boost::system::error_code ec;
      s->close(ec);
    };
    for (int i = 0; i < count; i++) asio::co_spawn(ioc, client(i), asio::detached);
    long peak = base;
    runUntil(
        ioc,
        [&] {
          peak = std::max(peak, rssKiB(p.pid));
          // The release is set once and never cleared; the held final bytes of every client then
          // go out.
          if (!release && releaseWhen()) release = true;
          return answered >= count;
        },
        40000ms);
    // Stopping the context leaves any coroutine still pending unrun before the context is
    // destroyed.
    ioc.stop();
    return peak;
  };

  // 1,000 connections without a token: each refused on its head, no body read.
  std::vector<Client> noToken;
  // Never released: without a token every client is refused on its head, so all answers come
  // without any body being read.
  long peakA = run(1000, false, noToken, [] { return false; });
  std::map<int, int> statusA;
  for (auto& c : noToken) statusA[c.status]++;
  std::printf("no token: 1000 bodies of %zu bytes: %d answered 401; server RSS %ld -> peak %ld KiB\n", bodySize,
              statusA[401], base, peakA);
  EXPECT_EQ(statusA[401], 1000);
  if (kRSSIsTheServers) {
    // 1000 bodies of 262,000 bytes are about 262 MB, yet the server may grow by less than 16 MiB,
    // which it could not do if it read them.
    EXPECT_LT(peakA - base, 16 * 1024);
  }

  // 200 connections with the token: the bodies that fit in the bound are read; the rest get
  // 503 with Retry-After before their body is read; the held ones finish once released.
  std::vector<Client> withToken;
  auto t0 = Clock::now();
  // Released once every client has either been answered or written all but its last byte, or after
  // 10 s. By then the server has read the bodies that fit and refused the rest.
  long peakB = run(200, true, withToken, [&] {
    int answered = 0, sent = 0;
    for (auto& c : withToken) {
      answered += c.status != 0;
      sent += c.bodySent && c.status == 0;
    }
    return answered + sent >= 200 || Clock::now() - t0 > 10s;
  });
  std::map<int, int> statusB;
  for (auto& c : withToken) statusB[c.status]++;
  int retry = 0;
  // Every refusal must carry a five-second Retry-After.
  for (auto& c : withToken) retry += c.status == 503 && c.retryAfter == "5";
  size_t fit = inFlight / bodySize;
  std::printf("token: 200 bodies held back: %d read and accepted, %d refused 503; server RSS %ld -> peak %ld KiB\n",
              statusB[202], statusB[503], base, peakB);
  EXPECT_EQ(statusB[202], int(fit));
  EXPECT_EQ(statusB[503], 200 - int(fit));
  EXPECT_EQ(retry, 200 - int(fit));
  if (kRSSIsTheServers) {
    // Growth may exceed the in-flight bound only by a 16 MiB margin.
    EXPECT_LT((peakB - base) * 1024, long(inFlight) + (16 << 20));
  }
}
