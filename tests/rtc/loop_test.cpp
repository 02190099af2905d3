// The event loops: posted work, the executor, the pool, the ticker timer; the SCTP timers'
// cadence; a quiet connection's tick; and connections on different loops whose callbacks reach into each other (close,
// drop, write, create) without either loop ever waiting for the other.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

#include "rtc/loop.h"
#include "rtc/sctp_association.h"
#include "tests/rtc/pair.h"

namespace vc::rtc::test {
namespace {

// Two loops, whatever the machine: connections made one after the other land on different
// ones. Set before the first connection or pick() reads it.
const bool kTwoLoops = [] {
  setenv("VC_RTC_LOOPS", "2", 1);
  return true;
}();

using namespace std::chrono_literals;

// Runs fn on loop l and waits for it from this (non-loop) thread, bounded.
bool runOn(Loop& l, std::function<void()> fn, std::chrono::milliseconds timeout = 10s) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  l.post([fn = std::move(fn), done] {
    fn();
    done->store(true);
  });
  return waitFor([&] { return done->load(); }, timeout);
}

TEST(Loop, PostedWorkRunsInOrderOnItsThread) {
  ASSERT_TRUE(kTwoLoops);
  Loop& l = Loop::get();
  EXPECT_FALSE(l.onThread());
  EXPECT_EQ(Loop::current(), nullptr);
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> offThread{0};
  for (int i = 0; i < 100; i++)
    l.post([&, i] {
      if (Loop::current() != &l || !l.onThread()) offThread++;
      std::lock_guard<std::mutex> g(mu);
      order.push_back(i);
    });
  // runSync from a thread of no loop waits for everything posted before it.
  size_t seen = 0;
  l.runSync([&] {
    std::lock_guard<std::mutex> g(mu);
    seen = order.size();
  });
  EXPECT_EQ(seen, 100u);
  EXPECT_EQ(offThread.load(), 0);
  for (int i = 0; i < 100; i++) EXPECT_EQ(order[i], i);
  // runSync on the loop's own thread runs inline.
  bool inlineRan = false;
  ASSERT_TRUE(runOn(l, [&] {
    l.runSync([&] { inlineRan = true; });
    EXPECT_TRUE(inlineRan);
  }));
}

TEST(Loop, ExecutorRunsHandlersAndTimersOnTheLoopThread) {
  Loop& l = Loop::pick();
  std::atomic<int> onLoop{0}, offLoop{0};
  auto count = [&] { (l.onThread() ? onLoop : offLoop)++; };
  boost::asio::post(l.executor(), count);
  boost::asio::steady_timer t(l.executor());
  t.expires_after(20ms);
  t.async_wait([&](const boost::system::error_code& ec) {
    EXPECT_FALSE(ec);
    count();
  });
  EXPECT_TRUE(waitFor([&] { return onLoop.load() + offLoop.load() == 2; }, 5s));
  EXPECT_EQ(offLoop.load(), 0);
}

TEST(Loop, PickHandsOutThePoolRoundRobin) {
  ASSERT_EQ(Loop::poolSize(), 2u);
  Loop& first = Loop::pick();
  Loop& second = Loop::pick();
  EXPECT_NE(&first, &second);
  EXPECT_EQ(&Loop::pick(), &first);
  EXPECT_EQ(&Loop::pick(), &second);
  // Each loop is a thread of its own.
  std::thread::id a, b;
  ASSERT_TRUE(runOn(first, [&] { a = std::this_thread::get_id(); }));
  ASSERT_TRUE(runOn(second, [&] { b = std::this_thread::get_id(); }));
  EXPECT_NE(a, b);
}

// The periodic timer wakes the loop only while a ticker is registered: an idle loop sleeps.
TEST(Loop, TickerTimerRunsOnlyWhileRegistered) {
  Loop& l = Loop::pick();
  std::atomic<int> ticks{0}, selfRemoving{0};
  uint64_t id = 0, selfID = 0;
  ASSERT_TRUE(runOn(l, [&] {
    id = l.addTicker([&] { ticks++; });
    // A ticker that removes itself from inside the run is not called again.
    selfID = l.addTicker([&] {
      selfRemoving++;
      l.removeTicker(selfID);
    });
  }));
  EXPECT_TRUE(waitFor([&] { return ticks.load() >= 3; }, 5s));
  EXPECT_EQ(selfRemoving.load(), 1);
  ASSERT_TRUE(runOn(l, [&] { l.removeTicker(id); }));
  uint64_t wakeups = l.tickWakeups();
  int stopped = ticks.load();
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(l.tickWakeups(), wakeups) << "the timer kept waking with no ticker";
  EXPECT_EQ(ticks.load(), stopped);
  // Stopped and started again within one run of the loop: ticks once per period, not twice.
  std::atomic<int> again{0};
  ASSERT_TRUE(runOn(l, [&] {
    id = l.addTicker([&] { again++; });
    l.removeTicker(id);
    id = l.addTicker([&] { again++; });
  }));
  std::this_thread::sleep_for(550ms);
  ASSERT_TRUE(runOn(l, [&] { l.removeTicker(id); }));
  EXPECT_GE(again.load(), 3);
  EXPECT_LE(again.load(), 6);
}

// A slow ticker runs once a second, beside a fast one on the same loop; moving between the
// rates from inside a run calls it once on the new rate's timer.
TEST(Loop, SlowTickerRunsOnceASecond) {
  Loop& l = Loop::pick();
  std::atomic<int> slow{0}, moved{0};
  uint64_t slowID = 0, movingID = 0;
  ASSERT_TRUE(runOn(l, [&] {
    slowID = l.addTicker([&] { slow++; }, Loop::Rate::Slow);
    movingID = l.addTicker(
        [&] {
          moved++;
          l.removeTicker(movingID);
          movingID = l.addTicker([&] { moved++; }, Loop::Rate::Slow);
        },
        Loop::Rate::Fast);
  }));
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(runOn(l, [&] {
    l.removeTicker(slowID);
    l.removeTicker(movingID);
  }));
  EXPECT_GE(slow.load(), 2);
  EXPECT_LE(slow.load(), 3);
  EXPECT_GE(moved.load(), 2) << "the ticker that moved to the slow rate never ran there";
  EXPECT_LE(moved.load(), 4);
}

TEST(Loop, CoarseDeadlinesRoundUpToTheGrid) {
  using TP = std::chrono::steady_clock::time_point;
  struct Case {
    int64_t atNs, stepNs, wantNs;
  } cases[] = {
      {1'000'000'000, 50'000'000, 1'000'000'000},  // on the grid: unchanged
      {1'000'000'001, 50'000'000, 1'050'000'000},  // just past: the next step, never earlier
      {1'049'999'999, 50'000'000, 1'050'000'000},
      {1'234'567'890, 1, 1'234'567'890},  // no grid
      {7, 10, 10},
  };
  for (auto& c : cases) {
    TP got = coarseDeadline(TP(std::chrono::nanoseconds(c.atNs)), std::chrono::nanoseconds(c.stepNs));
    EXPECT_EQ(got.time_since_epoch().count(), c.wantNs) << c.atNs << " step " << c.stepNs;
  }
}

// A loop waiting for another is how two loops hang each other; it is refused loudly.
TEST(LoopDeathTest, RunSyncFromAnotherLoopAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Loop& a = Loop::pick();
        Loop& b = Loop::pick();
        std::atomic<bool> done{false};
        a.post([&] {
          b.runSync([] {});
          done = true;
        });
        waitFor([&] { return done.load(); }, 10s);
      },
      "waits for loop");
}

