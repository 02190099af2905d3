/*
 * Simulates a network inside the process: hosts with sockets, NATs that map and filter ports, and
 * links with loss, rate limits, queues, delay, jitter and reordering. Conn::asyncSend passes each
 * datagram to Network::sendLocked, which moves it across the sender's uplink, its NAT, the
 * destination NAT's downlink and filter, and the receiving host's downlink. Each crossing, done by
 * crossLocked, can drop the datagram or push back its arrival time. A datagram that survives
 * becomes a timed Event; a single timer fires onTimer, which hands due events to the socket bound
 * to the destination port. Network::mu_ guards everything: port tables, NAT mappings, link state,
 * the random generator and the counters. Bridge links a virtual endpoint to a real server through
 * one real UDP socket per virtual client. On the way back it rewrites STUN mapped addresses to the
 * client's virtual endpoint.
 */
#include "rtc/ice/vnet.h"

#include <algorithm>

#include <boost/asio/post.hpp>

#include "rtc/ice/stun.h"
#include "rtc/ice/udp_conn.h"

namespace vc::rtc::ice::vnet {

namespace asio = boost::asio;

// A socket of a virtual host.
class Conn final : public QueuedConn {
 public:
  // The network is held weakly and the host strongly, so a socket keeps its host's port table
  // alive but not the network.
  Conn(std::weak_ptr<Network> net, std::shared_ptr<Host> host, Endpoint local,
       asio::any_io_executor ex, size_t limit)
      : QueuedConn(local, std::move(ex), limit), net_(std::move(net)), host_(std::move(host)) {}
  // Closing in the destructor removes the port entry.
  ~Conn() override { close(); }

  // The reported count is every datagram handed to sendLocked, including those the network then
  // loses or filters. The handler is always posted, never called inline.
  void asyncSend(PacketBatch batch, SendHandler handler) override {
    auto net = net_.lock();
    Error err;
    size_t n = 0;
    if (!net || closed_.load()) {
      err = errClosed;
    } else {
      std::lock_guard lk(net->mu_);
      if (net->closed_) {
        err = errClosed;
      } else {
        auto now = Clock::now();
        for (size_t i = 0; i < batch.size(); i++) net->sendLocked(host_, local_, batch.addr(i), batch.data(i), now);
        n = batch.size();
      }
    }
    if (handler) asio::post(q_.executor(), [h = std::move(handler), err, n] { h(err, n); });
  }
  void close() override {
    if (closed_.exchange(true)) return;
    q_.close();
    if (auto net = net_.lock()) {
      std::lock_guard lk(net->mu_);
      auto it = host_->conns_.find(local_.port());
      // The raw pointer check matters because listenUDP treats a port whose socket has expired as
      // free. A new socket may already hold the entry by the time the old socket's destructor runs
      // here.
      if (it != host_->conns_.end() && it->second.raw == this) host_->conns_.erase(it);
    }
  }

 private:
  std::weak_ptr<Network> net_;
  std::shared_ptr<Host> host_;
  std::atomic<bool> closed_{false};
};

// ---- Network ----

Network::Network(asio::any_io_executor ex, uint64_t seed) : ex_(ex), rng_(seed), timer_(ex) {}

// Cancelling ends the pending wait with an error, so its handler returns without touching the
// network.
Network::~Network() { timer_.cancel(); }

std::shared_ptr<Network> Network::create(asio::any_io_executor ex, uint64_t seed) {
  // The network must be owned by a shared_ptr from the start, because addNAT, addHost and
  // armLocked use weak_from_this().
  return std::shared_ptr<Network>(new Network(std::move(ex), seed));
}

std::shared_ptr<NAT> Network::addNAT(const asio::ip::address& publicIP, NATParams nat, LinkParams link) {
  std::lock_guard lk(mu_);
  auto n = std::shared_ptr<NAT>(new NAT(weak_from_this(), publicIP, nat, link));
  nats_.push_back(n);
  return n;
}

std::shared_ptr<Host> Network::addHost(const asio::ip::address& ip, LinkParams link, std::shared_ptr<NAT> behind) {
  std::lock_guard lk(mu_);
  auto h = std::shared_ptr<Host>(new Host(weak_from_this(), ip, link, std::move(behind)));
  hosts_.push_back(h);
  return h;
}

Counters Network::counters() const {
  std::lock_guard lk(mu_);
  return counters_;
}

// Pending events are dropped. Later sends fail with errClosed, and armLocked stays disarmed.
void Network::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  events_ = {};
  timer_.cancel();
}

