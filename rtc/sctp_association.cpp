#include "rtc/sctp_association.h"

#include <arpa/inet.h>
#include <isa-l/crc.h>
#include <usrsctp.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "rtc/debug.h"
#include "rtc/loop.h"

namespace vc::rtc {

namespace {

// The association's entry in usrsctp's AF_CONN address space: usrsctp's callbacks find it
// here, holding its owner for the length of the call.
struct Registered {
  std::weak_ptr<void> owner;
  SctpAssociation* assoc;
};
// Never destroyed: the SCTP timer thread (detached) reads them until the process ends.
std::mutex& gRegMu = *new std::mutex;
std::unordered_map<uintptr_t, Registered>& gReg = *new std::unordered_map<uintptr_t, Registered>;
uintptr_t gNextID = 1;

std::pair<std::shared_ptr<void>, SctpAssociation*> lookup(uintptr_t id) {
  std::lock_guard<std::mutex> l(gRegMu);
  auto it = gReg.find(id);
  if (it == gReg.end()) return {nullptr, nullptr};
  auto owner = it->second.owner.lock();
  return {owner, owner ? it->second.assoc : nullptr};
}

// The 1,200 bytes every WebRTC path carries are the UDP payload: one DTLS record holding one
// SCTP packet. The record adds 13 bytes of header and, with AES-GCM (every suite we offer is an
// AEAD one; AES-GCM has the largest overhead of them), an 8-byte explicit nonce and a 16-byte
// tag: the packet has 1,163 bytes. usrsctp's path MTU on AF_CONN leaves out the packet's
// 12-byte common header (a packet reaches MTU + 12), and DATA fragments are multiples of 4
// bytes: 1,151 gives packets of up to 1,160 bytes, 1,132 of them user data, and datagrams of
// 1,197 bytes.
constexpr uint32_t kDtlsRecordOverhead = 13 + 8 + 16;
constexpr uint32_t kSctpCommonHeader = 12;
constexpr uint32_t kSctpMTU = 1200 - kDtlsRecordOverhead - kSctpCommonHeader;
// Packets on a path that carries large datagrams, to a peer that takes them (see
// SctpAssociation::start): one DTLS record each, under the 16 KiB record limit. A transfer
// then costs a fourteenth of the packets, records, system calls and SACKs.
constexpr uint32_t kLargeSctpMTU = 16000;
constexpr int kSctpBuf = 2 * 1024 * 1024;
constexpr uint32_t kSackFreq = 16;
// Retransmissions before the association (or its one path) is given up. The stack's defaults
// (10 and 5) end an association after a few seconds of heavy loss; at this count it lasts
// through any lossy spell, and the engine's own heartbeat decides when a session is dead.
constexpr uint16_t kMaxRetransmits = 1000;

// The association whose SCTP call this thread is inside: its datagrams are queued, not sent.
thread_local SctpAssociation* tDeferredOutput = nullptr;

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
  // Inside one of our calls into this association (the usual case: input, sends, the drain)
  // its owner is held by whoever made the call; only the timer thread's packets need the
  // registry.
  if (SctpAssociation* cur = tDeferredOutput; cur && cur->connAddr() == addr) {
    cur->onPacket(static_cast<uint8_t*>(buf), len);
    return 0;
  }
  auto [owner, a] = lookup(reinterpret_cast<uintptr_t>(addr));
  if (a) a->onPacket(static_cast<uint8_t*>(buf), len);
  return 0;
}

void sctpUpcall(struct socket* so, void* arg, int) {
  // Mostly inside our input into this association (data or a SACK came in): its owner is
  // held by the caller, as for connOutput.
  if (SctpAssociation* cur = tDeferredOutput; cur && cur->connAddr() == arg) {
    cur->onUpcall(usrsctp_get_events(so));
    return;
  }
  auto [owner, a] = lookup(reinterpret_cast<uintptr_t>(arg));
  if (a) a->onUpcall(usrsctp_get_events(so));
}

void sctpDebugPrint(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
}

// usrsctp's timers, driven by a thread of ours instead of the stack's own. Each tick walks
// every pending timer of every association, so how often it ticks is what idle associations
// cost:
//  - every 10 ms while some association is busy (the stack's own granularity: delayed
//    acknowledgements and retransmission timers pace transfers, and coarser ticks changed how
//    a stalled sender's buffer fills), and for half a second after;
//  - otherwise once after each spell of packets, kSackWait after its first packet and on a
//    grid of kQuietStep (so the delayed acknowledgements of many associations, made by packets
//    that came close together, go out in one tick), and again after the next step while
//    packets come less than kSackWait before a tick; then not until the next packet, or
//    kIdleTick at the latest;
//  - every 500 ms with no association.
// An idle association exchanges a few packets a second (the engine's heartbeat and its
// acknowledgements) and its timers then run in seconds: SCTP heartbeats, and retransmission
// of a lost message, which may come up to kIdleTick after its time. The timer a packet may
// start that must not run late is the delayed acknowledgement of received data (20 ms; the
// peer retransmits after its time-out, 200 ms at least): the tick after the spell sends it.
// A packet that carries acknowledgements only starts no timer and wakes nobody; the
// timer thread's own packets (acknowledgements and retransmissions) do not count either.
// Busy: more than kBusyPackets packets in or out within one tick. An idle association's
// heartbeats make up to six when both sides' fall in one tick (each side's ping, the pong with
// its acknowledgement, the lone acknowledgement of the pong); a transfer makes hundreds. The
// packets count themselves against the current tick (noteActivity), so a tick does not visit
// every association to learn whether one was busy.
// Work the timers do (retransmissions, heartbeats, delayed SACKs) runs on this thread.
//
// The stack's clock is the sum of the times passed to usrsctp_handle_timers: between ticks it
// stands still, and a timer started then counts from the last tick. After an idle spell that
// tick may be half a second old, and a retransmission timer (200 ms at least) started by a
// message then would fall due at the very next tick, however recent the message: the message
// went out again, its association took a time-out (its retransmission time doubled, its
// window back to one packet). So every call that may start a timer (a packet in, a message
// out) first brings the clock up to now when it is more than kClockSlack behind
// (advanceSctpClock): the timers then count from the present, give or take that slack.
constexpr auto kTick = std::chrono::milliseconds(10);
constexpr auto kSackWait = std::chrono::milliseconds(25);  // the delayed SACK's 20 ms, and some
constexpr auto kQuietStep = std::chrono::milliseconds(50);
constexpr auto kIdleTick = std::chrono::milliseconds(500);
constexpr auto kEmptyTick = std::chrono::milliseconds(500);
constexpr auto kBusyHold = std::chrono::milliseconds(500);
constexpr uint32_t kBusyPackets = 8;
constexpr auto kClockSlack = std::chrono::milliseconds(20);

std::atomic<int> gAssociations{0};
std::atomic<uint64_t> gTimerTicks{0};
// The number of the tick under way (the high half of each association's activity counter).
std::atomic<uint32_t> gTickEpoch{0};
// Some association was busy within the tick under way.
std::atomic<bool> gBusy{false};
// A packet that may start a timer came since the last tick; the timer thread waits for one
// (gWaiting) on gWaitCv.
std::atomic<bool> gActive{false};
std::atomic<bool> gWaiting{false};
// When the last such packet came (steady clock, ns).
std::atomic<int64_t> gLastActive{0};
std::mutex& gWaitMu = *new std::mutex;
std::condition_variable& gWaitCv = *new std::condition_variable;
thread_local bool tTimerThread = false;

// The time up to which the stack's clock has run (steady clock): under gClockMu, which is held
// for the whole of each usrsctp_handle_timers call (the stack's timer walk takes one caller at
// a time); gClockNs holds the same for a look without the lock.
std::mutex& gClockMu = *new std::mutex;
std::chrono::steady_clock::time_point gClock = std::chrono::steady_clock::now();
std::atomic<int64_t> gClockNs{gClock.time_since_epoch().count()};
// This thread is inside usrsctp_handle_timers (its timers' work may call back into us).
thread_local bool tAdvancing = false;

// Runs the stack's clock up to now, in whole milliseconds (the rest counts toward the next
// time), and the timers that fall due on the way, on the calling thread.
void advanceSctpClock() {
  if (tAdvancing) return;
  std::lock_guard<std::mutex> l(gClockMu);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - gClock);
  if (ms.count() <= 0) return;
  gClock += ms;
  gClockNs.store(gClock.time_since_epoch().count(), std::memory_order_relaxed);
  tAdvancing = true;
  usrsctp_handle_timers(uint32_t(ms.count()));
  tAdvancing = false;
}

