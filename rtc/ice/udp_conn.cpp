#include "rtc/ice/udp_conn.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#ifndef SOL_UDP
#define SOL_UDP 17
#endif
#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace vc::rtc::ice {

namespace asio = boost::asio;

namespace {

constexpr size_t kGroSlot = 65536;
constexpr size_t kGsoMaxSegments = 64;
constexpr size_t kGsoMaxBytes = 65000;

Error sysError(const char* op, int e) { return newError(std::string(op) + ": " + std::strerror(e)); }

// Receive storage of the sockets whose receives are waiting. A receive holds its slots (up to
// 1 MiB with GRO) only while it reads; a receive that has to wait parks them here, so an idle
// socket holds none and a thread's sockets share a few. Per thread: a socket's receives run on
// its executor's thread, which parks and takes alike; bounded, beyond it buffers are freed.
class StoragePool {
 public:
  static StoragePool& local() {
    thread_local StoragePool pool;
    return pool;
  }
  void put(std::vector<uint8_t> buf) {
    if (buf.empty() || bytes_ + buf.size() > kLimit) return;
    bytes_ += buf.size();
    free_.push_back(std::move(buf));
  }
  // A parked buffer of at least n bytes if there is one, else the largest parked one, else an
  // empty one (the receive grows it).
  std::vector<uint8_t> take(size_t n) {
    if (free_.empty()) return {};
    size_t best = 0;
    for (size_t i = 0; i < free_.size(); i++) {
      if (free_[i].size() >= n) {
        best = i;
        break;
      }
      if (free_[i].size() > free_[best].size()) best = i;
    }
    std::vector<uint8_t> out = std::move(free_[best]);
    free_[best] = std::move(free_.back());
    free_.pop_back();
    bytes_ -= out.size();
    return out;
  }

 private:
  static constexpr size_t kLimit = 4 << 20;
  std::vector<std::vector<uint8_t>> free_;
  size_t bytes_ = 0;
};

// The message headers of one recvmmsg / sendmmsg call, per thread: a call fills and uses them
// before it returns, so sockets need not hold their own while idle.
struct MsgScratch {
  std::vector<struct mmsghdr> msgs;
  std::vector<struct iovec> iov;
  std::vector<struct sockaddr_storage> addr;
  std::vector<char> ctl;
  std::vector<size_t> group;  // datagrams per message of the last sendmmsg

  static MsgScratch& receive(size_t slots) {
    thread_local MsgScratch s;
    s.fit(slots, slots, slots * CMSG_SPACE(sizeof(int)));
    return s;
  }
  static MsgScratch& send(size_t batch) {
    thread_local MsgScratch s;
    s.fit(batch, batch * kGsoMaxSegments, batch * CMSG_SPACE(sizeof(uint16_t)));
    return s;
  }

 private:
  void fit(size_t nmsg, size_t niov, size_t nctl) {
    if (msgs.size() < nmsg) {
      msgs.resize(nmsg);
      addr.resize(nmsg);
      group.resize(nmsg);
    }
    if (iov.size() < niov) iov.resize(niov);
    if (ctl.size() < nctl) ctl.resize(nctl);
  }
};

}  // namespace

std::string endpointText(const Endpoint& e) {
  if (e.address().is_v6()) return "[" + e.address().to_string() + "]:" + std::to_string(e.port());
  return e.address().to_string() + ":" + std::to_string(e.port());
}

UDPConn::UDPConn(const asio::any_io_executor& ex, UDPOptions opts)
    : ex_(ex), opts_(opts), sock_(ex) {
  if (opts_.batch == 0) opts_.batch = 1;
  if (opts_.groSlots == 0) opts_.groSlots = 1;
}

UDPConn::~UDPConn() {
  boost::system::error_code ec;
  sock_.close(ec);
}

