/*
 * Draws randomised doubling back-off delays, each uniform in [d/2, d) of the current delay, and
 * supplies the default per-thread random source.
 */
#include "pkg/backoff.h"

#include <random>

namespace vc {

int64_t randomBelow(int64_t n) {
  if (n <= 0) return 0;
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<int64_t>(0, n - 1)(gen);
}

backoff::backoff(Duration first_, Duration max_, randomSource rnd_)
    : first(first_), max(max_), cur(first_), rnd(rnd_ ? std::move(rnd_) : randomSource(randomBelow)) {}

Duration backoff::next() {
  Duration d = cur;
  cur = std::min(2 * d, max);
  Duration h = d / 2;
  Duration span = d - h;
  // [0, 1) holds only 0: no draw needed.
  if (span <= Duration(1)) return h;
  // With d = 9 ticks, h = 4 and span = 5, so the delay lies in [4, 9).
  return h + Duration(rnd(span.count()));
}

}  // namespace vc
