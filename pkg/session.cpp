/*
 * Manages one peer connection to a peer, from creation to shutdown. newSession builds the peer
 * connection and stores callbacks for ICE state, restarts, buffering and adding candidates. start
 * hooks the stack's events, and handshake runs the offer/answer exchange. Remote candidates are
 * queued until a remote description is set, deduplicated and capped. Local candidates are gathered
 * and trickled to the peer in batches. close records the cause once, cancels ctx and closes the
 * status stream. shutdown then detaches from the router, closes the peer connection and waits,
 * through wg, for every task started with spawn.
 */
#include "pkg/session.h"

#include <openssl/rand.h>

#include "pkg/app.h"
#include "pkg/router.h"
#include "pkg/turncreds.h"
#include "pkg/webrtc.h"

namespace vc {

namespace {

// Flattens the stack's selected pair into types, protocols and host:port strings, as kept in pair.
selectedPair pairOf(const rtc::CandidatePair& p) {
  return selectedPair{rtc::toString(p.local.type), rtc::toString(p.remote.type), p.local.protocol,
                      p.remote.protocol,          p.local.hostPort(),         p.remote.hostPort()};
}

}  // namespace

const Error& errConnectionClosed() {
  static const Error e = newError("connection closed");
  return e;
}

session::session(Config& c, const Context& parent, std::string sid)
    : cfg(&c), app(c.app), id(std::move(sid)), ctx(Context::withCancel(parent)) {}

std::string session::name() const { return cfg->channelName; }

bool session::isOfferer() const { return cfg->isOfferer(); }

// Returns the cause that ctx was cancelled with. While the session is open, or if no cause was
// recorded, it returns errConnectionClosed.
Error session::cause() const {
  if (!ctx.done()) return errConnectionClosed();
  Error c = ctx.cause();
  return c ? c : errConnectionClosed();
}

bool session::close(Error why) {
  // The exchange makes close idempotent: only the first call logs, cancels ctx with its reason and
  // returns true. Later calls return false and do nothing.
  if (closed_.exchange(true)) return false;
  if (!why) why = errConnectionClosed();
  app->log("%s connection closed: %v", name(), why);
  ctx.cancel(why);
  app->removeLive(this);
  std::shared_ptr<rtc::DataChannel> st;
  {
    std::lock_guard<std::mutex> l(statusStreamLock);
    // The status stream is taken out under its lock and closed after the lock is released. A
    // channel that opens afterwards sees ctx done under the same lock and closes itself.
    st = std::move(statusStream);
    statusStream.reset();
  }
  if (st) st->close();
  return true;
}

bool session::spawn(awaitable<void> task) { return spawnOn(app->executor(), std::move(task)); }

// Stream work runs on the peer connection's executor when there is one, otherwise on the app's.
asio::any_io_executor session::streamExecutor() const { return pc ? pc->executor() : app->executor(); }

bool session::spawnOn(const asio::any_io_executor& ex, awaitable<void> task) {
  std::lock_guard<std::mutex> l(mu);
  // stopped is checked under mu while the task joins wg. After shutdown sets the flag no new task
  // can start, so wg.wait sees every task that was spawned.
  if (stopped) return false;
  vc::spawn(ex, std::move(task), &wg);
  return true;
}

// The order matters: close cancels ctx so running tasks can end, detach stops the router from
// handing over signals, and the peer connection is closed. Only then is spawning blocked and the
// tasks awaited.
awaitable<void> session::shutdown() {
  close();
  if (auto r = cfg->rt) r->detach(this);
  if (pc) {
    if (Error e = pc->close()) app->debug("failed to close peer connection, %v", e);
  }
  {
    std::lock_guard<std::mutex> l(mu);
    stopped = true;
  }
  co_await wg.wait();
}

void session::onICEConnected() {
  // A late Connected event after close is ignored, so the session is not added back to the live
  // list.
  if (ctx.done()) return;
  endICEEpisode();
  app->addLive(shared_from_this());
  // connectedSince and the connected notice are set only on the first connection. Reconnections
  // after an ICE restart only end the ICE episode and log.
  if (!connectedOnce_.exchange(true)) {
    connectedSince.store(Time::now().unixNano());
    connected.fire();
  }
  app->log(" %s connection successfuly:", name());
  logConnection();
  auto p = pc ? pc->selectedCandidatePair() : std::nullopt;
  if (!p) {
    app->warn("%s Connection successful, but failed to get selected candidate pair: %v", cfg->PeerID,
              newError("no candidate pair selected"));
    return;
  }
  {
    std::lock_guard<std::mutex> l(pairMu);
    // The pair is stored for selected() and for watchTurnExpiry, which checks whether the local
    // candidate is a relay.
    pair = pairOf(*p);
  }
  app->log("%s  - Local:  %s %s:%d (Type: %s)", name(), p->local.protocol, p->local.address, p->local.port,
           rtc::toString(p->local.type));
  app->log("%s - Remote:  %s %s:%d (Type: %s)", name(), p->remote.protocol, p->remote.address, p->remote.port,
           rtc::toString(p->remote.type));
  logConnection();
}

void session::handOver(const std::vector<ICECandidateInit>& list, bool queued) {
  // Callers hold remoteCandidatesLock. Each failed candidate is only warned about, so the rest of
  // the list is still added.
  if (!addRemoteCandidate) return;
  for (const auto& c : list) {
    Error e = addRemoteCandidate(c);
    if (!e) continue;
    if (queued) {
      app->warn("%s error adding queued ICE candidate: %v", name(), e);
    } else {
      app->warn("%s error adding trickled ICE candidate: %v", name(), e);
    }
  }
}

void session::applyRemoteCandidates(const std::vector<ICECandidateInit>& list) {
  std::lock_guard<std::mutex> l(remoteCandidatesLock);
  std::vector<ICECandidateInit> kept;
  size_t dropped = 0;
  for (const auto& c : list) {
    // An over-long line or a new key beyond the cap counts as dropped. A repeat of a kept
    // candidate is skipped without counting. The cap counts remoteSeen, which holdRemoteCandidates
    // clears for each ICE generation.
    if (c.candidate.size() > maxCandidateLine) {
      dropped++;
      continue;
    }
    std::string key = remoteCandidateKey(c);
    if (remoteSeen.count(key)) continue;
    if (remoteSeen.size() >= maxRemoteCandidates) {
      dropped++;
      continue;
    }
    remoteSeen.insert(std::move(key));
    kept.push_back(c);
  }
  // The warning is logged once for the whole session, however many batches are dropped later.
  if (dropped > 0 && !remoteCapWarned) {
    remoteCapWarned = true;
    app->warn("%s peer sent more ICE candidates than kept (%d per ICE generation, lines up to %d bytes), dropping %d "
              "and any further ones",
              name(), maxRemoteCandidates, maxCandidateLine, dropped);
  }
  if (kept.empty()) return;
  // Before a remote description is set, the stack cannot take candidates, so they are queued for
  // markRemoteDescriptionSet.
  if (remoteDescSet) {
    handOver(kept, false);
  } else {
    pendingRemoteCandidates.insert(pendingRemoteCandidates.end(), kept.begin(), kept.end());
  }
}

void session::holdRemoteCandidates() {
  std::lock_guard<std::mutex> l(remoteCandidatesLock);
  // Used before an ICE-restart offer is handled. Later candidates queue until the new remote
  // description is set, and the dedupe set starts empty for the new generation.
  remoteDescSet = false;
  remoteSeen.clear();
}

void session::markRemoteDescriptionSet() {
  std::lock_guard<std::mutex> l(remoteCandidatesLock);
  remoteDescSet = true;
  // The queue is moved out and handed over under the same lock, so no candidate arriving at the
  // same time can slip in between.
  auto list = std::move(pendingRemoteCandidates);
  pendingRemoteCandidates.clear();
  handOver(list, true);
}

std::vector<ICECandidateInit> session::heldRemoteCandidates() const {
  std::lock_guard<std::mutex> l(remoteCandidatesLock);
  return pendingRemoteCandidates;
}

std::string newSessionID() {
  unsigned char b[8];
  // Eight random bytes become 16 lowercase hex digits. If the random source fails, the clock's
  // nanoseconds in hex are used instead.
  if (RAND_bytes(b, sizeof b) != 1) return strf("%016x", Time::now().unixNano());
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::pair<std::shared_ptr<session>, Error> newSession(const Context& ctx, Config& cfg, std::string id) {
  App& a = *cfg.app;
  // Fetched TURN credentials of this pair, when the engine fetches them and they are valid.
  std::shared_ptr<const turnCreds> creds = a.turnCredsFor(cfg);
  auto [pc, err] = newPeerConnectionWith(a, creds.get());
  if (err) return {nullptr, err};
  auto s = std::make_shared<session>(cfg, ctx, std::move(id));
  s->pc = pc;
  s->pairSt = a.pairFor(cfg);
  if (creds) s->turnExpiry = creds->expires;
  session* raw = s.get();
  // These callbacks capture the raw pointer rather than a shared_ptr. The session owns them, so a
  // shared_ptr here would keep it alive forever.
  s->iceState = [raw] { return raw->pc->iceConnectionState(); };
  s->restartFn = [raw](Context d) { return raw->restartICE(std::move(d)); };
  s->bufferedFn = [raw] { return raw->bufferedAmount(); };
  s->addRemoteCandidate = [raw](const ICECandidateInit& c) -> Error {
    rtc::IceCandidateInit init{c.candidate, c.sdpMid, c.sdpMLineIndex, c.usernameFragment};
    return raw->pc->addIceCandidate(init);
  };
  return {s, Error()};
}


// ---- fixed errors and helpers ---------------------------------------------------------------

const Error& errNoSDP() {
  static const Error e = newError("signal carries no SDP");
  return e;
}

const Error& errHeartbeatTimeout() {
  static const Error e = newError("heartbeat timeout");
  return e;
}

const Error& errTurnCredsExpired() {
  static const Error e = newError("TURN credentials expired");
  return e;
}

const Error& errICENotRecovered() {
  static const Error e = newError("ICE did not recover in time");
  return e;
}

const Error& errICEFailedAgain() {
  static const Error e = newError("ICE failed again after restart");
  return e;
}

// Rounds d to the nearest multiple of m, with halves rounded away from zero. For m=4: 5 gives 4, 6
// gives 8, 7 gives 8, -5 gives -4 and -6 gives -8. A non-positive m returns d unchanged.
Duration roundDuration(Duration d, Duration m) {
  if (m <= Duration::zero()) return d;
  int64_t r = d.count() % m.count();
  if (d.count() < 0) {
    r = -r;
    if (r + r < m.count()) return d + Duration(r);
    return d + Duration(r) - m;
  }
  if (r + r < m.count()) return d - Duration(r);
  return d + (m - Duration(r));
}

namespace {

// The usernameFragment is left empty.
ICECandidateInit candidateRecord(const rtc::IceCandidate& c) {
  ICECandidateInit r;
  r.candidate = c.line();
  r.sdpMid = c.sdpMid;
  r.sdpMLineIndex = c.sdpMLineIndex;
  return r;
}

std::string clockText(int64_t unixNano) {
  // A zero time, such as a session that has received nothing, prints as "00:00:00". Other times
  // print as local HH:MM:SS.
  if (unixNano == 0) return "00:00:00";
  time_t t = time_t(unixNano / 1000000000);
  struct tm tm {};
  localtime_r(&t, &tm);
  return strf("%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

// ---- start and negotiation ------------------------------------------------------------------

void session::start() {
  // Every callback captures a weak pointer, so the stack's handlers never keep the session alive
  // and do nothing once it is gone.
  std::weak_ptr<session> w = weak_from_this();
  events_ = std::make_shared<asio::strand<asio::any_io_executor>>(asio::make_strand(app->executor()));
  auto events = events_;
  pc->onLocalCandidate([w](std::optional<rtc::IceCandidate> c) {
    if (auto s = w.lock()) s->handleICECandidate(c);
  });
  pc->onIceConnectionStateChange([w, events](rtc::IceConnectionState st) {
    // ICE state changes are posted to one strand, so they are handled one at a time and in the
    // order the stack reported them.
    asio::post(*events, [w, st] {
      if (auto s = w.lock()) s->handleICEStateChange(st);
    });
  });
  pc->onDataChannel([w](std::shared_ptr<rtc::DataChannel> dc) {
    if (auto s = w.lock()) {
      s->handleDataChannel(dc);
    }
  });
  // Only the answering side runs renegotiationLoop, which takes the ICE-restart offers that the
  // router puts on renegCh.
  if (!turnExpiry.isZero()) spawn(watchTurnExpiry());
  if (!isOfferer()) spawn(renegotiationLoop());
}

awaitable<Error> session::handshake(Duration timeout, std::shared_ptr<pendingOffer> pending) {
  if (!isOfferer()) {
    if (!pending) co_return newError("answerer without an offer");
    if (Error e = co_await handleOffer(pending->sig)) co_return errorf("%s failed to handle offer signal: %w", name(), e);
    // Candidates buffered with the pending offer are applied after handleOffer has set the remote
    // description, so they are handed to the stack directly.
    applyRemoteCandidates(pending->cands);
    co_return Error();
  }
  // The timeout covers sending the offer and waiting for the answer together. Because timer
  // derives from ctx, closing the session also ends the wait. Checking ctx afterwards separates a
  // close from a timeout.
  Context timer = Context::withTimeout(ctx, timeout);
  if (Error e = co_await sendOffer()) {
    timer.cancel();
    co_return errorf("%s failed to create offer: %w", name(), e);
  }
  auto ans = co_await answerCh.get(timer);
  timer.cancel();
  if (!ans) {
    if (ctx.done()) co_return errorf("%s context closed waiting for answer: %w", name(), cause());
    co_return errorf("%s timed out waiting for answer signal", name());
  }
  if (Error e = handleAnswer(*ans)) co_return errorf("%s failed to handle answer signal: %w", name(), e);
  co_return Error();
}

awaitable<Error> session::sendOffer() {
  rtc::DataChannelInit init;
  init.ordered = true;
  // The status channel is created before the offer so that it appears in the SDP. Passing it to
  // handleDataChannel gives the offerer's own end its onOpen handler.
  auto [dc, e1] = pc->createDataChannel("status", init);
  if (e1) co_return errorf("CreateDataChannel 'status' error: %w", e1);
  handleDataChannel(dc);
  auto [offer, e2] = pc->createOffer();
  if (e2) co_return errorf("CreateOffer error: %w", e2);
  if (Error e = pc->setLocalDescription(offer)) co_return errorf("SetLocalDescription (offer) error: %w", e);
  Signal sig;
  sig.Type = "offer";
  sig.SDP = SessionDescription{"offer", offer.sdp};
  sig.To = cfg->PeerID;
  sig.From = cfg->ClientID;
  if (Error e = co_await sendSignalCtx(ctx, sig)) co_return e;
  // Trickling starts only after the offer has been sent, so candidates never reach the peer before
  // the description does.
  spawn(trickleLocalCandidates());
  co_return Error();
}

awaitable<Error> session::handleOffer(Signal sig) {
  if (!sig.SDP) co_return errNoSDP();
  // The peer's version is recorded from each offer or answer it sends.
  peerV.store(int32_t(sig.V));
  if (Error e = pc->setRemoteDescription(rtc::SessionDescription{rtc::SdpType::Offer, sig.SDP->sdp}))
    co_return errorf("SetRemoteDescription (offer) error: %v", e);
  // This releases the remote candidates queued before the description was set. It has to come
  // after setRemoteDescription, or the stack would reject them.
  markRemoteDescriptionSet();
  auto [answer, e1] = pc->createAnswer();
  if (e1) co_return errorf("%s CreateAnswer error: %v", name(), e1);
  if (Error e = pc->setLocalDescription(answer)) co_return errorf("%s SetLocalDescription (answer) error: %v", name(), e);
  Signal out;
  out.Type = "answer";
  out.SDP = SessionDescription{"answer", answer.sdp};
  out.To = sig.From;
  out.From = cfg->ClientID;
  if (Error e = co_await sendSignalCtx(ctx, out)) co_return e;
  spawn(trickleLocalCandidates());
  co_return Error();
}

Error session::handleAnswer(const Signal& sig) {
  if (!sig.SDP) return errNoSDP();
  peerV.store(int32_t(sig.V));
  if (Error e = pc->setRemoteDescription(rtc::SessionDescription{rtc::SdpType::Answer, sig.SDP->sdp}))
    return errorf("%s SetRemoteDescription (answer) error: %v", name(), e);
  markRemoteDescriptionSet();
  return Error();
}

// ---- local candidates -----------------------------------------------------------------------

void session::handleICECandidate(const std::optional<rtc::IceCandidate>& c) {
  // A candidate is only recorded here. trickleLocalCandidates sends the list out in batches.
  if (c) {
    app->debug("%s gathered ICE candidate: [%s] %s:%d (type %s)", name(), c->protocol, c->address, c->port,
               rtc::toString(c->type));
    std::lock_guard<std::mutex> l(iceCandidatesLock);
    iceCandidates.push_back(candidateRecord(*c));
    return;
  }
  Notify done;
  {
    std::lock_guard<std::mutex> l(iceCandidatesLock);
    // An empty optional means gathering has ended. The flag makes sure the notice fires only once,
    // and it fires after the lock is released.
    if (iceGatheringOver) return;
    iceGatheringOver = true;
    done = iceGatheringDone;
  }
  done.fire();
}

std::vector<ICECandidateInit> session::localCandidates() {
  std::lock_guard<std::mutex> l(iceCandidatesLock);
  return iceCandidates;
}

awaitable<void> session::trickleLocalCandidates() {
  Notify done;
  {
    std::lock_guard<std::mutex> l(iceCandidatesLock);
    done = iceGatheringDone;
  }
  // The list is flushed every 250 ms until gathering ends, the 60-second limit passes or the
  // session closes. One last flush runs after gathering ends or the limit passes.
  Context limit = Context::withTimeout(ctx, std::chrono::seconds(60));
  for (;;) {
    Context tick = Context::withTimeout(limit, std::chrono::milliseconds(250));
    bool fired = co_await done.wait(tick);
    tick.cancel();
    if (ctx.done()) break;
    bool last = fired || limit.done();
    co_await flushLocalCandidates();
    if (last) break;
  }
  limit.cancel();
}

awaitable<void> session::flushLocalCandidates() {
  Signal sig;
  {
    std::lock_guard<std::mutex> l(iceCandidatesLock);
    // Nothing is sent unless candidates were added since the last flush. Each signal carries the
    // whole list gathered so far, and the peer drops the repeats by key.
    if (lastFlushedCandidateCount >= iceCandidates.size()) co_return;
    sig.Candidates = iceCandidates;
    lastFlushedCandidateCount = iceCandidates.size();
  }
  sig.Type = "candidates";
  sig.To = cfg->PeerID;
  sig.From = cfg->ClientID;
  // A failed send is only warned about. A later flush resends the whole list only if new
  // candidates appear after this one.
  if (Error e = co_await sendSignalCtx(ctx, sig)) app->warn("%s failed to trickle ICE candidates: %v", name(), e);
}

// ---- ICE state ------------------------------------------------------------------------------

void session::handleICEStateChange(rtc::IceConnectionState st) {
  switch (st) {
    case rtc::IceConnectionState::Connected:
      onICEConnected();
      break;
    case rtc::IceConnectionState::Disconnected:
      // Disconnected starts a recoverable ICE episode and Failed starts a failed one.
      // onICEConnected ends the episode when ICE comes back.
      beginICEEpisode(false);
      break;
    case rtc::IceConnectionState::Failed:
      beginICEEpisode(true);
      break;
    case rtc::IceConnectionState::Closed:
      // close returns true only for the first close, so the live-connection table is logged once.
      if (close(errorf("ICE connection state %s", rtc::toString(st)))) logConnection();
      break;
    default:
      app->debug("%s ICE connection state: %s", name(), rtc::toString(st));
  }
}

selectedPair session::selected() {
  {
    std::lock_guard<std::mutex> l(pairMu);
    if (!pair.localType.empty()) return pair;
  }
  // The stack may name its selected pair just after it reported the connection: ask again.
  auto p = pc ? pc->selectedCandidatePair() : std::nullopt;
  std::lock_guard<std::mutex> l(pairMu);
  // The cache is filled only if it is still empty, because onICEConnected may have stored the pair
  // while the stack was being asked.
  if (p && pair.localType.empty()) pair = pairOf(*p);
  return pair;
}

void session::logConnection() {
  // This logs one numbered row for each live session on the same listen address, with the live
  // stream count and the time of the last receive.
  auto list = app->liveSnapshot(cfg->ListenTCPAddr);
  std::string text = "\n" + std::string(40, '-');
  int i = 1;
  for (const auto& s : list) {
    text += strf("\n  \t%02d - %s (%02d) %s", i++, escapeControl(s->name()), s->getCountLiveConnection(),
                 clockText(s->lastRx.load()));
  }
  text += "\n" + std::string(40, '-');
  app->logRows(4, std::move(text));
}

// ---- data channels --------------------------------------------------------------------------

void session::handleDataChannel(const std::shared_ptr<rtc::DataChannel>& dc) {
  // Channels offered after the session has closed are ignored.
  if (ctx.done()) return;
  if (dc->label() == "status") {
    statusDC.store(dc);
    std::weak_ptr<session> w = weak_from_this();
    std::weak_ptr<rtc::DataChannel> wdc = dc;
    // The stack's channels are byte streams already: the opened channel is the status stream.
    dc->onOpen([w, wdc] {
      auto ch = wdc.lock();
      if (!ch) return;
      auto s = w.lock();
      // If the session is gone, the opened channel is closed so it does not linger.
      if (!s) {
        ch->close();
        return;
      }
      {
        std::unique_lock<std::mutex> l(s->statusStreamLock);
        // ctx is checked under statusStreamLock, which close also takes. A channel that opens
        // while the session is closing is therefore either taken and closed by close, or closed
        // here.
        if (s->ctx.done()) {
          l.unlock();
          ch->close();
          return;
        }
        s->statusStream = ch;
      }
      // The heartbeat starts only once the status stream is stored.
      s->startHeartbeat();
    });
    return;
  }
  // Stream channels ("stream-…") are served by the data plane; other labels get no handler.
  if (cfg->Mode == "host" && dc->label().starts_with("stream-")) handleStreamChannel(dc);
}

// ---- stream bookkeeping ---------------------------------------------------------------------

void session::addStream(int64_t delta) {
  std::lock_guard<std::mutex> l(countLiveConnectionLock);
  countLiveConnection += delta;
}

int64_t session::getCountLiveConnection() {
  std::lock_guard<std::mutex> l(countLiveConnectionLock);
  return countLiveConnection;
}

std::function<void()> session::trackStream(const std::shared_ptr<rtc::DataChannel>& dc) {
  // A null channel is not tracked and gets a remover that does nothing.
  if (!dc) return [] {};
  {
    std::lock_guard<std::mutex> l(dcMu);
    streamDCs.insert(dc);
  }
  // The returned function removes the channel again, so bufferedAmount stops counting it.
  return [this, dc] {
    std::lock_guard<std::mutex> l(dcMu);
    streamDCs.erase(dc);
  };
}

uint64_t session::bufferedAmount() {
  std::lock_guard<std::mutex> l(dcMu);
  uint64_t sum = 0;
  // This sums the bytes still buffered across all tracked stream channels.
  for (const auto& dc : streamDCs) sum += dc->bufferedAmount();
  return sum;
}

// ---- TURN expiry ----------------------------------------------------------------------------

awaitable<void> session::watchTurnExpiry() {
  // The remaining lifetime of the TURN credentials, measured in nanoseconds from now.
  Duration left(turnExpiry.unixNano() - Time::now().unixNano());
  if (!co_await sleepCtx(ctx, left)) co_return;
  bool relayed;
  {
    std::lock_guard<std::mutex> l(pairMu);
    relayed = pair.localType == "relay";
  }
  // Only a session whose selected local candidate is a relay depends on the credentials. Direct or
  // reflexive pairs keep running after they expire.
  if (!relayed) co_return;
  app->log("%s relayed through TURN with expired credentials, reconnecting with fresh ones", name());
  close(errTurnCredsExpired());
}

}  // namespace vc