Error UDPConn::listen(const asio::any_io_executor& ex, const Endpoint& local,
                      std::shared_ptr<UDPConn>& out, UDPOptions opts) {
  auto c = std::make_shared<UDPConn>(ex, opts);
  auto fail = [&](const std::string& what) {
    return newError("listen udp " + endpointText(local) + ": " + what);
  };
  boost::system::error_code ec;
  c->sock_.open(local.protocol(), ec);
  if (ec) return fail("socket: " + ec.message());
  if (local.address().is_v6()) c->sock_.set_option(asio::ip::v6_only(true), ec);
  c->sock_.bind(local, ec);
  if (ec) return fail("bind: " + ec.message());
  c->sock_.non_blocking(true, ec);
  if (ec) return fail("non-blocking: " + ec.message());
  c->local_ = c->sock_.local_endpoint(ec);
  if (ec) return fail("local address: " + ec.message());
  c->fd_ = c->sock_.native_handle();
  int sz = c->opts_.socketBuffer;
  if (sz > 0) {
    ::setsockopt(c->fd_, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
    ::setsockopt(c->fd_, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
  }
  int one = 1, zero = 0;
  if (c->opts_.gro && ::setsockopt(c->fd_, SOL_UDP, UDP_GRO, &one, sizeof one) == 0) c->gro_ = true;
  if (c->opts_.gso && ::setsockopt(c->fd_, SOL_UDP, UDP_SEGMENT, &zero, sizeof zero) == 0) {
    c->gso_ = true;
  }

  c->recvSlots_ = c->gro_ ? c->opts_.groSlots : c->opts_.batch;
  out = std::move(c);
  return {};
}

UDPConn::Counters UDPConn::counters() const {
  std::lock_guard lk(mu_);
  return counters_;
}

void UDPConn::close() {
  std::deque<PendingSend> dropped;
  ReceiveHandler h;
  PacketBatch b;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    sock_.close(ec);  // a pending wait completes with operation_aborted, finding no handler
    dropped.swap(sendq_);
    // The pending receive ends here rather than in the aborted wait: a handler that holds the
    // connection would otherwise keep it for ever when its executor stops before that wait's
    // completion runs. Posted, it is released with the executor's queue at the latest.
    h = std::move(recvHandler_);
    recvHandler_ = nullptr;
    b = std::move(recvBuf_);
  }
  for (PendingSend& p : dropped) finishSend(p, errClosed);
  if (h) asio::post(ex_, [h = std::move(h), b = std::move(b)]() mutable { h(errClosed, std::move(b)); });
}

// ---- receive ----

void UDPConn::asyncReceive(PacketBatch buffer, ReceiveHandler handler) {
  std::unique_lock lk(mu_);
  if (closed_) {
    asio::post(ex_, [h = std::move(handler), b = std::move(buffer)]() mutable { h(errClosed, std::move(b)); });
    return;
  }
  recvBuf_ = std::move(buffer);
  recvHandler_ = std::move(handler);
  // Datagrams may already be waiting: take them without a trip through the reactor, unless the
  // last read emptied the socket (then the wait's own first look, one recvmsg, finds any that
  // came since).
  Error err;
  IO r = drained_ ? IO::wouldBlock : receiveLocked(err);
  if (r == IO::wouldBlock) {
    StoragePool::local().put(recvBuf_.releaseStorage());
    waitReadableLocked();
    return;
  }
  asio::post(ex_, [h = std::move(recvHandler_), b = std::move(recvBuf_), err]() mutable {
    h(err, std::move(b));
  });
  recvHandler_ = nullptr;
}

void UDPConn::waitReadableLocked() {
  // Waits as a zero-byte MSG_PEEK receive rather than async_wait: the reactor keeps the socket
  // registered for reading (edge-triggered) from its first wait on, and a receive is first tried
  // at once and then queued on that registration, while every async_wait re-registers the socket
  // (one epoll_ctl per wait). The peek leaves the datagram in the socket for recvmmsg.
  // The wait does not keep the connection: one dropped by its owner closes its socket and its
  // pending operations end without a call.
  sock_.async_receive(asio::buffer(&peekByte_, 0), asio::socket_base::message_peek,
                      [w = weak_from_this()](const boost::system::error_code& ec, size_t) {
                        if (auto self = w.lock()) self->onReadable(ec);
                      });
}

void UDPConn::onReadable(const boost::system::error_code& ec) {
  std::unique_lock lk(mu_);
  if (!recvHandler_) return;
  Error err;
  if (closed_ || ec == asio::error::operation_aborted) {
    err = errClosed;
  } else if (ec && ec != asio::error::connection_refused && ec != asio::error::host_unreachable &&
             ec != asio::error::network_unreachable) {
    err = newError("read udp " + endpointText(local_) + ": " + ec.message());
  } else if (receiveLocked(err) == IO::wouldBlock) {
    // (An ICMP error taken by the peek concerns an earlier datagram: read on, as recvmmsg does.)
    StoragePool::local().put(recvBuf_.releaseStorage());
    waitReadableLocked();
    return;
  }
  ReceiveHandler h = std::move(recvHandler_);
  recvHandler_ = nullptr;
  PacketBatch b = std::move(recvBuf_);
  lk.unlock();
  h(err, std::move(b));
}

UDPConn::IO UDPConn::receiveLocked(Error& err) {
  const size_t slot = gro_ ? kGroSlot : opts_.maxDatagram;
  const size_t slots = recvSlots_;
  MsgScratch& m = MsgScratch::receive(slots);
  PacketBatch& b = recvBuf_;
  b.clear();
  if (b.capacity() < slot * slots) b.adoptStorage(StoragePool::local().take(slot * slots));
  uint8_t* base = b.storage(slot * slots);
  for (size_t i = 0; i < slots; i++) {
    m.iov[i] = {base + i * slot, slot};
    std::memset(&m.msgs[i], 0, sizeof m.msgs[i]);
    msghdr& h = m.msgs[i].msg_hdr;
    h.msg_name = &m.addr[i];
    h.msg_namelen = sizeof m.addr[i];
    h.msg_iov = &m.iov[i];
    h.msg_iovlen = 1;
    if (gro_) {
      h.msg_control = m.ctl.data() + i * CMSG_SPACE(sizeof(int));
      h.msg_controllen = CMSG_SPACE(sizeof(int));
    }
  }
  for (;;) {
    int n = ::recvmmsg(fd_, m.msgs.data(), unsigned(slots), MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        drained_ = true;
        return IO::wouldBlock;
      }
      // ICMP errors reported on the socket (port unreachable and the like) concern one earlier
      // datagram, not the socket: read on.
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
      err = sysError(("read udp " + endpointText(local_)).c_str(), errno);
      return IO::failed;
    }
    counters_.recvCalls++;
    drained_ = size_t(n) < slots;  // the kernel ran out before the slots did
    for (int i = 0; i < n; i++) {
      const msghdr& h = m.msgs[i].msg_hdr;
      size_t len = m.msgs[i].msg_len;
      if (h.msg_flags & MSG_TRUNC) {
        counters_.truncated++;
        continue;
      }
      Endpoint from;
      std::memcpy(from.data(), &m.addr[i], std::min<size_t>(h.msg_namelen, sizeof m.addr[i]));
      from.resize(h.msg_namelen);
      size_t seg = 0;
      if (gro_) {
        for (cmsghdr* c = CMSG_FIRSTHDR(const_cast<msghdr*>(&h)); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
          if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int v;
            std::memcpy(&v, CMSG_DATA(c), sizeof v);
            seg = size_t(v);
          }
        }
      }
      size_t off = size_t(i) * slot;
      if (seg == 0 || seg >= len) {
        b.addEntry(from, off, len);
        counters_.received++;
        continue;
      }
      for (size_t p = 0; p < len; p += seg) {
        b.addEntry(from, off + p, std::min(seg, len - p));
        counters_.received++;
      }
    }
    if (!b.empty()) return IO::done;
    // Only truncated datagrams: keep reading until the queue is empty.
  }
}

