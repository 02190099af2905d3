#include "rtc/ice/agent.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

#include <boost/asio/post.hpp>
#include <openssl/rand.h>

namespace vc::rtc::ice {

namespace {

// The data datagrams of the batch being received, per thread (a receive's completion fills and
// uses it before it returns; onData may not receive on the same thread meanwhile).
std::vector<size_t>& dataScratch() {
  thread_local std::vector<size_t> v;
  return v;
}

// A fresh transaction id from the CSPRNG, drawn a batch at a time per thread: one RAND_bytes
// call costs about as much as the rest of a consent check on an idle thread, whose caches
// are cold.
stun::TransactionID newTransactionID() {
  constexpr size_t kBatch = 64;
  thread_local std::array<uint8_t, kBatch * sizeof(stun::TransactionID)> pool;
  thread_local size_t used = pool.size();
  if (used == pool.size()) {
    if (RAND_bytes(pool.data(), int(pool.size())) != 1) return stun::newTransactionID();
    used = 0;
  }
  stun::TransactionID t;
  std::memcpy(t.data(), pool.data() + used, t.size());
  std::memset(pool.data() + used, 0, t.size());  // an id is never handed out twice
  used += t.size();
  return t;
}

}  // namespace

namespace asio = boost::asio;
using namespace std::chrono_literals;

const Error errAgentClosed = newError("ice agent: closed");
const Error errNoSelectedPair = newError("ice agent: no selected pair");
const Error errConsentLost = newError("ice agent: consent lost");
const Error errTooManyCandidates = newError("ice agent: too many remote candidates");
const Error errBadCandidate = newError("ice agent: remote candidate needs an address and a port");
const Error errBadCredentials = newError("ice agent: remote ufrag and password must not be empty");

const char* toString(CandidateType t) {
  switch (t) {
    case CandidateType::Host: return "host";
    case CandidateType::ServerReflexive: return "srflx";
    case CandidateType::PeerReflexive: return "prflx";
    case CandidateType::Relay: return "relay";
  }
  return "?";
}

const char* toString(TcpType t) {
  switch (t) {
    case TcpType::None: return "";
    case TcpType::Active: return "active";
    case TcpType::Passive: return "passive";
    case TcpType::SimultaneousOpen: return "so";
  }
  return "?";
}

const char* toString(AgentState s) {
  switch (s) {
    case AgentState::New: return "new";
    case AgentState::Checking: return "checking";
    case AgentState::Connected: return "connected";
    case AgentState::Disconnected: return "disconnected";
    case AgentState::Failed: return "failed";
    case AgentState::Closed: return "closed";
  }
  return "?";
}

uint32_t candidatePriority(CandidateType type, uint16_t localPreference, uint16_t component) {
  uint32_t typePref = 0;
  switch (type) {
    case CandidateType::Host: typePref = 126; break;
    case CandidateType::PeerReflexive: typePref = 110; break;
    case CandidateType::ServerReflexive: typePref = 100; break;
    case CandidateType::Relay: typePref = 0; break;
  }
  return (typePref << 24) + (uint32_t(localPreference) << 8) + (256 - std::min<uint32_t>(component, 256));
}

uint64_t pairPriority(uint32_t g, uint32_t d) {
  return (uint64_t(std::min(g, d)) << 32) + 2 * uint64_t(std::max(g, d)) + (g > d ? 1 : 0);
}

std::string randomIceString(size_t n) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> r(n);
  RAND_bytes(r.data(), int(n));
  std::string s(n, 'A');
  for (size_t i = 0; i < n; i++) s[i] = kChars[r[i] & 63];
  return s;
}

namespace {

uint64_t randomU64() {
  uint64_t v = 0;
  RAND_bytes(reinterpret_cast<uint8_t*>(&v), sizeof v);
  return v;
}

std::string foundationOf(char kind, const Endpoint& base) {
  return std::string(1, kind) + std::to_string(std::hash<std::string>()(base.address().to_string()) % 1000000007u);
}

// Foundations of candidates learnt from a server: the base address and the server's address and
// transport (RFC 8445 5.1.1.3).
std::string foundationOf(char kind, const Endpoint& base, const Endpoint& server, bool tcp) {
  std::string key = base.address().to_string() + "|" + server.address().to_string() + (tcp ? "|t" : "|u");
  return std::string(1, kind) + std::to_string(std::hash<std::string>()(key) % 1000000007u);
}

// STUN servers: RFC 8489 timing (500 ms doubling, seven requests), within gatherTimeout.
constexpr auto kServerRto = std::chrono::milliseconds(500);
constexpr int kServerTries = 7;

// Local preference of a TCP host candidate (RFC 6544 4.2): the direction in the top three bits
// (active 6, passive 4, simultaneous-open 2), below UDP host candidates' 65535 - n.
uint16_t tcpLocalPreference(TcpType t, size_t addressIndex) {
  uint16_t dir = t == TcpType::Active ? 6 : t == TcpType::Passive ? 4 : 2;
  return uint16_t(dir * 8192 + (8191 - std::min<size_t>(addressIndex, 8191)));
}

}  // namespace

std::shared_ptr<Agent> Agent::create(AgentConfig config, AgentCallbacks cb) {
  std::shared_ptr<Agent> a(new Agent(std::move(config), std::move(cb)));
  a->start();
  return a;
}

