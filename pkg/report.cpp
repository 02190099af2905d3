/*
 * Sends this engine's statistics to each distinct (signaling server, host base id) pair on a
 * timer. reportTargets turns the configs into one target per pair, and ensureReporters gives each
 * new target a cancellable reportLoop task, recorded in reporters under svcMu. pruneReporters
 * cancels the tasks whose keys are no longer wanted. Each round of reportLoop calls sendReport,
 * which builds a body with buildReport, POSTs it to "/report" and sorts the reply into success,
 * old server or failure. The loop sets its next delay from that outcome.
 */
#include "pkg/report.h"

#include <map>
#include <set>

#include "internal/version/version.h"
#include "pkg/app.h"
#include "pkg/router.h"
#include "pkg/signaling.h"

namespace vc {

namespace {

using ojson = nlohmann::ordered_json;

// Each report request must finish within this time, because sendReport derives its request context
// from it with a timeout.
constexpr Duration kReportRequestLimit = std::chrono::seconds(10);
constexpr size_t kReportDiscard = 65536;
// The delay between attempts once a server has answered 404 or 405, which sendReport maps to
// errNoReportEndpoint.
constexpr Duration kOldServerInterval = std::chrono::minutes(10);

// Serializing can throw, for example on a string that is not valid UTF-8. The exception is turned
// into an Error so that buildReport never throws.
std::pair<std::string, Error> encode(const ojson& j) {
  try {
    return {j.dump(), Error()};
  } catch (const std::exception& e) {
    return {std::string(), errorf("encoding the report: %s", e.what())};
  }
}

}  // namespace

const Error& errNoReportEndpoint() {
  static const Error e = newError("server has no /report endpoint");
  return e;
}

// baseWireID strips the connection suffix, so "client_t01" and "client_t02" on the same server
// yield one target. The set catches the duplicates while the output keeps the order of the
// configs.
std::vector<reportTarget> reportTargets(const std::vector<std::shared_ptr<Config>>& configs) {
  std::vector<reportTarget> out;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& c : configs) {
    if (c->SigBaseURL.empty()) continue;
    std::string base = baseWireID(c->ClientID);
    if (!seen.emplace(c->SigBaseURL, base).second) continue;
    out.push_back(reportTarget{c->SigBaseURL, base, c->Mode});
  }
  return out;
}

std::pair<std::string, Error> buildReport(const std::string& mode, size_t limit, const Stats& stats) {
  ojson body = ojson::object();
  body["v"] = 1;
  body["mode"] = mode;
  body["version"] = version::string();
  try {
    // Converting Stats to JSON may also throw, so it is caught the same way as encoding.
    body["stats"] = stats;
  } catch (const std::exception& e) {
    return {std::string(), errorf("encoding the report: %s", e.what())};
  }
  auto [whole, err] = encode(body);
  // First try: the full document, returned as soon as it fits or encoding fails.
  if (err || whole.size() <= limit) return {std::move(whole), err};

  // operator[] creates a null member when the stats have no connections. The is_array checks then
  // leave nothing to trim, and the search below works on an empty array.
  ojson& conns = body["stats"]["connections"];
  if (conns.is_array()) {
    for (auto& c : conns)
      if (c.is_object()) c.erase("session");
  }
  auto [lean, lerr] = encode(body);
  if (lerr || lean.size() <= limit) return {std::move(lean), lerr};

  // all is a copy of the connections with their sessions already removed, so withFirst can rebuild
  // any prefix of it while it overwrites the array in body.
  ojson all = conns.is_array() ? conns : ojson::array();
  auto withFirst = [&](size_t n) {
    ojson part = ojson::array();
    for (size_t i = 0; i < n && i < all.size(); i++) part.push_back(all[i]);
    body["stats"]["connections"] = std::move(part);
    return encode(body);
  };
  // This finds the largest prefix that fits. Example with 10 connections where 6 fit: mid 5 fits
  // (low 5), mid 8 is too big (high 7), mid 6 fits (low 6), mid 7 is too big (high 6), so the loop
  // ends with low 6.
  size_t low = 0, high = all.size();
  while (low < high) {
    size_t mid = (low + high + 1) / 2;
    auto [text, e] = withFirst(mid);
    if (e) return {std::string(), e};
    if (text.size() > limit) {
      high = mid - 1;
    } else {
      low = mid;
    }
  }
  // The winning prefix is encoded again because the last probe may have been a larger count that
  // did not fit.
  return withFirst(low);
}

