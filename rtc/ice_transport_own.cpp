// The IceTransport on our own agent.
//
// Sockets: UDP host sockets from Settings::net (or the shared IceUDPMux: the agent's share of
// each of its sockets, registered under the agent's username fragment); one TCPAgentConn for
// ICE-TCP (passive candidates when an IceTCPMux hands it connections, active ones always); the
// STUN and TURN servers of the configuration. When the local username fragment changes (an
// ICE restart, ours or the peer's) the shared sockets are registered under the new one too,
// before anyone can learn it, so the peer's checks under it arrive.
//
// Threads and locks:
//  - the agent, its sockets and its callbacks run on the peer connection's loop (the Loop&
//    given to create()); the agent posts its callbacks, so they never run inside a call into
//    the transport. Each callback checks loopClosed_ (the loop thread's) before calling the
//    owner's, and close() sets it on the loop thread, so no callback runs once close() has
//    returned;
//  - the agent is made lazily (see ensureAgentLocked) under mu_; sendDatagrams takes a
//    reference of its own under mu_ so that close() can drop it at any time. mu_ is not held
//    while calling into the agent or the owner's callbacks.
#include "rtc/ice_transport_own.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <regex>

#include "rtc/debug.h"
#include "rtc/ice/agent.h"
#include "rtc/ice/net.h"
#include "rtc/ice/tcp_agent_conn.h"
#include "rtc/ice/udp_mux.h"
#include "rtc/ice_mux.h"
#include "rtc/loop.h"

namespace vc::rtc {

namespace {

namespace asio = boost::asio;

std::atomic<uint64_t> mdnsSkipped{0};

CandidateType fromAgentType(ice::CandidateType t) {
  switch (t) {
    case ice::CandidateType::ServerReflexive: return CandidateType::Srflx;
    case ice::CandidateType::PeerReflexive: return CandidateType::Prflx;
    case ice::CandidateType::Relay: return CandidateType::Relay;
    default: return CandidateType::Host;
  }
}

const char* tcpTypeText(ice::TcpType t) {
  switch (t) {
    case ice::TcpType::Active: return "active";
    case ice::TcpType::Passive: return "passive";
    case ice::TcpType::SimultaneousOpen: return "so";
    default: return "";
  }
}

IceCandidate fromAgent(const ice::Candidate& c, const std::string& ufrag) {
  IceCandidate ic;
  ic.foundation = c.foundation;
  ic.component = c.component;
  ic.protocol = c.tcp ? "tcp" : "udp";
  if (c.tcp) ic.tcpType = tcpTypeText(c.tcpType);
  ic.priority = c.priority;
  ic.address = ice::unmapped(c.addr).address().to_string();
  ic.port = c.addr.port();
  ic.type = fromAgentType(c.type);
  if (ic.type != CandidateType::Host) {
    ic.relatedAddress = ice::unmapped(c.related).address().to_string();
    ic.relatedPort = c.related.port();
  }
  ic.ufrag = ufrag;
  return ic;
}

CandidateInfo infoFromAgent(const ice::Candidate& c) {
  CandidateInfo i;
  i.type = fromAgentType(c.type);
  i.protocol = c.tcp ? "tcp" : "udp";
  i.address = ice::unmapped(c.addr).address().to_string();
  i.port = c.addr.port();
  return i;
}

// A browser hides its host address behind a random name: "<uuid>.local" (mDNS).
bool isMdnsName(const std::string& host) {
  static const std::regex re("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\\.local\\.?");
  return std::regex_match(host, re);
}

// ---- ICE server URLs ----

struct ServerURL {
  std::string scheme, host;
  uint16_t port = 3478;
  std::string transport;  // "udp", "tcp" or empty
};

// "stun:host[:port]", "turn:host[:port][?transport=udp|tcp]"; IPv6 hosts in brackets.
std::pair<ServerURL, Error> parseServerURL(const std::string& url) {
  ServerURL u;
  auto colon = url.find(':');
  if (colon == std::string::npos) return {u, errorf("ice server: malformed url %q", url)};
  u.scheme = toLower(url.substr(0, colon));
  if (u.scheme != "stun" && u.scheme != "stuns" && u.scheme != "turn" && u.scheme != "turns")
    return {u, errorf("ice server: unsupported scheme in %q", url)};
  std::string rest = url.substr(colon + 1);
  if (auto q = rest.find('?'); q != std::string::npos) {
    std::string query = toLower(rest.substr(q + 1));
    rest.resize(q);
    if (!query.starts_with("transport=")) return {u, errorf("ice server: unsupported query in %q", url)};
    u.transport = query.substr(10);
    if (u.transport != "udp" && u.transport != "tcp")
      return {u, errorf("ice server: unsupported transport in %q", url)};
  }
  std::string port;
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    if (close == std::string::npos) return {u, errorf("ice server: malformed url %q", url)};
    u.host = rest.substr(1, close - 1);
    std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return {u, errorf("ice server: malformed url %q", url)};
      port = after.substr(1);
    }
  } else if (auto pc = rest.rfind(':'); pc != std::string::npos) {
    u.host = rest.substr(0, pc);
    port = rest.substr(pc + 1);
  } else {
    u.host = rest;
  }
  if (u.host.empty()) return {u, errorf("ice server: missing host in %q", url)};
  if (!port.empty()) {
    char* end = nullptr;
    long p = strtol(port.c_str(), &end, 10);
    if (*end || p <= 0 || p > 65535) return {u, errorf("ice server: bad port in %q", url)};
    u.port = uint16_t(p);
  }
  return {u, {}};
}

