// A data channel of a peer connection: its message queue, deadlines, reads and writes, and
// the life cycle from connecting through the close sequence to closed. The connection (a
// ChannelHost) owns the stream ids, DCEP and the association; the channel asks it to send
// and to reset its stream.
//
// Threads and locks: the channel's methods run on any thread. Channel::mu_ guards its state
// and queue; it is never held while calling the connection (ChannelHost), the association or
// a user callback (onOpen, onClose), nor while setting an event a waiter may wake on. The
// connection calls deliver/remoteReset/localResetDone/end from its loop thread. On any loop's
// thread readBlocking and writeBlocking never wait: where they would, they return an error.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/sync.h"
#include "rtc/peer_connection.h"
#include "rtc/sctp_association.h"

namespace vc::rtc {

class Channel;

// Longest label or protocol of a channel.
constexpr size_t kMaxLabel = 1024;

// What a channel needs of its connection. Every call is made without the channel's lock.
class ChannelHost {
 public:
  // Sends one message of ch on stream sid: 0, or an errno (EWOULDBLOCK/EAGAIN/ENOBUFS when the
  // send buffer is full, ENOTCONN when the association is gone).
  virtual int sendMessage(Channel& ch, uint16_t sid, uint32_t ppid, const uint8_t* p, size_t n, bool unordered) = 0;
  // Set when the send buffer may have room again.
  virtual detail::EventPtr writableEvent() = 0;
  // Resets the outgoing stream of ch (once its close sequence asks for it).
  virtual void requestReset(Channel& ch) = 0;
  // A channel closed before the association came up: its id (or its place in the queue for
  // one) is freed at once.
  virtual void release(Channel& ch) = 0;
  virtual bool associationUp() const = 0;
  // The largest message the peer takes.
  virtual uint64_t peerMaxMessageSize() const = 0;
  // Bytes queued in the association and not yet acknowledged, and the association's send
  // epoch (see SctpAssociation).
  virtual uint64_t queuedBytes() = 0;
  virtual uint64_t sendEpoch() const = 0;

 protected:
  ~ChannelHost() = default;
};

class Channel final : public DataChannel, public std::enable_shared_from_this<Channel> {
 public:
  Channel(std::weak_ptr<ChannelHost> pc, std::shared_ptr<RxBudget> budget, std::string label, DataChannelInit init,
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
  bool acknowledged() const override { return ackSeen(); }
  void onAcknowledged(std::function<void(bool)> fn) override;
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

  // ---- used by the connection ----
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
  // Closed on either side with our outgoing stream still open: its reset is owed.
  bool wantsReset() const {
    std::lock_guard<std::mutex> l(mu_);
    return (localClosed_ || remoteClosed_) && sid_ && outReset_ == OutReset::None && !endErr_;
  }
  void setResetRequested() {
    std::lock_guard<std::mutex> l(mu_);
    if (outReset_ == OutReset::None) outReset_ = OutReset::Asked;
  }
  // The association refused or postponed the reset: it is asked again on the next tick.
  void resetRefused() {
    std::lock_guard<std::mutex> l(mu_);
    if (outReset_ == OutReset::Asked) outReset_ = OutReset::None;
  }
  // Opened by the peer (set before the channel is published, then read only).
  void setPeerOpened() { peerOpened_ = true; }
  bool peerOpened() const { return peerOpened_; }
  bool ackSeen() const {
    std::lock_guard<std::mutex> l(mu_);
    return ackSeen_;
  }
  // The peer acknowledged the open (or there is none to acknowledge): runs onAcknowledged.
  void setAckSeen();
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
  // The channel no longer waits for an acknowledgement (mu_ held): the callback to run with
  // false, if any.
  std::function<void(bool)> ackGivenUpLocked() {
    if (ackSeen_ || ackGivenUp_) return nullptr;
    ackGivenUp_ = true;
    return std::move(onAck_);
  }

  std::weak_ptr<ChannelHost> pc_;
  const std::shared_ptr<RxBudget> budget_;
  const std::string label_;
  const DataChannelInit init_;
  const bool blocking_;

  mutable std::mutex mu_;
  std::optional<uint16_t> sid_;
  DataChannelState state_ = DataChannelState::Connecting;
  bool ackSeen_ = false;
  bool ackGivenUp_ = false;  // closed, reset or ended before the acknowledgement
  std::function<void(bool)> onAck_;
  bool peerOpened_ = false;  // set before the channel is published, then read only
  // The close sequence. Either side may begin it, in any order:
  //  - localClosed_: close() was called; reads and writes end at once, unread data is gone;
  //  - remoteClosed_: the peer reset its outgoing stream; reads end after the queued
  //    messages (also set, with outReset_ Done, when there is no stream to reset);
  //  - outReset_: our outgoing stream, reset once either side has closed;
  //  - endErr_: the association ended; every operation ends with it.
  // The channel is Closed (onClose runs, once) when both streams are reset or the
  // association has ended: state_ is then Closed and stays so.
  enum class OutReset : uint8_t {
    None,   // open (or a refused request, asked again on the next tick)
    Asked,  // asked of the association, the peer's confirmation pending
    Done,   // reset (or nothing to reset)
  };
  bool localClosed_ = false;
  bool remoteClosed_ = false;
  OutReset outReset_ = OutReset::None;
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
};

}  // namespace vc::rtc