// Brings the stack's clock up to now before a call that may start a timer, when it is more
// than kClockSlack behind (the timer thread keeps it closer while anything is busy).
// `now` is the steady clock in nanoseconds.
void catchUpSctpClock(int64_t now) {
  // Inside a call into the stack (an upcall's work), the stack's locks are held: the call
  // that got there has caught up already.
  if (tDeferredOutput) return;
  if (now - gClockNs.load(std::memory_order_relaxed) > std::chrono::nanoseconds(kClockSlack).count())
    advanceSctpClock();
}

int64_t steadyNs() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// Whether an SCTP packet holds acknowledgements (SACK chunks) only.
bool sacksOnly(const uint8_t* p, size_t n) {
  size_t off = 12;  // the common header
  if (n < off + 4) return false;
  while (off + 4 <= n) {
    size_t len = size_t(p[off + 2]) << 8 | p[off + 3];
    if (p[off] != 3 || len < 4) return false;
    off += (len + 3) & ~size_t(3);
  }
  return true;
}

void wakeTimers() {
  if (gActive.load(std::memory_order_relaxed)) return;
  gActive.store(true);
  if (gWaiting.load()) {
    std::lock_guard<std::mutex> l(gWaitMu);
    gWaitCv.notify_one();
  }
}

void runSctpTimers() {
  using namespace std::chrono;
  tTimerThread = true;
  auto onGrid = [](steady_clock::time_point t) {
    auto rest = t.time_since_epoch() % kQuietStep;
    return rest.count() == 0 ? t : t + (kQuietStep - rest);
  };
  auto last = steady_clock::now();  // of the last tick
  auto fastUntil = last;
  bool spell = false;  // the last tick followed packets
  for (;;) {
    if (gAssociations.load(std::memory_order_relaxed) == 0) {
      std::this_thread::sleep_for(kEmptyTick);
    } else if (last < fastUntil) {
      std::this_thread::sleep_for(kTick);
    } else if (spell) {
      std::this_thread::sleep_until(onGrid(steady_clock::now() + kSackWait));
    } else {
      {
        std::unique_lock<std::mutex> l(gWaitMu);
        gWaiting.store(true);
        gWaitCv.wait_for(l, kIdleTick, [] { return gActive.load(); });
        gWaiting.store(false);
      }
      if (gActive.load()) std::this_thread::sleep_until(onGrid(steady_clock::now() + kSackWait));
    }
    auto now = steady_clock::now();
    last = now;
    gTickEpoch.fetch_add(1, std::memory_order_relaxed);
    if (gBusy.exchange(false, std::memory_order_relaxed)) fastUntil = now + kBusyHold;
    // A spell whose last packet is kSackWait old has had its delayed acknowledgements sent by
    // this tick: the next waits for the next packet.
    spell = gActive.exchange(false) &&
            gLastActive.load() + duration_cast<nanoseconds>(kSackWait).count() > now.time_since_epoch().count();
    advanceSctpClock();
    gTimerTicks.fetch_add(1, std::memory_order_relaxed);
  }
}