// The host's addresses, IPv4 and IPv6, in the resolver's order (a literal address as it is).
std::vector<asio::ip::address> resolve(const std::string& host) {
  boost::system::error_code ec;
  auto lit = asio::ip::make_address(host, ec);
  if (!ec) return {lit};
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  std::vector<asio::ip::address> out;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return out;
  for (addrinfo* i = res; i; i = i->ai_next) {
    asio::ip::address a;
    if (i->ai_family == AF_INET) {
      auto* s = reinterpret_cast<const sockaddr_in*>(i->ai_addr);
      a = asio::ip::address_v4(ntohl(s->sin_addr.s_addr));
    } else if (i->ai_family == AF_INET6) {
      auto* s = reinterpret_cast<const sockaddr_in6*>(i->ai_addr);
      asio::ip::address_v6::bytes_type b;
      memcpy(b.data(), &s->sin6_addr, 16);
      a = asio::ip::address_v6(b);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  freeaddrinfo(res);
  return out;
}

// ---- local addresses ----

struct Families {
  bool v4 = false, v6 = false;
};

// Whether a local address may carry candidates: loopback only when the settings ask for it, no IPv6 link-local (it needs a scope), the
// families the network types allow, the settings' filter.
bool allowed(const asio::ip::address& a, Families f, const Settings& st) {
  if (st.loopbackOnly ? !a.is_loopback() : a.is_loopback() && !st.includeLoopback) return false;
  if (a.is_v4()) {
    if (!f.v4) return false;
    auto b = a.to_v4().to_bytes();
    return !st.ipFilter || st.ipFilter(std::span<const uint8_t>(b.data(), b.size()));
  }
  if (!f.v6 || a.to_v6().is_link_local() || a.to_v6().is_v4_mapped()) return false;
  auto b = a.to_v6().to_bytes();
  return !st.ipFilter || st.ipFilter(std::span<const uint8_t>(b.data(), b.size()));
}

std::vector<asio::ip::address> allowedAddresses(const std::vector<asio::ip::address>& all, Families f,
                                                const Settings& st) {
  std::vector<asio::ip::address> keep;
  for (auto& a : all)
    if (allowed(a, f, st) && std::find(keep.begin(), keep.end(), a) == keep.end()) keep.push_back(a);
  return keep;
}

class OwnTransport final : public IceTransport, public std::enable_shared_from_this<OwnTransport> {
 public:
  OwnTransport(IceTransportCallbacks cb, const Settings& st, Loop& loop)
      : cb_(std::move(cb)), loop_(loop), ufrag_(ice::randomIceString(8)), pwd_(ice::randomIceString(24)) {
    cfg_.executor = loop.executor();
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
        freshCredentialsLocked();
        return true;
      }
      a = agent_;
    }
    a->restart();
    shareUfrag(a->localCredentials().first);
    return true;
  }
  void reportCandidatesAgain() override;
  bool setRemoteCredentials(const std::string& ufrag, const std::string& pwd, bool restartFirst) override {
    std::shared_ptr<ice::Agent> a;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return false;
      if (restartFirst && !agent_) {
        freshCredentialsLocked();
        restartFirst = false;
      }
      a = ensureAgentLocked();
    }
    std::string before = a->localCredentials().first;
    if (restartFirst) a->restart();
    Error err = a->setRemoteCredentials(ufrag, pwd);
    std::string after = a->localCredentials().first;
    if (after != before) shareUfrag(after);
    return !err;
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
  std::shared_ptr<ice::Agent> ensureAgentLocked();
  void freshCredentialsLocked();
  void shareUfrag(const std::string& ufrag);
  std::vector<std::shared_ptr<ice::TCPMux>> listenOwnTCP(const std::vector<asio::ip::address>& addrs);
  Error addServers(const Configuration& config, const std::shared_ptr<ice::Net>& net,
                   const std::vector<asio::ip::address>& udpAddrs);
  // On the loop thread: false once close() has begun to return.
  bool open() const { return !loopClosed_; }

  const IceTransportCallbacks cb_;
  Loop& loop_;

  std::mutex mu_;
  ice::AgentConfig cfg_;  // until the agent is made (its sockets are handed over then)
  std::shared_ptr<ice::Agent> agent_;
  std::string ufrag_, pwd_;  // the credentials the agent will start with
  bool gathered_ = false;
  bool closed_ = false;
  // The shared sockets registered under the agent's ufrag (also handed to the agent).
  std::vector<std::pair<std::shared_ptr<ice::UDPMux>, std::shared_ptr<ice::PacketConn>>> muxConns_;
  std::shared_ptr<ice::TCPAgentConn> tcp_;
  // The listeners of our own (one per TCP candidate address), without a shared one.
  std::vector<std::shared_ptr<ice::TCPMux>> ownTcpMuxes_;

  // The loop thread's.
  bool loopClosed_ = false;
  std::optional<CandidatePair> pair_;
  std::atomic<bool> closeDone_{false};
};

