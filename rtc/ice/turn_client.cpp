/*
 * Allocates a relayed address on a TURN server over UDP or TCP and relays datagrams between that
 * allocation and peers as a PacketConn. Each public method posts its work onto Impl's strand,
 * where all allocation, permission, channel and transaction state lives; handlers are posted back
 * to the caller's executor, and only the counters, granted lifetime and error handler are shared
 * under a mutex. Outgoing data flows sendTo, then sendFrame (which only queues), then flush, which
 * hands the step's bytes to the socket. Incoming bytes flow from receiveUDP or receiveTCP through
 * onFrame, which either answers a pending transaction or pushes relayed data into the receive
 * queue that asyncReceive reads. finish tears everything down once, failing every waiter.
 */
#include "rtc/ice/turn_client.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "rtc/ice/stun.h"
#include "rtc/ice/udp_conn.h"

namespace vc::rtc::ice {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Transaction ids as map keys: the raw id bytes copied into a string.
std::string tidKey(const stun::TransactionID& t) { return std::string(t.begin(), t.end()); }

std::string transportName(TurnTransport t) { return t == TurnTransport::TCP ? "tcp" : "udp"; }

// Refreshes well before the end: a minute ahead for long lifetimes, half-way for short ones.
std::chrono::milliseconds refreshDelay(uint32_t lifetime) {
  // Lifetimes above 120 s refresh 60 s early, shorter ones at half: 600 s gives 540 s, 120 s gives
  // 60 s, 121 s gives 61 s.
  uint32_t s = lifetime > 120 ? lifetime - 60 : lifetime / 2;
  // Widened to 64 bits before multiplying by 1000, which could overflow 32 bits for large
  // lifetimes. A lifetime of 0 or 1 gives 0 s, raised to the 500 ms floor.
  return std::chrono::milliseconds(std::max<uint64_t>(uint64_t(s) * 1000, 500));
}

}  // namespace

struct TurnConn::Impl : std::enable_shared_from_this<TurnConn::Impl> {
  using Timer = asio::steady_timer;
  using Answer = std::function<void(Error, const stun::Message&)>;

  // One request under way (a new transaction id for each retry after 401 / 438).
  struct Txn {
    // The request's method; an answer with a different method under the same id is ignored.
    uint16_t method = 0;
    std::string op;
    std::function<void(stun::Builder&)> attrs;
    Answer done;
    stun::TransactionID tid{};
    std::vector<uint8_t> bytes;
    // Whether this attempt carried MESSAGE-INTEGRITY. A 401 is retried only for unsigned requests,
    // so a 401 to a signed one ends the transaction.
    bool signed_ = false;
    // Sends of the current transaction id; start() resets it for each new id.
    int tries = 0;
    // Counts 401 and 438 retries together over the whole transaction and is never reset, so at
    // most three re-sends with fresh credentials.
    int authRetries = 0;
    int maxTries = 0;
    std::chrono::milliseconds rto{};
    // Cancelled when an answer arrives so the timeout path does not also run.
    std::shared_ptr<Timer> timer;
  };
  // Keyed by IP only: CreatePermission is sent with port 0, so one permission covers every port of
  // a peer.
  struct Permission {
    bool installed = false;
    bool inflight = false;
    // Datagrams sent before the permission exists, replayed in order once it is installed, or
    // dropped and counted if it fails.
    std::deque<std::pair<Endpoint, std::vector<uint8_t>>> pending;
    std::vector<DoneHandler> waiters;
    std::shared_ptr<Timer> refresh;
  };
  struct Channel {
    // Assigned once from nextChannel and kept through failures, so a later bind reuses it.
    uint16_t number = 0;
    bool bound = false;
    // Set after a failed bind. sendTo then sticks to Send indications; bindChannel sees it and
    // starts a new bind rather than joining waiters.
    bool failed = false;
    std::vector<std::function<void(Error, uint16_t)>> waiters;
    std::shared_ptr<Timer> refresh;
  };

  Impl(const asio::any_io_executor& ex, const TurnConfig& cfg)
      : ex(ex), strand(asio::make_strand(ex)), cfg(cfg), queue(ex, cfg.receiveQueue), sock(strand) {}

  asio::any_io_executor ex;
  asio::strand<asio::any_io_executor> strand;
  TurnConfig cfg;
  DatagramQueue queue;
  std::weak_ptr<TurnConn> owner;

  // Everything below lives on the strand, except what the mutex guards.
  std::shared_ptr<PacketConn> udp;
  // Created on the strand so its completions run there.
  tcp::socket sock;
  std::vector<uint8_t> rbuf;   // TCP: bytes read, not yet a whole frame
  // Bytes of rbuf holding data; the rest is free space for the next read.
  size_t rused = 0;
  std::vector<uint8_t> wbuf;   // TCP: being written
  std::vector<uint8_t> wnext;  // TCP: queued behind it
  // At most one async_write is outstanding; flush starts the next only after this clears.
  bool writing = false;
  PacketBatch out;             // UDP: datagrams to the server, flushed at the end of each step
  bool linkUp = false;
  bool closing = false;
  bool closed = false;