void sctpInitOnce(const Settings& st) {
  static std::once_flag once;
  std::call_once(once, [&] {
    // No threads of the stack's own: AF_CONN needs none of its receive threads, and the
    // timers run on ours (runSctpTimers).
    usrsctp_init_nothreads(0, &connOutput, getenv("VC_RTC_SCTP_DEBUG") ? &sctpDebugPrint : nullptr);
    std::thread(runSctpTimers).detach();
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
    //                         start(). (usrsctp's own fast-retransmit burst limit aborts
    //                         associations under load when raised, so it stays at its default.)
    usrsctp_sysctl_set_sctp_initial_cwnd(mtus(st.sctpMinCwnd));
    usrsctp_sysctl_set_sctp_L2_abc_variable(mtus(st.sctpCwndCAStep));
  });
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

// The drain's receive buffer: one for the loop thread, shared by every connection (a buffer
// per connection was a quarter of a megabyte of each idle connection's memory).
std::vector<uint8_t>& drainScratch() {
  thread_local std::vector<uint8_t> b(DataChannel::maxMessageSize() + 1);
  return b;
}

}  // namespace

uint64_t sctpTimerTicks() { return gTimerTicks.load(std::memory_order_relaxed); }

uint64_t sctpDataTimeouts() {
  struct sctpstat st {};
  usrsctp_get_stat(&st);
  return st.sctps_timodata;
}