// The SCTP stack's timers tick every 10 ms while an association carries data; an idle one
// costs a tick only after its packets (for the delayed acknowledgement of what came), and
// hardly any once none is left.
TEST(SctpTimers, TickFastOnlyWhileAssociationsAreBusy) {
  auto ticksOver = [](std::chrono::milliseconds d) {
    uint64_t t0 = sctpTimerTicks();
    std::this_thread::sleep_for(d);
    return sctpTimerTicks() - t0;
  };
  {
    PeerPair p;
    ASSERT_TRUE(p.negotiate());
    ASSERT_TRUE(p.connected());
    auto [w, r] = p.openChannel("c");
    ASSERT_TRUE(w && r);
    std::this_thread::sleep_for(1500ms);  // the busy spell of the set-up ends
    EXPECT_LE(ticksOver(1000ms), 6u) << "timers tick with nothing to do";

    // A message now and then (a heartbeat): each is followed by a tick, which acknowledges it
    // in time, not by the idle tick half a second later.
    uint64_t t0 = sctpTimerTicks();
    std::vector<uint8_t> buf(16);
    for (int i = 0; i < 5; i++) {
      ASSERT_FALSE(w->writeBlocking(std::vector<uint8_t>{'p', 'i', 'n', 'g'}));
      r->setReadDeadline(std::chrono::steady_clock::now() + 2s);
      ASSERT_FALSE(r->readBlocking(buf).err);
      std::this_thread::sleep_for(150ms);
    }
    EXPECT_GE(sctpTimerTicks() - t0, 5u) << "a message on an idle association waits for the idle tick";

    // A transfer brings the 10 ms tick back; the reader keeps up with it.
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      std::vector<uint8_t> buf(70000);
      while (!stop) {
        r->setReadDeadline(std::chrono::steady_clock::now() + 200ms);
        (void)r->readBlocking(buf);
      }
    });
    std::thread writer([&] {
      std::vector<uint8_t> msg(16384, 7);
      auto end = std::chrono::steady_clock::now() + 1500ms;
      while (!stop && std::chrono::steady_clock::now() < end) {
        if (w->writeBlocking(msg)) break;
      }
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_GE(ticksOver(1000ms), 50u) << "timers stay coarse during a transfer";
    writer.join();
    stop = true;
    reader.join();
    p.closeAll();
  }
  std::this_thread::sleep_for(600ms);  // the last sleep ends
  EXPECT_LE(ticksOver(1000ms), 4u) << "timers keep ticking with no association";
}

