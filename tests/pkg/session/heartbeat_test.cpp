/*
 * Tests the heartbeat side of a session: the RTT estimator, the liveness and restart timeouts
 * derived from it, duration rounding, and the status-line ping/pong exchange with its bookkeeping
 * in hb under hb.mu. SessionFixture builds a real session with loopback-only ICE and shuts it down
 * on the app executor when the test ends. Tests that poke hb fields take hb.mu first, as the
 * session does. The last tests check the session record at creation, a double close, and handshake
 * refusals.
 */
#include <gtest/gtest.h>

#include "pkg/app.h"
#include "pkg/heartbeat.h"
#include "pkg/recovery.h"
#include "pkg/session.h"

using namespace vc;
using namespace std::chrono_literals;

// Each new sample moves smoothed to 7/8 of its old value plus 1/8 of the sample, and variance to
// 3/4 of its old value plus 1/4 of the gap between the sample and the old smoothed value. The
// first sample sets smoothed to itself and variance to half of it. In step two, 7/8·100 + 1/8·200
// = 112.5ms and 3/4·50 + 1/4·100 = 62.5ms.
TEST(RTT, EstimatorFollowsTheExamples) {
  struct Step {
    Duration sample, last, smoothed, variance, min;
  } steps[] = {
      {100ms, 100ms, 100ms, 50ms, 100ms},
      {200ms, 200ms, 112500us, 62500us, 100ms},
      {50ms, 50ms, Duration((50'000'000 + 7 * 112'500'000) / 8), Duration((3 * 62'500'000 + 62'500'000) / 4), 50ms},
  };
  rttStats r;
  EXPECT_EQ(r.snapshot().samples, 0);
  int64_t n = 0;
  for (auto& s : steps) {
    r.add(s.sample);
    auto v = r.snapshot();
    EXPECT_EQ(v.last, s.last) << n;
    EXPECT_EQ(v.smoothed, s.smoothed) << n;
    EXPECT_EQ(v.variance, s.variance) << n;
    EXPECT_EQ(v.min, s.min) << n;
    EXPECT_EQ(v.samples, ++n);
  }
}

TEST(RTT, LivenessAndRestartTimeouts) {
  rttStats::values none;
  rttStats::values fast{0ms, 300ms, 100ms, 0ms, 5};
  rttStats::values slow{0ms, 2s, 500ms, 0ms, 5};
  // With no samples the base holds, except that a 1s base is raised to 5s. A fast path leaves 12s
  // as it is, while a slow one raises it to 32s.
  EXPECT_EQ(livenessTimeoutFor(12s, 1s, none), 12s);
  EXPECT_EQ(livenessTimeoutFor(12s, 1s, fast), 12s);
  EXPECT_EQ(livenessTimeoutFor(12s, 1s, slow), 32s);
  EXPECT_EQ(livenessTimeoutFor(1s, 1s, none), 5s);

  // A positive configured value wins outright. Zero or negative gives a derived value of at least
  // 6s, which grows with the second argument when the third is 3: 2s gives 8s, 4s gives 10s, and
  // 100ms stays at 6s.
  EXPECT_EQ(restartTimeoutFor(0s, 0s, 0), 6s);
  EXPECT_EQ(restartTimeoutFor(0s, 4s, 3), 10s);
  EXPECT_EQ(restartTimeoutFor(0s, 2s, 3), 8s);
  EXPECT_EQ(restartTimeoutFor(0s, 100ms, 3), 6s);
  EXPECT_EQ(restartTimeoutFor(30s, 4s, 3), 30s);
  EXPECT_EQ(restartTimeoutFor(-1s, 0s, 0), 6s);
}

TEST(RTT, RoundDuration) {
  // Ties round away from zero: 1503.5ms becomes 1504ms and -1.5ms becomes -2ms.
  EXPECT_EQ(roundDuration(1503400us, 1ms), 1503ms);
  EXPECT_EQ(roundDuration(1503500us, 1ms), 1504ms);
  EXPECT_EQ(roundDuration(-1500us, 1ms), -2ms);
  EXPECT_EQ(roundDuration(12345678901ns, 1ms), 12346ms);
}

namespace {

struct SessionFixture {
  App app;
  std::shared_ptr<Config> cfg;
  std::shared_ptr<session> s;

