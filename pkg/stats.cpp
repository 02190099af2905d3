/*
 * Builds the statistics snapshot of a running engine and writes it as ordered JSON. App::Stats
 * copies the config list, the running flag and the start time under its lock, then asks each
 * Config for a ConnectionStats. Each Config reads its counters and last error and, when it has a
 * current session, that session's figures, and from these it derives a state string. pairStats
 * then groups the configs by pair key and matches each one with the connection state at the same
 * index. The to_json overloads insert keys in a fixed order that ordered_json keeps, and nlohmann
 * calls them for nested members.
 */
#include "pkg/stats.h"

#include <map>

#include "pkg/app.h"
#include "pkg/session.h"

namespace vc {

using ojson = nlohmann::ordered_json;

// ---- JSON documents -------------------------------------------------------------------------

void to_json(ojson& j, const SessionStats& s) {
  // Resets j to an empty object, so no keys from a previous value survive.
  j = ojson::object();
  j["session_id"] = s.SessionID;
  j["protocol_version"] = s.ProtocolVersion;
  j["offerer"] = s.Offerer;
  j["connected"] = s.Connected;
  j["recovering"] = s.Recovering;
  // Both times are written even when stats() left them default-constructed because the session's
  // stamp was zero.
  j["connected_since"] = s.ConnectedSince.rfc3339();
  j["last_rx"] = s.LastRx.rfc3339();
  j["ice_restarts"] = s.ICERestarts;
  // Durations are written as their raw tick count, with no unit in the key or value.
  j["rtt"] = s.RTT.count();
  j["rtt_jitter"] = s.RTTJitter.count();
  j["rtt_min"] = s.RTTMin.count();
  j["rtt_last"] = s.RTTLast.count();
  j["rtt_samples"] = s.RTTSamples;
  j["active_streams"] = s.ActiveStreams;
  j["streams_total"] = s.StreamsTotal;
  j["bytes_in"] = s.BytesIn;
  j["bytes_out"] = s.BytesOut;
  j["buffered_amount"] = s.BufferedAmount;
  // Candidate and address keys are left out when selected() gave an empty string.
  auto opt = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  opt("local_candidate_type", s.LocalCandidateType);
  opt("remote_candidate_type", s.RemoteCandidateType);
  opt("local_candidate_protocol", s.LocalCandidateProtocol);
  opt("remote_candidate_protocol", s.RemoteCandidateProtocol);
  opt("local_address", s.LocalAddress);
  opt("remote_address", s.RemoteAddress);
  j["relayed"] = s.Relayed;
}

void to_json(ojson& j, const ConnectionStats& s) {
  j = ojson::object();
  j["name"] = s.Name;
  j["client_id"] = s.ClientID;
  j["peer_id"] = s.PeerID;
  j["mode"] = s.Mode;
  j["listen_addr"] = s.ListenAddr;
  j["state"] = s.State;
  j["attempts"] = s.Attempts;
  j["connects"] = s.Connects;
  // last_error appears only when there is error text, but last_error_at is written every time.
  if (!s.LastError.empty()) j["last_error"] = s.LastError;
  j["last_error_at"] = s.LastErrorAt.rfc3339();
  // The session key is present only when the Config had a current session at snapshot time.
  if (s.Session) j["session"] = *s.Session;
}

void to_json(ojson& j, const PairStats& s) {
  j = ojson::object();
  j["host"] = s.Host;
  j["client"] = s.Client;
  j["connections"] = s.Connections;
  j["connected"] = s.Connected;
  // Zero counts for recovering, connecting and the proxy counters are left out, while connections
  // and connected are always written.
  if (s.Recovering) j["recovering"] = s.Recovering;
  if (s.Connecting) j["connecting"] = s.Connecting;
  j["active_streams"] = s.ActiveStreams;
  j["streams_total"] = s.StreamsTotal;
  j["bytes_in"] = s.BytesIn;
  j["bytes_out"] = s.BytesOut;
  if (s.ProxyActive) j["proxy_active"] = s.ProxyActive;
  if (s.ProxyDenied) j["proxy_denied"] = s.ProxyDenied;
  if (s.ProxyDialErrors) j["proxy_dial_errors"] = s.ProxyDialErrors;
  if (s.ProxyRejected) j["proxy_rejected"] = s.ProxyRejected;
}

void to_json(ojson& j, const AgentStats& s) {
  j = ojson::object();
  j["state_version"] = s.StateVersion;
  j["pairs"] = s.Pairs;
  j["last_poll_ok"] = s.LastPollOK.rfc3339();
}

void to_json(ojson& j, const Stats& s) {
  j = ojson::object();
  j["at"] = s.At.rfc3339();
  j["started_at"] = s.StartedAt.rfc3339();
  j["running"] = s.Running;
  j["live_sessions"] = s.LiveSessions;
  j["active_streams"] = s.ActiveStreams;
  j["streams_total"] = s.StreamsTotal;
  j["bytes_in"] = s.BytesIn;
  j["bytes_out"] = s.BytesOut;
  if (s.Connections.empty()) {
    j["connections"] = nullptr;
  } else {
    j["connections"] = s.Connections;
  }
  if (!s.Pairs.empty()) j["pairs"] = s.Pairs;
  // agent appears only when App::Stats ran in agent mode.
  if (s.Agent) j["agent"] = *s.Agent;
}

// ---- session -----------------------------------------------------------------------------------

SessionStats session::stats() {
  SessionStats ss;
  // live is read once, so that Connected and Recovering are reported false as soon as the
  // session's context is done, even if the underlying flags are still set.
  const bool live = !ctx.done();
  ss.SessionID = id;
  int32_t v = peerV.load();
  // A zero peerV is reported as version 1, which matches the struct default.
  ss.ProtocolVersion = v == 0 ? 1 : v;
  ss.Offerer = isOfferer();
  ss.Connected = isConnected() && live;
  ss.Recovering = degraded.load() && live;
  // A zero nanosecond stamp leaves the Time default-constructed instead of converting the epoch.
  if (int64_t ns = connectedSince.load()) ss.ConnectedSince = Time::fromUnixNano(ns);
  if (int64_t ns = lastRx.load()) ss.LastRx = Time::fromUnixNano(ns);
  ss.ICERestarts = iceRestarts.load();
  auto r = rtt.snapshot();
  ss.RTT = r.smoothed;
  ss.RTTJitter = r.variance;
  ss.RTTMin = r.min;
  ss.RTTLast = r.last;
  ss.RTTSamples = r.samples;
  ss.ActiveStreams = getCountLiveConnection();
  ss.StreamsTotal = streamsTotal.load();
  ss.BytesIn = bytesIn.load();
  ss.BytesOut = bytesOut.load();
  ss.BufferedAmount = bufferedAmount();
  selectedPair p = selected();
  ss.LocalCandidateType = p.localType;
  ss.RemoteCandidateType = p.remoteType;
  ss.LocalCandidateProtocol = p.localProto;
  ss.RemoteCandidateProtocol = p.remoteProto;
  ss.LocalAddress = p.localAddr;
  ss.RemoteAddress = p.remoteAddr;
  // Relayed is true when either end of the selected candidate pair has the type "relay".
  ss.Relayed = p.localType == "relay" || p.remoteType == "relay";
  return ss;
}

// ---- snapshot -------------------------------------------------------------------------------

ConnectionStats Config::stats(bool running) const {
  ConnectionStats cs;
  cs.Name = channelName;
  cs.ClientID = ClientID;
  cs.PeerID = PeerID;
  cs.Mode = Mode;
  cs.ListenAddr = ListenTCPAddr;
  // The counters are atomics read without the lock. The error text and its time are read together
  // under st.mu so that they belong to the same error.
  cs.Attempts = st.attempts.load();
  cs.Connects = st.connects.load();
  {
    std::lock_guard<std::mutex> l(st.mu);
    cs.LastError = st.lastErr;
    cs.LastErrorAt = st.lastErrAt;
  }
  // st.cur is loaded once, so that the state and Session come from the same session even if it is
  // replaced meanwhile.
  auto s = st.cur.load();
  if (s) cs.Session = s->stats();
  // The order of checks matters. A stopped engine wins over everything. Without a session, an
  // offerer shows "backoff" and an answerer "waiting". Recovering is tested before Connected, so a
  // degraded session that is still connected shows "recovering". A session whose context is done
  // has both flags false and falls through to "connecting".
  if (!running) {
    cs.State = "stopped";
  } else if (!s) {
    cs.State = isOfferer() ? "backoff" : "waiting";
  } else if (cs.Session->Recovering) {
    cs.State = "recovering";
  } else if (cs.Session->Connected) {
    cs.State = "connected";
  } else {
    cs.State = "connecting";
  }
  return cs;
}

// Output order is the order in which each pair key first appears. The pair-wide counters are
// copied once per key and stay zero when lookupPair finds no pair. For example, configs with keys
// (h1,c1), (h2,c1), (h1,c1) and states connected, waiting, connecting give h1/c1 with Connections
// 2, Connected 1 and Connecting 1, then h2/c1 with Connections 1.
std::vector<PairStats> App::pairStats(const vc::Configs& configs, const std::vector<ConnectionStats>& conns) {
  std::vector<PairStats> out;
  std::map<vc::pairKey, size_t> index;
  for (size_t i = 0; i < configs.size(); i++) {
    auto k = configs[i]->pairKey();
    auto it = index.find(k);
    if (it == index.end()) {
      PairStats ps;
      ps.Host = k.host;
      ps.Client = k.client;
      if (auto p = lookupPair(k.host, k.client)) {
        ps.ActiveStreams = p->active.load();
        ps.StreamsTotal = p->streamsTotal.load();
        ps.BytesIn = p->bytesIn.load();
        ps.BytesOut = p->bytesOut.load();
        ps.ProxyActive = p->proxyActive.load();
        ps.ProxyDenied = p->denied.load();
        ps.ProxyDialErrors = p->dialErrors.load();
        ps.ProxyRejected = p->rejected.load();
      }
      it = index.emplace(k, out.size()).first;
      out.push_back(std::move(ps));
    }
    PairStats& ps = out[it->second];
    ps.Connections++;
    // A config with no ConnectionStats at its index counts toward Connections with an empty state
    // only.
    const std::string& state = i < conns.size() ? conns[i].State : std::string();
    if (state == "connected") ps.Connected++;
    else if (state == "connecting") ps.Connecting++;
    else if (state == "recovering") ps.Recovering++;
  }
  return out;
}

// The config list is copied under mu so that each Config's stats call runs without holding the App
// lock. live requires both the running flag and a context that is not done.
Stats App::Stats() {
  bool live;
  vc::Configs copy;
  Time started;
  {
    std::lock_guard<std::mutex> l(mu);
    live = running && !ctx.done();
    copy = Configs;
    started = startedAt_;
  }
  vc::Stats s;
  s.At = Time::now();
  s.Running = live;
  // Byte totals come from the App's own counters rather than from summing sessions.
  s.BytesIn = bytesIn.load();
  s.BytesOut = bytesOut.load();
  // StartedAt stays default-constructed when the engine is not live.
  if (live) s.StartedAt = started;
  for (auto& c : copy) {
    ConnectionStats cs = c->stats(live);
    if (cs.Session) {
      // LiveSessions counts only the "connected" state, but stream figures are summed over every
      // connection that has a session, whatever its state.
      if (cs.State == "connected") s.LiveSessions++;
      s.ActiveStreams += cs.Session->ActiveStreams;
      s.StreamsTotal += cs.Session->StreamsTotal;
    }
    s.Connections.push_back(std::move(cs));
  }
  // s.Connections was filled in the same order as copy, so indexes line up inside pairStats.
  s.Pairs = pairStats(copy, s.Connections);
  if (AgentMode) {
    AgentStats a;
    a.StateVersion = agentVersion.load();
    a.Pairs = agentPairs.load();
    if (int64_t ns = agentPollOK.load()) a.LastPollOK = Time::fromUnixNano(ns);
    s.Agent = a;
  }
  return s;
}

}  // namespace vc