Agent::Agent(AgentConfig config, AgentCallbacks cb)
    : cfg_(std::move(config)),
      cb_(std::move(cb)),
      timerStrand_(asio::make_strand(cfg_.executor)),
      timer_(timerStrand_),
      rng_(randomU64()),
      controlling_(cfg_.controlling),
      tieBreaker_(cfg_.tieBreaker ? *cfg_.tieBreaker : randomU64()),
      ufrag_(cfg_.ufrag.empty() ? randomIceString(8) : cfg_.ufrag),
      pwd_(cfg_.pwd.empty() ? randomIceString(24) : cfg_.pwd) {
  if (cfg_.ta <= 0ms) cfg_.ta = 50ms;
  if (cfg_.checkRto <= 0ms) cfg_.checkRto = 250ms;
  if (cfg_.maxCheckAttempts < 1) cfg_.maxCheckAttempts = 7;
  if (cfg_.disconnectedTimeout <= 0ms) cfg_.disconnectedTimeout = 5s;
  if (cfg_.failedTimeout <= 0ms) cfg_.failedTimeout = 15s;
  if (cfg_.keepaliveInterval <= 0ms) cfg_.keepaliveInterval = 2s;
  if (cfg_.consentInterval <= 0ms) cfg_.consentInterval = 5s;
  if (cfg_.gatherTimeout <= 0ms) cfg_.gatherTimeout = 5s;
  for (size_t i = 0; i < cfg_.conns.size(); i++) {
    conns_.push_back(cfg_.conns[i]);
    quiet_.push_back(true);
    inline_.push_back(cfg_.conns[i]->executor() == cfg_.executor);
    if (cfg_.relayOnly) continue;  // the socket stays, silent: nothing is offered or answered on it
    Candidate c;
    c.type = CandidateType::Host;
    c.addr = unmapped(cfg_.conns[i]->localAddr());
    c.priority = candidatePriority(CandidateType::Host, uint16_t(65535 - std::min<size_t>(i, 65535)));
    c.foundation = foundationOf('h', c.addr);
    c.related = c.addr;
    addLocalLocked(c, i);
  }
  if (cfg_.tcp.conn) {
    tcpConn_ = conns_.size();
    conns_.push_back(cfg_.tcp.conn);
    quiet_.push_back(true);
    inline_.push_back(cfg_.tcp.conn->executor() == cfg_.executor);
    for (size_t i = 0; i < cfg_.tcp.addresses.size() && !cfg_.relayOnly; i++) {
      Candidate c;
      c.type = CandidateType::Host;
      c.tcp = true;
      c.foundation = foundationOf('t', Endpoint(cfg_.tcp.addresses[i], 0));
      auto add = [&](TcpType t, uint16_t port) {
        c.tcpType = t;
        c.addr = unmapped(Endpoint(cfg_.tcp.addresses[i], port));
        c.related = c.addr;
        c.priority = candidatePriority(CandidateType::Host, tcpLocalPreference(t, i));
        addLocalLocked(c, *tcpConn_);
      };
      if (cfg_.tcp.passivePort) add(TcpType::Passive, cfg_.tcp.passivePort);
      if (cfg_.tcp.active) add(TcpType::Active, 9);
    }
  }
  turnPending_.assign(cfg_.turnServers.size(), true);
  allocating_ = cfg_.turnServers.size();
}

void Agent::addLocalLocked(const Candidate& c, size_t conn) {
  locals_.push_back(c);
  localInfo_.push_back(LocalInfo{conn});
  if (c.type != CandidateType::ServerReflexive) quiet_[conn] = false;
  if (reporting_ && !gatherFinished_ && cb_.onCandidate) postLocked([f = cb_.onCandidate, c] { f(c); });
}

Agent::~Agent() { close(); }

void Agent::start() {
  std::vector<std::shared_ptr<PacketConn>> conns;
  Out out;
  {
    std::lock_guard lk(mu_);
    conns = conns_;
    auto now = Clock::now();
    gatherDeadline_ = now + cfg_.gatherTimeout;
    lastNews_ = now;
    if (!cfg_.relayOnly) {
      for (size_t i = 0; i < cfg_.conns.size(); i++) {
        bool v4 = unmapped(conns_[i]->localAddr()).address().is_v4();
        for (const auto& server : cfg_.stunServers) {
          if (unmapped(server).address().is_v4() != v4) continue;
          ServerTx t{i, unmapped(server), 0, kServerRto, now};
          auto tid = newTransactionID();
          sendServerTxLocked(tid, serverTx_[tid] = t, now, out);
        }
      }
    }
    finishGatherLocked();
  }
  for (size_t i = 0; i < conns.size(); i++) receive(i, conns[i], PacketBatch());
  flush(out);
  for (size_t k = 0; k < cfg_.turnServers.size(); k++) {
    TurnConn::allocate(cfg_.executor, cfg_.turnServers[k],
                       [weak = weak_from_this(), k](Error err, std::shared_ptr<TurnConn> c) {
                         if (auto self = weak.lock())
                           self->onAllocated(k, err, std::move(c));
                         else if (c)
                           c->close();
                       });
  }
  asio::post(timerStrand_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->armTimer(self->cfg_.ta);
  });
}

void Agent::sendLocked(size_t conn, const Endpoint& to, std::vector<uint8_t> bytes, Out& out) {
  out.sends.push_back({conns_[conn], {to, std::move(bytes)}});
}

void Agent::sendServerTxLocked(const stun::TransactionID& tid, ServerTx& t, Clock::time_point now, Out& out) {
  if (t.attempts > 0) t.rto *= 2;
  t.attempts++;
  t.nextSend = now + t.rto;
  stun::Builder b(stun::kBinding, stun::Class::Request, tid);
  b.addFingerprint();
  sendLocked(t.conn, t.server, b.take(), out);
}

void Agent::serverFailedLocked(const Endpoint& server, const Error& err) {
  if (cb_.onGatheringError) postLocked([f = cb_.onGatheringError, server, err] { f(server, err); });
}

void Agent::finishGatherLocked() {
  if (gatherFinished_ || !serverTx_.empty() ||
      std::any_of(turnPending_.begin(), turnPending_.end(), [](bool b) { return b; }))
    return;
  gatherFinished_ = true;
  if (doneOwed_ && cb_.onGatheringDone) postLocked([f = cb_.onGatheringDone] { f(); });
  doneOwed_ = false;
}

void Agent::handleServerResponseLocked(size_t conn, const Endpoint& from, const stun::Message& m) {
  auto it = serverTx_.find(m.transactionID());
  ServerTx t = it->second;
  if (t.conn != conn || t.server != from) {
    stats_.stunDropped++;
    return;
  }
  serverTx_.erase(it);
  Endpoint mapped;
  if (m.cls() == stun::Class::Error || m.xorMappedAddress(mapped)) {
    int code = 0;
    std::string reason;
    m.errorCode(code, reason);
    stats_.stunServerFailures++;
    serverFailedLocked(t.server, newError("ice agent: STUN server " + t.server.address().to_string() + ":" +
                                          std::to_string(t.server.port()) + " answered " +
                                          (code ? std::to_string(code) + " " + reason : "without an address")));
  } else {
    mapped = unmapped(mapped);
    // A mapped address that is one of our own (no NAT on the way) or known already adds nothing.
    bool known = std::any_of(locals_.begin(), locals_.end(), [&](const Candidate& c) { return !c.tcp && c.addr == mapped; }) ||
                 std::any_of(conns_.begin(), conns_.begin() + long(cfg_.conns.size()),
                             [&](const auto& c) { return unmapped(c->localAddr()) == mapped; });
    if (!known) {
      Candidate c;
      c.type = CandidateType::ServerReflexive;
      c.addr = mapped;
      c.related = unmapped(conns_[conn]->localAddr());
      c.priority = candidatePriority(CandidateType::ServerReflexive, uint16_t(65535 - std::min<size_t>(conn, 65535)));
      c.foundation = foundationOf('s', c.related, t.server, false);
      addLocalLocked(c, conn);
    }
  }
  finishGatherLocked();
}