// The stack's clock stands still between timer ticks, and an idle association's ticks are
// half a second apart: a message after a quiet spell must still get its full retransmission
// time, counted from when it went, not from the last tick. Each round is a ping and its pong
// after a quiet spell of a different length (the spells fall at every phase of the ticks).
TEST(SctpTimers, MessageAfterAQuietSpellIsNotRetransmitted) {
  PeerPair p;
  ASSERT_TRUE(p.negotiate());
  ASSERT_TRUE(p.connected());
  auto [w, r] = p.openChannel("c");
  ASSERT_TRUE(w && r);
  std::this_thread::sleep_for(1500ms);  // the busy spell of the set-up ends
  const uint64_t t0 = sctpDataTimeouts();
  std::vector<uint8_t> buf(16);
  for (int quiet : {330, 410, 270, 460, 350, 290, 440, 380, 310, 470, 360, 420}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(quiet));
    ASSERT_FALSE(w->writeBlocking(std::vector<uint8_t>{'p', 'i', 'n', 'g'}));
    r->setReadDeadline(std::chrono::steady_clock::now() + 2s);
    ASSERT_FALSE(r->readBlocking(buf).err);
    ASSERT_FALSE(r->writeBlocking(std::vector<uint8_t>{'p', 'o', 'n', 'g'}));
    w->setReadDeadline(std::chrono::steady_clock::now() + 2s);
    ASSERT_FALSE(w->readBlocking(buf).err);
  }
  std::this_thread::sleep_for(600ms);  // every timer of the last round has run
  // A real time-out (an acknowledgement over 200 ms late on a starved machine) is let pass
  // once; a clock left behind by the quiet spells timed out in most rounds.
  EXPECT_LE(sctpDataTimeouts() - t0, 1u) << "messages after quiet spells were retransmitted";
  p.closeAll();
}

// A quiet connection's periodic work runs once a second, but silence is still noticed on time:
// the peer going away turns the connection "disconnected" one time-out after its last packet.
TEST(ConnectionTick, QuietConnectionNoticesSilenceOnTime) {
  Settings st = loopbackSettings();
  st.iceKeepaliveInterval = 100ms;  // SCTP heartbeats keep the quiet pair alive meanwhile
  st.iceDisconnectedTimeout = 1s;
  st.iceFailedTimeout = 30s;
  PeerPair p(st, st);
  ASSERT_TRUE(p.negotiate());
  ASSERT_TRUE(p.connected());
  std::this_thread::sleep_for(1500ms);  // quiet: nothing left for the tick
  ASSERT_FALSE(p.a.saw(IceConnectionState::Disconnected));
  p.b.pc->close();
  auto t0 = std::chrono::steady_clock::now();  // b's last packet went before this
  ASSERT_TRUE(waitFor([&] { return p.a.last() == IceConnectionState::Disconnected; }, 5s));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 1400ms) << "silence noticed late ("
                          << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                          << " ms): the quiet tick skipped the state check";
}