// Loss is drawn first. With a rate limit, the backlog is the time the link stays busy past t,
// converted to bytes. Example: at 8 Mbit/s (1,000,000 bytes/s) with the link busy 2 ms past t, the
// backlog is 2000 bytes. A 1200-byte datagram fits a 4000-byte queue and takes 1.2 ms, so
// busyUntil and t move to start plus 1.2 ms. Delay, uniform jitter and, with probability reorder,
// reorderDelay are added after that. A rate of 0 skips the queue entirely.
bool Network::crossLocked(Link& link, size_t bytes, Clock::time_point& t) {
  const LinkParams& p = link.params;
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  if (p.loss > 0 && uni(rng_) < p.loss) {
    counters_.lost++;
    return false;
  }
  if (p.rateBitsPerSecond > 0) {
    auto start = std::max(t, link.busyUntil);
    double waiting = std::chrono::duration<double>(start - t).count() * double(p.rateBitsPerSecond) / 8;
    if (waiting + double(bytes) > double(p.queueBytes)) {
      counters_.queueDropped++;
      return false;
    }
    auto tx = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(double(bytes) * 8 / double(p.rateBitsPerSecond)));
    link.busyUntil = start + tx;
    t = link.busyUntil;
  }
  t += p.delay;
  if (p.jitter.count() > 0) {
    t += Duration(std::uniform_int_distribution<int64_t>(0, p.jitter.count())(rng_));
  }
  if (p.reorder > 0 && uni(rng_) < p.reorder) t += p.reorderDelay;
  return true;
}

void Network::sendLocked(const std::shared_ptr<Host>& from, const Endpoint& src, const Endpoint& dstIn,
                         std::span<const uint8_t> data, Clock::time_point now) {
  // Every datagram is counted as sent, including those dropped later.
  counters_.sent++;
  Endpoint dst = unmapped(dstIn);
  // A datagram is unroutable when its destination family, after unmapped(), differs from the
  // source's.
  if (dst.address().is_v4() != src.address().is_v4()) {
    counters_.unroutable++;
    return;
  }
  auto t = now;
  if (!crossLocked(from->up_, data.size(), t)) return;
  Endpoint s = src;
  // A host behind a NAT first looks for a host with that IP behind the same NAT. Such a datagram
  // crosses only that host's downlink and keeps its private source. Any other destination goes
  // through the NAT's mapping and uplink.
  if (const auto& nat = from->nat_) {
    // Another host of the same private network: straight across, no translation.
    for (const auto& h : hosts_) {
      if (h->nat_ == nat && h->ip_ == dst.address()) {
        if (crossLocked(h->down_, data.size(), t)) {
          scheduleLocked({t, 0, h, s, dst, {data.begin(), data.end()}});
        }
        return;
      }
    }
    uint16_t port = nat->outboundLocked(src, dst, now);
    // Port 0 means the NAT had no free port.
    if (port == 0) {
      counters_.unroutable++;
      return;
    }
    s = Endpoint(nat->ip_, port);
    if (!crossLocked(nat->up_, data.size(), t)) return;
  }
  // A destination that is a NAT's public IP passes that NAT's downlink and filter before reaching
  // the host inside. This also handles a host sending to its own NAT's public address.
  for (const auto& n : nats_) {
    if (n->ip_ != dst.address()) continue;
    if (!crossLocked(n->down_, data.size(), t)) return;
    Endpoint inside;
    if (!n->inboundLocked(dst.port(), s, now, inside)) {
      counters_.filtered++;
      return;
    }
    for (const auto& h : hosts_) {
      if (h->nat_ == n && h->ip_ == inside.address()) {
        if (crossLocked(h->down_, data.size(), t)) {
          scheduleLocked({t, 0, h, s, inside, {data.begin(), data.end()}});
        }
        return;
      }
    }
    counters_.unroutable++;
    return;
  }
  // Otherwise only a host with no NAT can own the destination IP.
  for (const auto& h : hosts_) {
    if (!h->nat_ && h->ip_ == dst.address()) {
      if (crossLocked(h->down_, data.size(), t)) {
        scheduleLocked({t, 0, h, s, dst, {data.begin(), data.end()}});
      }
      return;
    }
  }
  counters_.unroutable++;
}

