// The heartbeat on a session's "status" channel: status lines, pings, round-trip times and the
// liveness rule.
#include "pkg/heartbeat.h"

#include <charconv>
#include <cstdlib>

#include "pkg/app.h"
#include "pkg/pairs.h"
#include "pkg/session.h"
#include "rtc/loop.h"

namespace vc {

// ---- round-trip estimator -------------------------------------------------------------------

void rttStats::add(Duration s) {
  std::lock_guard<std::mutex> l(mu);
  v.last = s;
  if (v.samples == 0) {
    v.smoothed = s;
    v.variance = s / 2;
    v.min = s;
  } else {
    Duration diff = v.smoothed - s;
    if (diff < Duration::zero()) diff = -diff;
    v.variance = (3 * v.variance + diff) / 4;
    v.smoothed = (s + 7 * v.smoothed) / 8;
    if (s < v.min) v.min = s;
  }
  v.samples++;
}

rttStats::values rttStats::snapshot() const {
  std::lock_guard<std::mutex> l(mu);
  return v;
}

Duration livenessTimeoutFor(Duration statusTimeout, Duration interval, const rttStats::values& r) {
  Duration t = std::max(statusTimeout, 5 * interval);
  if (r.samples > 0) t = std::max(t, 8 * (r.smoothed + 4 * r.variance));
  return t;
}

// ---- session side ---------------------------------------------------------------------------

namespace {

std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) i++;
    size_t b = i;
    while (i < line.size() && !space(line[i])) i++;
    if (i > b) out.push_back(line.substr(b, i - b));
  }
  return out;
}

std::span<const uint8_t> bytesOf(const std::string& s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

constexpr size_t maxStatusLine = 65536;

}  // namespace

Duration session::heartbeatInterval() const {
  if (app->heartbeatInterval && *app->heartbeatInterval > Duration::zero()) return *app->heartbeatInterval;
  return std::chrono::seconds(1);
}

Duration session::livenessTimeout() const {
  Duration status = std::chrono::seconds(app->StatusDatachannelTimeout.value_or(12));
  return livenessTimeoutFor(status, heartbeatInterval(), rtt.snapshot());
}

std::shared_ptr<rtc::DataChannel> session::getStatusStream() {
  std::lock_guard<std::mutex> l(statusStreamLock);
  return statusStream;
}

std::shared_ptr<rtc::DataChannel> session::heartbeatReady() {
  auto st = getStatusStream();
  if (!st || iceState() != rtc::IceConnectionState::Connected) return nullptr;
  return st;
}

void session::updateLastCommandTime() { lastRx.store(Time::now().unixNano()); }

void session::noteRx(uint64_t n) {
  updateLastCommandTime();
  if (n == 0) return;
  bytesIn.fetch_add(n);
  app->bytesIn.fetch_add(n);
  if (pairSt) pairSt->addIn(n);
}

void session::startHeartbeat() {
  updateLastCommandTime();
  // The heartbeat runs where the status channel's messages arrive: on the peer connection's
  // loop (this is called from the channel's open, on that loop), so a received ping is answered
  // without a hand-off to another thread, and the ticks of every session of a loop share its
  // wake-ups. Called elsewhere, it runs on a strand of the engine's executor.
  asio::any_io_executor ex;
  if (rtc::Loop* l = rtc::Loop::current()) ex = l->executor();
  else ex = asio::make_strand(app->executor());
  spawnOn(ex, handleStatusCommands());
  if (cfg->Mode == "client" || peerV.load() >= 2) spawnOn(ex, pingLoop());
  spawnOn(ex, checkTimeoutLoop());
}

std::string session::nextPing() {
  std::lock_guard<std::mutex> l(hb.mu);
  return nextPingLocked();
}

std::string session::nextPingLocked() {
  hb.seq++;
  while (hb.sent.size() >= heartbeatState::maxSent) hb.sent.erase(hb.sent.begin());
  hb.sent[hb.seq] = std::chrono::steady_clock::now();
  return strf("ping %d\n", hb.seq);
}

