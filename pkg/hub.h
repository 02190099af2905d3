// mailboxHub: one poller per (signaling URL, own wire id), shared by every endpoint of the
// instance that has that mailbox. Each received signal goes to the router registered for its
// sender; a signal from a sender with no router yet is parked for a while (at most 64, for at
// most 30 s) and handed over when that router registers.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/sync.h"
#include "pkg/signaling.h"

namespace vc {

class App;
class router;

using hubKey = std::pair<std::string, std::string>;  // (signaling URL, own wire id)

struct parkedSignal {
  Signal sig;
  SteadyTime at;
};

class mailboxHub : public std::enable_shared_from_this<mailboxHub> {
 public:
  static constexpr size_t maxParked = 64;
  static constexpr Duration parkTime = std::chrono::seconds(30);

  mailboxHub(App& a, hubKey key);
  mailboxHub(const mailboxHub&) = delete;
  mailboxHub& operator=(const mailboxHub&) = delete;

  App* const a;
  const hubKey key;
  const std::string& id() const { return key.second; }

  // Registers r for its Config's peer and hands it the signals parked for that peer.
  void add(const std::shared_ptr<router>& r);
  // Unregisters r (only if it is the router registered for its peer); true when no router is left.
  bool remove(const std::shared_ptr<router>& r);
  // Polls the mailbox until ctx ends.
  awaitable<void> run(Context ctx);
  void dispatch(const Signal& sig);
  bool isClosing();
  void setClosing();
  size_t parkedCount();

  // Ends the poller.
  void cancel() { ctx.cancel(); }
  // The poller's context and its end.
  Context ctx;
  Notify done;
  // The poller of the closing hub this one replaced; this one polls only after it ended.
  std::optional<Notify> predecessorDone;

  // The clock parking uses (replaceable in tests).
  std::function<SteadyTime()> now = [] { return std::chrono::steady_clock::now(); };

 private:
  void parkLocked(const Signal& sig);
  void dropExpiredLocked(SteadyTime t);

  std::mutex mu;
  std::map<std::string, std::shared_ptr<router>> routers;
  std::deque<parkedSignal> parked;
  bool closing = false;
};

// The leave operation of joinHub.
void leaveHub(App& a, const std::shared_ptr<mailboxHub>& h, const std::shared_ptr<router>& r);

}  // namespace vc
