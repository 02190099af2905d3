// TURN credentials fetched from the signaling server: one entry per (signaling URL, base id),
// kept fresh by a refresh task, read by every new session of that pair.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

#include "base/errors.h"
#include "base/sync.h"
#include "base/text.h"

namespace vc {

class App;
class Config;

// One set of fetched credentials; immutable once made, shared by reference.
struct turnCreds {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  Time expires;  // fetch time + time to live
};

// The signaling URL and base id an entry serves; all connections of one pair share it.
struct turnKey {
  std::string sigURL;
  std::string baseID;
  friend bool operator<(const turnKey& a, const turnKey& b) {
    return a.sigURL != b.sigURL ? a.sigURL < b.sigURL : a.baseID < b.baseID;
  }
  friend bool operator==(const turnKey&, const turnKey&) = default;
};

turnKey turnKeyOf(const Config& cfg);

// "signaling server has no /turn-credentials endpoint" (status 404).
const Error& errNoTurnEndpoint();
// "incomplete /turn-credentials response (username, credential and urls are required)".
const Error& errIncompleteTurnResponse();

// The credentials of one key and the cancel of its refresh task.
class turnEntry {
 public:
  std::shared_ptr<const turnCreds> get() const {
    std::shared_lock<std::shared_mutex> l(mu);
    return creds;
  }
  void set(std::shared_ptr<const turnCreds> c) {
    std::unique_lock<std::shared_mutex> l(mu);
    creds = std::move(c);
  }

  Context ctx;  // the refresh task's context; cancel() ends the task
  // Fires once the first request has an outcome, whatever it was.
  Notify answered;

  // Figures of the refresh task: fetches made, and the wait chosen after the last one.
  std::atomic<uint64_t> fetches{0};
  std::atomic<int64_t> lastDelayNs{-1};

 private:
  mutable std::shared_mutex mu;
  std::shared_ptr<const turnCreds> creds;
};

// The TURN credential manager of one engine run.
class turnManager : public std::enable_shared_from_this<turnManager> {
 public:
  turnManager(App& a, Context ctx) : a(a), ctx(std::move(ctx)) {}

  // Makes sure an entry and its refresh task exist for the Config's key (none without a
  // signaling URL).
  void ensure(const Config& cfg);
  // Ends and forgets the entries whose key is not in keep.
  void prune(const std::set<turnKey>& keep);
  std::shared_ptr<turnEntry> lookup(const turnKey& k);
  size_t size();

  awaitable<void> refreshLoop(Context ctx, std::string sigURL, std::string baseID, std::shared_ptr<turnEntry> entry);
  // One request: the credentials, their time to live, or an error.
  awaitable<std::tuple<std::shared_ptr<const turnCreds>, Duration, Error>> fetch(Context ctx, std::string sigURL,
                                                                                 std::string baseID);

  // Waits of the refresh task; fixed in the product, shortened by tests.
  Duration oldServerRetry = std::chrono::hours(1);
  Duration rejectedRetry = std::chrono::minutes(5);
  Duration backoffFirst = std::chrono::seconds(10);
  Duration backoffMax = std::chrono::seconds(300);
  Duration fetchTimeout = std::chrono::seconds(10);
  // How long a new session waits for its pair's first answer before it starts without
  // credentials (only while that first request is out).
  Duration firstAnswerWait = std::chrono::seconds(5);

  App& a;
  const Context ctx;

 private:
  std::mutex mu;
  std::map<turnKey, std::shared_ptr<turnEntry>> entries;
};

// The wait after a successful fetch: 76 % to 84 % of ttl (u uniform in [0, 1)), at least 1 s.
Duration turnRefreshDelay(Duration ttl, double u);

}  // namespace vc