std::string session::handleStatusLine(std::string_view line) {
  noteRx(0);
  auto f = fieldsOf(line);
  if (f.empty()) return "";
  if (f[0] == "ping") {
    if (f.size() >= 2) return "pong " + std::string(f[1]) + "\n" + pingWithPong();
    return cfg->Mode == "host" ? "pong\n" : "";
  }
  if (f[0] == "pong") {
    auto now = std::chrono::steady_clock::now();
    if (f.size() == 1) {
      std::optional<SteadyTime> sent;
      {
        std::lock_guard<std::mutex> l(hb.mu);
        sent = hb.lastPing;
        hb.lastPing.reset();
      }
      if (sent) rtt.add(now - *sent);
      return "";
    }
    uint64_t seq = 0;
    auto tok = f[1];
    auto [end, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), seq, 10);
    if (ec != std::errc() || end != tok.data() + tok.size()) return "";
    std::optional<SteadyTime> sent;
    {
      std::lock_guard<std::mutex> l(hb.mu);
      if (auto it = hb.sent.find(seq); it != hb.sent.end()) {
        sent = it->second;
        hb.sent.erase(it);
      }
    }
    if (sent) rtt.add(now - *sent);
  }
  return "";
}

std::string session::pingWithPong() {
  if (isOfferer() || peerV.load() < 2) return "";
  const Duration H = heartbeatInterval();
  auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> l(hb.mu);
  if (!hb.due || (hb.withPong && now - *hb.withPong < H / 2)) return "";
  hb.withPong = now;
  hb.pingsWithPong++;
  hb.due = now + H + rtc::kCoarseStep;
  return nextPingLocked();
}

