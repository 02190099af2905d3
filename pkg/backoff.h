// The randomised doubling back-off every retry of the engine waits by.
#pragma once

#include <cstdint>
#include <functional>

#include "base/text.h"

namespace vc {

// A draw from a current delay d lies in [d/2, d); each draw doubles the current delay up to
// the maximum. Belongs to one task; needs no lock.
struct backoff {
  // Returns a uniformly distributed integer in [0, n) for n > 0.
  using randomSource = std::function<int64_t(int64_t n)>;

  Duration first;
  Duration max;
  Duration cur;
  randomSource rnd;

  backoff(Duration first, Duration max, randomSource rnd = {});

  // Draws the next delay and advances the back-off.
  Duration next();
  // Returns to the first delay.
  void reset() { cur = first; }
};

// The default random source: a per-thread generator (not meant to be unpredictable).
int64_t randomBelow(int64_t n);

}  // namespace vc