void Agent::onAllocated(size_t k, Error err, std::shared_ptr<TurnConn> tc) {
  Out out;
  {
    std::lock_guard lk(mu_);
    const TurnConfig& tcfg = cfg_.turnServers[k];
    if (allocating_) allocating_--;
    if (closed_) {
      if (tc) out.close.push_back(tc);
    } else if (err || !tc) {
      stats_.turnFailures++;
      serverFailedLocked(tcfg.server, err ? err : newError("ice agent: TURN allocation failed"));
    } else {
      size_t conn = conns_.size();
      conns_.push_back(tc);
      quiet_.push_back(true);
      inline_.push_back(tc->executor() == cfg_.executor);
      Candidate c;
      c.type = CandidateType::Relay;
      c.addr = unmapped(tc->relayedAddr());
      c.related = unmapped(tc->mappedAddr());
      c.priority = candidatePriority(CandidateType::Relay, uint16_t(65535 - std::min<size_t>(k, 65535)));
      c.foundation = foundationOf('r', c.related, tcfg.server, tcfg.transport == TurnTransport::TCP);
      addLocalLocked(c, conn);
      // A late allocation (after gatherTimeout) is not offered but still checks from its address.
      for (size_t r = 0; r < remotes_.size(); r++)
        if (pairableLocked(locals_.size() - 1, r)) addPairLocked(locals_.size() - 1, r);
      out.receive.push_back({conn, tc});
      lastNews_ = Clock::now();
      wakeLocked();
    }
    if (turnPending_[k]) {
      turnPending_[k] = false;
      finishGatherLocked();
    }
  }
  for (auto& [i, c] : out.receive) receive(i, c, PacketBatch());
  for (auto& c : out.close) c->close();
}

std::pair<std::string, std::string> Agent::localCredentials() const {
  std::lock_guard lk(mu_);
  return {ufrag_, pwd_};
}

bool Agent::controlling() const {
  std::lock_guard lk(mu_);
  return controlling_;
}

uint64_t Agent::tieBreaker() const {
  std::lock_guard lk(mu_);
  return tieBreaker_;
}

std::vector<Candidate> Agent::localCandidates() const {
  std::lock_guard lk(mu_);
  return locals_;
}

std::vector<Candidate> Agent::remoteCandidates() const {
  std::lock_guard lk(mu_);
  return remotes_;
}

AgentState Agent::state() const {
  std::lock_guard lk(mu_);
  return state_;
}

std::optional<std::pair<Candidate, Candidate>> Agent::selectedPair() const {
  std::lock_guard lk(mu_);
  if (!route_) return std::nullopt;
  return std::make_pair(route_->localCand, route_->remoteCand);
}

AgentStats Agent::stats() const {
  std::lock_guard lk(mu_);
  return stats_;
}

void Agent::postLocked(std::function<void()> fn) {
  // Queued in the order made under the lock; whoever holds the callback turn runs them later,
  // never with the lock held. Without a holder, a drain is posted (never run inline: the caller
  // may be the user, inside a call into the agent).
  cbQueue_.push_back(std::move(fn));
  if (cbTurn_) return;
  cbTurn_ = true;
  asio::post(cfg_.executor, [self = shared_from_this()] { self->runCallbacks(); });
}

void Agent::runCallbacks() {
  std::deque<std::function<void()>> run;
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (cbQueue_.empty()) {
        cbTurn_ = false;
        return;
      }
      run.swap(cbQueue_);
    }
    for (auto& fn : run)
      if (!closed_.load()) fn();
    run.clear();
  }
}

void Agent::setStateLocked(AgentState s) {
  if (state_ == s) return;
  state_ = s;
  if (cb_.onStateChange) postLocked([f = cb_.onStateChange, s] { f(s); });
}

void Agent::gather() {
  std::lock_guard lk(mu_);
  if (closed_) return;
  reporting_ = true;
  for (const auto& c : locals_)
    if (cb_.onCandidate) postLocked([f = cb_.onCandidate, c] { f(c); });
  if (gatherFinished_) {
    if (cb_.onGatheringDone) postLocked([f = cb_.onGatheringDone] { f(); });
  } else {
    doneOwed_ = true;
  }
}

void Agent::newGenerationLocked() {
  generation_++;
  remotes_.clear();
  pairs_.clear();
  triggered_.clear();
  tx_.clear();
  selected_.reset();
  nominating_.reset();
  firstValidAt_.reset();
  remoteUfrag_.clear();
  remotePwd_.clear();
  remoteDone_ = false;
  checking_ = false;
}

void Agent::beginGenerationLocked() {
  newGenerationLocked();
  lastNews_ = Clock::now();
  if (state_ == AgentState::Failed) {
    // Consent was lost: nothing carries data until a pair of the new generation is selected.
    route_.reset();
    setStateLocked(AgentState::Checking);
  } else {
    lastHeard_ = Clock::now();  // the old pair gets a full silence window while the new checks run
  }
}

void Agent::restart() {
  std::lock_guard lk(mu_);
  if (closed_) return;
  ufrag_ = randomIceString(8);
  pwd_ = randomIceString(24);
  beginGenerationLocked();
  wakeLocked();
}

Error Agent::setRemoteCredentials(const std::string& ufrag, const std::string& pwd) {
  std::lock_guard lk(mu_);
  if (closed_) return errAgentClosed;
  if (ufrag.empty() || pwd.empty()) return errBadCredentials;
  if (!remoteUfrag_.empty() && (ufrag != remoteUfrag_ || pwd != remotePwd_)) beginGenerationLocked();
  if (ufrag != remoteUfrag_ || pwd != remotePwd_) lastNews_ = Clock::now();
  remoteUfrag_ = ufrag;
  remotePwd_ = pwd;
  checking_ = true;
  wakeLocked();
  return {};
}

Error Agent::addRemoteCandidate(const Candidate& c) {
  std::lock_guard lk(mu_);
  if (closed_) return errAgentClosed;
  // An active TCP candidate is never sent to: peers give it port 9 or 0.
  bool activeTcp = c.tcp && c.tcpType == TcpType::Active;
  if ((c.addr.port() == 0 && !activeTcp) || c.addr.address().is_unspecified()) return errBadCandidate;
  Candidate r = c;
  r.addr = unmapped(c.addr);
  if (r.foundation.empty()) r.foundation = foundationOf('r', r.addr);
  if (r.tcp && r.tcpType == TcpType::None) r.tcpType = TcpType::Passive;
  if (auto i = findRemoteLocked(r.addr, r.tcp)) {
    // Learnt from a check before it was signalled: it takes the signalled type and foundation,
    // its pairs keep their priorities.
    Candidate& known = remotes_[*i];
    if (known.type == CandidateType::PeerReflexive && r.type != CandidateType::PeerReflexive) {
      known.type = r.type;
      known.foundation = r.foundation;
      known.related = r.related;
    }
    return {};
  }
  if (remotes_.size() >= cfg_.maxRemoteCandidates) return errTooManyCandidates;
  remotes_.push_back(r);
  for (size_t l = 0; l < locals_.size(); l++)
    if (pairableLocked(l, remotes_.size() - 1)) addPairLocked(l, remotes_.size() - 1);
  lastNews_ = Clock::now();
  wakeLocked();
  return {};
}

