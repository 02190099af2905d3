/*
 * Turns the control plane's list of hosts and clients into pair specs and keeps the running pairs
 * in line with it. pollLoop long-polls /agent/state, starting from the on-disk cache when one
 * loads, and passes each new host list to setDesired. setDesired stores the derived set under mu,
 * increments a generation counter and puts to trigger_. reconcileLoop waits on trigger_, takes a
 * snapshot and runs apply. apply diffs the snapshot against cur_ (guarded by curMu), removes stale
 * pairs in parallel and adds new ones one at a time. A newer generation makes apply stop early so
 * the next pass starts from the latest state.
 */
#include "pkg/agent.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "pkg/app.h"
#include "pkg/backoff.h"
#include "pkg/signaling.h"

namespace vc {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Retry period while the control plane lacks the /agent/state endpoint.
constexpr Duration kMissingRetry = std::chrono::seconds(60);
constexpr Duration kApplyRetry = std::chrono::seconds(30);
// Longer than the 25 s the long poll asks the server to hold, so a held request is not cut off by
// the client.
constexpr Duration kFetchLimit = std::chrono::seconds(40);
// Upper bound on concurrent removal workers in apply.
constexpr int kRemoveParallel = 8;

// An absent or null key leaves out at its default. A value of the wrong JSON type throws
// runtime_error, which decodeAgentSnapshot and loadAgentCache turn into an error or a warning. The
// final branch covers the vector fields, which must be arrays.
template <class T>
void field(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) throw std::runtime_error(strf("%s: want a boolean", key));
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) throw std::runtime_error(strf("%s: want a string", key));
  } else if constexpr (std::is_integral_v<T>) {
    if (!it->is_number_integer()) throw std::runtime_error(strf("%s: want an integer", key));
  } else {
    if (!it->is_array()) throw std::runtime_error(strf("%s: want an array", key));
  }
  it->get_to(out);
}

}  // namespace

// A null entry yields a default client, which desiredPairs then skips as disabled or invalid.
void from_json(const json& j, agentClient& c) {
  if (j.is_null()) return;
  if (!j.is_object()) throw std::runtime_error("client: want an object");
  field(j, "base_id", c.base_id);
  field(j, "enabled", c.enabled);
}

void from_json(const json& j, agentHost& h) {
  if (j.is_null()) return;
  if (!j.is_object()) throw std::runtime_error("host: want an object");
  field(j, "base_id", h.base_id);
  field(j, "name", h.name);
  field(j, "enabled", h.enabled);
  field(j, "subdomain", h.subdomain);
  field(j, "sig_url", h.sig_url);
  field(j, "target", h.target);
  field(j, "ingress", h.ingress);
  field(j, "connections_per_client", h.connections_per_client);
  field(j, "max_clients", h.max_clients);
  field(j, "clients", h.clients);
}

// Unlike client and host entries, a null snapshot is rejected here.
void from_json(const json& j, agentSnapshot& s) {
  if (!j.is_object()) throw std::runtime_error("want an object");
  field(j, "version", s.version);
  field(j, "hosts", s.hosts);
}

// Writes every field under the key from_json reads, so a cache written here loads back through
// from_json.
void to_json(ojson& j, const agentClient& c) { j = ojson{{"base_id", c.base_id}, {"enabled", c.enabled}}; }

void to_json(ojson& j, const agentHost& h) {
  j = ojson::object();
  j["base_id"] = h.base_id;
  j["name"] = h.name;
  j["enabled"] = h.enabled;
  j["subdomain"] = h.subdomain;
  j["sig_url"] = h.sig_url;
  j["target"] = h.target;
  j["ingress"] = h.ingress;
  j["connections_per_client"] = h.connections_per_client;
  j["max_clients"] = h.max_clients;
  j["clients"] = h.clients;
}

void to_json(ojson& j, const agentSnapshot& s) {
  j = ojson::object();
  j["version"] = s.version;
  j["hosts"] = s.hosts;
}

