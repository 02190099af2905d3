// Peer connection: libnice agent on the shared GLib loop thread, DTLS over its component,
// usrsctp association (AF_CONN) over DTLS, data channels over the association.
//
// Threads and locks:
//  - the loop thread runs every libnice callback, incoming datagrams (DTLS decrypt, SCTP
//    input), the drain of the SCTP socket into channel queues, and the liveness timer;
//  - usrsctp's timer thread and any writer thread may run connOutput (DTLS encrypt + send);
//  - Impl::mu_ guards connection state and the channel maps; it is never held while calling
//    libnice, usrsctp, the DTLS transport or a user callback. Channel::mu_ likewise.
#include "rtc/peer_connection.h"

#include <arpa/inet.h>
#include <glib.h>
#include <netdb.h>
#include <nice/agent.h>
#include <nice/interfaces.h>
#include <openssl/rand.h>
#include <isa-l/crc.h>
#include <usrsctp.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>

#include "rtc/dcep.h"
#include "rtc/dtls.h"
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

// VC_RTC_DEBUG=1 traces the connection's steps on standard error.
bool debugOn() {
  static const bool on = getenv("VC_RTC_DEBUG") != nullptr;
  return on;
}
#define RTC_DEBUG(...)                                \
  do {                                                \
    if (debugOn()) fprintf(stderr, "[rtc] " __VA_ARGS__); \
  } while (0)

int64_t nowNs() { return Clock::now().time_since_epoch().count(); }

// ---- the shared GLib loop thread ---------------------------------------------------------

class Loop {
 public:
  static Loop& get() {
    static Loop* l = new Loop();  // lives for the whole process
    return *l;
  }
  GMainContext* ctx() const { return ctx_; }
  bool onThread() const { return std::this_thread::get_id() == tid_; }

  // Queues fn to run on the loop thread. The hand-over goes through our own lock, so the
  // function and what it captured are published to the loop thread in a way every tool sees.
  void post(std::function<void()> fn) {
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

  // Periodic work of the connections, on the loop thread. One timer serves all of them, so
  // the loop wakes once per period however many connections there are (a timer of its own
  // for each woke the loop ten times a second per idle connection). Both calls on the loop
  // thread; a ticker removed while the others run is not called again.
  uint64_t addTicker(std::function<void()> fn) {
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
  void removeTicker(uint64_t id) {
    tickers_.erase(id);
    if (tickers_.empty() && tickSrc_) {
      g_source_destroy(tickSrc_);
      g_source_unref(tickSrc_);
      tickSrc_ = nullptr;
    }
  }

  // Runs fn on the loop thread and waits for it (inline when already there).
  void runSync(const std::function<void()>& fn) {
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

 private:
  Loop() {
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
  void runQueued() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard<std::mutex> l(qmu_);
      batch.swap(q_);
      scheduled_ = false;
    }
    for (auto& f : batch) f();
  }
  void runTickers() {
    tickIDs_.clear();
    for (auto& [id, fn] : tickers_) tickIDs_.push_back(id);
    for (uint64_t id : tickIDs_) {
      auto it = tickers_.find(id);
      if (it == tickers_.end()) continue;
      auto fn = it->second;  // the ticker may remove itself (a callback that closes)
      (*fn)();
    }
  }

  GMainContext* ctx_;
  GMainLoop* loop_;
  std::thread thread_;
  std::mutex qmu_;
  std::deque<std::function<void()>> q_;
  bool scheduled_ = false;
  std::atomic<std::thread::id> tid_;
  static constexpr guint kTickMs = 100;
  std::map<uint64_t, std::shared_ptr<std::function<void()>>> tickers_;
  std::vector<uint64_t> tickIDs_;
  uint64_t nextTicker_ = 1;
  GSource* tickSrc_ = nullptr;
};

// ---- usrsctp ----------------------------------------------------------------------------

class Impl;
int connOutput(void* addr, void* buf, size_t len, uint8_t, uint8_t);

std::mutex gRegMu;
std::unordered_map<uintptr_t, std::weak_ptr<Impl>> gReg;
uintptr_t gNextID = 1;

std::shared_ptr<Impl> lookup(uintptr_t id) {
  std::lock_guard<std::mutex> l(gRegMu);
  auto it = gReg.find(id);
  return it == gReg.end() ? nullptr : it->second.lock();
}

constexpr uint16_t kSctpPort = 5000;
constexpr uint32_t kSctpMTU = 1200 - 37 - 28;  // DTLS (AES-GCM) and IP/UDP overhead
constexpr int kSctpBuf = 2 * 1024 * 1024;
constexpr int kUdpSocketBuf = 2 * 1024 * 1024;
// Streams each way. The stack keeps per-stream state for every one of them in every
// association (at 4096 that was about 400 KiB of each idle connection). Both sides draw ids
// from the same range by parity, so 2048 gives each side 1024 channels at once: a forwarding
// pair carries a thousand concurrent streams on one connection.
constexpr uint16_t kStreams = 2048;
constexpr uint32_t kSackFreq = 16;
// Retransmissions before the association (or its one path) is given up. The stack's defaults
// (10 and 5) end an association after a few seconds of heavy loss; at this count it lasts
// through any lossy spell, and the engine's own heartbeat decides when a session is dead.
constexpr uint16_t kMaxRetransmits = 1000;
// Longest label or protocol of a channel.
constexpr size_t kMaxLabel = 1024;

void sctpDebugPrint(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
}

void sctpInitOnce(const Settings& st) {
  static std::once_flag once;
  std::call_once(once, [&] {
    usrsctp_init(0, &connOutput, getenv("VC_RTC_SCTP_DEBUG") ? &sctpDebugPrint : nullptr);
    // Every SCTP packet travels inside a DTLS record, whose authentication already proves it
    // intact: incoming packets skip the CRC32c check (about 6% of the receive thread's time
    // in bulk transfer). Outgoing packets still carry a valid checksum for the peer, filled
    // in by connOutput.
    usrsctp_enable_crc32c_offload();
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_asconf_enable(0);
    usrsctp_sysctl_set_sctp_auth_enable(0);
    usrsctp_sysctl_set_sctp_sendspace(kSctpBuf);
    usrsctp_sysctl_set_sctp_recvspace(kSctpBuf);
    usrsctp_sysctl_set_sctp_max_chunks_on_queue(16 * 1024);
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
    // Acknowledge every kSackFreq-th packet instead of every second one (gaps and window
    // updates are still acknowledged at once, and the 20 ms timer bounds the delay). Every
    // SACK costs a DTLS record, a send and a receive system call, all on the one loop
    // thread that carries every connection of the process; at 2 per SACK a third of all
    // datagrams were SACKs, and bulk transfer costs a third less CPU per byte at 16.
    usrsctp_sysctl_set_sctp_sack_freq_default(kSackFreq);
    usrsctp_sysctl_set_sctp_assoc_rtx_max_default(kMaxRetransmits);
    usrsctp_sysctl_set_sctp_path_rtx_max_default(kMaxRetransmits);
    usrsctp_sysctl_set_sctp_heartbeat_interval_default(
        uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(st.iceKeepaliveInterval).count()));
    auto mtus = [](uint32_t bytes) { return std::max<uint32_t>(1, (bytes + kSctpMTU - 1) / kSctpMTU); };
    // Nearest usrsctp equivalents of the congestion settings (process-wide in usrsctp):
    //  minimum cwnd        -> initial congestion window (in MTUs);
    //  CA increase step    -> appropriate byte counting limit L (in MTUs);
    //  fast-rtx window     -> per-socket maximum burst (SCTP_MAX_BURST, in MTUs), set in
    //                         sctpStart. (usrsctp's own fast-retransmit burst limit aborts
    //                         associations under load when raised, so it stays at its default.)
    usrsctp_sysctl_set_sctp_initial_cwnd(mtus(st.sctpMinCwnd));
    usrsctp_sysctl_set_sctp_L2_abc_variable(mtus(st.sctpCwndCAStep));
  });
}

// ---- receive budget ---------------------------------------------------------------------

// Bytes received and not yet read, over every channel of one connection. The association is
// drained into the channels' queues without regard to any one channel: a channel whose reader
// is slow holds its own messages and slows nobody else. Only when the whole connection holds
// `limit` unread bytes does draining pause (the peer's sends then wait on the association's
// window), and it resumes once readers have brought the total below half of it.
class RxBudget {
 public:
  RxBudget(uint64_t limit, std::function<void()> resume) : limit_(std::max<uint64_t>(limit, 1)), resume_(std::move(resume)) {}
  void add(uint64_t n) { used_.fetch_add(n); }
  void sub(uint64_t n) {
    uint64_t now = used_.fetch_sub(n) - n;
    if (now < limit_ / 2 && paused_.load() && paused_.exchange(false)) resume_();
  }
  // Called by the drain before each message: true when it must stop. A reader that frees
  // room after this has seen paused_ and resumes the drain, so no wake-up is lost.
  bool full() {
    if (used_.load() < limit_) return false;
    paused_.store(true);
    if (used_.load() < limit_ / 2) {
      paused_.store(false);
      return false;
    }
    return true;
  }
  uint64_t used() const { return used_.load(); }
  uint64_t limit() const { return limit_; }

 private:
  const uint64_t limit_;
  std::function<void()> resume_;
  std::atomic<uint64_t> used_{0};
  std::atomic<bool> paused_{false};
};

// ---- data channel -----------------------------------------------------------------------

class Channel final : public DataChannel, public std::enable_shared_from_this<Channel> {
 public:
  Channel(std::weak_ptr<Impl> pc, std::shared_ptr<RxBudget> budget, std::string label, DataChannelInit init,
          bool blocking)
      : pc_(std::move(pc)), budget_(std::move(budget)), label_(std::move(label)), init_(std::move(init)),
        blocking_(blocking) {}