  explicit SessionFixture(const std::string& mode) {
    // An empty STUN list and loopback-only ICE keep the session's peer connection off any outside
    // server.
    app.STUNURLs = std::vector<std::string>{};
    app.iceLoopbackOnly = true;
    cfg = app.buildConfigs(mode, "me", "you", "127.0.0.1:9", "", "http://127.0.0.1:1", 1, "client")[0];
    auto [made, err] = newSession(Context(), *cfg, "0123456789abcdef");
    EXPECT_FALSE(err);
    s = made;
  }
  ~SessionFixture() {
    // Shutdown is a coroutine, so it is run on the app executor and the destructor blocks until it
    // ends.
    boost::asio::co_spawn(app.executor(), s->shutdown(), boost::asio::use_future).get();
  }
};

}  // namespace

// The host answers bare pings and the client answers only numbered ones. The token after "ping" is
// echoed even when it is not a number, extra words are ignored, whitespace is tolerated, and the
// keyword is case-sensitive.
TEST(StatusLines, Replies) {
  struct Case {
    std::string mode, line, reply;
  } cases[] = {
      {"client", "ping", ""},
      {"host", "ping", "pong\n"},
      {"client", "ping 7 extra", "pong 7\n"},
      {"host", "ping abc", "pong abc\n"},
      {"client", "  ping\t9  ", "pong 9\n"},
      {"host", "Ping 1", ""},
      {"host", "", ""},
      {"host", "pong 3", ""},
      {"host", "hello world", ""},
  };
  for (auto& c : cases) {
    SessionFixture f(c.mode);
    f.s->lastRx = 0;
    EXPECT_EQ(f.s->handleStatusLine(c.line), c.reply) << c.mode << " " << c.line;
    EXPECT_GT(f.s->lastRx.load(), 0) << "every line is a sign of life";
  }
}

TEST(StatusLines, TheAnsweringSideSendsItsPingWithThePong) {
  // host: the answering side of the fixture's pair; client: the offerer, which never does.
  for (std::string mode : {"host", "client"}) {
    SessionFixture f(mode);
    f.s->peerV = 2;
    EXPECT_EQ(f.s->handleStatusLine("ping 7"), "pong 7\n") << mode << ": no pinger running";
    {
      std::lock_guard<std::mutex> l(f.s->hb.mu);
      // Setting due marks a pinger as running; without it, only the pong comes back.
      f.s->hb.due = std::chrono::steady_clock::now() + 300ms;
    }
    bool host = mode == "host";
    // The host adds its own next ping after the pong, counts it in pingsWithPong, records it in
    // sent and pushes its own tick further out.
    EXPECT_EQ(f.s->handleStatusLine("ping 8"), host ? "pong 8\nping 1\n" : "pong 8\n") << mode;
    // At most one per half interval, however fast the peer pings.
    EXPECT_EQ(f.s->handleStatusLine("ping 9"), "pong 9\n") << mode;
    std::lock_guard<std::mutex> l(f.s->hb.mu);
    EXPECT_EQ(f.s->hb.pingsWithPong, host ? 1u : 0u);
    if (host) {
      EXPECT_EQ(f.s->hb.sent.count(1), 1u) << "the ping waits for its pong like any other";
      EXPECT_GT(*f.s->hb.due, std::chrono::steady_clock::now() + 1s) << "the own tick moved past the next ping";
    }
  }
  SessionFixture v1("host");  // a version-1 peer pings bare and is never pinged
  {
    std::lock_guard<std::mutex> l(v1.s->hb.mu);
    v1.s->hb.due = std::chrono::steady_clock::now();
  }
  // Even with a ping due, a peer that has not reported version 2 gets only the pong.
  EXPECT_EQ(v1.s->handleStatusLine("ping"), "pong\n");
}

TEST(StatusLines, PongsGiveSamplesOnlyForOutstandingPings) {
  SessionFixture f("client");
  // Ping numbers start at 1 and rise by one per call.
  EXPECT_EQ(f.s->nextPing(), "ping 1\n");
  EXPECT_EQ(f.s->nextPing(), "ping 2\n");
  f.s->handleStatusLine(" pong   12 \r");  // never sent
  f.s->handleStatusLine("pong x");
  f.s->handleStatusLine("pong");  // no bare ping outstanding
  EXPECT_EQ(f.s->rtt.snapshot().samples, 0);
  f.s->handleStatusLine("  pong \t 2  ");
  EXPECT_EQ(f.s->rtt.snapshot().samples, 1);
  f.s->handleStatusLine("pong 2");  // already answered
  EXPECT_EQ(f.s->rtt.snapshot().samples, 1);
  {
    std::lock_guard<std::mutex> l(f.s->hb.mu);
    // A bare pong counts only while lastPing marks a bare ping as outstanding, and only once.
    f.s->hb.lastPing = std::chrono::steady_clock::now();
  }
  f.s->handleStatusLine("pong");
  EXPECT_EQ(f.s->rtt.snapshot().samples, 2);
  f.s->handleStatusLine("pong");
  EXPECT_EQ(f.s->rtt.snapshot().samples, 2);
}