Error OwnTransport::init(const Configuration& config, const Settings& st) {
  Families udp, tcp;
  for (auto t : st.networkTypes) {
    udp.v4 |= t == NetworkType::UDP4;
    udp.v6 |= t == NetworkType::UDP6;
    tcp.v4 |= t == NetworkType::TCP4;
    tcp.v6 |= t == NetworkType::TCP6;
  }
  std::shared_ptr<ice::Net> net = st.net ? st.net : ice::systemNet();
  // A virtual network carries UDP only.
  bool systemNetwork = net == ice::systemNet();
  if (!systemNetwork) tcp = {};
  if (!udp.v4 && !udp.v6 && !tcp.v4 && !tcp.v6)
    return newError(systemNetwork ? "ice: the settings allow no network type"
                                  : "ice: the settings allow no UDP network, and Settings::net carries UDP only");
  if (st.tcpMux && !systemNetwork)
    return newError("ice: a shared TCP socket needs the machine's network (Settings::net is set)");

  // UDP host sockets: the shared ones, or sockets of our own.
  std::vector<asio::ip::address> udpAddrs;
  if (st.udpMux) {
    for (const auto& m : st.udpMux->set()->muxes()) {
      auto a = ice::unmapped(m->localAddr()).address();
      if (!allowed(a, udp, st)) continue;
      std::shared_ptr<ice::PacketConn> conn;
      if (Error e = m->listen(ufrag_, cfg_.executor, conn)) return errorf("ice: shared UDP socket: %w", e);
      muxConns_.emplace_back(m, conn);
      cfg_.conns.push_back(conn);
      udpAddrs.push_back(a);
    }
  } else {
    for (auto& a : allowedAddresses(net->localAddresses(), udp, st)) {
      std::shared_ptr<ice::PacketConn> conn;
      if (Error e = net->listenUDP(ice::Endpoint(a, 0), cfg_.executor, conn)) continue;  // address gone
      cfg_.conns.push_back(conn);
      udpAddrs.push_back(a);
    }
  }

  // ICE-TCP: passive candidates on the shared listener's port, active ones always.
  if (tcp.v4 || tcp.v6) {
    auto addrs = allowedAddresses(net->localAddresses(), tcp, st);
    if (!addrs.empty()) {
      if (!st.tcpMux) ownTcpMuxes_ = listenOwnTCP(addrs);
      auto muxes = st.tcpMux ? std::vector<std::shared_ptr<ice::TCPMux>>{st.tcpMux->mux()} : ownTcpMuxes_;
      ice::TCPAgentConnOptions o;
      std::shared_ptr<ice::TCPAgentConn> conn;
      if (Error e = ice::TCPAgentConn::create(muxes, ufrag_, cfg_.executor, cfg_.executor, o, conn))
        return errorf("ice: shared TCP socket: %w", e);
      tcp_ = conn;
      cfg_.tcp.conn = conn;
      cfg_.tcp.addresses = addrs;
      cfg_.tcp.passivePort = muxes.empty() ? 0 : muxes.front()->port();
      cfg_.tcp.active = true;
    }
  }

  if (Error e = addServers(config, net, udpAddrs)) return e;
  if (config.iceTransportPolicy == IceTransportPolicy::Relay) {
    bool turn = false;
    for (auto& s : config.iceServers)
      for (auto& url : s.urls) turn |= toLower(url).starts_with("turn:");
    if (!turn) return newError("ice: relay-only policy needs a turn: server, and the configuration has none");
    cfg_.relayOnly = true;
  }
  return {};
}