  std::string label() const override { return label_; }
  std::string protocol() const override { return init_.protocol; }
  std::optional<uint16_t> id() const override {
    std::lock_guard<std::mutex> l(mu_);
    return sid_;
  }
  bool ordered() const override { return init_.ordered; }
  std::optional<uint16_t> maxRetransmits() const override { return init_.maxRetransmits; }
  std::optional<uint16_t> maxPacketLifeTime() const override { return init_.maxPacketLifeTime; }
  bool negotiated() const override { return init_.negotiated; }
  DataChannelState readyState() const override {
    std::lock_guard<std::mutex> l(mu_);
    return state_;
  }

  void onOpen(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (state_ != DataChannelState::Open) {
        onOpen_ = std::move(fn);
        return;
      }
    }
    if (fn) fn();
  }
  void onClose(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (state_ != DataChannelState::Closed) {
        onClose_ = std::move(fn);
        return;
      }
    }
    if (fn) fn();
  }

  awaitable<ReadResult> read(std::span<uint8_t> buf) override;
  awaitable<Error> write(std::span<const uint8_t> data, bool isString) override;
  ReadResult readBlocking(std::span<uint8_t> buf) override;
  Error writeBlocking(std::span<const uint8_t> data, bool isString) override;
  // Over our own limit or over the peer's.
  bool tooLarge(size_t n) const;
  void setReadDeadline(std::optional<SteadyTime> t) override { setDeadline(t, rd_); }
  void setWriteDeadline(std::optional<SteadyTime> t) override { setDeadline(t, wr_); }
  uint64_t bufferedAmount() const override;
  void close() override;

  // ---- used by Impl ----
  void setSid(uint16_t sid) {
    std::lock_guard<std::mutex> l(mu_);
    sid_ = sid;
  }
  std::optional<uint16_t> sidLocked() const { return sid_; }
  void markOpen();
  // Appends message bytes (eor: the message is complete). A message larger than we announced
  // is discarded whole, every part of it up to its end.
  void deliver(const uint8_t* p, size_t n, bool eor, bool isString, bool empty);
  // The peer reset its outgoing stream: reads end after the queued messages.
  void remoteReset();
  void localResetDone();
  // The connection ended: every operation ends with err (errEOF() for a local close).
  void end(Error err);
  bool wantsReset() const {
    std::lock_guard<std::mutex> l(mu_);
    return (localClosed_ || remoteClosed_) && sid_ && !resetRequested_ && !localResetDone_ && !endErr_;
  }
  void setResetRequested() {
    std::lock_guard<std::mutex> l(mu_);
    resetRequested_ = true;
  }
  bool ackSeen() const {
    std::lock_guard<std::mutex> l(mu_);
    return ackSeen_;
  }
  void setAckSeen() {
    std::lock_guard<std::mutex> l(mu_);
    ackSeen_ = true;
  }
  void addWritten(size_t n, uint64_t epoch) {
    std::lock_guard<std::mutex> l(mu_);
    if (epoch != epoch_) {
      epoch_ = epoch;
      written_ = 0;
    }
    written_ += n;
  }
  const DataChannelInit& init() const { return init_; }

 private:
  enum class Step { Done, Wait };
  // One attempt at a read; Wait returns the event to wait for (and a time limit).
  Step tryRead(std::span<uint8_t> buf, ReadResult& r, detail::EventPtr& ev, std::optional<SteadyTime>& until);
  Step tryWrite(std::span<const uint8_t> data, bool isString, Error& err, std::vector<detail::EventPtr>& evs,
                std::optional<SteadyTime>& until);
  // One direction (read or write): its waiters' event, its deadline, and the timer that wakes
  // its waiters at the deadline. The timer is armed only while an operation waits and is kept
  // when the deadline moves later (a bridge pushes its idle deadline forward on every
  // message): when it fires early, the waiter looks again and re-arms it for the new time.
  struct Side {
    detail::EventPtr changed;
    std::optional<SteadyTime> deadline;
    detail::DeadlineTimer timer;
  };
  static detail::EventPtr waiterLocked(Side& sd) {
    if (!sd.changed) sd.changed = std::make_shared<detail::Event>();
    return sd.changed;
  }
  // Makes sure a timer wakes this side's waiters by its deadline (mu_ held).
  void armLocked(Side& sd) {
    if (!sd.deadline) return;
    std::weak_ptr<Channel> w = weak_from_this();
    Side* side = &sd;
    sd.timer.arm(*sd.deadline, [w, side](uint64_t gen) {
      auto c = w.lock();
      if (!c) return;
      detail::EventPtr ev;
      {
        std::lock_guard<std::mutex> l(c->mu_);
        if (!side->timer.take(gen)) return;
        ev = std::move(side->changed);
      }
      if (ev) ev->set();
    });
  }
  // Wakes every waiter of both sides (call without mu_).
  void wake() {
    detail::EventPtr r, w;
    {
      std::lock_guard<std::mutex> l(mu_);
      r = std::move(rd_.changed);
      w = std::move(wr_.changed);
    }
    if (r) r->set();
    if (w) w->set();
  }
  void setDeadline(std::optional<SteadyTime> t, Side& sd) {
    detail::EventPtr ev;
    {
      std::lock_guard<std::mutex> l(mu_);
      bool earlier = t && (!sd.deadline || *t < *sd.deadline);
      sd.deadline = t;
      // A later or removed deadline needs no wake-up: a waiter's timer that fires before the
      // new deadline only makes it look again. An earlier one must reach waiters now.
      if (earlier) ev = std::move(sd.changed);
    }
    if (ev) ev->set();
  }
  void maybeClosed();

  std::weak_ptr<Impl> pc_;
  const std::shared_ptr<RxBudget> budget_;
  const std::string label_;
  const DataChannelInit init_;
  const bool blocking_;

  mutable std::mutex mu_;
  std::optional<uint16_t> sid_;
  DataChannelState state_ = DataChannelState::Connecting;
  bool ackSeen_ = false;
  bool localClosed_ = false;
  bool resetRequested_ = false;
  bool localResetDone_ = false;
  bool peerOpened_ = false;  // set before the channel is published, then read only
  bool remoteClosed_ = false;
  bool closeFired_ = false;
  Error endErr_;
  std::function<void()> onOpen_, onClose_;
  // received messages: bytes in rbuf_ from rhead_, lengths in msgs_
  struct Msg {
    uint32_t len;
    bool isString;
  };
  std::vector<uint8_t> rbuf_;
  size_t rhead_ = 0;
  size_t partial_ = 0;  // bytes of an incomplete message at the end of rbuf_
  std::deque<Msg> msgs_;
  size_t queued_ = 0;
  bool discarding_ = false;  // the rest of an oversized message is dropped up to its end
  Side rd_, wr_;
  uint64_t written_ = 0;
  uint64_t epoch_ = 0;

  friend class Impl;
};

// ---- peer connection implementation -------------------------------------------------------

class Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(Configuration cfg, Settings st) : cfg_(std::move(cfg)), st_(std::move(st)), loop_(Loop::get()) {}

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
  Error close();

  // ---- used by channels and callbacks ----
  int sctpSend(Channel& ch, uint16_t sid, uint32_t ppid, const uint8_t* p, size_t n, bool unordered);
  detail::EventPtr writableEvent() {
    std::lock_guard<std::mutex> l(wmu_);
    if (!writable_) writable_ = std::make_shared<detail::Event>();
    return writable_;
  }
  void notifyWritable() {
    detail::EventPtr ev;
    {
      std::lock_guard<std::mutex> l(wmu_);
      ev = std::move(writable_);
    }
    if (ev) ev->set();
  }
  void requestReset(Channel& ch);
  // A channel closed before the association came up: its id (or its place in the queue for
  // one) is freed at once.
  void release(Channel& ch);
  bool associationUp() const {
    std::lock_guard<std::mutex> l(mu_);
    return sctpUp_;
  }
  void resendPendingOpens();
  // The largest message the peer takes (its a=max-message-size; 64 KiB when it gave none, no
  // limit when it gave 0). Ours until a remote description is set.
  uint64_t peerMaxMessageSize() const {
    std::lock_guard<std::mutex> l(mu_);
    if (!remoteInfo_) return DataChannel::maxMessageSize();
    return remoteInfo_->maxMessageSize == 0 ? UINT64_MAX : remoteInfo_->maxMessageSize;
  }
  uint64_t queuedEstimate() const { return queued_.load(); }
  uint64_t sendEpoch() const { return epoch_.load(); }
  bool blockingWrites() const { return st_.blockingWrites; }
  void onConnOutput(const uint8_t* p, size_t n) {
    if (dtls_) dtls_->send(p, n);
  }
  void onUpcall(int events);
  // Bytes queued in the association and not yet acknowledged (an upper estimate: chunk
  // counts times the fragmentation point).
  uint64_t assocQueuedBytes() {
    struct sctp_status st {};
    socklen_t len = sizeof st;
    std::lock_guard<std::mutex> l(sctpMu_);
    if (!sock_ || usrsctp_getsockopt(sock_, IPPROTO_SCTP, SCTP_STATUS, &st, &len) < 0) return 0;
    return uint64_t(st.sstat_unackdata + st.sstat_penddata) * std::max<uint32_t>(st.sstat_fragmentation_point, 1);
  }

 private:
  // loop thread
  static void cbCandidate(NiceAgent*, NiceCandidate* c, gpointer self);
  static void cbGatheringDone(NiceAgent*, guint, gpointer self);
  static void cbState(NiceAgent*, guint, guint, guint state, gpointer self);
  static void cbPair(NiceAgent*, guint, guint, NiceCandidate* l, NiceCandidate* r, gpointer self);
  static void cbRecv(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer self);
  void handleCandidate(IceCandidate c);
  void handleGatheringDone();
  void handleNiceState(guint state);
  void enlargeSocketBuffers();
  void tick();
  void updateState();
  void emitState(IceConnectionState s);
  void startDtlsIfReady();
  void onDtlsConnected();
  void onDtlsFailed(Error err);
  void onDtlsClosed();
  void sctpStart();
  void postDrain();
  void drain();
  void handleNotification(const uint8_t* p, size_t n);
  void handleMessage(uint16_t sid, uint32_t ppid, const uint8_t* p, size_t n, bool eor);
  void handleDcep(uint16_t sid, const uint8_t* p, size_t n);
  void sendAck(uint16_t sid);
  // Resets our outgoing side of a stream no channel of ours owns (a refused open).
  void refuseStream(uint16_t sid);
  void sendOpen(const std::shared_ptr<Channel>& ch);
  void assignSidsLocked();
  void endAll(Error err);
  std::pair<SdpInfo, Error> localInfo(SdpType type);
  Error applyRemoteCandidate(const IceCandidate& c);
  void reportLocalCandidatesAgain();

  const Configuration cfg_;
  const Settings st_;
  Loop& loop_;
  std::shared_ptr<Certificate> cert_;
  std::unique_ptr<DtlsTransport> dtls_;
  // Set on the loop thread; read there freely, elsewhere only under agentMu_ (the sending side
  // of the datagram queue, which any thread may run).
  NiceAgent* agent_ = nullptr;
  std::mutex agentMu_;
  guint stream_ = 0;
  uint64_t tickID_ = 0;  // the loop's ticker: tick() every 100 ms
  bool noLocalAddresses_ = false;
  uintptr_t sctpID_ = 0;

  // Every call into the association goes through this lock: the stack is not safe against
  // input racing with close, and input racing with sends has shown crashes under load.
  std::mutex sctpMu_;
  bool sctpClosed_ = false;  // under sctpMu_: the association is gone, input is dropped
  struct socket* sock_ = nullptr;
  friend class SctpCall;

  // Outgoing datagrams in the order DTLS made them. Inside an SCTP call (SctpCall) they are
  // only queued; the call sends them after it has let the association's lock go, so one
  // thread's SCTP work overlaps another's sending and a burst goes to the agent in one call.
  // One thread sends at a time (outFlushing_), which keeps the order; whoever finds a flush
  // running leaves its datagrams to it.
  void queueDatagram(const uint8_t* p, size_t n);
  void flushDatagrams();
  std::mutex outMu_;
  std::vector<std::vector<uint8_t>> outQ_, outSpare_;  // under outMu_
  bool outFlushing_ = false;                           // under outMu_
  std::vector<GOutputVector> outVecs_;                 // the flushing thread's
  std::vector<NiceOutputMessage> outMsgs_;             // the flushing thread's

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
  std::optional<SdpType> pendingLocalType_;
  bool controllingSet_ = false;
  bool gatherStarted_ = false;
  bool restartPending_ = false;  // local credentials changed; re-report on setLocalDescription
  std::string remoteUfrag_;
  std::vector<IceCandidate> pendingRemote_;
  std::optional<bool> dtlsClient_;
  std::string remoteFpAlg_;
  std::vector<uint8_t> remoteFp_;
  IceConnectionState state_ = IceConnectionState::New;
  guint niceState_ = NICE_COMPONENT_STATE_DISCONNECTED;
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
  size_t peerChannels_ = 0;                             // channels the peer opened, still held
  std::vector<std::shared_ptr<Channel>> unassigned_;

  std::atomic<int64_t> lastRx_{0};
  std::atomic<bool> inInput_{false};
  std::atomic<bool> needDrain_{false};
  std::atomic<bool> drainPosted_{false};
  std::shared_ptr<RxBudget> rxBudget_;
  std::atomic<uint64_t> queued_{0};
  std::atomic<uint64_t> epoch_{1};
  std::mutex wmu_;
  detail::EventPtr writable_;

  friend int connOutput(void*, void*, size_t, uint8_t, uint8_t);
};

