// Placement of new client connections on the live sessions of a listen address: the score of a
// session and how two scores compare. The registry itself (addLive, removeLive, nextLiveLocked,
// waitLive ...) is part of App (live.cpp).
#pragma once

#include <cstdint>

#include "base/errors.h"
#include "base/text.h"

namespace vc {

class session;

// Queued stream bytes from which a session counts as congested when BufferedAmountHigh is 0.
inline constexpr uint64_t defaultBufferedAmountHigh = 1048576;

// "no live session": no usable live session of the address appeared within the wait.
const Error& errNoLiveSession();

// What a placement decision knows of one session.
struct liveScore {
  bool congested = false;  // queued stream bytes at or above the high mark
  int64_t load = 0;        // active streams plus streams being opened
  Duration rtt{0};         // smoothed round-trip time; 0 when unknown

  // Not congested first, then fewer streams, then a clearly shorter round trip: more than
  // a tenth of the faster one's time and at least 2 ms apart. Equal terms are not better.
  bool betterThan(const liveScore& other) const;
};

// The score of s against the high mark of queued bytes.
liveScore placementScore(session& s, uint64_t high);

}  // namespace vc
