// The reports and the agent state in Redis, shared by every instance with the same URL and
// prefix, on the io_context's Redis link (the mailboxes' connections). Each change is one
// Lua script, so it is atomic across instances.
//
// Keys, under the prefix P:
//   P r:order  sorted set of base ids by a posting sequence, least recently posted first
//   P r:data   hash: base id -> "<13-digit Redis time in ms>:<report>"
//   P r:bytes  bytes of the stored reports and their ids (the total bound)
//   P r:seq    the posting sequence
//   P agent    hash: version (decimal), body (the document as agents get it), src (SHA-1
//              of the document as given, to tell real changes apart)
//   P agent-state  channel: the version of a new agent state
//
// Instances cache the agent state they last read: a long poll woken by the channel answers
// from the cache, so one change costs each instance one read, not one per waiting agent.
#include <nlohmann/json.hpp>

#include "cmd/signaling-server/control.h"
#include "cmd/signaling-server/server.h"

namespace vcsig {

namespace {

using Clock = std::chrono::steady_clock;

long long msOf(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

std::optional<int64_t> parseVersion(const std::string& s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  try {
    size_t i = 0;
    long long v = std::stoll(s, &i);
    if (i != s.size()) return std::nullopt;
    return int64_t(v);
  } catch (...) {
    return std::nullopt;
  }
}

RedisSettings settingsOf(const ControlOptions& o) { return o.redis; }

// Errors from Redis itself (out of memory, a read-only replica...), logged at most once a
// second per store.
class ErrorLog {
 public:
  explicit ErrorLog(ControlLogFn log) : log_(std::move(log)) {}
  void note(const RReply& r) {
    if (r.kind != RReply::error && r.kind != RReply::none) {
      text("unexpected reply");
    } else if (r.kind == RReply::error) {
      text(r.str);
    }
  }
  void text(const std::string& t) {
    auto now = Clock::now();
    if (now - last_ < std::chrono::seconds(1)) return;
    last_ = now;
    if (log_) log_("WARN", "redis: " + escapeForLog(t));
  }

 private:
  ControlLogFn log_;
  Clock::time_point last_{};
};

// Drops reports older than the time to live (ARGV[1] ms), oldest first. KEYS: order, data,
// bytes. Defines drop(id) for the rest of the script.
#define VC_REPORT_EXPIRE                                                        \
  "local t = redis.call('TIME')\n"                                              \
  "local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)\n"     \
  "local function drop(id)\n"                                                   \
  "  local e = redis.call('HGET', KEYS[2], id)\n"                               \
  "  if e then\n"                                                               \
  "    redis.call('DECRBY', KEYS[3], #e - 14 + #id)\n"                          \
  "    redis.call('HDEL', KEYS[2], id)\n"                                       \
  "  end\n"                                                                     \
  "  redis.call('ZREM', KEYS[1], id)\n"                                         \
  "end\n"                                                                       \
  "local ttl = tonumber(ARGV[1])\n"                                             \
  "while true do\n"                                                             \
  "  local first = redis.call('ZRANGE', KEYS[1], 0, 0)\n"                       \
  "  if #first == 0 then break end\n"                                           \
  "  local e = redis.call('HGET', KEYS[2], first[1])\n"                         \
  "  if e and now - tonumber(string.sub(e, 1, 13)) <= ttl then break end\n"     \
  "  drop(first[1])\n"                                                          \
  "end\n"

// KEYS: order, data, bytes, seq. ARGV: ttl ms, id, report, most ids, most bytes.
// Returns 1 stored, 0 beyond the bounds on its own (nothing kept, nothing dropped for it).
const std::string kReportPut = VC_REPORT_EXPIRE R"(
drop(ARGV[2])
local cost = #ARGV[3] + #ARGV[2]
local maxN, maxB = tonumber(ARGV[4]), tonumber(ARGV[5])
if maxN == 0 or cost > maxB then return 0 end
while true do
  local n = redis.call('ZCARD', KEYS[1])
  if n == 0 then break end
  if n < maxN and tonumber(redis.call('GET', KEYS[3]) or '0') + cost <= maxB then break end
  drop(redis.call('ZRANGE', KEYS[1], 0, 0)[1])
end
local seq = redis.call('INCR', KEYS[4])
redis.call('ZADD', KEYS[1], seq, ARGV[2])
redis.call('HSET', KEYS[2], ARGV[2], string.format('%013d', now) .. ':' .. ARGV[3])
redis.call('INCRBY', KEYS[3], cost)
for i = 1, 4 do redis.call('PEXPIRE', KEYS[i], ttl + 1000) end
return 1
)";

// KEYS: order, data, bytes. ARGV: ttl ms. Returns {Redis time in ms, ids oldest first...}.
const std::string kReportList = VC_REPORT_EXPIRE R"(
local out = {now}
for _, id in ipairs(redis.call('ZRANGE', KEYS[1], 0, -1)) do out[#out + 1] = id end
return out
)";

// KEYS: the state hash. ARGV: the digest of the document as given, its own version (decimal,
// "0" for none), the document as agents get it before its version's digits and after them,
// the channel. Versions are decimal text here (Lua's numbers are doubles): the new one is
// the largest of the previous plus one, the document's own and Redis's clock in ms.
// Returns {version in force, 1 when it is new}.
const std::string kStateReplace = R"(
local function less(a, b)
  if #a ~= #b then return #a < #b end
  return a < b
end
local function inc(s)
  if s == '9223372036854775807' then return s end
  local d = {}
  for i = 1, #s do d[i] = string.byte(s, i) - 48 end
  local i = #s
  while i >= 1 and d[i] == 9 do
    d[i] = 0
    i = i - 1
  end
  if i == 0 then table.insert(d, 1, 1) else d[i] = d[i] + 1 end
  for k = 1, #d do d[k] = string.char(48 + d[k]) end
  return table.concat(d)
end
local cur = redis.call('HMGET', KEYS[1], 'version', 'src')
if cur[1] and cur[2] == ARGV[1] then return {cur[1], 0} end
local t = redis.call('TIME')
local now = t[1] .. string.format('%03d', math.floor(tonumber(t[2]) / 1000))
local v = cur[1] and inc(cur[1]) or '1'
if less(v, ARGV[2]) then v = ARGV[2] end
if less(v, now) then v = now end
redis.call('HSET', KEYS[1], 'version', v, 'body', ARGV[3] .. v .. ARGV[4], 'src', ARGV[1])
redis.call('PUBLISH', ARGV[5], v)
return {v, 1}
)";

class RedisReportStore final : public ReportStore {
 public:
  RedisReportStore(const ControlOptions& o, ControlLogFn log, std::shared_ptr<RedisLink> link)
      : o_(o), errors_(std::move(log)), link_(std::move(link)), put_(kReportPut), list_(kReportList) {}
  ~RedisReportStore() override { stop(); }

