// Placement of client connections on live sessions: score comparison, the scan with its
// round-robin cursor, the live registry's status events, and waiting for a usable session.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include "pkg/app.h"
#include "pkg/live.h"
#include "pkg/session.h"

using namespace vc;
using namespace std::chrono_literals;

namespace {

class Statuses : public CoreCallback {
 public:
  int64_t Log(const std::string& text) override {
    std::lock_guard<std::mutex> l(mu);
    lines.push_back(text);
    return 0;
  }
  int64_t OnEmitStatus(int64_t code, const std::string& text) override {
    std::lock_guard<std::mutex> l(mu);
    events.emplace_back(code, text);
    return 0;
  }
  std::vector<std::pair<int64_t, std::string>> all() {
    std::lock_guard<std::mutex> l(mu);
    return events;
  }
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::pair<int64_t, std::string>> events;
};

// An engine with endpoints of one listen address and sessions made directly (no peer
// connection: placement reads only the session's own state).
struct Fixture {
  App app;
  std::shared_ptr<Statuses> st = std::make_shared<Statuses>();
  Configs cfgs;
  Context engine = Context::withCancel(Context::background());

  explicit Fixture(int n, const std::string& addr = "127.0.0.1:27777") {
    app.CoreCallback = st;
    cfgs = app.buildConfigs("client", "laptop", "box", "", addr, "http://sig", n, "client");
  }
  ~Fixture() { engine.cancel(); }

  std::shared_ptr<session> make(size_t i) {
    return std::make_shared<session>(*cfgs[i], engine, "s" + std::to_string(i));
  }
  std::shared_ptr<session> pick(const std::string& addr = "127.0.0.1:27777") {
    std::lock_guard<std::mutex> l(app.liveMu);
    return app.nextLiveLocked(addr);
  }
  size_t cursor(const std::string& addr = "127.0.0.1:27777") {
    std::lock_guard<std::mutex> l(app.liveMu);
    return app.live.at(addr).next;
  }
};

Duration ms(int64_t v) { return std::chrono::milliseconds(v); }

}  // namespace

