// Peer connection: negotiation (SDP offer/answer, candidates, DTLS roles) and the glue of the
// layers under it, each in files of its own:
//   rtc/loop          the event loop the connection is pinned to (ticks, posted work);
//   rtc/ice_transport ICE (our own agent) carrying datagrams;
//   rtc/dtls          DTLS over those datagrams;
//   rtc/sctp_association  the usrsctp association over DTLS, its receive budget and the
//                     datagram queue down to ICE;
//   rtc/data_channel  the channels; this file keeps their table, ids and DCEP.
//
// Threads and locks:
//  - the connection's loop (one of the pool's, fixed for its life: rtc/loop.h) runs every ICE
//    callback, incoming datagrams (DTLS decrypt, SCTP input), the drain of the SCTP socket
//    into channel queues (and so every association callback here: DCEP, resets, the
//    association's start and end), and the tick;
//  - nothing here waits for a loop from another loop's thread: set-up posts its ticker, and
//    close() called there posts the teardown to the connection's loop;
//  - the SCTP timer thread and any writer thread may make packets (DTLS encrypt + send);
//  - Impl::mu_ guards connection state and the channel maps; it is never held while calling
//    the ICE transport, the association, the DTLS transport or a user callback. Channel::mu_
//    likewise. cbMu_ guards the user callbacks only.
#include "rtc/peer_connection.h"

#include <openssl/rand.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "rtc/data_channel.h"
#include "rtc/dcep.h"
#include "rtc/debug.h"
#include "rtc/dtls.h"
#include "rtc/ice_transport.h"
#include "rtc/loop.h"
#include "rtc/sctp_association.h"
#include "rtc/sdp.h"

namespace vc::rtc {

const Error& errEOF() {
  static const Error e = newError("EOF");
  return e;
}
const Error& errClosedPipe() {
  static const Error e = newError("io: read/write on closed pipe");
  return e;
}
const Error& errDeadline() {
  static const Error e = timeoutError("i/o timeout");
  return e;
}
const Error& errBufferFull() {
  static const Error e = newError("data channel send buffer is full");
  return e;
}
const Error& errShortBuffer() {
  static const Error e = newError("short buffer");
  return e;
}
const Error& errConnectionClosed() {
  static const Error e = newError("peer connection closed");
  return e;
}

namespace {

using Clock = std::chrono::steady_clock;

int64_t nowNs() { return Clock::now().time_since_epoch().count(); }

constexpr uint16_t kStreams = SctpAssociation::kStreams;

// ---- peer connection implementation -------------------------------------------------------

class Impl final : public ChannelHost, public SctpAssociation::Listener, public std::enable_shared_from_this<Impl> {
 public:
  Impl(Configuration cfg, Settings st) : cfg_(std::move(cfg)), st_(std::move(st)), loop_(Loop::pick()) {}

  Error init();
  std::pair<std::shared_ptr<DataChannel>, Error> createDataChannel(const std::string& label, const DataChannelInit& init);
  std::pair<SessionDescription, Error> createOffer(const OfferOptions& o);
  std::pair<SessionDescription, Error> createAnswer();
  Error setLocalDescription(const SessionDescription& d);
  Error setRemoteDescription(const SessionDescription& d);
  Error addIceCandidate(const IceCandidateInit& c);
  std::optional<SessionDescription> localDescription() const {
    std::lock_guard<std::mutex> l(mu_);
    return localDesc_;
  }
  std::optional<SessionDescription> remoteDescription() const {
    std::lock_guard<std::mutex> l(mu_);
    return remoteDesc_;
  }
  void onLocalCandidate(std::function<void(std::optional<IceCandidate>)> fn) {
    std::lock_guard<std::mutex> l(cbMu_);
    candCb_ = std::move(fn);
  }
  void onStateChange(std::function<void(IceConnectionState)> fn) {
    std::lock_guard<std::mutex> l(cbMu_);
    stateCb_ = std::move(fn);
  }
  void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn) {
    std::lock_guard<std::mutex> l(cbMu_);
    dcCb_ = std::move(fn);
  }
  IceConnectionState state() const {
    std::lock_guard<std::mutex> l(mu_);
    return state_;
  }
  std::optional<CandidatePair> selectedPair() const {
    std::lock_guard<std::mutex> l(mu_);
    return pair_;
  }
  std::string fingerprint() const { return fingerprintText(cert_->sha256()); }
  boost::asio::any_io_executor loopExecutor() const { return loop_.executor(); }
  // Closes at once on the connection's own loop or a thread of no loop; on another loop's
  // thread the teardown is posted to the connection's loop (see there).
  Error close();

  // ---- ChannelHost ----
  int sendMessage(Channel& ch, uint16_t sid, uint32_t ppid, const uint8_t* p, size_t n, bool unordered) override;
  detail::EventPtr writableEvent() override { return assoc_->writableEvent(); }
  void requestReset(Channel& ch) override;
  void release(Channel& ch) override;
  bool associationUp() const override {
    std::lock_guard<std::mutex> l(mu_);
    return sctpUp_;
  }
  // The largest message the peer takes (its a=max-message-size; 64 KiB when it gave none, no
  // limit when it gave 0). Ours until a remote description is set.
  uint64_t peerMaxMessageSize() const override {
    std::lock_guard<std::mutex> l(mu_);
    if (!remoteInfo_) return DataChannel::maxMessageSize();
    return remoteInfo_->maxMessageSize == 0 ? UINT64_MAX : remoteInfo_->maxMessageSize;
  }
  uint64_t queuedBytes() override { return assoc_->queuedBytes(); }
  uint64_t sendEpoch() const override { return assoc_->sendEpoch(); }

  // ---- SctpAssociation::Listener (loop thread) ----
  void onAssociationUp(uint16_t outboundStreams, uint16_t inboundStreams) override;
  void onStreamsChanged(bool refused) override;
  void onAssociationEnded(Error err) override { endAll(err); }
  void onStreamReset(uint16_t sid, bool incoming, bool outgoing, bool refused) override;
  void onMessage(uint16_t sid, uint32_t ppid, const uint8_t* p, size_t n, bool eor) override;

