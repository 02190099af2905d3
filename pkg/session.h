// session: one peer connection between the two endpoints of one Config. This file holds the
// part of the record that signaling works with: identity, peer version, the queues the router
// fills, remote-candidate intake, the connected notification, closing with a cause, the
// session's own tasks and shutdown.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/errors.h"
#include "pkg/base/sync.h"
#include "pkg/signaling.h"

namespace vc {

class App;
class Config;

// "connection closed": the cause of a session closed without one.
const Error& errConnectionClosed();

class session : public std::enable_shared_from_this<session> {
 public:
  session(Config& cfg, const Context& parent, std::string id);
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  Config* const cfg;
  App* const app;
  // Set at creation (offerer) or by the router before start (answerer).
  std::string id;
  // The peer's signaling protocol version; 0 behaves as 1.
  std::atomic<int32_t> peerV{0};

  // Lives until the session is closed; its cause is why.
  const Context ctx;

  // Fired the first time ICE connects.
  Notify connected;

  // Answers (offerer) and ICE-restart offers (answerer) delivered by the router.
  Queue<Signal> answerCh{1};
  Queue<Signal> renegCh{1};

  // Hands one remote candidate to the peer connection; bound when the peer connection is made.
  std::function<Error(const ICECandidateInit&)> addRemoteCandidate;

  std::string name() const;
  bool isOfferer() const;
  // The connected notification has fired.
  bool isConnected() const { return connected.fired(); }
  // The cause recorded in ctx, or "connection closed" while there is none.
  Error cause() const;

  // Ends the session with cause (first call wins); true for the call that closed it.
  bool close(Error cause = Error());
  // Runs task counted in the session's tasks; false (task not run) once stopped.
  bool spawn(awaitable<void> task);
  // Closes, detaches from the router, and waits for every task started through spawn.
  awaitable<void> shutdown();

  // Marks the first connection (fires connected once, unless the session has ended).
  void onICEConnected();

  // Remote candidates: each key is taken once; held until the remote description is set.
  void applyRemoteCandidates(const std::vector<ICECandidateInit>& list);
  // Holds further candidates until markRemoteDescriptionSet (a new ICE generation).
  void holdRemoteCandidates();
  void markRemoteDescriptionSet();
  // Candidates received but not yet handed over.
  std::vector<ICECandidateInit> heldRemoteCandidates() const;

  // Sends one signal of this session (adds "v" 2 and the session id), retrying until it is
  // accepted, refused for the token, or ctx ends.
  awaitable<Error> sendSignalCtx(Context ctx, Signal sig);

 private:
  void handOver(const std::vector<ICECandidateInit>& list, bool queued);

  std::atomic<bool> closed_{false};

  std::mutex mu;
  bool stopped = false;
  WaitGroup wg;

  mutable std::mutex remoteCandidatesLock;
  std::set<std::string> remoteSeen;
  bool remoteDescSet = false;
  std::vector<ICECandidateInit> pendingRemoteCandidates;
};

// 16 lower-case hex digits from the system's secure random source.
std::string newSessionID();

// A new session of cfg, its context a child of ctx.
std::pair<std::shared_ptr<session>, Error> newSession(const Context& ctx, Config& cfg, std::string id);

}  // namespace vc
