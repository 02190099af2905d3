// The IceTransport on our own agent.
//
// Threads and locks:
//  - the agent runs on the process's ICE I/O thread (one io_context for every transport); its
//    callbacks run there, in the order it produced them. Each one only appends an event to
//    events_ (under evMu_) and, when the queue was empty, posts one drain to the loop thread,
//    so a burst of datagrams costs one hand-over, and candidates, state, pair and data keep
//    the agent's order;
//  - the drain runs on the loop thread and calls the owner's callbacks, checking closed_
//    before each one (a callback may close the transport), so no callback runs once close()
//    has returned;
//  - the agent is made lazily (see ensureAgentLocked) under mu_; sendDatagrams takes a
//    reference of its own under mu_ so that close() can drop it at any time. Neither lock is
//    held while calling the owner's callbacks.
#include "rtc/ice_transport_own.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "rtc/ice/agent.h"
#include "rtc/ice/net.h"
#include "rtc/loop.h"

namespace vc::rtc {

namespace {

namespace asio = boost::asio;

// The I/O thread every own transport's sockets and agent run on; it lives for the whole
// process, as the loop does.
class IceIO {
 public:
  static IceIO& get() {
    static IceIO* io = new IceIO();
    return *io;
  }
  asio::any_io_executor executor() { return ctx_.get_executor(); }

 private:
  IceIO() : guard_(asio::make_work_guard(ctx_)), thread_([this] { ctx_.run(); }) { thread_.detach(); }
  asio::io_context ctx_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

}  // namespace

asio::any_io_executor iceIOExecutor() { return IceIO::get().executor(); }

namespace {

CandidateType fromAgentType(ice::CandidateType t) {
  switch (t) {
    case ice::CandidateType::ServerReflexive: return CandidateType::Srflx;
    case ice::CandidateType::PeerReflexive: return CandidateType::Prflx;
    case ice::CandidateType::Relay: return CandidateType::Relay;
    default: return CandidateType::Host;
  }
}

IceCandidate fromAgent(const ice::Candidate& c, const std::string& ufrag) {
  IceCandidate ic;
  ic.foundation = c.foundation;
  ic.component = c.component;
  ic.protocol = "udp";
  ic.priority = c.priority;
  ic.address = ice::unmapped(c.addr).address().to_string();
  ic.port = c.addr.port();
  ic.type = fromAgentType(c.type);
  if (ic.type != CandidateType::Host) {
    ic.relatedAddress = c.related.address().to_string();
    ic.relatedPort = c.related.port();
  }
  ic.ufrag = ufrag;
  return ic;
}

CandidateInfo infoFromAgent(const ice::Candidate& c) {
  CandidateInfo i;
  i.type = fromAgentType(c.type);
  i.protocol = "udp";
  i.address = ice::unmapped(c.addr).address().to_string();
  i.port = c.addr.port();
  return i;
}

// The scheme of an ICE server URL, lower-cased ("" when there is no colon).
std::string schemeOf(const std::string& url) {
  auto c = url.find(':');
  return c == std::string::npos ? "" : toLower(url.substr(0, c));
}

// The local addresses to gather on, with the same rules as the libnice transport: loopback
// only when the settings ask for it, no IPv6 link-local (it needs a scope), the families the
// network types allow, the settings' filter.
std::vector<asio::ip::address> localAddresses(ice::Net& net, const Settings& st) {
  bool v4 = false, v6 = false;
  for (auto t : st.networkTypes) {
    v4 |= t == NetworkType::UDP4;
    v6 |= t == NetworkType::UDP6;
  }
  std::vector<asio::ip::address> keep;
  for (auto& a : net.localAddresses()) {
    if (st.loopbackOnly ? !a.is_loopback() : a.is_loopback() && !st.includeLoopback) continue;
    if (a.is_v4()) {
      if (!v4) continue;
      auto b = a.to_v4().to_bytes();
      if (st.ipFilter && !st.ipFilter(std::span<const uint8_t>(b.data(), b.size()))) continue;
    } else {
      if (!v6 || a.to_v6().is_link_local() || a.to_v6().is_v4_mapped()) continue;
      auto b = a.to_v6().to_bytes();
      if (st.ipFilter && !st.ipFilter(std::span<const uint8_t>(b.data(), b.size()))) continue;
    }
    if (std::find(keep.begin(), keep.end(), a) == keep.end()) keep.push_back(a);
  }
  return keep;
}

class OwnTransport final : public IceTransport, public std::enable_shared_from_this<OwnTransport> {
 public:
  OwnTransport(IceTransportCallbacks cb, const Settings& st, Loop& loop)
      : cb_(std::move(cb)), loop_(loop), ufrag_(ice::randomIceString(8)), pwd_(ice::randomIceString(24)) {
    cfg_.executor = iceIOExecutor();
    cfg_.keepaliveInterval = std::chrono::duration_cast<std::chrono::milliseconds>(st.iceKeepaliveInterval);
    cfg_.disconnectedTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(st.iceDisconnectedTimeout);
    auto further = st.iceFailedTimeout - st.iceDisconnectedTimeout;
    if (further < std::chrono::seconds(1)) further = std::chrono::seconds(1);
    cfg_.failedTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(further);
  }
  ~OwnTransport() override {
    if (!closeDone_.load()) close();
  }

