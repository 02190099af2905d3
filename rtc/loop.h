// The event loops the WebRTC stack runs on: a small pool of threads, each with an asio
// io_context of its own. Every peer connection is pinned to one loop (pick()) for its whole
// life; its ICE agent, sockets, DTLS and SCTP input, ticks and callbacks all run there.
//
// Threads: post() may be called from any thread. runSync() may be called from any thread
// except another loop's (see there). addTicker() and removeTicker() only on the loop's own
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace vc::rtc {

class Loop {
 public:
  // The loops live for the whole process; each starts on first use.
  // The first loop of the pool.
  static Loop& get();
  // A loop of the pool, round robin. The pool has one loop per core, or VC_RTC_LOOPS (read
  // once) when that is set to a number from 1 to 256.
  static Loop& pick();
  static size_t poolSize();
  // The loop whose thread the caller is on, or null.
  static Loop* current();

  // Work given to this executor (handlers of sockets and timers made on it included) runs on
  // the loop's thread.
  boost::asio::any_io_executor executor() { return ctx_.get_executor(); }
  bool onThread() const { return current() == this; }
  size_t index() const { return index_; }

  // Queues fn to run on the loop thread, after what was queued before it.
  void post(std::function<void()> fn);

  // Runs fn on the loop thread and waits for it (inline when already there). A wait of one
  // loop for another is how two loops hang each other (A waits for B while B waits for A),
  // so a call from another loop's thread is a fault: it aborts with a message rather than
  // risk the hang. Work on a loop that needs another loop posts to it instead.
  void runSync(const std::function<void()>& fn);

  // Periodic work of the connections, on the loop thread: every 100 ms (Fast) or every second
  // (Slow, for connections with nothing under way). One timer per rate serves all of them, so
  // the loop wakes once per period however many connections there are, and not at all for a
  // rate none is registered at. Both calls on the loop thread; a ticker removed while the
  // others run is not called again.
  enum class Rate { Fast, Slow };
  uint64_t addTicker(std::function<void()> fn, Rate rate = Rate::Fast);
  void removeTicker(uint64_t id);

  // Periodic timer wake-ups so far (for benchmarks and tests).
  uint64_t tickWakeups() const { return tickWakeups_.load(std::memory_order_relaxed); }

 private:
  struct Tickers {
    explicit Tickers(boost::asio::io_context& ctx) : timer(ctx) {}
    boost::asio::steady_timer timer;
    std::map<uint64_t, std::shared_ptr<std::function<void()>>> fns;
    uint64_t gen = 0;  // bumped whenever the timer is armed or stopped
    bool ticking = false;
  };
  explicit Loop(size_t index);
  Tickers& tickers(Rate r) { return r == Rate::Fast ? fast_ : slow_; }
  void armTicker(Rate r);
  void runTickers(Rate r, uint64_t gen);

  const size_t index_;
  boost::asio::io_context ctx_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
  Tickers fast_{ctx_}, slow_{ctx_};
  std::map<uint64_t, Rate> rateOf_;
  std::vector<uint64_t> tickIDs_;
  uint64_t nextTicker_ = 1;
  std::atomic<uint64_t> tickWakeups_{0};
};

// Timers that may run a little late share wake-ups: t rounded up to the next multiple of step
// on the steady clock. Deadlines of many connections that fall within one step then expire
// together, and their thread wakes once for all of them. The steady clock is the machine's
// monotonic clock, the same in every process: two engines on one host (the two ends of a
// loopback pair, or many pairs) fire on the same steps too, so a ping and its pong, and the
// acknowledgements of both, are handled in the same few wake-ups instead of each its own.
constexpr std::chrono::milliseconds kCoarseStep{250};
std::chrono::steady_clock::time_point coarseDeadline(std::chrono::steady_clock::time_point t,
                                                     std::chrono::nanoseconds step = kCoarseStep);

// Hands fn to post (which queues it for another thread) and waits until it has run there.
void postAndWait(const std::function<void(std::function<void()>)>& post, const std::function<void()>& fn);

}  // namespace vc::rtc