// The connection whose SCTP call this thread is inside: its datagrams are queued, not sent.
thread_local Impl* tDeferredOutput = nullptr;

// Holds a connection's association lock for one call into the stack, then sends what the call
// produced once the lock is let go. Callers that need errno take it before the guard ends.
class SctpCall {
 public:
  explicit SctpCall(Impl& pc) : pc_(pc), l_(pc.sctpMu_), prev_(tDeferredOutput) { tDeferredOutput = &pc; }
  ~SctpCall() {
    tDeferredOutput = prev_;
    l_.unlock();
    pc_.flushDatagrams();
  }
  SctpCall(const SctpCall&) = delete;
  SctpCall& operator=(const SctpCall&) = delete;

 private:
  Impl& pc_;
  std::unique_lock<std::mutex> l_;
  Impl* prev_;
};

void Impl::queueDatagram(const uint8_t* p, size_t n) {
  {
    std::lock_guard<std::mutex> l(outMu_);
    std::vector<uint8_t> b;
    if (!outSpare_.empty()) {
      b = std::move(outSpare_.back());
      outSpare_.pop_back();
    }
    b.assign(p, p + n);
    outQ_.push_back(std::move(b));
  }
  if (tDeferredOutput != this) flushDatagrams();
}

void Impl::flushDatagrams() {
  constexpr size_t kSpareMax = 32;
  std::vector<std::vector<uint8_t>> batch;
  {
    std::lock_guard<std::mutex> l(outMu_);
    if (outFlushing_ || outQ_.empty()) return;
    outFlushing_ = true;
  }
  // Ends when the queue is found empty: producers fill it only while the association has
  // something to send, which its send buffer bounds.
  for (;;) {
    {
      std::lock_guard<std::mutex> l(outMu_);
      for (auto& b : batch)
        if (outSpare_.size() < kSpareMax) outSpare_.push_back(std::move(b));
      batch.clear();
      if (outQ_.empty()) {
        outFlushing_ = false;
        return;
      }
      batch.swap(outQ_);
    }
    // close() may drop the agent at any time: the send uses a reference of its own.
    NiceAgent* agent = nullptr;
    {
      std::lock_guard<std::mutex> l(agentMu_);
      if (agent_) agent = static_cast<NiceAgent*>(g_object_ref(agent_));
    }
    if (!agent) continue;
    outVecs_.resize(batch.size());
    outMsgs_.resize(batch.size());
    for (size_t i = 0; i < batch.size(); i++) {
      outVecs_[i] = GOutputVector{batch[i].data(), batch[i].size()};
      outMsgs_[i] = NiceOutputMessage{&outVecs_[i], 1};
    }
    // A datagram the socket refuses (buffer full, no pair yet) is dropped, as the network
    // would; the rest of the batch still goes.
    guint off = 0, n = guint(batch.size());
    while (off < n) {
      gint r = nice_agent_send_messages_nonblocking(agent, stream_, 1, outMsgs_.data() + off, n - off, nullptr, nullptr);
      off += r > 0 ? guint(r) : 1;
    }
    g_object_unref(agent);
  }
}

int connOutput(void* addr, void* buf, size_t len, uint8_t, uint8_t) {
  // The stack leaves the checksum to us (see sctpInitOnce): bytes 8..11 of the common header.
  if (len >= 12) {
    // CRC32c (ISA-L's iSCSI CRC, hardware where the CPU has it): inverted start and end.
    uint32_t sum = ~crc32_iscsi(static_cast<unsigned char*>(buf), int(len), 0xFFFFFFFFu);
    std::memcpy(static_cast<uint8_t*>(buf) + 8, &sum, sizeof sum);
  }
  if (debugOn() && len > 12 && static_cast<uint8_t*>(buf)[12] == 6) {
    fprintf(stderr, "[rtc] sending ABORT: ");
    for (size_t i = 12; i < len && i < 80; i++) fprintf(stderr, "%02x", static_cast<uint8_t*>(buf)[i]);
    fprintf(stderr, "\n");
  }
  if (auto pc = lookup(reinterpret_cast<uintptr_t>(addr))) pc->onConnOutput(static_cast<uint8_t*>(buf), len);
  return 0;
}

void sctpUpcall(struct socket* so, void* arg, int) {
  if (auto pc = lookup(reinterpret_cast<uintptr_t>(arg))) pc->onUpcall(usrsctp_get_events(so));
}

// ---- ICE set-up ---------------------------------------------------------------------------

struct ParsedURL {
  std::string scheme, host;
  uint16_t port = 0;
  std::string transport;
};

std::pair<ParsedURL, Error> parseIceURL(const std::string& url) {
  ParsedURL u;
  auto c = url.find(':');
  if (c == std::string::npos) return {u, errorf("ice server: malformed url %q", url)};
  u.scheme = toLower(url.substr(0, c));
  std::string rest = url.substr(c + 1);
  if (rest.starts_with("//")) rest = rest.substr(2);
  auto q = rest.find('?');
  if (q != std::string::npos) {
    std::string query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    if (query.starts_with("transport=")) u.transport = toLower(query.substr(10));
    else return {u, errorf("ice server: unsupported query in %q", url)};
    if (u.transport != "udp" && u.transport != "tcp") return {u, errorf("ice server: unsupported transport in %q", url)};
  }
  if (u.scheme != "stun" && u.scheme != "stuns" && u.scheme != "turn" && u.scheme != "turns")
    return {u, errorf("ice server: unsupported scheme in %q", url)};
  std::string portText;
  if (rest.starts_with("[")) {
    auto e = rest.find(']');
    if (e == std::string::npos) return {u, errorf("ice server: malformed url %q", url)};
    u.host = rest.substr(1, e - 1);
    if (e + 1 < rest.size()) {
      if (rest[e + 1] != ':') return {u, errorf("ice server: malformed url %q", url)};
      portText = rest.substr(e + 2);
    }
  } else {
    auto pc = rest.rfind(':');
    if (pc != std::string::npos) {
      u.host = rest.substr(0, pc);
      portText = rest.substr(pc + 1);
    } else {
      u.host = rest;
    }
  }
  if (u.host.empty()) return {u, errorf("ice server: missing host in %q", url)};
  if (!portText.empty()) {
    char* end = nullptr;
    long p = strtol(portText.c_str(), &end, 10);
    if (*end || p <= 0 || p > 65535) return {u, errorf("ice server: bad port in %q", url)};
    u.port = uint16_t(p);
  } else {
    u.port = (u.scheme == "stuns" || u.scheme == "turns") ? 5349 : 3478;
  }
  return {u, {}};
}