 private:
  // ICE callbacks (loop thread)
  void handleCandidate(IceCandidate c);
  void handleGatheringDone();
  void handleIceState(IceTransportState state, std::optional<CandidatePair> selected);
  void handleDatagram(const uint8_t* p, size_t n);
  void tick();
  // The tick's work; true when some of it is still under way.
  bool fullTick();
  void updateState();
  void emitState(IceConnectionState s);
  void startDtlsIfReady();
  void onDtlsConnected();
  void onDtlsFailed(Error err);
  void onDtlsClosed();
  void handleDcep(uint16_t sid, const uint8_t* p, size_t n);
  void sendAck(uint16_t sid);
  // Reads the association's stream counts, asks for more streams when channels wait for ids
  // or the peer has added streams toward us, and opens the channels that now fit.
  void refreshStreams();
  // Resets our outgoing side of a stream no channel of ours owns (a refused open).
  void refuseStream(uint16_t sid);
  void sendOpen(const std::shared_ptr<Channel>& ch);
  void resendPendingOpens();
  void assignSidsLocked();
  void endAll(Error err);
  void teardown();
  std::pair<SdpInfo, Error> localInfo(SdpType type);

  const Configuration cfg_;
  const Settings st_;
  Loop& loop_;
  std::shared_ptr<Certificate> cert_;
  // Made in init() and kept until the connection goes; each is closed by close().
  std::shared_ptr<IceTransport> ice_;
  std::unique_ptr<SctpAssociation> assoc_;
  std::unique_ptr<DtlsTransport> dtls_;
  // The loop's ticker runs tick() every 100 ms while the connection has work under way, and
  // every second once it is quiet (set up, connected, nothing left for the tick, nothing
  // queued to send); a quiet connection's silence is then watched by a timer at its deadline.
  // Whoever leaves work for the tick calls wantTick(), which brings the fast ticker back.
  uint64_t tickID_ = 0;                   // the loop thread's
  bool slow_ = false;                     // the loop thread's: on the slow ticker
  std::atomic<bool> slowTicking_{false};  // slow_, for other threads
  std::atomic<bool> tickWork_{true};      // work left for the next tick
  std::shared_ptr<boost::asio::steady_timer> silence_;  // the loop thread's
  void wantTick();
  void setRate(bool slow);  // loop thread
  void watchSilence();      // loop thread, quiet connections

  mutable std::mutex cbMu_;
  std::function<void(std::optional<IceCandidate>)> candCb_;
  std::function<void(IceConnectionState)> stateCb_;
  std::function<void(std::shared_ptr<DataChannel>)> dcCb_;

  mutable std::mutex mu_;
  bool closed_ = false;
  uint64_t sessionId_ = 0;
  uint64_t sdpVersion_ = 1;
  std::optional<SessionDescription> localDesc_, remoteDesc_;
  std::optional<SdpInfo> remoteInfo_;
  bool controllingSet_ = false;
  bool gatherStarted_ = false;
  bool restartPending_ = false;  // local credentials changed; re-report on setLocalDescription
  std::string remoteUfrag_;
  std::vector<IceCandidate> pendingRemote_;
  // An end-of-candidates that came before the remote description (its ufrag, if it named one).
  std::optional<std::string> pendingRemoteEnd_;
  std::optional<bool> dtlsClient_;
  std::string remoteFpAlg_;
  std::vector<uint8_t> remoteFp_;
  IceConnectionState state_ = IceConnectionState::New;
  IceTransportState iceState_ = IceTransportState::New;
  bool everConnected_ = false;
  bool dtlsFailed_ = false;
  bool dtlsStartClaimed_ = false;  // under mu_
  std::optional<CandidatePair> pair_;
  bool sctpUp_ = false;
  Error sctpEnd_;
  std::map<uint16_t, std::shared_ptr<Channel>> channels_;
  std::vector<std::shared_ptr<Channel>> pendingOpens_;  // opens the association had no room for
  std::vector<uint16_t> pendingAcks_;                   // acknowledgements likewise
  std::vector<uint16_t> pendingRefusals_;               // refused peer opens whose reset is owed
  uint16_t outStreams_ = kStreams;                      // streams the peer takes (known once up)
  uint16_t inStreams_ = kStreams;                       // streams the peer sends on (likewise)
  // Channels whose id is beyond the streams the association has so far; they open once it
  // has grown (only when both sides add streams).
  std::vector<std::shared_ptr<Channel>> waitingRoom_;
  // Both sides offered an association that grows (a=x-sctp-add-streams).
  bool growsLocked() const { return st_.sctpAddStreams && remoteInfo_ && remoteInfo_->addStreams; }
  // Ids below this carry messages both ways now.
  uint16_t usableLocked() const { return growsLocked() ? std::min(outStreams_, inStreams_) : outStreams_; }
  // The most ids a channel may take: an association that grows goes up to kStreams.
  uint16_t idLimitLocked() const { return growsLocked() ? kStreams : outStreams_; }
  size_t peerChannels_ = 0;                             // channels the peer opened, still held
  std::vector<std::shared_ptr<Channel>> unassigned_;

