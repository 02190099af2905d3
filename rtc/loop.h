// The one GLib main loop thread of the process that the WebRTC stack runs on.
//
// Threads: post() and runSync() may be called from any thread; addTicker() and removeTicker()
// only on the loop thread (wrap them in runSync elsewhere). The loop's own lock is taken only
// for the hand-over of posted work and is never held while that work runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// GLib's types, opaque here: only the libnice transport uses them.
struct _GMainContext;
struct _GMainLoop;
struct _GSource;

namespace vc::rtc {

class Loop {
 public:
  // The process's loop; it starts on first use and lives for the whole process.
  static Loop& get();

  // The GLib context the loop thread runs (for the libnice transport).
  _GMainContext* glibContext() const { return ctx_; }
  bool onThread() const { return std::this_thread::get_id() == tid_; }

  // Queues fn to run on the loop thread. The hand-over goes through our own lock, so the
  // function and what it captured are published to the loop thread in a way every tool sees.
  void post(std::function<void()> fn);

  // Periodic work of the connections, on the loop thread. One timer serves all of them, so
  // the loop wakes once per period however many connections there are (a timer of its own
  // for each woke the loop ten times a second per idle connection). Both calls on the loop
  // thread; a ticker removed while the others run is not called again.
  uint64_t addTicker(std::function<void()> fn);
  void removeTicker(uint64_t id);

  // Runs fn on the loop thread and waits for it (inline when already there).
  void runSync(const std::function<void()>& fn);

 private:
  Loop();
  void runQueued();
  void runTickers();

  _GMainContext* ctx_;
  _GMainLoop* loop_;
  std::thread thread_;
  std::mutex qmu_;
  std::deque<std::function<void()>> q_;
  bool scheduled_ = false;
  std::atomic<std::thread::id> tid_;
  std::map<uint64_t, std::shared_ptr<std::function<void()>>> tickers_;
  std::vector<uint64_t> tickIDs_;
  uint64_t nextTicker_ = 1;
  _GSource* tickSrc_ = nullptr;
};

}  // namespace vc::rtc