// Both JSON syntax errors and field type errors come back as an Error with the exception text. out
// is replaced only when decoding succeeds.
Error decodeAgentSnapshot(std::string_view text, agentSnapshot& out) {
  try {
    json j = json::parse(text);
    agentSnapshot s;
    from_json(j, s);
    out = std::move(s);
    return Error();
  } catch (const std::exception& e) {
    return newError(e.what());
  }
}

// Allows 1 to 64 characters starting with a letter or digit. It also rejects ids whose last "_t"
// is followed by exactly two characters: "web_t01" fails (i=3, 7-3=4), while "web_t1" passes.
bool validAgentID(std::string_view id) {
  static const std::regex pattern("^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$");
  if (!std::regex_match(id.begin(), id.end(), pattern)) return false;
  size_t i = id.rfind("_t");
  return !(i != std::string_view::npos && i > 0 && id.size() - i == 4);
}

// One static instance, so pollLoop's is() check can recognize this error after fetchAgentState
// wraps or returns it.
const Error& errNoAgentState() {
  static const Error e = newError("the control plane has no /agent/state (old server or host pool disabled)");
  return e;
}

// The duplicate check runs before the enabled check, so a disabled first entry for a base id hides
// an enabled later one. -agent-sig-url overrides each host's sig_url. Connections are at least 1.
desiredSet desiredPairs(const App& a, const std::vector<agentHost>& hosts) {
  desiredSet out;
  std::set<std::string> seen;
  for (const auto& h : hosts) {
    if (!validAgentID(h.base_id)) {
      a.warn("agent: skipping host with invalid base id %q", h.base_id);
      continue;
    }
    if (!seen.insert(h.base_id).second) {
      a.warn("agent: host %s is listed twice, using the first entry", h.base_id);
      continue;
    }
    if (!h.enabled) continue;
    std::string sig = a.AgentSigURL.empty() ? h.sig_url : a.AgentSigURL;
    while (!sig.empty() && sig.back() == '/') sig.pop_back();
    if (sig.empty()) {
      a.warn("agent: host %s has no sig_url, skipping it", h.base_id);
      continue;
    }
    const int64_t conns = std::max<int64_t>(1, h.connections_per_client);
    // An empty or "proxy" target gives one host-mode pair toward each enabled, valid client.
    if (h.target == "proxy" || h.target.empty()) {
      for (const auto& c : h.clients) {
        if (!c.enabled) continue;
        if (!validAgentID(c.base_id)) {
          a.warn("agent: host %s: skipping client with invalid base id %q", h.base_id, c.base_id);
          continue;
        }
        PairSpec s{"host", h.base_id, c.base_id, "proxy", "", sig, conns, "client", Duration(0)};
        out[pairIDOf(s)] = s;
      }
    } else if (h.target == "local") {
      std::string ingress(trimSpace(h.ingress));
      if (ingress.empty()) {
        a.warn("agent: host %s publishes a local service but has no ingress address, skipping it", h.base_id);
        continue;
      }
      std::string chosen;
      for (const auto& c : h.clients) {
        if (!c.enabled) continue;
        if (!validAgentID(c.base_id)) {
          a.warn("agent: host %s: skipping client with invalid base id %q", h.base_id, c.base_id);
          continue;
        }
        if (chosen.empty()) {
          chosen = c.base_id;
        } else {
          a.warn("agent: host %s publishes one client's service; ignoring client %s (using %s)", h.base_id,
                 c.base_id, chosen);
        }
      }
      if (chosen.empty()) {
        a.warn("agent: host %s has no enabled client to publish, skipping it", h.base_id);
        continue;
      }
      PairSpec s{"client", h.base_id, chosen, "", ingress, sig, conns, "client", Duration(0)};
      out[pairIDOf(s)] = s;
    } else {
      a.warn("agent: host %s has unknown target %q (want %q or %q), skipping it", h.base_id, h.target, "proxy",
             "local");
    }
  }
  return out;
}

