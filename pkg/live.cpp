// The registry of live sessions, by the listen address of their endpoint.
#include "pkg/live.h"

#include <algorithm>

#include "pkg/app.h"
#include "pkg/session.h"

namespace vc {

// Registers s under its endpoint's listen address unless its context is already done or it is
// listed there already. The first session in the whole registry emits status 1, "Connected", when
// a callback is set. The current liveChanged notifier is swapped for a fresh one under the lock
// and fired after the lock is released, so every waiter that captured it wakes and retries.
void App::addLive(const std::shared_ptr<session>& s) {
  std::shared_ptr<vc::CoreCallback> cb;
  Notify fire;
  {
    std::lock_guard<std::mutex> l(liveMu);
    if (s->ctx.done()) return;
    auto& set = live[s->cfg->ListenTCPAddr];
    for (const auto& x : set.list)
      if (x == s) return;
    if (liveTotal == 0 && CoreCallback) CoreCallback->OnEmitStatus(1, "Connected");
    set.list.push_back(s);
    liveTotal++;
    fire = liveChanged;
    liveChanged = Notify();
  }
  fire.fire();
}

// Unregisters s by pointer. An address left with no sessions is erased; otherwise a rotation index
// past the shortened list wraps to 0. Dropping the last session in the registry emits status 2,
// "Disconnected".
void App::removeLive(const session* s) {
  std::lock_guard<std::mutex> l(liveMu);
  auto it = live.find(s->cfg->ListenTCPAddr);
  if (it == live.end()) return;
  auto& list = it->second.list;
  auto pos = std::find_if(list.begin(), list.end(), [s](const auto& x) { return x.get() == s; });
  if (pos == list.end()) return;
  list.erase(pos);
  if (list.empty()) {
    live.erase(it);
  } else if (it->second.next >= list.size()) {
    it->second.next = 0;
  }
  if (liveTotal-- == 1 && CoreCallback) CoreCallback->OnEmitStatus(2, "Disconnected");
}

void App::notifyLive() {
  Notify fire;
  {
    std::lock_guard<std::mutex> l(liveMu);
    fire = liveChanged;
    liveChanged = Notify();
  }
  fire.fire();
}

std::vector<std::shared_ptr<session>> App::liveSnapshot(const std::string& addr) {
  std::lock_guard<std::mutex> l(liveMu);
  auto it = live.find(addr);
  if (it == live.end()) return {};
  return it->second.list;
}

const Error& errNoLiveSession() {
  static const Error e = newError("no live session");
  return e;
}

// ---- placement ---------------------------------------------------------------------------------

bool liveScore::betterThan(const liveScore& o) const {
  if (congested != o.congested) return !congested;
  if (load != o.load) return load < o.load;
  // Round trips count only when both are known. Example: 30 ms against 40 ms gives a threshold of
  // max(2 ms, 3 ms) = 3 ms; the 10 ms gap exceeds it, so the 30 ms session is better.
  if (rtt > Duration::zero() && o.rtt > Duration::zero()) {
    Duration lo = std::min(rtt, o.rtt);
    Duration threshold = std::max(Duration(2ms), Duration(lo.count() / 10));
    Duration diff = rtt > o.rtt ? rtt - o.rtt : o.rtt - rtt;
    return diff > threshold && rtt < o.rtt;
  }
  return false;
}

liveScore placementScore(session& s, uint64_t high) {
  liveScore sc;
  sc.congested = s.bufferedAmount() >= high;
  sc.load = s.getCountLiveConnection() + s.opening.load();
  auto r = s.rtt.snapshot();
  sc.rtt = r.samples > 0 ? r.smoothed : Duration::zero();
  return sc;
}

// The caller holds liveMu. The scan starts at the rotation index and keeps only a strictly better
// score, so among equal sessions the first in rotation order wins and successive picks walk round
// the list. Done and degraded sessions are skipped. The winner's opening count is raised, so the
// next placement already counts it as loaded.
std::shared_ptr<session> App::nextLiveLocked(const std::string& addr) {
  auto it = live.find(addr);
  if (it == live.end() || it->second.list.empty()) return nullptr;
  liveSet& set = it->second;
  const uint64_t high = BufferedAmountHigh ? BufferedAmountHigh : defaultBufferedAmountHigh;
  const size_t n = set.list.size();
  size_t bestPos = n;
  liveScore best;
  for (size_t i = 0; i < n; i++) {
    size_t pos = (i + set.next) % n;
    session& s = *set.list[pos];
    if (s.ctx.done() || s.degraded.load()) continue;
    liveScore sc = placementScore(s, high);
    if (bestPos == n || sc.betterThan(best)) {
      best = sc;
      bestPos = pos;
    }
  }
  if (bestPos == n) return nullptr;
  set.next = (bestPos + 1) % n;
  set.list[bestPos]->opening.fetch_add(1);
  return set.list[bestPos];
}

awaitable<std::pair<std::shared_ptr<session>, Error>> App::waitLive(Context ctx, std::string addr, Duration wait) {
  Notify expired;
  auto timer = detail::Timer::after(wait, [expired] { expired.fire(); });
  for (;;) {
    Notify changed;
    {
      std::lock_guard<std::mutex> l(liveMu);
      if (auto s = nextLiveLocked(addr)) {
        timer.cancel();
        co_return std::pair{s, Error()};
      }
      // Captured before the lock is released: an addLive after that point fires this very
      // notifier, so no change between the check and the wait is missed.
      changed = liveChanged;
    }
    std::vector<detail::EventPtr> events{changed.event(), ctx.event(), expired.event()};
    auto [ec, which] = co_await detail::asyncWaitAny(std::move(events), asio::as_tuple(use_awaitable));
    if (which == 0 && !ec) continue;
    timer.cancel();
    if (which == 2) co_return std::pair{nullptr, errNoLiveSession()};
    co_return std::pair{nullptr, ctx.err() ? ctx.err() : errCanceled()};
  }
}

}  // namespace vc
