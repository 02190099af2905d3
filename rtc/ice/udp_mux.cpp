/*
 * Shares one socket among many ICE agents: each agent gets a MuxConn whose receive queue the mux
 * fills, while its sends go straight out through the shared socket. create() starts a read chain
 * in which read() posts one receive at a time, dispatch() routes the batch and read() then reposts
 * with the same buffer. Routing uses three tables guarded by mu_: transaction ids of requests the
 * agents sent (byTxn_, txnOrder_), username fragments (byUfrag_) and remote addresses (byAddr_).
 * Each MuxConn's addrs and ufrags mirror its entries in those tables, under the same mutex.
 * UDPMuxSet builds one UDPConn and one UDPMux per local address, all on one port.
 */
#include "rtc/ice/udp_mux.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include <boost/asio/post.hpp>

#include "rtc/ice/stun.h"

namespace vc::rtc::ice {

namespace asio = boost::asio;

namespace {
// A successful read resets the count to zero, so only an unbroken run of failures closes the mux:
// 99 errors followed by one good read start the count over.
constexpr int kMaxReadErrors = 100;  // consecutive read errors before the mux gives up
}

// An agent's socket on a shared UDPMux.
class MuxConn final : public QueuedConn, public std::enable_shared_from_this<MuxConn> {
 public:
  // The mux is held weakly: the mux owns its sockets through byUfrag_, so a strong pointer back
  // would keep both alive.
  MuxConn(std::weak_ptr<UDPMux> mux, std::string ufrag, Endpoint local, asio::any_io_executor ex, size_t limit)
      : QueuedConn(local, std::move(ex), limit), ufrags{std::move(ufrag)}, mux_(std::move(mux)) {}

  // When the mux is gone or this socket is closed, the handler still runs, posted to this socket's
  // executor with errClosed and 0, never inline.
  void asyncSend(PacketBatch batch, SendHandler handler) override {
    auto mux = mux_.lock();
    if (!mux || closed_.load()) {
      if (handler) asio::post(q_.executor(), [h = std::move(handler)] { h(errClosed, 0); });
      return;
    }
    {
      // Replies from these addresses are ours from now on, and so are the responses to the
      // requests among these datagrams.
      auto now = std::chrono::steady_clock::now();
      std::lock_guard lk(mux->mu_);
      const Endpoint* last = nullptr;
      // Only STUN requests are recorded, so a response to any of them is later routed back here by
      // transaction id even if another agent owns the sender's address.
      for (size_t i = 0; i < batch.size(); i++) mux->rememberLocked(batch.data(i), shared_from_this(), now);
      for (const auto& e : batch.entries()) {
        // Only a run of equal consecutive addresses is skipped; a repeat further on is harmless,
        // because claimLocked returns early when the address is already this socket's.
        if (last && *last == e.addr) continue;
        mux->claimLocked(e.addr, shared_from_this());
        last = &e.addr;
      }
    }
    SendHandler done;
    if (handler) {
      // The shared socket completes on its own executor; this wrapper moves the completion onto
      // the agent's executor.
      done = [ex = q_.executor(), h = std::move(handler)](Error err, size_t n) {
        asio::post(ex, [h, err, n] { h(err, n); });
      };
    }
    mux->conn_->asyncSend(std::move(batch), std::move(done));
  }
  void close() override {
    // The exchange makes close idempotent. remove() drops this socket's ufrags and addresses from
    // the mux tables before the queue closes.
    if (closed_.exchange(true)) return;
    if (auto mux = mux_.lock()) mux->remove(this);
    q_.close();
  }

  bool closed() const { return closed_.load(); }
  // Used by the mux itself when it closes or is destroyed. It skips remove() because the tables
  // are already cleared, or are about to go away with the mux.
  void closeQueue() {
    closed_ = true;
    q_.close();
  }

  // guarded by the mux's mutex
  std::vector<Endpoint> addrs;
  std::vector<std::string> ufrags;  // oldest first