void Agent::remoteGatheringDone() {
  std::lock_guard lk(mu_);
  remoteDone_ = true;
  wakeLocked();
}

std::optional<size_t> Agent::findRemoteLocked(const Endpoint& addr, bool tcp) const {
  for (size_t i = 0; i < remotes_.size(); i++)
    if (remotes_[i].addr == addr && remotes_[i].tcp == tcp) return i;
  return std::nullopt;
}

std::optional<size_t> Agent::findPairLocked(size_t local, size_t remote) const {
  for (size_t i = 0; i < pairs_.size(); i++)
    if (pairs_[i].local == local && pairs_[i].remote == remote) return i;
  return std::nullopt;
}

// Pairs are formed from the candidates that send: server-reflexive ones are left out (their base,
// the host socket, pairs already). Over TCP an active candidate pairs with a passive one; our
// passive candidates pair only with what connects to them (peer-reflexive remotes learnt from
// its checks), and simultaneous-open is not done.
bool Agent::pairableLocked(size_t l, size_t r) const {
  const Candidate& lc = locals_[l];
  const Candidate& rc = remotes_[r];
  if (lc.type == CandidateType::ServerReflexive || lc.tcp != rc.tcp) return false;
  if (lc.addr.address().is_v4() != rc.addr.address().is_v4()) return false;
  if (!lc.tcp) return true;
  return lc.tcpType == TcpType::Active && rc.tcpType == TcpType::Passive;
}

// The local candidate a check that came in on a socket is for.
std::optional<size_t> Agent::localForLocked(size_t conn, const Endpoint& from) const {
  std::optional<size_t> found;
  if (tcpConn_ && conn == *tcpConn_) {
    // On a connection we opened to a passive candidate: our active candidate; otherwise the peer
    // connected to our passive one.
    auto r = findRemoteLocked(from, true);
    TcpType want = r && remotes_[*r].tcpType == TcpType::Passive ? TcpType::Active : TcpType::Passive;
    for (size_t l = 0; l < locals_.size(); l++) {
      if (!locals_[l].tcp || locals_[l].addr.address().is_v4() != from.address().is_v4()) continue;
      if (locals_[l].tcpType == want) return l;
      if (!found) found = l;
    }
    return found;
  }
  for (size_t l = 0; l < locals_.size(); l++)
    if (localInfo_[l].conn == conn && locals_[l].type != CandidateType::ServerReflexive) return l;
  return std::nullopt;
}

uint64_t Agent::pairPriorityLocked(size_t local, size_t remote) const {
  uint32_t l = locals_[local].priority, r = remotes_[remote].priority;
  return controlling_ ? pairPriority(l, r) : pairPriority(r, l);
}

std::string Agent::pairFoundationLocked(const Pair& p) const {
  return locals_[p.local].foundation + "/" + remotes_[p.remote].foundation;
}

std::optional<size_t> Agent::addPairLocked(size_t local, size_t remote) {
  if (auto i = findPairLocked(local, remote)) return i;
  if (pairs_.size() >= cfg_.maxPairs) return std::nullopt;
  Pair p;
  p.local = local;
  p.remote = remote;
  p.priority = pairPriorityLocked(local, remote);
  // The first pair of a foundation waits for its check; later ones stay frozen until a pair of
  // their foundation succeeds or nothing else is left to check.
  std::string f = pairFoundationLocked(p);
  bool seen = std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& q) {
    return q.state != PairState::Failed && pairFoundationLocked(q) == f;
  });
  p.state = seen ? PairState::Frozen : PairState::Waiting;
  pairs_.push_back(p);
  return pairs_.size() - 1;
}

void Agent::unfreezeLocked(const Pair& done) {
  std::string f = pairFoundationLocked(done);
  for (auto& q : pairs_)
    if (q.state == PairState::Frozen && pairFoundationLocked(q) == f) q.state = PairState::Waiting;
}

void Agent::switchRoleLocked() {
  controlling_ = !controlling_;
  stats_.roleSwitches++;
  for (auto& p : pairs_) p.priority = pairPriorityLocked(p.local, p.remote);
  nominating_.reset();
}

bool Agent::validFromLocked(size_t conn, const Endpoint& from) const {
  if (route_ && route_->conn == conn && route_->remote == from) return true;
  for (const auto& p : pairs_)
    if (p.valid && localInfo_[p.local].conn == conn && remotes_[p.remote].addr == from) return true;
  return false;
}

void Agent::heardLocked(size_t conn, const Endpoint& from, Clock::time_point now, bool answer) {
  if (!route_ || route_->conn != conn || route_->remote != from) return;
  lastInbound_ = now;
  // On a selected pair only authenticated answers to our own checks show that the peer still
  // takes our traffic (a path may fail one way); while a restart looks for the next pair, the
  // old one counts as alive while anything authentic comes from its peer.
  if (selected_ && !answer) return;
  lastHeard_ = now;
  awaiting_.reset();
  if (retryArmed_) {
    // The timer would wake for a retransmission no longer needed.
    retryArmed_ = false;
    asio::post(timerStrand_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->rearm();
    });
  }
  if (state_ == AgentState::Disconnected) setStateLocked(AgentState::Connected);
}

Agent::Clock::duration Agent::consentDelayLocked() {
  std::uniform_real_distribution<double> d(0.8, 1.2);
  return std::chrono::duration_cast<Clock::duration>(cfg_.consentInterval * d(rng_));
}

// On the selected pair silence needs a check left unanswered. It counts from the first such
// check while the peer's packets still come (only our direction may have failed), and from the
// peer's last packet when they stopped too (the peer or the path is gone: noticed one
// disconnectedTimeout after its last packet, as with checks at a short interval).
Agent::Clock::duration Agent::silenceLocked(Clock::time_point now) const {
  if (!selected_) return now - lastHeard_;  // the old pair during a restart: anything authentic counts
  if (!awaiting_) return Clock::duration::zero();
  return now - std::min(*awaiting_, lastInbound_);
}

// A check goes out once the peer has been quiet this long (and none is out already).
Agent::Clock::duration Agent::probeAfterLocked() const {
  return std::min<Clock::duration>(cfg_.keepaliveInterval, cfg_.disconnectedTimeout / 2);
}

