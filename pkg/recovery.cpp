// ICE recovery of a session: grace period, ICE restart (offerer), renegotiation (answerer), and
// the wait for the first connection.
#include "pkg/recovery.h"

#include <algorithm>

#include "pkg/app.h"
#include "pkg/session.h"

namespace vc {

// For example, no configured value and a smoothed RTT of 2 s give 8 s; 500 ms gives 2 s, raised to
// 6 s; 3 s gives 12 s, lowered to 10 s.
Duration restartTimeoutFor(Duration configured, Duration smoothedRTT, int64_t samples) {
  if (configured > Duration::zero()) return configured;
  if (samples == 0) return std::chrono::seconds(6);
  return std::clamp(Duration(smoothedRTT * 4), Duration(std::chrono::seconds(6)), Duration(std::chrono::seconds(10)));
}

Duration session::restartTimeout() const {
  // One snapshot, so the smoothed value and the sample count come from the same moment.
  auto r = rtt.snapshot();
  return restartTimeoutFor(app->ICERestartTimeout, r.smoothed, r.samples);
}

namespace {

// Waits for an event of the episode's failed queue, within ctx, or until the episode recovers.
awaitable<bool> takeFailed(const std::shared_ptr<iceEpisode>& ep, const Context& ctx) {
  // w is cancelled by the episode's recovered callback, so the queue wait below also ends when the
  // episode recovers, not only on ctx's end.
  Context w = Context::withCancel(ctx);
  uint64_t id = ep->recovered.event()->addCallback([w] { w.cancel(); });
  auto ev = co_await ep->failed.get(w);
  if (id) ep->recovered.event()->removeCallback(id);
  w.cancel();
  // True only when a failed event was taken; a time-out, cancellation or recovery gives false.
  co_return ev.has_value();
}

}  // namespace

// Every trouble report marks the session degraded, but only the call that opens the episode logs
// and spawns recoverICE; later reports join the open episode.
void session::beginICEEpisode(bool failed) {
  if (ctx.done()) return;
  degraded.store(true);
  std::shared_ptr<iceEpisode> ep;
  bool fresh = false;
  {
    std::lock_guard<std::mutex> l(iceMu);
    if (!episode) {
      episode = std::make_shared<iceEpisode>();
      fresh = true;
    }
    ep = episode;
  }
  // Queued even when the episode already exists, so the running recoverICE sees it: it cuts the
  // grace period short or, after a restart, closes the session. tryPut drops the event when four
  // are waiting.
  if (failed) ep->failed.tryPut(1);
  if (!fresh) return;
  app->log("%s ICE %s, waiting for it to recover", name(), failed ? "failed" : "disconnected");
  spawn(recoverICE(ep));
}

// The episode is taken out under iceMu, and recovered fires after the lock is released; with no
// open episode only degraded and lastRx change.
void session::endICEEpisode() {
  degraded.store(false);
  lastRx.store(Time::now().unixNano());
  std::shared_ptr<iceEpisode> ep;
  {
    std::lock_guard<std::mutex> l(iceMu);
    ep = std::move(episode);
    episode.reset();
  }
  if (!ep) return;
  ep->recovered.fire();
  app->log("%s ICE recovered", name());
  app->notifyLive();
}

// True when the episode already recovered or ICE is connected now. The episode is ended only if it
// is still the session's current one, so a stale episode never closes a newer one.
bool session::iceReconnected(const std::shared_ptr<iceEpisode>& ep) {
  if (ep->recovered.fired()) return true;
  if (iceState() != rtc::IceConnectionState::Connected) return false;
  bool current;
  {
    std::lock_guard<std::mutex> l(iceMu);
    current = episode == ep;
  }
  if (current) endICEEpisode();
  return true;
}

// restarted is also set by handleRenegotiation, hence the lock on both sides.
void session::markRestarted(const std::shared_ptr<iceEpisode>& ep) {
  std::lock_guard<std::mutex> l(iceMu);
  ep->restarted = true;
}

bool session::hasRestarted(const std::shared_ptr<iceEpisode>& ep) {
  std::lock_guard<std::mutex> l(iceMu);
  return ep->restarted;
}

// A fresh Notify and a cleared flag let waiters see the new generation's end of gathering instead
// of the previous one's.
void session::resetGathering() {
  std::lock_guard<std::mutex> l(iceCandidatesLock);
  iceGatheringDone = Notify();
  iceGatheringOver = false;
  // A new ICE generation: the stack reports every local candidate again under the new
  // credentials, so the list (and what the peer is sent) starts afresh instead of growing by
  // a whole generation at every restart.
  iceCandidates.clear();
  lastFlushedCandidateCount = 0;
}

std::string session::sinceRestartOffer() const {
  int64_t at = restartOfferAt.load();
  // restartICE zeroes the time before sending, so "never" also covers a restart whose offer was
  // not sent.
  if (at == 0) return "never";
  Duration d(Time::now().unixNano() - at);
  return durationText(roundDuration(d, std::chrono::milliseconds(1))) + " ago";
}

awaitable<void> session::recoverICE(std::shared_ptr<iceEpisode> ep) {
  // Only an offerer whose peer reports version 2 or later restarts ICE; other sessions just wait
  // within the same deadline.
  const bool canRestart = isOfferer() && peerV.load() >= 2;
  Duration grace = app->ICEDisconnectGrace > Duration::zero() ? app->ICEDisconnectGrace : std::chrono::seconds(5);

  // Grace: ICE may come back by itself; a "failed" report ends the wait early.
  {
    Context g = Context::withTimeout(ctx, grace);
    co_await takeFailed(ep, g);
    g.cancel();
    if (ctx.done() || ep->recovered.fired()) co_return;
  }
  // Grace ran out or a failure came: a last check before acting.
  if (iceReconnected(ep)) co_return;

  // R is fixed once; D bounds both the restart and the wait after it, and is reported in the
  // warning.
  const Duration R = restartTimeout();
  Context D = Context::withTimeout(ctx, R);
  if (canRestart) {
    markRestarted(ep);
    app->log("%s restarting ICE", name());
    Error err = co_await restartFn(D);
    if (err) {
      // No close when the session is already ending, since the error would then only come from the
      // cancellation.
      if (!ctx.done()) close(errorf("ICE restart failed: %w", err));
      D.cancel();
      co_return;
    }
  } else if (isOfferer()) {
    app->warn("%s peer doesn't support ICE restart, waiting for ICE to recover", name());
  }

  // Polls ICE every 250 ms. A failure before any restart is ignored until D runs out; after a
  // restart (own or the peer's) it closes the session.
  for (;;) {
    Context tick = Context::withTimeout(D, std::chrono::milliseconds(250));
    bool failed = co_await takeFailed(ep, tick);
    tick.cancel();
    if (ctx.done() || ep->recovered.fired()) break;
    if (failed) {
      if (hasRestarted(ep)) {
        close(errICEFailedAgain());
        break;
      }
      continue;
    }
    if (D.done()) {
      app->warn(
          "%s ICE did not recover within %s (ICE state %s, restart offer sent %s, answer applied: %v), reconnecting "
          "from scratch",
          name(), roundDuration(R, std::chrono::milliseconds(1)), rtc::toString(iceState()), sinceRestartOffer(),
          restartAnswered.load());
      close(errICENotRecovered());
      break;
    }
    if (iceReconnected(ep)) break;
  }
  D.cancel();
}

awaitable<Error> session::restartICE(Context D) {
  iceRestarts.fetch_add(1);
  restartAnswered.store(false);
  restartOfferAt.store(0);
  // Drops an answer left from an earlier exchange, so the wait below only takes the answer to this
  // offer.
  answerCh.tryGet();
  holdRemoteCandidates();
  // Reset before the offer is created, so the new generation's candidates are collected from an
  // empty list.
  resetGathering();
  rtc::OfferOptions opts;
  opts.iceRestart = true;
  auto [offer, e1] = pc->createOffer(opts);
  if (e1) co_return errorf("CreateOffer (ICE restart) error: %w", e1);
  if (Error e = pc->setLocalDescription(offer)) co_return errorf("SetLocalDescription (ICE restart offer) error: %w", e);
  Signal sig;
  sig.Type = "offer";
  sig.SDP = SessionDescription{"offer", offer.sdp};
  sig.To = cfg->PeerID;
  sig.From = cfg->ClientID;
  sig.ICERestart = true;
  if (Error e = co_await sendSignalCtx(D, sig)) co_return e;
  // Stamped only once the offer has gone out; a failed send leaves it at zero.
  restartOfferAt.store(Time::now().unixNano());
  app->log("%s ICE restart offer sent", name());
  spawn(trickleLocalCandidates());
  auto ans = co_await answerCh.get(D);
  if (!ans) {
    if (ctx.done()) co_return cause();
    // A session that ended gives its own cause; otherwise D's error, or errDeadlineExceeded when D
    // reports none.
    co_return errorf("no answer to the ICE restart: %w", D.err() ? D.err() : errDeadlineExceeded());
  }
  if (Error e = handleAnswer(*ans)) co_return e;
  restartAnswered.store(true);
  app->log("%s ICE restart answer applied %s after the offer", name(), sinceRestartOffer());
  co_return Error();
}

// Signals are handled one at a time; the loop ends when ctx ends, or after the first error, which
// closes the session.
awaitable<void> session::renegotiationLoop() {
  for (;;) {
    auto sig = co_await renegCh.get(ctx);
    if (!sig) co_return;
    Error err = co_await handleRenegotiation(std::move(*sig));
    if (err && !ctx.done()) {
      close(errorf("ICE restart renegotiation failed: %w", err));
      co_return;
    }
  }
}

awaitable<Error> session::handleRenegotiation(Signal sig) {
  if (!sig.SDP) co_return errNoSDP();
  app->log("%s peer restarted ICE, renegotiating", name());
  {
    std::lock_guard<std::mutex> l(iceMu);
    // Marks the open episode as restarted, so a later failure report closes the session instead of
    // waiting out the deadline.
    if (episode) episode->restarted = true;
  }
  if (Error e = pc->setRemoteDescription(rtc::SessionDescription{rtc::SdpType::Offer, sig.SDP->sdp}))
    co_return errorf("SetRemoteDescription (ICE restart offer) error: %w", e);
  markRemoteDescriptionSet();
  // Reset after the remote offer is applied and before the answer is created, the same order as
  // the offerer's side.
  resetGathering();
  auto [answer, e1] = pc->createAnswer();
  if (e1) co_return errorf("CreateAnswer (ICE restart) error: %w", e1);
  if (Error e = pc->setLocalDescription(answer))
    co_return errorf("SetLocalDescription (ICE restart answer) error: %w", e);
  Signal out;
  out.Type = "answer";
  out.SDP = SessionDescription{"answer", answer.sdp};
  out.To = cfg->PeerID;
  out.From = cfg->ClientID;
  out.ICERestart = true;
  // The answer's sending is bounded by the same restart timeout as the offerer's wait.
  Context c = Context::withTimeout(ctx, restartTimeout());
  Error err = co_await sendSignalCtx(c, out);
  c.cancel();
  if (err) co_return err;
  app->log("%s ICE restart answer sent", name());
  spawn(trickleLocalCandidates());
  co_return Error();
}

// Waits for connected, the session's end, or the overall timeout; the shorter connect timer fires
// at most once: it opens a failed episode and is then left out of the wait set. For example, with
// 30 s and 6 s the episode begins at 6 s and the wait goes on until 30 s.
awaitable<Error> session::awaitConnected(Duration timeout) {
  Duration connectTimeout =
      app->ICEConnectTimeout > Duration::zero() ? app->ICEConnectTimeout : Duration(std::chrono::seconds(6));
  auto overall = std::make_shared<detail::Event>();
  auto connectFired = std::make_shared<detail::Event>();
  auto t1 = detail::Timer::after(timeout, [overall] { overall->set(); });
  auto t2 = detail::Timer::after(connectTimeout, [connectFired] { connectFired->set(); });
  bool connectSeen = false;
  Error result;
  for (;;) {
    std::vector<detail::EventPtr> evs{connected.event(), ctx.event(), overall};
    if (!connectSeen) evs.push_back(connectFired);
    auto [ec, idx] = co_await detail::asyncWaitAny(std::move(evs), asio::as_tuple(use_awaitable));
    if (ec) {
      result = cause();
      break;
    }
    // Index 0 (connected) returns an empty error.
    if (idx == 0) break;
    if (idx == 1) {
      result = cause();
      break;
    }
    if (idx == 2) {
      result = errorf("%s timed out waiting for ICE to connect", name());
      break;
    }
    connectSeen = true;
    app->log("%s ICE not connected after %s, regathering candidates", name(), connectTimeout);
    beginICEEpisode(true);
  }
  t1.cancel();
  t2.cancel();
  co_return result;
}

}  // namespace vc
