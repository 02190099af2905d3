/*
 * Carries datagrams over TCP as frames with a two-byte big-endian length prefix. TCPPacketConn
 * wraps an Impl whose state is touched only on its strand: reads fill rx_, parse cuts whole frames
 * into pending_, and deliver hands them to the single waiting receive. Sends are framed into Out
 * entries and written in gathered batches. connect dials with a time-out. TCPMux accepts
 * connections, reads only each one's first frame, and hands a TCPPacketConn carrying the bytes
 * read so far to the agent whose registered ufrag matches the STUN Binding request's USERNAME.
 */
#include "rtc/ice/tcp_conn.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "rtc/ice/stun.h"
#include "rtc/ice/udp_conn.h"

namespace vc::rtc::ice {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const Error errFrameTooLarge = newError("tcp: datagram larger than a frame can carry");
const Error errNotPeer = newError("tcp: datagram for an address other than the connection's peer");
const Error errSendQueueFull = newError("tcp: send queue full");

namespace {

constexpr size_t kRxInitial = 4096;       // an idle connection's read buffer
constexpr size_t kRxMax = 2 * (2 + kMaxFrame);  // grown while reads fill it, or to fit one frame
constexpr size_t kMaxWriteBatches = 64;     // queued sends written with one gathering write
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

Endpoint toEndpoint(const tcp::endpoint& e) { return unmapped(Endpoint(e.address(), e.port())); }

// Big-endian 16-bit length: bytes 0x01 0x2C give 300.
size_t frameLength(const uint8_t* p) { return size_t(p[0]) << 8 | p[1]; }

}  // namespace

// The connection's state, touched only on strand_. The owner's TCPPacketConn closes it when
// dropped; pending operations keep it alive until they complete.
class TCPPacketConn::Impl : public std::enable_shared_from_this<Impl> {
 public:
  // Bytes already read from the socket, such as the mux's first frame, become the front of rx_,
  // and rxEnd_ marks them before the buffer grows to kRxInitial. Example: 120 initial bytes give
  // rxEnd_ = 120 and a 4096-byte rx_. A readFrames of 0 would stop parse from ever taking a frame,
  // so it becomes 1.
  Impl(tcp::socket sock, asio::any_io_executor ex, TCPConnOptions opts, std::vector<uint8_t> initial, Endpoint remote)
      : sock_(std::move(sock)),
        strand_(asio::make_strand(sock_.get_executor())),
        ex_(std::move(ex)),
        opts_(opts),
        remote_(remote),
        rx_(std::move(initial)) {
    if (opts_.readFrames == 0) opts_.readFrames = 1;
    rxEnd_ = rx_.size();
    if (rx_.size() < kRxInitial) rx_.resize(kRxInitial);
  }

  // Needs shared_from_this, so it cannot run in the constructor. The initial bytes are parsed
  // before the first socket read.
  void start() {
    asio::post(strand_, [self = shared_from_this()] {
      self->parse();
      self->maybeRead();
    });
  }

  // Only one receive may wait at a time. The caller's buffer is kept so that its storage becomes
  // the next pending_.
  void asyncReceive(PacketBatch buffer, ReceiveHandler handler) {
    asio::post(strand_, [self = shared_from_this(), b = std::move(buffer), h = std::move(handler)]() mutable {
      if (self->closed_ || self->handler_) {
        // Closed, or a second receive while one waits (a caller's fault): refuse this one.
        self->post(std::move(h), errClosed, std::move(b));
        return;
      }
      self->userBuf_ = std::move(b);
      self->handler_ = std::move(h);
      self->deliver();
      self->maybeRead();
    });
  }

  void asyncSend(PacketBatch batch, SendHandler handler) {
    asio::post(strand_, [self = shared_from_this(), b = std::move(batch), h = std::move(handler)]() mutable {
      // queueSend copies each datagram into a framed buffer, so the batch is not needed once it
      // returns.
      self->queueSend(b, std::move(h));
    });
  }

  void close() {
    // Posted, so the socket closes later on the strand. A waiting receive then gets errClosed and
    // queued sends fail.
    asio::post(strand_, [self = shared_from_this()] { self->shut(Error()); });
  }

  Error reason() const {
    // The lock is needed because the reason is set on the strand but read from the owner's thread.
    std::lock_guard lk(reasonMu_);
    return reason_;
  }

  const asio::any_io_executor& executor() const { return ex_; }

