#include "rtc/loop.h"

#include <glib.h>

#include <condition_variable>
#include <future>

namespace vc::rtc {

namespace {
constexpr guint kTickMs = 100;
}

Loop& Loop::get() {
  static Loop* l = new Loop();  // lives for the whole process
  return *l;
}

Loop::Loop() {
  ctx_ = g_main_context_new();
  loop_ = g_main_loop_new(ctx_, FALSE);
  std::promise<void> started;
  auto f = started.get_future();
  thread_ = std::thread([this, &started] {
    tid_ = std::this_thread::get_id();
    g_main_context_push_thread_default(ctx_);
    started.set_value();
    g_main_loop_run(loop_);
  });
  f.wait();
  thread_.detach();
}

void Loop::post(std::function<void()> fn) {
  bool schedule;
  {
    std::lock_guard<std::mutex> l(qmu_);
    q_.push_back(std::move(fn));
    schedule = !scheduled_;
    scheduled_ = true;
  }
  if (!schedule) return;
  GSource* s = g_idle_source_new();
  g_source_set_priority(s, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      s,
      [](gpointer p) -> gboolean {
        static_cast<Loop*>(p)->runQueued();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(s, ctx_);
  g_source_unref(s);
}

uint64_t Loop::addTicker(std::function<void()> fn) {
  uint64_t id = nextTicker_++;
  tickers_.emplace(id, std::make_shared<std::function<void()>>(std::move(fn)));
  if (!tickSrc_) {
    tickSrc_ = g_timeout_source_new(kTickMs);
    g_source_set_callback(
        tickSrc_,
        [](gpointer p) -> gboolean {
          static_cast<Loop*>(p)->runTickers();
          return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    g_source_attach(tickSrc_, ctx_);
  }
  return id;
}

void Loop::removeTicker(uint64_t id) {
  tickers_.erase(id);
  if (tickers_.empty() && tickSrc_) {
    g_source_destroy(tickSrc_);
    g_source_unref(tickSrc_);
    tickSrc_ = nullptr;
  }
}

void Loop::runSync(const std::function<void()>& fn) {
  if (onThread()) {
    fn();
    return;
  }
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

void Loop::runQueued() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard<std::mutex> l(qmu_);
    batch.swap(q_);
    scheduled_ = false;
  }
  for (auto& f : batch) f();
}

void Loop::runTickers() {
  tickIDs_.clear();
  for (auto& [id, fn] : tickers_) tickIDs_.push_back(id);
  for (uint64_t id : tickIDs_) {
    auto it = tickers_.find(id);
    if (it == tickers_.end()) continue;
    auto fn = it->second;  // the ticker may remove itself (a callback that closes)
    (*fn)();
  }
}

}  // namespace vc::rtc