 private:
  std::weak_ptr<UDPMux> mux_;
  std::atomic<bool> closed_{false};
};

UDPMux::UDPMux(std::shared_ptr<PacketConn> conn, UDPMuxOptions opts) : conn_(std::move(conn)), opts_(opts) {}

std::shared_ptr<UDPMux> UDPMux::create(std::shared_ptr<PacketConn> conn, UDPMuxOptions opts) {
  // The mux must be owned by a shared_ptr before read() runs, because the read handler captures
  // weak_from_this().
  auto m = std::shared_ptr<UDPMux>(new UDPMux(std::move(conn), opts));
  m->read(PacketBatch());
  return m;
}

Error UDPMux::listen(const std::string& ufrag, asio::any_io_executor ex, std::shared_ptr<PacketConn>& out) {
  std::shared_ptr<MuxConn> c;
  {
    std::lock_guard lk(mu_);
    if (closed_) return errClosed;
    if (ufrag.empty()) return newError("udp mux: empty ufrag");
    if (byUfrag_.count(ufrag)) return newError("udp mux: ufrag " + ufrag + " already registered");
    // weak_from_this() is only valid because create() is the only way to build a mux. The socket
    // reports the shared socket's local address.
    c = std::make_shared<MuxConn>(weak_from_this(), ufrag, conn_->localAddr(), std::move(ex), opts_.queueLimit);
    byUfrag_[ufrag] = c;
  }
  out = std::move(c);  // outside the lock: what `out` held may close, and closing takes it
  return {};
}

Error UDPMux::addUfrag(const std::shared_ptr<PacketConn>& conn, const std::string& ufrag) {
  auto c = std::dynamic_pointer_cast<MuxConn>(conn);
  std::lock_guard lk(mu_);
  if (closed_ || !c || c->closed()) return errClosed;
  if (ufrag.empty()) return newError("udp mux: empty ufrag");
  auto it = byUfrag_.find(ufrag);
  if (it != byUfrag_.end()) {
    // Adding a ufrag the socket already holds succeeds without changing the order of its ufrags.
    if (it->second == c) return {};
    return newError("udp mux: ufrag " + ufrag + " already registered");
  }
  // The socket's newest ufrag must still map to it in this mux. A socket from another mux, or one
  // already removed, fails this test. Example: with ufrags [a,b], adding c gives [a,b,c]; the loop
  // then releases a, leaving [b,c].
  auto mine = c->ufrags.empty() ? byUfrag_.end() : byUfrag_.find(c->ufrags.back());
  if (mine == byUfrag_.end() || mine->second != c) return newError("udp mux: socket not registered here");
  byUfrag_[ufrag] = c;
  c->ufrags.push_back(ufrag);
  while (c->ufrags.size() > 2) {
    auto old = byUfrag_.find(c->ufrags.front());
    // The table entry is erased only while it still points to this socket.
    if (old != byUfrag_.end() && old->second == c) byUfrag_.erase(old);
    c->ufrags.erase(c->ufrags.begin());
  }
  return {};
}

UDPMux::Counters UDPMux::counters() const {
  // The order follows the Counters fields: received, byUsername, byAddress, unknownDropped,
  // queueDropped, byTransaction.
  return {received_.load(), byUsername_.load(),   byAddress_.load(),
          unknown_.load(),  queueDropped_.load(), byTxnCount_.load()};
}

size_t UDPMux::TxnKeyHash::operator()(const TxnKey& k) const noexcept {
  // Transaction ids are random: their first bytes hash well enough.
  size_t h;
  // Copies the first sizeof(size_t) bytes of the 12-byte key; memcpy avoids an unaligned read.
  std::memcpy(&h, k.data(), sizeof h);
  return h;
}

namespace {
bool txnKey(std::span<const uint8_t> d, std::array<uint8_t, 12>& key) {
  if (!stun::isMessage(d)) return false;
  // In a STUN header the 12-byte transaction id follows the 2-byte type, the 2-byte length and the
  // 4-byte magic cookie.
  std::memcpy(key.data(), d.data() + 8, key.size());
  return true;
}
// The class comes from the first two header bytes, read big-endian. Callers check isMessage first.
stun::Class stunClass(std::span<const uint8_t> d) { return stun::classOf(uint16_t(d[0] << 8 | d[1])); }
}  // namespace

void UDPMux::rememberLocked(std::span<const uint8_t> d, const std::shared_ptr<MuxConn>& c,
                            std::chrono::steady_clock::time_point now) {
  TxnKey key;
  if (!txnKey(d, key) || stunClass(d) != stun::Class::Request) return;
  auto expires = now + kTransactionLifetime;
  byTxn_[key] = Txn{c, expires};
  txnOrder_.emplace_back(expires, key);
  // Only the front of the queue is pruned: expired entries, or the oldest ones while the queue
  // holds more than kMaxTransactions. Example: an id sent at t0 and again at t0+3s queues expiries
  // t0+10s and t0+13s. At t0+10s the first entry is popped, but it does not match the map's
  // t0+13s, so the id stays. Stale entries still count toward the cap.
  while (!txnOrder_.empty() && (txnOrder_.front().first <= now || txnOrder_.size() > kMaxTransactions)) {
    auto it = byTxn_.find(txnOrder_.front().second);
    if (it != byTxn_.end() && it->second.expires == txnOrder_.front().first) byTxn_.erase(it);
    txnOrder_.pop_front();
  }
}

std::shared_ptr<MuxConn> UDPMux::requesterLocked(std::span<const uint8_t> d, std::chrono::steady_clock::time_point now) {
  TxnKey key;
  if (!txnKey(d, key)) return nullptr;
  auto cls = stunClass(d);
  // Only success and error responses are matched. The entry stays after a match, so a
  // retransmitted response routes the same way until it expires.
  if (cls != stun::Class::Success && cls != stun::Class::Error) return nullptr;
  auto it = byTxn_.find(key);
  if (it == byTxn_.end() || it->second.expires <= now) return nullptr;
  auto c = it->second.conn.lock();
  // An expired entry, a dead socket or a closed socket yields nullptr, and dispatch falls back to
  // USERNAME and then to the address.
  if (!c || c->closed()) return nullptr;
  return c;
}

size_t UDPMux::agents() const {
  std::lock_guard lk(mu_);
  // Sockets are counted as distinct pointers, because after addUfrag one socket holds two ufrags.
  std::unordered_set<const MuxConn*> conns;
  for (const auto& [u, c] : byUfrag_) conns.insert(c.get());
  return conns.size();
}

void UDPMux::close() {
  std::vector<std::shared_ptr<MuxConn>> conns;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& [u, c] : byUfrag_) conns.push_back(c);  // an agent twice after a restart: harmless
    byUfrag_.clear();
    byAddr_.clear();
    byTxn_.clear();
    txnOrder_.clear();
  }
  // The shared socket and the agents' queues are closed after the lock is released. Clearing the
  // tables first means a later MuxConn::close finds nothing to remove.
  conn_->close();
  for (auto& c : conns) c->closeQueue();
}