  // key stays empty until the first 401 supplies realm and nonce; start() signs only with a
  // non-empty key.
  std::string realm, nonce, key;
  std::unordered_map<std::string, std::shared_ptr<Txn>> txns;
  std::shared_ptr<Timer> refreshTimer;
  std::map<asio::ip::address, Permission> perms;
  std::map<Endpoint, Channel> chans;
  // Maps an incoming ChannelData number back to its peer. Entries are added with numbers and
  // removed only by finish.
  std::unordered_map<uint16_t, Endpoint> byNumber;
  // Only ever increases, so a number is never given to a second peer.
  uint16_t nextChannel = stun::kChannelMin;
  stun::TransactionID indicationID = stun::newTransactionID();
  std::vector<uint8_t> scratch;  // one outgoing ChannelData message

  // Work that must finish although nobody else holds on (an allocation under way, the
  // deallocation of a dropped connection) keeps its owner alive through a pending timer: the
  // executor's shutdown drops it, so a stopped executor does not leak the connection.
  std::vector<std::shared_ptr<Timer>> holds;
  // The 24-hour timer captures p, keeping it alive until release() cancels the wait and the
  // completion drops the capture.
  void hold(std::shared_ptr<void> p) {
    auto t = std::make_shared<Timer>(strand, std::chrono::hours(24));
    t->async_wait([p = std::move(p)](const boost::system::error_code&) {});
    holds.push_back(std::move(t));
  }
  void release() {
    for (auto& t : holds) t->cancel();
    holds.clear();
  }

  // Guards granted, count and errorHandler, which the public getters read from any thread.
  mutable std::mutex mu;
  uint32_t granted = 0;
  Counters count;
  std::function<void(Error)> errorHandler;

  std::string serverText() const { return endpointText(cfg.server) + " (" + transportName(cfg.transport) + ")"; }

  template <class F>
  void onStrand(F&& f) {
    asio::post(strand, [w = weak_from_this(), f = std::forward<F>(f)]() mutable {
      if (auto self = w.lock()) f(*self);
    });
  }
  template <class F>
  std::shared_ptr<Timer> after(std::chrono::milliseconds d, F&& f) {
    // The callback is skipped when the timer is cancelled, Impl is gone, or the connection is
    // finished; a timer does not keep Impl alive.
    auto t = std::make_shared<Timer>(strand, d);
    t->async_wait([w = weak_from_this(), f = std::forward<F>(f)](const boost::system::error_code& ec) mutable {
      if (ec) return;
      if (auto self = w.lock()) {
        if (self->closed) return;
        f(*self);
        // What the step queued goes out now, not with whatever flushes next (a permission
        // refresh waited for the next allocation refresh and let the channel expire).
        self->flush();
      }
    });
    return t;
  }
  // Background failures only: once closing, what fails is the closing itself.
  void report(Error err) {
    // closing is also set by finish, so teardown never reports the errors it causes.
    if (closing) return;
    std::function<void(Error)> h;
    {
      std::lock_guard l(mu);
      h = errorHandler;
    }
    // The handler is copied under the mutex and run on ex without it, so it may call back into the
    // connection.
    if (h) asio::post(ex, [h, err] { h(err); });
  }
  void bump(uint64_t Counters::*field, uint64_t n = 1) {
    std::lock_guard l(mu);
    count.*field += n;
  }

  // ---- the path to the server ----

  void sendFrame(std::vector<uint8_t>&& frame) { sendFrame(stun::Bytes(frame)); }
  // Queues only: UDP frames go into the out batch addressed to the server, TCP frames are appended
  // to wnext. Nothing is sent until flush, and frames queued while the link is down are lost.
  void sendFrame(stun::Bytes frame) {
    if (!linkUp) return;
    if (udp) {
      out.add(cfg.server, frame);
      return;
    }
    wnext.insert(wnext.end(), frame.begin(), frame.end());
  }
  // Hands what the last step queued to the socket.
  void flush() {
    if (!linkUp) return;
    if (udp) {
      if (out.empty()) return;
      PacketBatch b = std::move(out);
      out = PacketBatch();
      // Fire and forget: a UDP send failure is not observed here.
      udp->asyncSend(std::move(b), nullptr);
      return;
    }
    // While a write is under way, new frames accumulate in wnext; the completion calls flush again
    // to send them as one write.
    if (writing || wnext.empty()) return;
    // wbuf takes the queued bytes; the already-written old wbuf becomes wnext and is cleared,
    // keeping its capacity.
    std::swap(wbuf, wnext);
    wnext.clear();
    writing = true;
    asio::async_write(sock, asio::buffer(wbuf),
                      asio::bind_executor(strand, [w = weak_from_this()](const boost::system::error_code& ec, size_t) {
                        auto self = w.lock();
                        if (!self) return;
                        self->writing = false;
                        if (ec) {
                          if (!self->closed) self->linkLost(newError("turn: write to " + self->serverText() + ": " + ec.message()));
                          return;
                        }
                        self->flush();
                      }));
  }

