// The SCTP association of a peer connection, on usrsctp (AF_CONN): set-up, sending, the drain
// of received messages and notifications, stream resets, the connection-wide receive budget,
// and the queue of outgoing datagrams between DTLS and the ICE transport.
//
// Threads and locks:
//  - the loop thread runs input (DTLS -> usrsctp_conninput, between beginInput/endInput), the
//    drain of the socket and so every Listener call;
//  - the SCTP timer thread (every 10 ms while an association is busy) and any writer thread
//    may make packets (SCTP -> DTLS) and flush the datagram queue to the ICE
//    transport;
//  - every call into usrsctp goes through sctpMu_ (an SctpCall); datagrams made inside one are
//    queued and sent once the lock is let go. Packets reach DTLS from inside usrsctp (under
//    sctpMu_ when one of our calls made them): sctpMu_ comes before the DTLS transport's
//    lock, which comes before outMu_. sctpMu_ is never held while calling the
//    Listener or the ICE transport, and the owner holds none of its own locks (nor a
//    channel's) while calling into the association;
//  - outMu_ guards the datagram queue only; wmu_ the writers' event only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/errors.h"
#include "base/sync.h"
#include "rtc/peer_connection.h"

struct socket;  // usrsctp's

namespace vc::rtc {

class Loop;

// Runs of the SCTP stack's timers so far, process-wide (for benchmarks and tests).
uint64_t sctpTimerTicks();
// Retransmission time-outs of data so far, process-wide (for tests).
uint64_t sctpDataTimeouts();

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

// How one message is sent.
struct SctpSendInfo {
  uint16_t sid = 0;
  uint32_t ppid = 0;
  bool unordered = false;
  // Partial reliability: at most this many retransmissions, or this lifetime in ms.
  std::optional<uint16_t> maxRetransmits;
  std::optional<uint16_t> maxPacketLifeTime;
};

class SctpAssociation {
 public:
  static constexpr uint16_t kPort = 5000;
  // Streams each way at most. The stack keeps per-stream state for every stream of an
  // association (about 104 bytes a stream, both ways together). Both sides draw ids from the
  // same range by parity, so 2048 gives each side 1024 channels at once: a forwarding pair
  // carries a thousand concurrent streams on one connection.
  static constexpr uint16_t kStreams = 2048;
  // An association whose peer can add streams later (RFC 6525) starts with this many each way
  // and grows as channels need ids: an idle connection pays for 128 streams, not 2048 (about
  // 190 KiB less). With other peers it has kStreams from the start.
  static constexpr uint16_t kInitialStreams = 128;
  // resetStream() without a socket (not started, or closed).
  static constexpr int kNoSocket = -1;

  // What the association reports: on the loop thread, from the drain, no association lock
  // held.
  class Listener {
   public:
    // The association is up (or restarted) with this many streams each way (outbound: the
    // streams the peer takes).
    virtual void onAssociationUp(uint16_t outboundStreams, uint16_t inboundStreams) = 0;
    // Streams were added by either side, or (refused) our request to add some was refused.
    virtual void onStreamsChanged(bool refused) = 0;
    // The association is gone: shut down (errEOF()), aborted by the peer, or lost.
    virtual void onAssociationEnded(Error err) = 0;
    // A stream reset of stream sid: incoming (the peer reset its side), outgoing (ours is
    // done), or, with refused, our outgoing reset was denied or failed.
    virtual void onStreamReset(uint16_t sid, bool incoming, bool outgoing, bool refused) = 0;
    // Part of a message (eor: its end).
    virtual void onMessage(uint16_t sid, uint32_t ppid, const uint8_t* p, size_t n, bool eor) = 0;

   protected:
    ~Listener() = default;
  };

  // owner: the object whose life covers this association's and the listener's. It is held
  // for the length of every call that usrsctp's threads or posted work make into them, and
  // the association lives inside it. sendPacket takes an SCTP packet down to DTLS (any
  // thread); sendDatagrams takes a batch of DTLS datagrams to the ICE transport (one caller
  // at a time).
  SctpAssociation(Loop& loop, const Settings& st, Listener& listener, std::weak_ptr<void> owner,
                  std::function<void(const uint8_t*, size_t)> sendPacket,
                  std::function<void(std::span<const std::vector<uint8_t>>)> sendDatagrams);
  SctpAssociation(const SctpAssociation&) = delete;
  SctpAssociation& operator=(const SctpAssociation&) = delete;

  // Opens the socket and connects to the peer's port (once DTLS is up). addStreams: the peer
  // adds streams when asked, so the association starts with kInitialStreams.
  Error start(uint16_t remotePort, bool addStreams);
  // The association is gone: the peer sees an abort ("User Initiated Abort"), input is
  // dropped, later calls fail. Idempotent.
  void close();