std::vector<std::shared_ptr<ice::TCPMux>> OwnTransport::listenOwnTCP(const std::vector<asio::ip::address>& addrs) {
  // No shared listener: ones of our own, as a browser has, so that two peers that both lack a
  // shared one still meet over TCP. One per candidate address, all on one port (the passive
  // candidates carry one), never a wildcard: that would listen on addresses the settings
  // refuse. The port the first gets may be taken on another address: a few fresh tries.
  ice::TCPMuxOptions mo;
  mo.maxPending = 8;
  Error last;
  for (int attempt = 0; attempt < 3; attempt++) {
    std::vector<std::shared_ptr<ice::TCPMux>> muxes;
    uint16_t port = 0;
    for (const auto& a : addrs) {
      std::shared_ptr<ice::TCPMux> m;
      if ((last = ice::TCPMux::listen(cfg_.executor, asio::ip::tcp::endpoint(a, port), mo, m))) break;
      port = m->port();
      muxes.push_back(std::move(m));
    }
    if (!last) return muxes;
    for (auto& m : muxes) m->close();
  }
  RTC_DEBUG("ice: no passive TCP candidates: %s\n", last.message().c_str());
  return {};
}

Error OwnTransport::addServers(const Configuration& config, const std::shared_ptr<ice::Net>& net,
                               const std::vector<asio::ip::address>& udpAddrs) {
  for (auto& s : config.iceServers) {
    for (auto& url : s.urls) {
      auto [u, err] = parseServerURL(url);
      if (err) return err;
      // No TLS to ICE servers yet: falling back to plain TCP would send TURN credentials in the clear.
      if (u.scheme == "turns" || u.scheme == "stuns")
        return errorf("ice server: %q: %s: (TLS to the server) is not supported; use turn: or stun:", url, u.scheme);
      if (u.scheme == "turn" && (s.username.empty() || s.credential.empty()))
        return errorf("ice server: %q: turn: needs a username and a credential", url);
      // A server whose name does not resolve is left out, as browsers do: the connection can
      // still work over the other candidates.
      auto addrs = resolve(u.host);
      if (addrs.empty()) {
        RTC_DEBUG("ice server %s: %s does not resolve; left out\n", url.c_str(), u.host.c_str());
        continue;
      }
      if (u.scheme == "stun") {
        for (auto& a : addrs) cfg_.stunServers.emplace_back(a, u.port);
        continue;
      }
      // One relay candidate per turn: server, from the first address of a family we have a
      // UDP address in (any address over TCP).
      asio::ip::address at = addrs.front();
      for (auto& a : addrs) {
        bool have = std::any_of(udpAddrs.begin(), udpAddrs.end(), [&](auto& l) { return l.is_v4() == a.is_v4(); });
        if (have) {
          at = a;
          break;
        }
      }
      ice::TurnConfig tc;
      tc.server = ice::Endpoint(at, u.port);
      tc.transport = u.transport == "tcp" ? ice::TurnTransport::TCP : ice::TurnTransport::UDP;
      tc.username = s.username;
      tc.password = s.credential;
      if (tc.transport == ice::TurnTransport::UDP) {
        // The socket to the server comes from the network (a virtual one reaches a server on it).
        auto any = at.is_v4() ? asio::ip::address(asio::ip::address_v4::any()) : asio::ip::address(asio::ip::address_v6::any());
        Error e = net->listenUDP(ice::Endpoint(any, 0), cfg_.executor, tc.conn);
        if (e) {
          for (auto& l : udpAddrs) {
            if (l.is_v4() != at.is_v4()) continue;
            if (!(e = net->listenUDP(ice::Endpoint(l, 0), cfg_.executor, tc.conn))) break;
          }
        }
        if (e) return errorf("ice server: %q: %w", url, e);
      }
      cfg_.turnServers.push_back(std::move(tc));
    }
  }
  return {};
}