void UDPMux::claimLocked(const Endpoint& addr, const std::shared_ptr<MuxConn>& c) {
  // Moves ownership of the address to c. Example: if address A belongs to X and Y claims it, A
  // leaves X->addrs, the map points to Y and A is appended to Y->addrs. This keeps the rule that
  // an address is in a socket's addrs exactly when byAddr_ maps it to that socket.
  auto [it, fresh] = byAddr_.try_emplace(addr, c);
  if (!fresh) {
    if (it->second == c) return;
    auto& old = it->second->addrs;
    old.erase(std::remove(old.begin(), old.end(), addr), old.end());
    it->second = c;
  }
  c->addrs.push_back(addr);
}

void UDPMux::remove(MuxConn* c) {
  std::lock_guard lk(mu_);
  for (const auto& u : c->ufrags) {
    auto it = byUfrag_.find(u);
    // Entries are erased only while they still point to c, so nothing another socket now owns is
    // removed.
    if (it != byUfrag_.end() && it->second.get() == c) byUfrag_.erase(it);
  }
  for (const Endpoint& a : c->addrs) {
    auto at = byAddr_.find(a);
    if (at != byAddr_.end() && at->second.get() == c) byAddr_.erase(at);
  }
  c->addrs.clear();
}

UDPMux::~UDPMux() {
  // The destructor takes no lock. The read handler holds only a weak pointer, so it cannot revive
  // the mux; closing the queues ends each agent's pending receive.
  conn_->close();
  for (auto& [u, c] : byUfrag_) c->closeQueue();
}

void UDPMux::read(PacketBatch buffer) {
  conn_->asyncReceive(std::move(buffer), [w = weak_from_this()](Error err, PacketBatch b) {
    auto self = w.lock();
    if (!self) return;
    if (err) {
      if (is(err, errClosed)) return;
      bool stop;
      {
        std::lock_guard lk(self->mu_);
        // The mux stops when it is already closed or on the kMaxReadErrors-th error in a row;
        // otherwise it reposts the receive with the same buffer.
        stop = self->closed_ || ++self->readErrors_ >= kMaxReadErrors;
      }
      if (stop) {
        // Called outside the lock, because close() takes mu_ itself.
        self->close();
        return;
      }
      self->read(std::move(b));
      return;
    }
    {
      std::lock_guard lk(self->mu_);
      self->readErrors_ = 0;
    }
    self->dispatch(b);
    self->read(std::move(b));
  });
}

