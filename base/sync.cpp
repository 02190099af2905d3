/*
 * Provides the thread-level primitives the coroutine helpers build on: Event, a one-shot flag with
 * callbacks and a condition variable; a process-wide timer thread behind Timer and DeadlineTimer;
 * Context, a tree of cancellable scopes; and WaitGroup and task spawning. A Context ends by
 * setting its Event, and each child hooks into its parent's Event with a callback that copies the
 * parent's error and cause. Awaiting helpers pass events to detail::asyncWaitAny, while blocking
 * waits use the condition variable. Event and timer callbacks run on whatever thread fires them,
 * outside every lock.
 */
#include "base/sync.h"

#include <condition_variable>
#include <cstdio>
#include <map>
#include <thread>

namespace vc {
namespace detail {

// ---- Event ------------------------------------------------------------------------------

bool Event::isSet() const {
  std::lock_guard<std::mutex> l(mu_);
  return set_;
}

// Flips set_ once and takes the callbacks out under the lock, then notifies waiters and runs each
// callback in id order with the lock released. A callback may therefore call addCallback or
// removeCallback on this event. A second call returns false and runs nothing.
bool Event::set() {
  std::map<uint64_t, std::function<void()>> cbs;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (set_) return false;
    set_ = true;
    cbs.swap(cbs_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : cbs) fn();
  return true;
}

// On an event that is already set, fn runs at once on the caller's thread and 0 is returned;
// removeCallback treats 0 as nothing to remove.
uint64_t Event::addCallback(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!set_) {
      uint64_t id = nextID_++;
      cbs_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Event::removeCallback(uint64_t id) {
  if (id == 0) return;
  // victim is declared before the lock guard, so it is destroyed after mu_ is released, and its
  // captures may run code that locks this event.
  std::function<void()> victim;  // destroyed outside the lock
  std::lock_guard<std::mutex> l(mu_);
  auto it = cbs_.find(id);
  if (it != cbs_.end()) {
    victim = std::move(it->second);
    cbs_.erase(it);
  }
}

bool Event::waitBlocking(std::optional<Duration> timeout) const {
  std::unique_lock<std::mutex> l(mu_);
  if (!timeout) {
    // The predicate forms wait out spurious wake-ups; the timed form returns whether set_ became
    // true in time.
    cv_.wait(l, [&] { return set_; });
    return true;
  }
  return cv_.wait_for(l, *timeout, [&] { return set_; });
}

size_t Event::pendingCallbacks() const {
  std::lock_guard<std::mutex> l(mu_);
  return cbs_.size();
}

// ---- process-wide timer thread ------------------------------------------------------------

// Pending timers in deadline order, run by one thread that sleeps until the earliest. Arming
// or cancelling a timer touches only the table: the thread is woken only when a timer comes
// due before the time it sleeps until, so the many time-outs that are armed and cancelled long
// before they are due (an open waiting for its acknowledgement, a dial, a request) cost no
// thread switch. A cancelled timer that was the earliest costs at most one wake, at its time.
struct Timer::State {
  std::function<void()> fn;
  // pos is empty once the timer has run or been removed; it is read and written only under the
  // service mutex.
  std::optional<std::multimap<SteadyTime, std::shared_ptr<State>>::iterator> pos;  // while pending
};

namespace {

class TimerService {
 public:
  static TimerService& get() {
    // Never destroyed: timers may be armed by static objects until the process ends.
    static TimerService* s = new TimerService();
    return *s;
  }

  void add(const std::shared_ptr<Timer::State>& st, SteadyTime at) {
    std::lock_guard<std::mutex> l(mu_);
    // Example: the thread sleeps until T+5s and a timer is armed for T+2s; sleepsUntil_ becomes
    // T+2s and one notify makes the thread recompute. A timer for T+9s causes no wake.
    st->pos = due_.emplace(at, st);
    if (at < sleepsUntil_) {
      sleepsUntil_ = at;  // one notification is enough until the thread looks again
      cv_.notify_one();
    }
  }

  // The callback of a timer taken out before it ran (destroyed outside the lock: it may own
  // objects whose destructors arm or cancel timers).
  std::function<void()> remove(const std::shared_ptr<Timer::State>& st) {
    std::lock_guard<std::mutex> l(mu_);
    // A timer that has already run or been removed has no pos, so a repeated cancel gets an empty
    // function.
    if (!st->pos) return {};
    due_.erase(*st->pos);
    st->pos.reset();
    return std::move(st->fn);
  }

 private:
  TimerService() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    // Holds mu_ except while a callback runs. Each turn either sleeps, with no limit when there
    // are no timers and otherwise until the earliest deadline, or takes the earliest due entry out
    // of due_. Because the entry leaves due_ before the unlock, remove() can no longer find it,
    // and cancelling a running timer does nothing.
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (due_.empty()) {
        sleepsUntil_ = SteadyTime::max();
        cv_.wait(l);
        continue;
      }
      auto it = due_.begin();
      if (it->first > std::chrono::steady_clock::now()) {
        // A copy: the entry may be cancelled (and freed) while the thread waits.
        const SteadyTime at = it->first;
        sleepsUntil_ = at;
        cv_.wait_until(l, at);
        continue;
      }
      sleepsUntil_ = SteadyTime::min();  // awake: timers armed meanwhile are seen next round
      std::shared_ptr<Timer::State> st = std::move(it->second);
      due_.erase(it);
      st->pos.reset();
      std::function<void()> fn = std::move(st->fn);
      l.unlock();
      fn();
      // The callback and its state are released before relocking, so destructors that arm or
      // cancel timers do not deadlock on mu_.
      fn = nullptr;
      st.reset();
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<SteadyTime, std::shared_ptr<Timer::State>> due_;
  SteadyTime sleepsUntil_ = SteadyTime::min();
};

}  // namespace

Timer Timer::after(Duration d, std::function<void()> fn) {
  Timer t;
  t.st_ = std::make_shared<State>();
  t.st_->fn = std::move(fn);
  const SteadyTime now = std::chrono::steady_clock::now();
  const auto left = SteadyTime::max() - now;  // a time-out too long to add is never due
  // Example: a zero or negative d is due now; a d too long to add to now is clamped to
  // SteadyTime::max().
  const SteadyTime at = d <= Duration::zero() ? now : d >= left ? SteadyTime::max() : now + std::chrono::duration_cast<SteadyTime::duration>(d);
  TimerService::get().add(t.st_, at);
  return t;
}

void Timer::cancel() {
  if (!st_) return;
  // The returned callback is destroyed here, after remove() has released the service lock.
  std::function<void()> fn = TimerService::get().remove(st_);
  st_.reset();
}

void DeadlineTimer::arm(SteadyTime at, std::function<void(uint64_t)> fn) {
  // Keeps only the earliest deadline; a later or equal one is ignored. Each new arming bumps gen_,
  // and the callback receives the generation it was armed with. Example: arm at T+5 (gen 1), then
  // at T+2 (gen 2); a firing of gen 1 already under way fails take().
  if (at_ && *at_ <= at) return;
  timer_.cancel();
  at_ = at;
  uint64_t gen = ++gen_;
  auto d = std::max<Duration>(std::chrono::duration_cast<Duration>(at - std::chrono::steady_clock::now()), Duration::zero());
  timer_ = Timer::after(d, [fn = std::move(fn), gen] { fn(gen); });
}

bool DeadlineTimer::take(uint64_t gen) {
  // Consumes the arming: after a true result at_ is empty, so a repeated take returns false and
  // the next arm starts fresh.
  if (!at_ || gen != gen_) return false;
  at_.reset();
  return true;
}

void DeadlineTimer::cancel() {
  timer_.cancel();
  at_.reset();
  // Bumping gen_ makes any firing already in progress fail take().
  ++gen_;
}

}  // namespace detail

// ---- Context ------------------------------------------------------------------------------

namespace {

class DeadlineError final : public ErrorBase {
 public:
  std::string message() const override { return "context deadline exceeded"; }
  // Reports a time-out, so timeout() treats a passed deadline as one.
  bool timeout() const override { return true; }
};

}  // namespace

const Error& errCanceled() {
  // Each of these is created once and returned by reference, so is() can match it by identity.
  static const Error e = newError("context canceled");
  return e;
}

const Error& errDeadlineExceeded() {
  static const Error e = makeError<DeadlineError>();
  return e;
}

// The shared state of one context. parent, ev, deadline and cancellable are set while the context
// is built and only read afterwards. The fields after mu change under that lock when the context
// ends.
struct Context::Impl {
  Impl() : ev(std::make_shared<detail::Event>()) {}
  ~Impl() {
    timer.cancel();
    // parentCB is 0 once end() has run, so an ended context does not touch its parent here.
    if (parent && parentCB) parent->ev->removeCallback(parentCB);
  }

