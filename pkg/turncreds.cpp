/*
 * Fetches TURN credentials from the signaling server and keeps them current. startTurnAuto creates
 * a turnManager for one engine run, unless automatic fetching is disabled, TURN URLs are
 * configured or no token is set. ensure then adds one entry per key and spawns a refreshLoop task
 * for it. Each pass of the loop calls fetch, stores or keeps credentials in the entry, chooses the
 * next wait from the outcome and fires answered. Sessions call awaitTurnAnswer to wait briefly for
 * a pair's first answer and turnCredsFor to read credentials that have not expired; prune cancels
 * the loops of keys no longer kept.
 */
#include "pkg/turncreds.h"

#include <nlohmann/json.hpp>

#include "pkg/app.h"
#include "pkg/backoff.h"
#include "pkg/router.h"
#include "pkg/signaling.h"

namespace vc {

namespace {

// Passed to the request as its bodyLimit.
constexpr size_t kTurnBodyLimit = 65536;
// Seconds used when the reply carries no positive ttl.
constexpr int64_t kDefaultTurnTTL = 300;
// Longest lifetime taken from a reply; a larger one is read as this (and refreshed sooner).
constexpr int64_t kMaxTurnTTL = 30LL * 24 * 3600;

// Filled by decodeTurnReply. A ttl of zero means the key was absent or null.
struct turnReply {
  std::string username;
  std::string credential;
  int64_t ttl = 0;
  std::vector<std::string> urls;
};

// Reads the reply object; unknown keys are ignored, null or missing ones stay empty.
Error decodeTurnReply(std::string_view body, turnReply& out) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body.begin(), body.end());
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // The library's text starts with its own tag ("[json.exception.parse_error.101] ").
    if (!what.empty() && what[0] == '[') {
      auto p = what.find("] ");
      if (p != std::string::npos) what = what.substr(p + 2);
    }
    return newError(what);
  }
  // A literal null body yields an empty reply with no error, which fetch then rejects as
  // incomplete.
  if (j.is_null()) return Error();
  if (!j.is_object()) return errorf("cannot unmarshal %s into an object", jsonKindName(j));
  auto str = [&](const char* key, std::string& dst) -> Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return Error();
    if (!it->is_string()) return jsonTypeError(*it, key, "string");
    dst = it->get<std::string>();
    return Error();
  };
  if (Error e = str("username", out.username)) return e;
  if (Error e = str("credential", out.credential)) return e;
  if (auto it = j.find("ttl"); it != j.end() && !it->is_null()) {
    // Unsigned values above the maximum are clamped here because they may not fit in int64_t.
    // Signed values pass through and are bounded in fetch. A float such as 300.5 is a type error.
    if (it->is_number_unsigned()) {
      uint64_t v = it->get<uint64_t>();
      out.ttl = v > uint64_t(kMaxTurnTTL) ? kMaxTurnTTL : int64_t(v);
    } else if (it->is_number_integer()) {
      out.ttl = it->get<int64_t>();
    } else {
      return jsonTypeError(*it, "ttl", "int");
    }
  }
  if (auto it = j.find("urls"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return jsonTypeError(*it, "urls", "[]string");
    for (const auto& u : *it) {
      // A single non-string element fails the whole decode.
      if (!u.is_string()) return jsonTypeError(u, "urls", "string");
      out.urls.push_back(u.get<std::string>());
    }
  }
  return Error();
}

// Rounds to the nearest second for log text.
Duration wholeSeconds(Duration d) { return std::chrono::round<std::chrono::seconds>(d); }

}  // namespace

// Returned by reference to one static object, so that refreshLoop can recognise it with is().
const Error& errNoTurnEndpoint() {
  static const Error e = newError("signaling server has no /turn-credentials endpoint");
  return e;
}

const Error& errIncompleteTurnResponse() {
  static const Error e =
      newError("incomplete /turn-credentials response (username, credential and urls are required)");
  return e;
}

turnKey turnKeyOf(const Config& cfg) { return turnKey{cfg.SigBaseURL, baseWireID(cfg.ClientID)}; }

// For example, with a ttl of 300 s: u = 0 gives f = 0.76 and 228 s, u = 0.5 gives 0.8 and 240 s,
// and u just under 1 gives about 252 s. A ttl of 1 s would give 0.8 s, which is raised to 1 s.
Duration turnRefreshDelay(Duration ttl, double u) {
  double f = 0.8 * (0.95 + 0.1 * u);
  Duration d(int64_t(double(ttl.count()) * f));
  return std::max<Duration>(d, std::chrono::seconds(1));
}

