#include "pkg/session.h"

#include <openssl/rand.h>

#include "pkg/app.h"
#include "pkg/router.h"

namespace vc {

const Error& errConnectionClosed() {
  static const Error e = newError("connection closed");
  return e;
}

session::session(Config& c, const Context& parent, std::string sid)
    : cfg(&c), app(c.app), id(std::move(sid)), ctx(Context::withCancel(parent)) {}

std::string session::name() const { return cfg->channelName; }

bool session::isOfferer() const { return cfg->isOfferer(); }

Error session::cause() const {
  if (!ctx.done()) return errConnectionClosed();
  Error c = ctx.cause();
  return c ? c : errConnectionClosed();
}

bool session::close(Error why) {
  if (closed_.exchange(true)) return false;
  if (!why) why = errConnectionClosed();
  app->log("%s connection closed: %v", name(), why);
  ctx.cancel(why);
  return true;
}

bool session::spawn(awaitable<void> task) {
  std::lock_guard<std::mutex> l(mu);
  if (stopped) return false;
  vc::spawn(app->executor(), std::move(task), &wg);
  return true;
}

awaitable<void> session::shutdown() {
  close();
  if (auto r = cfg->rt) r->detach(this);
  {
    std::lock_guard<std::mutex> l(mu);
    stopped = true;
  }
  co_await wg.wait();
}

void session::onICEConnected() {
  if (ctx.done()) return;
  connected.fire();
}

void session::handOver(const std::vector<ICECandidateInit>& list, bool queued) {
  if (!addRemoteCandidate) return;
  for (const auto& c : list) {
    Error e = addRemoteCandidate(c);
    if (!e) continue;
    if (queued) {
      app->warn("%s error adding queued ICE candidate: %v", name(), e);
    } else {
      app->warn("%s error adding trickled ICE candidate: %v", name(), e);
    }
  }
}

void session::applyRemoteCandidates(const std::vector<ICECandidateInit>& list) {
  std::lock_guard<std::mutex> l(remoteCandidatesLock);
  std::vector<ICECandidateInit> kept;
  for (const auto& c : list) {
    if (remoteSeen.insert(remoteCandidateKey(c)).second) kept.push_back(c);
  }
  if (kept.empty()) return;
  if (remoteDescSet) {
    handOver(kept, false);
  } else {
    pendingRemoteCandidates.insert(pendingRemoteCandidates.end(), kept.begin(), kept.end());
  }
}

void session::holdRemoteCandidates() {
  std::lock_guard<std::mutex> l(remoteCandidatesLock);
  remoteDescSet = false;
}

void session::markRemoteDescriptionSet() {
  std::lock_guard<std::mutex> l(remoteCandidatesLock);
  remoteDescSet = true;
  auto list = std::move(pendingRemoteCandidates);
  pendingRemoteCandidates.clear();
  handOver(list, true);
}

std::vector<ICECandidateInit> session::heldRemoteCandidates() const {
  std::lock_guard<std::mutex> l(remoteCandidatesLock);
  return pendingRemoteCandidates;
}

std::string newSessionID() {
  unsigned char b[8];
  if (RAND_bytes(b, sizeof b) != 1) return strf("%016x", Time::now().unixNano());
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::pair<std::shared_ptr<session>, Error> newSession(const Context& ctx, Config& cfg, std::string id) {
  return {std::make_shared<session>(cfg, ctx, std::move(id)), Error()};
}

}  // namespace vc