// ---- send ----

void UDPConn::asyncSend(PacketBatch batch, SendHandler handler) {
  std::unique_lock lk(mu_);
  PendingSend p;
  p.batch = std::move(batch);
  p.handler = std::move(handler);
  if (closed_) {
    lk.unlock();
    finishSend(p, errClosed);
    return;
  }
  sendq_.push_back(std::move(p));
  if (!waitingWrite_) flushLocked();
}

void UDPConn::finishSend(PendingSend& p, Error err) {
  if (!p.handler) return;
  if (!err) err = p.firstError;
  asio::post(ex_, [h = std::move(p.handler), err, n = p.sent] { h(err, n); });
}

void UDPConn::flushLocked() {
  while (!sendq_.empty()) {
    PendingSend& p = sendq_.front();
    IO r = sendSomeLocked(p);
    if (r == IO::wouldBlock) {
      waitingWrite_ = true;
      sock_.async_wait(asio::ip::udp::socket::wait_write,
                       [w = weak_from_this()](const boost::system::error_code& ec) {
                         auto self = w.lock();
                         if (!self) return;
                         std::unique_lock lk(self->mu_);
                         self->waitingWrite_ = false;
                         if (self->closed_) return;  // close() failed the queue
                         if (ec) {
                           // The socket cannot become writable: fail what is queued.
                           std::deque<PendingSend> q;
                           q.swap(self->sendq_);
                           lk.unlock();
                           for (PendingSend& p : q) {
                             self->finishSend(p, newError("write udp: " + ec.message()));
                           }
                           return;
                         }
                         self->flushLocked();
                       });
      return;
    }
    finishSend(p, {});
    sendq_.pop_front();
  }
}