 private:
  // One asyncSend's framed bytes, how many of its datagrams were framed, and the first reason one
  // was skipped.
  struct Out {
    std::vector<uint8_t> buf;
    SendHandler handler;
    size_t count = 0;
    Error err;
  };

  void post(ReceiveHandler h, Error err, PacketBatch b) {
    // On error the batch goes back empty.
    if (err) b.clear();
    asio::post(ex_, [h = std::move(h), err, b = std::move(b)]() mutable { h(err, std::move(b)); });
  }

  // Moves whole frames from the read buffer to the frames waiting for the owner, up to the bound.
  void parse() {
    // Stops when readFrames frames wait, when the header is incomplete, or when the body is
    // incomplete. Example: 5 bytes available starting 0x00 0x04 need 6, so the loop breaks. Once
    // everything is consumed, both offsets reset so the next read starts at the front.
    while (pending_.size() < opts_.readFrames) {
      size_t avail = rxEnd_ - rxStart_;
      if (avail < 2) break;
      size_t len = frameLength(rx_.data() + rxStart_);
      if (avail < 2 + len) break;
      pending_.add(remote_, {rx_.data() + rxStart_ + 2, len});
      rxStart_ += 2 + len;
    }
    if (rxStart_ == rxEnd_) rxStart_ = rxEnd_ = 0;
  }

  // The frames go out, and the caller's buffer, cleared, becomes the new pending_, so two batches
  // cycle between owner and connection. errClosed is reported only once pending_ is empty, so
  // frames that arrived before the end are still delivered first.
  void deliver() {
    if (!handler_) return;
    if (!pending_.empty()) {
      PacketBatch out = std::move(pending_);
      pending_ = std::move(userBuf_);
      pending_.clear();
      post(std::move(handler_), Error(), std::move(out));
      handler_ = nullptr;
      parse();  // frames that waited in the read buffer while the queue was full
      return;
    }
    if (ended_ || closed_) {
      post(std::move(handler_), errClosed, std::move(userBuf_));
      handler_ = nullptr;
    }
  }