  // Ends the context; returns false when it had ended already.
  bool end(Error e, Error c) {
    // Records err and cause (cause defaults to err), then detaches the timer and the parent
    // callback under the lock. They are cancelled outside it, and setting the event runs the
    // children's callbacks. Only the first call takes effect; a deadline firing after a cancel
    // returns false and leaves errCanceled in place.
    detail::Timer t;
    uint64_t cb;
    {
      std::lock_guard<std::mutex> l(mu);
      if (ended) return false;
      ended = true;
      err = std::move(e);
      cause = c ? std::move(c) : err;
      t = std::move(timer);
      cb = parentCB;
      parentCB = 0;
    }
    t.cancel();
    if (parent && cb) parent->ev->removeCallback(cb);
    ev->set();
    return true;
  }

  std::shared_ptr<Impl> parent;
  detail::EventPtr ev;
  std::optional<SteadyTime> deadline;
  bool cancellable = false;

  mutable std::mutex mu;
  uint64_t parentCB = 0;
  detail::Timer timer;
  bool ended = false;
  Error err;
  Error cause;
};

Context::Context() {
  // Every default Context shares one background Impl that is not cancellable and has no deadline,
  // so cancel() on it does nothing.
  static const std::shared_ptr<Impl> bg = std::make_shared<Impl>();
  impl_ = bg;
}

namespace {

std::shared_ptr<Context::Impl> newChild(const std::shared_ptr<Context::Impl>& parent) {
  // The child inherits the parent's deadline. The callback holds only a weak pointer, so a parent
  // does not keep its children alive, and pimpl stays valid because the child's parent field owns
  // it.
  auto child = std::make_shared<Context::Impl>();
  child->cancellable = true;
  child->parent = parent;
  child->deadline = parent->deadline;
  std::weak_ptr<Context::Impl> weak = child;
  auto pimpl = parent.get();
  uint64_t id = parent->ev->addCallback([weak, pimpl] {
    if (auto c = weak.lock()) {
      Error e, cause;
      {
        std::lock_guard<std::mutex> l(pimpl->mu);
        e = pimpl->err;
        cause = pimpl->cause;
      }
      c->end(e, cause);
    }
  });
  // addCallback ran the callback already when the parent had ended; then id is 0.
  bool ended;
  {
    std::lock_guard<std::mutex> l(child->mu);
    ended = child->ended;
    if (!ended) child->parentCB = id;
  }
  // When the child has already ended through the callback, parentCB stays 0 and this removal is
  // the only one made.
  if (ended) parent->ev->removeCallback(id);
  return child;
}

}  // namespace

Context Context::withCancel(const Context& parent) { return Context(newChild(parent.impl_)); }

Context Context::withDeadline(const Context& parent, SteadyTime deadline) {
  auto child = newChild(parent.impl_);
  // Example: with a parent deadline of T+1s and a requested T+5s, the child keeps T+1s and gets no
  // timer of its own.
  if (child->deadline && *child->deadline <= deadline) return Context(child);  // the parent's is sooner
  child->deadline = deadline;
  auto now = std::chrono::steady_clock::now();
  // A deadline already past ends the child at once with errDeadlineExceeded, and no timer is
  // armed.
  if (deadline <= now) {
    child->end(errDeadlineExceeded(), Error());
    return Context(child);
  }
  std::weak_ptr<Impl> weak = child;
  auto t = detail::Timer::after(deadline - now, [weak] {
    if (auto c = weak.lock()) c->end(errDeadlineExceeded(), Error());
  });
  bool ended;
  {
    std::lock_guard<std::mutex> l(child->mu);
    ended = child->ended;
    if (!ended) child->timer = t;
  }
  // If the timer fired before it could be stored, the context has already ended and the handle is
  // cancelled instead of kept.
  if (ended) t.cancel();
  return Context(child);
}

Context Context::withTimeout(const Context& parent, Duration d) {
  return withDeadline(parent, std::chrono::steady_clock::now() + d);
}

void Context::cancel(Error cause) const {
  if (!impl_->cancellable) return;
  // An empty cause becomes errCanceled inside end().
  impl_->end(errCanceled(), std::move(cause));
}

// The event is set only after err is written, so err() is non-empty once done() is true.
bool Context::done() const { return impl_->ev->isSet(); }

Error Context::err() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->err;
}

Error Context::cause() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->cause;
}

