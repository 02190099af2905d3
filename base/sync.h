// The runtime primitives every task of the engine waits with: one-shot events, the
// cancellation Context (cause, deadline, children that end with their parent), WaitGroup,
// Notify, bounded queues and sleepCtx. Every wait is "the thing, or the end of a context";
// all of them are built on one operation, waitAny over events, so a stopped context ends
// every wait at once and no wake-up is lost.
//
// Waits complete on the executor associated with the completion handler (for coroutines:
// the coroutine's executor), never inline in the thread that fires the event.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio.hpp>

#include "base/errors.h"
#include "base/text.h"

namespace vc {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
template <class T>
using awaitable = asio::awaitable<T>;
using asio::use_awaitable;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace detail {

// A one-shot event with callbacks and blocking waits. Thread-safe.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  bool isSet() const;
  // Sets the event and runs its callbacks (outside the lock). False when already set.
  bool set();
  // Runs fn once when the event is set: at once (inline) when it is set already, and
  // then returns 0; otherwise returns an id for removeCallback.
  uint64_t addCallback(std::function<void()> fn);
  // Forgets a callback that has not run yet.
  void removeCallback(uint64_t id);
  // Blocks the calling thread until the event is set or the timeout passes.
  bool waitBlocking(std::optional<Duration> timeout = std::nullopt) const;
  size_t pendingCallbacks() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
  uint64_t nextID_ = 1;
  std::map<uint64_t, std::function<void()>> cbs_;
};

using EventPtr = std::shared_ptr<Event>;

template <class Handler>
class WaitAnyOp : public std::enable_shared_from_this<WaitAnyOp<Handler>> {
 public:
  WaitAnyOp(Handler h, std::vector<EventPtr> evs)
      : work_(asio::make_work_guard(asio::get_associated_executor(h))), h_(std::move(h)), evs_(std::move(evs)) {}

  void start() {
    auto slot = asio::get_associated_cancellation_slot(*h_);
    if (slot.is_connected()) {
      slot.assign([self = this->shared_from_this()](asio::cancellation_type) {
        self->finish(asio::error::operation_aborted, size_t(-1));
      });
    }
    ids_.assign(evs_.size(), 0);
    for (size_t i = 0; i < evs_.size(); i++) {
      uint64_t id = evs_[i]->addCallback([self = this->shared_from_this(), i] { self->finish({}, i); });
      bool finished;
      {
        std::lock_guard<std::mutex> l(mu_);
        ids_[i] = id;
        finished = !h_.has_value();
      }
      if (finished) {
        if (id) evs_[i]->removeCallback(id);
        break;
      }
    }
  }

 private:
  void finish(error_code ec, size_t index) {
    std::optional<Handler> h;
    std::vector<std::pair<EventPtr, uint64_t>> remove;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!h_) return;
      h.emplace(std::move(*h_));
      h_.reset();
      for (size_t k = 0; k < ids_.size(); k++)
        if (ids_[k] && k != index) remove.emplace_back(evs_[k], ids_[k]);
    }
    for (auto& [ev, id] : remove) ev->removeCallback(id);
    auto ex = asio::get_associated_executor(*h);
    // This guard outlives the post call itself: the handler may run and its io_context wind
    // down on another thread before post has returned here, and a context without work may be
    // destroyed while post still touches it.
    auto work = std::move(work_);
    asio::post(ex, [h = std::move(*h), ec, index, w = work]() mutable { std::move(h)(ec, index); });
  }

  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
  std::mutex mu_;
  std::optional<Handler> h_;
  std::vector<EventPtr> evs_;
  std::vector<uint64_t> ids_;
};