  void maybeRead() {
    // No read starts while one is in flight, after the end, or while readFrames frames wait. In
    // that last case the unread stream stays in the socket and TCP flow control slows the peer.
    if (reading_ || closed_ || ended_ || pending_.size() >= opts_.readFrames) return;
    // Keep the partial frame at the front and make room for all of it.
    if (rxStart_ > 0) {
      std::memmove(rx_.data(), rx_.data() + rxStart_, rxEnd_ - rxStart_);
      rxEnd_ -= rxStart_;
      rxStart_ = 0;
    }
    // The buffer is made big enough for the whole partial frame. If the last read filled it, its
    // size doubles up to kRxMax. Example: a full 4096-byte buffer grows to 8192.
    size_t need = rxEnd_ >= 2 ? 2 + frameLength(rx_.data()) : 2;
    if (full_ && rx_.size() < kRxMax) need = std::max(need, std::min(2 * rx_.size(), kRxMax));
    if (rx_.size() < need) rx_.resize(need);
    full_ = false;
    reading_ = true;
    sock_.async_read_some(asio::buffer(rx_.data() + rxEnd_, rx_.size() - rxEnd_),
                          asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                            self->onRead(ec, n);
                          }));
  }

  void onRead(boost::system::error_code ec, size_t n) {
    reading_ = false;
    if (closed_) {
      // Answers a waiting receive with errClosed once the pending frames are gone.
      deliver();
      return;
    }
    if (ec) {
      // ended_ stops further reads, and deliver reports errClosed after the remaining frames.
      ended_ = true;
      setReason(ec == asio::error::eof ? newError("tcp: the peer ended the stream")
                                       : newError("read tcp " + endpointText(remote_) + ": " + ec.message()));
      deliver();
      return;
    }
    // Checked before rxEnd_ moves, against the free space this read was given.
    full_ = rxEnd_ + n == rx_.size();  // a busy stream: read more at once next time
    rxEnd_ += n;
    parse();
    deliver();
    maybeRead();
  }

  // A datagram is skipped if it is too large, addressed to someone other than the peer (an
  // unspecified address means the peer), or would push queued plus batch bytes past
  // writeQueueBytes. Each framed datagram costs 2 + its size, so 100 bytes adds 102. The others
  // are still sent, and the handler gets the first skip error with the count sent.
  void queueSend(const PacketBatch& b, SendHandler h) {
    if (closed_) {
      finish(h, errClosed, 0);
      return;
    }
    Out o;
    o.handler = std::move(h);
    Endpoint peer = unmapped(remote_);
    for (size_t i = 0; i < b.size(); i++) {
      auto d = b.data(i);
      Error skip;
      if (d.size() > kMaxFrame) {
        skip = errFrameTooLarge;
      } else if (!b.addr(i).address().is_unspecified() && unmapped(b.addr(i)) != peer) {
        skip = errNotPeer;
      } else if (queuedBytes_ + o.buf.size() + 2 + d.size() > opts_.writeQueueBytes) {
        skip = errSendQueueFull;
      }
      if (skip) {
        if (!o.err) o.err = skip;
        continue;
      }
      o.buf.push_back(uint8_t(d.size() >> 8));
      o.buf.push_back(uint8_t(d.size()));
      o.buf.insert(o.buf.end(), d.begin(), d.end());
      o.count++;
    }
    // Nothing framed: the handler is answered at once and nothing is queued.
    if (o.buf.empty()) {
      finish(o.handler, o.err, 0);
      return;
    }
    queuedBytes_ += o.buf.size();
    out_.push_back(std::move(o));
    writeNext();
  }

  // Writes the queued sends, as many as wait (up to a bound), with one gathering write.
  void writeNext() {
    if (writing_ || out_.empty() || closed_) return;
    writing_ = true;
    inFlight_ = std::min(out_.size(), kMaxWriteBatches);
    bufs_.clear();
    for (size_t i = 0; i < inFlight_; i++) bufs_.push_back(asio::buffer(out_[i].buf));
    asio::async_write(sock_, bufs_,
                      asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec, size_t) {
                        self->onWritten(ec);
                      }));
  }

  // Each written Out's handler gets its own count and skip error, or the write's error and 0.
  // After that: failSends if closed, shut on error, otherwise the next batch.
  void onWritten(boost::system::error_code ec) {
    writing_ = false;
    Error err;
    if (closed_) {
      err = errClosed;
    } else if (ec) {
      err = newError("write tcp " + endpointText(remote_) + ": " + ec.message());
    }
    for (size_t i = 0; i < inFlight_; i++) {
      Out o = std::move(out_.front());
      out_.pop_front();
      queuedBytes_ -= o.buf.size();
      if (err) {
        finish(o.handler, err, 0);
      } else {
        finish(o.handler, o.err, o.count);
      }
    }
    inFlight_ = 0;
    if (closed_) {
      failSends();
    } else if (err) {
      shut(err);
    } else {
      writeNext();
    }
  }

  // Null handlers are allowed; dial sends its queued datagrams with one.
  void finish(const SendHandler& h, Error err, size_t n) {
    if (h) asio::post(ex_, [h, err, n] { h(err, n); });
  }

  void failSends() {
    // The entries still waiting are failed here only when no write is in flight.
    if (writing_) return;  // the write in flight ends with the socket and fails the rest
    for (Out& o : out_) finish(o.handler, errClosed, 0);
    out_.clear();
    queuedBytes_ = 0;
  }

  // The first reason given is kept. Closing the socket ends any read or write with an error.
  // Waiting frames are discarded before deliver, so a waiting receive gets errClosed rather than
  // data.
  void shut(Error why) {
    if (closed_) return;
    closed_ = true;
    if (why) setReason(why);
    boost::system::error_code ignored;
    sock_.close(ignored);
    pending_.clear();
    deliver();
    failSends();
  }

  void setReason(Error e) {
    std::lock_guard lk(reasonMu_);
    if (!reason_) reason_ = std::move(e);
  }

  tcp::socket sock_;
  asio::strand<asio::any_io_executor> strand_;
  asio::any_io_executor ex_;
  TCPConnOptions opts_;
  Endpoint remote_;

  std::vector<uint8_t> rx_;
  size_t rxStart_ = 0, rxEnd_ = 0;
  PacketBatch pending_;
  PacketBatch userBuf_;
  ReceiveHandler handler_;
  bool reading_ = false;
  bool ended_ = false;
  bool closed_ = false;

  bool full_ = false;  // the last read filled the buffer

  std::deque<Out> out_;
  size_t queuedBytes_ = 0;
  bool writing_ = false;
  size_t inFlight_ = 0;  // sends at the front of out_ being written
  std::vector<asio::const_buffer> bufs_;

  mutable std::mutex reasonMu_;
  Error reason_;
};

