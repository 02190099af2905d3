// Statistics reports: every (signaling server, base id) that the engine runs posts the
// engine's statistics document to that server at a fixed interval.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "pkg/stats.h"

namespace vc {

class Config;

// One reporter's identity.
struct reportTarget {
  std::string sigURL;
  std::string baseID;
  std::string mode;  // of the first Config that produced the target
};

// One target per distinct (signaling URL, base id of ClientID), in the order of the configs;
// configs without a signaling URL are skipped.
std::vector<reportTarget> reportTargets(const std::vector<std::shared_ptr<Config>>& configs);

// The report body within limit bytes: whole, else without the sessions, else with as many
// leading connections as fit (the pairs are never shortened).
std::pair<std::string, Error> buildReport(const std::string& mode, size_t limit, const Stats& stats);

// The part of an engine's statistics that belongs to one host base id.
Stats filterStatsForHost(const std::string& baseID, const Stats& stats);

// "server has no /report endpoint"
const Error& errNoReportEndpoint();

inline constexpr size_t kReportLimit = 262144;

}  // namespace vc