  // The PacketConn completes on its own executor, so the batch is moved onto the strand before
  // touching state. The same batch is reused for the next receive.
  void receiveUDP(PacketBatch b) {
    udp->asyncReceive(std::move(b), [w = weak_from_this()](Error err, PacketBatch b) {
      auto self = w.lock();
      if (!self) return;
      asio::post(self->strand, [self, err, b = std::move(b)]() mutable {
        if (self->closed) return;
        if (err) {
          self->linkLost(wrap("turn: receive from " + self->serverText(), err));
          return;
        }
        Endpoint server = unmapped(self->cfg.server);
        for (size_t i = 0; i < b.size(); i++) {
          // Only datagrams from the server are TURN traffic. Both sides are unmapped so an
          // IPv4-mapped IPv6 source matches an IPv4 server address.
          if (unmapped(b.addr(i)) == server) self->onFrame(b.data(i));
        }
        self->flush();
        if (!self->closed) self->receiveUDP(std::move(b));
      });
    });
  }

  void receiveTCP() {
    // Grows when less than 4096 bytes are free, starting at 70000, more than a 16-bit length plus
    // its header, so the largest frame fits and each read makes progress.
    if (rbuf.size() - rused < 4096) rbuf.resize(std::max<size_t>(rbuf.size() * 2, 70000));
    sock.async_read_some(
        asio::buffer(rbuf.data() + rused, rbuf.size() - rused),
        asio::bind_executor(strand, [w = weak_from_this()](const boost::system::error_code& ec, size_t n) {
          auto self = w.lock();
          if (!self || self->closed) return;
          if (ec) {
            self->linkLost(newError("turn: connection to " + self->serverText() + " lost: " + ec.message()));
            return;
          }
          self->rused += n;
          size_t at = 0;
          while (true) {
            stun::Bytes rest(self->rbuf.data() + at, self->rused - at);
            if (rest.size() < 4) break;
            // A zero size means the first bytes are neither STUN nor ChannelData. A stream cannot
            // resynchronise after that, so the connection is dropped.
            size_t size = stun::frameSize(rest);
            if (size == 0) {
              self->linkLost(newError("turn: " + self->serverText() + " sent neither STUN nor ChannelData"));
              return;
            }
            if (rest.size() < size) break;
            self->onFrame(rest.first(size));
            // A handler run from onFrame may finish the connection; the buffers and socket are
            // then no longer used.
            if (self->closed) return;
            at += size;
          }
          // Moves a trailing partial frame to the buffer's start; e.g. 100 bytes read, one 60-byte
          // frame used, 40 bytes kept with rused at 40.
          std::memmove(self->rbuf.data(), self->rbuf.data() + at, self->rused - at);
          self->rused -= at;
          self->flush();
          self->receiveTCP();
        }));
  }

  // Reports before finishing because finish sets closing, which would silence report.
  void linkLost(Error err) {
    report(err);
    finish(err);
  }

  // ---- incoming ----

  // Counted before the datagram can reach its reader, so that whoever has read it also sees
  // it counted; taken back when the queue refuses it.
  void deliver(const Endpoint& peer, stun::Bytes data, uint64_t Counters::*field) {
    // Example: the counter goes 5 to 6 before push; if the queue refuses, it returns to 5 and
    // dropped rises by one, both under one lock.
    bump(field);
    if (!queue.push(peer, data)) {
      std::lock_guard l(mu);
      count.*field -= 1;
      count.dropped += 1;
    }
  }

