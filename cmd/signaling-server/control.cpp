/*
 * Serves the signaling server's control endpoints: agents post status reports and long-poll a
 * shared agent state, and admins list the reports, read metrics, and read or replace the state.
 * ControlPlane forwards to a shared Impl that owns a report store and an agent-state store, held
 * in memory or made by the Redis factories when a Redis URL is configured, both built in start. A
 * request passes screen first, which checks the method, the id and authorization from the head,
 * and then handle, which answers it. The agent state comes from a watched file or from the admin
 * API; each accepted change gets a version no lower than the wall clock in milliseconds and wakes
 * every waiting long poll. shutdown ends the watch loop, releases the waiters and stops the
 * stores.
 */
#include "cmd/signaling-server/control.h"

#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/url/parse.hpp>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cmd/signaling-server/server.h"

namespace vcsig {

namespace {

using json = nlohmann::json;
// Completion token that returns the error code in a tuple instead of throwing, so a cancelled
// timer just ends its wait.
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// Plain-text reply that echoes the request's HTTP version and keep-alive; a non-empty body gets a
// trailing newline, and an empty one stays empty.
ControlResponse text(const ControlRequest& req, http::status st, std::string body) {
  ControlResponse res{st, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.body() = body.empty() ? std::string() : body + "\n";
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
}

ControlResponse withBody(const ControlRequest& req, http::status st, const char* type, std::string body) {
  ControlResponse res{st, req.version()};
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(body);
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
}

// Everything before the first '?', e.g. "/report?id=a" gives "/report".
std::string pathOf(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

// Value of the first parameter with that name, percent-decoded; nothing when the target does not
// parse or lacks the name, and "?id=" gives an empty string.
std::optional<std::string> query(std::string_view target, std::string_view name) {
  auto u = boost::urls::parse_origin_form(target);
  if (!u) return std::nullopt;
  auto params = u->params();
  auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  return std::string((*it).value);
}

// Accepts an optional '-' followed by digits only, at most 19 characters in all: "-" alone, "+5"
// and " 5" are all rejected.
std::optional<int64_t> parseInt(const std::string& s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  int64_t v = 0;
  size_t i = 0;
  bool neg = s[0] == '-';
  if (neg) i = 1;
  if (i >= s.size()) return std::nullopt;
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

// Compares every configured token every time, in time independent of where they differ.
bool tokenIn(const std::string& tok, const std::vector<std::string>& list) {
  // A length mismatch sets diff before any byte is compared, so "abc" does not match "abcd" in
  // either direction.
  bool hit = false;
  for (const auto& t : list) {
    unsigned char diff = t.size() == tok.size() ? 0 : 1;
    for (size_t i = 0; i < t.size(); i++) diff |= (unsigned char)(t[i] ^ (i < tok.size() ? tok[i] : 0));
    hit |= diff == 0;
  }
  return hit;
}

// UTC time with milliseconds, e.g. a time 2 ms past a whole second ends in ".002Z".
std::string utcText(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  std::tm tm;
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms));
  return buf;
}

// A JSON object with a "hosts" array (or null), the shape agents read; the reason otherwise.
std::string checkStateDoc(const json& j) {
  // A missing "hosts" or "version" passes; other members are not checked.
  if (!j.is_object()) return "the agent state must be a JSON object";
  auto h = j.find("hosts");
  if (h != j.end() && !h->is_array() && !h->is_null()) return "\"hosts\" must be an array";
  auto v = j.find("version");
  if (v != j.end() && !v->is_number_integer() && !v->is_null()) return "\"version\" must be an integer";
  return std::string();
}

}  // namespace

// Escapes a metrics label value: backslash, double quote and newline get backslash escapes, e.g.
// a"b becomes a\"b.
std::string promLabel(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// ---- reports ----------------------------------------------------------------------------------

void MemoryReportStore::expire() {
  // Reports sit in arrival order, so dropping from the front until one is young enough removes
  // every expired report.
  auto now = ControlClock::now();
  while (!order_.empty() && now - order_.front().at > o_.reportTTL) dropOldest();
}

void MemoryReportStore::dropOldest() {
  // bytes_ counts body plus id for each kept report and must drop by exactly what put added.
  bytes_ -= order_.front().body.size() + order_.front().id.size();
  index_.erase(order_.front().id);
  order_.pop_front();
}

// Keeps one report per id, drops the oldest until both the count and byte limits hold, and reports
// success even for a report too big to keep.
asio::awaitable<bool> MemoryReportStore::put(StoredReport r) {
  expire();
  // The earlier report of this id is removed first, so its bytes and slot are free and the new one
  // goes to the back as the newest.
  if (auto it = index_.find(r.id); it != index_.end()) {
    bytes_ -= it->second->body.size() + it->second->id.size();
    order_.erase(it->second);
    index_.erase(it);
  }
  size_t cost = r.body.size() + r.id.size();
  // A report that could never fit is not kept, and makes no room either.
  if (o_.reportMaxCount == 0 || cost > o_.reportMaxTotalBytes) co_return true;
  // e.g. with a limit of 3 and 3 reports kept, the oldest goes; with a 100-byte limit, 80 bytes
  // kept and a cost of 30, the oldest go until at most 70 bytes remain.
  while (!order_.empty() && (order_.size() >= o_.reportMaxCount || bytes_ + cost > o_.reportMaxTotalBytes))
    dropOldest();
  order_.push_back(std::move(r));
  // index_ holds list iterators, which stay valid while other entries are erased.
  index_[order_.back().id] = std::prev(order_.end());
  bytes_ += cost;
  co_return true;
}

asio::awaitable<std::optional<std::vector<StoredReport>>> MemoryReportStore::list() {
  expire();
  // A copy in arrival order, oldest first.
  co_return std::vector<StoredReport>(order_.begin(), order_.end());
}

// ---- agent state ------------------------------------------------------------------------------

int64_t nextAgentStateVersion(std::optional<int64_t> previous, const std::string& doc, int64_t nowMs) {
  // Parsed without a catch, so the document must already be valid JSON.
  json j = json::parse(doc);
  int64_t given = 0;
  if (auto v = j.find("version"); v != j.end() && v->is_number_integer()) given = v->get<int64_t>();
  // Versions follow the clock so that a restarted server never hands out a version it used
  // before for other content; a higher one in the document wins.
  int64_t after = !previous ? 1 : *previous < INT64_MAX ? *previous + 1 : INT64_MAX;
  return std::max({after, given, nowMs});
}

// Splits the serialised document around the place "version" takes in key order, so a version can
// be spliced in as text; e.g. {"a":1,"hosts":[]} gives {"a":1,"hosts":[],"version": and }.
std::pair<std::string, std::string> agentStateBodyAround(const std::string& doc) {
  json j = json::parse(doc);
  j.erase("version");
  // A missing or null "hosts" becomes an empty array, so agents always read an array.
  if (!j.contains("hosts") || j["hosts"].is_null()) j["hosts"] = json::array();
  // The members before "version" in the order of the dump (sorted keys), and those after.
  json lower = json::object(), upper = json::object();
  // Keys are compared as std::string in byte order, the same order in which the object dump lists
  // its keys.
  for (auto& el : j.items()) (el.key() < "version" ? lower : upper)[el.key()] = el.value();
  std::string l = lower.dump(), u = upper.dump();
  // Dropping lower's closing brace and upper's opening brace joins the two into one object; each
  // comma is added only where that side has members.
  return {l.substr(0, l.size() - 1) + (lower.empty() ? "" : ",") + "\"version\":",
          (upper.empty() ? "" : ",") + u.substr(1)};
}

// e.g. version 42 with the example above gives {"a":1,"hosts":[],"version":42}.
std::string agentStateBody(const std::string& doc, int64_t version) {
  auto [before, after] = agentStateBodyAround(doc);
  return before + std::to_string(version) + after;
}

asio::awaitable<std::optional<AgentStateStore::Replaced>> MemoryAgentStateStore::replace(const std::string& doc) {
  // A byte-identical document keeps the current version and calls no onChange, so rereading an
  // unchanged file wakes no long polls.
  if (cur_ && doc == source_) co_return Replaced{cur_->version, false};
  int64_t next = nextAgentStateVersion(cur_ ? std::optional<int64_t>(cur_->version) : std::nullopt, doc,
                                       wallClockMs());
  cur_ = AgentState{next, agentStateBody(doc, next)};
  source_ = doc;
  // makeStores sets onChange to cancel the timers of long polls waiting in agentStateGet.
  if (onChange) onChange();
  co_return Replaced{next, true};
}

// ---- the control plane ----------------------------------------------------------------------

struct ControlPlane::Impl : std::enable_shared_from_this<ControlPlane::Impl> {
  Impl(asio::io_context& ioc, ControlOptions o, ControlHooks h, std::unique_ptr<ReportStore> r,
       std::unique_ptr<AgentStateStore> s)
      : ioc(ioc), opts(std::move(o)), hooks(std::move(h)), reports(std::move(r)), state(std::move(s)), watch(ioc) {}

  // The stores the options ask for, unless given; an error text when they cannot be made.
  std::string makeStores() {
    auto logFn = [this](const char* level, const std::string& t) { log(level, t); };
    std::string err;
    if (!reports) {
      // Without a Redis URL both stores live in this process and start empty; with one, a factory
      // that fails leaves its error text in err, which is returned.
      if (opts.redis.url.empty()) reports = std::make_unique<MemoryReportStore>(opts);
      else if (!(reports = makeRedisReportStore(ioc, opts, logFn, err))) return err;
    }
    if (!state) {
      if (opts.redis.url.empty()) state = std::make_unique<MemoryAgentStateStore>();
      else if (!(state = makeRedisAgentStateStore(ioc, opts, logFn, err))) return err;
    }
    // Set on every store, whether given or made here, so each change reaches the waiters.
    state->onChange = [this] { wakeWaiters(); };
    return std::string();
  }

  asio::io_context& ioc;
  ControlOptions opts;
  ControlHooks hooks;
  std::unique_ptr<ReportStore> reports;
  std::unique_ptr<AgentStateStore> state;
  asio::steady_timer watch;
  // Timers of the long polls in progress; cancelling one ends its wait early, which is how a state
  // change or shutdown releases them.
  std::list<std::shared_ptr<asio::steady_timer>> waiters;
  bool stopping = false;
  bool started = false;
  // What the state file looked like when it was last read.
  struct stat seen {};
  // False until the first read and after the store could not be reached, which makes the next
  // round read the file again.
  bool seenValid = false;
  std::string lastFileError;

  bool agentEnabled() const { return !opts.agentStateFile.empty() || opts.agentStateAPI; }

  void log(const char* level, const std::string& t) {
    if (hooks.log) hooks.log(level, t);
  }

  void wakeWaiters() {
    // Cancelling only ends the waits; each waiter removes its own entry from the list.
    for (auto& w : waiters) w->cancel();
  }

  // Why a document cannot be the agent state; empty when it can.
  static std::string checkDoc(const std::string& doc) {
    json j;
    try {
      j = json::parse(doc);
    } catch (const json::exception& e) {
      return std::string("not valid JSON: ") + e.what();
    }
    return checkStateDoc(j);
  }

  struct Replace {
    int64_t version = 0;
    std::string err;          // the document is unusable
    bool unreachable = false;  // the store cannot be reached
  };

  asio::awaitable<Replace> replace(const std::string& doc) {
    auto self = shared_from_this();
    // An unusable document never reaches the store.
    if (auto why = checkDoc(doc); !why.empty()) co_return Replace{0, why, false};
    auto r = co_await state->replace(doc);
    // An empty result from the store means it could not be reached.
    if (!r) co_return Replace{0, std::string(), true};
    // Logged only when the version changed; an identical resubmission is silent.
    if (r->changed) log("INFO", "agent state version " + std::to_string(r->version));
    co_return Replace{r->version, std::string(), false};
  }

  // The state file's document when the file changed since it was last read (or force), or
  // an error text when it cannot be used; neither when it is unchanged.
  std::pair<std::optional<std::string>, std::string> readStateFile(bool force) {
    struct stat st {};
    if (::stat(opts.agentStateFile.c_str(), &st) != 0) return {std::nullopt, "cannot read " + opts.agentStateFile};
    // The same mtime, size and inode mean the file is not read again; force skips this test.
    if (!force && seenValid && st.st_mtim.tv_sec == seen.st_mtim.tv_sec &&
        st.st_mtim.tv_nsec == seen.st_mtim.tv_nsec && st.st_size == seen.st_size && st.st_ino == seen.st_ino)
      return {std::nullopt, std::string()};
    // The stat is remembered even when the file is then rejected, so the same bad file is not read
    // and reported again every round.
    seen = st;
    seenValid = true;
    // The size is checked from stat before reading, so an oversized file is never loaded.
    if (size_t(st.st_size) > opts.agentStateMaxBytes)
      return {std::nullopt,
              opts.agentStateFile + " is larger than " + std::to_string(opts.agentStateMaxBytes) + " bytes"};
    std::ifstream in(opts.agentStateFile, std::ios::binary);
    if (!in) return {std::nullopt, "cannot read " + opts.agentStateFile};
    std::stringstream ss;
    ss << in.rdbuf();
    std::string doc = ss.str();
    if (auto why = checkDoc(doc); !why.empty()) return {std::nullopt, opts.agentStateFile + ": " + why};
    return {std::move(doc), std::string()};
  }

  // Applies the state file at once, then whenever it changes. While no state is in force
  // (the store could not be reached yet, or lost its data) the file is read every round.
  asio::awaitable<void> watchLoop() {
    auto self = shared_from_this();
    // The first round runs at once; later rounds wait agentReload on the shared timer, which
    // shutdown cancels to end the loop.
    for (bool first = true; !stopping; first = false) {
      if (!first) {
        watch.expires_after(opts.agentReload);
        auto [ec] = co_await watch.async_wait(useTuple);
        if (ec || stopping) break;
      }
      // Forced while no state is known, so a store that lost its data is refilled from the file
      // even if the file did not change.
      auto [doc, err] = readStateFile(first || !state->known());
      if (doc) {
        auto r = co_await replace(*doc);
        if (stopping) break;
        if (r.unreachable) {
          // Tried again next round; at start the store may not be connected yet.
          seenValid = false;
          // A store that cannot be reached in the first round is not warned about; clearing
          // seenValid makes the next round try the same document again.
          if (!first) err = "the agent state store cannot be reached";
        } else if (!r.err.empty()) {
          err = opts.agentStateFile + ": " + r.err;
        }
      }
      // Each distinct error is logged once; a repeat stays quiet, and a round without error clears
      // it so the next error is logged again.
      if (err != lastFileError && !err.empty()) log("WARN", err + "; keeping the previous agent state");
      lastFileError = err;
    }
  }

  ControlResponse unreachable(const ControlRequest& req) {
    ControlResponse r = text(req, http::status::service_unavailable, "store unavailable, retry later");
    r.set(http::field::retry_after, std::to_string(opts.retryAfterSeconds));
    return r;
  }

  std::optional<ControlResponse> adminCheck(const ControlRequest& req) {
    // Without admin enabled, the admin paths answer 404 as if they did not exist.
    if (!hooks.adminEnabled) return text(req, http::status::not_found, "not found");
    if (!hooks.adminAuth || !hooks.adminAuth(req)) return text(req, http::status::unauthorized, "admin token required");
    return std::nullopt;
  }

  // Nothing when the request's method is among ok; otherwise 405 with the Allow header set to
  // allow.
  std::optional<ControlResponse> method(const ControlRequest& req, std::initializer_list<http::verb> ok,
                                        const char* allow) {
    for (auto v : ok)
      if (req.method() == v) return std::nullopt;
    ControlResponse r = text(req, http::status::method_not_allowed, std::string("use ") + allow);
    r.set(http::field::allow, allow);
    return r;
  }

  // Runs on the request head before any body is read; a returned response is sent instead of
  // calling handle. Paths are matched without their query.
  std::optional<ControlResponse> screen(const ControlRequest& req) {
    std::string path = pathOf(req.target());
    if (path == "/report") {
      if (auto r = method(req, {http::verb::post}, "POST")) return r;
      auto id = query(req.target(), "id");
      if (!id || id->empty()) return text(req, http::status::bad_request, "missing id");
      if (!validID(*id)) return text(req, http::status::bad_request, "bad request: invalid id");
      // mailboxAuth, when set, decides for ids that passed validation; an empty result lets the
      // request through.
      if (hooks.mailboxAuth) return hooks.mailboxAuth(req, *id);
      return std::nullopt;
    }
    if (path == "/agent/state") {
      if (!agentEnabled()) return text(req, http::status::not_found, "not found");
      if (auto r = method(req, {http::verb::get}, "GET")) return r;
      // With no agent tokens configured, the endpoint is open only on a server marked open.
      if (opts.agentTokens.empty()) {
        if (hooks.openServer) return std::nullopt;
        return text(req, http::status::unauthorized, "agent token required");
      }
      std::string tok = bearerToken(req[http::field::authorization]);
      if (tok.empty()) return text(req, http::status::unauthorized, "missing bearer token");
      if (!tokenIn(tok, opts.agentTokens)) return text(req, http::status::forbidden, "not an agent token");
      return std::nullopt;
    }
    // Every other path, known or not, must pass adminCheck before it is matched.
    if (auto r = adminCheck(req)) return r;
    if (path == "/admin/reports" || path == "/admin/reports/metrics") return method(req, {http::verb::get}, "GET");
    if (path == "/admin/agent/state") {
      if (!agentEnabled()) return text(req, http::status::not_found, "not found");
      // Writes are refused when the state comes from the file, even for admins; reads are allowed
      // either way.
      if (req.method() != http::verb::get && !opts.agentStateAPI)
        return text(req, http::status::forbidden, "the agent state comes from its file on this server");
      return method(req, {http::verb::get, http::verb::put, http::verb::post}, "GET, PUT, POST");
    }
    return text(req, http::status::not_found, "not found");
  }

  ControlResponse stateResponse(const ControlRequest& req, const AgentState& s) {
    ControlResponse r = withBody(req, http::status::ok, "application/json", s.body);
    r.set("X-Agent-State-Version", std::to_string(s.version));
    return r;
  }

  // Long poll: without since, or when since differs from the current version, answers at once with
  // the state; when it matches, waits up to timeout for a change and answers 304 if none comes.
  asio::awaitable<ControlResponse> agentStateGet(ControlRequest& req) {
    auto self = shared_from_this();
    auto read = co_await state->current();
    if (!read.reachable) co_return unreachable(req);
    auto cur = std::move(read.state);
    if (!cur) {
      ControlResponse r = text(req, http::status::service_unavailable, "no agent state yet");
      // No state yet is a temporary condition, so the client is told to try again after 5 seconds.
      r.set(http::field::retry_after, "5");
      co_return r;
    }
    auto sinceText = query(req.target(), "since");
    std::optional<int64_t> since = sinceText ? parseInt(*sinceText) : std::nullopt;
    if (sinceText && !since) co_return text(req, http::status::bad_request, "bad since");
    if (!since || *since != cur->version) co_return stateResponse(req, *cur);
    std::chrono::nanoseconds wait = std::chrono::seconds(25);
    if (auto t = query(req.target(), "timeout")) {
      auto secs = parseInt(*t);
      if (!secs || *secs < 0) co_return text(req, http::status::bad_request, "bad timeout");
      // e.g. timeout=7200 waits 3600 s unless agentMaxWait is shorter, and timeout=0 answers 304
      // at once.
      wait = std::chrono::seconds(std::min<int64_t>(*secs, 3600));
    }
    wait = std::min(wait, opts.agentMaxWait);
    if (wait > std::chrono::nanoseconds::zero() && !stopping) {
      auto timer = std::make_shared<asio::steady_timer>(ioc, wait);
      waiters.push_back(timer);
      auto it = std::prev(waiters.end());
      // A change that became known while the store was read does not wait for the next.
      cur = state->known();
      // The timer is already in waiters before this check, so a change after it cancels the wait;
      // a cancelled wait and an expired one both lead to rereading the known state.
      if (!cur || cur->version == *since) co_await timer->async_wait(useTuple);
      waiters.erase(it);
      cur = state->known();
      if (cur && cur->version != *since) co_return stateResponse(req, *cur);
    }
    ControlResponse r{http::status::not_modified, req.version()};
    r.set(http::field::cache_control, "no-store");
    // The 304 carries the current version if one is known, else the client's own since.
    r.set("X-Agent-State-Version", std::to_string(cur ? cur->version : *since));
    r.keep_alive(req.keep_alive());
    r.prepare_payload();
    co_return r;
  }

  asio::awaitable<ControlResponse> reportPost(ControlRequest& req) {
    auto self = shared_from_this();
    // Dereferenced without a check; screen has already required a valid id for this path.
    auto id = *query(req.target(), "id");
    if (req.body().size() > opts.reportMaxBytes)
      co_return text(req, http::status::payload_too_large, "report too large");
    try {
      // Only a JSON object is accepted; the body is stored as received, not re-serialised.
      json j = json::parse(req.body());
      if (!j.is_object()) co_return text(req, http::status::bad_request, "bad request: want a JSON object");
    } catch (const json::exception& e) {
      co_return text(req, http::status::bad_request, std::string("bad JSON: ") + e.what());
    }
    // Two clocks: the wall time is shown in the list, the ControlClock time drives age and expiry.
    StoredReport rep{id, std::move(req.body()), std::chrono::system_clock::now(), ControlClock::now()};
    bool stored = co_await reports->put(std::move(rep));
    // false from the store means it could not be reached.
    if (!stored) co_return unreachable(req);
    ControlResponse r{http::status::no_content, req.version()};
    r.set(http::field::cache_control, "no-store");
    r.keep_alive(req.keep_alive());
    r.prepare_payload();
    co_return r;
  }

  asio::awaitable<ControlResponse> reportList(const ControlRequest& req) {
    auto self = shared_from_this();
    auto list = co_await reports->list();
    if (!list) co_return unreachable(req);
    std::string out = "[";
    bool first = true;
    for (const auto& r : *list) {
      if (!first) out += ",";
      first = false;
      // The stored body is inserted verbatim; it was checked to be a JSON object when posted, so
      // the list stays valid JSON.
      out += "{\"id\":" + json(r.id).dump() + ",\"received_at\":" + json(utcText(r.receivedAt)).dump() +
             ",\"report\":" + r.body + "}";
    }
    out += "]\n";
    co_return withBody(req, http::status::ok, "application/json", std::move(out));
  }

  // Builds the metrics text from the stored reports; each family's rows are gathered first so its
  // HELP and TYPE lines come once before them, and families without rows are left out.
  asio::awaitable<ControlResponse> metrics(const ControlRequest& req) {
    auto self = shared_from_this();
    auto stored = co_await reports->list();
    if (!stored) co_return unreachable(req);
    auto read = co_await state->current();
    if (!read.reachable) co_return unreachable(req);
    const auto& list = *stored;
    auto now = ControlClock::now();
    struct Family {
      const char* name;
      const char* type;
      const char* help;
      std::string rows;
    };
    Family age{"varnel_report_age_seconds", "gauge", "Seconds since the latest report of the id.", ""};
    Family live{"varnel_report_live_sessions", "gauge", "Live sessions in the latest report.", ""};
    Family streams{"varnel_report_active_streams", "gauge", "Active streams in the latest report.", ""};
    Family total{"varnel_report_streams_total", "counter", "Streams opened since the engine started.", ""};
    Family bin{"varnel_report_bytes_in_total", "counter", "Bytes received since the engine started.", ""};
    Family bout{"varnel_report_bytes_out_total", "counter", "Bytes sent since the engine started.", ""};
    Family pconn{"varnel_report_pair_connections", "gauge", "Connections of a pair.", ""};
    Family pok{"varnel_report_pair_connected", "gauge", "Connected connections of a pair.", ""};
    Family pstreams{"varnel_report_pair_active_streams", "gauge", "Active streams of a pair.", ""};
    // A missing or non-numeric field is written as 0; numbers are written as the JSON library
    // prints them.
    auto num = [](const json& o, const char* k) -> std::string {
      auto it = o.find(k);
      if (it == o.end() || !it->is_number()) return "0";
      return it->dump();
    };
    for (const auto& r : list) {
      json j;
      try {
        j = json::parse(r.body);
      } catch (...) {
        // A body that does not parse is skipped rather than failing the whole page.
        continue;
      }
      // A missing or non-string mode becomes an empty label value.
      std::string mode = j.value("mode", json("")).is_string() ? j.value("mode", std::string()) : std::string();
      std::string labels = "{id=\"" + promLabel(r.id) + "\",mode=\"" + promLabel(mode) + "\"}";
      char buf[64];
      // Age in seconds with three decimals, e.g. 1.234.
      std::snprintf(buf, sizeof buf, "%.3f", std::chrono::duration<double>(now - r.at).count());
      age.rows += age.name + labels + " " + buf + "\n";
      json st = j.contains("stats") && j["stats"].is_object() ? j["stats"] : json::object();
      live.rows += live.name + labels + " " + num(st, "live_sessions") + "\n";
      streams.rows += streams.name + labels + " " + num(st, "active_streams") + "\n";
      total.rows += total.name + labels + " " + num(st, "streams_total") + "\n";
      bin.rows += bin.name + labels + " " + num(st, "bytes_in") + "\n";
      bout.rows += bout.name + labels + " " + num(st, "bytes_out") + "\n";
      if (st.contains("pairs") && st["pairs"].is_array()) {
        for (const auto& p : st["pairs"]) {
          if (!p.is_object()) continue;
          std::string host = p.value("host", json("")).is_string() ? p.value("host", std::string()) : "";
          std::string client = p.value("client", json("")).is_string() ? p.value("client", std::string()) : "";
          std::string pl = "{id=\"" + promLabel(r.id) + "\",host=\"" + promLabel(host) + "\",client=\"" +
                           promLabel(client) + "\"}";
          pconn.rows += pconn.name + pl + " " + num(p, "connections") + "\n";
          pok.rows += pok.name + pl + " " + num(p, "connected") + "\n";
          pstreams.rows += pstreams.name + pl + " " + num(p, "active_streams") + "\n";
        }
      }
    }
    std::string out;
    out += "# HELP varnel_reports_stored Ids with a stored report.\n# TYPE varnel_reports_stored gauge\n";
    out += "varnel_reports_stored " + std::to_string(list.size()) + "\n";
    // The version line appears only while a state is in force.
    if (const auto& cur = read.state) {
      out += "# HELP varnel_agent_state_version Version of the agent state in force.\n";
      out += "# TYPE varnel_agent_state_version gauge\nvarnel_agent_state_version " + std::to_string(cur->version) + "\n";
    }
    for (Family* f : {&age, &live, &streams, &total, &bin, &bout, &pconn, &pok, &pstreams}) {
      if (f->rows.empty()) continue;
      out += std::string("# HELP ") + f->name + " " + f->help + "\n# TYPE " + f->name + " " + f->type + "\n" + f->rows;
    }
    co_return withBody(req, http::status::ok, "text/plain; version=0.0.4; charset=utf-8", std::move(out));
  }

  // Relies on screen having passed the request: reportPost reads the id without checking it.
  asio::awaitable<ControlResponse> handle(ControlRequest& req) {
    std::string path = pathOf(req.target());
    if (path == "/report") co_return co_await reportPost(req);
    if (path == "/agent/state") co_return co_await agentStateGet(req);
    if (path == "/admin/reports") co_return co_await reportList(req);
    if (path == "/admin/reports/metrics") co_return co_await metrics(req);
    if (path == "/admin/agent/state") {
      if (req.method() == http::verb::get) {
        auto read = co_await state->current();
        if (!read.reachable) co_return unreachable(req);
        if (!read.state) co_return text(req, http::status::not_found, "no agent state yet");
        co_return stateResponse(req, *read.state);
      }
      // PUT and POST both replace the state with the request body.
      auto r = co_await replace(req.body());
      if (r.unreachable) co_return unreachable(req);
      if (!r.err.empty()) co_return text(req, http::status::bad_request, "bad request: " + r.err);
      co_return withBody(req, http::status::ok, "application/json",
                         "{\"version\":" + std::to_string(r.version) + "}\n");
    }
    co_return text(req, http::status::not_found, "not found");
  }
};

ControlPlane::ControlPlane(asio::io_context& ioc, ControlOptions o, ControlHooks hooks,
                           std::unique_ptr<ReportStore> reports, std::unique_ptr<AgentStateStore> state)
    : impl_(std::make_shared<Impl>(ioc, std::move(o), std::move(hooks), std::move(reports), std::move(state))) {}

ControlPlane::~ControlPlane() = default;

// Paths are compared without the query, e.g. "/report?id=x" is owned.
bool ControlPlane::owns(std::string_view path) {
  path = path.substr(0, path.find('?'));
  return path == "/report" || path == "/agent/state" || path == "/admin/reports" || path == "/admin/reports/metrics" ||
         path == "/admin/agent/state";
}

// Only the two paths that take a body get a limit; every other path gets 0.
size_t ControlPlane::bodyLimit(std::string_view path) const {
  path = path.substr(0, path.find('?'));
  if (path == "/admin/agent/state") return impl_->opts.agentStateMaxBytes;
  if (path == "/report") return impl_->opts.reportMaxBytes;
  return 0;
}

std::optional<ControlResponse> ControlPlane::screen(const ControlRequest& head) { return impl_->screen(head); }

asio::awaitable<ControlResponse> ControlPlane::handle(ControlRequest& req) { return impl_->handle(req); }

// Makes the stores, then reads the state file once so a missing or invalid file fails startup; the
// document is applied by the watch loop's first round.
std::string ControlPlane::start() {
  auto& s = *impl_;
  if (std::string err = s.makeStores(); !err.empty()) return err;
  if (!s.opts.agentStateFile.empty()) {
    auto [doc, err] = s.readStateFile(true);
    if (!doc) return err;
  }
  s.reports->start();
  s.state->start();
  s.started = true;
  // The watch loop holds a shared pointer to Impl, so Impl lives on until the loop sees stopping.
  if (!s.opts.agentStateFile.empty()) asio::co_spawn(s.ioc, s.watchLoop(), asio::detached);
  return std::string();
}

// Calls after the first do nothing; the stores are stopped only if start got as far as starting
// them.
void ControlPlane::shutdown() {
  auto& s = *impl_;
  if (s.stopping) return;
  s.stopping = true;
  s.watch.cancel();
  s.wakeWaiters();
  if (s.started) {
    s.reports->stop();
    s.state->stop();
  }
}

// Empty while no state store exists yet.
std::optional<AgentState> ControlPlane::agentState() { return impl_->state ? impl_->state->known() : std::nullopt; }

}  // namespace vcsig