TEST(Placement, BetterThanTable) {
  struct Case {
    const char* name;
    liveScore a, b;
    bool aBetter;
  };
  const Case cases[] = {
      {"uncongested beats congested whatever the load", {false, 9, ms(0)}, {true, 0, ms(0)}, true},
      {"congested never beats uncongested", {true, 0, ms(1)}, {false, 9, ms(100)}, false},
      {"smaller load wins", {false, 1, ms(0)}, {false, 2, ms(0)}, true},
      {"load beats a much shorter round trip", {false, 1, ms(500)}, {false, 2, ms(10)}, true},
      {"larger load loses", {false, 3, ms(1)}, {false, 2, ms(100)}, false},
      {"equal terms are not better", {false, 2, ms(0)}, {false, 2, ms(0)}, false},
      {"20ms vs 21ms is within the 2ms floor", {false, 1, ms(20)}, {false, 1, ms(21)}, false},
      {"100ms vs 115ms: the faster wins (threshold 10ms)", {false, 1, ms(100)}, {false, 1, ms(115)}, true},
      {"115ms vs 100ms: the slower does not", {false, 1, ms(115)}, {false, 1, ms(100)}, false},
      {"100ms vs 110ms: exactly the threshold is not enough", {false, 1, ms(100)}, {false, 1, ms(110)}, false},
      {"10ms vs 13ms: beyond the 2ms floor", {false, 1, ms(10)}, {false, 1, ms(13)}, true},
      {"10ms vs 12ms: at the 2ms floor", {false, 1, ms(10)}, {false, 1, ms(12)}, false},
      {"no sample is never preferred", {false, 1, ms(0)}, {false, 1, ms(50)}, false},
      {"no sample is never passed over", {false, 1, ms(50)}, {false, 1, ms(0)}, false},
      {"both congested: load decides", {true, 1, ms(0)}, {true, 4, ms(0)}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a.betterThan(c.b), c.aBetter) << c.name;
}

TEST(Placement, RoundRobinOnEqualTerms) {
  Fixture f(3);
  auto s0 = f.make(0), s1 = f.make(1), s2 = f.make(2);
  f.app.addLive(s0);
  f.app.addLive(s1);
  f.app.addLive(s2);
  std::vector<session*> got;
  for (int i = 0; i < 6; i++) {
    auto s = f.pick();
    ASSERT_TRUE(s);
    got.push_back(s.get());
    s->opening.fetch_sub(1);  // the stream "opened and ended": load stays equal
  }
  std::vector<session*> want{s0.get(), s1.get(), s2.get(), s0.get(), s1.get(), s2.get()};
  EXPECT_EQ(got, want);
}

TEST(Placement, LoadOpeningDegradedAndClosed) {
  Fixture f(3);
  auto s0 = f.make(0), s1 = f.make(1), s2 = f.make(2);
  for (auto& s : {s0, s1, s2}) f.app.addLive(s);

  // Loads 2, 1 (in opening), 0 with RTTs that would say the opposite.
  s0->addStream(2);
  s1->opening.store(1);
  s0->rtt.add(ms(1));
  s2->rtt.add(ms(900));
  EXPECT_EQ(f.pick(), s2);
  EXPECT_EQ(s2->opening.load(), 1);  // the placement raised it
  EXPECT_EQ(f.cursor(), 0u);         // after position 2

  // Now s1 and s2 both have load 1; scanning from s0, s1 comes first.
  EXPECT_EQ(f.pick(), s1);
  EXPECT_EQ(s1->opening.load(), 2);

  // A degraded session is skipped although it is the least loaded.
  s0->addStream(-2);
  s0->degraded.store(true);
  auto p = f.pick();
  EXPECT_NE(p, s0);
  s0->degraded.store(false);
  EXPECT_EQ(f.pick(), s0);

  // A closed session is skipped (it stays listed until it leaves the registry).
  s0->ctx.cancel();
  for (int i = 0; i < 4; i++) EXPECT_NE(f.pick(), s0);

  // Nothing usable: none, and no opening count is raised.
  s1->degraded.store(true);
  s2->degraded.store(true);
  int32_t before = s1->opening.load() + s2->opening.load();
  EXPECT_FALSE(f.pick());
  EXPECT_EQ(s1->opening.load() + s2->opening.load(), before);
  EXPECT_FALSE(f.pick("127.0.0.1:1"));  // an address without a live set
}

TEST(Placement, RTTSeparatesOnlyClearDifferences) {
  Fixture f(2);
  auto a = f.make(0), b = f.make(1);
  f.app.addLive(a);
  f.app.addLive(b);
  a->rtt.add(ms(115));
  b->rtt.add(ms(100));
  for (int i = 0; i < 3; i++) {
    auto s = f.pick();
    EXPECT_EQ(s, b);
    s->opening.fetch_sub(1);
  }
  // 20 ms vs 21 ms: the cursor decides, so both are used in turn.
  Fixture g(2);
  auto c = g.make(0), d = g.make(1);
  g.app.addLive(c);
  g.app.addLive(d);
  c->rtt.add(ms(21));
  d->rtt.add(ms(20));
  std::set<session*> used;
  for (int i = 0; i < 2; i++) {
    auto s = g.pick();
    used.insert(s.get());
    s->opening.fetch_sub(1);
  }
  EXPECT_EQ(used.size(), 2u);
}

TEST(Placement, CursorAfterRemoval) {
  Fixture f(3);
  auto s0 = f.make(0), s1 = f.make(1), s2 = f.make(2);
  for (auto& s : {s0, s1, s2}) f.app.addLive(s);
  // Put the cursor at 2: the next scan starts at s2.
  f.pick()->opening.fetch_sub(1);
  f.pick()->opening.fetch_sub(1);
  EXPECT_EQ(f.cursor(), 2u);
  f.app.removeLive(s0.get());  // two left: cursor 2 is beyond the end
  EXPECT_EQ(f.cursor(), 0u);
  EXPECT_EQ(f.app.liveSnapshot("127.0.0.1:27777"), (std::vector<std::shared_ptr<session>>{s1, s2}));
  EXPECT_EQ(f.pick(), s1);

  // Cursor 1 of 2, removing the first: 1 is at the end of one, so it restarts too.
  EXPECT_EQ(f.cursor(), 1u);
  f.app.removeLive(s1.get());
  EXPECT_EQ(f.cursor(), 0u);
  f.app.removeLive(s1.get());  // already gone: nothing happens
  f.app.removeLive(s2.get());
  std::lock_guard<std::mutex> l(f.app.liveMu);
  EXPECT_EQ(f.app.live.count("127.0.0.1:27777"), 0u);  // an empty set is dropped
  EXPECT_EQ(f.app.liveTotal, 0);
}

TEST(LiveRegistry, StatusEventsOnceAndSharedSets) {
  // Two endpoints with the same listen address share one set; a host endpoint counts too.
  Fixture f(2);
  auto hostCfgs = f.app.buildConfigs("host", "box", "laptop", "127.0.0.1:80", "", "http://sig", 1, "client");
  auto a = f.make(0), b = f.make(1);
  auto h = std::make_shared<session>(*hostCfgs[0], f.engine, "h");
  f.app.addLive(a);
  f.app.addLive(a);  // twice: listed once
  f.app.addLive(b);
  f.app.addLive(h);
  EXPECT_EQ(f.app.liveSnapshot("127.0.0.1:27777").size(), 2u);
  EXPECT_EQ(f.app.liveSnapshot("").size(), 1u);
  f.app.removeLive(a.get());
  f.app.removeLive(h.get());
  f.app.removeLive(b.get());
  f.app.addLive(b);  // a later first session emits again
  auto ev = f.st->all();
  std::vector<std::pair<int64_t, std::string>> want{{1, "Connected"}, {2, "Disconnected"}, {1, "Connected"}};
  EXPECT_EQ(ev, want);

  // A session whose context has ended never joins.
  auto dead = f.make(0);
  dead->ctx.cancel();
  f.app.addLive(dead);
  EXPECT_EQ(f.app.liveSnapshot("127.0.0.1:27777").size(), 1u);
}

TEST(LiveRegistry, WaitLiveWakesOnRecoveryAndTimesOut) {
  Fixture f(1);
  auto s = f.make(0);
  s->degraded.store(true);
  f.app.addLive(s);
  auto ex = f.app.executor();

  // The only session is degraded: the waiter sleeps until notifyLive after recovery.
  auto fut = asio::co_spawn(ex, f.app.waitLive(f.engine, "127.0.0.1:27777", 5s), asio::use_future);
  EXPECT_EQ(fut.wait_for(150ms), std::future_status::timeout);
  auto t0 = std::chrono::steady_clock::now();
  s->degraded.store(false);
  f.app.notifyLive();
  ASSERT_EQ(fut.wait_for(2s), std::future_status::ready);
  auto [got, err] = fut.get();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(got, s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);

  // A joining session wakes a waiter on an empty address.
  Fixture g(1, "127.0.0.1:1081");
  auto late = g.make(0);
  auto fut2 = asio::co_spawn(ex, g.app.waitLive(g.engine, "127.0.0.1:1081", 5s), asio::use_future);
  std::this_thread::sleep_for(50ms);
  g.app.addLive(late);
  ASSERT_EQ(fut2.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(fut2.get().first, late);

  // Still degraded when the wait passes: "no live session".
  s->degraded.store(true);
  t0 = std::chrono::steady_clock::now();
  auto [none, err2] = asio::co_spawn(ex, f.app.waitLive(f.engine, "127.0.0.1:27777", 200ms), asio::use_future).get();
  EXPECT_FALSE(none);
  EXPECT_TRUE(is(err2, errNoLiveSession()));
  EXPECT_EQ(err2.message(), "no live session");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 190ms);

  // The engine stopping ends the wait with its error.
  auto fut3 = asio::co_spawn(ex, f.app.waitLive(f.engine, "127.0.0.1:27777", 5s), asio::use_future);
  std::this_thread::sleep_for(50ms);
  f.engine.cancel();
  ASSERT_EQ(fut3.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(fut3.get().second.message(), "context canceled");
}