// Holds an association's lock for one call into the stack, then sends what the call produced
// once the lock is let go. Callers that need errno take it before the guard ends.
class SctpCall {
 public:
  explicit SctpCall(SctpAssociation& a) : a_(a), l_(a.sctpMu_), prev_(tDeferredOutput) { tDeferredOutput = &a; }
  ~SctpCall() {
    tDeferredOutput = prev_;
    l_.unlock();
    a_.flushDatagrams();
  }
  SctpCall(const SctpCall&) = delete;
  SctpCall& operator=(const SctpCall&) = delete;

 private:
  SctpAssociation& a_;
  std::unique_lock<std::mutex> l_;
  SctpAssociation* prev_;
};

SctpAssociation::SctpAssociation(Loop& loop, const Settings& st, Listener& listener, std::weak_ptr<void> owner,
                                 std::function<void(const uint8_t*, size_t)> sendPacket,
                                 std::function<void(std::span<const std::vector<uint8_t>>)> sendDatagrams)
    : loop_(loop), st_(st), listener_(listener), owner_(std::move(owner)), sendPacket_(std::move(sendPacket)),
      sendDatagrams_(std::move(sendDatagrams)) {
  sctpInitOnce(st_);
  {
    std::lock_guard<std::mutex> l(gRegMu);
    id_ = gNextID++;
    gReg[id_] = Registered{owner_, this};
  }
  usrsctp_register_address(reinterpret_cast<void*>(id_));
  gAssociations.fetch_add(1, std::memory_order_relaxed);
  std::weak_ptr<void> w = owner_;
  rxBudget_ = std::make_shared<RxBudget>(st_.receiveBudget, [w, this] {
    if (auto p = w.lock()) postDrain();
  });
}