void Network::scheduleLocked(Event ev) {
  // Events are numbered in the order they are scheduled. The timer is rearmed only when the new
  // event is due earlier than the current target; a later one is picked up when onTimer rearms for
  // the earliest remaining event.
  ev.seq = seq_++;
  auto at = ev.at;
  events_.push(std::move(ev));
  if (at < armedFor_) armLocked();
}

void Network::armLocked() {
  if (events_.empty() || closed_) {
    // A target of time_point::max means the timer is disarmed, so the next scheduled event always
    // rearms it.
    armedFor_ = Clock::time_point::max();
    return;
  }
  armedFor_ = events_.top().at;
  timer_.expires_at(armedFor_);
  // expires_at replaces any earlier wait, whose handler then receives an error. The weak capture
  // keeps a destroyed network from being revived.
  timer_.async_wait([w = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;  // re-armed for an earlier event, or closed
    if (auto self = w.lock()) self->onTimer();
  });
}

void Network::onTimer() {
  // Deliveries happen under the lock, so that two timer runs on two threads cannot interleave
  // them; the sockets are let go after it (closing one takes the lock).
  std::vector<std::shared_ptr<Conn>> keep;
  std::lock_guard lk(mu_);
  if (closed_) return;
  auto now = Clock::now();
  // Every event due by now is delivered in queue order before the timer is rearmed.
  while (!events_.empty() && events_.top().at <= now) {
    // top() is const, so the event is moved out through a cast just before pop() discards the
    // element.
    Event ev = std::move(const_cast<Event&>(events_.top()));
    events_.pop();
    std::shared_ptr<Conn> c;
    if (auto h = ev.host.lock()) {
      auto it = h->conns_.find(ev.to.port());
      if (it != h->conns_.end()) c = it->second.conn.lock();
    }
    // The host or the socket on the destination port is gone.
    if (!c) {
      counters_.unroutable++;
      continue;
    }
    if (c->deliver(ev.from, ev.data)) {
      counters_.delivered++;
    } else {
      // A false return from deliver means the socket's queue was full.
      counters_.overflow++;
    }
    keep.push_back(std::move(c));
  }
  armLocked();
}

// ---- Host ----

Host::Host(std::weak_ptr<Network> net, asio::ip::address ip, LinkParams link, std::shared_ptr<NAT> nat)
    : net_(std::move(net)), ip_(ip), nat_(std::move(nat)) {
  // A host's uplink and downlink start with the same parameters.
  up_.params = link;
  down_.params = link;
}

void Host::setLink(LinkParams link) {
  auto net = net_.lock();
  if (!net) return;
  // The parameters are replaced under the network lock, because crossLocked reads them under that
  // lock. busyUntil is kept.
  std::lock_guard lk(net->mu_);
  up_.params = link;
  down_.params = link;
}