// Resolves a host to an IP text (numeric hosts are returned as they are).
std::pair<std::string, Error> resolveHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0) {
    freeaddrinfo(res);
    return {host, {}};
  }
  hints.ai_flags = 0;
  hints.ai_socktype = SOCK_DGRAM;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0 || !res)
    return {"", errorf("ice server: resolving %q: %s", host, gai_strerror(rc))};
  char buf[INET6_ADDRSTRLEN] = {};
  if (res->ai_family == AF_INET) inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, buf, sizeof buf);
  else inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr, buf, sizeof buf);
  freeaddrinfo(res);
  return {buf, {}};
}

bool isLoopbackIP(const std::string& ip) { return ip.starts_with("127.") || ip == "::1"; }

CandidateType fromNiceType(NiceCandidateType t) {
  switch (t) {
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: return CandidateType::Srflx;
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: return CandidateType::Prflx;
    case NICE_CANDIDATE_TYPE_RELAYED: return CandidateType::Relay;
    default: return CandidateType::Host;
  }
}

std::string addrText(const NiceAddress* a) {
  char buf[NICE_ADDRESS_STRING_LEN] = {};
  nice_address_to_string(a, buf);
  return buf;
}

IceCandidate fromNice(const NiceCandidate* c, const std::string& ufrag) {
  IceCandidate ic;
  ic.foundation = c->foundation;
  ic.component = uint16_t(c->component_id);
  ic.protocol = c->transport == NICE_CANDIDATE_TRANSPORT_UDP ? "udp" : "tcp";
  if (c->transport == NICE_CANDIDATE_TRANSPORT_TCP_ACTIVE) ic.tcpType = "active";
  else if (c->transport == NICE_CANDIDATE_TRANSPORT_TCP_PASSIVE) ic.tcpType = "passive";
  else if (c->transport == NICE_CANDIDATE_TRANSPORT_TCP_SO) ic.tcpType = "so";
  ic.priority = c->priority;
  ic.address = addrText(&c->addr);
  ic.port = uint16_t(nice_address_get_port(&c->addr));
  if (ic.protocol == "tcp" && ic.tcpType == "active" && ic.port == 0) ic.port = 9;
  ic.type = fromNiceType(c->type);
  if (ic.type != CandidateType::Host) {
    ic.relatedAddress = addrText(&c->base_addr);
    ic.relatedPort = uint16_t(nice_address_get_port(&c->base_addr));
  }
  ic.ufrag = ufrag;
  return ic;
}

CandidateInfo infoFromNice(const NiceCandidate* c) {
  CandidateInfo i;
  i.type = fromNiceType(c->type);
  i.protocol = c->transport == NICE_CANDIDATE_TRANSPORT_UDP ? "udp" : "tcp";
  i.address = addrText(&c->addr);
  i.port = uint16_t(nice_address_get_port(&c->addr));
  return i;
}

Error Impl::init() {
  auto [cert, err] = Certificate::generate();
  if (err) return err;
  cert_ = cert;
  RAND_bytes(reinterpret_cast<unsigned char*>(&sessionId_), sizeof sessionId_);
  sessionId_ &= 0x3fffffffffffffffULL;
  if (st_.udpMux || st_.tcpMux) return newError("shared ICE sockets are not supported yet");

  bool udp4 = false, udp6 = false, tcp4 = false, tcp6 = false;
  for (auto t : st_.networkTypes) {
    udp4 |= t == NetworkType::UDP4;
    udp6 |= t == NetworkType::UDP6;
    tcp4 |= t == NetworkType::TCP4;
    tcp6 |= t == NetworkType::TCP6;
  }
  // Servers.
  struct Relay {
    std::string ip;
    uint16_t port;
    std::string user, pass;
    NiceRelayType type;
  };
  std::vector<Relay> relays;
  std::string stunIP;
  uint16_t stunPort = 0;
  for (auto& s : cfg_.iceServers) {
    for (auto& url : s.urls) {
      auto [u, e] = parseIceURL(url);
      if (e) return e;
      // No TLS to ICE servers: falling back to plain TCP would send TURN credentials in the
      // clear to whoever answers on that port.
      if (u.scheme == "turns" || u.scheme == "stuns")
        return errorf("ice server: %q: %s: (TLS to the server) is not supported; use turn: or stun:", url,
                      u.scheme);
      // A server whose name does not resolve is left out, as browsers do: the connection can
      // still work over host candidates and the other servers.
      auto [ip, re] = resolveHost(u.host);
      if (re) continue;
      if (u.scheme == "stun" || u.scheme == "stuns") {
        if (stunIP.empty()) {
          stunIP = ip;
          stunPort = u.port;
        }
      } else {
        NiceRelayType t = NICE_RELAY_TYPE_TURN_UDP;
        if (u.scheme == "turns") t = NICE_RELAY_TYPE_TURN_TLS;
        else if (u.transport == "tcp") t = NICE_RELAY_TYPE_TURN_TCP;
        relays.push_back({ip, u.port, s.username, s.credential, t});
      }
    }
  }
  // Local addresses to gather on.
  std::vector<std::string> addrs;
  if (st_.loopbackOnly) {
    if (udp4 || tcp4) addrs.push_back("127.0.0.1");
    if (udp6 || tcp6) addrs.push_back("::1");
  } else {
    GList* ips = nice_interfaces_get_local_ips(st_.includeLoopback ? TRUE : FALSE);
    for (GList* i = ips; i; i = i->next) {
      std::string ip = static_cast<char*>(i->data);
      if (!st_.includeLoopback && isLoopbackIP(ip)) continue;
      addrs.push_back(ip);
    }
    g_list_free_full(ips, g_free);
  }
  std::vector<std::string> keep;
  for (auto& ip : addrs) {
    unsigned char b[16];
    size_t len = 0;
    if (inet_pton(AF_INET, ip.c_str(), b) == 1) {
      len = 4;
      if (!udp4 && !tcp4) continue;
    } else if (inet_pton(AF_INET6, ip.c_str(), b) == 1) {
      len = 16;
      if (!udp6 && !tcp6) continue;
      if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) continue;  // link-local needs a scope
    } else {
      continue;
    }
    if (st_.ipFilter && !st_.ipFilter(std::span<const uint8_t>(b, len))) continue;
    keep.push_back(ip);
  }
  noLocalAddresses_ = keep.empty();

  sctpInitOnce(st_);
  {
    std::lock_guard<std::mutex> l(gRegMu);
    sctpID_ = gNextID++;
    gReg[sctpID_] = weak_from_this();
  }
  usrsctp_register_address(reinterpret_cast<void*>(sctpID_));
  {
    std::weak_ptr<Impl> w = weak_from_this();
    rxBudget_ = std::make_shared<RxBudget>(st_.receiveBudget, [w] {
      if (auto p = w.lock()) p->postDrain();
    });
  }

  DtlsTransport::Callbacks dcb;
  dcb.sendDatagram = [this](const uint8_t* p, size_t n) { queueDatagram(p, n); };
  dcb.onConnected = [this] { onDtlsConnected(); };
  dcb.onFailed = [this](Error e) { onDtlsFailed(e); };
  dcb.onData = [this](const uint8_t* p, size_t n) {
    SctpCall l(*this);
    if (!sctpClosed_) usrsctp_conninput(reinterpret_cast<void*>(sctpID_), p, n, 0);
  };
  dcb.onClosed = [this] { onDtlsClosed(); };
  dtls_ = std::make_unique<DtlsTransport>(cert_, std::move(dcb));

  Error result;
  loop_.runSync([&] {
    {
      std::lock_guard<std::mutex> l(agentMu_);
      agent_ = nice_agent_new_full(loop_.ctx(), NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_ICE_TRICKLE);
    }
    g_object_set(agent_, "ice-udp", (udp4 || udp6) ? TRUE : FALSE, "ice-tcp", (tcp4 || tcp6) ? TRUE : FALSE,
                 "keepalive-conncheck", TRUE, "force-relay",
                 cfg_.iceTransportPolicy == IceTransportPolicy::Relay ? TRUE : FALSE, "upnp", FALSE, NULL);
    if (!stunIP.empty()) g_object_set(agent_, "stun-server", stunIP.c_str(), "stun-server-port", guint(stunPort), NULL);
    for (auto& ip : keep) {
      NiceAddress a;
      if (nice_address_set_from_string(&a, ip.c_str())) nice_agent_add_local_address(agent_, &a);
    }
    stream_ = nice_agent_add_stream(agent_, 1);
    if (!stream_) {
      result = newError("ice: cannot add stream");
      return;
    }
    nice_agent_set_stream_name(agent_, stream_, "application");
    for (auto& r : relays)
      nice_agent_set_relay_info(agent_, stream_, 1, r.ip.c_str(), r.port, r.user.c_str(), r.pass.c_str(), r.type);
    g_signal_connect(agent_, "new-candidate-full", G_CALLBACK(&Impl::cbCandidate), this);
    g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(&Impl::cbGatheringDone), this);
    g_signal_connect(agent_, "component-state-changed", G_CALLBACK(&Impl::cbState), this);
    g_signal_connect(agent_, "new-selected-pair-full", G_CALLBACK(&Impl::cbPair), this);
    nice_agent_attach_recv(agent_, stream_, 1, loop_.ctx(), &Impl::cbRecv, this);
    std::weak_ptr<Impl> w = weak_from_this();
    tickID_ = loop_.addTicker([w] {
      if (auto p = w.lock()) p->tick();
    });
  });
  return result;
}

// ---- libnice callbacks (loop thread) -------------------------------------------------------

void Impl::cbCandidate(NiceAgent* agent, NiceCandidate* c, gpointer self) {
  auto* pc = static_cast<Impl*>(self);
  gchar *uf = nullptr, *pw = nullptr;
  std::string ufrag;
  if (nice_agent_get_local_credentials(agent, c->stream_id, &uf, &pw)) ufrag = uf;
  g_free(uf);
  g_free(pw);
  if (c->component_id != 1) return;
  IceCandidate ic = fromNice(c, ufrag);
  if (pc->loop_.onThread()) {
    pc->handleCandidate(std::move(ic));
  } else {
    std::weak_ptr<Impl> w = pc->weak_from_this();
    pc->loop_.post([w, ic] {
      if (auto p = w.lock()) p->handleCandidate(ic);
    });
  }
}

