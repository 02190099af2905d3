// router: sorts the signals of one endpoint. It holds an incoming offer until the connection
// loop takes it, routes answers, candidates and ICE-restart offers to the current session, and
// reacts to "reset" and "revoke".
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/errors.h"
#include "base/sync.h"
#include "pkg/signaling.h"

namespace vc {

class App;
class Config;
class session;

// Causes a router closes a session with.
const Error& errPeerRestarted();  // "peer restarted (new session offered)"
const Error& errPeerNoSession();  // "peer has no session with us (it restarted)"
const Error& errPeerRevoked();    // "peer revoked by the signaling server"

// The id without its "_t" and two-character connection suffix ("client_t01" -> "client").
std::string baseWireID(std::string_view id);

// An offer waiting to be taken, with the candidates that arrived for its session.
// At most maxRemoteCandidates are kept; the rest are dropped with one warning per offer.
struct pendingOffer {
  Signal sig;
  std::vector<ICECandidateInit> cands;
  std::set<std::string> candSet;
  bool capWarned = false;
};

class router : public std::enable_shared_from_this<router> {
 public:
  explicit router(Config& c);
  router(const router&) = delete;
  router& operator=(const router&) = delete;

  Config* const c;

  std::mutex mu;
  std::shared_ptr<session> cur;
  std::shared_ptr<pendingOffer> pending;
  // Wake-ups for acceptOffer; one is enough, more are dropped.
  Queue<int> notify{1};

  void setCtx(const Context& ctx);
  // The endpoint's run context (background until set).
  Context runCtx();

  // Answering endpoint: waits for an offer and makes the session for it.
  awaitable<std::tuple<std::shared_ptr<session>, std::shared_ptr<pendingOffer>, Error>> acceptOffer(Context ctx);
  // Offering endpoint: makes s the current session.
  void attach(const std::shared_ptr<session>& s);
  // Forgets s if it is the current session.
  void detach(const session* s);

  void dispatch(const Signal& sig);
  void onOffer(const Signal& sig);
  void onAnswer(const Signal& sig);
  void onCandidates(const Signal& sig);
  void onReset(const Signal& sig);
  // Closes the session with a peer that the server revoked (host endpoints only).
  void revokeIfMatches(const std::string& peer);

 private:
  Context ctx_;
  bool hasCtx_ = false;
};

}  // namespace vc