  void start() override {
    if (!started_) link_->start();
    started_ = true;
  }
  void stop() override {
    if (started_) link_->stop();
    started_ = false;
  }

  asio::awaitable<bool> put(StoredReport r) override {
    std::vector<std::string> args{std::to_string(msOf(o_.reportTTL)), r.id, std::move(r.body),
                                  std::to_string(o_.reportMaxCount), std::to_string(o_.reportMaxTotalBytes)};
    std::vector<std::string> k = keys(true);
    RReply rep = co_await link_->eval(put_, std::move(k), std::move(args));
    if (rep.kind == RReply::integer) co_return true;
    errors_.note(rep);
    co_return false;
  }

  asio::awaitable<std::optional<std::vector<StoredReport>>> list() override {
    std::vector<std::string> args{std::to_string(msOf(o_.reportTTL))};
    std::vector<std::string> k = keys(false);
    RReply ids = co_await link_->eval(list_, std::move(k), std::move(args));
    if (ids.kind != RReply::array || ids.elements.empty() || ids.elements[0].kind != RReply::integer) {
      errors_.note(ids);
      co_return std::nullopt;
    }
    long long redisNow = ids.elements[0].integer_;
    auto sysNow = std::chrono::system_clock::now();
    auto steadyNow = ControlClock::now();
    long long localNow = std::chrono::duration_cast<std::chrono::milliseconds>(sysNow.time_since_epoch()).count();
    std::vector<StoredReport> out;
    // The reports themselves in pieces, so that no single reply grows with the whole store.
    constexpr size_t kChunk = 64;
    for (size_t i = 1; i < ids.elements.size(); i += kChunk) {
      std::vector<std::string> cmd{"HMGET", o_.redis.prefix + "r:data"};
      size_t end = std::min(ids.elements.size(), i + kChunk);
      for (size_t k = i; k < end; k++) cmd.push_back(ids.elements[k].str);
      RReply got = co_await link_->command(std::move(cmd));
      if (got.kind != RReply::array || got.elements.size() != end - i) {
        errors_.note(got);
        co_return std::nullopt;
      }
      for (size_t k = i; k < end; k++) {
        auto& e = got.elements[k - i];
        // Gone since the ids were read (replaced, dropped or expired).
        if (e.kind != RReply::string || e.str.size() < 14) continue;
        long long at = std::atoll(e.str.substr(0, 13).c_str());
        auto age = std::chrono::milliseconds(std::max(0LL, redisNow - at));
        StoredReport r;
        r.id = ids.elements[k].str;
        r.body = e.str.substr(14);
        // The receipt in this machine's clock: Redis's time of it, moved by the offset seen now.
        r.receivedAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(at + (localNow - redisNow)));
        r.at = steadyNow - age;
        out.push_back(std::move(r));
      }
    }
    co_return out;
  }

