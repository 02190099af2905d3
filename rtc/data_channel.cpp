#include "rtc/data_channel.h"

#include <cerrno>
#include <cstring>

#include "rtc/dcep.h"
#include "rtc/loop.h"

namespace vc::rtc {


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

void Channel::setAckSeen() {
  std::function<void(bool)> fn;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (ackSeen_ || ackGivenUp_) return;
    ackSeen_ = true;
    fn = std::move(onAck_);
  }
  if (fn) fn(true);
}

void Channel::onAcknowledged(std::function<void(bool)> fn) {
  bool result;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!ackSeen_ && !ackGivenUp_) {
      onAck_ = std::move(fn);
      return;
    }
    result = ackSeen_;
  }
  if (fn) fn(result);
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
  std::function<void(bool)> ack;
  {
    std::lock_guard<std::mutex> l(mu_);
    remoteClosed_ = true;
    if (state_ == DataChannelState::Open || state_ == DataChannelState::Connecting) state_ = DataChannelState::Closing;
    ack = ackGivenUpLocked();
  }
  wake();
  if (ack) ack(false);
  maybeClosed();
}

void Channel::localResetDone() {
  {
    std::lock_guard<std::mutex> l(mu_);
    outReset_ = OutReset::Done;
  }
  maybeClosed();
}

void Channel::maybeClosed() {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> l(mu_);
    bool done = (outReset_ == OutReset::Done && remoteClosed_) || endErr_;
    if (!done || state_ == DataChannelState::Closed) return;
    state_ = DataChannelState::Closed;
    fn = std::move(onClose_);
    onOpen_ = nullptr;
  }
  wake();
  if (fn) fn();
}

void Channel::end(Error err) {
  std::function<void(bool)> ack;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (endErr_) return;
    endErr_ = err ? err : errEOF();
    // Queued messages stay readable; nothing will be added.
    ack = ackGivenUpLocked();
  }
  wake();
  if (ack) ack(false);
  maybeClosed();
}

void Channel::close() {
  bool reset = false;
  uint64_t freed = 0;
  std::function<void(bool)> ack;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (localClosed_) return;
    localClosed_ = true;
    if (state_ != DataChannelState::Closed) state_ = DataChannelState::Closing;
    onOpen_ = nullptr;
    ack = ackGivenUpLocked();
    // Unread messages are dropped.
    freed = rbuf_.size() - rhead_;
    msgs_.clear();
    rbuf_.clear();
    rbuf_.shrink_to_fit();
    rhead_ = partial_ = queued_ = 0;
    discarding_ = false;
  }
  if (freed) budget_->sub(freed);
  if (ack) ack(false);
  auto pc = pc_.lock();
  // Before the association is up there is no stream to reset: the channel is closed at once
  // and its id is free again (an association coming up now sends no open for it: it is no
  // longer connecting).
  bool early = !pc || !pc->associationUp();
  {
    std::lock_guard<std::mutex> l(mu_);
    // When the peer closed first our reset has already been asked for (or is done): asking
    // again would reset the stream id after it was freed, under a channel that reuses it.
    reset = sid_.has_value() && !endErr_ && outReset_ == OutReset::None && !early;
    if (!sid_ || endErr_ || early) {
      outReset_ = OutReset::Done;
      remoteClosed_ = true;
    }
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
  // A channel that wrote nothing since the association last ran dry has nothing queued: no
  // need to ask the association (a lock and a socket option) for its queue.
  {
    std::lock_guard<std::mutex> l(mu_);
    if (written_ == 0 || epoch_ != pc->sendEpoch()) return 0;
  }
  uint64_t q = pc->queuedBytes();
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
  int rc = pc->sendMessage(*this, *sid, ppid, p, n, unordered);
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
    rc = pc->sendMessage(*this, *sid, ppid, p, n, unordered);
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

// A blocking call that would wait, made on a loop's thread (in a callback of the stack), is
// refused instead: the wait needs loops to run (this one, or another that may be waiting for
// this one), so it would hang until its deadline or for good.
const Error& errWouldWaitOnLoop() {
  static const Error e = newError("data channel: a blocking call on the stack's own thread would wait");
  return e;
}

ReadResult Channel::readBlocking(std::span<uint8_t> buf) {
  for (;;) {
    ReadResult r;
    detail::EventPtr ev;
    std::optional<SteadyTime> until;
    if (tryRead(buf, r, ev, until) == Step::Done) return r;
    if (Loop::current()) return ReadResult{0, false, errWouldWaitOnLoop()};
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
    if (Loop::current()) return errWouldWaitOnLoop();
    evs.back()->waitBlocking(std::chrono::milliseconds(20));
  }
}


}  // namespace vc::rtc
