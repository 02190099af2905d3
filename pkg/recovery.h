// ICE recovery: an episode of ICE trouble, its grace period, the offerer's ICE restart and the
// answerer's renegotiation. The operations are members of session (recovery.cpp).
#pragma once

#include "base/sync.h"

namespace vc {

// One period of ICE trouble; at most one is open per session.
struct iceEpisode {
  // Fired when the episode ends because ICE is connected again.
  Notify recovered;
  // One event per "failed" report during the episode; dropped when full.
  Queue<int> failed{4};
  // An ICE restart belongs to this episode (guarded by the session's iceMu).
  bool restarted = false;
};

// The time an ICE restart and the reconnection after it may take: the configured value, or four
// smoothed round trips within [6 s, 10 s] (6 s without samples).
Duration restartTimeoutFor(Duration configured, Duration smoothedRTT, int64_t samples);

}  // namespace vc
