// The HTTP client's worker: stopping right after other requests to it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/http.h"

namespace vc {
namespace {

// Closing the idle pool swaps the worker's curl handle; a stop asked for while that happens
// must still end the worker at once, not after its next poll time-out (a second).
TEST(HttpClient, StopsAtOnceAfterClosingIdleConnections) {
  using Clock = std::chrono::steady_clock;
  Clock::duration slowest{};
  for (int i = 0; i < 300; i++) {
    auto c = std::make_unique<HttpClient>();
    std::this_thread::sleep_for(std::chrono::microseconds(i % 50));
    c->closeIdle();
    std::this_thread::sleep_for(std::chrono::microseconds((i * 7) % 40));
    auto t0 = Clock::now();
    c.reset();
    slowest = std::max(slowest, Clock::now() - t0);
  }
  EXPECT_LT(slowest, std::chrono::milliseconds(500))
      << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
}

}  // namespace
}  // namespace vc