// A pair whose spec changed lands in both lists, so it is removed and then added again. Both lists
// are sorted by pair-id string, so the order of operations is reproducible.
agentDiffResult agentDiff(const desiredSet& cur, const desiredSet& desired) {
  agentDiffResult d;
  for (const auto& [id, desc] : cur) {
    auto it = desired.find(id);
    if (it == desired.end() || !it->second.sameAs(desc)) d.remove.push_back(id);
  }
  for (const auto& [id, desc] : desired) {
    auto it = cur.find(id);
    if (it == cur.end() || !it->second.sameAs(desc)) d.add.push_back(desc);
  }
  std::sort(d.remove.begin(), d.remove.end(),
            [](const pairID& x, const pairID& y) { return x.String() < y.String(); });
  std::sort(d.add.begin(), d.add.end(), [](const PairSpec& x, const PairSpec& y) {
    return pairIDOf(x).String() < pairIDOf(y).String();
  });
  return d;
}

// ---- the exchange with the control plane ---------------------------------------------------------

awaitable<agentFetch> agent::fetchAgentState(Context ctx, int64_t since) {
  agentFetch out;
  std::string url = app.AgentControlURL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/agent/state";
  if (since >= 0) url += strf("?since=%d&timeout=%d", since, 25);
  Context c = Context::withTimeout(ctx, kFetchLimit);
  HttpRequest req = newSignalingRequest(app, c, "GET", url, "");
  req.bodyLimit = kAgentStateLimit + 1;
  auto client = app.signalingClient();
  auto [resp, err] = co_await client->send(std::move(req));
  // Releases the deadline as soon as the request finishes.
  c.cancel();
  if (err) {
    out.err = errorf("agent state request failed: %w", err);
    co_return out;
  }
  if (resp.status == 200) {
    if (resp.body.size() > kAgentStateLimit) {
      out.err = errorf("agent state larger than %d bytes", kAgentStateLimit);
      co_return out;
    }
    agentSnapshot snap;
    if (Error e = decodeAgentSnapshot(resp.body, snap)) {
      out.err = errorf("agent state is not valid JSON: %w", e);
      co_return out;
    }
    out.version = snap.version;
    out.hosts = std::move(snap.hosts);
    out.changed = true;
    co_return out;
  }
  // 304 means no change. A missing or malformed version header gives -1, and pollLoop then keeps
  // its previous since.
  if (resp.status == 304) {
    std::string h(trimSpace(resp.headers.get("X-Agent-State-Version")));
    int64_t v = -1;
    auto [p, ec] = std::from_chars(h.data(), h.data() + h.size(), v);
    out.headerVersion = (!h.empty() && ec == std::errc() && p == h.data() + h.size()) ? v : -1;
    co_return out;
  }
  // Both codes mean the endpoint is absent, and are mapped to the shared sentinel that pollLoop
  // retries slowly.
  if (resp.status == 404 || resp.status == 501) {
    out.err = errNoAgentState();
    co_return out;
  }
  out.err = statusError(resp);
  co_return out;
}

// The set is built before taking mu, because desiredPairs logs warnings. gen_ grows on every call,
// even when the hosts are unchanged; that increase is what apply and reconcileLoop compare to
// notice newer state.
void agent::setDesired(int64_t version, const std::vector<agentHost>& hosts) {
  desiredSet d = desiredPairs(app, hosts);
  {
    std::lock_guard<std::mutex> l(mu);
    desired_ = std::move(d);
    version_ = version;
    gen_++;
  }
  trigger_.tryPut(1);
}

agent::snapshot agent::snapshotDesired() {
  std::lock_guard<std::mutex> l(mu);
  return snapshot{desired_, version_, gen_};
}

uint64_t agent::currentGen() {
  std::lock_guard<std::mutex> l(mu);
  return gen_;
}

desiredSet agent::running() {
  std::lock_guard<std::mutex> l(curMu);
  return cur_;
}

