#include "pkg/app.h"
#include "pkg/backoff.h"
#include "pkg/router.h"
#include "pkg/session.h"

namespace vc {

void connStats::noteError(const Error& err) {
  if (!err) return;
  std::lock_guard<std::mutex> l(mu);
  lastErr = err.message();
  lastErrAt = Time::now();
}

namespace {

// The ends after which the next session is made at once: the peer has started over, or the
// session's TURN credentials ran out.
bool reconnectsImmediately(const Error& err) {
  return is(err, errPeerRestarted()) || is(err, errPeerNoSession()) || is(err, errTurnCredsExpired());
}

}  // namespace

awaitable<void> Config::runLoop(Context ctx) {
  auto r = std::make_shared<router>(*this);
  rt = r;
  app->addRouter(r);
  auto leave = app->joinHub(ctx, r);

  // An answering endpoint tells an offerer that may still hold a session with it, from before
  // a restart, to drop it.
  std::optional<Notify> resetDone;
  if (!isOfferer()) {
    Notify fin;
    resetDone = fin;
    spawn(app->executor(), [](Config* c, Context ctx, Notify fin) -> awaitable<void> {
      co_await c->sendReset(ctx, "");
      fin.fire();
    }(this, ctx, fin));
  }

  backoff bo(std::chrono::milliseconds(500), std::chrono::seconds(30));
  while (!ctx.done()) {
    auto [connected, err] = co_await runSession(ctx);
    if (ctx.done()) break;
    st.noteError(err);
    if (connected >= std::chrono::seconds(10)) bo.reset();
    if (reconnectsImmediately(err)) {
      app->log("%s %v, reconnecting immediately", channelName, err);
      continue;
    }
    if (is(err, errTokenRejected())) bo.cur = bo.max;
    Duration d = bo.next();
    app->warn("%s session ended, reconnecting in %s: %v", channelName, roundDuration(d, std::chrono::milliseconds(1)),
              err);
    if (!co_await sleepCtx(ctx, d)) break;
  }

  if (resetDone) co_await resetDone->wait();
  leave();
  app->removeRouter(r);
}

awaitable<std::pair<Duration, Error>> Config::runSession(Context ctx) {
  using result = std::pair<Duration, Error>;
  if (!rt) rt = std::make_shared<router>(*this);

  // Sessions take the pair's fetched TURN credentials when they are made: the first one of a
  // run waits for the first answer instead of starting without a relay.
  co_await app->awaitTurnAnswer(ctx, *this);

  std::shared_ptr<session> s;
  std::shared_ptr<pendingOffer> offer;
  if (isOfferer()) {
    auto [made, err] = newSession(ctx, *this, newSessionID());
    if (err) co_return result{Duration::zero(), errorf("failed to setup peer connection, %w", err)};
    s = made;
    rt->attach(s);
  } else {
    auto [made, p, err] = co_await rt->acceptOffer(ctx);
    if (err) co_return result{Duration::zero(), errorf("failed to setup peer connection, %w", err)};
    s = made;
    offer = p;
  }

  st.attempts.fetch_add(1);
  st.cur.store(s);
  Duration connectedFor = Duration::zero();
  Error out;

  s->start();
  Duration t = app->HandshakeTimeout > Duration::zero() ? app->HandshakeTimeout : Duration(std::chrono::seconds(60));
  if (Error err = co_await s->handshake(t, offer)) {
    Error why = s->ctx.done() ? s->cause() : Error();
    out = why && is(why, errPeerRestarted()) ? why : err;
  } else if (Error err = co_await s->awaitConnected(t)) {
    out = err;
  } else {
    st.connects.fetch_add(1);
    auto since = std::chrono::steady_clock::now();
    co_await s->ctx.wait();
    connectedFor = std::chrono::steady_clock::now() - since;
    out = s->cause();
  }

  co_await s->shutdown();
  std::shared_ptr<session> expected = s;
  st.cur.compare_exchange_strong(expected, nullptr);
  co_return result{connectedFor, out};
}

}  // namespace vc
