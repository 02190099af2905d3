#include "pkg/app.h"

namespace vc {

void connStats::noteError(const Error& err) {
  if (!err) return;
  std::lock_guard<std::mutex> l(mu);
  lastErr = err.message();
  lastErrAt = Time::now();
}

awaitable<void> Config::runLoop(Context ctx) {
  // The endpoint keeps its place in the instance until its run context ends.
  co_await ctx.wait();
}

}  // namespace vc