TEST(StatusLines, HundredUnansweredPingsKeepTheNewest64) {
  SessionFixture f("client");
  for (int i = 1; i <= 100; i++) EXPECT_EQ(f.s->nextPing(), strf("ping %d\n", i));
  {
    std::lock_guard<std::mutex> l(f.s->hb.mu);
    // Only the newest 64 unanswered pings stay, so of 100 sent, 37 to 100 remain, and a pong for
    // an evicted one gives no sample.
    ASSERT_EQ(f.s->hb.sent.size(), 64u);
    EXPECT_EQ(f.s->hb.sent.begin()->first, 37u);
    EXPECT_EQ(f.s->hb.sent.rbegin()->first, 100u);
  }
  f.s->handleStatusLine("pong 1");
  EXPECT_EQ(f.s->rtt.snapshot().samples, 0);
  f.s->handleStatusLine("pong 37");
  EXPECT_EQ(f.s->rtt.snapshot().samples, 1);
}

TEST(Session, RecordAtCreation) {
  SessionFixture f("client");
  EXPECT_TRUE(f.s->pc);
  EXPECT_TRUE(f.s->pairSt);
  EXPECT_EQ(f.s->iceState(), rtc::IceConnectionState::New);
  EXPECT_TRUE(f.s->turnExpiry.isZero());
  EXPECT_EQ(f.s->sinceRestartOffer(), "never");
  // A time 1.503s in the past is shown starting with "1.5" and ending in "s ago"; a zero time is
  // shown as "never".
  f.s->restartOfferAt = Time::now().unixNano() - 1'503'000'000;
  EXPECT_EQ(f.s->sinceRestartOffer().substr(0, 3), "1.5");
  EXPECT_EQ(f.s->sinceRestartOffer().substr(f.s->sinceRestartOffer().size() - 5), "s ago");
  EXPECT_EQ(f.s->restartTimeout(), 6s);
  EXPECT_EQ(f.s->bufferedAmount(), 0u);
  // Two opens and one close leave one live stream.
  f.s->addStream(1);
  f.s->addStream(1);
  f.s->addStream(-1);
  EXPECT_EQ(f.s->getCountLiveConnection(), 1);
}

TEST(Session, CloseTwiceLogsOnceAndFirstCauseWins) {
  SessionFixture f("host");
  std::vector<std::string> lines;
  struct Keep : CoreCallback {
    std::vector<std::string>* out;
    std::mutex mu;
    int64_t Log(const std::string& t) override {
      std::lock_guard<std::mutex> l(mu);
      out->push_back(t);
      return 0;
    }
    int64_t OnEmitStatus(int64_t, const std::string&) override { return 0; }
  };
  auto k = std::make_shared<Keep>();
  k->out = &lines;
  f.app.CoreCallback = k;
  // Only the first close returns true, logs and sets the cause. The logged line names the peer
  // before the local side.
  EXPECT_TRUE(f.s->close(newError("first")));
  EXPECT_FALSE(f.s->close(newError("second")));
  EXPECT_EQ(f.s->cause().message(), "first");
  std::lock_guard<std::mutex> l(k->mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "you_t01@me_t01 connection closed: first");
}

TEST(Session, HandshakeRefusals) {
  SessionFixture h("host");
  // The host is the answerer, so it cannot start a handshake before an offer arrives.
  Error err = boost::asio::co_spawn(h.app.executor(), h.s->handshake(1s, nullptr), boost::asio::use_future).get();
  EXPECT_EQ(err.message(), "answerer without an offer");
  SessionFixture c("client");
  Signal answer;
  answer.Type = "answer";
  EXPECT_TRUE(is(c.s->handleAnswer(answer), errNoSDP()));
  // A stub SDP fails at SetRemoteDescription, yet the peer's version 2 is still recorded.
  answer.SDP = SessionDescription{"answer", "v=0\r\n"};
  answer.V = 2;
  Error bad = c.s->handleAnswer(answer);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.message().rfind("me_t01@you_t01 SetRemoteDescription (answer) error: ", 0), 0u) << bad.message();
  EXPECT_EQ(c.s->peerV.load(), 2);
}