  std::atomic<int64_t> lastRx_{0};
};

// ---- set-up ---------------------------------------------------------------------------------

Error Impl::init() {
  auto [cert, err] = Certificate::generate();
  if (err) return err;
  cert_ = cert;
  RAND_bytes(reinterpret_cast<unsigned char*>(&sessionId_), sizeof sessionId_);
  sessionId_ &= 0x3fffffffffffffffULL;

  // The transport's callbacks end before its close() returns, which close() below waits for
  // before the connection can go: they may use this connection directly.
  IceTransportCallbacks icb;
  icb.onCandidate = [this](IceCandidate c) { handleCandidate(std::move(c)); };
  icb.onGatheringDone = [this] { handleGatheringDone(); };
  icb.onStateChange = [this](IceTransportState s, std::optional<CandidatePair> p) { handleIceState(s, std::move(p)); };
  icb.onSelectedPair = [this](const CandidatePair& p) {
    std::lock_guard<std::mutex> g(mu_);
    pair_ = p;
  };
  icb.onDatagram = [this](const uint8_t* p, size_t n) { handleDatagram(p, n); };
  auto [ice, ierr] = IceTransport::create(cfg_, st_, std::move(icb), loop_);
  if (ierr) return ierr;
  ice_ = ice;

  assoc_ = std::make_unique<SctpAssociation>(
      loop_, st_, *this, weak_from_this(),
      [this](const uint8_t* p, size_t n) {
        if (dtls_) dtls_->send(p, n);
      },
      [this](std::span<const std::vector<uint8_t>> batch) { ice_->sendDatagrams(batch); });

  DtlsTransport::Callbacks dcb;
  dcb.sendDatagram = [this](const uint8_t* p, size_t n) { assoc_->queueDatagram(p, n); };
  dcb.onConnected = [this] { onDtlsConnected(); };
  dcb.onFailed = [this](Error e) { onDtlsFailed(e); };
  dcb.onData = [this](const uint8_t* p, size_t n) { assoc_->input(p, n); };
  dcb.onClosed = [this] { onDtlsClosed(); };
  dtls_ = std::make_unique<DtlsTransport>(cert_, std::move(dcb));

  // Posted, not waited for: a connection may be made on another loop's thread (in a callback
  // of another connection), which must not wait for this loop.
  std::weak_ptr<Impl> w = weak_from_this();
  loop_.post([w] {
    auto p = w.lock();
    if (!p) return;
    {
      std::lock_guard<std::mutex> l(p->mu_);
      if (p->closed_) return;
    }
    p->setRate(false);
  });
  return {};
}

// ---- ICE (loop thread) ----------------------------------------------------------------------

void Impl::handleDatagram(const uint8_t* p, size_t n) {
  lastRx_.store(nowNs(), std::memory_order_relaxed);
  assoc_->beginInput();
  dtls_->handleDatagram(p, n);
  assoc_->endInput();
}

void Impl::handleCandidate(IceCandidate c) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
    if (remoteInfo_) {
      c.sdpMid = remoteInfo_->mid;
      c.sdpMLineIndex = remoteInfo_->mlineIndex;
    }
  }
  std::function<void(std::optional<IceCandidate>)> cb;
  {
    std::lock_guard<std::mutex> l(cbMu_);
    cb = candCb_;
  }
  if (cb) cb(std::move(c));
}

void Impl::handleGatheringDone() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
  }
  std::function<void(std::optional<IceCandidate>)> cb;
  {
    std::lock_guard<std::mutex> l(cbMu_);
    cb = candCb_;
  }
  if (cb) cb(std::nullopt);
}

void Impl::handleIceState(IceTransportState state, std::optional<CandidatePair> selected) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
    iceState_ = state;
    if (selected && !pair_) pair_ = selected;
    if (state == IceTransportState::Connected) {
      lastRx_.store(nowNs());
      everConnected_ = true;
    }
  }
  updateState();
  startDtlsIfReady();
}

void Impl::tick() {
  tickWork_.store(false);  // work left from here on sets it again
  bool busy = fullTick();
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
    busy = busy || !sctpUp_ || state_ != IceConnectionState::Connected || !pendingOpens_.empty() ||
           !pendingAcks_.empty() || !pendingRefusals_.empty() || !waitingRoom_.empty();
  }
  // Data under way: writers may be waiting for room, and the tick is their safety net.
  busy = busy || tickWork_.load() || assoc_->queuedBytes() > 0;
  if (busy) tickWork_.store(true);
  setRate(!busy);
  if (slow_) watchSilence();
}

void Impl::wantTick() {
  tickWork_.store(true);
  // Paired with setRate's look at tickWork_ after it set slowTicking_: one of the two sees the
  // other, so work left while the connection turns quiet is never left for the slow tick.
  if (!slowTicking_.load()) return;
  std::weak_ptr<Impl> w = weak_from_this();
  loop_.post([w] {
    if (auto p = w.lock()) p->setRate(false);
  });
}

void Impl::setRate(bool slow) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;  // the teardown stops the ticker; it must not start again
  }
  if (!tickID_ || slow != slow_) {
    if (tickID_) loop_.removeTicker(tickID_);
    std::weak_ptr<Impl> w = weak_from_this();
    tickID_ = loop_.addTicker(
        [w] {
          if (auto p = w.lock()) p->tick();
        },
        slow ? Loop::Rate::Slow : Loop::Rate::Fast);
    slow_ = slow;
    slowTicking_.store(slow);
  }
  if (slow && tickWork_.load()) {
    setRate(false);
    return;
  }
  if (!slow && silence_) silence_->cancel();
}

void Impl::watchSilence() {
  auto deadline = Clock::time_point(Clock::duration(lastRx_.load(std::memory_order_relaxed))) +
                  std::chrono::duration_cast<Clock::duration>(st_.iceDisconnectedTimeout);
  // Further away than the next slow tick: that tick looks again.
  if (deadline - Clock::now() > std::chrono::seconds(1) + kCoarseStep) return;
  if (!silence_) silence_ = std::make_shared<boost::asio::steady_timer>(loop_.executor());
  // Just past the deadline (silence must exceed the time-out), on the coarse grid shared
  // with the loop's other timers.
  silence_->expires_at(coarseDeadline(deadline + std::chrono::milliseconds(1)));
  std::weak_ptr<Impl> w = weak_from_this();
  silence_->async_wait([w](const boost::system::error_code& ec) {
    if (ec) return;
    auto p = w.lock();
    if (p && p->slow_) p->tick();  // turns disconnected (and fast), or looks again
  });
}

bool Impl::fullTick() {
  dtls_->handleTimeout();
  updateState();
  // Writers wait for the association's write upcall; should one ever be missed, they look
  // again at least this often.
  assoc_->notifyWritable();
  resendPendingOpens();
  std::vector<uint16_t> acks, refusals;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (sctpUp_) {
      acks.swap(pendingAcks_);
      refusals = pendingRefusals_;
    }
  }
  for (uint16_t sid : acks) sendAck(sid);
  for (uint16_t sid : refusals) refuseStream(sid);
  // An association that grows: asked again until both sides have the streams in use.
  bool grow = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    grow = sctpUp_ && growsLocked() &&
           (!waitingRoom_.empty() || inStreams_ != outStreams_ ||
            (!channels_.empty() && channels_.rbegin()->first >= outStreams_));
  }
  if (grow) refreshStreams();
  // A reset that usrsctp refused while another was in flight is asked again.
  std::vector<std::shared_ptr<Channel>> retry;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!sctpUp_) return true;
    for (auto& [sid, ch] : channels_)
      if (ch->wantsReset()) retry.push_back(ch);
  }
  for (auto& ch : retry) requestReset(*ch);
  return grow || !retry.empty();
}