// The cache is applied before the first fetch, so pairs can come up while the control plane is
// unreachable. After any error since goes back to -1, so the next success fetches the full state.
awaitable<void> agent::pollLoop(Context ctx) {
  if (app.AgentControlURL.empty()) {
    app.logErr("agent: no control URL (-s) configured");
    co_return;
  }
  {
    int64_t v = 0;
    std::vector<agentHost> hosts;
    if (loadAgentCache(v, hosts)) {
      app.log("agent: starting from the cached state (version %d, %d hosts)", v, hosts.size());
      setDesired(v, hosts);
    }
  }
  backoff bo(std::chrono::seconds(1), std::chrono::seconds(30));
  int64_t since = -1;
  bool missingLogged = false, tokenFailing = false, requestFailing = false;
  while (!ctx.done()) {
    const auto began = std::chrono::steady_clock::now();
    const int64_t asked = since;
    agentFetch f = co_await fetchAgentState(ctx, since);
    if (ctx.done()) break;
    if (f.err) {
      // Logged once, then retried every 60 s. The running pairs stay as they are.
      if (is(f.err, errNoAgentState())) {
        if (!missingLogged)
          app.logErr("agent: %v (keeping the current pairs, retrying every %s)", f.err, kMissingRetry);
        missingLogged = true;
        if (!co_await sleepCtx(ctx, kMissingRetry)) break;
        continue;
      }
      if (is(f.err, errTokenRejected())) {
        if (!tokenFailing) app.logErr("agent: control plane refused the token: %v (keeping the current pairs)", f.err);
        tokenFailing = true;
        since = -1;
        // Waits a random 5 to 10 s after a token refusal.
        Duration wait = std::chrono::seconds(5) + Duration(randomBelow(Duration(std::chrono::seconds(5)).count()));
        if (!co_await sleepCtx(ctx, wait)) break;
        continue;
      }
      if (!requestFailing)
        app.warn("agent: control plane request failed: %v (keeping the current pairs, retrying)", f.err);
      requestFailing = true;
      since = -1;
      Duration wait = bo.next();
      // A Retry-After from the server replaces the backoff delay, which otherwise grows from 1 s
      // toward 30 s.
      if (auto* se = as<signalingStatusError>(f.err); se && se->RetryAfter > Duration::zero()) wait = se->RetryAfter;
      if (!co_await sleepCtx(ctx, wait)) break;
      continue;
    }
    app.agentPollOK.store(Time::now().unixNano());
    if (tokenFailing || requestFailing) app.log("agent: control plane reachable again");
    tokenFailing = requestFailing = false;
    bo.reset();
    bool sameAgain;
    if (f.changed) {
      app.log("agent: state version %d: %d hosts", f.version, f.hosts.size());
      app.agentVersion.store(f.version);
      setDesired(f.version, f.hosts);
      saveAgentCache(f.version, f.hosts);
      since = f.version;
      // The answer counts as "same again" when the server returned the version this request
      // already held.
      sameAgain = asked >= 0 && f.version == asked;
    } else {
      // On 304 the poll adopts the version the server reports, if the header parsed.
      if (f.headerVersion >= 0) since = f.headerVersion;
      sameAgain = true;
    }
    // A server that answers a long poll at once without news would have this loop spin.
    if (sameAgain && std::chrono::steady_clock::now() - began < std::chrono::seconds(1)) {
      if (!co_await sleepCtx(ctx, std::chrono::seconds(1))) break;
    }
  }
}

// With no retry pending, the loop waits only for trigger_. With a retry pending, it also wakes at
// retryAt. A false return before retryAt loops back to wait again.
awaitable<void> agent::reconcileLoop(Context ctx) {
  std::optional<SteadyTime> retryAt;
  while (!ctx.done()) {
    if (retryAt) {
      Context w = Context::withDeadline(ctx, *retryAt);
      auto got = co_await trigger_.get(w);
      w.cancel();
      if (ctx.done()) break;
      if (!got && std::chrono::steady_clock::now() < *retryAt) continue;
    } else {
      auto got = co_await trigger_.get(ctx);
      if (!got) break;
    }
    retryAt.reset();
    for (;;) {
      snapshot s = snapshotDesired();
      if (!s.desired) break;
      bool retry = co_await apply(ctx, std::move(*s.desired), s.version, s.gen);
      if (ctx.done()) break;
      // When new state arrived during apply, the loop runs again at once with the newer snapshot
      // instead of waiting. A retry is scheduled only for a snapshot that is still current.
      if (currentGen() != s.gen) continue;
      if (retry) retryAt = std::chrono::steady_clock::now() + kApplyRetry;
      break;
    }
  }
}