Error Host::listenUDP(const Endpoint& local, asio::any_io_executor ex, std::shared_ptr<PacketConn>& out,
                      size_t queueLimit) {
  auto net = net_.lock();
  // Errors read "listen udp <address>: bind: <cause>".
  auto fail = [&](const char* why) { return newError("listen udp " + endpointText(local) + ": bind: " + why); };
  if (!net) return fail("network is down");
  std::shared_ptr<Conn> c;
  // The lambda scopes the lock, so that assigning `out` happens after the lock is released.
  Error err = [&]() -> Error {
  std::lock_guard lk(net->mu_);
  // The address must be unspecified or this host's own IP, and its family must match the host's.
  if (!local.address().is_unspecified() && unmapped(local).address() != ip_) {
    return fail("cannot assign requested address");
  }
  if (local.address().is_v4() != ip_.is_v4()) return fail("cannot assign requested address");
  uint16_t port = local.port();
  auto used = [&](uint16_t p) {
    auto it = conns_.find(p);
    return it != conns_.end() && !it->second.conn.expired();
  };
  if (port == 0) {
    // Scans at most 16384 ports from nextPort_, wrapping from 65535 to 49152. A port counts as
    // free when its entry is missing or its socket has expired. Example: if 65535 is taken, the
    // scan moves on to 49152.
    for (int i = 0; i < 16384 && used(nextPort_); i++) nextPort_ = nextPort_ == 65535 ? 49152 : nextPort_ + 1;
    if (used(nextPort_)) return fail("no free port");
    port = nextPort_;
    nextPort_ = nextPort_ == 65535 ? 49152 : nextPort_ + 1;
  } else if (used(port)) {
    return fail("address already in use");
  }
  c = std::make_shared<Conn>(net_, shared_from_this(), Endpoint(ip_, port), std::move(ex), queueLimit);
  // The entry keeps a raw pointer for the ownership check in close(), and a weak pointer for
  // delivery.
  conns_[port] = {c.get(), c};
  return {};
  }();
  // Outside the lock: the socket `out` held before may close now, and closing takes the lock.
  if (!err) out = std::move(c);
  return err;
}

// ---- NAT ----

NAT::NAT(std::weak_ptr<Network> net, asio::ip::address ip, NATParams p, LinkParams link)
    : net_(std::move(net)), ip_(ip), params_(p), nextPort_(p.firstPort ? p.firstPort : 1024) {
  up_.params = link;
  down_.params = link;
}

size_t NAT::mappings() const {
  auto net = net_.lock();
  if (!net) return 0;
  std::lock_guard lk(net->mu_);
  auto now = Clock::now();
  size_t n = 0;
  // Expired mappings stay in byPort_ until their port is reused, so they are left out of the
  // count.
  for (const auto& [port, m] : byPort_) n += !expiredLocked(m, now);
  return n;
}

bool NAT::expiredLocked(const Mapping& m, Clock::time_point now) const {
  // A lifetime of 0 means mappings never expire. Age is measured from the last outbound datagram
  // only.
  return params_.mappingLifetime.count() > 0 && now - m.lastOut > params_.mappingLifetime;
}

uint16_t NAT::outboundLocked(const Endpoint& inside, const Endpoint& remote, Clock::time_point now) {
  std::string key = endpointText(inside);
  // Except for Symmetric, one mapping per inside endpoint serves every remote. Symmetric adds the
  // remote to the key, so each remote gets its own port.
  if (params_.type == NATType::Symmetric) key += "|" + endpointText(remote);
  auto it = byKey_.find(key);
  if (it != byKey_.end()) {
    Mapping& m = byPort_[it->second];
    // A live mapping is refreshed and learns the new remote for filtering. An expired one is
    // discarded, and a new port is allocated.
    if (!expiredLocked(m, now)) {
      m.lastOut = now;
      if (std::find(m.contacted.begin(), m.contacted.end(), remote) == m.contacted.end()) {
        m.contacted.push_back(remote);
      }
      return m.port;
    }
    byPort_.erase(it->second);
    byKey_.erase(it);
  }
  uint16_t first = params_.firstPort ? params_.firstPort : 1024;
  // Tries each port of [first, 65535] once, round-robin from nextPort_. Example: with first 1024
  // and nextPort_ 65535, the tries go 65535, 1024, 1025 and so on. A port held by an expired
  // mapping is taken over after its key is found by a linear search.
  for (int i = 0; i <= 65535 - first; i++) {
    uint16_t p = nextPort_;
    nextPort_ = nextPort_ == 65535 ? first : uint16_t(nextPort_ + 1);
    auto used = byPort_.find(p);
    if (used != byPort_.end()) {
      if (!expiredLocked(used->second, now)) continue;
      // Reuse an expired mapping's port.
      for (auto k = byKey_.begin(); k != byKey_.end(); ++k) {
        if (k->second == p) {
          byKey_.erase(k);
          break;
        }
      }
      byPort_.erase(used);
    }
    byPort_[p] = Mapping{inside, p, now, {remote}};
    byKey_[key] = p;
    return p;
  }
  // Every port has a live mapping.
  return 0;
}