awaitable<bool> session::handleStatusLineAndReply(const std::shared_ptr<rtc::DataChannel>& st, std::string_view line) {
  if (ctx.done()) co_return false;
  std::string reply = handleStatusLine(line);
  int64_t now = Time::now().unixNano();
  if (now - lastTableLog.load() > int64_t(30'000'000'000)) {
    lastTableLog.store(now);
    logConnection();
  }
  if (!reply.empty()) {
    if (co_await st->write(bytesOf(reply))) co_return false;
  }
  co_return true;
}

awaitable<void> session::handleStatusCommands() {
  auto st = getStatusStream();
  if (!st) co_return;
  // Status messages are short lines: a small buffer, grown for the one read of a message that
  // does not fit (it stays queued in the channel meanwhile) and shrunk again after it, so an
  // idle session does not hold a buffer of the largest message size.
  constexpr size_t smallBuffer = 4096;
  std::vector<uint8_t> buf(smallBuffer);
  std::string pending;
  for (bool more = true; more;) {
    if (buf.size() > smallBuffer) {
      buf.resize(smallBuffer);
      buf.shrink_to_fit();
    }
    auto r = co_await st->read(std::span<uint8_t>(buf));
    if (r.err == rtc::errShortBuffer() && buf.size() < rtc::DataChannel::maxMessageSize()) {
      buf.resize(rtc::DataChannel::maxMessageSize());
      r = co_await st->read(std::span<uint8_t>(buf));
    }
    if (r.n > 0) {
      pending.append(reinterpret_cast<const char*>(buf.data()), r.n);
      size_t start = 0;
      for (size_t nl; more && (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (nl - start + 1 > maxStatusLine) {
          more = false;
          break;
        }
        std::string_view line(pending.data() + start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!co_await handleStatusLineAndReply(st, line)) more = false;
      }
      pending.erase(0, start);
      if (pending.size() >= maxStatusLine) more = false;
    }
    if (more && r.err) {
      if (is(r.err, rtc::errEOF()) && !pending.empty()) {
        std::string_view line(pending);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        co_await handleStatusLineAndReply(st, line);
      }
      more = false;
    }
  }
  st->close();
}

namespace {

// The timer of a heartbeat task, on the task's own executor (a loop, or a strand): its wait
// ends when the session's context ends.
class beatTimer {
 public:
  beatTimer(const asio::any_io_executor& ex, const Context& ctx)
      : t_(std::make_shared<asio::steady_timer>(ex)), ctx_(ctx) {
    // Posted to the timer's executor, where the waiting task runs: the cancel cannot slip in
    // between the task's look at the context and the start of its wait.
    id_ = ctx_.onDone([t = t_, ex] { asio::post(ex, [t] { t->cancel(); }); });
  }
  ~beatTimer() { ctx_.removeOnDone(id_); }
  beatTimer(const beatTimer&) = delete;
  beatTimer& operator=(const beatTimer&) = delete;

  // Waits for the next tick, H after the last one was due; false once the context ended. The
  // tick fires at the next step of the coarse grid after its due time, so the ticks of all
  // sessions on one thread share wake-ups; a thread that ran late does not bunch up ticks.
  awaitable<bool> next(Duration H) {
    advance(H);
    return wait(H);
  }
  // The two halves of next(): the due time of the next tick, and the wait for it.
  SteadyTime advance(Duration H) {
    auto now = std::chrono::steady_clock::now();
    due_ = due_ ? *due_ + H : now + H;
    if (*due_ < now) *due_ = now;
    return *due_;
  }
  awaitable<bool> wait(Duration H) {
    if (ctx_.done()) co_return false;
    t_->expires_at(rtc::coarseDeadline(*due_, std::min<Duration>(rtc::kCoarseStep, H / 4)));
    auto [ec] = co_await t_->async_wait(asio::as_tuple(use_awaitable));
    co_return !ec && !ctx_.done();
  }
  // The next tick is due H after t.
  void restartFrom(SteadyTime t) { due_ = t; }

 private:
  std::shared_ptr<asio::steady_timer> t_;
  Context ctx_;
  uint64_t id_ = 0;
  std::optional<SteadyTime> due_;
};

}  // namespace

awaitable<void> session::pingLoop() {
  const Duration H = heartbeatInterval();
  beatTimer timer(co_await asio::this_coro::executor, ctx);
  struct unpublish {
    heartbeatState& hb;
    ~unpublish() {
      std::lock_guard<std::mutex> l(hb.mu);
      hb.due.reset();
    }
  } unpublishDue{hb};
  std::optional<SteadyTime> due;  // of the tick waited for
  for (;;) {
    {
      std::lock_guard<std::mutex> l(hb.mu);
      // A ping that went with a pong set the next one's time: the ticks follow it.
      if (due && hb.due != due) timer.restartFrom(*hb.due - H);
      due = timer.advance(H);
      hb.due = due;
    }
    if (!co_await timer.wait(H)) co_return;
    {
      // Nothing to send when a ping went with a pong during the wait.
      std::lock_guard<std::mutex> l(hb.mu);
      if (hb.due != due) continue;
    }
    auto st = heartbeatReady();
    if (!st) continue;
    std::string line;
    if (peerV.load() >= 2) {
      line = nextPing();
    } else {
      {
        std::lock_guard<std::mutex> l(hb.mu);
        hb.lastPing = std::chrono::steady_clock::now();
      }
      line = "ping\n";
    }
    if (Error e = co_await st->write(bytesOf(line))) {
      if (ctx.done()) co_return;
      app->debug("%s failed to write ping to stream: %v", name(), e);
    }
  }
}

awaitable<void> session::checkTimeoutLoop() {
  const Duration H = heartbeatInterval();
  beatTimer timer(co_await asio::this_coro::executor, ctx);
  while (co_await timer.next(H)) {
    int64_t now = Time::now().unixNano();
    if (!heartbeatReady() || degraded.load()) {
      lastRx.store(now);
      continue;
    }
    int64_t last = lastRx.load();
    if (last == 0) {
      lastRx.store(now);
      continue;
    }
    Duration elapsed(now - last);
    if (elapsed > livenessTimeout()) {
      Error why = errorf("%w: nothing received for %s (streams active: %d)", errHeartbeatTimeout(),
                         roundDuration(elapsed, std::chrono::milliseconds(1)), getCountLiveConnection());
      // Closing reaches the engine (live registry, callbacks): on its executor, not the loop's.
      asio::post(app->executor(), [self = shared_from_this(), why] { self->close(why); });
      co_return;
    }
  }
}

}  // namespace vc