awaitable<bool> agent::apply(Context ctx, desiredSet desired, int64_t version, uint64_t gen) {
  desiredSet cur;
  {
    std::lock_guard<std::mutex> l(curMu);
    cur = cur_;
  }
  agentDiffResult d = agentDiff(cur, desired);
  auto setPairs = [&] {
    std::lock_guard<std::mutex> l(curMu);
    app.agentPairs.store(int64_t(cur_.size()));
  };
  if (d.add.empty() && d.remove.empty()) {
    setPairs();
    co_return false;
  }
  if (app.AgentMaxPairs > 0) {
    // Room is the cap plus removals minus running pairs. With a cap of 10, 9 running, 2 removed
    // and 5 to add, room is 3: two adds are dropped and the warning reports 12 wanted. Dropped
    // adds do not set retry.
    int64_t room = std::max<int64_t>(0, app.AgentMaxPairs + int64_t(d.remove.size()) - int64_t(cur.size()));
    if (int64_t(d.add.size()) > room) {
      app.warn("agent: %d pairs wanted, -agent-max-pairs allows %d: not starting %d of them",
               int64_t(cur.size()) + int64_t(d.add.size()) - int64_t(d.remove.size()), app.AgentMaxPairs,
               int64_t(d.add.size()) - room);
      d.add.resize(size_t(room));
    }
  }
  app.log("agent: applying version %d: +%d -%d pairs (running %d)", version, d.add.size(), d.remove.size(),
          cur.size());

  if (!d.remove.empty()) {
    WaitGroup wg;
    std::mutex idxMu;
    size_t next = 0;
    // Workers take indices from next under idxMu. The pointers to locals stay valid because
    // wg.wait() returns only after every worker ends.
    int workers = std::min<int>(kRemoveParallel, int(d.remove.size()));
    for (int w = 0; w < workers; w++) {
      spawn(app.executor(), [](agent* self, std::vector<pairID>* list, std::mutex* idxMu, size_t* next) -> awaitable<void> {
        for (;;) {
          pairID id;
          {
            std::lock_guard<std::mutex> l(*idxMu);
            if (*next >= list->size()) co_return;
            id = (*list)[(*next)++];
          }
          Error err = co_await self->app.removePairCo(id.mode, id.client, id.peer);
          // A pair already gone counts as removed. cur_ forgets the id even after another error,
          // so that pair is not removed again.
          if (err && !is(err, errPairNotFound()))
            self->app.warn("agent: removing pair %s/%s: %v", id.client, id.peer, err);
          self->app.debug("agent: removed pair %s/%s", id.client, id.peer);
          std::lock_guard<std::mutex> l(self->curMu);
          self->cur_.erase(id);
        }
      }(this, &d.remove, &idxMu, &next), &wg);
    }
    co_await wg.wait();
  }

  // Durations under one tick fall back to 250 ms.
  Duration gap = app.AgentStartGap >= Duration(1) ? app.AgentStartGap : Duration(250ms);
  bool retry = false;
  for (size_t i = 0; i < d.add.size(); i++) {
    // New state makes apply return false, so reconcileLoop's inner loop applies the newer snapshot
    // instead.
    if (ctx.done() || currentGen() != gen) {
      setPairs();
      co_return false;
    }
    if (i > 0) {
      // Starts are spaced by a random wait in [gap/2, 3·gap/2).
      Duration wait = gap / 2 + Duration(randomBelow(gap.count()));
      if (!co_await sleepCtx(ctx, wait)) {
        setPairs();
        co_return false;
      }
    }
    PairSpec desc = d.add[i];
    desc.Stagger = gap;
    Error err = app.AddPair(desc);
    // An existing pair is recorded in cur_ as if it had just been added.
    if (!err || is(err, errPairExists())) {
      app.debug("agent: added pair %s/%s (%d connections)", desc.ClientID, desc.PeerID, desc.Connections);
      std::lock_guard<std::mutex> l(curMu);
      cur_[pairIDOf(desc)] = desc;
      continue;
    }
    // A pair still starting or stopping is retried in a later pass, 30 s on, rather than treated
    // as an error.
    if (is(err, errStartingOrStopping())) {
      if (ctx.done()) {
        setPairs();
        co_return false;
      }
      retry = true;
      continue;
    }
    app.warn("agent: adding pair %s/%s: %v", desc.ClientID, desc.PeerID, err);
    retry = true;
  }
  setPairs();
  co_return retry;
}