void Agent::selectLocked(size_t pi, Clock::time_point now) {
  Pair& p = pairs_[pi];
  p.nominated = true;
  // The controlled side keeps the best nominated pair (a controlling peer may nominate several).
  if (selected_ && *selected_ != pi && pairs_[*selected_].priority >= p.priority && !controlling_) return;
  if (selected_ == pi) return;
  selected_ = pi;
  checking_ = false;
  route_ = Route{localInfo_[p.local].conn, remotes_[p.remote].addr, locals_[p.local], remotes_[p.remote]};
  lastHeard_ = now;
  lastSent_ = now;
  lastInbound_ = now;
  awaiting_.reset();
  nextConsent_ = now + consentDelayLocked();
  if (cb_.onSelectedPair)
    postLocked([f = cb_.onSelectedPair, l = route_->localCand, r = route_->remoteCand] { f(l, r); });
  setStateLocked(AgentState::Connected);
}

// Receiving.

void Agent::receive(size_t conn, std::shared_ptr<PacketConn> c, PacketBatch buffer) {
  if (closed_) return;
  std::weak_ptr<Agent> weak = weak_from_this();
  auto* raw = c.get();
  raw->asyncReceive(std::move(buffer), [weak, conn, c = std::move(c)](Error err, PacketBatch b) mutable {
    auto self = weak.lock();
    if (!self || err) return;
    self->onReceive(conn, b);
    self->receive(conn, std::move(c), std::move(b));
  });
}

void Agent::onReceive(size_t conn, const PacketBatch& b) {
  Out out;
  // The data datagrams of the batch (indices into b). Handed up from the batch itself when this
  // thread may take the callback turn: nothing is queued before them, no callback runs, and the
  // socket's completions run on the callbacks' executor. Else they are copied and queued.
  std::vector<size_t> data = std::move(dataScratch());  // taken: safe should a callback nest
  data.clear();
  bool direct = false;
  {
    std::lock_guard lk(mu_);
    if (closed_ || state_ == AgentState::Failed) return;
    bool quiet = quiet_[conn];
    auto now = Clock::now();
    for (size_t i = 0; i < b.size(); i++) {
      auto d = b.data(i);
      if (stun::isMessage(d)) {
        if (quiet && serverTx_.empty())
          stats_.stunDropped++;
        else
          handleStunLocked(conn, unmapped(b.addr(i)), d, now, out);
        continue;
      }
      Endpoint from = unmapped(b.addr(i));
      if (validFromLocked(conn, from)) {
        heardLocked(conn, from, now, false);
        if (cb_.onData) data.push_back(i);
      } else {
        stats_.dataDropped++;
      }
    }
    if (!data.empty()) {
      if (!cbTurn_ && cbQueue_.empty() && inline_[conn]) {
        cbTurn_ = true;
        direct = true;
      } else {
        stats_.dataQueued++;
        PacketBatch copy;  // one buffer for the whole batch, handed up in one callback
        for (size_t i : data) copy.add(b.addr(i), b.data(i));
        postLocked([f = cb_.onData, copy = std::make_shared<PacketBatch>(std::move(copy))] {
          for (size_t i = 0; i < copy->size(); i++) f(copy->data(i));
        });
      }
    }
  }
  flush(out);
  if (direct) {
    for (size_t i : data) {
      if (closed_.load()) break;
      cb_.onData(b.data(i));
    }
  }
  dataScratch() = std::move(data);
  if (!direct) return;
  std::lock_guard lk(mu_);
  // Callbacks made meanwhile (by other threads, or by onData's calls into the agent) follow.
  if (cbQueue_.empty())
    cbTurn_ = false;
  else
    asio::post(cfg_.executor, [self = shared_from_this()] { self->runCallbacks(); });
}

void Agent::handleStunLocked(size_t conn, const Endpoint& from, std::span<const uint8_t> d, Clock::time_point now,
                             Out& out) {
  stun::Message m;
  if (stun::Message::parse(d, m) || m.method() != stun::kBinding) {
    stats_.stunDropped++;
    return;
  }
  if (m.cls() != stun::Class::Request && m.cls() != stun::Class::Indication && serverTx_.count(m.transactionID())) {
    handleServerResponseLocked(conn, from, m);
    return;
  }
  if (quiet_[conn]) {
    stats_.stunDropped++;
    return;
  }
  switch (m.cls()) {
    case stun::Class::Request: handleRequestLocked(conn, from, m, now, out); break;
    case stun::Class::Success:
    case stun::Class::Error: handleResponseLocked(conn, from, m, now); break;
    case stun::Class::Indication: break;  // a keep-alive; proves nothing
  }
}

void Agent::answerErrorLocked(size_t conn, const Endpoint& from, const stun::Message& m, int code,
                              const char* reason, bool sign, Out& out, const std::vector<uint16_t>& unknown) {
  stun::Builder b(stun::kBinding, stun::Class::Error, m.transactionID());
  b.addErrorCode(code, reason);
  if (!unknown.empty()) b.addUnknownAttributes(unknown);
  if (sign) b.addMessageIntegrity(pwd_);
  b.addFingerprint();
  sendLocked(conn, from, b.take(), out);
  stats_.errorsSent++;
}

void Agent::handleRequestLocked(size_t conn, const Endpoint& from, const stun::Message& m, Clock::time_point now,
                                Out& out) {
  std::string user;
  if (m.username(user) || !m.has(stun::attr::MessageIntegrity)) {
    answerErrorLocked(conn, from, m, 400, "Bad Request", false, out);
    return;
  }
  auto colon = user.find(':');
  if (colon == std::string::npos || user.compare(0, colon, ufrag_) != 0 || m.checkIntegrity(pwd_)) {
    answerErrorLocked(conn, from, m, 401, "Unauthorized", false, out);
    return;
  }
  if (auto unknown = m.unknownComprehensionRequired(); !unknown.empty()) {
    answerErrorLocked(conn, from, m, 420, "Unknown Attribute", true, out, unknown);
    return;
  }
  uint32_t prio = 0;
  uint64_t theirs = 0;
  bool theyControlling = !m.iceControlling(theirs);
  bool theyControlled = !theyControlling && !m.iceControlled(theirs);
  if (m.priority(prio) || (!theyControlling && !theyControlled)) {
    answerErrorLocked(conn, from, m, 400, "Bad Request", true, out);
    return;
  }
  // Role conflict: the larger tie-breaker stays (or becomes) controlling.
  if (controlling_ && theyControlling) {
    if (tieBreaker_ >= theirs) {
      answerErrorLocked(conn, from, m, 487, "Role Conflict", true, out);
      return;
    }
    switchRoleLocked();
  } else if (!controlling_ && theyControlled) {
    if (tieBreaker_ >= theirs) {
      switchRoleLocked();
    } else {
      answerErrorLocked(conn, from, m, 487, "Role Conflict", true, out);
      return;
    }
  }

  stun::Builder ok(stun::kBinding, stun::Class::Success, m.transactionID());
  ok.addXorMappedAddress(from).addMessageIntegrity(pwd_).addFingerprint();
  sendLocked(conn, from, ok.take(), out);
  stats_.requestsAccepted++;
  lastNews_ = now;
  heardLocked(conn, from, now, false);

  bool tcp = tcpConn_ && conn == *tcpConn_;
  auto ri = findRemoteLocked(from, tcp);
  if (!ri) {
    if (remotes_.size() >= cfg_.maxRemoteCandidates) return;
    Candidate c;
    c.type = CandidateType::PeerReflexive;
    c.addr = from;
    c.priority = prio;
    c.foundation = foundationOf('p', from);
    c.tcp = tcp;
    if (tcp) c.tcpType = TcpType::Active;  // it connected to us
    remotes_.push_back(c);
    ri = remotes_.size() - 1;
    stats_.remotePeerReflexive++;
  }
  auto li = localForLocked(conn, from);
  if (!li) return;
  auto pi = addPairLocked(*li, *ri);
  if (!pi) return;
  Pair& p = pairs_[*pi];
  bool nominate = m.useCandidate() && !controlling_;
  if (p.state == PairState::Succeeded) {
    if (nominate) selectLocked(*pi, now);
    return;
  }
  if (nominate) p.nominateOnSuccess = true;
  // A triggered check, also for a pair whose check is under way: that one may be waiting out a
  // long retransmission timer (an answer to it still counts).
  p.state = PairState::Waiting;
  if (std::find(triggered_.begin(), triggered_.end(), *pi) == triggered_.end()) triggered_.push_back(*pi);
  wakeLocked();
}