std::optional<SteadyTime> Context::deadline() const { return impl_->deadline; }

awaitable<void> Context::wait() const {
  std::vector<detail::EventPtr> evs{impl_->ev};
  co_await detail::asyncWaitAny(std::move(evs), asio::as_tuple(use_awaitable));
}

bool Context::waitBlocking(std::optional<Duration> timeout) const { return impl_->ev->waitBlocking(timeout); }

uint64_t Context::onDone(std::function<void()> fn) const { return impl_->ev->addCallback(std::move(fn)); }

void Context::removeOnDone(uint64_t id) const { impl_->ev->removeCallback(id); }

const detail::EventPtr& Context::event() const { return impl_->ev; }

// ---- waits --------------------------------------------------------------------------------

awaitable<bool> waitEvent(const Context& ctx, const detail::EventPtr& ev) {
  std::vector<detail::EventPtr> evs{ev, ctx.event()};
  auto [ec, idx] = co_await detail::asyncWaitAny(std::move(evs), asio::as_tuple(use_awaitable));
  // True only when ev fired first; index 1 is the context's event, and an error code counts as not
  // fired.
  co_return !ec && idx == 0;
}

awaitable<bool> sleepCtx(Context ctx, Duration d) {
  // A non-positive duration returns at once, true only while the context is still live.
  if (d <= Duration::zero()) co_return !ctx.done();
  if (ctx.done()) co_return false;
  auto ev = std::make_shared<detail::Event>();
  auto timer = detail::Timer::after(d, [ev] { ev->set(); });
  std::vector<detail::EventPtr> evs{ev, ctx.event()};
  auto [ec, idx] = co_await detail::asyncWaitAny(std::move(evs), asio::as_tuple(use_awaitable));
  // The timer is cancelled when the context wins, so its callback does not outlive the sleep.
  timer.cancel();
  co_return !ec && idx == 0;
}