UDPConn::IO UDPConn::sendSomeLocked(PendingSend& p) {
  const auto& entries = p.batch.entries();
  MsgScratch& m = MsgScratch::send(opts_.batch);
  while (p.next < entries.size()) {
    bool gso = gso_.load();
    size_t nmsg = 0, niov = 0, i = p.next;
    char* ctl = m.ctl.data();
    while (i < entries.size() && nmsg < opts_.batch) {
      const auto& first = entries[i];
      size_t count = 1;
      if (gso && first.size > 0) {
        size_t total = first.size;
        while (i + count < entries.size() && count < kGsoMaxSegments) {
          const auto& e = entries[i + count];
          if (e.addr != first.addr || e.size > first.size || e.size == 0 ||
              total + e.size > kGsoMaxBytes) {
            break;
          }
          total += e.size;
          count++;
          if (e.size < first.size) break;  // a shorter datagram ends the run
        }
      }
      msghdr& h = m.msgs[nmsg].msg_hdr;
      std::memset(&m.msgs[nmsg], 0, sizeof m.msgs[nmsg]);
      std::memcpy(&m.addr[nmsg], first.addr.data(), first.addr.size());
      h.msg_name = &m.addr[nmsg];
      h.msg_namelen = socklen_t(first.addr.size());
      h.msg_iov = &m.iov[niov];
      h.msg_iovlen = count;
      for (size_t k = 0; k < count; k++) {
        auto d = p.batch.data(i + k);
        m.iov[niov++] = {const_cast<uint8_t*>(d.data()), d.size()};
      }
      if (count > 1) {
        h.msg_control = ctl;
        h.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        uint16_t seg = uint16_t(first.size);
        std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
        ctl += CMSG_SPACE(sizeof(uint16_t));
      }
      m.group[nmsg] = count;
      nmsg++;
      i += count;
    }
    int n = ::sendmmsg(fd_, m.msgs.data(), unsigned(nmsg), MSG_DONTWAIT);
    counters_.sendCalls++;
    if (n < 0) {
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) return IO::wouldBlock;
      if (m.group[0] > 1 && (e == EIO || e == EINVAL || e == EOPNOTSUPP)) {
        // The path cannot segment (no checksum offload, say): send datagram by datagram.
        gso_ = false;
        continue;
      }
      // This destination refuses the message: skip it, keep the rest of the batch.
      if (!p.firstError) p.firstError = sysError(("write udp " + endpointText(local_)).c_str(), e);
      counters_.sendFailures += m.group[0];
      p.next += m.group[0];
      continue;
    }
    for (int k = 0; k < n; k++) {
      p.next += m.group[k];
      p.sent += m.group[k];
      counters_.sent += m.group[k];
    }
  }
  return IO::done;
}

}  // namespace vc::rtc::ice