void OwnTransport::freshCredentialsLocked() {
  ufrag_ = ice::randomIceString(8);
  pwd_ = ice::randomIceString(24);
  // No agent yet: the sockets answer to the new ufrag from now on (mu_ is only ever taken
  // before the muxes' locks, never inside them).
  for (auto& [mux, conn] : muxConns_)
    if (Error e = mux->addUfrag(conn, ufrag_)) RTC_DEBUG("ice: shared UDP socket: %s\n", e.message().c_str());
  if (tcp_)
    if (Error e = tcp_->addUfrag(ufrag_)) RTC_DEBUG("ice: shared TCP socket: %s\n", e.message().c_str());
}

void OwnTransport::shareUfrag(const std::string& ufrag) {
  std::vector<std::pair<std::shared_ptr<ice::UDPMux>, std::shared_ptr<ice::PacketConn>>> conns;
  std::shared_ptr<ice::TCPAgentConn> tcp;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
    conns = muxConns_;
    tcp = tcp_;
  }
  for (auto& [mux, conn] : conns)
    if (Error e = mux->addUfrag(conn, ufrag)) RTC_DEBUG("ice: shared UDP socket: %s\n", e.message().c_str());
  if (tcp)
    if (Error e = tcp->addUfrag(ufrag)) RTC_DEBUG("ice: shared TCP socket: %s\n", e.message().c_str());
}

std::shared_ptr<ice::Agent> OwnTransport::ensureAgentLocked() {
  if (agent_) return agent_;
  cfg_.ufrag = ufrag_;
  cfg_.pwd = pwd_;
  // The agent posts its callbacks to the loop (its executor): each runs on the loop thread.
  std::weak_ptr<OwnTransport> w = weak_from_this();
  ice::AgentCallbacks acb;
  acb.onCandidate = [w](const ice::Candidate& c) {
    auto t = w.lock();
    if (!t || !t->open()) return;
    std::string ufrag = t->localCredentials().first;
    if (t->cb_.onCandidate) t->cb_.onCandidate(fromAgent(c, ufrag));
  };
  acb.onGatheringDone = [w] {
    auto t = w.lock();
    if (t && t->open() && t->cb_.onGatheringDone) t->cb_.onGatheringDone();
  };
  acb.onStateChange = [w](ice::AgentState s) {
    auto t = w.lock();
    if (!t || !t->open()) return;
    IceTransportState st;
    switch (s) {
      case ice::AgentState::New: st = IceTransportState::New; break;
      case ice::AgentState::Checking: st = IceTransportState::Checking; break;
      case ice::AgentState::Connected: st = IceTransportState::Connected; break;
      case ice::AgentState::Failed: st = IceTransportState::Failed; break;
      default: return;  // silence is the peer connection's to judge; closed is ours
    }
    if (t->cb_.onStateChange) t->cb_.onStateChange(st, st == IceTransportState::Connected ? t->pair_ : std::nullopt);
  };
  acb.onSelectedPair = [w](const ice::Candidate& l, const ice::Candidate& r) {
    auto t = w.lock();
    if (!t || !t->open()) return;
    t->pair_ = CandidatePair{infoFromAgent(l), infoFromAgent(r)};
    if (t->cb_.onSelectedPair) t->cb_.onSelectedPair(*t->pair_);
  };
  acb.onData = [w](std::span<const uint8_t> d) {
    auto t = w.lock();
    if (t && t->open() && t->cb_.onDatagram) t->cb_.onDatagram(d.data(), d.size());
  };
  acb.onGatheringError = [](const ice::Endpoint& server, const Error& err) {
    RTC_DEBUG("ice server %s: no candidate: %s\n", ice::endpointText(server).c_str(), err.message().c_str());
  };
  agent_ = ice::Agent::create(std::move(cfg_), std::move(acb));
  cfg_ = {};
  return agent_;
}