// ---- the manager ----------------------------------------------------------------------------

void turnManager::ensure(const Config& cfg) {
  // Configs without a signaling URL get no entry and so no credentials.
  if (cfg.SigBaseURL.empty()) return;
  turnKey k = turnKeyOf(cfg);
  std::shared_ptr<turnEntry> e;
  {
    std::lock_guard<std::mutex> l(mu);
    // The check and the insert happen under one lock, so concurrent ensure calls for a key create
    // a single entry and a single task. The task is spawned after the lock is released.
    if (entries.count(k)) return;
    e = std::make_shared<turnEntry>();
    e->ctx = Context::withCancel(ctx);
    entries.emplace(k, e);
  }
  a.spawnTask(refreshLoop(e->ctx, k.sigURL, k.baseID, e));
}

void turnManager::prune(const std::set<turnKey>& keep) {
  std::lock_guard<std::mutex> l(mu);
  for (auto it = entries.begin(); it != entries.end();) {
    if (keep.count(it->first)) {
      ++it;
      continue;
    }
    // Cancelling ends that entry's refresh task. Erasing only drops the map's reference, because
    // the task holds its own pointer to the entry.
    it->second->ctx.cancel();
    it = entries.erase(it);
  }
}

std::shared_ptr<turnEntry> turnManager::lookup(const turnKey& k) {
  std::lock_guard<std::mutex> l(mu);
  auto it = entries.find(k);
  return it == entries.end() ? nullptr : it->second;
}

size_t turnManager::size() {
  std::lock_guard<std::mutex> l(mu);
  return entries.size();
}

awaitable<std::tuple<std::shared_ptr<const turnCreds>, Duration, Error>> turnManager::fetch(Context ctx,
                                                                                          std::string sigURL,
                                                                                          std::string baseID) {
  using result = std::tuple<std::shared_ptr<const turnCreds>, Duration, Error>;
  // The timeout context applies to this request only and is cancelled as soon as send returns.
  Context c = Context::withTimeout(ctx, fetchTimeout);
  HttpRequest req = newSignalingRequest(a, c, "GET", sigURL + "/turn-credentials?id=" + queryEscape(baseID), "");
  req.bodyLimit = kTurnBodyLimit;
  auto client = a.signalingClient();
  auto [resp, err] = co_await client->send(std::move(req));
  c.cancel();
  if (err) co_return result{nullptr, Duration::zero(), err};
  // A 404 becomes errNoTurnEndpoint so that refreshLoop can treat servers without the endpoint
  // separately from other failures.
  if (resp.status == 404) co_return result{nullptr, Duration::zero(), errNoTurnEndpoint()};
  if (resp.status != 200) co_return result{nullptr, Duration::zero(), statusError(resp)};

  turnReply r;
  if (Error e = decodeTurnReply(resp.body, r))
    co_return result{nullptr, Duration::zero(), errorf("bad /turn-credentials response: %w", e)};
  if (r.username.empty() || r.credential.empty() || r.urls.empty())
    co_return result{nullptr, Duration::zero(), errIncompleteTurnResponse()};
  // A missing or non-positive ttl becomes 300 s, and anything over 30 days is capped. For example,
  // a ttl of 86400 is kept as 86400 s.
  int64_t secs = r.ttl > 0 ? std::min(r.ttl, kMaxTurnTTL) : kDefaultTurnTTL;
  Duration ttl = std::chrono::seconds(secs);
  auto creds = std::make_shared<turnCreds>();
  creds->urls = std::move(r.urls);
  creds->username = std::move(r.username);
  creds->credential = std::move(r.credential);
  // The expiry is counted from when the reply was decoded, not from when the request was sent.
  creds->expires = Time::now().add(ttl);
  co_return result{std::shared_ptr<const turnCreds>(std::move(creds)), ttl, Error()};
}

