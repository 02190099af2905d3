#include "rtc/loop.h"

#include <boost/asio/post.hpp>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>

namespace vc::rtc {

namespace {

constexpr auto kTickPeriod = std::chrono::milliseconds(100);
constexpr auto kSlowTickPeriod = std::chrono::seconds(1);
constexpr size_t kMaxLoops = 256;

thread_local Loop* tlsLoop = nullptr;

size_t configuredPoolSize() {
  if (const char* v = getenv("VC_RTC_LOOPS")) {
    char* end = nullptr;
    long n = strtol(v, &end, 10);
    if (end != v && *end == 0 && n >= 1 && n <= long(kMaxLoops)) return size_t(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : std::min<size_t>(n, kMaxLoops);
}

struct Pool {
  std::mutex mu;
  std::vector<Loop*> loops;  // made on first use, never freed
  size_t next = 0;
};

Pool& pool() {
  static Pool* p = new Pool();
  return *p;
}

}  // namespace

// The loops are reached through these two only; a loop's thread is detached and runs until
// the process ends.
Loop& Loop::get() {
  Pool& p = pool();
  std::lock_guard<std::mutex> l(p.mu);
  if (p.loops.empty()) p.loops.push_back(new Loop(0));
  return *p.loops[0];
}

Loop& Loop::pick() {
  static const size_t n = configuredPoolSize();
  Pool& p = pool();
  std::lock_guard<std::mutex> l(p.mu);
  size_t i = p.next++ % n;
  while (p.loops.size() <= i) p.loops.push_back(new Loop(p.loops.size()));
  return *p.loops[i];
}

size_t Loop::poolSize() {
  static const size_t n = configuredPoolSize();
  return n;
}

Loop* Loop::current() { return tlsLoop; }

Loop::Loop(size_t index) : index_(index), guard_(boost::asio::make_work_guard(ctx_)) {
  std::promise<void> started;
  auto f = started.get_future();
  thread_ = std::thread([this, &started] {
    tlsLoop = this;
    started.set_value();
    ctx_.run();
  });
  f.wait();
  thread_.detach();
}

void Loop::post(std::function<void()> fn) { boost::asio::post(ctx_, std::move(fn)); }

void Loop::runSync(const std::function<void()>& fn) {
  if (onThread()) {
    fn();
    return;
  }
  if (Loop* other = current()) {
    fprintf(stderr, "rtc: loop %zu waits for loop %zu (Loop::runSync from another loop's thread)\n", other->index_,
            index_);
    abort();
  }
  postAndWait([this](std::function<void()> f) { post(std::move(f)); }, fn);
}

void postAndWait(const std::function<void(std::function<void()>)>& post, const std::function<void()>& fn) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  post([&] {
    fn();
    std::lock_guard<std::mutex> l(m);
    done = true;
    cv.notify_one();
  });
  std::unique_lock<std::mutex> l(m);
  cv.wait(l, [&] { return done; });
}

uint64_t Loop::addTicker(std::function<void()> fn, Rate rate) {
  uint64_t id = nextTicker_++;
  Tickers& t = tickers(rate);
  t.fns.emplace(id, std::make_shared<std::function<void()>>(std::move(fn)));
  rateOf_.emplace(id, rate);
  if (!t.ticking) {
    t.ticking = true;
    armTicker(rate);
  }
  return id;
}

void Loop::removeTicker(uint64_t id) {
  auto r = rateOf_.find(id);
  if (r == rateOf_.end()) return;
  Tickers& t = tickers(r->second);
  rateOf_.erase(r);
  t.fns.erase(id);
  if (t.fns.empty() && t.ticking) {
    t.ticking = false;
    t.gen++;
    t.timer.cancel();
  }
}

void Loop::armTicker(Rate rate) {
  Tickers& t = tickers(rate);
  uint64_t gen = ++t.gen;
  // The slow ticks fall on the coarse grid, with the other timers that may run late.
  if (rate == Rate::Fast)
    t.timer.expires_after(kTickPeriod);
  else
    t.timer.expires_at(coarseDeadline(std::chrono::steady_clock::now() + kSlowTickPeriod));
  t.timer.async_wait([this, rate, gen](const boost::system::error_code& ec) {
    if (!ec) runTickers(rate, gen);
  });
}

void Loop::runTickers(Rate rate, uint64_t gen) {
  Tickers& t = tickers(rate);
  if (gen != t.gen) return;  // stopped (or stopped and started again) since armed
  tickWakeups_.fetch_add(1, std::memory_order_relaxed);
  tickIDs_.clear();
  for (auto& [id, fn] : t.fns) tickIDs_.push_back(id);
  // A ticker may add or remove tickers of either rate (a connection moving between them): each
  // is looked up again before its call.
  for (uint64_t id : tickIDs_) {
    auto it = t.fns.find(id);
    if (it == t.fns.end()) continue;
    auto fn = it->second;  // the ticker may remove itself (a callback that closes)
    (*fn)();
  }
  if (gen == t.gen && t.ticking) armTicker(rate);  // a ticker may have stopped and restarted it
}

std::chrono::steady_clock::time_point coarseDeadline(std::chrono::steady_clock::time_point t,
                                                     std::chrono::nanoseconds step) {
  if (step.count() <= 1) return t;
  auto rest = t.time_since_epoch() % step;
  if (rest.count() == 0) return t;
  return t + std::chrono::duration_cast<std::chrono::steady_clock::duration>(step - rest);
}

}  // namespace vc::rtc
