/*
 * Gathers every TCP connection of one ICE agent behind a single queued packet connection.
 * Connections arrive two ways: muxes registered for the agent's ufrags hand them to adopt, and
 * dial opens them on the first send to an endpoint that has none. Each is kept in conns_ under its
 * unmapped remote endpoint and read in a loop that pushes its frames into the shared receive queue
 * until an error makes forget remove it. asyncSend splits a batch across connections and dial
 * queues, and a SendTally joins their completions into one handler call. mu_ guards closed_,
 * conns_, dialing_ and ufrags_; close swaps them out under the lock and closes everything outside
 * it.
 */
#include "rtc/ice/tcp_agent_conn.h"

#include <boost/asio/post.hpp>

namespace vc::rtc::ice {

namespace asio = boost::asio;

const Error errNoConnection = newError("tcp: no connection to that address");

namespace {

// Completes one asyncSend that was split over several connections.
struct SendTally {
  std::mutex mu;
  int left = 1;  // the splitting call itself holds one
  size_t sent = 0;
  Error first;
  SendHandler handler;
  asio::any_io_executor ex;

  // Each completion adds its count and keeps the first error; only the one that brings left to
  // zero posts the handler, once, with the total. Example: a batch split over two connections
  // gives left = 1 + 2 = 3, so the handler runs after the third done.
  void done(Error err, size_t n) {
    SendHandler h;
    {
      std::lock_guard lk(mu);
      sent += n;
      if (err && !first) first = err;
      if (--left > 0 || !handler) return;
      h = std::move(handler);
    }
    // Posted rather than called, so the handler never runs under mu or inside the caller's
    // asyncSend.
    asio::post(ex, [h = std::move(h), err = first, n = sent] { h(err, n); });
  }
};

}  // namespace

TCPAgentConn::TCPAgentConn(Endpoint local, asio::any_io_executor ioEx, asio::any_io_executor ex,
                           TCPAgentConnOptions opts)
    : QueuedConn(local, std::move(ex), opts.queueLimit), ioEx_(std::move(ioEx)), opts_(opts) {}

Error TCPAgentConn::create(std::shared_ptr<TCPMux> mux, const std::string& ufrag, asio::any_io_executor ioEx,
                           asio::any_io_executor ex, TCPAgentConnOptions opts, std::shared_ptr<TCPAgentConn>& out) {
  // A null mux gives an empty list, which makes the result active-only.
  std::vector<std::shared_ptr<TCPMux>> muxes;
  if (mux) muxes.push_back(std::move(mux));
  return create(std::move(muxes), ufrag, std::move(ioEx), std::move(ex), opts, out);
}

Error TCPAgentConn::create(std::vector<std::shared_ptr<TCPMux>> muxes, const std::string& ufrag,
                           asio::any_io_executor ioEx, asio::any_io_executor ex, TCPAgentConnOptions opts,
                           std::shared_ptr<TCPAgentConn>& out) {
  // Nulls are removed first, so muxes_ never holds one; the local address is taken from the first
  // mux, or left default when there is none.
  std::erase(muxes, nullptr);
  Endpoint local = muxes.empty() ? Endpoint() : muxes.front()->localAddr();
  auto c = std::shared_ptr<TCPAgentConn>(new TCPAgentConn(local, std::move(ioEx), ex, opts));
  if (!muxes.empty()) {
    c->muxes_ = std::move(muxes);
    // Registration needs weak_from_this, so it can only happen once the shared_ptr owns the
    // object. On failure registerUfrag has already undone its partial registrations, and the
    // object is never handed out.
    if (Error err = c->registerUfrag(ufrag)) {
      c->muxes_.clear();
      return err;
    }
    c->ufrags_.push_back(ufrag);
  }
  out = std::move(c);
  return {};
}

// Registers with every mux in order. The handler holds only a weak pointer, so a connection handed
// over after this object is gone is closed. If mux i refuses, muxes 0 to i-1 are unregistered
// again, so the result is all or nothing. Example: with three muxes and a refusal from the second,
// the first is unregistered.
Error TCPAgentConn::registerUfrag(const std::string& ufrag) {
  std::weak_ptr<TCPAgentConn> weak = weak_from_this();
  for (size_t i = 0; i < muxes_.size(); i++) {
    Error err = muxes_[i]->registerAgent(ufrag, executor(), [weak](std::shared_ptr<TCPPacketConn> conn) {
      if (auto self = weak.lock()) {
        self->adopt(conn);
      } else {
        conn->close();
      }
    });
    if (err) {
      for (size_t k = 0; k < i; k++) muxes_[k]->unregisterAgent(ufrag);
      return err;
    }
  }
  return {};
}

void TCPAgentConn::unregisterUfrag(const std::string& ufrag) {
  for (const auto& m : muxes_) m->unregisterAgent(ufrag);
}

// The duplicate check runs under mu_, but registration runs outside it because it calls into the
// muxes. The lock is taken again afterwards to record the result. Example: adding c to [a, b]
// leaves [b, c] and unregisters a.
Error TCPAgentConn::addUfrag(const std::string& ufrag) {
  if (muxes_.empty()) return {};
  {
    std::lock_guard lk(mu_);
    if (closed_) return errClosed;
    for (const auto& u : ufrags_)
      if (u == ufrag) return {};
  }
  if (Error err = registerUfrag(ufrag)) return err;
  std::vector<std::string> drop;
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      drop.push_back(ufrag);  // close() ran meanwhile and missed this one
    } else {
      ufrags_.push_back(ufrag);
      while (ufrags_.size() > 2) {
        drop.push_back(ufrags_.front());
        ufrags_.erase(ufrags_.begin());
      }
    }
  }
  // Unregistering also calls into the muxes, so it happens after mu_ is released.
  for (const auto& u : drop) unregisterUfrag(u);
  return {};
}