// A connected pair with nothing under way leaves the 100 ms tick: its loops wake for the
// connection's periodic work about once a second, not ten times.
TEST(ConnectionTick, QuietConnectionLeavesTheFastTick) {
  Settings st = loopbackSettings();
  PeerPair p(st, st);
  ASSERT_TRUE(p.negotiate());
  ASSERT_TRUE(p.connected());
  auto [w, r] = p.openChannel("c");
  ASSERT_TRUE(w && r);
  std::this_thread::sleep_for(500ms);  // set-up work ends
  auto wakeups = [] {
    uint64_t n = 0;
    for (size_t i = 0; i < Loop::poolSize(); i++) n += Loop::pick().tickWakeups();
    return n;
  };
  uint64_t before = wakeups();
  std::this_thread::sleep_for(2s);
  uint64_t woke = wakeups() - before;
  EXPECT_LE(woke, 8u) << "a quiet connection kept the 100 ms tick (40 wake-ups for two loops)";
  // Still alive: a message each way goes through.
  std::vector<uint8_t> msg{1, 2, 3};
  ASSERT_FALSE(w->writeBlocking(msg, false));
  std::vector<uint8_t> buf(16);
  r->setReadDeadline(std::chrono::steady_clock::now() + 5s);
  auto got = r->readBlocking(buf);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.n, 3u);
  EXPECT_EQ(p.a.last(), IceConnectionState::Connected);
}

// ---- connections on different loops ----------------------------------------------------------

// A connected pair, a and b on different loops (each known from inside its own callbacks),
// and one open channel between them.
struct CrossLoopPair {
  PeerPair p;
  Loop* loopA = nullptr;
  Loop* loopB = nullptr;
  std::shared_ptr<DataChannel> ca, cb;  // a's end, b's end

  void setUp() {
    ASSERT_TRUE(p.negotiate());
    ASSERT_TRUE(p.connected());
    std::tie(ca, cb) = p.openChannel("cross");
    ASSERT_TRUE(ca && cb);
    // The loop of each side: a callback of a channel the other side opens runs on it.
    std::atomic<Loop*> seenA{nullptr}, seenB{nullptr};
    p.a.pc->onDataChannel([&](std::shared_ptr<DataChannel>) { seenA = Loop::current(); });
    auto [probe, err] = p.b.pc->createDataChannel("probe", {});
    ASSERT_FALSE(err);
    p.b.pc->onDataChannel([&](std::shared_ptr<DataChannel>) { seenB = Loop::current(); });
    auto [probe2, err2] = p.a.pc->createDataChannel("probe", {});
    ASSERT_FALSE(err2);
    ASSERT_TRUE(waitFor([&] { return seenA.load() && seenB.load(); }));
    p.a.pc->onDataChannel(nullptr);
    p.b.pc->onDataChannel(nullptr);
    loopA = seenA;
    loopB = seenB;
    ASSERT_NE(loopA, loopB) << "the two connections share a loop";
  }
};

// Both loops run fn at the same moment (each waits, bounded, until the other has started),
// so that a wait of one for the other would be a wait of each for the other.
bool runOnBothAtOnce(Loop& x, std::function<void()> onX, Loop& y, std::function<void()> onY) {
  auto started = std::make_shared<std::atomic<int>>(0);
  auto finished = std::make_shared<std::atomic<int>>(0);
  auto task = [started, finished](std::function<void()> fn) {
    return [started, finished, fn = std::move(fn)] {
      started->fetch_add(1);
      waitFor([&] { return started->load() == 2; }, 5s);
      fn();
      finished->fetch_add(1);
    };
  };
  x.post(task(std::move(onX)));
  y.post(task(std::move(onY)));
  return waitFor([&] { return finished->load() == 2; }, 20s);
}