  void onFrame(stun::Bytes b) {
    if (b.empty()) return;
    // The top two bits 01 mark ChannelData (first byte 0x40 to 0x7F); STUN messages start with 00.
    if ((b[0] & 0xC0) == 0x40) {
      uint16_t ch = 0;
      stun::Bytes payload;
      if (!stun::parseChannelData(b, ch, payload)) return;
      auto it = byNumber.find(ch);
      // Data on a number this client never assigned is dropped silently.
      if (it != byNumber.end()) deliver(it->second, payload, &Counters::channelDataIn);
      return;
    }
    stun::Message m;
    // parse and the attribute getters return an Error that is set on failure, so a non-empty
    // result means the frame or attribute is unusable.
    if (stun::Message::parse(b, m)) return;
    if (m.cls() == stun::Class::Indication) {
      if (m.method() != stun::kData) return;
      Endpoint peer;
      stun::Bytes data;
      if (m.xorPeerAddress(peer) || m.data(data)) return;
      deliver(peer, data, &Counters::dataIndications);
      return;
    }
    // The server's requests are not served; an answer whose method differs from the request's
    // leaves the transaction waiting.
    if (m.cls() == stun::Class::Request) return;
    auto it = txns.find(tidKey(m.transactionID()));
    if (it == txns.end()) return;
    auto t = it->second;
    if (t->method != m.method()) return;
    // Answers to signed requests must be signed with the same key; others are forged or stale.
    if (m.cls() == stun::Class::Success && t->signed_ && m.checkIntegrity(key)) return;
    // Removed before done runs, so done can issue new requests and a duplicate answer finds
    // nothing.
    txns.erase(it);
    if (t->timer) t->timer->cancel();
    if (m.cls() == stun::Class::Success) {
      t->done({}, m);
      return;
    }
    int code = 0;
    std::string reason;
    if (m.errorCode(code, reason)) {
      t->done(newError("turn: " + t->op + ": error answer without a valid ERROR-CODE"), m);
      return;
    }
    std::string r, n;
    bool hasRealm = !m.realm(r), hasNonce = !m.nonce(n);
    // 401 to a request without credentials: the server's realm and nonce, go again signed.
    if (code == 401 && !t->signed_ && hasRealm && hasNonce && t->authRetries < 3) {
      realm = r;
      nonce = n;
      key = stun::longTermKey(cfg.username, realm, cfg.password);
      t->authRetries++;
      start(t);
      return;
    }
    // 438 Stale Nonce: the fresh nonce is in the answer.
    if (code == 438 && hasNonce && t->authRetries < 3) {
      bump(&Counters::staleNonces);
      nonce = n;
      if (hasRealm) {
        realm = r;
        key = stun::longTermKey(cfg.username, realm, cfg.password);
      }
      t->authRetries++;
      start(t);
      return;
    }
    // Reads e.g. "turn: refresh: 437 Allocation Mismatch"; done still receives the message so
    // callers can read its ERROR-CODE.
    t->done(newError("turn: " + t->op + ": " + std::to_string(code) + (reason.empty() ? "" : " " + reason)), m);
  }

  // ---- transactions ----

  void request(uint16_t method, std::string op, std::function<void(stun::Builder&)> attrs, Answer done,
               int maxTries = 0) {
    auto t = std::make_shared<Txn>();
    t->method = method;
    t->op = std::move(op);
    t->attrs = std::move(attrs);
    t->done = std::move(done);
    // A per-request cap can only lower the configured one: with cfg.maxTries 7, a request asking 3
    // gets 3 and one asking 0 gets 7.
    t->maxTries = maxTries > 0 ? std::min(maxTries, cfg.maxTries) : cfg.maxTries;
    // Fails synchronously on the strand, before any bytes are built.
    if (closed || !linkUp) {
      stun::Message none;
      t->done(wrap("turn: " + t->op, errClosed), none);
      return;
    }
    start(t);
  }

  // Each attempt gets a fresh id and is re-signed with the current realm, nonce and key; tries and
  // rto restart. FINGERPRINT comes last as it covers everything before it.
  void start(const std::shared_ptr<Txn>& t) {
    t->tid = stun::newTransactionID();
    stun::Builder b(t->method, stun::Class::Request, t->tid);
    if (t->attrs) t->attrs(b);
    t->signed_ = !key.empty();
    if (t->signed_) b.addUsername(cfg.username).addRealm(realm).addNonce(nonce).addMessageIntegrity(key);
    b.addFingerprint();
    t->bytes = b.take();
    t->tries = 0;
    t->rto = cfg.rto;
    txns[tidKey(t->tid)] = t;
    transmit(t);
  }

  // UDP retransmits with doubling waits: with rto 500 ms and maxTries 3, waits are 500, 1000, then
  // 4000 ms for the last try, 7.5 s in all. TCP sends once and waits tcpTimeout.
  void transmit(const std::shared_ptr<Txn>& t) {
    t->tries++;
    sendFrame(stun::Bytes(t->bytes));
    bool stream = cfg.transport == TurnTransport::TCP;
    auto wait = stream ? cfg.tcpTimeout : t->rto;
    // The last try waits as long as all before it (RFC 8489's Rm), then gives up.
    if (!stream && t->tries >= t->maxTries) wait = t->rto * 2;
    std::weak_ptr<Txn> wt = t;
    t->timer = after(wait, [wt, stream](Impl& self) {
      auto t = wt.lock();
      // The transaction may have been answered, restarted under a new id, or cleared by finish;
      // its old timer then does nothing.
      if (!t || !self.txns.count(tidKey(t->tid))) return;
      if (!stream && t->tries < t->maxTries) {
        t->rto *= 2;
        self.transmit(t);
        return;
      }
      self.txns.erase(tidKey(t->tid));
      std::string why = stream ? "within " + std::to_string(self.cfg.tcpTimeout.count()) + " ms"
                               : "after " + std::to_string(t->tries) + " tries";
      stun::Message none;
      t->done(newError("turn: " + t->op + ": no answer from " + self.serverText() + " " + why), none);
    });
  }