void OwnTransport::reportCandidatesAgain() {
  std::weak_ptr<OwnTransport> w = weak_from_this();
  loop_.post([w] {
    auto t = w.lock();
    if (!t || !t->open()) return;
    std::shared_ptr<ice::Agent> a;
    {
      std::lock_guard<std::mutex> l(t->mu_);
      a = t->agent_;
    }
    if (a) {
      std::string ufrag = a->localCredentials().first;
      for (auto& c : a->localCandidates()) {
        if (!t->open()) return;  // a callback may close the transport
        if (t->cb_.onCandidate) t->cb_.onCandidate(fromAgent(c, ufrag));
      }
    }
    if (t->open() && t->cb_.onGatheringDone) t->cb_.onGatheringDone();
  });
}

Error OwnTransport::addRemoteCandidate(const IceCandidate& c) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(c.address, ec);
  if (ec) {
    if (isMdnsName(c.address)) {
      // The peer's checks reach us from that address anyway and make it a peer-reflexive
      // candidate; resolving the name is not needed.
      mdnsSkipped++;
      RTC_DEBUG("ice candidate: %s is an mDNS name; skipped\n", c.address.c_str());
      return {};
    }
    return errorf("ice candidate: address %q is not an IP address", c.address);
  }
  ice::Candidate ac;
  if (c.protocol == "tcp") {
    ac.tcp = true;
    if (c.tcpType == "active") ac.tcpType = ice::TcpType::Active;
    else if (c.tcpType == "passive") ac.tcpType = ice::TcpType::Passive;
    else if (c.tcpType == "so") ac.tcpType = ice::TcpType::SimultaneousOpen;
    else return errorf("ice candidate: tcp candidate without a tcptype (%q)", c.tcpType);
  } else if (c.protocol != "udp") {
    return errorf("ice candidate: unknown transport %q", c.protocol);
  }
  // An active TCP candidate has no port to connect to (9 or 0 by convention).
  if (c.port == 0 && ac.tcpType != ice::TcpType::Active) return newError("ice candidate: port 0");
  switch (c.type) {
    case CandidateType::Srflx: ac.type = ice::CandidateType::ServerReflexive; break;
    case CandidateType::Prflx: ac.type = ice::CandidateType::PeerReflexive; break;
    case CandidateType::Relay: ac.type = ice::CandidateType::Relay; break;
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
    // Without an agent the sockets are still ours to close.
    conns = std::move(cfg_.conns);
    cfg_.conns.clear();
    if (cfg_.tcp.conn) conns.push_back(std::move(cfg_.tcp.conn));
    for (auto& t : cfg_.turnServers)
      if (t.conn) conns.push_back(std::move(t.conn));
    cfg_.turnServers.clear();
    muxConns_.clear();
    tcp_.reset();
  }
  if (a) a->close();
  for (auto& m : ownTcpMuxes_) m->close();
  for (auto& c : conns) c->close();
  // A callback already running on the loop thread finishes before this returns.
  loop_.runSync([&] { loopClosed_ = true; });
  closeDone_.store(true);
}

}  // namespace

uint64_t skippedMdnsCandidates() { return mdnsSkipped.load(); }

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