std::shared_ptr<TCPPacketConn> TCPPacketConn::create(tcp::socket sock, asio::any_io_executor ex, TCPConnOptions opts,
                                                     std::vector<uint8_t> initial) {
  boost::system::error_code ec;
  Endpoint local = toEndpoint(sock.local_endpoint(ec));
  Endpoint remote = toEndpoint(sock.remote_endpoint(ec));
  // The Impl is started before the owner exists, so the initial bytes are parsed at once.
  auto impl = std::make_shared<Impl>(std::move(sock), std::move(ex), opts, std::move(initial), remote);
  impl->start();
  return std::shared_ptr<TCPPacketConn>(new TCPPacketConn(std::move(impl), local, remote));
}

// The done flag lets whichever finishes first, the timer or the connect, decide the outcome, and
// the handler is posted on ex once. On time-out the socket is closed, and the connect that then
// fails sees done and stays silent.
void TCPPacketConn::connect(const asio::any_io_executor& ioEx, const Endpoint& remote, std::chrono::milliseconds timeout,
                            asio::any_io_executor ex, TCPConnOptions opts, ConnectHandler handler) {
  // The socket and its timer share one strand, so the time-out and the connect never race.
  struct Dial {
    explicit Dial(const asio::any_io_executor& s) : sock(s), timer(s) {}
    tcp::socket sock;
    asio::steady_timer timer;
    bool done = false;
  };
  auto d = std::make_shared<Dial>(asio::make_strand(ioEx));
  auto fail = [ex, handler, remote](const std::string& why) {
    Error err = newError("dial tcp " + endpointText(remote) + ": " + why);
    asio::post(ex, [handler, err] { handler(err, nullptr); });
  };
  // Posted so that the timer and the connect are both set up on the strand they share.
  asio::post(d->sock.get_executor(), [d, remote, timeout, ex, opts, handler, fail] {
    d->timer.expires_after(timeout);
    d->timer.async_wait([d, fail](boost::system::error_code ec) {
      if (ec || d->done) return;
      d->done = true;
      boost::system::error_code ignored;
      d->sock.close(ignored);
      fail("i/o timeout");
    });
    d->sock.async_connect(tcp::endpoint(remote.address(), remote.port()),
                          [d, ex, opts, handler, fail](boost::system::error_code ec) {
                            if (d->done) return;
                            d->done = true;
                            // The cancelled wait completes with operation_aborted, which the timer
                            // handler ignores.
                            d->timer.cancel();
                            if (ec) {
                              fail(ec.message());
                              return;
                            }
                            boost::system::error_code ignored;
                            d->sock.set_option(tcp::no_delay(true), ignored);
                            auto c = create(std::move(d->sock), ex, opts);
                            asio::post(ex, [handler, c] { handler(Error(), c); });
                          });
  });
}

// Pending operations keep the Impl alive after this owner is gone.
TCPPacketConn::~TCPPacketConn() { impl_->close(); }

asio::any_io_executor TCPPacketConn::executor() const { return impl_->executor(); }

void TCPPacketConn::asyncReceive(PacketBatch buffer, ReceiveHandler handler) {
  impl_->asyncReceive(std::move(buffer), std::move(handler));
}

void TCPPacketConn::asyncSend(PacketBatch batch, SendHandler handler) {
  impl_->asyncSend(std::move(batch), std::move(handler));
}

void TCPPacketConn::close() { impl_->close(); }

Error TCPPacketConn::closeReason() const { return impl_->reason(); }

// An accepted connection waiting for its first frame. Socket and timer share one strand.
struct TCPMux::Pending {
  explicit Pending(tcp::socket s) : sock(std::move(s)), timer(sock.get_executor()) {}
  tcp::socket sock;
  asio::steady_timer timer;
  std::vector<uint8_t> buf;
  size_t have = 0;
  bool done = false;
};

TCPMux::TCPMux(std::shared_ptr<tcp::acceptor> acceptor, TCPMuxOptions opts)
    : acceptor_(std::move(acceptor)), opts_(opts) {}

