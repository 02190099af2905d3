/*
 * Routes signals for one endpoint and holds offers until a session is ready for them. The state
 * shared under mu is cur (the live session) and pending (the latest offer waiting to be taken).
 * Signals go through dispatch into the on* handlers. Those handlers fill pending and wake
 * acceptOffer through notify, or pass the signal to cur. The handlers close sessions with the
 * fixed errors defined here. On the App side, the routers are kept in a set so that a server
 * "revoke" reaches every endpoint through revokeIfMatches.
 */
#include "pkg/router.h"

#include "pkg/app.h"
#include "pkg/session.h"

namespace vc {

const Error& errPeerRestarted() {
  static const Error e = newError("peer restarted (new session offered)");
  return e;
}

const Error& errPeerNoSession() {
  static const Error e = newError("peer has no session with us (it restarted)");
  return e;
}

const Error& errPeerRevoked() {
  static const Error e = newError("peer revoked by the signaling server");
  return e;
}

// The suffix is stripped only when "_t" is followed by exactly two characters and is not at the
// start. "client_t01" gives "client", while "_t01" and "a_t1" come back unchanged.
std::string baseWireID(std::string_view id) {
  size_t i = id.rfind("_t");
  if (i != std::string_view::npos && i > 0 && id.size() - i == 4) return std::string(id.substr(0, i));
  return std::string(id);
}

router::router(Config& cfg) : c(&cfg) {}

void router::setCtx(const Context& ctx) {
  std::lock_guard<std::mutex> l(mu);
  ctx_ = ctx;
  hasCtx_ = true;
}

Context router::runCtx() {
  std::lock_guard<std::mutex> l(mu);
  // Before setCtx is called, work started from here runs under the background context.
  return hasCtx_ ? ctx_ : Context::background();
}

awaitable<std::tuple<std::shared_ptr<session>, std::shared_ptr<pendingOffer>, Error>> router::acceptOffer(Context ctx) {
  using result = std::tuple<std::shared_ptr<session>, std::shared_ptr<pendingOffer>, Error>;
  for (;;) {
    std::shared_ptr<pendingOffer> p;
    {
      std::lock_guard<std::mutex> l(mu);
      // pending is only peeked at here. The lock is not held across newSession, which builds a
      // peer connection.
      p = pending;
    }
    if (!p) {
      auto w = co_await notify.get(ctx);
      // A wake-up that never comes means ctx ended. The error is ctx's own, or errCanceled when
      // ctx gives none.
      if (!w) co_return result{nullptr, nullptr, ctx.err() ? ctx.err() : errCanceled()};
      continue;
    }
    auto [s, err] = newSession(ctx, *c, "");
    if (err) co_return result{nullptr, nullptr, err};
    std::shared_ptr<pendingOffer> taken;
    {
      std::lock_guard<std::mutex> l(mu);
      // pending is checked again because a revocation may have cleared it, or a newer offer
      // replaced it, while the session was being built. Whatever offer is pending at this moment
      // is the one taken.
      if (pending) {
        taken = std::move(pending);
        pending.reset();
        s->id = taken->sig.Session;
        s->peerV.store(int32_t(taken->sig.V));
        // The new session becomes cur under the same lock that removes pending, so candidates for
        // its id go straight to it from then on.
        cur = s;
      }
    }
    if (taken) co_return result{s, taken, Error()};
    // The offer vanished meanwhile (a revocation): drop the session and wait again.
    co_await s->shutdown();
  }
}

void router::attach(const std::shared_ptr<session>& s) {
  std::lock_guard<std::mutex> l(mu);
  cur = s;
}

void router::detach(const session* s) {
  std::lock_guard<std::mutex> l(mu);
  if (cur.get() == s) cur.reset();
}

void router::dispatch(const Signal& sig) {
  const std::string& t = sig.Type;
  // A signal with no type is dropped silently. Unknown types are only warned about.
  if (t.empty()) return;
  if (t == "offer") return onOffer(sig);
  if (t == "answer") return onAnswer(sig);
  if (t == "candidates") return onCandidates(sig);
  if (t == "reset") return onReset(sig);
  if (t == "revoke") {
    // Only a revoke that comes from the server itself and names a peer is acted on.
    if (sig.From == "_server" && !sig.Peer.empty()) c->app->revokePeer(shared_from_this(), sig.Peer);
    return;
  }
  c->app->warn("%s received unknown signal type %q from %s", c->channelName, t, sig.From);
}

void router::onOffer(const Signal& sig) {
  App& a = *c->app;
  if (c->isOfferer()) {
    a.debug("%s ignoring unexpected offer from %s", c->channelName, sig.From);
    return;
  }
  if (!sig.SDP) {
    a.warn("%s ignoring offer without SDP", c->channelName);
    return;
  }
  std::shared_ptr<session> running;
  {
    std::unique_lock<std::mutex> l(mu);
    // The offer is for the session already running. Only an ICE restart matters here. It resets
    // candidate intake before the offer is queued on renegCh, so candidates for the new ICE
    // generation wait for its remote description.
    if (cur && !sig.Session.empty() && sig.Session == cur->id) {
      auto s = cur;
      l.unlock();
      if (sig.ICERestart) {
        s->holdRemoteCandidates();
        s->renegCh.tryPut(sig);
      }
      return;
    }
    // An ICE restart for a session this side does not know gets a "reset" back, so the peer starts
    // over instead of waiting.
    if (sig.ICERestart) {
      l.unlock();
      a.log("%s dropping ICE-restart offer for unknown session %q, telling the peer", c->channelName, sig.Session);
      a.spawnTask(c->sendReset(runCtx(), sig.Session));
      return;
    }
    // A repeated offer for the session already pending is ignored, which keeps the candidates
    // gathered for it.
    if (pending && !sig.Session.empty() && pending->sig.Session == sig.Session) return;
    auto p = std::make_shared<pendingOffer>();
    p->sig = sig;
    // A newer offer replaces any pending one. notify keeps at most one wake-up, so several offers
    // still wake acceptOffer only once.
    pending = std::move(p);
    notify.tryPut(1);
    running = cur;
  }
  // Any running session is closed after mu is released, because a new offer means the peer
  // restarted.
  if (running) running->close(errPeerRestarted());
}

void router::onAnswer(const Signal& sig) {
  if (!c->isOfferer()) return;
  std::shared_ptr<session> s;
  {
    std::lock_guard<std::mutex> l(mu);
    s = cur;
  }
  // An answer without a session id is taken for the current session. An answer for any other id is
  // dropped.
  if (!s || (!sig.Session.empty() && sig.Session != s->id)) return;
  s->answerCh.tryPut(sig);
}

void router::onCandidates(const Signal& sig) {
  std::shared_ptr<session> s;
  bool warnDropped = false;
  size_t droppedCount = 0;
  {
    std::lock_guard<std::mutex> l(mu);
    // A candidate signal without a session id is accepted for cur only on the offering side.
    if (cur && (sig.Session == cur->id || (sig.Session.empty() && c->isOfferer()))) {
      s = cur;
    } else if (pending && pending->sig.Session == sig.Session) {
      size_t dropped = 0;
      for (const auto& cand : sig.Candidates) {
        // Lines that are too long, and new keys beyond the cap, count as dropped. Repeats of a
        // kept key are skipped without being counted.
        if (cand.candidate.size() > maxCandidateLine) {
          dropped++;
          continue;
        }
        std::string key = remoteCandidateKey(cand);
        if (pending->candSet.count(key)) continue;
        if (pending->cands.size() >= maxRemoteCandidates) {
          dropped++;
          continue;
        }
        pending->candSet.insert(std::move(key));
        pending->cands.push_back(cand);
      }
      // The warning is decided under the lock but logged after it is released, and it is logged
      // once per pending offer.
      if (dropped > 0 && !pending->capWarned) {
        pending->capWarned = true;
        warnDropped = true;
        droppedCount = dropped;
      }
    } else {
      return;
    }
  }
  if (warnDropped)
    c->app->warn("%s peer sent more ICE candidates than kept for its offer (%d, lines up to %d bytes), dropping %d "
                 "and any further ones",
                 c->channelName, maxRemoteCandidates, maxCandidateLine, droppedCount);
  if (s) s->applyRemoteCandidates(sig.Candidates);
}

void router::onReset(const Signal& sig) {
  if (!c->isOfferer()) return;
  std::shared_ptr<session> s;
  {
    std::lock_guard<std::mutex> l(mu);
    s = cur;
  }
  // A reset only tears down a session that is connected and still open. It makes the offerer
  // reconnect.
  if (!s || !s->isConnected() || s->ctx.done()) return;
  if (!sig.Session.empty() && sig.Session != s->id) return;
  c->app->log("%s peer reset: it has no session with us, reconnecting", c->channelName);
  s->close(errPeerNoSession());
}

void router::revokeIfMatches(const std::string& peer) {
  if (c->Mode == "client") return;
  // The peer matches by its full id or by its base id, so a revocation of "host" also matches
  // "host_t01".
  if (peer != c->PeerID && peer != baseWireID(c->PeerID)) return;
  c->app->log("%s peer %s revoked by the signaling server, closing its session", c->channelName, c->PeerID);
  std::shared_ptr<session> s;
  {
    std::lock_guard<std::mutex> l(mu);
    s = cur;
    // Clearing pending makes acceptOffer shut down a session it is building for that offer.
    pending.reset();
  }
  if (s) s->close(errPeerRevoked());
}

// ---- the instance's routers ----------------------------------------------------------------

void App::addRouter(const std::shared_ptr<router>& r) {
  std::lock_guard<std::mutex> l(routersMu);
  routers.insert(r);
}

void App::removeRouter(const std::shared_ptr<router>& r) {
  std::lock_guard<std::mutex> l(routersMu);
  routers.erase(r);
}

void App::revokePeer(const std::shared_ptr<router>& from, const std::string& peer) {
  std::vector<std::shared_ptr<router>> list;
  {
    std::lock_guard<std::mutex> l(routersMu);
    // The router that received the revoke is handled first, then every other router.
    if (from) list.push_back(from);
    for (const auto& r : routers)
      if (r != from) list.push_back(r);
  }
  // revokeIfMatches runs after routersMu is released, because it takes each router's own mu and
  // closes sessions.
  for (const auto& r : list) r->revokeIfMatches(peer);
}

}  // namespace vc