TCPAgentConn::~TCPAgentConn() { close(); }

// At maxConnections a new endpoint is refused, but a connection from an endpoint already held
// replaces the old one. Example: with 64 of 64 held, a 65th distinct endpoint is closed and
// counted, while a reconnect from a known endpoint is taken. The replaced connection is closed
// outside the lock.
void TCPAgentConn::adopt(const std::shared_ptr<TCPPacketConn>& c) {
  std::shared_ptr<TCPPacketConn> old;
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      c->close();
      return;
    }
    Endpoint from = unmapped(c->remoteAddr());
    if (conns_.size() >= opts_.maxConnections && !conns_.count(from)) {
      refused_++;
      c->close();
      return;
    }
    auto& slot = conns_[from];
    old = std::move(slot);
    slot = c;
  }
  if (old) old->close();
  // Starts the read loop with an empty batch.
  read(c, PacketBatch());
}

// Each completion pushes every datagram to the receive queue and counts those the queue refuses.
// It then re-arms with the batch it got back, so that batch's storage is reused for the next
// receive.
void TCPAgentConn::read(std::shared_ptr<TCPPacketConn> c, PacketBatch b) {
  std::weak_ptr<TCPAgentConn> weak = weak_from_this();
  // The connection is held by conns_ only: a handler that held it would keep it alive from
  // inside its own receive.
  std::weak_ptr<TCPPacketConn> weakConn = c;
  c->asyncReceive(std::move(b), [weak, weakConn](Error err, PacketBatch got) {
    auto self = weak.lock();
    auto c = weakConn.lock();
    if (!self || !c) return;
    if (err) {
      self->forget(c);
      return;
    }
    for (size_t i = 0; i < got.size(); i++) {
      if (!self->deliver(got.addr(i), got.data(i))) self->dropped_++;
    }
    self->read(c, std::move(got));
  });
}

// The entry is erased only if it still holds this very connection, so the final error of a
// replaced connection cannot remove its successor.
void TCPAgentConn::forget(const std::shared_ptr<TCPPacketConn>& c) {
  {
    std::lock_guard lk(mu_);
    auto it = conns_.find(unmapped(c->remoteAddr()));
    if (it != conns_.end() && it->second == c) conns_.erase(it);
  }
  c->close();
}