 private:
  const ControlOptions& o_;
  ErrorLog errors_;
  std::shared_ptr<RedisLink> link_;
  RedisScript put_, list_;
  bool started_ = false;

  std::vector<std::string> keys(bool withSeq) const {
    const std::string& p = o_.redis.prefix;
    std::vector<std::string> k{p + "r:order", p + "r:data", p + "r:bytes"};
    if (withSeq) k.push_back(p + "r:seq");
    return k;
  }
};

// The agent state's cache and the reads that keep it, shared with the coroutines that read
// so that they may outlive the store.
struct AgentCore : std::enable_shared_from_this<AgentCore> {
  AgentCore(asio::io_context& ioc, std::string prefix, ControlLogFn log, std::shared_ptr<RedisLink> link)
      : ioc(ioc), key(prefix + "agent"), channel(prefix + "agent-state"), errors(std::move(log)),
        link(std::move(link)), replace(kStateReplace) {}

  asio::io_context& ioc;
  std::string key, channel;
  ErrorLog errors;
  std::shared_ptr<RedisLink> link;
  RedisScript replace;
  std::optional<AgentState> cache;
  std::function<void()> onChange;
  bool fetching = false, again = false, stopped = false;

  // Takes a state read from Redis into the cache when it is newer; a missing one empties it
  // (Redis lost its data: the state has to be given again).
  void learn(std::optional<AgentState> s) {
    bool changed = false;
    if (!s) {
      changed = cache.has_value();
      cache.reset();
    } else if (!cache || s->version > cache->version) {
      cache = std::move(s);
      changed = true;
    }
    if (changed && onChange && !stopped) onChange();
  }

  // Reads version and body; nullopt when unreachable, an empty state when there is none.
  asio::awaitable<std::optional<std::optional<AgentState>>> fetch() {
    std::vector<std::string> cmd{"HMGET", key, "version", "body"};
    RReply r = co_await link->command(std::move(cmd));
    if (r.kind != RReply::array || r.elements.size() != 2) {
      errors.note(r);
      co_return std::nullopt;
    }
    if (r.elements[0].kind != RReply::string) co_return std::optional<AgentState>();
    auto v = parseVersion(r.elements[0].str);
    if (!v) {
      errors.text("agent state version is not a number");
      co_return std::nullopt;
    }
    co_return std::optional<AgentState>(AgentState{*v, std::move(r.elements[1].str)});
  }

  // One read at a time; a request for another while one runs reads once more after it.
  asio::awaitable<void> refresh() {
    auto self = shared_from_this();
    if (fetching) {
      again = true;
      co_return;
    }
    fetching = true;
    do {
      again = false;
      auto got = co_await fetch();
      if (stopped || !got) break;
      learn(std::move(*got));
    } while (again && !stopped);
    fetching = false;
  }

  void spawnRefresh() { asio::co_spawn(ioc, refresh(), asio::detached); }
};