Error SctpAssociation::start(uint16_t remotePort, bool addStreams) {
  struct socket* s = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (!s) return errorf("sctp: socket: %s", strerror(errno));
  usrsctp_set_non_blocking(s, 1);
  usrsctp_set_upcall(s, &sctpUpcall, reinterpret_cast<void*>(id_));
  struct linger lg {1, 0};
  usrsctp_setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  int buf = kSctpBuf;
  usrsctp_setsockopt(s, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  usrsctp_setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  struct sctp_assoc_value av {};
  av.assoc_id = SCTP_ALL_ASSOC;
  av.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ | (addStreams ? SCTP_ENABLE_CHANGE_ASSOC_REQ : 0);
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
  im.sinit_num_ostreams = addStreams ? kInitialStreams : kStreams;
  im.sinit_max_instreams = kStreams;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_INITMSG, &im, sizeof im);
  struct sctp_paddrparams pp {};
  pp.spp_assoc_id = SCTP_FUTURE_ASSOC;
  pp.spp_flags = SPP_PMTUD_DISABLE | SPP_HB_ENABLE;
  pp.spp_pathmtu = pathMTU();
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
  // Counted in packets of the usual size whatever the packets' size: with large packets a
  // burst of a few of them is smaller than what arrives between two SACKs (kSackFreq packets)
  // and the sender waits for the delayed SACK after each burst.
  burst.assoc_value = std::max<uint32_t>(4, (st_.sctpFastRtxWnd + kSctpMTU - 1) / kSctpMTU);
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_MAX_BURST, &burst, sizeof burst);

  struct sockaddr_conn sc {};
  sc.sconn_family = AF_CONN;
  sc.sconn_port = htons(kPort);
  sc.sconn_addr = reinterpret_cast<void*>(id_);
  if (usrsctp_bind(s, reinterpret_cast<sockaddr*>(&sc), sizeof sc) < 0) {
    Error e = errorf("sctp: bind: %s", strerror(errno));
    usrsctp_close(s);
    return e;
  }
  {
    SctpCall l(*this);
    // Closed meanwhile: the socket goes at once.
    if (closed_) {
      usrsctp_close(s);
      return {};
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
  if (r < 0 && err != EINPROGRESS) return errorf("sctp: connect: %s", strerror(err));
  return {};
}

void SctpAssociation::close() {
  {
    SctpCall l(*this);
    closed_ = true;
    if (sock_) {
      usrsctp_close(sock_);
      sock_ = nullptr;
    }
  }
  // The call's flush sent the ABORT, or left it to a flush in progress on a writer's thread.
  // The owner closes the ICE transport next: wait (bounded) until that flush has handed it
  // over, or the peer may never hear of the end and wait out its ICE time-outs.
  {
    std::unique_lock<std::mutex> l(outMu_);
    outIdle_.wait_for(l, std::chrono::milliseconds(200), [&] { return !outFlushing_; });
  }
  flushDatagrams();
  usrsctp_deregister_address(reinterpret_cast<void*>(id_));
  std::lock_guard<std::mutex> l(gRegMu);
  if (gReg.erase(id_)) gAssociations.fetch_sub(1, std::memory_order_relaxed);
}

void SctpAssociation::noteActivity(const uint8_t* p, size_t n, int64_t now) {
  // Threads race on the counter (the loop's input, the timer thread's and writers' packets):
  // a count lost now and then only delays the busy tick rate by a packet.
  uint32_t epoch = gTickEpoch.load(std::memory_order_relaxed);
  uint64_t v = activity_.load(std::memory_order_relaxed);
  uint32_t c = uint32_t(v >> 32) == epoch ? uint32_t(v) + 1 : 1;
  activity_.store(uint64_t(epoch) << 32 | c, std::memory_order_relaxed);
  if (c > kBusyPackets && !gBusy.load(std::memory_order_relaxed)) gBusy.store(true, std::memory_order_relaxed);
  if (!tTimerThread && !sacksOnly(p, n)) {
    gLastActive.store(now ? now : steadyNs());
    wakeTimers();
  }
}

void SctpAssociation::input(const uint8_t* p, size_t n) {
  const int64_t now = steadyNs();
  noteActivity(p, n, now);
  catchUpSctpClock(now);
  SctpCall l(*this);
  if (!closed_) usrsctp_conninput(reinterpret_cast<void*>(id_), p, n, 0);
}

uint32_t SctpAssociation::pathMTU() const {
  // Large packets only where every path is loopback (the candidate filter allows nothing
  // else, on the machine's own network), whose datagrams reach 64 KiB, and only to a peer
  // that said it takes them. ICE-TCP frames (RFC 4571) reach 64 KiB too, and so do TURN's
  // on a loopback server. Elsewhere the path's size is unknown: the 1,200 bytes every
  // WebRTC path carries. VC_RTC_SMALL_PACKETS=1 keeps those everywhere (for comparisons).
  static const bool small = [] {
    const char* e = getenv("VC_RTC_SMALL_PACKETS");
    return e && *e && strcmp(e, "0") != 0;
  }();
  size_t peer = peerLargestRecord_.load(std::memory_order_relaxed);
  if (small || !st_.loopbackOnly || st_.net || peer < kLargeSctpMTU) return kSctpMTU;
  return kLargeSctpMTU;
}

void SctpAssociation::queueDatagram(const uint8_t* p, size_t n) {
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

void SctpAssociation::flushDatagrams() {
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
        outIdle_.notify_all();
        return;
      }
      batch.swap(outQ_);
    }
    sendDatagrams_(batch);
  }
}