  Error init(const Configuration& config, const Settings& st);

  std::pair<std::string, std::string> localCredentials() override {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return {};
    if (agent_) return agent_->localCredentials();
    return {ufrag_, pwd_};
  }
  void setControlling(bool controlling) override {
    // The role is fixed when the agent is made (on the first gather or remote input, which
    // the peer connection calls after this); later, the tie-breaker settles a conflict.
    std::lock_guard<std::mutex> l(mu_);
    cfg_.controlling = controlling;
  }
  void gather() override {
    std::shared_ptr<ice::Agent> a;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_ || gathered_) return;
      gathered_ = true;
      a = ensureAgentLocked();
    }
    a->gather();
  }
  bool restart() override {
    std::shared_ptr<ice::Agent> a;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return false;
      if (!agent_) {
        ufrag_ = ice::randomIceString(8);
        pwd_ = ice::randomIceString(24);
        return true;
      }
      a = agent_;
    }
    a->restart();
    return true;
  }
  void reportCandidatesAgain() override;
  bool setRemoteCredentials(const std::string& ufrag, const std::string& pwd, bool restartFirst) override {
    std::shared_ptr<ice::Agent> a;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return false;
      if (restartFirst && !agent_) {
        ufrag_ = ice::randomIceString(8);
        pwd_ = ice::randomIceString(24);
        restartFirst = false;
      }
      a = ensureAgentLocked();
    }
    if (restartFirst) a->restart();
    return !a->setRemoteCredentials(ufrag, pwd);
  }
  Error addRemoteCandidate(const IceCandidate& c) override;
  void remoteGatheringDone() override {
    std::shared_ptr<ice::Agent> a;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return;
      a = ensureAgentLocked();
    }
    a->remoteGatheringDone();
  }
  void sendDatagrams(std::span<const std::vector<uint8_t>> batch) override {
    std::shared_ptr<ice::Agent> a;
    {
      std::lock_guard<std::mutex> l(mu_);
      a = agent_;
    }
    if (a) a->send(batch);
  }
  void close() override;

 private:
  struct Gathered {};
  struct StateEvent {
    ice::AgentState state;
  };
  struct PairEvent {
    CandidatePair pair;
  };
  struct DataEvent {  // a datagram in data_
    size_t offset = 0, size = 0;
  };
  using Event = std::variant<IceCandidate, Gathered, StateEvent, PairEvent, DataEvent>;

  std::shared_ptr<ice::Agent> ensureAgentLocked();
  void push(Event e);
  void pushData(std::span<const uint8_t> d);
  void postDrain();
  void drain();

  const IceTransportCallbacks cb_;
  Loop& loop_;

  std::mutex mu_;
  ice::AgentConfig cfg_;  // until the agent is made (its conns are handed over then)
  std::shared_ptr<ice::Agent> agent_;
  std::string ufrag_, pwd_;  // the credentials the agent will start with
  bool gathered_ = false;
  bool closed_ = false;

  std::mutex evMu_;
  std::deque<Event> events_;
  std::vector<uint8_t> data_;   // the queued datagrams' bytes, back to back
  std::vector<uint8_t> spare_;  // the drain's, handed back to keep its capacity
  bool evClosed_ = false;

  // The loop thread's.
  bool loopClosed_ = false;
  std::optional<CandidatePair> pair_;
  std::atomic<bool> closeDone_{false};
};