  // ---- allocation ----

  void allocate(const std::shared_ptr<TurnConn>& owned, AllocateHandler handler) {
    // Holds the TurnConn until the answer, so the allocation completes even if the caller drops
    // it. Both outcomes release the hold.
    hold(owned);
    auto fail = [this, handler](Error err) {
      release();
      finish(err);
      asio::post(ex, [handler, err] { handler(err, nullptr); });
    };
    request(stun::kAllocate, "allocate",
            [lifetime = cfg.lifetime](stun::Builder& b) { b.addRequestedTransport().addLifetime(lifetime); },
            [this, weak = std::weak_ptr<TurnConn>(owned), handler, fail](Error err, const stun::Message& m) {
              auto conn = weak.lock();
              // Without the TurnConn there is nothing to hand over; the allocation fails as
              // closed.
              if (!conn) return fail(wrap("turn: allocate", errClosed));
              if (err) return fail(err);
              Endpoint relayed, mapped;
              if (Error e = m.xorRelayedAddress(relayed)) return fail(wrap("turn: allocate", e));
              // The mapped address is kept only when the answer carries one; the relayed address
              // is required.
              if (!m.xorMappedAddress(mapped)) conn->mapped_ = mapped;
              conn->relayed_ = relayed;
              uint32_t life = cfg.lifetime;
              // Without LIFETIME in the answer, the requested lifetime is assumed.
              m.lifetime(life);
              {
                std::lock_guard l(mu);
                granted = life;
              }
              scheduleRefresh(life);
              release();
              asio::post(ex, [handler, conn] { handler({}, conn); });
            });
    // request only queued the Allocate; this sends it.
    flush();
  }

  void scheduleRefresh(uint32_t life) {
    // Only one allocation refresh is scheduled at a time; a newer schedule replaces the old.
    if (refreshTimer) refreshTimer->cancel();
    refreshTimer = after(refreshDelay(life), [](Impl& self) {
      self.doRefresh([&self](Error err) {
        if (err) self.report(err);
      });
    });
  }

  // Each refresh asks for the configured lifetime again. done gets the outcome; the next refresh
  // is scheduled either way unless the server says the allocation is gone.
  void doRefresh(DoneHandler done) {
    request(stun::kRefresh, "refresh", [life = cfg.lifetime](stun::Builder& b) { b.addLifetime(life); },
            [this, done](Error err, const stun::Message& m) {
              if (err) {
                int code = 0;
                std::string reason;
                // 437: the allocation is gone; nothing more will pass.
                if (!m.errorCode(code, reason) && code == 437) {
                  done(err);
                  finish(err);
                  return;
                }
                // Try again soon while the allocation still lasts.
                if (!closed) refreshTimer = after(std::chrono::seconds(5), [](Impl& self) {
                  self.doRefresh([&self](Error e) {
                    if (e) self.report(e);
                  });
                });
                done(err);
                return;
              }
              uint32_t life = cfg.lifetime;
              m.lifetime(life);
              {
                std::lock_guard l(mu);
                granted = life;
                count.refreshes++;
              }
              scheduleRefresh(life);
              done({});
            });
    flush();
  }

  // ---- permissions and channels ----

  void ensurePermission(const asio::ip::address& ip) {
    // Also used to refresh: the refresh timer calls it again, and a new CreatePermission goes out
    // because inflight is clear. Concurrent calls join the one request under way.
    Permission& p = perms[ip];
    if (p.inflight) return;
    p.inflight = true;
    request(stun::kCreatePermission, "create permission " + ip.to_string(),
            [ip](stun::Builder& b) { b.addXorPeerAddress(Endpoint(ip, 0)); },
            [this, ip](Error err, const stun::Message&) {
              auto it = perms.find(ip);
              if (it == perms.end()) return;
              Permission& p = it->second;
              p.inflight = false;
              auto waiters = std::move(p.waiters);
              p.waiters.clear();
              if (err) {
                // The next send to this IP asks again (after a failed refresh too).
                bump(&Counters::dropped, p.pending.size());
                // Erasing clears installed, so the next send asks again rather than using a
                // permission the server may have dropped.
                perms.erase(it);
                for (auto& w : waiters) w(err);
                report(err);
                return;
              }
              bump(&Counters::permissions);
              p.installed = true;
              if (p.refresh) p.refresh->cancel();
              p.refresh = after(cfg.permissionRefresh, [ip](Impl& self) { self.ensurePermission(ip); });
              auto pending = std::move(p.pending);
              p.pending.clear();
              // Now installed, so the replay goes out as Send indications, or ChannelData if a
              // channel is bound.
              for (auto& [peer, data] : pending) sendTo(peer, data);
              for (auto& w : waiters) w({});
              flush();
            });
  }

