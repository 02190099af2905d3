// Agent mode: a host machine follows a control plane's state of the hosts it runs and the
// clients each host serves, and adds and removes pairs until its running set matches.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/sync.h"
#include "pkg/dynamic.h"

namespace vc {

class App;

struct agentClient {
  std::string base_id;
  bool enabled = false;
};

struct agentHost {
  std::string base_id;
  std::string name;
  bool enabled = false;
  std::string subdomain;
  std::string sig_url;
  std::string target;
  std::string ingress;
  int64_t connections_per_client = 0;
  int64_t max_clients = 0;
  std::vector<agentClient> clients;
};

struct agentSnapshot {
  int64_t version = 0;
  std::vector<agentHost> hosts;
};

// Decoding follows the usual JSON rules: unknown keys are ignored, missing or null ones leave
// the zero value, a value of the wrong type is an error.
void from_json(const nlohmann::json& j, agentClient& c);
void from_json(const nlohmann::json& j, agentHost& h);
void from_json(const nlohmann::json& j, agentSnapshot& s);
void to_json(nlohmann::ordered_json& j, const agentClient& c);
void to_json(nlohmann::ordered_json& j, const agentHost& h);
void to_json(nlohmann::ordered_json& j, const agentSnapshot& s);

// Reads a state document; the error says why it is not one.
Error decodeAgentSnapshot(std::string_view text, agentSnapshot& out);

// A base id the agent accepts: a letter or digit, then up to 63 of letters, digits, ".", "_"
// and "-", and no connection suffix ("_t" and two characters) at its end.
bool validAgentID(std::string_view id);

using desiredSet = std::map<pairID, PairSpec>;

// The pairs a host list asks for; problems are logged as warnings on a.
desiredSet desiredPairs(const App& a, const std::vector<agentHost>& hosts);

struct agentDiffResult {
  std::vector<pairID> remove;  // sorted by their text
  std::vector<PairSpec> add;   // sorted by the text of their id
};
agentDiffResult agentDiff(const desiredSet& cur, const desiredSet& desired);

// "the control plane has no /agent/state (old server or host pool disabled)"
const Error& errNoAgentState();

inline constexpr size_t kAgentStateLimit = 8 << 20;

struct agentFetch {
  int64_t version = 0;
  std::vector<agentHost> hosts;
  bool changed = false;
  int64_t headerVersion = -1;
  Error err;
};

class agent {
 public:
  explicit agent(App& a) : app(a) {}

  awaitable<void> pollLoop(Context ctx);
  awaitable<void> reconcileLoop(Context ctx);

  awaitable<agentFetch> fetchAgentState(Context ctx, int64_t since);
  void setDesired(int64_t version, const std::vector<agentHost>& hosts);
  struct snapshot {
    std::optional<desiredSet> desired;
    int64_t version = 0;
    uint64_t gen = 0;
  };
  snapshot snapshotDesired();
  // Brings the running pairs towards desired; true when a retry is wanted.
  awaitable<bool> apply(Context ctx, desiredSet desired, int64_t version, uint64_t gen);
  bool loadAgentCache(int64_t& version, std::vector<agentHost>& hosts);
  void saveAgentCache(int64_t version, const std::vector<agentHost>& hosts);

  // The pairs this agent runs (the reconcile task's own; read by tests once it is idle).
  desiredSet running();

  App& app;

 private:
  uint64_t currentGen();

  std::mutex mu;
  std::optional<desiredSet> desired_;
  int64_t version_ = 0;
  uint64_t gen_ = 0;
  Queue<int> trigger_{1};
  std::mutex curMu;
  desiredSet cur_;
};

}  // namespace vc