void Impl::updateState() {
  IceConnectionState s;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
    if (dtlsFailed_) {
      s = IceConnectionState::Failed;
    } else if (everConnected_) {
      Duration silence(nowNs() - lastRx_.load());
      Duration failedAfter = std::max(st_.iceFailedTimeout, st_.iceDisconnectedTimeout);
      if (silence > failedAfter) s = IceConnectionState::Failed;
      else if (silence > st_.iceDisconnectedTimeout) s = IceConnectionState::Disconnected;
      else s = IceConnectionState::Connected;
    } else if (iceState_ == IceTransportState::Failed) {
      s = IceConnectionState::Failed;
    } else if (iceState_ == IceTransportState::Checking) {
      s = IceConnectionState::Checking;
    } else {
      s = IceConnectionState::New;
    }
    if (s == state_) return;
    state_ = s;
  }
  emitState(s);
}

void Impl::emitState(IceConnectionState s) {
  std::function<void(IceConnectionState)> cb;
  {
    std::lock_guard<std::mutex> l(cbMu_);
    cb = stateCb_;
  }
  if (cb) cb(s);
}

// ---- DTLS -----------------------------------------------------------------------------------

void Impl::startDtlsIfReady() {
  bool client;
  std::string alg;
  std::vector<uint8_t> fp;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_ || !dtlsClient_ || remoteFp_.empty()) return;
    client = *dtlsClient_;
    // The server side waits in accept state from the start; the client starts once ICE
    // works, so that its first flight is not lost.
    if (client && iceState_ != IceTransportState::Connected) return;
    // Called from the loop thread and from the API's threads: only one of them starts.
    if (dtlsStartClaimed_) return;
    dtlsStartClaimed_ = true;
    alg = remoteFpAlg_;
    fp = remoteFp_;
  }
  RTC_DEBUG("%p dtls start client=%d\n", (void*)this, int(client));
  if (Error e = dtls_->start(client, alg, fp)) onDtlsFailed(e);
}

void Impl::onDtlsConnected() {
  RTC_DEBUG("%p dtls connected\n", (void*)this);
  uint16_t remotePort = SctpAssociation::kPort;
  bool grows;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (remoteInfo_) remotePort = remoteInfo_->sctpPort;
    grows = growsLocked();
  }
  assoc_->setPeerLargestRecord(dtls_->peerLargestRecord());
  if (Error e = assoc_->start(remotePort, grows)) onDtlsFailed(e);
}

void Impl::onDtlsFailed(Error err) {
  RTC_DEBUG("%p dtls failed: %s\n", (void*)this, err.message().c_str());
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
    dtlsFailed_ = true;
  }
  endAll(err);
  updateState();
}

void Impl::onDtlsClosed() { endAll(newError("dtls: the peer closed the connection")); }

// ---- SCTP association events (loop thread) ---------------------------------------------------

void Impl::onAssociationUp(uint16_t outs, uint16_t ins) {
  std::vector<std::shared_ptr<Channel>> toOpen, negotiated, beyond;
  bool wait = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (sctpUp_) return;
    sctpUp_ = true;
    outStreams_ = outs;
    inStreams_ = ins;
    for (auto it = channels_.begin(); it != channels_.end();) {
      auto& [sid, ch] = *it;
      if (sid >= idLimitLocked()) {
        beyond.push_back(ch);
        it = channels_.erase(it);
        continue;
      }
      if (sid >= usableLocked()) {
        waitingRoom_.push_back(ch);  // opens once the association has grown
        wantTick();
        wait = true;
      } else if (ch->init().negotiated) {
        negotiated.push_back(ch);
      } else if (ch->readyState() == DataChannelState::Connecting) {
        toOpen.push_back(ch);
      }
      ++it;
    }
  }
  for (auto& ch : beyond)
    ch->end(errorf("data channel: stream id %d is beyond the peer's %d streams", int(*ch->id()), int(outs)));
  for (auto& ch : toOpen) sendOpen(ch);
  for (auto& ch : negotiated) ch->markOpen();
  if (wait) refreshStreams();
}

void Impl::onStreamsChanged(bool refused) {
  if (refused) {
    // Our peer offered to add streams but would not: the channels waiting for them end.
    std::vector<std::shared_ptr<Channel>> waiting;
    {
      std::lock_guard<std::mutex> l(mu_);
      waiting.swap(waitingRoom_);
      for (auto& ch : waiting) {
        auto it = channels_.find(ch->id().value_or(0));
        if (it != channels_.end() && it->second == ch) channels_.erase(it);
      }
    }
    for (auto& ch : waiting)
      ch->end(errorf("data channel: the peer refused more streams for id %d", int(ch->id().value_or(0))));
  }
  refreshStreams();
}

void Impl::refreshStreams() {
  auto counts = assoc_->streamCounts();
  if (!counts) return;
  std::vector<std::shared_ptr<Channel>> open, markOpen;
  std::vector<uint16_t> acks;
  uint16_t add = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!sctpUp_ || !growsLocked()) return;
    outStreams_ = std::min(counts->out, kStreams);
    inStreams_ = std::min(counts->in, kStreams);
    uint16_t usable = usableLocked();
    for (auto it = waitingRoom_.begin(); it != waitingRoom_.end();) {
      auto sid = (*it)->id();
      if (sid && *sid < usable) {
        ((*it)->init().negotiated ? markOpen : open).push_back(*it);
        it = waitingRoom_.erase(it);
      } else {
        ++it;
      }
    }
    acks.swap(pendingAcks_);  // those still beyond our streams queue themselves again
    // Streams wanted toward the peer: as many as it has added toward us, and room for the
    // highest id in use (doubling, so that a burst of channels grows it a few times only).
    uint32_t need = inStreams_;
    uint32_t top = channels_.empty() ? 0 : channels_.rbegin()->first + 1u;
    if (top > outStreams_) need = std::max<uint32_t>(need, std::max<uint32_t>(top, 2u * outStreams_));
    need = std::min<uint32_t>(need, kStreams);
    if (need > outStreams_) add = uint16_t(need - outStreams_);
  }
  // One addition or reset at a time: while another is in flight the association answers
  // EALREADY and the tick asks again.
  if (add && assoc_->addStreams(add) != 0) wantTick();
  for (auto& ch : open) sendOpen(ch);
  for (auto& ch : markOpen) ch->markOpen();
  for (uint16_t sid : acks) sendAck(sid);
  if (!open.empty() || !markOpen.empty() || !acks.empty()) assoc_->notifyWritable();
}

