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
//
// The answering side of a session sends its own ping with the pong of the offerer's ping
// (both lines in one message), at most once per half interval: an idle session's four lines a
// second then travel in three packets instead of four, and each side still pings once per
// interval. Its own tick pings only when no ping of the offerer came to carry it; after a ping
// that went with a pong the tick moves to one interval and a coarse step later, so that the
// offerer's next ping comes first.
struct heartbeatState {
  static constexpr size_t maxSent = 64;
  std::mutex mu;
  uint64_t seq = 0;
  std::map<uint64_t, SteadyTime> sent;
  std::optional<SteadyTime> lastPing;
  // When the pinger's next ping is due; unset while no pinger runs (then nothing goes with a
  // pong). A ping that goes with a pong moves it later, and the pinger follows.
  std::optional<SteadyTime> due;
  std::optional<SteadyTime> withPong;  // the last ping that went with a pong
  uint64_t pingsWithPong = 0;          // how many went so
};

// The largest of the status timeout, five heartbeat intervals and, with samples, eight
// retransmission time-outs (smoothed + 4 x variance).
Duration livenessTimeoutFor(Duration statusTimeout, Duration interval, const rttStats::values& rtt);

}  // namespace vc