void Agent::handleResponseLocked(size_t conn, const Endpoint& from, const stun::Message& m, Clock::time_point now) {
  auto it = tx_.find(m.transactionID());
  if (it == tx_.end() || m.checkIntegrity(it->second.pwd)) {
    stats_.stunDropped++;  // not ours, or not from the peer: ignored, the check retransmits
    return;
  }
  Tx tx = it->second;
  tx_.erase(it);
  if (tx.generation != generation_ || tx.pair >= pairs_.size()) return;
  if (!tx.consent) lastNews_ = now;
  Pair& p = pairs_[tx.pair];
  bool symmetric = localInfo_[p.local].conn == conn && remotes_[p.remote].addr == from;
  if (tx.consent) {
    if (symmetric && m.cls() == stun::Class::Success) heardLocked(conn, from, now, true);
    return;
  }
  // The answer to the latest check (also while a triggered check waits to replace it), or a late
  // one to an earlier check (not while a nomination is out: only its own answer may end it).
  if (p.state != PairState::InProgress && p.state != PairState::Waiting) return;
  if (p.tid != m.transactionID() && p.useCandidate) return;
  if (!symmetric) {
    p.state = PairState::Failed;
    return;
  }
  if (m.cls() == stun::Class::Error) {
    int code = 0;
    std::string reason;
    m.errorCode(code, reason);
    if (code == 487) {
      if (tx.controlling == controlling_) switchRoleLocked();
      p.state = PairState::Waiting;
      p.useCandidate = false;
      if (std::find(triggered_.begin(), triggered_.end(), tx.pair) == triggered_.end()) triggered_.push_back(tx.pair);
      wakeLocked();
    } else {
      p.state = PairState::Failed;
      if (nominating_ == tx.pair) nominating_.reset();
    }
    return;
  }
  Endpoint mapped;
  if (!m.xorMappedAddress(mapped) && unmapped(mapped) != locals_[p.local].addr) stats_.localPeerReflexive++;
  p.state = PairState::Succeeded;
  p.valid = true;
  unfreezeLocked(p);
  if (!firstValidAt_) firstValidAt_ = now;
  heardLocked(conn, from, now, true);
  if (tx.useCandidate && controlling_) {
    nominating_.reset();
    selectLocked(tx.pair, now);
  } else if (!controlling_ && p.nominateOnSuccess) {
    selectLocked(tx.pair, now);
  }
}

// Sending checks.

std::vector<uint8_t> Agent::buildCheckLocked(const Pair& p, const stun::TransactionID& tid, bool useCandidate) {
  stun::Builder b(stun::kBinding, stun::Class::Request, tid);
  b.addUsername(remoteUfrag_ + ":" + ufrag_);
  b.addPriority(candidatePriority(CandidateType::PeerReflexive, uint16_t((locals_[p.local].priority >> 8) & 0xFFFF)));
  if (controlling_)
    b.addIceControlling(tieBreaker_);
  else
    b.addIceControlled(tieBreaker_);
  if (useCandidate) b.addUseCandidate();
  b.addMessageIntegrity(remotePwd_);
  b.addFingerprint();
  return b.take();
}

void Agent::sendCheckLocked(size_t pi, bool fresh, Clock::time_point now, Out& out) {
  Pair& p = pairs_[pi];
  if (fresh) {
    p.tid = newTransactionID();
    p.attempts = 0;
    p.rto = cfg_.checkRto;
    p.state = PairState::InProgress;
  } else {
    p.rto = std::min<Clock::duration>(p.rto * 2, 2s);
  }
  p.attempts++;
  p.nextSend = now + p.rto;
  addTxLocked(p.tid, Tx{pi, generation_, false, controlling_, p.useCandidate, remotePwd_, now + 40s});
  sendLocked(localInfo_[p.local].conn, remotes_[p.remote].addr, buildCheckLocked(p, p.tid, p.useCandidate), out);
  stats_.checksSent++;
  if (state_ == AgentState::New) setStateLocked(AgentState::Checking);
}

void Agent::addTxLocked(const stun::TransactionID& tid, Tx tx) {
  // Bounded: a peer that keeps triggering checks cannot grow the table; the oldest goes first.
  if (tx_.size() >= 4 * cfg_.maxPairs + 64 && !tx_.count(tid)) {
    auto oldest = std::min_element(tx_.begin(), tx_.end(),
                                   [](const auto& x, const auto& y) { return x.second.expires < y.second.expires; });
    tx_.erase(oldest);
  }
  tx_[tid] = std::move(tx);
}

void Agent::sendConsentLocked(Clock::time_point now, Out& out) {
  const Pair& p = pairs_[*selected_];
  auto tid = newTransactionID();
  addTxLocked(tid, Tx{*selected_, generation_, true, controlling_, false, remotePwd_,
                      now + cfg_.disconnectedTimeout + cfg_.failedTimeout});
  sendLocked(localInfo_[p.local].conn, remotes_[p.remote].addr, buildCheckLocked(p, tid, false), out);
  stats_.checksSent++;
  lastSent_ = now;
}

// The pacing timer: retransmissions, one new check per Ta, nomination, consent and liveness.