Error TCPMux::listen(const asio::any_io_executor& ioEx, const tcp::endpoint& at, TCPMuxOptions opts,
                     std::shared_ptr<TCPMux>& out) {
  // The acceptor works on a strand.
  auto acc = std::make_shared<tcp::acceptor>(asio::make_strand(ioEx));
  auto fail = [&](const tcp::endpoint& e, const char* step, const boost::system::error_code& ec) {
    return newError("listen tcp " + endpointText(Endpoint(e.address(), e.port())) + ": " + step + ": " + ec.message());
  };
  tcp::endpoint where = at;
  boost::system::error_code ec;
  acc->open(where.protocol(), ec);
  // The fallback applies only to the IPv6 wildcard, and only when the host refuses the IPv6
  // family.
  if (ec == asio::error::address_family_not_supported && where.address().is_v6() &&
      where.address().is_unspecified()) {
    // A host without IPv6 listens on every IPv4 address instead.
    where = tcp::endpoint(tcp::v4(), at.port());
    ec.clear();
    acc->open(where.protocol(), ec);
  }
  if (ec) return fail(where, "socket", ec);
  // The IPv6 wildcard is made dual-stack so that it also accepts IPv4.
  if (where.address().is_v6() && where.address().is_unspecified()) acc->set_option(asio::ip::v6_only(false), ec);
  acc->set_option(tcp::acceptor::reuse_address(true), ec);
  acc->bind(where, ec);
  if (ec) return fail(where, "bind", ec);
  acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(where, "listen", ec);
  auto m = std::shared_ptr<TCPMux>(new TCPMux(acc, opts));
  m->ioEx_ = ioEx;
  m->local_ = toEndpoint(acc->local_endpoint(ec));
  // A maxPending of 0 would refuse every connection, so it becomes 1.
  if (m->opts_.maxPending == 0) m->opts_.maxPending = 1;
  m->accept();
  out = std::move(m);
  return {};
}

TCPMux::~TCPMux() { close(); }

// accMu_ is held across the closed_ check and async_accept, so close cannot run between them. Each
// socket gets a strand of its own. operation_aborted or a closed acceptor stops the loop; other
// errors retry after kAcceptRetry.
void TCPMux::accept() {
  std::weak_ptr<TCPMux> weak = weak_from_this();
  auto acc = acceptor_;
  std::lock_guard accLk(accMu_);
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
  }
  acc->async_accept(asio::make_strand(ioEx_), [weak, acc](boost::system::error_code ec, tcp::socket sock) {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lk(self->mu_);
      if (self->closed_) return;
    }
    if (!ec) {
      self->onAccepted(std::move(sock));
      self->accept();
      return;
    }
    if (ec == asio::error::operation_aborted) return;
    {
      std::lock_guard accLk(self->accMu_);
      if (!acc->is_open()) return;
    }
    // Out of descriptors and the like: try again shortly rather than spin.
    auto t = std::make_shared<asio::steady_timer>(acc->get_executor(), kAcceptRetry);
    t->async_wait([weak, t](boost::system::error_code) {
      if (auto self = weak.lock()) self->accept();
    });
  });
}

// accepted_ counts every connection, including those refused for maxPending. The timer and the
// first read start on the socket's strand, and a timer that expires first drops the connection
// into timedOut_.
void TCPMux::onAccepted(tcp::socket sock) {
  accepted_++;
  auto p = std::make_shared<Pending>(std::move(sock));
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    if (pending_.size() >= opts_.maxPending) {
      overPending_++;
      boost::system::error_code ignored;
      p->sock.close(ignored);
      return;
    }
    pending_.insert(p);
  }
  std::weak_ptr<TCPMux> weak = weak_from_this();
  asio::post(p->sock.get_executor(), [weak, p, timeout = opts_.firstFrameTimeout] {
    p->timer.expires_after(timeout);
    p->timer.async_wait([weak, p](boost::system::error_code ec) {
      if (ec || p->done) return;
      if (auto self = weak.lock()) self->drop(p, self->timedOut_);
    });
    if (auto self = weak.lock()) self->readFirst(p);
  });
}

// Reads exactly the first frame, header then body, so nothing that follows is read here.
void TCPMux::readFirst(const std::shared_ptr<Pending>& p) {
  // Reads no more than need - have bytes, so nothing past the first frame leaves the socket.
  // Example: header 0x00 0x64 gives len 100 and need 102. A length over maxFirstFrame is counted
  // as notStun_.
  if (p->done) return;
  size_t need = 2;
  if (p->have >= 2) {
    size_t len = frameLength(p->buf.data());
    if (len > opts_.maxFirstFrame) {
      drop(p, notStun_);
      return;
    }
    need = 2 + len;
  }
  if (p->have >= need) {
    finishFirst(p);
    return;
  }
  if (p->buf.size() < need) p->buf.resize(need);
  std::weak_ptr<TCPMux> weak = weak_from_this();
  p->sock.async_read_some(asio::buffer(p->buf.data() + p->have, need - p->have),
                          [weak, p](boost::system::error_code ec, size_t n) {
                            auto self = weak.lock();
                            if (!self || p->done) return;
                            if (ec) {
                              self->drop(p, self->ended_);
                              return;
                            }
                            p->have += n;
                            self->readFirst(p);
                          });
}