void Impl::cbGatheringDone(NiceAgent*, guint, gpointer self) {
  auto* pc = static_cast<Impl*>(self);
  std::weak_ptr<Impl> w = pc->weak_from_this();
  pc->loop_.post([w] {
    if (auto p = w.lock()) p->handleGatheringDone();
  });
}

void Impl::cbState(NiceAgent*, guint, guint component, guint state, gpointer self) {
  auto* pc = static_cast<Impl*>(self);
  if (component != 1) return;
  std::weak_ptr<Impl> w = pc->weak_from_this();
  pc->loop_.post([w, state] {
    if (auto p = w.lock()) p->handleNiceState(state);
  });
}

void Impl::cbPair(NiceAgent*, guint, guint component, NiceCandidate* l, NiceCandidate* r, gpointer self) {
  auto* pc = static_cast<Impl*>(self);
  if (component != 1) return;
  CandidatePair p{infoFromNice(l), infoFromNice(r)};
  std::lock_guard<std::mutex> g(pc->mu_);
  pc->pair_ = p;
}

void Impl::cbRecv(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer self) {
  auto* pc = static_cast<Impl*>(self);
  pc->lastRx_.store(nowNs(), std::memory_order_relaxed);
  pc->inInput_.store(true, std::memory_order_relaxed);
  pc->dtls_->handleDatagram(reinterpret_cast<const uint8_t*>(buf), len);
  pc->inInput_.store(false, std::memory_order_relaxed);
  if (pc->needDrain_.exchange(false)) pc->drain();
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

void Impl::reportLocalCandidatesAgain() {
  // After an ICE restart the sockets stay; their candidates are reported again under the
  // new credentials, then the end of gathering.
  std::string ufrag;
  std::vector<IceCandidate> list;
  {
    gchar *uf = nullptr, *pw = nullptr;
    if (nice_agent_get_local_credentials(agent_, stream_, &uf, &pw)) ufrag = uf;
    g_free(uf);
    g_free(pw);
    GSList* cands = nice_agent_get_local_candidates(agent_, stream_, 1);
    for (GSList* i = cands; i; i = i->next) list.push_back(fromNice(static_cast<NiceCandidate*>(i->data), ufrag));
    g_slist_free_full(cands, (GDestroyNotify)&nice_candidate_free);
  }
  for (auto& c : list) handleCandidate(c);
  handleGatheringDone();
}

void Impl::handleNiceState(guint state) {
  RTC_DEBUG("%p nice state %s\n", (void*)this, nice_component_state_to_string(NiceComponentState(state)));
  // libnice may report a working component before its selected-pair signal: take the pair
  // from the agent then, so that "connected" never comes without one.
  std::optional<CandidatePair> selected;
  if ((state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY) && agent_) {
    NiceCandidate *l = nullptr, *r = nullptr;
    if (nice_agent_get_selected_pair(agent_, stream_, 1, &l, &r) && l && r)
      selected = CandidatePair{infoFromNice(l), infoFromNice(r)};
  }
  if (selected) enlargeSocketBuffers();
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
    niceState_ = state;
    if (selected && !pair_) pair_ = selected;
    if ((state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY)) {
      lastRx_.store(nowNs());
      everConnected_ = true;
    }
  }
  updateState();
  startDtlsIfReady();
}

// The kernel's default datagram buffers (about 200 KB) overflow under a fast sender's bursts,
// and every datagram lost there costs SCTP a retransmission. Ask for more on the socket that
// carries the selected pair (the kernel caps the request at its own maximum).
void Impl::enlargeSocketBuffers() {
  GSocket* s = nice_agent_get_selected_socket(agent_, stream_, 1);
  if (!s) return;  // a relayed pair: the socket is libnice's own
  int fd = g_socket_get_fd(s);
  int size = kUdpSocketBuf;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  g_object_unref(s);
}

void Impl::tick() {
  dtls_->handleTimeout();
  updateState();
  // Writers wait for the association's write upcall; should one ever be missed, they look
  // again at least this often.
  notifyWritable();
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
  // A reset that usrsctp refused while another was in flight is asked again.
  std::vector<std::shared_ptr<Channel>> retry;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!sctpUp_) return;
    for (auto& [sid, ch] : channels_)
      if (ch->wantsReset()) retry.push_back(ch);
  }
  for (auto& ch : retry) requestReset(*ch);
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
    } else if (niceState_ == NICE_COMPONENT_STATE_FAILED) {
      s = IceConnectionState::Failed;
    } else if (niceState_ == NICE_COMPONENT_STATE_CONNECTING) {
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
    if (client && !(niceState_ == NICE_COMPONENT_STATE_CONNECTED || niceState_ == NICE_COMPONENT_STATE_READY)) return;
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
  sctpStart();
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

// ---- SCTP -----------------------------------------------------------------------------------

void Impl::sctpStart() {
  struct socket* s = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (!s) {
    onDtlsFailed(errorf("sctp: socket: %s", strerror(errno)));
    return;
  }
  usrsctp_set_non_blocking(s, 1);
  usrsctp_set_upcall(s, &sctpUpcall, reinterpret_cast<void*>(sctpID_));
  struct linger lg {1, 0};
  usrsctp_setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  int buf = kSctpBuf;
  usrsctp_setsockopt(s, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  usrsctp_setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  struct sctp_assoc_value av {};
  av.assoc_id = SCTP_ALL_ASSOC;
  av.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &av, sizeof av);
  int on = 1;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on);
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on);
  uint16_t evs[] = {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SENDER_DRY_EVENT, SCTP_STREAM_CHANGE_EVENT};
  for (uint16_t t : evs) {
    struct sctp_event ev {};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_on = 1;
    ev.se_type = t;
    usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof ev);
  }
  struct sctp_initmsg im {};
  im.sinit_num_ostreams = kStreams;
  im.sinit_max_instreams = kStreams;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_INITMSG, &im, sizeof im);
  struct sctp_paddrparams pp {};
  pp.spp_assoc_id = SCTP_FUTURE_ASSOC;
  pp.spp_flags = SPP_PMTUD_DISABLE | SPP_HB_ENABLE;
  pp.spp_pathmtu = kSctpMTU;
  pp.spp_hbinterval = uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(st_.iceKeepaliveInterval).count());
  pp.spp_pathmaxrxt = kMaxRetransmits;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &pp, sizeof pp);
  struct sctp_assocparams ap {};
  ap.sasoc_assoc_id = SCTP_FUTURE_ASSOC;
  ap.sasoc_asocmaxrxt = kMaxRetransmits;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_ASSOCINFO, &ap, sizeof ap);
  struct sctp_rtoinfo rto {};
  rto.srto_assoc_id = SCTP_FUTURE_ASSOC;
  uint32_t rmax = uint32_t(std::max<int64_t>(
      100, std::chrono::duration_cast<std::chrono::milliseconds>(st_.sctpRTOMax).count()));
  rto.srto_max = rmax;
  rto.srto_min = std::min<uint32_t>(200, rmax);
  rto.srto_initial = std::min<uint32_t>(1000, rmax);
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_RTOINFO, &rto, sizeof rto);
  struct sctp_assoc_value burst {};
  burst.assoc_id = SCTP_FUTURE_ASSOC;
  burst.assoc_value = std::max<uint32_t>(4, (st_.sctpFastRtxWnd + kSctpMTU - 1) / kSctpMTU);
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_MAX_BURST, &burst, sizeof burst);

  struct sockaddr_conn sc {};
  sc.sconn_family = AF_CONN;
  sc.sconn_port = htons(kSctpPort);
  sc.sconn_addr = reinterpret_cast<void*>(sctpID_);
  uint16_t remotePort = kSctpPort;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (remoteInfo_) remotePort = remoteInfo_->sctpPort;
  }
  if (usrsctp_bind(s, reinterpret_cast<sockaddr*>(&sc), sizeof sc) < 0) {
    usrsctp_close(s);
    onDtlsFailed(errorf("sctp: bind: %s", strerror(errno)));
    return;
  }
  {
    SctpCall l(*this);
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) {
      usrsctp_close(s);
      return;
    }
    sock_ = s;
  }
  struct sockaddr_conn rc = sc;
  rc.sconn_port = htons(remotePort);
  int r, err = 0;
  {
    SctpCall l(*this);
    r = sock_ ? usrsctp_connect(sock_, reinterpret_cast<sockaddr*>(&rc), sizeof rc) : 0;
    if (r < 0) err = errno;
  }
  if (r < 0 && err != EINPROGRESS) onDtlsFailed(errorf("sctp: connect: %s", strerror(err)));
}

void Impl::onUpcall(int events) {
  if (events & SCTP_EVENT_WRITE) notifyWritable();
  if (events & (SCTP_EVENT_READ | SCTP_EVENT_ERROR)) {
    if (inInput_.load(std::memory_order_relaxed) && loop_.onThread()) needDrain_.store(true);
    else postDrain();
  }
}

void Impl::postDrain() {
  if (drainPosted_.exchange(true)) return;
  std::weak_ptr<Impl> w = weak_from_this();
  loop_.post([w] {
    if (auto p = w.lock()) {
      p->drainPosted_.store(false);
      p->drain();
    }
  });
}

// The drain's receive buffer: one for the loop thread, shared by every connection (a buffer
// per connection was a quarter of a megabyte of each idle connection's memory).
std::vector<uint8_t>& drainScratch() {
  thread_local std::vector<uint8_t> b(DataChannel::maxMessageSize() + 1);
  return b;
}