void Impl::onStreamReset(uint16_t sid, bool incoming, bool outgoing, bool refused) {
  std::shared_ptr<Channel> ch;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = channels_.find(sid);
    if (it != channels_.end()) ch = it->second;
  }
  RTC_DEBUG("%p stream %d reset: incoming %d outgoing %d refused %d channel %d\n", (void*)this, int(sid), incoming,
            outgoing, refused, ch != nullptr);
  if (!ch) return;
  if (refused) {
    if (outgoing) {
      ch->resetRefused();  // asked again on the next tick
      wantTick();
    }
    return;
  }
  if (incoming) {
    ch->remoteReset();
    if (ch->wantsReset()) requestReset(*ch);
  }
  if (outgoing) ch->localResetDone();
  if (ch->readyState() == DataChannelState::Closed) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = channels_.find(sid);
    if (it != channels_.end() && it->second == ch) {
      channels_.erase(it);
      if (ch->peerOpened() && peerChannels_ > 0) peerChannels_--;
    }
  }
}

void Impl::onMessage(uint16_t sid, uint32_t ppid, const uint8_t* p, size_t n, bool eor) {
  if (ppid == kPpidDcep) {
    if (eor) handleDcep(sid, p, n);
    return;
  }
  std::shared_ptr<Channel> ch;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = channels_.find(sid);
    if (it != channels_.end()) ch = it->second;
  }
  if (!ch) return;
  bool isString = ppid == kPpidString || ppid == kPpidStringEmpty || ppid == kPpidStringPartial;
  bool empty = ppid == kPpidStringEmpty || ppid == kPpidBinaryEmpty;
  if (ppid != kPpidString && ppid != kPpidBinary && !empty && ppid != kPpidBinaryPartial && ppid != kPpidStringPartial)
    return;  // unknown payload protocol
  ch->deliver(p, n, eor, isString, empty);
}

void Impl::handleDcep(uint16_t sid, const uint8_t* p, size_t n) {
  if (n == 0) return;
  if (p[0] == kDcepAck) {
    std::shared_ptr<Channel> ch;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = channels_.find(sid);
      if (it != channels_.end()) ch = it->second;
    }
    if (ch) {
      ch->setAckSeen();
      ch->markOpen();
    }
    return;
  }
  if (p[0] != kDcepOpen || st_.ignorePeerOpens) return;
  auto [o, err] = parseDcepOpen(std::span<const uint8_t>(p, n));
  if (err) return;  // a malformed open is ignored; the stream stays unused
  enum class Verdict { Accept, AckAgain, Refuse, Ignore } v;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = channels_.find(sid);
    if (closed_) {
      v = Verdict::Ignore;
    } else if (dtlsClient_ && ((sid % 2 == 0) == *dtlsClient_)) {
      v = Verdict::Ignore;  // our parity belongs to our channels
    } else if (it != channels_.end()) {
      // The same open again: our acknowledgement was lost. Anything else on a stream in use
      // is ignored.
      bool again = it->second->peerOpened() && it->second->label() == o.label;
      v = again ? Verdict::AckAgain : Verdict::Ignore;
    } else if (o.label.size() > kMaxLabel || o.protocol.size() > kMaxLabel || peerChannels_ >= st_.maxPeerChannels ||
               sid >= idLimitLocked()) {
      // Refused: the peer sees its stream reset, as for a channel closed at once.
      RTC_DEBUG("%p refusing channel open on stream %d\n", (void*)this, int(sid));
      v = Verdict::Refuse;
    } else {
      v = Verdict::Accept;
    }
  }
  if (v == Verdict::Ignore) return;
  if (v == Verdict::AckAgain) {
    sendAck(sid);
    return;
  }
  if (v == Verdict::Refuse) {
    refuseStream(sid);
    return;
  }
  DataChannelInit init;
  init.ordered = o.ordered;
  if (o.maxRetransmits) init.maxRetransmits = uint16_t(std::min<uint32_t>(*o.maxRetransmits, 65535));
  else if (o.maxPacketLifeTime) init.maxPacketLifeTime = uint16_t(std::min<uint32_t>(*o.maxPacketLifeTime, 65535));
  init.protocol = o.protocol;
  init.id = sid;
  auto ch = std::make_shared<Channel>(weak_from_this(), assoc_->budget(), o.label, init, st_.blockingWrites);
  ch->setSid(sid);
  ch->setAckSeen();
  ch->setPeerOpened();
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_ || channels_.count(sid)) return;
    channels_[sid] = ch;
    peerChannels_++;
  }
  sendAck(sid);
  std::function<void(std::shared_ptr<DataChannel>)> cb;
  {
    std::lock_guard<std::mutex> l(cbMu_);
    cb = dcCb_;
  }
  if (cb) cb(ch);
  ch->markOpen();
}

void Impl::sendAck(uint16_t sid) {
  {
    // The peer added streams toward us before we added ours toward it: the acknowledgement
    // goes once our side has grown (refreshStreams asks for that).
    std::lock_guard<std::mutex> l(mu_);
    if (growsLocked() && sctpUp_ && sid >= outStreams_) {
      if (pendingAcks_.size() < 4096) pendingAcks_.push_back(sid);
      wantTick();
      return;
    }
  }
  uint8_t ack = kDcepAck;
  SctpSendInfo info;
  info.sid = sid;
  info.ppid = kPpidDcep;
  int err = assoc_->send(info, &ack, 1);
  if (err == EWOULDBLOCK || err == EAGAIN || err == ENOBUFS) {
    // No room now: without the acknowledgement the peer's messages would go ordered for ever
    // and its channel would not know we took it. Sent again on the next tick.
    std::lock_guard<std::mutex> l(mu_);
    if (pendingAcks_.size() < 4096) pendingAcks_.push_back(sid);
    wantTick();
  }
}

void Impl::refuseStream(uint16_t sid) {
  int err = assoc_->resetStream(sid);
  RTC_DEBUG("%p refusal of stream %d: %s\n", (void*)this, int(sid), err ? strerror(err) : "asked");
  if (err == SctpAssociation::kNoSocket) return;
  std::lock_guard<std::mutex> l(mu_);
  auto it = std::find(pendingRefusals_.begin(), pendingRefusals_.end(), sid);
  if (err == EALREADY || err == EBUSY || err == EINPROGRESS || err == EAGAIN) {
    if (it == pendingRefusals_.end() && pendingRefusals_.size() < 4096) pendingRefusals_.push_back(sid);
    wantTick();
  } else if (it != pendingRefusals_.end()) {
    pendingRefusals_.erase(it);
  }
}