Error OwnTransport::init(const Configuration& config, const Settings& st) {
  for (auto& s : config.iceServers) {
    for (auto& url : s.urls) {
      std::string scheme = schemeOf(url);
      if (scheme == "stun") continue;  // accepted; no server-reflexive candidates yet
      // No TLS to ICE servers, as with the libnice transport (and in the same words).
      if (scheme == "turns" || scheme == "stuns")
        return errorf("ice server: %q: %s: (TLS to the server) is not supported; use turn: or stun:", url, scheme);
      if (scheme == "turn")
        return errorf("ice server: %q: turn: not supported by the own ICE transport (no relay candidates yet)", url);
      return errorf("ice server: unsupported scheme in %q", url);
    }
  }
  if (config.iceTransportPolicy == IceTransportPolicy::Relay)
    return newError("ice: relay-only policy: the own ICE transport has no relay candidates");
  bool udp = false;
  for (auto t : st.networkTypes) udp |= t == NetworkType::UDP4 || t == NetworkType::UDP6;
  if (!udp) return newError("ice: the own ICE transport gathers over UDP only; the settings allow no UDP network");
  if (st.udpMux || st.tcpMux) return newError("ice: shared engine sockets are not implemented");
  // The machine's network keeps an idle connection small: its sockets' receive storage is
  // zero-filled, so it is resident from the first datagram on, and it holds two GRO slots
  // (128 KiB, up to about 90 coalesced datagrams a call) instead of the default sixteen.
  std::shared_ptr<ice::Net> net = st.net ? st.net : ice::systemNet();
  for (auto& a : localAddresses(*net, st)) {
    std::shared_ptr<ice::PacketConn> conn;
    if (Error e = net->listenUDP(ice::Endpoint(a, 0), cfg_.executor, conn)) continue;  // address gone
    cfg_.conns.push_back(conn);
  }
  return {};
}

std::shared_ptr<ice::Agent> OwnTransport::ensureAgentLocked() {
  if (agent_) return agent_;
  cfg_.ufrag = ufrag_;
  cfg_.pwd = pwd_;
  std::weak_ptr<OwnTransport> w = weak_from_this();
  ice::AgentCallbacks acb;
  acb.onCandidate = [w](const ice::Candidate& c) {
    auto t = w.lock();
    if (!t) return;
    std::string ufrag = t->localCredentials().first;
    t->push(fromAgent(c, ufrag));
  };
  acb.onGatheringDone = [w] {
    if (auto t = w.lock()) t->push(Gathered{});
  };
  acb.onStateChange = [w](ice::AgentState s) {
    if (auto t = w.lock()) t->push(StateEvent{s});
  };
  acb.onSelectedPair = [w](const ice::Candidate& l, const ice::Candidate& r) {
    if (auto t = w.lock()) t->push(PairEvent{CandidatePair{infoFromAgent(l), infoFromAgent(r)}});
  };
  acb.onData = [w](std::span<const uint8_t> d) {
    if (auto t = w.lock()) t->pushData(d);
  };
  agent_ = ice::Agent::create(std::move(cfg_), std::move(acb));
  cfg_ = {};
  return agent_;
}

void OwnTransport::push(Event e) {
  {
    std::lock_guard<std::mutex> l(evMu_);
    if (evClosed_) return;
    bool first = events_.empty();
    events_.push_back(std::move(e));
    if (!first) return;
  }
  postDrain();
}

void OwnTransport::pushData(std::span<const uint8_t> d) {
  {
    std::lock_guard<std::mutex> l(evMu_);
    if (evClosed_) return;
    bool first = events_.empty();
    events_.push_back(DataEvent{data_.size(), d.size()});
    data_.insert(data_.end(), d.begin(), d.end());
    if (!first) return;
  }
  postDrain();
}

void OwnTransport::postDrain() {
  std::weak_ptr<OwnTransport> w = weak_from_this();
  loop_.post([w] {
    if (auto t = w.lock()) t->drain();
  });
}