void Impl::drain() {
  auto& rxScratch_ = drainScratch();
  for (int i = 0; i < 4096; i++) {
    if (rxBudget_->full()) return;  // resumed by the reader that frees room
    struct sctp_rcvinfo info {};
    socklen_t infolen = sizeof info;
    unsigned int infotype = 0;
    int flags = 0;
    struct sockaddr_conn from {};
    socklen_t fromlen = sizeof from;
    ssize_t n;
    {
      SctpCall l(*this);
      if (!sock_) return;
      n = usrsctp_recvv(sock_, rxScratch_.data(), rxScratch_.size(), reinterpret_cast<sockaddr*>(&from), &fromlen,
                        &info, &infolen, &infotype, &flags);
    }
    if (n < 0) return;  // EWOULDBLOCK: nothing more now
    if (n == 0 && !(flags & MSG_NOTIFICATION)) return;
    if (flags & MSG_NOTIFICATION) {
      handleNotification(rxScratch_.data(), size_t(n));
      continue;
    }
    if (infotype != SCTP_RECVV_RCVINFO) continue;
    handleMessage(info.rcv_sid, ntohl(info.rcv_ppid), rxScratch_.data(), size_t(n), (flags & MSG_EOR) != 0);
  }
  postDrain();  // more may be waiting; let other work of the loop run first
}

std::string abortCause(const uint8_t* info, size_t n) {
  // sac_info of a lost association holds the ABORT chunk: header, then causes.
  size_t off = 4;
  while (off + 4 <= n) {
    uint16_t code = uint16_t((info[off] << 8) | info[off + 1]);
    uint16_t len = uint16_t((info[off + 2] << 8) | info[off + 3]);
    if (code == 12) {
      std::string reason;
      if (len > 4 && off + len <= n) reason.assign(reinterpret_cast<const char*>(info + off + 4), len - 4);
      return reason.empty() ? "User Initiated Abort" : "User Initiated Abort: " + reason;
    }
    if (len < 4) break;
    off += (len + 3) & ~size_t(3);
  }
  return "";
}

void Impl::handleNotification(const uint8_t* p, size_t n) {
  if (n < 8) return;
  auto* sn = reinterpret_cast<const union sctp_notification*>(p);
  switch (sn->sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      if (n < sizeof(struct sctp_assoc_change)) return;
      const auto& ac = sn->sn_assoc_change;
      RTC_DEBUG("%p sctp assoc change state=%d\n", (void*)this, int(ac.sac_state));
      if (ac.sac_state == SCTP_COMM_UP || ac.sac_state == SCTP_RESTART) {
        std::vector<std::shared_ptr<Channel>> toOpen, negotiated, beyond;
        // The streams the peer takes: ids at or above its count cannot be used.
        uint16_t outs = std::min<uint16_t>(ac.sac_outbound_streams ? ac.sac_outbound_streams : kStreams, kStreams);
        {
          std::lock_guard<std::mutex> l(mu_);
          if (sctpUp_) return;
          sctpUp_ = true;
          outStreams_ = outs;
          for (auto it = channels_.begin(); it != channels_.end();) {
            auto& [sid, ch] = *it;
            if (sid >= outStreams_) {
              beyond.push_back(ch);
              it = channels_.erase(it);
              continue;
            }
            if (ch->init().negotiated) negotiated.push_back(ch);
            else if (ch->readyState() == DataChannelState::Connecting) toOpen.push_back(ch);
            ++it;
          }
        }
        for (auto& ch : beyond)
          ch->end(errorf("data channel: stream id %d is beyond the peer's %d streams", int(*ch->id()), int(outs)));
        for (auto& ch : toOpen) sendOpen(ch);
        for (auto& ch : negotiated) ch->markOpen();
      } else if (ac.sac_state == SCTP_COMM_LOST || ac.sac_state == SCTP_SHUTDOWN_COMP ||
                 ac.sac_state == SCTP_CANT_STR_ASSOC) {
        size_t infoLen = n > sizeof(struct sctp_assoc_change) ? n - sizeof(struct sctp_assoc_change) : 0;
        std::string cause = abortCause(ac.sac_info, infoLen);
        if (debugOn()) {
          RTC_DEBUG("%p sctp ended: error=%d info=", (void*)this, int(ac.sac_error));
          for (size_t i = 0; i < infoLen && i < 64; i++) fprintf(stderr, "%02x", ac.sac_info[i]);
          fprintf(stderr, "\n");
        }
        Error err;
        if (ac.sac_state == SCTP_SHUTDOWN_COMP) err = errEOF();
        else if (!cause.empty()) err = errorf("sctp: association aborted by the peer: %s", cause);
        else err = newError("sctp: association lost");
        endAll(err);
      }
      return;
    }
    case SCTP_STREAM_RESET_EVENT: {
      const auto& re = sn->sn_strreset_event;
      if (n < sizeof(struct sctp_stream_reset_event)) return;
      size_t count = (std::min<size_t>(re.strreset_length, n) - sizeof(struct sctp_stream_reset_event)) / 2;
      for (size_t i = 0; i < count; i++) {
        uint16_t sid = re.strreset_stream_list[i];
        std::shared_ptr<Channel> ch;
        {
          std::lock_guard<std::mutex> l(mu_);
          auto it = channels_.find(sid);
          if (it != channels_.end()) ch = it->second;
        }
        if (!ch) continue;
        if (re.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) {
          if (re.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN) {
            std::lock_guard<std::mutex> l(ch->mu_);
            ch->resetRequested_ = false;  // asked again on the next tick
          }
          continue;
        }
        if (re.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) {
          ch->remoteReset();
          if (ch->wantsReset()) requestReset(*ch);
        }
        if (re.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN) ch->localResetDone();
        if (ch->readyState() == DataChannelState::Closed) {
          std::lock_guard<std::mutex> l(mu_);
          auto it = channels_.find(sid);
          if (it != channels_.end() && it->second == ch) {
            channels_.erase(it);
            if (ch->peerOpened_ && peerChannels_ > 0) peerChannels_--;
          }
        }
      }
      notifyWritable();
      return;
    }
    case SCTP_SENDER_DRY_EVENT:
      queued_.store(0);
      epoch_.fetch_add(1);
      notifyWritable();
      return;
    default:
      return;
  }
}

void Impl::handleMessage(uint16_t sid, uint32_t ppid, const uint8_t* p, size_t n, bool eor) {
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
  if (p[0] != kDcepOpen) return;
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
      bool again = it->second->peerOpened_ && it->second->label() == o.label;
      v = again ? Verdict::AckAgain : Verdict::Ignore;
    } else if (o.label.size() > kMaxLabel || o.protocol.size() > kMaxLabel || peerChannels_ >= st_.maxPeerChannels ||
               sid >= outStreams_) {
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
  auto ch = std::make_shared<Channel>(weak_from_this(), rxBudget_, o.label, init, st_.blockingWrites);
  ch->setSid(sid);
  ch->setAckSeen();
  ch->peerOpened_ = true;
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
  uint8_t ack = kDcepAck;
  struct sctp_sendv_spa spa {};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = sid;
  spa.sendv_sndinfo.snd_flags = SCTP_EOR;
  spa.sendv_sndinfo.snd_ppid = htonl(kPpidDcep);
  ssize_t r;
  int err = 0;
  {
    SctpCall l(*this);
    if (!sock_) return;
    r = usrsctp_sendv(sock_, &ack, 1, nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
    if (r < 0) err = errno;
  }
  if (r < 0 && (err == EWOULDBLOCK || err == EAGAIN || err == ENOBUFS)) {
    // No room now: without the acknowledgement the peer's messages would go ordered for ever
    // and its channel would not know we took it. Sent again on the next tick.
    std::lock_guard<std::mutex> l(mu_);
    if (pendingAcks_.size() < 4096) pendingAcks_.push_back(sid);
  }
}

void Impl::refuseStream(uint16_t sid) {
  uint8_t buf[sizeof(struct sctp_reset_streams) + sizeof(uint16_t)] = {};
  auto* srs = reinterpret_cast<struct sctp_reset_streams*>(buf);
  srs->srs_assoc_id = SCTP_ALL_ASSOC;
  srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  srs->srs_number_streams = 1;
  srs->srs_stream_list[0] = sid;
  int r, err = 0;
  {
    SctpCall l(*this);
    if (!sock_) return;
    r = usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, srs, sizeof buf);
    if (r < 0) err = errno;
  }
  std::lock_guard<std::mutex> l(mu_);
  auto it = std::find(pendingRefusals_.begin(), pendingRefusals_.end(), sid);
  if (r < 0 && (err == EALREADY || err == EBUSY || err == EINPROGRESS || err == EAGAIN)) {
    if (it == pendingRefusals_.end() && pendingRefusals_.size() < 4096) pendingRefusals_.push_back(sid);
  } else if (it != pendingRefusals_.end()) {
    pendingRefusals_.erase(it);
  }
}

