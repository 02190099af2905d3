// The statistics snapshot of an engine instance and its JSON documents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace vc {

// Per-session figures filled by session::stats. Connected and Recovering are false once the
// session's context is done.
struct SessionStats {
  std::string SessionID;
  int64_t ProtocolVersion = 1;
  bool Offerer = false;
  bool Connected = false;
  bool Recovering = false;
  Time ConnectedSince;
  Time LastRx;
  int64_t ICERestarts = 0;
  // RTT figures copied from the session's rtt snapshot. RTTJitter holds the snapshot's variance.
  Duration RTT{0};
  Duration RTTJitter{0};
  Duration RTTMin{0};
  Duration RTTLast{0};
  int64_t RTTSamples = 0;
  int64_t ActiveStreams = 0;
  uint64_t StreamsTotal = 0;
  uint64_t BytesIn = 0;
  uint64_t BytesOut = 0;
  uint64_t BufferedAmount = 0;
  std::string LocalCandidateType;
  std::string RemoteCandidateType;
  std::string LocalCandidateProtocol;
  std::string RemoteCandidateProtocol;
  std::string LocalAddress;
  std::string RemoteAddress;
  bool Relayed = false;
};

// One configured connection. Session is set only when the Config had a current session, and State
// is derived from it in Config::stats.
struct ConnectionStats {
  std::string Name;
  std::string ClientID;
  std::string PeerID;
  std::string Mode;
  std::string ListenAddr;
  std::string State;  // stopped, backoff, waiting, connecting, connected, recovering
  uint64_t Attempts = 0;
  uint64_t Connects = 0;
  std::string LastError;
  Time LastErrorAt;
  std::optional<SessionStats> Session;
};

// Totals for one (host, client) pair. The state counts come from each connection's State, and the
// stream, byte and proxy counters from the pair's shared counters.
struct PairStats {
  std::string Host;
  std::string Client;
  int64_t Connections = 0;
  int64_t Connected = 0;
  int64_t Recovering = 0;
  int64_t Connecting = 0;
  int64_t ActiveStreams = 0;
  uint64_t StreamsTotal = 0;
  uint64_t BytesIn = 0;
  uint64_t BytesOut = 0;
  int64_t ProxyActive = 0;
  uint64_t ProxyDenied = 0;
  uint64_t ProxyDialErrors = 0;
  uint64_t ProxyRejected = 0;
};

// Filled only when the App runs in agent mode. LastPollOK stays default until a poll stamp is
// recorded.
struct AgentStats {
  int64_t StateVersion = 0;
  int64_t Pairs = 0;
  Time LastPollOK;
};

// Whole-engine snapshot made by App::Stats. Byte totals are App-wide counters, while LiveSessions
// and the stream figures are summed over connections.
struct Stats {
  Time At;
  // Left default-constructed when the engine is not live.
  Time StartedAt;
  bool Running = false;
  int64_t LiveSessions = 0;
  int64_t ActiveStreams = 0;
  uint64_t StreamsTotal = 0;
  uint64_t BytesIn = 0;
  uint64_t BytesOut = 0;
  std::vector<ConnectionStats> Connections;  // written as null when empty
  std::vector<PairStats> Pairs;              // left out when empty
  std::optional<AgentStats> Agent;
};

void to_json(nlohmann::ordered_json& j, const SessionStats& s);
void to_json(nlohmann::ordered_json& j, const ConnectionStats& s);
void to_json(nlohmann::ordered_json& j, const PairStats& s);
void to_json(nlohmann::ordered_json& j, const AgentStats& s);
void to_json(nlohmann::ordered_json& j, const Stats& s);

}  // namespace vc