  // A peer with a number is re-bound under the same number, which also serves as the channel
  // refresh. Without numbers left nothing happens, and the peer stays on Send indications.
  void ensureChannel(const Endpoint& peer) {
    auto it = chans.find(peer);
    if (it != chans.end() && it->second.number) {
      channelBind(peer, it->second.number);
      return;
    }
    if (nextChannel > stun::kChannelMax) return;  // all numbers used: Send indications only
    uint16_t number = nextChannel++;
    chans[peer].number = number;
    byNumber[number] = peer;
    channelBind(peer, number);
  }

  // An answer for an entry removed or re-numbered since the request was sent is ignored.
  void channelBind(const Endpoint& peer, uint16_t number) {
    request(stun::kChannelBind, "channel bind " + endpointText(peer),
            [peer, number](stun::Builder& b) { b.addChannelNumber(number).addXorPeerAddress(peer); },
            [this, peer, number](Error err, const stun::Message&) {
              auto it = chans.find(peer);
              if (it == chans.end() || it->second.number != number) return;
              Channel& c = it->second;
              auto waiters = std::move(c.waiters);
              c.waiters.clear();
              if (err) {
                // Send indications from now on; only an explicit bindChannel tries again. The
                // number stays this peer's (the server may still hold the binding).
                c.bound = false;
                c.failed = true;
                if (c.refresh) c.refresh->cancel();
                report(err);
                for (auto& w : waiters) w(err, 0);
                return;
              }
              bump(&Counters::channelBinds);
              c.bound = true;
              c.failed = false;
              if (c.refresh) c.refresh->cancel();
              c.refresh = after(cfg.channelRefresh, [peer](Impl& self) { self.ensureChannel(peer); });
              // The binding installed the peer's permission, which lasts half as long as the
              // binding: it is refreshed on its own schedule from here on.
              Permission& p = perms[peer.address()];
              // Left alone when a CreatePermission is already under way or installed, as that
              // keeps its own refresh.
              if (!p.installed && !p.inflight) {
                p.installed = true;
                p.refresh = after(cfg.permissionRefresh, [ip = peer.address()](Impl& self) { self.ensurePermission(ip); });
              }
              for (auto& w : waiters) w({}, number);
            });
  }

  // Picks the cheapest path. Example for a new peer: no channel and no permission, so the datagram
  // waits in pending and CreatePermission goes out. On success it is replayed as a Send
  // indication, which starts a ChannelBind when channels are enabled; once bound, later datagrams
  // go as ChannelData.
  void sendTo(const Endpoint& to, stun::Bytes data) {
    Endpoint peer = unmapped(to);
    auto c = chans.find(peer);
    if (c != chans.end() && c->second.bound) {
      scratch.clear();
      // The last argument tells the encoder the transport is a stream.
      stun::appendChannelData(scratch, c->second.number, data, cfg.transport == TurnTransport::TCP);
      bump(&Counters::channelDataOut);  // before it can arrive anywhere
      sendFrame(stun::Bytes(scratch));
      return;
    }
    auto p = perms.find(peer.address());
    if (p != perms.end() && p->second.installed) {
      // Indications are not answered: their ids need not be unpredictable, only distinct.
      indicationID[11]++;
      if (indicationID[11] == 0) indicationID = stun::newTransactionID();
      stun::Builder b(stun::kSend, stun::Class::Indication, indicationID);
      b.addXorPeerAddress(peer).addData(data);
      bump(&Counters::sendIndications);
      sendFrame(stun::Bytes(b.bytes()));
      // Starts a bind only for peers with no channel entry, so a failed bind is not retried here.
      if (cfg.channels && c == chans.end()) ensureChannel(peer);
      return;
    }
    Permission& perm = perms[peer.address()];
    // Over pendingLimit waiting datagrams, new ones are dropped and counted; ensurePermission
    // still runs.
    if (perm.pending.size() >= cfg.pendingLimit) {
      bump(&Counters::dropped);
    } else {
      perm.pending.emplace_back(peer, std::vector<uint8_t>(data.begin(), data.end()));
    }
    ensurePermission(peer.address());
  }

  // ---- the end ----

