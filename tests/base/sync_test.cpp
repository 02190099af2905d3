/*
 * Checks the concurrency primitives from base/sync.h. Context is covered through cancel causes,
 * parent-child propagation and inherited deadlines. The awaitables sleepCtx and waitEvent are
 * covered, along with Notify, WaitGroup and the bounded Queue. The timer thread behind
 * detail::Timer and detail::DeadlineTimer is tested as well. Coroutine tests run on a Pool, an
 * io_context driven by several threads, so wake-ups and cancels arrive from threads other than the
 * waiter's. Many tests end by checking pendingCallbacks() on an event, to show that finished,
 * cancelled or dropped waits leave no registration behind.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"

using namespace vc;
using Clock = std::chrono::steady_clock;

namespace {

// An io_context run by a few threads for the duration of a test.
struct Pool {
  // Without the work guard, run() would return at once on a thread started before any work was
  // posted. The guard keeps every pool thread running until the destructor resets it.
  explicit Pool(int n = 3) : guard(asio::make_work_guard(ioc)) {
    for (int i = 0; i < n; i++) threads.emplace_back([this] { ioc.run(); });
  }
  // Resetting the guard lets each run() return once queued work is done. The joins wait for that.
  ~Pool() {
    guard.reset();
    for (auto& t : threads) t.join();
  }
  asio::any_io_executor ex() { return ioc.get_executor(); }
  template <class T>
  T run(awaitable<T> a) {
    // Blocks the calling thread until the coroutine finishes on a pool thread. use_future hands
    // back its value or rethrows its exception.
    return asio::co_spawn(ioc, std::move(a), asio::use_future).get();
  }
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::vector<std::thread> threads;
};

Duration since(Clock::time_point t) { return Clock::now() - t; }

}  // namespace

TEST(Context, CancelWithCause) {
  Context root;
  EXPECT_FALSE(root.done());
  root.cancel();  // the background context cannot be cancelled
  EXPECT_FALSE(root.done());

  auto c = Context::withCancel(root);
  EXPECT_FALSE(c.err());
  Error why = newError("peer restarted");
  c.cancel(why);
  EXPECT_TRUE(c.done());
  // err() reports the generic cancellation, while cause() keeps the exact Error passed to cancel.
  EXPECT_EQ(c.err(), errCanceled());
  EXPECT_EQ(c.cause(), why);
  c.cancel(newError("later"));  // a second cancel changes nothing
  EXPECT_EQ(c.cause(), why);

  auto plain = Context::withCancel(root);
  plain.cancel();
  // When cancel gets no cause, cause() falls back to errCanceled().
  EXPECT_EQ(plain.cause(), errCanceled());
}

TEST(Context, ChildrenEndWithParent) {
  auto parent = Context::withCancel(Context());
  auto child = Context::withCancel(parent);
  // The grandchild's own one-hour timeout never comes into play. The parent's cancel reaches it
  // first and brings the parent's cause, not a deadline error.
  auto grandchild = Context::withTimeout(child, 1h);
  Error why = newError("engine stopped");
  parent.cancel(why);
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_EQ(grandchild.err(), errCanceled());
  EXPECT_EQ(grandchild.cause(), why);

  // A child made from an ended parent is ended at once.
  auto late = Context::withCancel(parent);
  EXPECT_TRUE(late.done());
  EXPECT_EQ(late.cause(), why);

  // Cancelling a child leaves the parent alone and unregisters the child.
  auto p2 = Context::withCancel(Context());
  // Each of the 1000 short-lived children must take its callback off p2's event when cancelled. A
  // leak would leave pendingCallbacks at 1000 instead of 0.
  for (int i = 0; i < 1000; i++) Context::withCancel(p2).cancel();
  EXPECT_FALSE(p2.done());
  EXPECT_EQ(p2.event()->pendingCallbacks(), 0u);
  {
    // Destroying a child without cancelling it must unregister it as well.
    auto dropped = Context::withCancel(p2);  // destroyed without cancel
  }
  EXPECT_EQ(p2.event()->pendingCallbacks(), 0u);
}

TEST(Context, DeadlineInheritance) {
  auto parent = Context::withTimeout(Context(), 80ms);
  auto longer = Context::withTimeout(parent, 1h);
  auto shorter = Context::withTimeout(parent, 20ms);
  ASSERT_TRUE(parent.deadline() && longer.deadline() && shorter.deadline());
  // A child cannot outlive its parent. longer asks for one hour but gets the parent's 80 ms
  // deadline, while shorter keeps its own earlier 20 ms.
  EXPECT_EQ(*longer.deadline(), *parent.deadline());
  EXPECT_LT(*shorter.deadline(), *parent.deadline());

  EXPECT_TRUE(shorter.waitBlocking(2s));
  EXPECT_EQ(shorter.err(), errDeadlineExceeded());
  EXPECT_TRUE(shorter.err().timeout());
  // At about 20 ms the parent's 80 ms have not yet passed, so the child's deadline does not end
  // the parent.
  EXPECT_FALSE(parent.done());

  EXPECT_TRUE(longer.waitBlocking(2s));
  EXPECT_EQ(longer.err(), errDeadlineExceeded());
  // longer reports errDeadlineExceeded rather than errCanceled, even though it ends at the
  // parent's deadline.
  EXPECT_TRUE(parent.done());

  auto past = Context::withDeadline(Context(), Clock::now() - 1s);
  // A deadline already in the past ends the context at construction.
  EXPECT_TRUE(past.done());
  EXPECT_EQ(past.err(), errDeadlineExceeded());
}

TEST(SleepCtx, Edges) {
  Pool pool;
  auto live = Context::withCancel(Context());
  auto ended = Context::withCancel(Context());
  ended.cancel();
  // The ended context is checked before the duration. An ended context gives false even for 0s.
  // With a live context, zero and negative durations return true at once.
  EXPECT_TRUE(pool.run(sleepCtx(live, 0s)));
  EXPECT_FALSE(pool.run(sleepCtx(ended, 0s)));
  EXPECT_TRUE(pool.run(sleepCtx(live, -5s)));
  EXPECT_FALSE(pool.run(sleepCtx(ended, 10s)));

  auto t0 = Clock::now();
  EXPECT_TRUE(pool.run(sleepCtx(live, 30ms)));
  EXPECT_GE(since(t0), 30ms);
}

TEST(SleepCtx, EndsAtOnceOnCancel) {
  Pool pool;
  auto ctx = Context::withCancel(Context());
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  auto t0 = Clock::now();
  // false means the sleep ended by cancel. The 2 s bound is far below the 10 s sleep, so the
  // cancel cut it short.
  EXPECT_FALSE(pool.run(sleepCtx(ctx, 10s)));
  EXPECT_LT(since(t0), 2s);
  canceller.join();
  EXPECT_EQ(ctx.event()->pendingCallbacks(), 0u);
}

TEST(SleepCtx, LongLivedContextDoesNotGrow) {
  Pool pool;
  auto ctx = Context::withCancel(Context());
  pool.run([](Context ctx) -> awaitable<int> {
    // Each short sleep that ends by its timer must remove its done-callback from ctx. Otherwise
    // 200 registrations would pile up on the long-lived context.
    for (int i = 0; i < 200; i++) co_await sleepCtx(ctx, 1us);
    co_return 0;
  }(ctx));
  EXPECT_EQ(ctx.event()->pendingCallbacks(), 0u);
}

TEST(Context, AwaitableWaitAndCallbacks) {
  Pool pool;
  auto ctx = Context::withCancel(Context());
  std::atomic<int> calls{0};
  auto id = ctx.onDone([&] { calls++; });
  auto removed = ctx.onDone([&] { calls += 100; });
  // The removed callback never runs, so calls ends at 1 rather than 101.
  ctx.removeOnDone(removed);
  auto fut = asio::co_spawn(pool.ioc, ctx.wait(), asio::use_future);
  // The awaitable wait stays pending for 50 ms while the context is live.
  EXPECT_EQ(fut.wait_for(50ms), std::future_status::timeout);
  ctx.cancel();
  fut.get();
  EXPECT_EQ(calls.load(), 1);
  (void)id;
  // After the end, onDone runs at once.
  ctx.onDone([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
}

// Cancel racing with completion: every waiter completes exactly once, with one of the two
// answers, and nothing stays registered.
TEST(WaitEvent, CancelRacesCompletion) {
  // Thread a sets events and thread b cancels contexts at the same time, so each of the 2000
  // waiters resumes with whichever arrives first. got is true when the event won.
  Pool pool(4);
  const int rounds = 2000;
  std::atomic<int> completed{0}, eventWins{0};
  std::vector<std::shared_ptr<detail::Event>> events;
  std::vector<Context> ctxs;
  for (int i = 0; i < rounds; i++) {
    events.push_back(std::make_shared<detail::Event>());
    ctxs.push_back(Context::withCancel(Context()));
  }
  WaitGroup wg;
  for (int i = 0; i < rounds; i++) {
    spawn(pool.ex(), [](Context c, detail::EventPtr ev, std::atomic<int>* done, std::atomic<int>* wins) -> awaitable<void> {
      bool got = co_await waitEvent(c, ev);
      if (got) (*wins)++;
      (*done)++;
    }(ctxs[i], events[i], &completed, &eventWins), &wg);
  }
  std::thread a([&] {
    for (int i = 0; i < rounds; i++) events[i]->set();
  });
  std::thread b([&] {
    for (int i = 0; i < rounds; i++) ctxs[i].cancel();
  });
  a.join();
  b.join();
  ASSERT_TRUE(wg.waitBlocking(10s));
  // A count of exactly rounds shows that no waiter hung and none resumed twice. The zero
  // pendingCallbacks on both the event and the context show that the losing side's registration
  // was removed too.
  EXPECT_EQ(completed.load(), rounds);
  for (int i = 0; i < rounds; i++) {
    EXPECT_EQ(events[i]->pendingCallbacks(), 0u);
    EXPECT_EQ(ctxs[i].event()->pendingCallbacks(), 0u);
  }
}

TEST(Notify, OneShot) {
  Pool pool;
  Notify n;
  auto ctx = Context::withCancel(Context());
  auto fut = asio::co_spawn(pool.ioc, n.wait(ctx), asio::use_future);
  // Only the first fire returns true and wakes the waiter. Later fires return false and change
  // nothing.
  EXPECT_TRUE(n.fire());
  EXPECT_FALSE(n.fire());
  EXPECT_TRUE(fut.get());
  EXPECT_TRUE(n.fired());
  EXPECT_TRUE(pool.run(n.wait(ctx)));  // already fired: at once

  Notify never;
  ctx.cancel();
  // A Notify that never fired, waited on with an ended context, gives false. waitBlocking gives
  // false when its 10 ms run out.
  EXPECT_FALSE(pool.run(never.wait(ctx)));
  EXPECT_FALSE(never.waitBlocking(10ms));
}

TEST(WaitGroup, AwaitableAndBlocking) {
  Pool pool;
  WaitGroup wg;
  EXPECT_TRUE(wg.waitBlocking(0s));  // zero: at once
  // Awaiting a group at zero returns immediately.
  pool.run(wg.wait());
  std::atomic<int> finished{0};
  for (int i = 0; i < 50; i++) {
    // spawn is given &wg, and the test relies on it counting each task in wg until the task ends.
    // wg.wait() then sees all 50.
    spawn(pool.ex(), [](std::atomic<int>* f, int i) -> awaitable<void> {
      // Sleeps of 0 to 6 ms stagger the task ends.
      co_await sleepCtx(Context(), std::chrono::milliseconds(i % 7));
      (*f)++;
    }(&finished, i), &wg);
  }
  pool.run(wg.wait());
  EXPECT_EQ(finished.load(), 50);
  EXPECT_EQ(wg.count(), 0);
  // Reusable after reaching zero.
  wg.add(1);
  EXPECT_FALSE(wg.waitBlocking(10ms));
  wg.done();
  EXPECT_TRUE(wg.waitBlocking(1s));
}

TEST(Queue, FullAndOrder) {
  Queue<int> q(2);
  EXPECT_TRUE(q.tryPut(1));
  EXPECT_TRUE(q.tryPut(2));
  EXPECT_FALSE(q.tryPut(3));  // full
  EXPECT_EQ(q.tryGet(), 1);
  // Once tryGet frees a slot, 3 fits again, and items come out first in, first out: 1, 2, 3.
  EXPECT_TRUE(q.tryPut(3));
  EXPECT_EQ(q.tryGet(), 2);
  EXPECT_EQ(q.tryGet(), 3);
  EXPECT_EQ(q.tryGet(), std::nullopt);
  q.close();
  // A closed queue refuses new items.
  EXPECT_FALSE(q.tryPut(4));
}

TEST(Queue, GetEndsOnCancelAndClose) {
  Pool pool;
  Queue<std::string> q(1);
  auto ctx = Context::withCancel(Context());
  auto fut = asio::co_spawn(pool.ioc, q.get(ctx), asio::use_future);
  EXPECT_EQ(fut.wait_for(30ms), std::future_status::timeout);
  ctx.cancel();
  EXPECT_EQ(fut.get(), std::nullopt);

  auto live = Context::withCancel(Context());
  EXPECT_TRUE(q.tryPut("left"));
  q.close();
  // close keeps items already queued. get returns them until the queue is empty and then returns
  // nullopt.
  EXPECT_EQ(pool.run(q.get(live)), "left");  // drained after close
  EXPECT_EQ(pool.run(q.get(live)), std::nullopt);
}

// Many producers and consumers through a small queue: nothing lost, nothing doubled, no
// consumer left waiting on an item that arrived (no lost wake-up).
TEST(Queue, NoLostWakeups) {
  Pool pool(4);
  Queue<int> q(3);
  auto ctx = Context::withTimeout(Context(), 20s);
  const int producers = 4, perProducer = 2000, consumers = 4;
  std::atomic<int64_t> sum{0};
  std::atomic<int> got{0};
  WaitGroup prodWG, consWG;
  for (int p = 0; p < producers; p++) {
    spawn(pool.ex(), [](Queue<int>* q, Context ctx, int p, int n) -> awaitable<void> {
      // The values p * n + i + 1 cover 1..8000 exactly once: producer 0 puts 1..2000 and producer
      // 3 puts 6001..8000. The expected sum is therefore 8000 * 8001 / 2 = 32004000.
      for (int i = 0; i < n; i++) co_await q->put(ctx, p * n + i + 1);
    }(&q, ctx, p, perProducer), &prodWG);
  }
  for (int c = 0; c < consumers; c++) {
    spawn(pool.ex(), [](Queue<int>* q, Context ctx, std::atomic<int64_t>* sum, std::atomic<int>* got) -> awaitable<void> {
      for (;;) {
        auto v = co_await q->get(ctx);
        if (!v) co_return;
        *sum += *v;
        (*got)++;
      }
    }(&q, ctx, &sum, &got), &consWG);
  }
  ASSERT_TRUE(prodWG.waitBlocking(20s));
  // Closing only after every producer has finished lets consumers drain everything and then end on
  // nullopt.
  q.close();
  ASSERT_TRUE(consWG.waitBlocking(20s));
  const int64_t n = int64_t(producers) * perProducer;
  EXPECT_EQ(got.load(), n);
  EXPECT_EQ(sum.load(), n * (n + 1) / 2);
  // The 20 s context must still be live, so the totals did not come from a timeout ending the
  // loops.
  EXPECT_FALSE(ctx.done());
}

TEST(Queue, PutWaitsForRoomOrCancel) {
  Pool pool;
  Queue<int> q(1);
  ASSERT_TRUE(q.tryPut(1));
  auto ctx = Context::withCancel(Context());
  // The capacity-1 queue already holds 1, so the put waits. Taking 1 makes room, and the put then
  // completes with true.
  auto fut = asio::co_spawn(pool.ioc, q.put(ctx, 2), asio::use_future);
  EXPECT_EQ(fut.wait_for(30ms), std::future_status::timeout);
  EXPECT_EQ(q.tryGet(), 1);
  EXPECT_TRUE(fut.get());
  EXPECT_EQ(q.tryGet(), 2);

  ASSERT_TRUE(q.tryPut(3));
  auto fut2 = asio::co_spawn(pool.ioc, q.put(ctx, 4), asio::use_future);
  ctx.cancel();
  // Cancelled while the queue is full, put returns false and 4 is never added, so the size stays
  // 1.
  EXPECT_FALSE(fut2.get());
  EXPECT_EQ(q.size(), 1u);
}

// Timers fire in deadline order whatever order they were armed in; one armed to fire before
// the time the timer thread sleeps until wakes it; cancelled ones never fire; a callback may arm
// and cancel timers; a time-out too long to represent is never due.
TEST(Timer, FiresInDeadlineOrderAndCancelledOnesNever) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> fired;
  auto note = [&](std::string what) {
    return [&, what] {
      std::lock_guard<std::mutex> l(mu);
      fired.push_back(what);
      cv.notify_all();
    };
  };
  auto t0 = Clock::now();
  // late is armed first, so the timer thread sleeps toward its 10 s deadline. The shorter timers
  // armed afterwards must interrupt that sleep.
  auto late = detail::Timer::after(std::chrono::seconds(10), note("late"));  // the thread sleeps for this one
  auto never = detail::Timer::after(Duration::max(), note("never"));
  auto c = detail::Timer::after(std::chrono::milliseconds(90), note("c"));
  auto cancelled = detail::Timer::after(std::chrono::milliseconds(50), note("cancelled"));
  detail::Timer fromCallback;
  // This callback runs on the timer thread and arms another timer there, showing that callbacks
  // may arm timers. fromCallback is assigned under mu, as the final check reads under mu.
  auto a = detail::Timer::after(std::chrono::milliseconds(30), [&] {
    note("a")();
    std::lock_guard<std::mutex> l(mu);
    fromCallback = detail::Timer::after(std::chrono::milliseconds(1), note("from a"));
  });
  cancelled.cancel();
  {
    std::unique_lock<std::mutex> l(mu);
    // The three expected firings are a at 30 ms, "from a" about 1 ms later, and c at 90 ms.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return fired.size() >= 3; }))
        << "timers armed before the one the thread sleeps for did not wake it";
  }
  EXPECT_LT(since(t0), std::chrono::seconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the cancelled one's time is long past
  late.cancel();
  never.cancel();
  c.cancel();  // fired already: nothing happens
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(fired, (std::vector<std::string>{"a", "from a", "c"}));
}

// Arming later keeps the pending timer, arming earlier replaces it, and only the pending
// timer's generation is taken; cancel makes a fired callback stale.
TEST(DeadlineTimer, KeepsTheEarlierTimerAndTakesOnlyThePendingOne) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<uint64_t, bool>> fired;  // generation, taken
  detail::DeadlineTimer t;
  auto fn = [&](uint64_t gen) {
    std::lock_guard<std::mutex> l(mu);
    // take(gen) runs inside the callback and reports whether this generation is still the pending
    // one.
    fired.push_back({gen, t.take(gen)});
    cv.notify_all();
  };
  auto waitFired = [&](size_t n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(5), [&] { return fired.size() >= n; });
  };
  auto t0 = Clock::now();
  {
    std::lock_guard<std::mutex> l(mu);
    t.arm(t0 + std::chrono::milliseconds(300), fn);  // generation 1
    t.arm(t0 + std::chrono::milliseconds(100), fn);  // earlier: replaces it (generation 2)
    t.arm(t0 + std::chrono::milliseconds(500), fn);  // later: kept at 100 ms
  }
  ASSERT_TRUE(waitFired(1));
  auto took = Clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(95));
  // An upper bound below 300 ms shows that the replacing 100 ms arm fired, not the first 300 ms
  // one.
  EXPECT_LT(took, std::chrono::milliseconds(280));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the replaced timer never fires
  {
    std::lock_guard<std::mutex> l(mu);
    ASSERT_EQ(fired.size(), 1u);
    // Only generation 2 fired, and it was taken. Generation 1 was replaced, and the 500 ms arm
    // never created a timer.
    EXPECT_EQ(fired[0], std::make_pair(uint64_t(2), true));
    t.arm(Clock::now() + std::chrono::milliseconds(20), fn);  // nothing pending: arms (3)
    // After cancel, a callback that still runs for generation 3 must get false from take.
    t.cancel();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  std::lock_guard<std::mutex> l(mu);
  for (size_t i = 1; i < fired.size(); i++) EXPECT_FALSE(fired[i].second) << "a cancelled timer was taken";
}