void TCPAgentConn::dial(const Endpoint& to) {
  std::weak_ptr<TCPAgentConn> weak = weak_from_this();
  TCPPacketConn::connect(ioEx_, to, opts_.dialTimeout, executor(), opts_.conn,
                         [weak, to](Error err, std::shared_ptr<TCPPacketConn> c) {
                           auto self = weak.lock();
                           if (!self) {
                             if (c) c->close();
                             return;
                           }
                           std::shared_ptr<TCPPacketConn> old;
                           {
                             // The connection takes over from the queue in one step, so that
                             // later sends neither dial again nor overtake the queued ones.
                             std::lock_guard lk(self->mu_);
                             // The queue is taken out whatever the outcome, so that a later send
                             // to this endpoint starts a fresh dial.
                             PacketBatch waiting;
                             if (auto it = self->dialing_.find(to); it != self->dialing_.end()) {
                               waiting = std::move(it->second);
                               self->dialing_.erase(it);
                             }
                             if (err) return;  // the waiting datagrams are lost, as on a lossy path
                             if (self->closed_) {
                               c->close();
                               return;
                             }
                             // to is already unmapped, because asyncSend keys dialing_ by the
                             // unmapped address.
                             auto& slot = self->conns_[to];
                             old = std::move(slot);
                             slot = c;
                             if (!waiting.empty()) c->asyncSend(std::move(waiting), nullptr);
                           }
                           if (old) old->close();
                           self->read(c, PacketBatch());
                         });
}

// Each datagram is routed by its unmapped address. If a connection exists, it is grouped into that
// connection's batch. If none exists and the conn is passive-only, it is skipped. Otherwise it is
// queued in dialing_ up to dialQueue, with a dial started only for a new entry. Example: two
// datagrams to connected A and one to unknown B give one send, left = 2, one dial and queued = 1.
void TCPAgentConn::asyncSend(PacketBatch batch, SendHandler handler) {
  auto tally = std::make_shared<SendTally>();
  tally->handler = std::move(handler);
  tally->ex = executor();
  std::map<std::shared_ptr<TCPPacketConn>, PacketBatch> out;
  std::vector<Endpoint> dials;
  size_t queued = 0;
  Error skipped;
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      // left goes from 1 to 0 here, so the handler receives errClosed with 0.
      tally->done(errClosed, 0);
      return;
    }
    for (size_t i = 0; i < batch.size(); i++) {
      Endpoint to = unmapped(batch.addr(i));
      if (auto it = conns_.find(to); it != conns_.end()) {
        out[it->second].add(to, batch.data(i));
        continue;
      }
      if (!opts_.active) {
        if (!skipped) skipped = errNoConnection;
        continue;
      }
      auto [it, fresh] = dialing_.try_emplace(to);
      if (fresh) dials.push_back(to);
      if (it->second.size() >= opts_.dialQueue) {
        if (!skipped) skipped = errSendQueueFull;
        continue;
      }
      it->second.add(to, batch.data(i));
      queued++;
    }
    // left is raised before any send starts, so no early completion can bring it to zero too soon.
    tally->left += int(out.size());
  }
  // Sends and dials run outside mu_, because dial's completion takes it.
  for (auto& [c, b] : out) c->asyncSend(std::move(b), [tally](Error err, size_t n) { tally->done(err, n); });
  for (const auto& to : dials) dial(to);
  // Drops the call's own share. Queued datagrams count as sent.
  tally->done(skipped, queued);
}

// closed_ makes this run once. Clearing dialing_ loses the queued datagrams, and a dial that
// completes later finds closed_ and closes its new connection. Unregistering, closing the
// connections and closing the queue all happen outside the lock.
void TCPAgentConn::close() {
  std::map<Endpoint, std::shared_ptr<TCPPacketConn>> conns;
  std::vector<std::string> ufrags;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    conns.swap(conns_);
    dialing_.clear();
    ufrags.swap(ufrags_);
  }
  for (const auto& u : ufrags) unregisterUfrag(u);
  for (auto& [addr, c] : conns) c->close();
  q_.close();
}

size_t TCPAgentConn::connections() const {
  std::lock_guard lk(mu_);
  return conns_.size();
}

}  // namespace vc::rtc::ice
