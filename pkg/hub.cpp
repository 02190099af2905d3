/*
 * Runs one mailbox poller per (signaling URL, own wire id) key and routes each polled signal to
 * the router registered for its sender, parking it when there is none. joinHub finds or creates
 * the hub under App::hubMu and registers the router. The returned leave function unregisters it;
 * when no router is left, it marks the hub closing and cancels the poller. A hub that replaces a
 * closing one polls only after its predecessor's done fires, and each poller removes its own
 * registry entry when it ends.
 */
#include "pkg/hub.h"

#include "pkg/app.h"
#include "pkg/backoff.h"
#include "pkg/router.h"

namespace vc {

mailboxHub::mailboxHub(App& app, hubKey k) : a(&app), key(std::move(k)) {}

void mailboxHub::add(const std::shared_ptr<router>& r) {
  const std::string& peer = r->c->PeerID;
  std::vector<Signal> handOver;
  {
    std::lock_guard<std::mutex> l(mu);
    if (auto it = routers.find(peer); it != routers.end() && it->second != r)
      a->warn("mailbox %s: a second Config for peer %s replaces the first", escapeControl(id()), escapeControl(peer));
    routers[peer] = r;
    SteadyTime t = now();
    std::deque<parkedSignal> keep;
    for (auto& p : parked) {
      // Expired entries are dropped in this same pass rather than kept.
      if (t - p.at > parkTime) continue;
      if (p.sig.From == peer) {
        handOver.push_back(std::move(p.sig));
      } else {
        keep.push_back(std::move(p));
      }
    }
    parked.swap(keep);
  }
  for (const auto& sig : handOver) {
    a->debug("mailbox %s: handing over a parked %s signal from %s", escapeControl(id()), escapeControl(sig.Type),
             escapeControl(peer));
    r->dispatch(sig);
  }
}

bool mailboxHub::remove(const std::shared_ptr<router>& r) {
  std::lock_guard<std::mutex> l(mu);
  // A router that add already replaced leaves the newer registration for that peer untouched.
  if (auto it = routers.find(r->c->PeerID); it != routers.end() && it->second == r) routers.erase(it);
  return routers.empty();
}

bool mailboxHub::isClosing() {
  std::lock_guard<std::mutex> l(mu);
  return closing;
}

void mailboxHub::setClosing() {
  std::lock_guard<std::mutex> l(mu);
  closing = true;
}

size_t mailboxHub::parkedCount() {
  std::lock_guard<std::mutex> l(mu);
  return parked.size();
}

awaitable<void> mailboxHub::run(Context c) {
  backoff bo(std::chrono::milliseconds(200), std::chrono::seconds(10));
  bool refusalLogged = false;
  while (!c.done()) {
    auto [sig, err] = co_await pollMailbox(*a, c, key.first, key.second);
    if (err) {
      if (c.done() || is(err, errCanceled())) break;
      // The backoff is bounded by 200 ms and 10 s and is reset after every successful poll.
      Duration d = signalingRetryDelay(err, bo.next());
      // A rejected token is logged only once per run of failures; a successful poll clears
      // refusalLogged so a later rejection is logged again.
      if (is(err, errTokenRejected()) && !refusalLogged) {
        Duration shown = std::chrono::round<std::chrono::seconds>(d);
        a->logAt(a->AgentMode ? LevelWarn : LevelError, "mailbox %s: %s; retrying in %s", escapeControl(id()),
                 escapeControl(err.message()), shown);
        refusalLogged = true;
      }
      if (!co_await sleepCtx(c, d)) break;
      continue;
    }
    bo.reset();
    refusalLogged = false;
    dispatch(sig);
  }
}

void mailboxHub::dispatch(const Signal& sig) {
  if (sig.Type.empty()) return;
  std::shared_ptr<router> r;
  {
    std::lock_guard<std::mutex> l(mu);
    // A server revoke names no peer, so it goes to the router with the smallest peer id, which is
    // the map's first entry.
    if (sig.Type == "revoke" && sig.From == "_server") {
      if (!routers.empty()) r = routers.begin()->second;
    } else if (auto it = routers.find(sig.From); it != routers.end()) {
      r = it->second;
    }
    if (!r) {
      parkLocked(sig);
      return;
    }
  }
  r->dispatch(sig);
}

void mailboxHub::dropExpiredLocked(SteadyTime t) {
  while (!parked.empty() && t - parked.front().at > parkTime) parked.pop_front();
}

void mailboxHub::parkLocked(const Signal& sig) {
  // Revokes are never parked, so a revoke that arrives while no router is registered is dropped.
  if (sig.Type == "revoke") return;
  // Type and From are the server's (or a peer's) words: escaped, they stay on this line.
  a->debug("mailbox %s: parking a %s signal from %s (no pair for it yet)", escapeControl(id()), escapeControl(sig.Type),
           escapeControl(sig.From));
  SteadyTime t = now();
  dropExpiredLocked(t);
  while (parked.size() >= maxParked) parked.pop_front();
  parked.push_back(parkedSignal{sig, t});
}

// ---- joining and leaving -------------------------------------------------------------------

namespace {

awaitable<void> pollerTask(App* a, std::shared_ptr<mailboxHub> h) {
  bool live = true;
  // A replaced hub of the same mailbox polls no longer once this one starts.
  if (h->predecessorDone) live = co_await h->predecessorDone->wait(h->ctx);
  if (live) co_await h->run(h->ctx);
  h->done.fire();
  std::lock_guard<std::mutex> l(a->hubMu);
  // The entry is erased only if it still points at this hub, because a successor may already
  // occupy the key.
  if (auto it = a->hubs.find(h->key); it != a->hubs.end() && it->second == h) a->hubs.erase(it);
}

}  // namespace

std::function<void()> App::joinHub(const Context& ctx, const std::shared_ptr<router>& r) {
  r->setCtx(ctx);
  hubKey key{r->c->SigBaseURL, r->c->ClientID};
  std::shared_ptr<mailboxHub> h;
  {
    std::lock_guard<std::mutex> l(hubMu);
    std::optional<Notify> before;
    if (auto it = hubs.find(key); it != hubs.end()) {
      // The closing hub leaves the registry at once, so the new hub can take its key and chain
      // onto its done.
      if (it->second->isClosing()) {
        // The closing hub's poller is ending; its successor waits for it before polling.
        before = it->second->done;
        hubs.erase(it);
      } else {
        h = it->second;
      }
    }
    if (!h) {
      h = std::make_shared<mailboxHub>(*this, key);
      h->predecessorDone = before;
      h->ctx = Context::withCancel(engineContext());
      hubs[key] = h;
      spawnTask(pollerTask(this, h));
    }
    // Registration happens under hubMu, so leaveHub cannot close the hub between the lookup and
    // add.
    h->add(r);
  }
  return [this, h, r] { leaveHub(*this, h, r); };
}

void leaveHub(App& a, const std::shared_ptr<mailboxHub>& h, const std::shared_ptr<router>& r) {
  // The poller removes the hub from the registry once it has ended; a later join of the same
  // mailbox makes a fresh hub that starts polling after that.
  std::lock_guard<std::mutex> l(a.hubMu);
  // This runs under hubMu, so a concurrent joinHub sees the closing flag set before it reuses the
  // hub.
  if (h->remove(r)) {
    h->setClosing();
    h->cancel();
  }
}

}  // namespace vc