// ---- cache --------------------------------------------------------------------------------

bool agent::loadAgentCache(int64_t& version, std::vector<agentHost>& hosts) {
  const std::string& path = app.AgentCachePath;
  // Without a cache path, or with no cache file yet, nothing is loaded and nothing is logged.
  if (path.empty()) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return false;
    app.warn("agent: reading the cache %s: %v", path, std::string(std::strerror(errno)));
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    app.warn("agent: reading the cache %s: %v", path, "read error");
    return false;
  }
  try {
    json j = json::parse(ss.str());
    if (!j.is_object()) throw std::runtime_error("want an object");
    agentSnapshot s;
    auto it = j.find("state");
    // The state sits under "state". When that key is missing, the result is version 0 with no
    // hosts, which still counts as loaded.
    if (it != j.end() && !it->is_null()) from_json(*it, s);
    version = s.version;
    hosts = std::move(s.hosts);
    return true;
  } catch (const std::exception& e) {
    app.warn("agent: the cache %s is not valid (%v), ignoring it", path, std::string(e.what()));
    return false;
  }
}

// Writes a temporary file in the target's directory, syncs it and renames it over path, so a
// reader finds either the old file or the whole new one.
void agent::saveAgentCache(int64_t version, const std::vector<agentHost>& hosts) {
  const std::string& path = app.AgentCachePath;
  if (path.empty()) return;
  std::string text;
  try {
    ojson j = ojson::object();
    j["saved_at"] = Time::now().rfc3339();
    j["state"] = agentSnapshot{version, hosts};
    text = j.dump();
  } catch (const std::exception& e) {
    app.warn("agent: encoding the cache: %v", std::string(e.what()));
    return;
  }
  namespace fs = std::filesystem;
  fs::path dir = fs::path(path).parent_path();
  std::string tmpl = (dir.empty() ? fs::path(".") : dir).string() + "/.agent-cache-XXXXXX";
  int fd = mkstemp(tmpl.data());  // mode 0600
  if (fd < 0) {
    app.warn("agent: writing the cache: %v", std::string(std::strerror(errno)));
    return;
  }
  // Unlinks the temporary name on every return. After a successful rename that name no longer
  // exists, so the unlink finds nothing to remove.
  struct Cleanup {
    std::string name;
    int fd;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      ::unlink(name.c_str());
    }
  } cleanup{tmpl, fd};
  auto fail = [&](const char* what) { app.warn("agent: writing the cache: %v", strf("%s: %s", what, std::strerror(errno))); };
  if (fchmod(fd, 0600) != 0) return fail("chmod");
  size_t off = 0;
  // Loops over partial writes and restarts after EINTR.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += size_t(n);
  }
  if (fsync(fd) != 0) return fail("sync");
  int c = ::close(fd);
  // fd is cleared before close's result is checked, so Cleanup never closes it twice.
  cleanup.fd = -1;
  if (c != 0) return fail("close");
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return fail("rename");
}

// ---- start ----------------------------------------------------------------------------------

void App::startAgent(const Context& runCtx) {
  // The coroutine lambdas take ag and the Context as parameters. Parameters are copied into the
  // coroutine frame, so each loop keeps the agent alive for as long as it runs.
  auto ag = std::make_shared<agent>(*this);
  {
    std::lock_guard<std::mutex> l(mu);
    agent_ = ag;
  }
  spawnTask([](std::shared_ptr<agent> ag, Context c) -> awaitable<void> { co_await ag->pollLoop(c); }(ag, runCtx));
  spawnTask([](std::shared_ptr<agent> ag, Context c) -> awaitable<void> { co_await ag->reconcileLoop(c); }(ag, runCtx));
}

// Returns null until startAgent has run.
std::shared_ptr<agent> App::agentOf() {
  std::lock_guard<std::mutex> l(mu);
  return agent_;
}

}  // namespace vc