bool NAT::inboundLocked(uint16_t port, const Endpoint& remote, Clock::time_point now, Endpoint& inside) {
  auto it = byPort_.find(port);
  if (it == byPort_.end() || expiredLocked(it->second, now)) return false;
  const Mapping& m = it->second;
  bool allowed = false;
  switch (params_.type) {
    case NATType::FullCone:
      allowed = true;
      break;
    case NATType::AddressRestricted:
      allowed = std::any_of(m.contacted.begin(), m.contacted.end(),
                            [&](const Endpoint& e) { return e.address() == remote.address(); });
      break;
    case NATType::PortRestricted:
    case NATType::Symmetric:
      allowed = std::find(m.contacted.begin(), m.contacted.end(), remote) != m.contacted.end();
      break;
  }
  if (!allowed) return false;
  inside = m.inside;
  return true;
}

// ---- Bridge ----

Bridge::Bridge(Endpoint at, Endpoint server, asio::any_io_executor ex, BridgeOptions opts)
    : at_(at), server_(server), ex_(std::move(ex)), opts_(std::move(opts)) {
  // The long-term key is derived once. An empty key means messages carrying MESSAGE-INTEGRITY
  // cannot be re-signed.
  if (!opts_.username.empty()) key_ = stun::longTermKey(opts_.username, opts_.realm, opts_.password);
}

Bridge::~Bridge() { close(); }

Error Bridge::create(const std::shared_ptr<Network>& net, const Endpoint& at, const Endpoint& server,
                     asio::any_io_executor ex, std::shared_ptr<Bridge>& out, BridgeOptions opts) {
  auto b = std::shared_ptr<Bridge>(new Bridge(at, server, ex, std::move(opts)));
  // The bridge gets its own virtual host at `at`, using the options' link parameters.
  b->host_ = net->addHost(at.address(), b->opts_.link);
  if (Error e = b->host_->listenUDP(at, ex, b->vconn_)) return e;
  // The receive loop starts only once the bridge is owned by a shared_ptr, because its handler
  // captures weak_from_this().
  b->receiveVirtual(PacketBatch());
  out = std::move(b);
  return {};
}

Bridge::Counters Bridge::counters() const {
  std::lock_guard lk(mu_);
  return counters_;
}

void Bridge::close() {
  std::shared_ptr<PacketConn> v;
  std::unordered_map<Endpoint, std::shared_ptr<PacketConn>, EndpointHash> cs;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    // The sockets are moved out under the lock and closed after it is released. closed_ stops both
    // receive loops at their next completion.
    v = std::move(vconn_);
    cs.swap(clients_);
  }
  if (v) v->close();
  for (auto& [ep, c] : cs) c->close();
}

void Bridge::receiveVirtual(PacketBatch b) {
  std::shared_ptr<PacketConn> v;
  {
    std::lock_guard lk(mu_);
    v = vconn_;
  }
  if (!v) return;
  v->asyncReceive(std::move(b), [w = weak_from_this()](Error err, PacketBatch b) {
    auto self = w.lock();
    if (err || !self) return;
    // Datagrams grouped by source, each source's in order, to its real socket.
    std::vector<std::pair<std::shared_ptr<PacketConn>, PacketBatch>> out;
    std::vector<std::pair<std::shared_ptr<PacketConn>, Endpoint>> opened;
    {
      std::lock_guard lk(self->mu_);
      if (self->closed_) return;
      for (size_t i = 0; i < b.size(); i++) {
        const Endpoint& from = b.addr(i);
        auto it = self->clients_.find(from);
        if (it == self->clients_.end()) {
          std::shared_ptr<UDPConn> c;
          UDPOptions o;
          o.gro = false;
          o.gso = false;
          o.socketBuffer = 1 << 20;
          // Each virtual source gets its own real socket, bound to the server's address on a
          // kernel-chosen port. When maxClients is reached or the bind fails, the datagram is
          // dropped and counted.
          if (self->clients_.size() >= self->opts_.maxClients ||
              UDPConn::listen(self->ex_, Endpoint(self->server_.address(), 0), c, o)) {
            self->counters_.dropped++;
            continue;
          }
          self->counters_.clients++;
          it = self->clients_.emplace(from, c).first;
          opened.emplace_back(c, from);
        }
        auto k = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == it->second; });
        if (k == out.end()) {
          out.emplace_back(it->second, PacketBatch());
          k = out.end() - 1;
        }
        // Each datagram is addressed to the server, and each socket's datagrams keep their arrival
        // order.
        k->second.add(self->server_, b.data(i));
        self->counters_.toServer++;
      }
    }
    // A real receive loop starts for each client socket opened in this batch.
    for (auto& [c, from] : opened) self->receiveReal(c, from, PacketBatch());
    for (auto& [c, batch] : out) c->asyncSend(std::move(batch), nullptr);
    // Reposts the virtual receive with the same buffer.
    self->receiveVirtual(std::move(b));
  });
}

