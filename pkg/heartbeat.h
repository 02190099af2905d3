// The heartbeat on the "status" channel: the round-trip estimator and the liveness rule. The
// status reader, pinger and liveness task are members of session (heartbeat.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "base/sync.h"
#include "base/text.h"

namespace vc {

// Round-trip statistics: smoothed RTT and RTT variation with gains 1/8 and 1/4.
class rttStats {
 public:
  struct values {
    Duration last{0};
    Duration smoothed{0};
    Duration variance{0};
    Duration min{0};
    int64_t samples = 0;
  };
  void add(Duration sample);
  values snapshot() const;

 private:
  mutable std::mutex mu;
  values v;
};

// Ping bookkeeping of one session.
struct heartbeatState {
  static constexpr size_t maxSent = 64;
  std::mutex mu;
  uint64_t seq = 0;
  std::map<uint64_t, SteadyTime> sent;
  std::optional<SteadyTime> lastPing;
};

// The largest of the status timeout, five heartbeat intervals and, with samples, eight
// retransmission time-outs (smoothed + 4 x variance).
Duration livenessTimeoutFor(Duration statusTimeout, Duration interval, const rttStats::values& rtt);

}  // namespace vc