void Impl::sendOpen(const std::shared_ptr<Channel>& ch) {
  auto sid = ch->id();
  if (!sid || ch->readyState() != DataChannelState::Connecting) return;
  DcepOpen o;
  o.ordered = ch->init().ordered;
  if (ch->init().maxRetransmits) o.maxRetransmits = *ch->init().maxRetransmits;
  else if (ch->init().maxPacketLifeTime) o.maxPacketLifeTime = *ch->init().maxPacketLifeTime;
  o.label = ch->label();
  o.protocol = ch->init().protocol;
  auto msg = encodeDcepOpen(o);
  int rc = sctpSend(*ch, *sid, kPpidDcep, msg.data(), msg.size(), false);
  if (rc == EWOULDBLOCK || rc == EAGAIN || rc == ENOBUFS) {
    // No room in the association's buffer right now: a lost open would leave the channel
    // waiting for an acknowledgement that never comes.
    std::lock_guard<std::mutex> l(mu_);
    pendingOpens_.push_back(ch);
  }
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

int Impl::sctpSend(Channel& ch, uint16_t sid, uint32_t ppid, const uint8_t* p, size_t n, bool unordered) {
  struct sctp_sendv_spa spa {};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = sid;
  spa.sendv_sndinfo.snd_flags = SCTP_EOR | (unordered ? SCTP_UNORDERED : 0);
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  if (ppid != kPpidDcep) {
    auto& in = ch.init();
    if (in.maxRetransmits) {
      spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
      spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
      spa.sendv_prinfo.pr_value = *in.maxRetransmits;
    } else if (in.maxPacketLifeTime) {
      spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
      spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
      spa.sendv_prinfo.pr_value = *in.maxPacketLifeTime;
    }
  }
  ssize_t r;
  int err = 0;
  {
    SctpCall l(*this);
    if (!sock_) return ENOTCONN;
    r = usrsctp_sendv(sock_, p, n, nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
    if (r < 0) err = errno ? errno : EIO;
  }
  if (r < 0) return err;
  queued_.fetch_add(n);
  return 0;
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
  uint8_t buf[sizeof(struct sctp_reset_streams) + sizeof(uint16_t)] = {};
  auto* srs = reinterpret_cast<struct sctp_reset_streams*>(buf);
  srs->srs_assoc_id = SCTP_ALL_ASSOC;
  srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  srs->srs_number_streams = 1;
  srs->srs_stream_list[0] = *sid;
  int r, err = 0;
  {
    SctpCall l(*this);
    if (!sock_) return;
    r = usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, srs, sizeof buf);
    if (r < 0) err = errno;
  }
  if (r < 0) {
    std::lock_guard<std::mutex> l(ch.mu_);
    // Outgoing reset already done (both sides closed at once) or busy: the tick retries busy.
    if (err == EALREADY || err == EBUSY || err == EINPROGRESS || err == EAGAIN) ch.resetRequested_ = false;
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
  notifyWritable();
}

// ---- negotiation ----------------------------------------------------------------------------

void Impl::assignSidsLocked() {
  if (!dtlsClient_) return;
  for (auto& ch : unassigned_) {
    uint16_t sid = *dtlsClient_ ? 0 : 1;
    while (channels_.count(sid) && sid < outStreams_) sid += 2;
    if (sid >= outStreams_) {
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
  auto ch = std::make_shared<Channel>(weak_from_this(), rxBudget_, label, init, st_.blockingWrites);
  // Both sides made a negotiated channel: there is no open to acknowledge, and its messages
  // go unordered (when asked) from the first.
  if (init.negotiated) ch->setAckSeen();
  bool openNow = false, negotiatedOpen = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return {nullptr, errConnectionClosed()};
    if (init.negotiated || init.id) {
      if (channels_.count(*init.id)) return {nullptr, newError("data channel: id in use")};
      if (sctpUp_ && *init.id >= outStreams_)
        return {nullptr, errorf("data channel: id %d is beyond the peer's %d streams", int(*init.id), int(outStreams_))};
      ch->setSid(*init.id);
      channels_[*init.id] = ch;
    } else {
      unassigned_.push_back(ch);
      assignSidsLocked();
    }
    if (sctpUp_) {
      if (init.negotiated) negotiatedOpen = true;
      else openNow = true;
    }
  }
  if (openNow) sendOpen(ch);
  if (negotiatedOpen) ch->markOpen();
  return {ch, {}};
}

std::pair<SdpInfo, Error> Impl::localInfo(SdpType type) {
  SdpInfo info;
  std::string ufrag, pwd;
  loop_.runSync([&] {
    gchar *uf = nullptr, *pw = nullptr;
    if (agent_ && nice_agent_get_local_credentials(agent_, stream_, &uf, &pw)) {
      ufrag = uf;
      pwd = pw;
    }
    g_free(uf);
    g_free(pw);
  });
  if (ufrag.empty()) return {info, errConnectionClosed()};
  info.iceUfrag = ufrag;
  info.icePwd = pwd;
  info.fingerprintAlg = "sha-256";
  info.fingerprint = cert_->sha256();
  info.sctpPort = kSctpPort;
  info.maxMessageSize = DataChannel::maxMessageSize();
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
    bool ok = false;
    loop_.runSync([&] { ok = agent_ && nice_agent_restart_stream(agent_, stream_); });
    if (!ok) return {{}, newError("ice restart failed")};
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
  std::weak_ptr<Impl> w = weak_from_this();
  if (controlling) loop_.runSync([&] { g_object_set(agent_, "controlling-mode", TRUE, NULL); });
  if (gather) {
    bool none = noLocalAddresses_;
    loop_.runSync([&] {
      if (none || !nice_agent_gather_candidates(agent_, stream_)) {
        loop_.post([w] {
          if (auto p = w.lock()) p->handleGatheringDone();
        });
      }
    });
  } else if (reReport) {
    loop_.post([w] {
      if (auto p = w.lock(); p && p->agent_) p->reportLocalCandidatesAgain();
    });
  }
  startDtlsIfReady();
  return {};
}

Error Impl::setRemoteDescription(const SessionDescription& d) {
  auto [info, err] = parseSdp(d.sdp);
  if (err) return errorf("set remote description: %w", err);
  // No setup attribute: an offer's is "active", an answer's "passive".
  if (info.setup.empty()) info.setup = d.type == SdpType::Offer ? "active" : "passive";
  bool restartLocal = false, controlledNow = false;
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
    for (auto& c : info.candidates) cands.push_back(c);
    if (restartLocal) restartPending_ = true;
  }
  // Plain copies: structured bindings cannot be captured by lambdas on every compiler.
  const std::string remoteUfrag = info.iceUfrag, remotePwd = info.icePwd;
  bool ok = true;
  loop_.runSync([&] {
    if (!agent_) {
      ok = false;
      return;
    }
    if (controlledNow) g_object_set(agent_, "controlling-mode", FALSE, NULL);
    if (restartLocal) nice_agent_restart_stream(agent_, stream_);
    ok = nice_agent_set_remote_credentials(agent_, stream_, remoteUfrag.c_str(), remotePwd.c_str());
  });
  if (!ok) return newError("set remote description: ice agent refused the credentials");
  for (auto& c : cands) {
    if (!c.ufrag.empty() && c.ufrag != info.iceUfrag) continue;
    applyRemoteCandidate(c);
  }
  if (info.endOfCandidates) loop_.runSync([&] { nice_agent_peer_candidate_gathering_done(agent_, stream_); });
  startDtlsIfReady();
  return {};
}

Error Impl::applyRemoteCandidate(const IceCandidate& c) {
  NiceCandidateType t = NICE_CANDIDATE_TYPE_HOST;
  switch (c.type) {
    case CandidateType::Host: t = NICE_CANDIDATE_TYPE_HOST; break;
    case CandidateType::Srflx: t = NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE; break;
    case CandidateType::Prflx: t = NICE_CANDIDATE_TYPE_PEER_REFLEXIVE; break;
    case CandidateType::Relay: t = NICE_CANDIDATE_TYPE_RELAYED; break;
  }
  NiceAddress addr;
  if (!nice_address_set_from_string(&addr, c.address.c_str()))
    return errorf("ice candidate: address %q is not an IP address", c.address);
  if (c.port == 0 && !(c.protocol == "tcp" && c.tcpType == "active"))
    return newError("ice candidate: port 0");
  Error result;
  loop_.runSync([&] {
    if (!agent_) {
      result = errConnectionClosed();
      return;
    }
    NiceCandidate* nc = nice_candidate_new(t);
    nc->stream_id = stream_;
    nc->component_id = 1;
    if (c.protocol == "udp") nc->transport = NICE_CANDIDATE_TRANSPORT_UDP;
    else if (c.tcpType == "active") nc->transport = NICE_CANDIDATE_TRANSPORT_TCP_ACTIVE;
    else if (c.tcpType == "so") nc->transport = NICE_CANDIDATE_TRANSPORT_TCP_SO;
    else nc->transport = NICE_CANDIDATE_TRANSPORT_TCP_PASSIVE;
    nc->addr = addr;
    nice_address_set_port(&nc->addr, c.port);
    nc->priority = c.priority;
    g_strlcpy(nc->foundation, c.foundation.c_str(), NICE_CANDIDATE_MAX_FOUNDATION);
    if (!c.relatedAddress.empty() && nice_address_set_from_string(&nc->base_addr, c.relatedAddress.c_str()))
      nice_address_set_port(&nc->base_addr, c.relatedPort);
    GSList* list = g_slist_append(nullptr, nc);
    int added = nice_agent_set_remote_candidates(agent_, stream_, 1, list);
    g_slist_free(list);
    nice_candidate_free(nc);
    if (added < 0) result = newError("ice candidate: refused by the ice agent");
  });
  return result;
}

Error Impl::addIceCandidate(const IceCandidateInit& init) {
  std::string_view line = init.candidate;
  if (line.starts_with("a=")) line.remove_prefix(2);
  if (line.empty() || line == "end-of-candidates") {
    // The peer's end of gathering.
    bool haveRemote;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return errConnectionClosed();
      haveRemote = remoteDesc_.has_value();
    }
    if (haveRemote) loop_.runSync([&] {
        if (agent_) nice_agent_peer_candidate_gathering_done(agent_, stream_);
      });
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
  return applyRemoteCandidate(c);
}

Error Impl::close() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return {};
    closed_ = true;
    state_ = IceConnectionState::Closed;
  }
  // SCTP: abort the association (the peer sees "User Initiated Abort").
  {
    SctpCall l(*this);
    sctpClosed_ = true;
    if (sock_) {
      usrsctp_close(sock_);
      sock_ = nullptr;
    }
  }
  if (sctpID_) {
    usrsctp_deregister_address(reinterpret_cast<void*>(sctpID_));
    std::lock_guard<std::mutex> l(gRegMu);
    gReg.erase(sctpID_);
  }
  if (dtls_) dtls_->close();
  loop_.runSync([&] {
    if (tickID_) {
      loop_.removeTicker(tickID_);
      tickID_ = 0;
    }
    if (agent_) {
      g_signal_handlers_disconnect_by_data(agent_, this);
      nice_agent_attach_recv(agent_, stream_, 1, loop_.ctx(), nullptr, nullptr);
      NiceAgent* a = agent_;
      {
        std::lock_guard<std::mutex> l(agentMu_);
        agent_ = nullptr;
      }
      nice_agent_close_async(a, [](GObject* src, GAsyncResult*, gpointer) { g_object_unref(src); }, nullptr);
    }
  });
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
  return {};
}

// ---- channel operations ---------------------------------------------------------------------

void Channel::markOpen() {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (state_ != DataChannelState::Connecting) return;
    state_ = DataChannelState::Open;
    fn = std::move(onOpen_);
  }
  wake();
  if (fn) fn();
}