void TCPMux::finishFirst(const std::shared_ptr<Pending>& p) {
  // Only a STUN Binding request is accepted, whose size fills the frame exactly and which carries
  // USERNAME. The ufrag is the part before the first ':': "local:remote" gives "local", and a name
  // without ':' is used whole.
  stun::Bytes frame(p->buf.data() + 2, p->have - 2);
  bool request = stun::isMessage(frame) && stun::messageSize(frame) == frame.size() &&
                 stun::methodOf(uint16_t(frame[0] << 8 | frame[1])) == stun::kBinding &&
                 stun::classOf(uint16_t(frame[0] << 8 | frame[1])) == stun::Class::Request;
  std::optional<stun::Bytes> user = request ? stun::findAttribute(frame, stun::attr::Username) : std::nullopt;
  if (!user) {
    drop(p, notStun_);
    return;
  }
  std::string_view name(reinterpret_cast<const char*>(user->data()), user->size());
  std::string ufrag(name.substr(0, name.find(':')));
  // The agent is copied under mu_ so that its handler can run outside it.
  Agent agent;
  {
    std::lock_guard lk(mu_);
    auto it = agents_.find(ufrag);
    if (closed_ || it == agents_.end()) {
      agent.handler = nullptr;
    } else {
      agent = it->second;
    }
    pending_.erase(p);
  }
  if (!agent.handler) {
    drop(p, unknown_);
    return;
  }
  p->done = true;
  p->timer.cancel();
  handed_++;
  // The buffer is cut back to the bytes read, header included. The new connection parses this
  // frame again and delivers the request to the agent.
  p->buf.resize(p->have);
  boost::system::error_code ignored;
  p->sock.set_option(tcp::no_delay(true), ignored);
  auto c = TCPPacketConn::create(std::move(p->sock), agent.ex, opts_.conn, std::move(p->buf));
  asio::post(agent.ex, [h = std::move(agent.handler), c] { h(c); });
}

// done makes the drop happen once, whether the timer or the read triggers it.
void TCPMux::drop(const std::shared_ptr<Pending>& p, std::atomic<uint64_t>& counter) {
  if (p->done) return;
  p->done = true;
  {
    std::lock_guard lk(mu_);
    pending_.erase(p);
  }
  boost::system::error_code ignored;
  p->sock.close(ignored);
  p->timer.cancel();
  counter++;  // last, so that a count seen means the connection is gone
}

Error TCPMux::registerAgent(const std::string& ufrag, asio::any_io_executor ex, AcceptHandler handler) {
  std::lock_guard lk(mu_);
  if (closed_) return errClosed;
  // A ufrag may be held by only one agent on this mux.
  if (!agents_.emplace(ufrag, Agent{std::move(ex), std::move(handler)}).second) {
    return newError("tcp mux: username fragment " + ufrag + " is taken");
  }
  return {};
}

void TCPMux::unregisterAgent(const std::string& ufrag) {
  std::lock_guard lk(mu_);
  agents_.erase(ufrag);
}

TCPMux::Counters TCPMux::counters() const {
  return {accepted_.load(), handed_.load(), unknown_.load(), notStun_.load(),
          timedOut_.load(), overPending_.load(), ended_.load()};
}

size_t TCPMux::agents() const {
  std::lock_guard lk(mu_);
  return agents_.size();
}

size_t TCPMux::pending() const {
  std::lock_guard lk(mu_);
  return pending_.size();
}

void TCPMux::close() {
  std::unordered_set<std::shared_ptr<Pending>> waiting;
  {
    // Closed here rather than on the acceptor's strand, so that the port is free when close()
    // returns (an engine started again at once binds it). accMu_ keeps a new accept from
    // starting meanwhile; a pending one ends with operation_aborted.
    std::lock_guard accLk(accMu_);
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      waiting.swap(pending_);
      agents_.clear();
    }
    boost::system::error_code ignored;
    acceptor_->close(ignored);
  }
  // Each waiting connection is closed on its own strand, where its state is touched; done keeps
  // this from repeating a drop.
  for (const auto& p : waiting) {
    asio::post(p->sock.get_executor(), [p] {
      if (p->done) return;
      p->done = true;
      boost::system::error_code ignored;
      p->sock.close(ignored);
      p->timer.cancel();
    });
  }
}

}  // namespace vc::rtc::ice