namespace {

// t rounded up to the next multiple of the idle timers' grid step on the steady clock (the
// step of rtc::coarseDeadline, shared with the connection's other timers), or half a step past
// one for the controlled agent. The steady clock is the same in every process: were both
// agents of a connection on one machine on the same steps, each would find the other's check
// waiting beside the answer to its own, and a socket that finds a second datagram waiting
// holds its receive storage until that one is handled (with many connections, up to the
// per-thread pool's limit, kept afterwards: 10-35 KiB per idle connection at 64).
std::chrono::steady_clock::time_point coarse(std::chrono::steady_clock::time_point t, bool halfStep) {
  constexpr std::chrono::nanoseconds step = 250ms;
  auto off = std::chrono::duration_cast<std::chrono::steady_clock::duration>(halfStep ? step / 2 : step * 0);
  auto rest = (t - off).time_since_epoch() % step;
  return rest.count() == 0 ? t : t + std::chrono::duration_cast<std::chrono::steady_clock::duration>(step - rest);
}

}  // namespace

void Agent::armTimer(Clock::duration after) {
  if (closed_) return;
  timer_.expires_after(after);
  std::weak_ptr<Agent> weak = weak_from_this();
  timer_.async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->tick();
  });
}

void Agent::wakeLocked() {
  if (!idle_ || closed_) return;
  idle_ = false;
  asio::post(timerStrand_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->armTimer(self->cfg_.ta);
  });
}

void Agent::tick() {
  Out out;
  Clock::duration next{};
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    stats_.wakeups++;
    if (state_ == AgentState::Failed) {
      idle_ = true;  // until a restart
      armTimer(1s);
      return;
    }
    auto now = Clock::now();
    for (auto it = tx_.begin(); it != tx_.end();) it = it->second.expires <= now ? tx_.erase(it) : std::next(it);

    // STUN servers: retransmissions, and the end of waiting for them and the TURN servers.
    for (auto it = serverTx_.begin(); it != serverTx_.end();) {
      ServerTx& t = it->second;
      bool late = now >= gatherDeadline_;
      if (!late && t.nextSend > now) {
        ++it;
        continue;
      }
      if (late || t.attempts >= kServerTries) {
        stats_.stunServerFailures++;
        serverFailedLocked(t.server, newError("ice agent: no answer from STUN server " + t.server.address().to_string() +
                                              ":" + std::to_string(t.server.port())));
        it = serverTx_.erase(it);
        continue;
      }
      sendServerTxLocked(it->first, t, now, out);
      ++it;
    }
    if (!gatherFinished_ && now >= gatherDeadline_) {
      // Allocations still under way go on; one that succeeds is used but no longer offered.
      for (size_t k = 0; k < turnPending_.size(); k++)
        if (turnPending_[k])
          serverFailedLocked(cfg_.turnServers[k].server, newError("ice agent: no allocation from TURN server " +
                                                                  cfg_.turnServers[k].server.address().to_string() +
                                                                  ":" + std::to_string(cfg_.turnServers[k].server.port()) +
                                                                  " within the gathering time"));
      turnPending_.assign(turnPending_.size(), false);
    }
    finishGatherLocked();

    bool creds = !remoteUfrag_.empty();
    if (creds) {
      for (size_t i = 0; i < pairs_.size(); i++) {
        Pair& p = pairs_[i];
        if (p.state != PairState::InProgress || p.nextSend > now) continue;
        if (p.attempts >= cfg_.maxCheckAttempts) {
          p.state = PairState::Failed;
          tx_.erase(p.tid);
          if (nominating_ == i) nominating_.reset();
          continue;
        }
        sendCheckLocked(i, false, now, out);
      }

      // One new check per Ta: a triggered one first, else the best waiting pair, else a frozen
      // pair of a foundation with nothing waiting or in progress.
      std::optional<size_t> next;
      while (!triggered_.empty() && !next) {
        size_t i = triggered_.front();
        triggered_.pop_front();
        if (i < pairs_.size() && pairs_[i].state == PairState::Waiting) next = i;
      }
      if (!next && checking_) {
        for (size_t i = 0; i < pairs_.size(); i++)
          if (pairs_[i].state == PairState::Waiting && (!next || pairs_[i].priority > pairs_[*next].priority)) next = i;
        if (!next) {
          for (size_t i = 0; i < pairs_.size(); i++) {
            if (pairs_[i].state != PairState::Frozen) continue;
            std::string f = pairFoundationLocked(pairs_[i]);
            bool busy = std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& q) {
              return (q.state == PairState::Waiting || q.state == PairState::InProgress) && pairFoundationLocked(q) == f;
            });
            if (!busy && (!next || pairs_[i].priority > pairs_[*next].priority)) next = i;
          }
        }
      }
      if (next) sendCheckLocked(*next, true, now, out);

      // Regular nomination: the best valid pair once nothing better is pending, or after the wait.
      if (controlling_ && !selected_ && !nominating_ && firstValidAt_) {
        std::optional<size_t> best;
        uint64_t pending = 0;
        for (size_t i = 0; i < pairs_.size(); i++) {
          const Pair& p = pairs_[i];
          if (p.state == PairState::Succeeded && (!best || p.priority > pairs_[*best].priority)) best = i;
          if (p.state == PairState::Waiting || p.state == PairState::InProgress || p.state == PairState::Frozen)
            pending = std::max(pending, p.priority);
        }
        if (best && (pending < pairs_[*best].priority || now - *firstValidAt_ >= cfg_.nominationWait)) {
          nominating_ = best;
          pairs_[*best].useCandidate = true;
          sendCheckLocked(*best, true, now, out);
        }
      }

      if (checklistFailedLocked(now)) setStateLocked(AgentState::Failed);
    }

    // On the selected pair: a consent check every consentInterval (randomised), a keep-alive
    // check when nothing else went out on the pair for keepaliveInterval, a check when nothing
    // came from the peer for that long, and while a check is unanswered, another one at the
    // checks' retransmission pace (checkRto, doubling up to 2 s): it takes every check of
    // disconnectedTimeout lost, not one, to make the pair Disconnected (see silenceLocked).
    if (selected_) {
      bool consent = now >= nextConsent_;
      bool keepalive = now - lastSent_ >= cfg_.keepaliveInterval;
      bool retry = awaiting_ && now >= nextRetry_;
      bool probe = !awaiting_ && now - lastInbound_ >= probeAfterLocked();
      if (consent || keepalive || retry || probe) {
        sendConsentLocked(now, out);
        if (!awaiting_) {
          awaiting_ = now;
          consentRto_ = cfg_.checkRto;
        } else {
          consentRto_ = std::min<Clock::duration>(consentRto_ * 2, 2s);
        }
        nextRetry_ = now + consentRto_;
        if (consent) nextConsent_ = now + consentDelayLocked();
      }
    }
    // Liveness of the pair that carries data, also while a restart looks for its successor.
    if (route_) {
      auto silence = silenceLocked(now);
      if (silence >= cfg_.disconnectedTimeout + cfg_.failedTimeout) {
        setStateLocked(AgentState::Failed);
      } else if (silence >= cfg_.disconnectedTimeout && state_ == AgentState::Connected) {
        setStateLocked(AgentState::Disconnected);
      }
    }

    next = nextWakeLocked(now);
  }
  // Armed once this tick's datagrams are handed to the sockets: the next tick's sends follow
  // these by at least the delay, however late this thread ran.
  flush(out);
  armTimer(next);
}