int SctpAssociation::send(const SctpSendInfo& info, const uint8_t* p, size_t n) {
  struct sctp_sendv_spa spa {};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = info.sid;
  spa.sendv_sndinfo.snd_flags = SCTP_EOR | (info.unordered ? SCTP_UNORDERED : 0);
  spa.sendv_sndinfo.snd_ppid = htonl(info.ppid);
  if (info.maxRetransmits) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
    spa.sendv_prinfo.pr_value = *info.maxRetransmits;
  } else if (info.maxPacketLifeTime) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
    spa.sendv_prinfo.pr_value = *info.maxPacketLifeTime;
  }
  ssize_t r;
  int err = 0;
  catchUpSctpClock(steadyNs());
  {
    SctpCall l(*this);
    if (!sock_) return ENOTCONN;
    r = usrsctp_sendv(sock_, p, n, nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
    if (r < 0) err = errno ? errno : EIO;
  }
  return r < 0 ? err : 0;
}

int SctpAssociation::resetStream(uint16_t sid) {
  uint8_t buf[sizeof(struct sctp_reset_streams) + sizeof(uint16_t)] = {};
  auto* srs = reinterpret_cast<struct sctp_reset_streams*>(buf);
  srs->srs_assoc_id = SCTP_ALL_ASSOC;
  srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  srs->srs_number_streams = 1;
  srs->srs_stream_list[0] = sid;
  int r, err = 0;
  {
    SctpCall l(*this);
    if (!sock_) return kNoSocket;
    r = usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, srs, sizeof buf);
    if (r < 0) err = errno;
  }
  return r < 0 ? err : 0;
}

std::optional<SctpAssociation::StreamCounts> SctpAssociation::streamCounts() {
  struct sctp_status st {};
  socklen_t len = sizeof st;
  std::lock_guard<std::mutex> l(sctpMu_);
  if (!sock_ || usrsctp_getsockopt(sock_, IPPROTO_SCTP, SCTP_STATUS, &st, &len) < 0) return std::nullopt;
  return StreamCounts{st.sstat_instrms, st.sstat_outstrms};
}

int SctpAssociation::addStreams(uint16_t outgoing) {
  struct sctp_add_streams as {};
  as.sas_assoc_id = SCTP_ALL_ASSOC;
  as.sas_outstrms = outgoing;
  int r, err = 0;
  {
    SctpCall l(*this);
    if (!sock_) return kNoSocket;
    r = usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_ADD_STREAMS, &as, sizeof as);
    if (r < 0) err = errno;
  }
  RTC_DEBUG("%p sctp add %d streams: %s\n", (void*)this, int(outgoing), r < 0 ? strerror(err) : "asked");
  return r < 0 ? err : 0;
}

uint64_t SctpAssociation::queuedBytes() {
  struct sctp_status st {};
  socklen_t len = sizeof st;
  std::lock_guard<std::mutex> l(sctpMu_);
  if (!sock_ || usrsctp_getsockopt(sock_, IPPROTO_SCTP, SCTP_STATUS, &st, &len) < 0) return 0;
  return uint64_t(st.sstat_unackdata + st.sstat_penddata) * std::max<uint32_t>(st.sstat_fragmentation_point, 1);
}