awaitable<void> turnManager::refreshLoop(Context ctx, std::string sigURL, std::string baseID,
                                         std::shared_ptr<turnEntry> entry) {
  // The manager lives while one of its tasks runs.
  auto self = shared_from_this();
  backoff bo(backoffFirst, backoffMax);
  // A zero wait makes the first fetch immediate, while a cancelled context still ends the loop
  // before fetching.
  Duration next{0};
  bool firstPending = true, failureLogged = false, rejectionLogged = false, oldServerLogged = false;
  for (;;) {
    if (next > Duration::zero()) {
      // sleepCtx returning false means the context ended during the wait.
      if (!co_await sleepCtx(ctx, next)) co_return;
    } else if (ctx.done()) {
      co_return;
    }
    auto [creds, ttl, err] = co_await fetch(ctx, sigURL, baseID);
    entry->fetches++;
    // The engine stopped or the pair left while the request was out: nothing to report.
    if (ctx.done()) co_return;
    // Each kind of failure is logged once until a success clears its flag. oldServerLogged is
    // never cleared, so the old-server message appears at most once per task. For an old server,
    // the credentials are cleared and the check repeats after oldServerRetry.
    if (err && is(err, errNoTurnEndpoint())) {
      if (!oldServerLogged) {
        a.debug("%s has no /turn-credentials endpoint (old server): TURN auto-fetch is off for %s", sigURL, baseID);
        oldServerLogged = true;
      }
      entry->set(nullptr);
      next = oldServerRetry;
    } else if (err && is(err, errTokenRejected())) {
      if (!rejectionLogged) {
        a.logErr("TURN credentials for %s from %s: %v", baseID, sigURL, err);
        rejectionLogged = true;
      }
      next = rejectedRetry;
    } else if (err) {
      if (!failureLogged) {
        a.warn("fetching TURN credentials for %s from %s failed: %v (retrying)", baseID, sigURL, err);
        failureLogged = true;
      }
      next = signalingRetryDelay(err, bo.next());
    } else {
      size_t nURLs = creds->urls.size();
      entry->set(creds);
      // The success is logged at normal level after the first fetch or after a logged failure, and
      // at debug level for routine refreshes.
      if (firstPending || failureLogged || rejectionLogged) {
        a.log("TURN credentials for %s fetched from %s (valid %s, %d URLs)", baseID, sigURL, wholeSeconds(ttl),
              nURLs);
      } else {
        a.debug("TURN credentials for %s refreshed (valid %s)", baseID, wholeSeconds(ttl));
      }
      bo.reset();
      // A 53-bit random integer is scaled by 2^53 into a fraction for turnRefreshDelay.
      double u = double(randomBelow(int64_t(1) << 53)) / double(int64_t(1) << 53);
      next = turnRefreshDelay(ttl, u);
      firstPending = failureLogged = rejectionLogged = false;
    }
    // answered fires after every outcome, so sessions waiting on the first request wake whether it
    // succeeded or failed.
    entry->lastDelayNs = next.count();
    entry->answered.fire();
  }
}

// ---- the engine's side ----------------------------------------------------------------------

void App::startTurnAuto(const Context& runCtx, const vc::Configs& configs) {
  // When any of these holds, no manager exists, and sessions fall back to the configured TURN
  // servers or to none.
  if (DisableTurnAuto || !TurnURLs.empty() || Token.empty()) return;
  auto m = std::make_shared<turnManager>(*this, runCtx);
  {
    std::lock_guard<std::mutex> l(turnMu);
    // A replaced manager is only dereferenced here; its running tasks keep it alive through
    // shared_from_this.
    turn = m;
  }
  for (const auto& c : configs) m->ensure(*c);
}

void App::stopTurnAuto() {
  std::lock_guard<std::mutex> l(turnMu);
  // This drops the App's reference but does not cancel any entry's refresh task.
  turn.reset();
}

std::shared_ptr<turnManager> App::turnManagerNow() {
  std::lock_guard<std::mutex> l(turnMu);
  return turn;
}

awaitable<void> App::awaitTurnAnswer(Context ctx, const Config& cfg) {
  auto m = turnManagerNow();
  if (!m) co_return;
  // Calling ensure here covers configs that were added after startTurnAuto ran.
  m->ensure(cfg);
  auto e = m->lookup(turnKeyOf(cfg));
  // Returns at once when the first answer is already in, so only sessions that start during the
  // first request wait.
  if (!e || e->answered.fired()) co_return;
  Context c = Context::withTimeout(ctx, m->firstAnswerWait);
  bool got = co_await e->answered.wait(c);
  c.cancel();
  // The message is logged only when the wait timed out, not when the caller's own context ended.
  if (!got && !ctx.done())
    debug("%s: no answer about TURN credentials after %s, starting without them", cfg.channelName,
          m->firstAnswerWait);
}

std::shared_ptr<const turnCreds> App::turnCredsFor(const Config& cfg) {
  auto m = turnManagerNow();
  if (!m) return nullptr;
  m->ensure(cfg);
  auto e = m->lookup(turnKeyOf(cfg));
  if (!e) return nullptr;
  auto c = e->get();
  // Expired credentials are treated as none, for example when refreshes keep failing past the ttl.
  if (!c || !(Time::now() < c->expires)) return nullptr;
  return c;
}

}  // namespace vc