void Impl::sendOpen(const std::shared_ptr<Channel>& ch) {
  auto sid = ch->id();
  if (!sid || ch->readyState() != DataChannelState::Connecting) return;
  bool first = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (sctpUp_ && growsLocked() && *sid >= usableLocked()) {
      // The first channel to wait asks for more streams; later ones are counted in when that
      // growth completes (or on the next tick).
      first = waitingRoom_.empty();
      if (std::find(waitingRoom_.begin(), waitingRoom_.end(), ch) == waitingRoom_.end()) waitingRoom_.push_back(ch);
      wantTick();
      sid.reset();
    }
  }
  if (!sid) {
    if (first) refreshStreams();
    return;
  }
  DcepOpen o;
  o.ordered = ch->init().ordered;
  if (ch->init().maxRetransmits) o.maxRetransmits = *ch->init().maxRetransmits;
  else if (ch->init().maxPacketLifeTime) o.maxPacketLifeTime = *ch->init().maxPacketLifeTime;
  o.label = ch->label();
  o.protocol = ch->init().protocol;
  auto msg = encodeDcepOpen(o);
  int rc = sendMessage(*ch, *sid, kPpidDcep, msg.data(), msg.size(), false);
  if (rc == EWOULDBLOCK || rc == EAGAIN || rc == ENOBUFS) {
    // No room in the association's buffer right now: a lost open would leave the channel
    // waiting for an acknowledgement that never comes.
    std::lock_guard<std::mutex> l(mu_);
    pendingOpens_.push_back(ch);
    wantTick();
    return;
  }
  // The open is on its way: messages may follow it at once. They go ordered until the peer's
  // acknowledgement, so they arrive behind it; the acknowledgement itself is reported apart
  // (DataChannel::onAcknowledged).
  if (rc == 0) ch->markOpen();
}

void Impl::resendPendingOpens() {
  std::vector<std::shared_ptr<Channel>> again;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!sctpUp_ || pendingOpens_.empty()) return;
    for (auto& ch : pendingOpens_) {
      auto sid = ch->id();
      if (!sid || ch->readyState() != DataChannelState::Connecting) continue;
      auto it = channels_.find(*sid);
      if (it != channels_.end() && it->second == ch) again.push_back(ch);
    }
    pendingOpens_.clear();
  }
  for (auto& ch : again) sendOpen(ch);
}

int Impl::sendMessage(Channel& ch, uint16_t sid, uint32_t ppid, const uint8_t* p, size_t n, bool unordered) {
  {
    // A channel the peer opened on a stream we have not added yet: its writers wait until
    // the association has grown, as they wait for room.
    std::lock_guard<std::mutex> l(mu_);
    if (growsLocked() && sctpUp_ && sid >= outStreams_) return EWOULDBLOCK;
  }
  SctpSendInfo info;
  info.sid = sid;
  info.ppid = ppid;
  info.unordered = unordered;
  // The channel's reliability applies to its messages, not to its open.
  if (ppid != kPpidDcep) {
    auto& in = ch.init();
    if (in.maxRetransmits) info.maxRetransmits = in.maxRetransmits;
    else if (in.maxPacketLifeTime) info.maxPacketLifeTime = in.maxPacketLifeTime;
  }
  return assoc_->send(info, p, n);
}

void Impl::requestReset(Channel& ch) {
  auto sid = ch.id();
  if (!sid) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = channels_.find(*sid);
    if (it == channels_.end() || it->second.get() != &ch) return;  // the id is no longer this channel's
  }
  ch.setResetRequested();
  int err = assoc_->resetStream(*sid);
  if (err == SctpAssociation::kNoSocket) return;
  // Outgoing reset already done (both sides closed at once) or busy: the tick retries busy.
  if (err == EALREADY || err == EBUSY || err == EINPROGRESS || err == EAGAIN) {
    ch.resetRefused();
    wantTick();
  }
}

void Impl::release(Channel& ch) {
  std::lock_guard<std::mutex> l(mu_);
  if (auto sid = ch.id()) {
    auto it = channels_.find(*sid);
    if (it != channels_.end() && it->second.get() == &ch) channels_.erase(it);
  }
  std::erase_if(unassigned_, [&](const std::shared_ptr<Channel>& c) { return c.get() == &ch; });
  std::erase_if(pendingOpens_, [&](const std::shared_ptr<Channel>& c) { return c.get() == &ch; });
  std::erase_if(waitingRoom_, [&](const std::shared_ptr<Channel>& c) { return c.get() == &ch; });
}

void Impl::endAll(Error err) {
  std::vector<std::shared_ptr<Channel>> all;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!sctpEnd_) sctpEnd_ = err;
    for (auto& [sid, ch] : channels_) all.push_back(ch);
    for (auto& ch : unassigned_) all.push_back(ch);
  }
  for (auto& ch : all) ch->end(err);
  if (assoc_) assoc_->notifyWritable();
}

// ---- negotiation ----------------------------------------------------------------------------

void Impl::assignSidsLocked() {
  if (!dtlsClient_) return;
  for (auto& ch : unassigned_) {
    uint16_t sid = *dtlsClient_ ? 0 : 1;
    while (channels_.count(sid) && sid < idLimitLocked()) sid += 2;
    if (sid >= idLimitLocked()) {
      ch->end(newError("data channel: no free stream id"));
      continue;
    }
    ch->setSid(sid);
    channels_[sid] = ch;
  }
  unassigned_.clear();
}