void SctpAssociation::onUpcall(int events) {
  if (events & SCTP_EVENT_WRITE) notifyWritable();
  if (events & (SCTP_EVENT_READ | SCTP_EVENT_ERROR)) {
    if (inInput_.load(std::memory_order_relaxed) && loop_.onThread()) needDrain_.store(true);
    else postDrain();
  }
}

void SctpAssociation::postDrain() {
  if (drainPosted_.exchange(true)) return;
  std::weak_ptr<void> w = owner_;
  loop_.post([w, this] {
    if (auto p = w.lock()) {
      drainPosted_.store(false);
      drain();
    }
  });
}

void SctpAssociation::drain() {
  auto& rxScratch = drainScratch();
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
      n = usrsctp_recvv(sock_, rxScratch.data(), rxScratch.size(), reinterpret_cast<sockaddr*>(&from), &fromlen,
                        &info, &infolen, &infotype, &flags);
    }
    if (n < 0) return;  // EWOULDBLOCK: nothing more now
    if (n == 0 && !(flags & MSG_NOTIFICATION)) return;
    if (flags & MSG_NOTIFICATION) {
      handleNotification(rxScratch.data(), size_t(n));
      continue;
    }
    if (infotype != SCTP_RECVV_RCVINFO) continue;
    listener_.onMessage(info.rcv_sid, ntohl(info.rcv_ppid), rxScratch.data(), size_t(n), (flags & MSG_EOR) != 0);
  }
  postDrain();  // more may be waiting; let other work of the loop run first
}

void SctpAssociation::handleNotification(const uint8_t* p, size_t n) {
  if (n < 8) return;
  auto* sn = reinterpret_cast<const union sctp_notification*>(p);
  switch (sn->sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      if (n < sizeof(struct sctp_assoc_change)) return;
      const auto& ac = sn->sn_assoc_change;
      RTC_DEBUG("%p sctp assoc change state=%d\n", (void*)this, int(ac.sac_state));
      if (ac.sac_state == SCTP_COMM_UP || ac.sac_state == SCTP_RESTART) {
        // The streams the peer takes: ids at or above its count cannot be used.
        listener_.onAssociationUp(
            std::min<uint16_t>(ac.sac_outbound_streams ? ac.sac_outbound_streams : kStreams, kStreams),
            std::min<uint16_t>(ac.sac_inbound_streams ? ac.sac_inbound_streams : kStreams, kStreams));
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
        listener_.onAssociationEnded(err);
      }
      return;
    }
    case SCTP_STREAM_RESET_EVENT: {
      const auto& re = sn->sn_strreset_event;
      if (n < sizeof(struct sctp_stream_reset_event)) return;
      size_t count = (std::min<size_t>(re.strreset_length, n) - sizeof(struct sctp_stream_reset_event)) / 2;
      bool refused = re.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED);
      bool incoming = re.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN;
      bool outgoing = re.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN;
      for (size_t i = 0; i < count; i++) listener_.onStreamReset(re.strreset_stream_list[i], incoming, outgoing, refused);
      notifyWritable();
      return;
    }
    case SCTP_STREAM_CHANGE_EVENT: {
      // The counts themselves are read back with streamCounts(), which also covers an event
      // the stack had no room to queue.
      bool refused = n >= sizeof(struct sctp_stream_change_event) &&
                     (sn->sn_strchange_event.strchange_flags & (SCTP_STREAM_CHANGE_DENIED | SCTP_STREAM_CHANGE_FAILED));
      listener_.onStreamsChanged(refused);
      notifyWritable();
      return;
    }
    case SCTP_SENDER_DRY_EVENT:
      epoch_.fetch_add(1);
      notifyWritable();
      return;
    default:
      return;
  }
}

}  // namespace vc::rtc