class RedisAgentStateStore final : public AgentStateStore {
 public:
  RedisAgentStateStore(asio::io_context& ioc, const ControlOptions& o, ControlLogFn log,
                       std::shared_ptr<RedisLink> link)
      : core_(std::make_shared<AgentCore>(ioc, o.redis.prefix, std::move(log), std::move(link))) {}
  ~RedisAgentStateStore() override { stop(); }

  void start() override {
    if (started_) return;
    started_ = true;
    core_->onChange = [this] {
      if (onChange) onChange();
    };
    core_->link->start();
    std::weak_ptr<AgentCore> weak = core_;
    listener_ = core_->link->subscribe(
        core_->channel,
        [weak](const std::string& msg) {
          auto c = weak.lock();
          if (!c) return;
          auto v = parseVersion(msg);
          if (!v || !c->cache || *v > c->cache->version) c->spawnRefresh();
        },
        [weak] {
          // Changes announced while the subscription was down were missed.
          if (auto c = weak.lock()) c->spawnRefresh();
        });
  }

  void stop() override {
    if (!started_) return;
    started_ = false;
    core_->stopped = true;
    core_->onChange = nullptr;
    core_->link->unsubscribe(listener_);
    core_->link->stop();
  }

  asio::awaitable<Read> current() override {
    auto core = core_;
    std::vector<std::string> cmd{"HGET", core->key, "version"};
    RReply r = co_await core->link->command(std::move(cmd));
    if (r.kind == RReply::nil) {
      core->learn(std::nullopt);
      co_return Read{true, std::nullopt};
    }
    std::optional<int64_t> v = r.kind == RReply::string ? parseVersion(r.str) : std::nullopt;
    if (!v) {
      core->errors.note(r);
      co_return Read{false, std::nullopt};
    }
    if (core->cache && core->cache->version == *v) co_return Read{true, core->cache};
    auto got = co_await core->fetch();
    if (!got) co_return Read{false, std::nullopt};
    core->learn(*got);
    co_return Read{true, std::move(*got)};
  }

  std::optional<AgentState> known() override { return core_->cache; }

  asio::awaitable<std::optional<Replaced>> replace(const std::string& doc) override {
    auto core = core_;
    int64_t own = 0;
    auto j = nlohmann::json::parse(doc);
    if (auto v = j.find("version"); v != j.end() && v->is_number_integer()) own = std::max<int64_t>(0, v->get<int64_t>());
    auto [before, after] = agentStateBodyAround(doc);
    // One script reads the version in force and writes the next, so instances that replace
    // the state at once each get a version of their own.
    std::vector<std::string> keys{core->key};
    std::vector<std::string> args{sha1Hex(doc), std::to_string(own), before, after, core->channel};
    RReply r = co_await core->link->eval(core->replace, std::move(keys), std::move(args));
    std::optional<int64_t> v;
    if (r.kind == RReply::array && r.elements.size() == 2 && r.elements[1].kind == RReply::integer)
      v = parseVersion(r.elements[0].str);
    if (!v) {
      core->errors.note(r);
      co_return std::nullopt;
    }
    bool changed = r.elements[1].integer_ == 1;
    if (changed) core->learn(AgentState{*v, before + r.elements[0].str + after});
    co_return Replaced{*v, changed};
  }

 private:
  std::shared_ptr<AgentCore> core_;
  bool started_ = false;
  size_t listener_ = 0;
};

}  // namespace

std::unique_ptr<ReportStore> makeRedisReportStore(asio::io_context& ioc, const ControlOptions& o, ControlLogFn log,
                                                  std::string& err) {
  auto link = RedisLink::get(ioc, settingsOf(o), log, err);
  if (!link) return nullptr;
  return std::make_unique<RedisReportStore>(o, std::move(log), std::move(link));
}

std::unique_ptr<AgentStateStore> makeRedisAgentStateStore(asio::io_context& ioc, const ControlOptions& o,
                                                          ControlLogFn log, std::string& err) {
  auto link = RedisLink::get(ioc, settingsOf(o), log, err);
  if (!link) return nullptr;
  return std::make_unique<RedisAgentStateStore>(ioc, o, std::move(log), std::move(link));
}

}  // namespace vcsig