  void finish(Error err) {
    // Runs once; later calls and completions see closed and stop.
    if (closed) return;
    closed = true;
    closing = true;
    linkUp = false;
    release();
    queue.close();
    if (refreshTimer) refreshTimer->cancel();
    for (auto& [ip, p] : perms) {
      if (p.refresh) p.refresh->cancel();
      // Waiters run on ex with the cause. Transactions below get errClosed, and their done runs
      // right away on the strand.
      for (auto& w : p.waiters) asio::post(ex, [w, err] { w(err); });
    }
    for (auto& [peer, c] : chans) {
      if (c.refresh) c.refresh->cancel();
      for (auto& w : c.waiters) asio::post(ex, [w, err] { w(err, 0); });
    }
    perms.clear();
    chans.clear();
    // Moved out before the callbacks run, as a callback may touch txns.
    auto pending = std::move(txns);
    txns.clear();
    stun::Message none;
    for (auto& [k, t] : pending) {
      if (t->timer) t->timer->cancel();
      t->done(wrap("turn: " + t->op, errClosed), none);
    }
    if (udp) udp->close();
    boost::system::error_code ec;
    sock.close(ec);
  }

  // A second close, or one after finish, completes at once without error.
  void closeWith(DoneHandler done) {
    if (closing) {
      if (done) asio::post(ex, [done] { done({}); });
      return;
    }
    closing = true;
    queue.close();
    if (!linkUp) {
      finish(errClosed);
      if (done) asio::post(ex, [done] { done({}); });
      return;
    }
    // Deallocate: a Refresh with LIFETIME 0, a few tries at most.
    hold(shared_from_this());
    request(stun::kRefresh, "deallocate", [](stun::Builder& b) { b.addLifetime(0); },
            [this, done](Error err, const stun::Message&) {
              // Finishes whether or not the server answered; done receives the deallocation's own
              // error.
              finish(errClosed);
              if (done) asio::post(ex, [done, err] { done(err); });
            },
            3);
    flush();
  }
};

TurnConn::TurnConn(const asio::any_io_executor& ex, TurnConfig cfg)
    : ex_(ex), cfg_(cfg), impl_(std::make_shared<Impl>(ex, cfg)) {}

// Posts a copy of impl_, so Impl outlives the TurnConn long enough to deallocate.
TurnConn::~TurnConn() {
  // Dropped without close(): still deallocate; the work holds on to what it needs.
  asio::post(impl_->strand, [impl = impl_] { impl->closeWith(nullptr); });
}

// Creates the connection, then on the strand opens the link and sends Allocate. On any failure the
// handler receives the error and no connection.
void TurnConn::allocate(const asio::any_io_executor& ex, TurnConfig cfg, AllocateHandler handler) {
  auto conn = std::make_shared<TurnConn>(ex, std::move(cfg));
  auto impl = conn->impl_;
  impl->owner = conn;
  asio::post(impl->strand, [conn, impl, handler = std::move(handler)]() mutable {
    auto fail = [&](Error err) {
      impl->finish(err);
      asio::post(impl->ex, [handler, err] { handler(err, nullptr); });
    };
    const TurnConfig& c = impl->cfg;
    if (c.transport == TurnTransport::UDP) {
      impl->udp = c.conn;
      if (!impl->udp) {
        Endpoint local = c.local;
        // A wildcard local address with port 0 is switched to the IPv6 wildcard when the server is
        // IPv6, so the socket's family matches the server's.
        if (local.port() == 0 && local.address().is_unspecified() && c.server.address().is_v6()) {
          local = Endpoint(asio::ip::address_v6::any(), 0);
        }
        std::shared_ptr<UDPConn> u;
        if (Error err = UDPConn::listen(impl->ex, local, u)) return fail(wrap("turn", err));
        impl->udp = u;
      }
      impl->linkUp = true;
      impl->receiveUDP(PacketBatch());
      impl->allocate(conn, std::move(handler));
      return;
    }
    // TCP: connect within the time-out, then allocate over the stream.
    auto timer = std::make_shared<asio::steady_timer>(impl->strand, c.tcpTimeout);
    // On timeout the socket is closed, making async_connect complete with operation_aborted,
    // reported as "timed out".
    timer->async_wait([impl](const boost::system::error_code& ec) {
      if (ec) return;
      boost::system::error_code ignored;
      impl->sock.close(ignored);
    });
    tcp::endpoint server(c.server.address(), c.server.port());
    impl->sock.async_connect(server, asio::bind_executor(impl->strand, [conn, impl, timer, handler](const boost::system::error_code& ec) mutable {
      timer->cancel();
      if (impl->closed) return;
      if (ec) {
        Error err = newError("turn: connect tcp " + endpointText(impl->cfg.server) + ": " +
                             (ec == asio::error::operation_aborted ? std::string("timed out") : ec.message()));
        impl->finish(err);
        asio::post(impl->ex, [handler, err] { handler(err, nullptr); });
        return;
      }
      boost::system::error_code ignored;
      // Small STUN and ChannelData frames should leave at once instead of waiting to coalesce.
      impl->sock.set_option(tcp::no_delay(true), ignored);
      impl->linkUp = true;
      impl->receiveTCP();
      impl->allocate(conn, std::move(handler));
    }));
  });
}