awaitable<void> Notify::wait() const {
  std::vector<detail::EventPtr> evs{ev_};
  co_await detail::asyncWaitAny(std::move(evs), asio::as_tuple(use_awaitable));
}

// ---- WaitGroup ----------------------------------------------------------------------------

void WaitGroup::add(int n) {
  // Aborts on a negative count. zeroEvent creates the zero event lazily, and it is dropped when
  // counting restarts from 0, so each wait sees the event for the current round. When the count
  // returns to 0 the event is set outside the lock.
  detail::EventPtr fire;
  {
    std::lock_guard<std::mutex> l(mu_);
    int before = n_;
    n_ += n;
    if (n_ < 0) {
      std::fprintf(stderr, "WaitGroup: negative counter\n");
      std::abort();
    }
    if (before == 0 && n_ > 0) zero_.reset();
    if (n_ == 0 && before > 0 && zero_) fire = std::move(zero_);
  }
  if (fire) fire->set();
}

int WaitGroup::count() const {
  std::lock_guard<std::mutex> l(mu_);
  return n_;
}

detail::EventPtr WaitGroup::zeroEvent() {
  std::lock_guard<std::mutex> l(mu_);
  // A count of 0 gives no event, so wait() and waitBlocking return at once.
  if (n_ == 0) return nullptr;
  if (!zero_) zero_ = std::make_shared<detail::Event>();
  return zero_;
}

awaitable<void> WaitGroup::wait() {
  if (auto ev = zeroEvent()) {
    std::vector<detail::EventPtr> evs{ev};
    co_await detail::asyncWaitAny(std::move(evs), asio::as_tuple(use_awaitable));
  }
}

bool WaitGroup::waitBlocking(std::optional<Duration> timeout) {
  auto ev = zeroEvent();
  return !ev || ev->waitBlocking(timeout);
}

// ---- tasks --------------------------------------------------------------------------------

static void startTask(const asio::any_io_executor& ex, awaitable<void> task, WaitGroup* wg) {
  // The completion handler reports an exception on stderr instead of passing it on, and always
  // calls done(), balancing the add(1) made in spawn().
  asio::co_spawn(ex, std::move(task), [wg](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        std::fprintf(stderr, "task ended by an exception: %s\n", x.what());
      } catch (...) {
        std::fprintf(stderr, "task ended by an unknown exception\n");
      }
    }
    if (wg) wg->done();
  });
}

void spawn(const asio::any_io_executor& ex, awaitable<void> task, WaitGroup* wg) {
  // add(1) happens before posting, so a wait() started right after spawn() already counts the
  // task.
  if (wg) wg->add(1);
  // Posted, never started inline: a caller may hold locks that the task takes.
  asio::post(ex, [ex, wg, task = std::move(task)]() mutable { startTask(ex, std::move(task), wg); });
}


}  // namespace vc