TEST(CrossLoop, CallbacksCloseOrDropEachOthersConnectionAtOnce) {
  enum class How { Close, DropLastReference };
  for (How how : {How::Close, How::DropLastReference}) {
    SCOPED_TRACE(how == How::Close ? "close" : "drop");
    CrossLoopPair x;
    x.setUp();
    if (HasFatalFailure()) return;
    std::atomic<int> bEnded{0};
    x.cb->onClose([&] { bEnded++; });
    // Loop A ends b, loop B ends a, at the same time.
    auto end = [how](std::shared_ptr<PeerConnection>& pc) {
      if (how == How::Close) {
        EXPECT_FALSE(pc->close());
        // Refused at once, even before its teardown has run on the other loop.
        EXPECT_EQ(pc->iceConnectionState(), IceConnectionState::Closed);
        auto [dc, err] = pc->createDataChannel("late", {});
        EXPECT_TRUE(err);
      } else {
        pc.reset();
      }
    };
    std::shared_ptr<PeerConnection> a = std::move(x.p.a.pc), b = std::move(x.p.b.pc);
    ASSERT_TRUE(runOnBothAtOnce(*x.loopA, [&] { end(b); }, *x.loopB, [&] { end(a); }))
        << "a loop waited for the other";
    // The teardowns ran on the connections' own loops: channels end, both ways.
    EXPECT_TRUE(waitFor([&] {
      return x.ca->readyState() == DataChannelState::Closed && x.cb->readyState() == DataChannelState::Closed;
    }));
    EXPECT_EQ(bEnded.load(), 1);
    if (a) a->close();
    if (b) b->close();
  }
}

// Writers on each loop fill the other loop's connection's channel. A full send buffer makes a
// blocking write wait for the peer to take data, and each peer's input is on the loop busy
// writing: on a loop the write returns an error instead, and the data written gets through.
TEST(CrossLoop, CallbacksWriteToEachOthersFullChannels) {
  CrossLoopPair x;
  x.setUp();
  if (HasFatalFailure()) return;
  const std::vector<uint8_t> msg(16384, 0x5a);
  std::atomic<uint64_t> sentB{0}, sentA{0};  // written on b's end (from loop A), on a's (from loop B)
  Error errOnA, errOnB;
  auto fill = [&](const std::shared_ptr<DataChannel>& ch, std::atomic<uint64_t>& sent, Error& out) {
    return [&, ch] {
      for (int i = 0; i < 4000; i++) {
        if (Error e = ch->writeBlocking(msg)) {
          out = e;
          return;
        }
        sent += msg.size();
      }
    };
  };
  ASSERT_TRUE(runOnBothAtOnce(*x.loopA, fill(x.cb, sentB, errOnA), *x.loopB, fill(x.ca, sentA, errOnB)))
      << "a loop waited for the other";
  ASSERT_TRUE(errOnA) << "4000 messages fit without waiting";
  ASSERT_TRUE(errOnB) << "4000 messages fit without waiting";
  EXPECT_NE(errOnA.message().find("would wait"), std::string::npos) << errOnA.message();
  EXPECT_GT(sentA.load(), 0u);
  EXPECT_GT(sentB.load(), 0u);
  // Everything accepted arrives (read here, on a thread of no loop, which may wait).
  auto drainAll = [&](const std::shared_ptr<DataChannel>& ch, uint64_t want) {
    std::vector<uint8_t> buf(65536);
    uint64_t got = 0;
    ch->setReadDeadline(std::chrono::steady_clock::now() + 30s);
    while (got < want) {
      auto r = ch->readBlocking(buf);
      if (r.err) break;
      got += r.n;
    }
    return got;
  };
  EXPECT_EQ(drainAll(x.ca, sentB.load()), sentB.load());
  EXPECT_EQ(drainAll(x.cb, sentA.load()), sentA.load());
  // A read with nothing to read, on a loop, returns instead of waiting.
  Error readErr;
  ASSERT_TRUE(runOn(*x.loopA, [&] {
    std::vector<uint8_t> buf(16);
    readErr = x.cb->readBlocking(buf).err;
  }));
  EXPECT_TRUE(readErr);
  // And the channel still carries data both ways.
  EXPECT_FALSE(x.ca->writeBlocking(msg));
  EXPECT_EQ(drainAll(x.cb, msg.size()), msg.size());
}

// Connections made and closed from inside loops (each lands on either loop).
TEST(CrossLoop, ConnectionsMadeAndClosedOnLoops) {
  CrossLoopPair x;
  x.setUp();
  if (HasFatalFailure()) return;
  auto makeSome = [] {
    for (int i = 0; i < 4; i++) {
      auto [pc, err] = PeerConnection::create({}, loopbackSettings());
      ASSERT_FALSE(err) << err.message();
      auto [offer, e1] = pc->createOffer({});
      EXPECT_FALSE(e1);
      EXPECT_FALSE(pc->setLocalDescription(offer));
      EXPECT_FALSE(pc->close());
    }
  };
  ASSERT_TRUE(runOnBothAtOnce(*x.loopA, makeSome, *x.loopB, makeSome)) << "a loop waited for the other";
}

}  // namespace
}  // namespace vc::rtc::test