// Completes with (error_code, index of the first event found set). The error is
// operation_aborted when the wait itself is cancelled through its cancellation slot.
template <class Token>
auto asyncWaitAny(std::vector<EventPtr> evs, Token&& token) {
  return asio::async_initiate<Token, void(error_code, size_t)>(
      [](auto handler, std::vector<EventPtr> evs) {
        using H = decltype(handler);
        auto op = std::make_shared<WaitAnyOp<H>>(std::move(handler), std::move(evs));
        op->start();
      },
      token, std::move(evs));
}

// Runs fn after d on the process-wide timer thread unless cancelled first.
class Timer {
 public:
  Timer() = default;
  static Timer after(Duration d, std::function<void()> fn);
  void cancel();

  struct State;  // the timer thread's record of one pending timer

 private:
  std::shared_ptr<State> st_;
};

// A timer for a deadline that mostly moves later (an idle time-out pushed on every read or
// message). Arming for a time at or after the pending timer's keeps that timer; the owner,
// called early, looks again and arms for the rest. So a busy stream costs one timer per idle
// period instead of one per operation. Not locked: the owner calls it under its own lock, and
// in the callback takes that lock before asking take(gen).
class DeadlineTimer {
 public:
  // Runs fn(generation) at `at`, unless the pending timer fires no later.
  void arm(SteadyTime at, std::function<void(uint64_t)> fn);
  // From fn, under the owner's lock: true when gen is the pending timer, which then is no
  // longer pending; false for a timer replaced or cancelled meanwhile.
  bool take(uint64_t gen);
  void cancel();

 private:
  std::optional<SteadyTime> at_;
  uint64_t gen_ = 0;
  Timer timer_;
};

}  // namespace detail

// ---- Context ----------------------------------------------------------------------------

// "context canceled" and "context deadline exceeded" (the latter reports a time-out).
const Error& errCanceled();
const Error& errDeadlineExceeded();

// A node of the cancellation tree. Copies share one node. The default Context is the
// background context, which never ends.
class Context {
 public:
  Context();  // background
  static Context background() { return Context(); }
  // A child that ends when its parent ends or when cancel() is called on it.
  static Context withCancel(const Context& parent);
  static Context withDeadline(const Context& parent, SteadyTime deadline);
  static Context withTimeout(const Context& parent, Duration d);

  // Ends this context (and every child) with "context canceled" and the given cause
  // (the cause defaults to the error itself). Later calls do nothing.
  void cancel(Error cause = Error()) const;

  bool done() const;
  // Empty while live; errCanceled() or errDeadlineExceeded() once ended.
  Error err() const;
  // Why the context ended: the cause given to cancel, else err().
  Error cause() const;
  std::optional<SteadyTime> deadline() const;

  // Completes (error_code, size_t) when the context ends.
  template <class Token>
  auto asyncWait(Token&& token) const {
    return detail::asyncWaitAny({event()}, std::forward<Token>(token));
  }
  // Awaits the end of the context.
  awaitable<void> wait() const;
  // Blocks the calling thread; true when the context ended within the timeout.
  bool waitBlocking(std::optional<Duration> timeout = std::nullopt) const;
  // Runs fn once when the context ends (inline if it has ended already; then 0 is returned).
  uint64_t onDone(std::function<void()> fn) const;
  void removeOnDone(uint64_t id) const;

  const detail::EventPtr& event() const;
  bool operator==(const Context& o) const { return impl_ == o.impl_; }

  struct Impl;