// Every Ta while checks are due; once the checklist is done, only for the next consent or
// keep-alive check, retransmission or silence deadline, so that idle agents cost next to nothing
// (new work wakes the timer). Those wake-ups may come a little late: they fall on a coarse grid
// of the steady clock, shared by every idle agent (and the other timers of a connection's loop),
// so that one wake-up of the thread serves all whose deadlines fall within one step.
Agent::Clock::duration Agent::nextWakeLocked(Clock::time_point now) {
  bool busy = !route_ || !triggered_.empty() || nominating_ || !gatherFinished_ ||
              std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& p) {
                return p.state == PairState::InProgress ||
                       (checking_ && (p.state == PairState::Waiting || p.state == PairState::Frozen));
              });
  idle_ = !busy;
  retryArmed_ = false;
  if (busy) return cfg_.ta;
  Clock::duration after = std::chrono::duration_cast<Clock::duration>(cfg_.consentInterval);
  if (selected_) {
    after = std::min({after, nextConsent_ - now, lastSent_ + cfg_.keepaliveInterval - now});
    if (!awaiting_) after = std::min(after, lastInbound_ + probeAfterLocked() - now);
    if (awaiting_ && nextRetry_ - now < after) {
      after = nextRetry_ - now;
      retryArmed_ = true;  // an answer before then re-arms for the later deadline (rearm())
    }
  }
  auto disc = cfg_.disconnectedTimeout - silenceLocked(now);
  auto fail = disc + cfg_.failedTimeout;
  if (state_ == AgentState::Connected && disc > Clock::duration::zero()) after = std::min(after, disc);
  if (fail > Clock::duration::zero()) after = std::min(after, fail);
  after = std::max<Clock::duration>(after, cfg_.ta);
  return coarse(now + after, !controlling_) - now;
}

void Agent::rearm() {
  Clock::duration next;
  {
    std::lock_guard lk(mu_);
    if (closed_ || !idle_ || state_ == AgentState::Failed) return;  // a tick at Ta comes anyway
    next = nextWakeLocked(Clock::now());
  }
  armTimer(next);
}

// The checklist has failed when no pair is valid, nothing is left to check, our gathering is
// done, and nothing the peer may still send can help: either it said it has no more candidates,
// or nothing new (a remote candidate, a check from it, an answer to ours) came for the quiet
// bound, disconnectedTimeout + failedTimeout (20 s by default). The peer's end of candidates
// alone does not end the wait while its checks may still make pairs: when none of its
// candidates paired with ours (peers that leave out mDNS host candidates, say), or when we offer
// a passive TCP candidate and it an active one (it pairs once the peer connects). The quiet
// bound then covers them, far beyond the time a peer's first checks take to come. With no
// local candidate at all (relay only, every allocation failed) nothing can come; while an
// allocation is still under way past the gathering time, the quiet bound waits for it.
bool Agent::checklistFailedLocked(Clock::time_point now) const {
  if (selected_ || route_ || !gatherFinished_ || state_ == AgentState::Failed) return false;
  if (nominating_ || !triggered_.empty()) return false;
  for (const auto& p : pairs_)
    if (p.valid || p.state != PairState::Failed) return false;
  if (locals_.empty() && allocating_ == 0) return true;
  if (now - lastNews_ >= cfg_.disconnectedTimeout + cfg_.failedTimeout) return true;
  if (!remoteDone_) return false;
  auto has = [](const std::vector<Candidate>& cs, TcpType t) {
    return std::any_of(cs.begin(), cs.end(), [&](const Candidate& c) { return c.tcp && c.tcpType == t; });
  };
  bool peerMayConnect = has(locals_, TcpType::Passive) && has(remotes_, TcpType::Active);
  return !pairs_.empty() && !peerMayConnect;
}

void Agent::flush(Out& out) {
  if (out.sends.empty()) return;
  std::vector<std::pair<PacketConn*, PacketBatch>> batches;  // few sockets: a short list
  for (auto& [conn, s] : out.sends) {
    PacketConn* c = conn.get();
    auto it = std::find_if(batches.begin(), batches.end(), [c](const auto& b) { return b.first == c; });
    if (it == batches.end()) it = batches.insert(batches.end(), {c, PacketBatch()});
    it->second.add(s.first, s.second);
  }
  for (auto& [conn, b] : batches) conn->asyncSend(std::move(b), nullptr);
}

// Data.

Error Agent::routeFor(std::shared_ptr<PacketConn>& conn, Endpoint& to) {
  std::lock_guard lk(mu_);
  if (closed_) return errAgentClosed;
  if (state_ == AgentState::Failed) return errConsentLost;
  if (!route_) return errNoSelectedPair;
  conn = conns_[route_->conn];
  to = route_->remote;
  lastSent_ = Clock::now();  // data keeps the pair's bindings alive: no keep-alive check needed
  return {};
}

Error Agent::send(std::span<const uint8_t> datagram) {
  std::shared_ptr<PacketConn> conn;
  Endpoint to;
  if (Error e = routeFor(conn, to)) return e;
  PacketBatch b;
  b.add(to, datagram);
  conn->asyncSend(std::move(b), nullptr);
  return {};
}

Error Agent::send(std::span<const std::vector<uint8_t>> batch) {
  std::shared_ptr<PacketConn> conn;
  Endpoint to;
  if (Error e = routeFor(conn, to)) return e;
  size_t bytes = 0;
  for (const auto& d : batch) bytes += d.size();
  PacketBatch b;
  b.reserve(bytes, batch.size());  // one allocation, no regrowth while copying
  for (const auto& d : batch) b.add(to, d);
  conn->asyncSend(std::move(b), nullptr);
  return {};
}

Error Agent::send(PacketBatch batch) {
  std::shared_ptr<PacketConn> conn;
  Endpoint to;
  if (Error e = routeFor(conn, to)) return e;
  if (batch.empty()) return {};
  batch.setAddr(to);
  conn->asyncSend(std::move(batch), nullptr);
  return {};
}

void Agent::close() {
  if (closed_.exchange(true)) return;
  std::vector<std::shared_ptr<PacketConn>> conns;
  {
    std::lock_guard lk(mu_);
    state_ = AgentState::Closed;
    conns = conns_;
  }
  for (auto& c : conns) c->close();
}

}  // namespace vc::rtc::ice