void OwnTransport::drain() {
  std::deque<Event> evs;
  std::vector<uint8_t> data;
  {
    std::lock_guard<std::mutex> l(evMu_);
    evs.swap(events_);
    data.swap(data_);
    data_.swap(spare_);
  }
  // The drained bytes' storage goes back for the next burst.
  struct GiveBack {
    OwnTransport* t;
    std::vector<uint8_t>& d;
    ~GiveBack() {
      d.clear();
      std::lock_guard<std::mutex> l(t->evMu_);
      if (t->spare_.capacity() < d.capacity()) t->spare_.swap(d);
    }
  } giveBack{this, data};
  for (auto& e : evs) {
    if (loopClosed_) return;
    if (auto* c = std::get_if<IceCandidate>(&e)) {
      if (cb_.onCandidate) cb_.onCandidate(std::move(*c));
    } else if (std::holds_alternative<Gathered>(e)) {
      if (cb_.onGatheringDone) cb_.onGatheringDone();
    } else if (auto* s = std::get_if<StateEvent>(&e)) {
      IceTransportState st;
      switch (s->state) {
        case ice::AgentState::New: st = IceTransportState::New; break;
        case ice::AgentState::Checking: st = IceTransportState::Checking; break;
        case ice::AgentState::Connected: st = IceTransportState::Connected; break;
        case ice::AgentState::Failed: st = IceTransportState::Failed; break;
        default: continue;  // silence is the peer connection's to judge; closed is ours
      }
      if (cb_.onStateChange) cb_.onStateChange(st, st == IceTransportState::Connected ? pair_ : std::nullopt);
    } else if (auto* p = std::get_if<PairEvent>(&e)) {
      pair_ = p->pair;
      if (cb_.onSelectedPair) cb_.onSelectedPair(p->pair);
    } else if (auto* d = std::get_if<DataEvent>(&e)) {
      if (cb_.onDatagram) cb_.onDatagram(data.data() + d->offset, d->size);
    }
  }
}

void OwnTransport::reportCandidatesAgain() {
  std::shared_ptr<ice::Agent> a;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
    a = agent_;
  }
  if (!a) {
    push(Gathered{});
    return;
  }
  std::string ufrag = a->localCredentials().first;
  for (auto& c : a->localCandidates()) push(fromAgent(c, ufrag));
  push(Gathered{});
}

Error OwnTransport::addRemoteCandidate(const IceCandidate& c) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(c.address, ec);
  if (ec) return errorf("ice candidate: address %q is not an IP address", c.address);
  if (c.protocol != "udp")
    return errorf("ice candidate: %s candidates are not supported by the own ICE transport", c.protocol);
  if (c.port == 0) return newError("ice candidate: port 0");
  if (c.type == CandidateType::Relay)
    return newError("ice candidate: relay candidates are not supported by the own ICE transport");
  ice::Candidate ac;
  switch (c.type) {
    case CandidateType::Srflx: ac.type = ice::CandidateType::ServerReflexive; break;
    case CandidateType::Prflx: ac.type = ice::CandidateType::PeerReflexive; break;
    default: ac.type = ice::CandidateType::Host; break;
  }
  ac.addr = ice::Endpoint(addr, c.port);
  ac.priority = c.priority;
  ac.foundation = c.foundation;
  ac.component = c.component;
  if (!c.relatedAddress.empty()) {
    auto rel = asio::ip::make_address(c.relatedAddress, ec);
    if (!ec) ac.related = ice::Endpoint(rel, c.relatedPort);
  }
  std::shared_ptr<ice::Agent> a;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return errConnectionClosed();
    a = ensureAgentLocked();
  }
  if (Error e = a->addRemoteCandidate(ac)) return errorf("ice candidate: refused by the ice agent: %w", e);
  return {};
}

void OwnTransport::close() {
  std::shared_ptr<ice::Agent> a;
  std::vector<std::shared_ptr<ice::PacketConn>> conns;
  {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    a = std::move(agent_);
    agent_.reset();
    conns = std::move(cfg_.conns);
    cfg_.conns.clear();
  }
  {
    std::lock_guard<std::mutex> l(evMu_);
    evClosed_ = true;
    events_.clear();
  }
  if (a) a->close();
  for (auto& c : conns) c->close();
  // A drain already running on the loop thread finishes before this returns.
  loop_.runSync([&] { loopClosed_ = true; });
  closeDone_.store(true);
}

}  // namespace

std::pair<std::shared_ptr<IceTransport>, Error> createOwnIceTransport(const Configuration& config,
                                                                      const Settings& settings,
                                                                      IceTransportCallbacks cb, Loop& loop) {
  auto t = std::make_shared<OwnTransport>(std::move(cb), settings, loop);
  if (Error e = t->init(config, settings)) {
    t->close();
    return {nullptr, e};
  }
  return {t, {}};
}

}  // namespace vc::rtc