 private:
  explicit Context(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Waits d or until ctx ends; true when the full wait passed. d <= 0 returns !ctx.done().
awaitable<bool> sleepCtx(Context ctx, Duration d);

// Waits until ev is set or ctx ends; true when ev was set.
awaitable<bool> waitEvent(const Context& ctx, const detail::EventPtr& ev);

// ---- Notify --------------------------------------------------------------------------------

// A one-shot notification. Copies share one notification.
class Notify {
 public:
  Notify() : ev_(std::make_shared<detail::Event>()) {}
  // Fires the notification; false when it had fired already.
  bool fire() const { return ev_->set(); }
  bool fired() const { return ev_->isSet(); }
  awaitable<void> wait() const;
  // Waits for the notification or the end of ctx; true when it fired.
  awaitable<bool> wait(const Context& ctx) const { return waitEvent(ctx, ev_); }
  bool waitBlocking(std::optional<Duration> timeout = std::nullopt) const { return ev_->waitBlocking(timeout); }
  const detail::EventPtr& event() const { return ev_; }

 private:
  detail::EventPtr ev_;
};

// ---- WaitGroup -----------------------------------------------------------------------------

// Counts running tasks; wait() ends when the count is zero. Reusable after it reaches zero.
class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void add(int n = 1);
  void done() { add(-1); }
  int count() const;
  awaitable<void> wait();
  bool waitBlocking(std::optional<Duration> timeout = std::nullopt);

 private:
  detail::EventPtr zeroEvent();
  mutable std::mutex mu_;
  int n_ = 0;
  detail::EventPtr zero_;
};

// ---- bounded queue -------------------------------------------------------------------------

// A FIFO with room for N items, for any number of producers and consumers.
template <class T>
class Queue {
 public:
  explicit Queue(size_t capacity) : cap_(capacity), changed_(std::make_shared<detail::Event>()) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Adds v unless the queue is full or closed; false means "full" (or closed).
  bool tryPut(T v) {
    detail::EventPtr ev;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_ || items_.size() >= cap_) return false;
      items_.push_back(std::move(v));
      ev = rotateLocked();
    }
    ev->set();
    return true;
  }

  // Waits for room; false when ctx ended or the queue was closed first.
  awaitable<bool> put(Context ctx, T v) {
    for (;;) {
      detail::EventPtr wait;
      detail::EventPtr fire;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (closed_) co_return false;
        if (items_.size() < cap_) {
          items_.push_back(std::move(v));
          fire = rotateLocked();
        } else {
          wait = changed_;
        }
      }
      if (fire) {
        fire->set();
        co_return true;
      }
      if (!co_await waitEvent(ctx, wait)) co_return false;
    }
  }

  std::optional<T> tryGet() {
    detail::EventPtr ev;
    std::optional<T> out;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
      ev = rotateLocked();
    }
    ev->set();
    return out;
  }

  // Waits for an item; nullopt when ctx ended first, or the queue is closed and empty.
  awaitable<std::optional<T>> get(Context ctx) {
    for (;;) {
      detail::EventPtr wait;
      detail::EventPtr fire;
      std::optional<T> out;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (!items_.empty()) {
          out.emplace(std::move(items_.front()));
          items_.pop_front();
          fire = rotateLocked();
        } else if (closed_) {
          co_return std::nullopt;
        } else {
          wait = changed_;
        }
      }
      if (fire) {
        fire->set();
        co_return out;
      }
      if (!co_await waitEvent(ctx, wait)) co_return std::nullopt;
    }
  }

  // Refuses further puts; waiting consumers drain what is left and then get nullopt.
  void close() {
    detail::EventPtr ev;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return;
      closed_ = true;
      ev = rotateLocked();
    }
    ev->set();
  }

  size_t size() const {
    std::lock_guard<std::mutex> l(mu_);
    return items_.size();
  }
  size_t capacity() const { return cap_; }

 private:
  // Swaps in a fresh change event and returns the old one, which the caller sets after
  // releasing the lock.
  detail::EventPtr rotateLocked() {
    auto old = std::move(changed_);
    changed_ = std::make_shared<detail::Event>();
    return old;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  bool closed_ = false;
  detail::EventPtr changed_;
};

// ---- tasks ---------------------------------------------------------------------------------

// Starts a detached task on ex. When wg is given, it counts the task until it ends. An
// exception escaping the task is reported on standard error and does not end the process.
void spawn(const asio::any_io_executor& ex, awaitable<void> task, WaitGroup* wg = nullptr);

}  // namespace vc