  // Decrypted packets from DTLS. On the loop thread, the datagram's handling is bracketed by
  // beginInput/endInput: a drain the input asks for runs once, after it.
  void input(const uint8_t* p, size_t n);
  void beginInput() { inInput_.store(true, std::memory_order_relaxed); }
  void endInput() {
    inInput_.store(false, std::memory_order_relaxed);
    if (needDrain_.exchange(false)) drain();
  }
  // A datagram made by DTLS (under its lock): sent at once, or after the SCTP call in
  // progress on this thread.
  void queueDatagram(const uint8_t* p, size_t n);
  // The largest record the peer takes in one datagram (DtlsTransport::peerLargestRecord),
  // before start(): start() then uses large packets where the path carries them.
  void setPeerLargestRecord(size_t n) { peerLargestRecord_.store(n, std::memory_order_relaxed); }
  // The packet size start() gives the association.
  uint32_t pathMTU() const;

  // Sends one message: 0, or an errno (EWOULDBLOCK/EAGAIN/ENOBUFS when the send buffer is
  // full, ENOTCONN without a socket).
  int send(const SctpSendInfo& info, const uint8_t* p, size_t n);
  // Resets our outgoing side of stream sid: 0, an errno, or kNoSocket.
  int resetStream(uint16_t sid);
  // The streams the association has now each way; nullopt without a socket.
  struct StreamCounts {
    uint16_t in = 0, out = 0;
  };
  std::optional<StreamCounts> streamCounts();
  // Asks the peer to take `outgoing` more streams from us: 0 when asked (onStreamsChanged
  // follows), an errno (EALREADY while another reset or addition is in flight), or kNoSocket.
  int addStreams(uint16_t outgoing);

  // Bytes queued in the association and not yet acknowledged (an upper estimate: chunk
  // counts times the fragmentation point).
  uint64_t queuedBytes();
  // Advances each time the association has sent everything (SENDER_DRY).
  uint64_t sendEpoch() const { return epoch_.load(); }
  // Set when the send buffer may have room (write upcall, resets, the end, the tick).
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
  const std::shared_ptr<RxBudget>& budget() const { return rxBudget_; }

  // For usrsctp's callbacks.
  void onPacket(const uint8_t* p, size_t n) {
    noteActivity(p, n);
    sendPacket_(p, n);
  }
  void* connAddr() const { return reinterpret_cast<void*>(id_); }
  void onUpcall(int events);

 private:
  friend class SctpCall;
  void postDrain();
  void drain();
  void handleNotification(const uint8_t* p, size_t n);
  void flushDatagrams();
  // Counts a packet in or out toward the SCTP timer thread's measure of a busy association,
  // and wakes that thread for the timers the packet may start.
  // `now`: the steady clock in nanoseconds when the caller has read it, else 0 (read when needed).
  void noteActivity(const uint8_t* p, size_t n, int64_t now = 0);

  Loop& loop_;
  const Settings st_;
  Listener& listener_;
  const std::weak_ptr<void> owner_;
  const std::function<void(const uint8_t*, size_t)> sendPacket_;
  const std::function<void(std::span<const std::vector<uint8_t>>)> sendDatagrams_;
  uintptr_t id_ = 0;  // our address in usrsctp's AF_CONN space

  // Every call into the association goes through this lock: the stack is not safe against
  // input racing with close, and input racing with sends has shown crashes under load.
  std::mutex sctpMu_;
  bool closed_ = false;  // under sctpMu_: the association is gone, input is dropped
  struct socket* sock_ = nullptr;

  // Outgoing datagrams in the order DTLS made them. Inside an SCTP call (SctpCall) they are
  // only queued; the call sends them after it has let the association's lock go, so one
  // thread's SCTP work overlaps another's sending and a burst goes to the agent in one call.
  // One thread sends at a time (outFlushing_), which keeps the order; whoever finds a flush
  // running leaves its datagrams to it.
  std::mutex outMu_;
  std::vector<std::vector<uint8_t>> outQ_, outSpare_;  // under outMu_
  bool outFlushing_ = false;                           // under outMu_
  std::condition_variable outIdle_;                    // a flush has ended

  std::atomic<size_t> peerLargestRecord_{0};
  std::atomic<bool> inInput_{false};
  // Packets in and out within the SCTP timer thread's current tick: the tick's number in the
  // high half, the count in the low half (see noteActivity).
  std::atomic<uint64_t> activity_{0};
  std::atomic<bool> needDrain_{false};
  std::atomic<bool> drainPosted_{false};
  std::shared_ptr<RxBudget> rxBudget_;
  std::atomic<uint64_t> epoch_{1};
  std::mutex wmu_;
  detail::EventPtr writable_;
};

}  // namespace vc::rtc