std::pair<std::shared_ptr<DataChannel>, Error> Impl::createDataChannel(const std::string& label,
                                                                       const DataChannelInit& init) {
  if (label.size() > kMaxLabel) return {nullptr, errorf("data channel: label longer than %d bytes", int(kMaxLabel))};
  if (init.protocol.size() > kMaxLabel)
    return {nullptr, errorf("data channel: protocol longer than %d bytes", int(kMaxLabel))};
  if (init.maxRetransmits && init.maxPacketLifeTime)
    return {nullptr, newError("data channel: both max retransmits and max packet lifetime given")};
  if (init.negotiated && !init.id) return {nullptr, newError("data channel: negotiated channel without id")};
  if (init.id && *init.id >= kStreams) return {nullptr, newError("data channel: id out of range")};
  auto ch = std::make_shared<Channel>(weak_from_this(), assoc_->budget(), label, init, st_.blockingWrites);
  // Both sides made a negotiated channel: there is no open to acknowledge, and its messages
  // go unordered (when asked) from the first.
  if (init.negotiated) ch->setAckSeen();
  bool openNow = false, negotiatedOpen = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return {nullptr, errConnectionClosed()};
    if (init.negotiated || init.id) {
      if (channels_.count(*init.id)) return {nullptr, newError("data channel: id in use")};
      if (sctpUp_ && *init.id >= idLimitLocked())
        return {nullptr, errorf("data channel: id %d is beyond the peer's %d streams", int(*init.id), int(outStreams_))};
      ch->setSid(*init.id);
      channels_[*init.id] = ch;
    } else {
      unassigned_.push_back(ch);
      assignSidsLocked();
    }
    if (sctpUp_) {
      if (init.negotiated && growsLocked() && *init.id >= usableLocked()) {
        waitingRoom_.push_back(ch);
        wantTick();
      }
      else if (init.negotiated) negotiatedOpen = true;
      else openNow = true;
    }
  }
  if (openNow) sendOpen(ch);
  if (negotiatedOpen) ch->markOpen();
  if (init.negotiated && !negotiatedOpen) refreshStreams();
  return {ch, {}};
}

std::pair<SdpInfo, Error> Impl::localInfo(SdpType type) {
  SdpInfo info;
  auto [ufrag, pwd] = ice_->localCredentials();
  if (ufrag.empty()) return {info, errConnectionClosed()};
  info.iceUfrag = ufrag;
  info.icePwd = pwd;
  info.fingerprintAlg = "sha-256";
  info.fingerprint = cert_->sha256();
  info.sctpPort = SctpAssociation::kPort;
  info.maxMessageSize = DataChannel::maxMessageSize();
  info.addStreams = st_.sctpAddStreams;
  std::lock_guard<std::mutex> l(mu_);
  if (type == SdpType::Offer) {
    info.setup = "actpass";
    if (remoteInfo_) info.mid = remoteInfo_->mid;
  } else {
    if (!remoteInfo_) return {info, newError("create answer: no remote offer")};
    info.mid = remoteInfo_->mid;
    info.setup = dtlsClient_ ? (*dtlsClient_ ? "active" : "passive")
                             : (remoteInfo_->setup == "active" ? "passive" : "active");
  }
  return {info, {}};
}

std::pair<SessionDescription, Error> Impl::createOffer(const OfferOptions& o) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return {{}, errConnectionClosed()};
  }
  if (o.iceRestart) {
    if (!ice_->restart()) return {{}, newError("ice restart failed")};
    std::lock_guard<std::mutex> l(mu_);
    restartPending_ = true;
    remoteUfrag_.clear();
  }
  auto [info, err] = localInfo(SdpType::Offer);
  if (err) return {{}, err};
  SessionDescription d;
  d.type = SdpType::Offer;
  std::lock_guard<std::mutex> l(mu_);
  d.sdp = writeSdp(info, SdpType::Offer, sessionId_, sdpVersion_++, nullptr);
  return {d, {}};
}

std::pair<SessionDescription, Error> Impl::createAnswer() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return {{}, errConnectionClosed()};
    if (!remoteDesc_ || remoteDesc_->type != SdpType::Offer) return {{}, newError("create answer: no remote offer")};
  }
  auto [info, err] = localInfo(SdpType::Answer);
  if (err) return {{}, err};
  SessionDescription d;
  d.type = SdpType::Answer;
  std::lock_guard<std::mutex> l(mu_);
  d.sdp = writeSdp(info, SdpType::Answer, sessionId_, sdpVersion_++, remoteInfo_ ? &*remoteInfo_ : nullptr);
  return {d, {}};
}

Error Impl::setLocalDescription(const SessionDescription& d) {
  auto [info, err] = parseSdp(d.sdp);
  if (err) return errorf("set local description: %w", err);
  if (info.setup.empty()) info.setup = d.type == SdpType::Offer ? "active" : "passive";
  bool gather = false, reReport = false, controlling = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return errConnectionClosed();
    if (d.type == SdpType::Answer && (!remoteDesc_ || remoteDesc_->type != SdpType::Offer))
      return newError("set local description: answer without a remote offer");
    localDesc_ = d;
    if (!controllingSet_) {
      controllingSet_ = true;
      controlling = d.type == SdpType::Offer;
    }
    if (!gatherStarted_) {
      gatherStarted_ = true;
      gather = true;
    } else if (restartPending_) {
      reReport = true;
    }
    restartPending_ = false;
    if (d.type == SdpType::Answer && !dtlsClient_) {
      dtlsClient_ = info.setup == "active";
      assignSidsLocked();
    }
  }
  if (controlling) ice_->setControlling(true);
  if (gather) ice_->gather();
  else if (reReport) ice_->reportCandidatesAgain();
  startDtlsIfReady();
  return {};
}