// A datagram is tried in this order: by transaction id (STUN responses, and only while any request
// id is remembered), by the USERNAME fragment before the colon, and by the sender's address.
// Non-STUN data always goes by address. Example: USERNAME "abcd:efgh" looks up "abcd"; without a
// colon, the whole name is looked up. There is one receive at a time, so only one dispatch uses
// targets_ at any moment.
void UDPMux::dispatch(const PacketBatch& b) {
  // Route the whole batch under one lock, hand the datagrams over outside it.
  targets_.assign(b.size(), nullptr);
  uint64_t byUser = 0, byAddr = 0, unknown = 0, dropped = 0, byTxn = 0;
  {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lk(mu_);
    // After close, a batch is neither counted nor delivered.
    if (closed_) return;
    for (size_t i = 0; i < b.size(); i++) {
      auto d = b.data(i);
      const Endpoint& from = b.addr(i);
      if (stun::isMessage(d)) {
        if (!byTxn_.empty()) {
          if (auto c = requesterLocked(d, now)) {
            targets_[i] = std::move(c);
            byTxn++;
            continue;
          }
        }
        if (auto u = stun::findAttribute(d, stun::attr::Username)) {
          std::string_view name(reinterpret_cast<const char*>(u->data()), u->size());
          auto it = byUfrag_.find(std::string(name.substr(0, name.find(':'))));
          if (it != byUfrag_.end()) {
            // The sender now belongs to this agent, so its later non-STUN datagrams reach the same
            // agent by address.
            claimLocked(from, it->second);
            targets_[i] = it->second;
            byUser++;
            continue;
          }
        }
      }
      auto it = byAddr_.find(from);
      if (it != byAddr_.end()) {
        targets_[i] = it->second;
        byAddr++;
      } else {
        unknown++;
      }
    }
  }
  // Counted before delivery: whoever sees a datagram arrive sees it counted.
  received_ += b.size();
  byUsername_ += byUser;
  byAddress_ += byAddr;
  unknown_ += unknown;
  byTxnCount_ += byTxn;
  for (size_t i = 0; i < b.size(); i++) {
    // The shared pointers in targets_ keep each target alive through delivery even if it closes
    // meanwhile. A false return from deliver means the agent's queue was full.
    if (targets_[i] && !targets_[i]->deliver(b.addr(i), b.data(i))) dropped++;
  }
  targets_.clear();
  queueDropped_ += dropped;
}

// ---- UDPMuxSet ----

std::vector<asio::ip::address> localAddresses(const UDPMuxSetOptions& opts) {
  std::vector<asio::ip::address> out;
  ifaddrs* list = nullptr;
  // If getifaddrs fails, the result is an empty list, and UDPMuxSet::listen turns that into an
  // error.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    asio::ip::address a;
    if (i->ifa_addr->sa_family == AF_INET && opts.ipv4) {
      auto* s = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // ntohl turns the address from network byte order into the host integer that address_v4
      // expects.
      a = asio::ip::address_v4(ntohl(s->sin_addr.s_addr));
    } else if (i->ifa_addr->sa_family == AF_INET6 && opts.ipv6) {
      auto* s = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &s->sin6_addr, 16);
      auto v6 = asio::ip::address_v6(b);
      if (v6.is_link_local()) continue;
      a = v6;
    } else {
      continue;
    }
    if (a.is_loopback() && !opts.includeLoopback) continue;
    if (opts.filter && !opts.filter(a)) continue;
    // One address can appear on several interface entries, so duplicates are skipped.
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  freeifaddrs(list);
  return out;
}

Error UDPMuxSet::listen(const asio::any_io_executor& ex, uint16_t port, const UDPMuxSetOptions& opts,
                        std::shared_ptr<UDPMuxSet>& out) {
  auto addrs = localAddresses(opts);
  if (addrs.empty()) return newError("listen udp port " + std::to_string(port) + ": no local address to listen on");
  auto set = std::make_shared<UDPMuxSet>();
  set->port_ = port;
  for (const auto& a : addrs) {
    std::shared_ptr<UDPConn> c;
    if (Error e = UDPConn::listen(ex, Endpoint(a, set->port_), c, opts.udp)) {
      // Closes the muxes already created. out is left unchanged on failure.
      set->close();
      return e;
    }
    // With port 0, the first socket's kernel-chosen port is used for every later one. Example: the
    // first bind gets 50000, so the second binds to 50000.
    if (set->port_ == 0) set->port_ = c->localAddr().port();
    set->muxes_.push_back(UDPMux::create(std::move(c), opts.mux));
  }
  out = std::move(set);
  return {};
}

Error UDPMuxSet::listen(const std::string& ufrag, asio::any_io_executor ex,
                        std::vector<std::shared_ptr<PacketConn>>& out) {
  std::vector<std::shared_ptr<PacketConn>> conns;
  for (const auto& m : muxes_) {
    std::shared_ptr<PacketConn> c;
    // All or nothing: if any mux refuses the ufrag, the sockets already opened for it are closed.
    if (Error e = m->listen(ufrag, ex, c)) {
      for (auto& done : conns) done->close();
      return e;
    }
    conns.push_back(std::move(c));
  }
  out = std::move(conns);
  return {};
}

void UDPMuxSet::close() {
  for (auto& m : muxes_) m->close();
}

}  // namespace vc::rtc::ice