void Bridge::receiveReal(const std::shared_ptr<PacketConn>& c, const Endpoint& client, PacketBatch b) {
  c->asyncReceive(std::move(b), [w = weak_from_this(), wc = std::weak_ptr<PacketConn>(c), client](Error err,
                                                                                                  PacketBatch b) {
    auto self = w.lock();
    auto c = wc.lock();
    // A receive error, or the bridge or socket being gone, ends this client's loop.
    if (err || !self || !c) return;
    PacketBatch back;
    std::vector<uint8_t> tmp;
    uint64_t dropped = 0, rewritten = 0;
    for (size_t i = 0; i < b.size(); i++) {
      // Only datagrams from the server, compared after unmapped(), are relayed; all others are
      // counted as dropped.
      if (unmapped(b.addr(i)) != self->server_) {
        dropped++;
        continue;
      }
      if (self->rewrite(b.data(i), client, tmp)) {
        rewritten++;
        back.add(client, tmp);
      } else {
        back.add(client, b.data(i));
      }
    }
    std::shared_ptr<PacketConn> v;
    {
      std::lock_guard lk(self->mu_);
      // After close, replies are neither counted nor sent.
      if (self->closed_) return;
      v = self->vconn_;
      self->counters_.dropped += dropped;
      self->counters_.rewritten += rewritten;
      self->counters_.fromServer += back.size();
    }
    // Replies go out from the bridge's virtual socket to the client's virtual endpoint.
    if (!back.empty()) v->asyncSend(std::move(back), nullptr);
    self->receiveReal(c, client, std::move(b));
  });
}

// Returns false, leaving the caller to relay the bytes unchanged, in several cases: non-STUN data,
// messages that fail to parse, messages without a mapped address, messages with
// MESSAGE-INTEGRITY-SHA256, and messages with MESSAGE-INTEGRITY when there is no key.
bool Bridge::rewrite(std::span<const uint8_t> in, const Endpoint& client, std::vector<uint8_t>& out) const {
  if (!stun::isMessage(in)) return false;
  stun::Message m;
  if (stun::Message::parse(in, m)) return false;
  if (!m.has(stun::attr::XorMappedAddress) && !m.has(stun::attr::MappedAddress)) return false;
  bool integrity = m.has(stun::attr::MessageIntegrity), sha256 = m.has(stun::attr::MessageIntegritySHA256);
  // Only a message the bridge can sign again is changed; a stale signature would fail the check.
  if (sha256 || (integrity && key_.empty())) return false;
  // Rebuilds the message with the same method, class and transaction id. Old integrity and
  // fingerprint attributes are dropped, and both mapped addresses are replaced with the client's
  // virtual endpoint.
  stun::Builder nb(m.method(), m.cls(), m.transactionID());
  for (const auto& a : m.attributes()) {
    switch (a.type) {
      case stun::attr::MessageIntegrity:
      case stun::attr::Fingerprint:
        break;
      case stun::attr::XorMappedAddress:
        nb.addXorMappedAddress(client);
        break;
      case stun::attr::MappedAddress:
        nb.addMappedAddress(client);
        break;
      default:
        // The attribute value starts after its 4-byte header of type and length.
        nb.add(a.type, stun::Bytes(m.raw().data() + a.offset + 4, a.length));
    }
  }
  // Integrity is added before the fingerprint, because STUN requires FINGERPRINT to come last.
  if (integrity) nb.addMessageIntegrity(key_);
  if (m.hasFingerprint()) nb.addFingerprint();
  out = nb.take();
  return true;
}

}  // namespace vc::rtc::ice::vnet