// Reads straight from the queue, not via the strand; closing the queue ends waiting reads.
void TurnConn::asyncReceive(PacketBatch buffer, ReceiveHandler handler) {
  impl_->queue.asyncReceive(std::move(buffer), std::move(handler));
}

void TurnConn::asyncSend(PacketBatch batch, SendHandler handler) {
  asio::post(impl_->strand, [impl = impl_, batch = std::move(batch), handler = std::move(handler)] {
    if (impl->closing) {
      if (handler) asio::post(impl->ex, [handler] { handler(errClosed, 0); });
      return;
    }
    // Each datagram takes its own path in sendTo; the handler then reports the whole batch as
    // sent, including datagrams still waiting for a permission or dropped beyond pendingLimit
    // (those show in the counters).
    for (size_t i = 0; i < batch.size(); i++) impl->sendTo(batch.addr(i), batch.data(i));
    impl->flush();
    if (handler) asio::post(impl->ex, [handler, n = batch.size()] { handler({}, n); });
  });
}

void TurnConn::close(DoneHandler done) {
  // Closed on the caller's thread so waiting readers end without waiting for the strand.
  impl_->queue.close();
  asio::post(impl_->strand, [impl = impl_, done = std::move(done)] { impl->closeWith(done); });
}

void TurnConn::createPermission(const asio::ip::address& peer, DoneHandler done) {
  asio::post(impl_->strand, [impl = impl_, peer, done = std::move(done)] {
    // Unmapped so an IPv4-mapped address shares the IPv4 entry in perms.
    auto ip = unmapped(Endpoint(peer, 0)).address();
    DoneHandler d = [ex = impl->ex, done](Error err) {
      if (done) asio::post(ex, [done, err] { done(err); });
    };
    if (impl->closing) return d(wrap("turn: create permission " + ip.to_string(), errClosed));
    auto it = impl->perms.find(ip);
    // A permission being refreshed is waited for, not reported at once.
    if (it != impl->perms.end() && it->second.installed && !it->second.inflight) return d({});
    impl->perms[ip].waiters.push_back(d);
    impl->ensurePermission(ip);
    impl->flush();
  });
}

void TurnConn::bindChannel(const Endpoint& peer, std::function<void(Error, uint16_t)> done) {
  asio::post(impl_->strand, [impl = impl_, peer = unmapped(peer), done = std::move(done)] {
    auto d = [ex = impl->ex, done](Error err, uint16_t ch) {
      if (done) asio::post(ex, [done, err, ch] { done(err, ch); });
    };
    if (impl->closing) return d(wrap("turn: channel bind " + endpointText(peer), errClosed), 0);
    auto it = impl->chans.find(peer);
    if (it != impl->chans.end() && it->second.bound) return d({}, it->second.number);
    // Only a new peer needs a fresh number; a known peer reuses its own.
    if (it == impl->chans.end() && impl->nextChannel > stun::kChannelMax) {
      return d(newError("turn: channel bind " + endpointText(peer) + ": no channel numbers left"), 0);
    }
    // An existing entry that has not failed has a bind under way: join its waiters. A new or
    // failed one starts a bind.
    bool inflight = it != impl->chans.end() && !it->second.failed;
    auto& c = impl->chans[peer];
    c.waiters.push_back(d);
    c.failed = false;
    if (!inflight) impl->ensureChannel(peer);
    impl->flush();
  });
}

void TurnConn::refresh(DoneHandler done) {
  asio::post(impl_->strand, [impl = impl_, done = std::move(done)] {
    auto d = [ex = impl->ex, done](Error err) {
      if (done) asio::post(ex, [done, err] { done(err); });
    };
    if (impl->closing) return d(wrap("turn: refresh", errClosed));
    // Runs outside the timer schedule; a failure other than 437 still replaces the timer with a 5
    // s retry.
    impl->doRefresh(d);
  });
}

void TurnConn::onError(std::function<void(Error)> handler) {
  std::lock_guard l(impl_->mu);
  impl_->errorHandler = std::move(handler);
}

uint32_t TurnConn::lifetime() const {
  std::lock_guard l(impl_->mu);
  // Zero until an allocation succeeds; then the lifetime the server last granted.
  return impl_->granted;
}

TurnConn::Counters TurnConn::counters() const {
  std::lock_guard l(impl_->mu);
  return impl_->count;
}

}  // namespace vc::rtc::ice