void Channel::deliver(const uint8_t* p, size_t n, bool eor, bool isString, bool empty) {
  detail::EventPtr ev;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (localClosed_ || remoteClosed_ || endErr_) return;
    if (discarding_) {
      if (eor) discarding_ = false;
      return;
    }
    if (partial_ + n > maxMessageSize()) {
      // Larger than we announced: the message is dropped, its parts so far and to come.
      rbuf_.resize(rbuf_.size() - partial_);
      budget_->sub(partial_);
      partial_ = 0;
      discarding_ = !eor;
      return;
    }
    if (!empty) {
      if (rhead_ > 0 && rhead_ == rbuf_.size() - partial_ && partial_ == 0) {
        rbuf_.clear();
        rhead_ = 0;
      } else if (rhead_ > (1 << 20) && rhead_ > rbuf_.size() / 2) {
        rbuf_.erase(rbuf_.begin(), rbuf_.begin() + ptrdiff_t(rhead_));
        rhead_ = 0;
      }
      rbuf_.insert(rbuf_.end(), p, p + n);
      partial_ += n;
      budget_->add(n);
    }
    if (!eor) return;
    msgs_.push_back(Msg{uint32_t(empty ? 0 : partial_), isString});
    queued_ += empty ? 0 : partial_;
    partial_ = 0;
    ev = std::move(rd_.changed);
  }
  if (ev) ev->set();
}

void Channel::remoteReset() {
  {
    std::lock_guard<std::mutex> l(mu_);
    remoteClosed_ = true;
    if (state_ == DataChannelState::Open || state_ == DataChannelState::Connecting) state_ = DataChannelState::Closing;
  }
  wake();
  maybeClosed();
}

void Channel::localResetDone() {
  {
    std::lock_guard<std::mutex> l(mu_);
    localResetDone_ = true;
  }
  maybeClosed();
}

void Channel::maybeClosed() {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> l(mu_);
    bool done = (localResetDone_ && remoteClosed_) || endErr_;
    if (!done || closeFired_) return;
    closeFired_ = true;
    state_ = DataChannelState::Closed;
    fn = std::move(onClose_);
    onOpen_ = nullptr;
  }
  wake();
  if (fn) fn();
}

void Channel::end(Error err) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (endErr_) return;
    endErr_ = err ? err : errEOF();
    // Queued messages stay readable; nothing will be added.
  }
  wake();
  maybeClosed();
}

void Channel::close() {
  bool reset = false;
  uint64_t freed = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (localClosed_) return;
    localClosed_ = true;
    if (state_ != DataChannelState::Closed) state_ = DataChannelState::Closing;
    onOpen_ = nullptr;
    // Unread messages are dropped.
    freed = rbuf_.size() - rhead_;
    msgs_.clear();
    rbuf_.clear();
    rbuf_.shrink_to_fit();
    rhead_ = partial_ = queued_ = 0;
    discarding_ = false;
  }
  if (freed) budget_->sub(freed);
  auto pc = pc_.lock();
  // Before the association is up there is no stream to reset: the channel is closed at once
  // and its id is free again (an association coming up now sends no open for it: it is no
  // longer connecting).
  bool early = !pc || !pc->associationUp();
  {
    std::lock_guard<std::mutex> l(mu_);
    // When the peer closed first our reset has already been asked for (or is done): asking
    // again would reset the stream id after it was freed, under a channel that reuses it.
    reset = sid_.has_value() && !endErr_ && !resetRequested_ && !localResetDone_ && !early;
    if (!sid_ || endErr_ || early) localResetDone_ = remoteClosed_ = true;
  }
  if (early && pc) pc->release(*this);
  if (reset && pc) pc->requestReset(*this);
  if (!pc) end(errConnectionClosed());
  wake();
  maybeClosed();
}

uint64_t Channel::bufferedAmount() const {
  auto pc = pc_.lock();
  if (!pc) return 0;
  uint64_t q = pc->assocQueuedBytes();
  if (q == 0) return 0;
  std::lock_guard<std::mutex> l(mu_);
  if (epoch_ != pc->sendEpoch()) return 0;
  return std::min(q, written_);
}

Channel::Step Channel::tryRead(std::span<uint8_t> buf, ReadResult& r, detail::EventPtr& ev,
                               std::optional<SteadyTime>& until) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (localClosed_) {
      r.err = errClosedPipe();
      return Step::Done;
    }
    if (!msgs_.empty()) {
      Msg m = msgs_.front();
      if (m.len > buf.size()) {
        r.err = errShortBuffer();
        return Step::Done;
      }
      if (m.len) std::memcpy(buf.data(), rbuf_.data() + rhead_, m.len);
      rhead_ += m.len;
      queued_ -= m.len;
      msgs_.pop_front();
      if (rhead_ == rbuf_.size()) {
        rbuf_.clear();
        rhead_ = 0;
      }
      r.n = m.len;
      r.isString = m.isString;
    } else if (remoteClosed_) {
      r.err = errEOF();
      return Step::Done;
    } else if (endErr_) {
      r.err = endErr_;
      return Step::Done;
    } else if (rd_.deadline && std::chrono::steady_clock::now() >= *rd_.deadline) {
      r.err = errDeadline();
      return Step::Done;
    } else {
      ev = waiterLocked(rd_);
      until = rd_.deadline;
      armLocked(rd_);
      return Step::Wait;
    }
  }
  if (r.n) budget_->sub(r.n);
  return Step::Done;
}

Channel::Step Channel::tryWrite(std::span<const uint8_t> data, bool isString, Error& err,
                                std::vector<detail::EventPtr>& evs, std::optional<SteadyTime>& until) {
  std::optional<uint16_t> sid;
  bool unordered;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (localClosed_ || remoteClosed_) {
      err = errClosedPipe();
      return Step::Done;
    }
    if (endErr_) {
      err = endErr_ == errEOF() ? errClosedPipe() : endErr_;
      return Step::Done;
    }
    if (wr_.deadline && std::chrono::steady_clock::now() >= *wr_.deadline) {
      err = errDeadline();
      return Step::Done;
    }
    if (state_ != DataChannelState::Open) {
      err = newError("data channel is not open");
      return Step::Done;
    }
    sid = sid_;
    // Until the peer acknowledged the open, messages go ordered so they follow it.
    unordered = !init_.ordered && ackSeen_;
  }
  auto pc = pc_.lock();
  if (!pc || !sid) {
    err = errConnectionClosed();
    return Step::Done;
  }
  uint32_t ppid;
  static const uint8_t zero = 0;
  const uint8_t* p = data.data();
  size_t n = data.size();
  if (n == 0) {
    ppid = isString ? kPpidStringEmpty : kPpidBinaryEmpty;
    p = &zero;
    n = 1;
  } else {
    ppid = isString ? kPpidString : kPpidBinary;
  }
  auto full = [](int rc) { return rc == EWOULDBLOCK || rc == EAGAIN || rc == ENOBUFS; };
  int rc = pc->sctpSend(*this, *sid, ppid, p, n, unordered);
  if (full(rc) && blocking_) {
    // Take the events to wait for, then try once more: space freed in between has already
    // set them or is seen by the second attempt, so no wake-up is lost. (Taking them before
    // every send would cost two allocations per message.)
    {
      std::lock_guard<std::mutex> l(mu_);
      evs = {waiterLocked(wr_)};
      until = wr_.deadline;
      armLocked(wr_);
    }
    evs.push_back(pc->writableEvent());
    rc = pc->sctpSend(*this, *sid, ppid, p, n, unordered);
  }
  if (rc == 0) {
    addWritten(n, pc->sendEpoch());
    err = {};
    return Step::Done;
  }
  if (full(rc)) {
    if (!blocking_) {
      err = errBufferFull();
      return Step::Done;
    }
    return Step::Wait;
  }
  if (rc == ENOTCONN) err = errConnectionClosed();
  else err = errorf("sctp: send: %s", strerror(rc));
  return Step::Done;
}

awaitable<ReadResult> Channel::read(std::span<uint8_t> buf) {
  auto self = shared_from_this();
  for (;;) {
    ReadResult r;
    detail::EventPtr ev;
    std::optional<SteadyTime> until;
    if (tryRead(buf, r, ev, until) == Step::Done) co_return r;
    std::vector<detail::EventPtr> evs{ev};
    auto res = co_await detail::asyncWaitAny(std::move(evs), asio::as_tuple(use_awaitable));
    if (std::get<0>(res)) co_return ReadResult{0, false, newError("operation canceled")};
  }
}

bool Channel::tooLarge(size_t n) const {
  if (n > maxMessageSize()) return true;
  auto pc = pc_.lock();
  return pc && n > pc->peerMaxMessageSize();
}

awaitable<Error> Channel::write(std::span<const uint8_t> data, bool isString) {
  if (tooLarge(data.size())) co_return newError("data channel: message too large");
  auto self = shared_from_this();
  for (;;) {
    Error err;
    std::vector<detail::EventPtr> evs;
    std::optional<SteadyTime> until;
    if (tryWrite(data, isString, err, evs, until) == Step::Done) co_return err;
    auto res = co_await detail::asyncWaitAny(std::move(evs), asio::as_tuple(use_awaitable));
    if (std::get<0>(res)) co_return newError("operation canceled");
  }
}

ReadResult Channel::readBlocking(std::span<uint8_t> buf) {
  for (;;) {
    ReadResult r;
    detail::EventPtr ev;
    std::optional<SteadyTime> until;
    if (tryRead(buf, r, ev, until) == Step::Done) return r;
    ev->waitBlocking(std::chrono::milliseconds(50));
  }
}

Error Channel::writeBlocking(std::span<const uint8_t> data, bool isString) {
  if (tooLarge(data.size())) return newError("data channel: message too large");
  for (;;) {
    Error err;
    std::vector<detail::EventPtr> evs;
    std::optional<SteadyTime> until;
    if (tryWrite(data, isString, err, evs, until) == Step::Done) return err;
    evs.back()->waitBlocking(std::chrono::milliseconds(20));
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