Error Impl::setRemoteDescription(const SessionDescription& d) {
  auto [info, err] = parseSdp(d.sdp);
  if (err) return errorf("set remote description: %w", err);
  // No setup attribute: an offer's is "active", an answer's "passive".
  if (info.setup.empty()) info.setup = d.type == SdpType::Offer ? "active" : "passive";
  bool restartLocal = false, controlledNow = false, remoteEnd = info.endOfCandidates;
  std::vector<IceCandidate> cands;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return errConnectionClosed();
    if (d.type == SdpType::Answer && (!localDesc_ || localDesc_->type != SdpType::Offer))
      return newError("set remote description: answer without a local offer");
    if (!remoteFp_.empty() && (info.fingerprint != remoteFp_ || info.fingerprintAlg != remoteFpAlg_))
      return newError("set remote description: the remote certificate fingerprint changed");
    if (d.type == SdpType::Answer && info.setup == "actpass")
      return newError("set remote description: answer with setup:actpass");
    // A new ufrag in a remote offer after a first exchange: the peer restarts ICE.
    if (d.type == SdpType::Offer && !remoteUfrag_.empty() && remoteUfrag_ != info.iceUfrag && !restartPending_)
      restartLocal = true;
    if (d.type == SdpType::Offer && !controllingSet_) {
      controllingSet_ = true;
      controlledNow = true;
    }
    remoteDesc_ = d;
    remoteInfo_ = info;
    remoteFpAlg_ = info.fingerprintAlg;
    remoteFp_ = info.fingerprint;
    remoteUfrag_ = info.iceUfrag;
    if (!dtlsClient_ && d.type == SdpType::Answer) {
      dtlsClient_ = info.setup == "passive";
      assignSidsLocked();
    } else if (!dtlsClient_ && d.type == SdpType::Offer) {
      dtlsClient_ = info.setup != "active";
      assignSidsLocked();
    }
    cands = std::move(pendingRemote_);
    pendingRemote_.clear();
    if (pendingRemoteEnd_ && (pendingRemoteEnd_->empty() || *pendingRemoteEnd_ == info.iceUfrag)) remoteEnd = true;
    pendingRemoteEnd_.reset();
    for (auto& c : info.candidates) cands.push_back(c);
    if (restartLocal) restartPending_ = true;
  }
  if (controlledNow) ice_->setControlling(false);
  if (!ice_->setRemoteCredentials(info.iceUfrag, info.icePwd, restartLocal))
    return newError("set remote description: ice agent refused the credentials");
  for (auto& c : cands) {
    if (!c.ufrag.empty() && c.ufrag != info.iceUfrag) continue;
    ice_->addRemoteCandidate(c);
  }
  if (remoteEnd) ice_->remoteGatheringDone();
  startDtlsIfReady();
  return {};
}


Error Impl::addIceCandidate(const IceCandidateInit& init) {
  std::string_view line = init.candidate;
  if (line.starts_with("a=")) line.remove_prefix(2);
  if (line.empty() || line == "end-of-candidates") {
    // The peer's end of gathering; before the remote description it waits for that.
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return errConnectionClosed();
      if (!remoteDesc_) {
        pendingRemoteEnd_ = init.usernameFragment.value_or("");
        return {};
      }
    }
    ice_->remoteGatheringDone();
    return {};
  }
  auto [c, err] = IceCandidate::parse(line);
  if (err) return err;
  if (c.component != 1) return {};  // RTCP components do not exist with bundled data channels
  if (init.usernameFragment && !init.usernameFragment->empty()) c.ufrag = *init.usernameFragment;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return errConnectionClosed();
    if (!remoteDesc_) {
      if (pendingRemote_.size() < 1024) pendingRemote_.push_back(c);
      return {};
    }
    if (!c.ufrag.empty() && c.ufrag != remoteUfrag_) return {};  // an earlier ICE generation
  }
  return ice_->addRemoteCandidate(c);
}

Error Impl::close() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return {};
    closed_ = true;
    state_ = IceConnectionState::Closed;
  }
  Loop* here = Loop::current();
  if (here && here != &loop_) {
    // On another loop's thread (a callback of a connection on that loop): the teardown waits
    // for this connection's loop (the transport's callbacks end there), and that loop may be
    // waiting for the one we are on. It runs on this connection's own loop instead, and this
    // call returns before it has; the connection refuses every call from now on.
    auto self = shared_from_this();
    loop_.post([self] { self->teardown(); });
    return {};
  }
  teardown();
  return {};
}

void Impl::teardown() {
  // SCTP: abort the association (the peer sees "User Initiated Abort").
  if (assoc_) assoc_->close();
  if (dtls_) dtls_->close();
  auto stopTicker = [this] {
    if (tickID_) {
      loop_.removeTicker(tickID_);
      tickID_ = 0;
    }
    slowTicking_.store(false);
    if (silence_) silence_->cancel();
  };
  if (loop_.onThread()) stopTicker();
  else loop_.runSync(stopTicker);  // not a loop's thread (close() saw to that)
  if (ice_) ice_->close();
  endAll(errEOF());
  std::function<void(IceConnectionState)> scb;
  {
    std::lock_guard<std::mutex> l(cbMu_);
    scb = std::move(stateCb_);
    candCb_ = nullptr;
    dcCb_ = nullptr;
  }
  if (scb) scb(IceConnectionState::Closed);
  {
    std::lock_guard<std::mutex> l(mu_);
    channels_.clear();
    unassigned_.clear();
  }
}


// ---- the public handle ------------------------------------------------------------------------

class Handle final : public PeerConnection {
 public:
  explicit Handle(std::shared_ptr<Impl> i) : impl_(std::move(i)) {}
  ~Handle() override { impl_->close(); }
  std::pair<std::shared_ptr<DataChannel>, Error> createDataChannel(const std::string& label,
                                                                   const DataChannelInit& init) override {
    return impl_->createDataChannel(label, init);
  }
  std::pair<SessionDescription, Error> createOffer(const OfferOptions& o) override { return impl_->createOffer(o); }
  std::pair<SessionDescription, Error> createAnswer() override { return impl_->createAnswer(); }
  Error setLocalDescription(const SessionDescription& d) override { return impl_->setLocalDescription(d); }
  Error setRemoteDescription(const SessionDescription& d) override { return impl_->setRemoteDescription(d); }
  Error addIceCandidate(const IceCandidateInit& c) override { return impl_->addIceCandidate(c); }
  std::optional<SessionDescription> localDescription() const override { return impl_->localDescription(); }
  std::optional<SessionDescription> remoteDescription() const override { return impl_->remoteDescription(); }
  void onLocalCandidate(std::function<void(std::optional<IceCandidate>)> fn) override {
    impl_->onLocalCandidate(std::move(fn));
  }
  void onIceConnectionStateChange(std::function<void(IceConnectionState)> fn) override {
    impl_->onStateChange(std::move(fn));
  }
  void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn) override {
    impl_->onDataChannel(std::move(fn));
  }
  IceConnectionState iceConnectionState() const override { return impl_->state(); }
  std::optional<CandidatePair> selectedCandidatePair() const override { return impl_->selectedPair(); }
  std::string localFingerprint() const override { return impl_->fingerprint(); }
  boost::asio::any_io_executor executor() const override { return impl_->loopExecutor(); }
  Error close() override { return impl_->close(); }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace

std::pair<std::shared_ptr<PeerConnection>, Error> PeerConnection::create(const Configuration& config,
                                                                          const Settings& settings) {
  auto impl = std::make_shared<Impl>(config, settings);
  if (Error e = impl->init()) {
    impl->close();
    return {nullptr, e};
  }
  return {std::make_shared<Handle>(impl), {}};
}

}  // namespace vc::rtc