Stats filterStatsForHost(const std::string& baseID, const Stats& stats) {
  Stats out;
  out.At = stats.At;
  out.StartedAt = stats.StartedAt;
  out.Running = stats.Running;
  for (const auto& c : stats.Connections) {
    if (baseWireID(c.ClientID) != baseID) continue;
    if (c.State == "connected") out.LiveSessions++;
    out.Connections.push_back(c);
  }
  for (const auto& p : stats.Pairs) {
    if (p.Host != baseID) continue;
    out.ActiveStreams += p.ActiveStreams;
    out.StreamsTotal += p.StreamsTotal;
    out.BytesIn += p.BytesIn;
    out.BytesOut += p.BytesOut;
    out.Pairs.push_back(p);
  }
  return out;
}

vc::Stats App::statsForHost(const std::string& baseID) { return filterStatsForHost(baseID, Stats()); }

void App::startReporters(const Context& runCtx, const vc::Configs& configs) {
  {
    std::lock_guard<std::mutex> l(svcMu);
    reporters.clear();
  }
  ensureReporters(runCtx, configs);
}

void App::ensureReporters(const Context& runCtx, const vc::Configs& configs) {
  const Duration interval = ReportInterval;
  // An interval shorter than one tick turns reporting off.
  if (interval < Duration(1)) return;
  std::vector<std::pair<reportTarget, Context>> start;
  {
    std::lock_guard<std::mutex> l(svcMu);
    for (auto& t : reportTargets(configs)) {
      auto key = std::make_pair(t.sigURL, t.baseID);
      // Keys that already have a loop are skipped, so calling this again after the configs change
      // starts loops only for the added targets.
      if (reporters.count(key)) continue;
      Context c = Context::withCancel(runCtx);
      reporters.emplace(key, c);
      start.emplace_back(std::move(t), c);
    }
  }
  // The tasks are spawned after svcMu is released. Each task gets the context that was registered
  // for its key, so pruneReporters can stop it.
  for (auto& [t, c] : start) spawnTask(reportLoop(c, t.sigURL, t.baseID, t.mode, interval));
}

void App::pruneReporters(const std::set<std::pair<std::string, std::string>>& keep) {
  std::lock_guard<std::mutex> l(svcMu);
  for (auto it = reporters.begin(); it != reporters.end();) {
    if (keep.count(it->first)) {
      ++it;
      continue;
    }
    // The loop is cancelled before its entry is erased, so no reporter survives without a handle.
    it->second.cancel();
    it = reporters.erase(it);
  }
}

awaitable<Error> App::sendReport(Context ctx, std::string sigURL, std::string baseID, std::string mode) {
  // Outside agent mode an empty Stats is sent.
  vc::Stats stats = AgentMode ? statsForHost(baseID) : Stats();
  auto [body, berr] = buildReport(mode, kReportLimit, stats);
  if (berr) co_return berr;
  Context c = Context::withTimeout(ctx, kReportRequestLimit);
  HttpRequest req = newSignalingRequest(*this, c, "POST", sigURL + "/report?id=" + queryEscape(baseID), std::move(body));
  req.headers.set("Content-Type", "application/json");
  req.bodyLimit = kReportDiscard;
  auto client = signalingClient();
  auto [resp, err] = co_await client->send(std::move(req));
  // This releases the timeout context as soon as the request is done.
  c.cancel();
  if (err) co_return err;
  if (resp.status >= 200 && resp.status <= 299) co_return Error();
  // reportLoop treats these two statuses as a server without the endpoint, not as a failure.
  if (resp.status == 404 || resp.status == 405) co_return errNoReportEndpoint();
  co_return statusError(resp);
}

awaitable<void> App::reportLoop(Context ctx, std::string sigURL, std::string baseID, std::string mode,
                                Duration interval) {
  // The first report goes out within one second of start, or sooner if the interval is shorter.
  // Later reports wait a full interval.
  Duration delay = std::min<Duration>(interval, std::chrono::seconds(1));
  bool oldServerLogged = false;
  bool failing = false;
  while (!ctx.done()) {
    if (!co_await sleepCtx(ctx, delay)) break;
    Error err = co_await sendReport(ctx, sigURL, baseID, mode);
    if (!err) {
      // Only the first success after a failure streak is logged.
      if (failing) log("stats report to %s works again", sigURL);
      delay = interval;
      failing = false;
      continue;
    }
    // An error caused by cancellation is neither logged nor retried.
    if (ctx.done()) break;
    if (is(err, errNoReportEndpoint())) {
      if (!oldServerLogged)
        warn("signaling server %s has no /report endpoint (old server), reporting every %s", sigURL,
             kOldServerInterval);
      oldServerLogged = true;
      delay = kOldServerInterval;
      continue;
    }
    // Only the first failure of a streak is warned about. The server's retry hint can lengthen the
    // delay but never makes it shorter than the interval.
    if (!failing) warn("stats report to %s (%s) failed: %v", sigURL, baseID, err);
    delay = std::max(interval, signalingRetryDelay(err, interval));
    failing = true;
  }
}

}  // namespace vc
