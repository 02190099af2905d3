// The Redis store: mailboxes, their bounds and expiry, revocations and contacts in a Redis
// server that any number of instances share. Every change is one Lua script, so each is
// atomic across instances. A few connections carry every command (pipelined) and one more
// is subscribed to the arrival channel, on which every accepted payload announces its
// mailbox: an instance wakes its own waiting receives from there, so a waiting receive
// holds no connection to Redis. The connections are the io_context's link (redis_link.h),
// which the reports and the agent state share.
//
// hiredis runs on the server's io_context: its sockets are watched through Asio, so no
// call ever blocks the thread. A connection that breaks, or whose oldest command goes
// unanswered for Options::redisTimeout, is dropped (its pending commands fail at once) and
// made again with back-off; meanwhile requests get 503 with Retry-After.
//
// Keys, under the prefix P:
//   P m:<id>       list of entries "<13-digit Redis time in ms>:<payload>", oldest first
//   P b:<id>       payload bytes in that list
//   P revoked      set of revoked ids (wire ids or base ids)
//   P c:<base id>  sorted set of "<id>\n<partner>" by last contact, for revocations
//   P arrive       channel: the id of a mailbox that got a payload
#include <signal.h>

#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <openssl/sha.h>

#include <boost/url/parse.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "cmd/signaling-server/redis_link.h"
#include "cmd/signaling-server/store.h"

namespace vcsig {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

RReply replyFrom(const redisReply* r) {
  RReply out;
  if (!r) return out;
  switch (r->type) {
    case REDIS_REPLY_ERROR:
      out.kind = RReply::error;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = RReply::integer;
      out.integer_ = r->integer;
      break;
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      out.kind = RReply::string;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = RReply::array;
      for (size_t i = 0; i < r->elements; i++) out.elements.push_back(replyFrom(r->element[i]));
      break;
    default:
      out.kind = RReply::nil;
  }
  return out;
}

struct RedisAddress {
  std::string host;
  uint16_t port = 6379;
  std::string password;
  int db = 0;
  std::string shown;  // host:port/db, without the password
};

std::optional<RedisAddress> parseRedisURL(const std::string& url, std::string& err) {
  auto u = boost::urls::parse_uri(url);
  if (!u || u->scheme() != "redis" || u->host().empty()) {
    err = "bad Redis URL (want redis://[:password@]host[:port][/db])";
    return std::nullopt;
  }
  RedisAddress a;
  a.host = u->host_address();
  if (u->has_port()) {
    if (u->port_number() == 0) {
      err = "bad port in Redis URL";
      return std::nullopt;
    }
    a.port = u->port_number();
  }
  if (u->has_password()) a.password = u->password();
  std::string path = u->path();
  if (!path.empty() && path != "/") {
    try {
      size_t i = 0;
      a.db = std::stoi(path.substr(1), &i);
      if (i != path.size() - 1 || a.db < 0) throw std::invalid_argument("db");
    } catch (...) {
      err = "bad database number in Redis URL";
      return std::nullopt;
    }
  }
  a.shown = a.host + ":" + std::to_string(a.port) + "/" + std::to_string(a.db);
  return a;
}

// One hiredis connection on the io_context, made again with back-off whenever it is lost.
class RedisConn : public std::enable_shared_from_this<RedisConn> {
 public:
  using Callback = std::function<void(RReply)>;

  RedisConn(asio::io_context& ioc, const RedisAddress& addr, std::chrono::nanoseconds timeout, RedisLink::LogFn log, std::string name)
      : ioc(ioc), addr(addr), timeout(timeout), log(std::move(log)), name(std::move(name)), sd(ioc), retry(ioc),
        watchdog(ioc), resolver(ioc) {}

  // Subscribed connections deliver every message of their channel to onMessage.
  std::function<void(const RReply&)> onMessage;
  // Called each time the connection is (again) ready for commands.
  std::function<void()> onReady;
  // Subscribed connections: the channels, subscribed at every connect.
  std::vector<std::string> channels;

  void start() { connect(); }

  // Adds a channel to a subscribed connection; subscribed at once when it is up.
  void addChannel(const std::string& ch) {
    channels.push_back(ch);
    if (state == State::ready && ctx) subscribe({ch});
  }

  void stop() {
    stopped = true;
    retry.cancel();
    watchdog.cancel();
    resolver.cancel();
    drop();
  }

  bool ready() const { return state == State::ready; }

  // Sends one command; cb gets the reply, or a reply of kind none when the connection
  // fails first (or is not ready). cb always runs later on the io_context, never inside.
  void command(const std::vector<std::string>& args, Callback cb) {
    if (state != State::ready || !ctx) {
      asio::post(ioc, [cb = std::move(cb)] { cb(RReply{}); });
      return;
    }
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* p = new Pending{shared_from_this(), std::move(cb)};
    if (redisAsyncCommandArgv(ctx, &RedisConn::onReply, p, int(args.size()), argv.data(), lens.data()) != REDIS_OK) {
      auto c = std::move(p->cb);
      delete p;
      asio::post(ioc, [c = std::move(c)] { c(RReply{}); });
      return;
    }
    sentAt.push_back(Clock::now());
  }

  asio::awaitable<RReply> call(std::vector<std::string> args) {
    struct Wait {
      explicit Wait(asio::any_io_executor ex) : timer(ex, Clock::time_point::max()) {}
      asio::steady_timer timer;
      std::optional<RReply> reply;
    };
    auto w = std::make_shared<Wait>(ioc.get_executor());
    command(args, [w](RReply r) {
      w->reply = std::move(r);
      w->timer.cancel();
    });
    while (!w->reply) co_await w->timer.async_wait(useTuple);
    co_return std::move(*w->reply);
  }

 private:
  enum class State { down, connecting, ready };

  struct Pending {
    std::shared_ptr<RedisConn> conn;
    Callback cb;
  };

  asio::io_context& ioc;
  RedisAddress addr;
  std::chrono::nanoseconds timeout;
  RedisLink::LogFn log;
  std::string name;
  asio::posix::stream_descriptor sd;
  asio::steady_timer retry;
  asio::steady_timer watchdog;
  asio::ip::tcp::resolver resolver;
  redisAsyncContext* ctx = nullptr;
  State state = State::down;
  bool stopped = false;
  bool wantRead = false, wantWrite = false, readPending = false, writePending = false;
  std::deque<Clock::time_point> sentAt;  // commands awaiting their reply, oldest first
  std::chrono::milliseconds backoff{0};
  bool reportedDown = false;
  std::string lastError;

  static void onReply(redisAsyncContext*, void* r, void* privdata) {
    auto* p = static_cast<Pending*>(privdata);
    auto& self = *p->conn;
    if (!self.sentAt.empty()) self.sentAt.pop_front();
    RReply reply = replyFrom(static_cast<redisReply*>(r));
    asio::post(self.ioc, [cb = std::move(p->cb), reply = std::move(reply)]() mutable { cb(std::move(reply)); });
    delete p;
  }

  static void onSubMessage(redisAsyncContext* c, void* r, void*) {
    auto* self = static_cast<RedisConn*>(c->data);
    if (!self || !r || !self->onMessage) return;
    self->onMessage(replyFrom(static_cast<redisReply*>(r)));
  }

  void connect() {
    if (stopped) return;
    state = State::connecting;
    auto self = shared_from_this();
    resolver.async_resolve(addr.host, std::to_string(addr.port),
                           [self](const boost::system::error_code& ec, asio::ip::tcp::resolver::results_type res) {
                             if (self->stopped) return;
                             if (ec || res.empty()) {
                               self->failed("cannot resolve " + self->addr.host + ": " + ec.message());
                               return;
                             }
                             self->open(res.begin()->endpoint());
                           });
  }

  void open(const asio::ip::tcp::endpoint& ep) {
    std::string ip = ep.address().to_string();
    ctx = redisAsyncConnect(ip.c_str(), ep.port());
    if (!ctx) {
      failed("cannot allocate a Redis connection");
      return;
    }
    if (ctx->err) {
      std::string e = ctx->errstr;
      redisAsyncFree(ctx);
      ctx = nullptr;
      failed(e);
      return;
    }
    ctx->data = this;
    ctx->ev.data = this;
    ctx->ev.addRead = [](void* p) { static_cast<RedisConn*>(p)->addRead(); };
    ctx->ev.delRead = [](void* p) { static_cast<RedisConn*>(p)->wantRead = false; };
    ctx->ev.addWrite = [](void* p) { static_cast<RedisConn*>(p)->addWrite(); };
    ctx->ev.delWrite = [](void* p) { static_cast<RedisConn*>(p)->wantWrite = false; };
    ctx->ev.cleanup = [](void* p) { static_cast<RedisConn*>(p)->cleanup(); };
    boost::system::error_code ec;
    sd.assign(ctx->c.fd, ec);
    if (ec) {
      redisAsyncFree(ctx);
      ctx = nullptr;
      failed("cannot watch the Redis socket: " + ec.message());
      return;
    }
    redisAsyncSetConnectCallback(ctx, [](const redisAsyncContext* c, int status) {
      auto* self = static_cast<RedisConn*>(c->data);
      if (status != REDIS_OK) {
        std::string e = c->errstr ? c->errstr : "connect failed";
        // hiredis frees the context after this callback.
        self->ctx = nullptr;
        asio::post(self->ioc, [s = self->shared_from_this(), e] { s->failed(e); });
        return;
      }
      asio::post(self->ioc, [s = self->shared_from_this()] { s->connected(); });
    });
    redisAsyncSetDisconnectCallback(ctx, [](const redisAsyncContext* c, int) {
      auto* self = static_cast<RedisConn*>(c->data);
      std::string e = c->errstr && *c->errstr ? c->errstr : "connection closed";
      self->ctx = nullptr;
      if (!self->stopped) asio::post(self->ioc, [s = self->shared_from_this(), e] { s->failed(e); });
    });
    // Nothing arrives within the time-out: the connect counts as failed.
    connectStarted = Clock::now();
    armWatchdog();
    // The connect completes when the socket becomes writable.
    addWrite();
  }

  void connected() {
    if (stopped || !ctx) return;
    state = State::ready;
    backoff = std::chrono::milliseconds(0);
    if (reportedDown) log("INFO", "redis " + name + ": connected again to " + addr.shown);
    reportedDown = false;
    auto self = shared_from_this();
    if (!addr.password.empty()) command({"AUTH", addr.password}, [self](RReply r) { self->checkSetup(r, "AUTH"); });
    if (addr.db != 0)
      command({"SELECT", std::to_string(addr.db)}, [self](RReply r) { self->checkSetup(r, "SELECT"); });
    if (!channels.empty()) subscribe(channels);
    if (onReady) onReady();
  }

  void subscribe(const std::vector<std::string>& chs) {
    std::vector<const char*> argv{"SUBSCRIBE"};
    std::vector<size_t> lens{9};
    for (const auto& ch : chs) {
      argv.push_back(ch.c_str());
      lens.push_back(ch.size());
    }
    redisAsyncCommandArgv(ctx, &RedisConn::onSubMessage, nullptr, int(argv.size()), argv.data(), lens.data());
  }

  void checkSetup(const RReply& r, const char* what) {
    if (r.kind == RReply::error) {
      log("ERROR", std::string("redis ") + name + ": " + what + " refused: " + escapeForLog(r.str));
      drop();
      failed(std::string(what) + " refused");
    }
  }

  void addRead() {
    wantRead = true;
    if (readPending || !ctx) return;
    readPending = true;
    sd.async_wait(asio::posix::stream_descriptor::wait_read,
                  [self = shared_from_this()](const boost::system::error_code& ec) {
                    self->readPending = false;
                    if (ec || !self->ctx || !self->wantRead) return;
                    redisAsyncHandleRead(self->ctx);
                    if (self->ctx && self->wantRead) self->addRead();
                  });
  }

  void addWrite() {
    wantWrite = true;
    if (writePending || !ctx) return;
    writePending = true;
    sd.async_wait(asio::posix::stream_descriptor::wait_write,
                  [self = shared_from_this()](const boost::system::error_code& ec) {
                    self->writePending = false;
                    if (ec || !self->ctx || !self->wantWrite) return;
                    redisAsyncHandleWrite(self->ctx);
                    if (self->ctx && self->wantWrite) self->addWrite();
                  });
  }

  // hiredis is about to close the socket: stop watching it without closing it.
  void cleanup() {
    wantRead = wantWrite = false;
    boost::system::error_code ec;
    sd.cancel(ec);
    (void)sd.release();
  }

  void armWatchdog() {
    watchdog.expires_after(std::max<std::chrono::nanoseconds>(timeout / 4, std::chrono::milliseconds(50)));
    watchdog.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->stopped || !self->ctx) return;
      auto now = Clock::now();
      bool late = self->state == State::connecting ? now - self->connectStarted > self->timeout
                                                    : !self->sentAt.empty() && now - self->sentAt.front() > self->timeout;
      if (late) {
        self->drop();
        self->failed("no answer within " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(self->timeout).count()) + " ms");
        return;
      }
      self->armWatchdog();
    });
  }
  Clock::time_point connectStarted{};

  // Frees the context: every pending command gets its failure now.
  void drop() {
    if (!ctx) return;
    redisAsyncContext* c = ctx;
    ctx = nullptr;
    c->data = nullptr;
    c->onDisconnect = nullptr;
    redisAsyncFree(c);
    sentAt.clear();
  }

  void failed(const std::string& why) {
    if (stopped) return;
    drop();
    sentAt.clear();
    state = State::down;
    connectStarted = Clock::time_point{};
    watchdog.cancel();
    if (!reportedDown || why != lastError) {
      log("WARN", "redis " + name + ": " + escapeForLog(why) + " (" + addr.shown + "); trying again");
      reportedDown = true;
      lastError = why;
    }
    using std::chrono::milliseconds;
    backoff = backoff.count() == 0 ? milliseconds(100) : std::min(backoff * 2, milliseconds(2000));
    retry.expires_after(backoff);
    retry.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec && !self->stopped) self->connect();
    });
  }
};

// The link: the command connections and the subscription of one io_context.
class LinkImpl final : public RedisLink, public std::enable_shared_from_this<LinkImpl> {
 public:
  LinkImpl(asio::io_context& ioc, RedisAddress addr, const RedisSettings& s, LogFn log)
      : ioc(ioc), addr(std::move(addr)), timeout(s.timeout), nconns(std::max<size_t>(1, s.connections)),
        log(std::move(log)) {
    prefix_ = s.prefix;
  }
  ~LinkImpl() override { close(); }

  void start() override {
    if (users++ > 0) return;
    std::weak_ptr<LinkImpl> weak = shared_from_this();
    for (size_t i = 0; i < nconns; i++) {
      auto c = std::make_shared<RedisConn>(ioc, addr, timeout, log, "connection " + std::to_string(i + 1));
      c->onReady = [weak, c = c.get()] {
        if (auto self = weak.lock()) self->measureClock(*c);
      };
      conns.push_back(c);
    }
    sub = std::make_shared<RedisConn>(ioc, addr, timeout, log, "subscription");
    std::set<std::string> channels;
    for (const auto& [id, l] : listeners)
      if (channels.insert(l.channel).second) sub->channels.push_back(l.channel);
    sub->onMessage = [weak](const RReply& r) {
      if (auto self = weak.lock()) self->message(r);
    };
    for (auto& c : conns) c->start();
    sub->start();
  }

  void stop() override {
    if (users == 0 || --users > 0) return;
    close();
  }

  bool ready() const override {
    if (conns.empty() || !sub || !sub->ready()) return false;
    for (auto& c : conns)
      if (!c->ready()) return false;
    return true;
  }

  std::string shown() const override { return addr.shown; }
  std::optional<long long> clockOffset() const override { return offset; }

  asio::awaitable<RReply> command(std::vector<std::string> args) override {
    std::shared_ptr<RedisConn> c = pick();
    if (!c) co_return RReply{};
    co_return co_await c->call(std::move(args));
  }

  asio::awaitable<RReply> eval(const RedisScript& s, std::vector<std::string> keys,
                               std::vector<std::string> args) override {
    std::vector<std::string> cmd;
    cmd.reserve(3 + keys.size() + args.size());
    cmd.push_back("EVALSHA");
    cmd.push_back(s.sha);
    cmd.push_back(std::to_string(keys.size()));
    for (auto& k : keys) cmd.push_back(std::move(k));
    for (auto& a : args) cmd.push_back(std::move(a));
    RReply r = co_await command(cmd);
    if (r.kind == RReply::error && r.str.rfind("NOSCRIPT", 0) == 0) {
      // A Redis that does not know the script yet (new, or restarted): send it whole once.
      cmd[0] = "EVAL";
      cmd[1] = s.text;
      r = co_await command(std::move(cmd));
    }
    co_return r;
  }

  size_t subscribe(const std::string& channel, std::function<void(const std::string&)> onMessage,
                   std::function<void()> onSubscribed) override {
    size_t id = ++lastListener;
    bool known = false;
    for (const auto& [i, l] : listeners) known = known || l.channel == channel;
    listeners[id] = Listener{channel, std::move(onMessage), std::move(onSubscribed)};
    if (!known && sub) sub->addChannel(channel);
    return id;
  }

  void unsubscribe(size_t listener) override { listeners.erase(listener); }

 private:
  struct Listener {
    std::string channel;
    std::function<void(const std::string&)> onMessage;
    std::function<void()> onSubscribed;
  };

  asio::io_context& ioc;
  RedisAddress addr;
  std::chrono::nanoseconds timeout;
  size_t nconns;
  LogFn log;
  size_t users = 0;
  std::vector<std::shared_ptr<RedisConn>> conns;
  std::shared_ptr<RedisConn> sub;
  size_t next = 0;
  std::map<size_t, Listener> listeners;
  size_t lastListener = 0;
  std::optional<long long> offset;

  void close() {
    for (auto& c : conns) {
      c->onReady = nullptr;
      c->stop();
    }
    conns.clear();
    if (sub) {
      sub->onMessage = nullptr;
      sub->stop();
      sub = nullptr;
    }
  }

  std::shared_ptr<RedisConn> pick() {
    for (size_t i = 0; i < conns.size(); i++) {
      auto& c = conns[(next + i) % conns.size()];
      if (c->ready()) {
        next = (next + i + 1) % conns.size();
        return c;
      }
    }
    return nullptr;
  }

  void message(const RReply& r) {
    if (r.kind != RReply::array || r.elements.size() < 3) return;
    const std::string& kind = r.elements[0].str;
    const std::string& channel = r.elements[1].str;
    if (kind != "message" && kind != "subscribe") return;
    // A listener may stop listening from its callback: call a copy.
    std::vector<Listener> hit;
    for (const auto& [id, l] : listeners)
      if (l.channel == channel) hit.push_back(l);
    for (auto& l : hit) {
      if (kind == "message") {
        if (l.onMessage) l.onMessage(r.elements[2].str);
      } else if (l.onSubscribed) {
        l.onSubscribed();
      }
    }
  }

  void measureClock(RedisConn& c) {
    long long sent = wallClockMs();
    std::weak_ptr<LinkImpl> weak = shared_from_this();
    c.command({"TIME"}, [weak, sent](RReply r) {
      auto self = weak.lock();
      if (!self || r.kind != RReply::array || r.elements.size() != 2) return;
      long long now = wallClockMs();
      long long redisMs = std::atoll(r.elements[0].str.c_str()) * 1000 + std::atoll(r.elements[1].str.c_str()) / 1000;
      self->offset = redisMs - (sent + now) / 2;
    });
  }
};

// Redis's own clock, so that every instance ages entries alike.
#define VC_NOW                                     \
  "local t = redis.call('TIME')\n"                \
  "local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)\n"

// KEYS: list, bytes, revoked, contacts of from's base, contacts of to's base.
// ARGV: from, to, base of from, base of to, payload, max entries, max bytes, ttl ms,
//       contact ttl ms, channel, "1" for a client's send ("0": the server's own notice),
//       contacts kept per base id, deadline in Redis time (ms; 0: none).
// Returns -1 sender revoked, -2 recipient revoked, -3 too late, 0 full, 1 queued.
const std::string kPut = VC_NOW R"(
if tonumber(ARGV[13]) > 0 and now > tonumber(ARGV[13]) then return -3 end
if ARGV[11] == '1' then
  if redis.call('SISMEMBER', KEYS[3], ARGV[1]) == 1 or redis.call('SISMEMBER', KEYS[3], ARGV[3]) == 1 then return -1 end
  if redis.call('SISMEMBER', KEYS[3], ARGV[2]) == 1 or redis.call('SISMEMBER', KEYS[3], ARGV[4]) == 1 then return -2 end
end
local ttl = tonumber(ARGV[8])
while true do
  local h = redis.call('LINDEX', KEYS[1], 0)
  if not h then break end
  if now - tonumber(string.sub(h, 1, 13)) <= ttl then break end
  redis.call('LPOP', KEYS[1])
  redis.call('DECRBY', KEYS[2], #h - 14)
end
local p = ARGV[5]
local n = redis.call('LLEN', KEYS[1])
local b = tonumber(redis.call('GET', KEYS[2]) or '0')
if n >= tonumber(ARGV[6]) or b + #p > tonumber(ARGV[7]) then return 0 end
redis.call('RPUSH', KEYS[1], string.format('%013d', now) .. ':' .. p)
redis.call('INCRBY', KEYS[2], #p)
redis.call('PEXPIRE', KEYS[1], ttl + 1000)
redis.call('PEXPIRE', KEYS[2], ttl + 1000)
if ARGV[11] == '1' then
  local cttl = tonumber(ARGV[9])
  local cap = tonumber(ARGV[12])
  redis.call('ZADD', KEYS[4], now, ARGV[1] .. '\n' .. ARGV[2])
  redis.call('ZADD', KEYS[5], now, ARGV[2] .. '\n' .. ARGV[1])
  for i = 4, 5 do
    redis.call('ZREMRANGEBYSCORE', KEYS[i], '-inf', now - cttl)
    local c = redis.call('ZCARD', KEYS[i])
    if c > cap then redis.call('ZREMRANGEBYRANK', KEYS[i], 0, c - cap - 1) end
    redis.call('PEXPIRE', KEYS[i], cttl)
  end
end
redis.call('PUBLISH', ARGV[10], ARGV[2])
return 1
)";

// KEYS: list, bytes, revoked. ARGV: id, base id, ttl ms, deadline (as for kPut).
// Returns {-1} revoked, {-3} too late, {0} nothing, {1, entry}.
const std::string kTake = VC_NOW R"(
if tonumber(ARGV[4]) > 0 and now > tonumber(ARGV[4]) then return {-3} end
if redis.call('SISMEMBER', KEYS[3], ARGV[1]) == 1 or redis.call('SISMEMBER', KEYS[3], ARGV[2]) == 1 then return {-1} end
local ttl = tonumber(ARGV[3])
while true do
  local h = redis.call('LPOP', KEYS[1])
  if not h then
    redis.call('DEL', KEYS[2])
    return {0}
  end
  redis.call('DECRBY', KEYS[2], #h - 14)
  if now - tonumber(string.sub(h, 1, 13)) <= ttl then
    if redis.call('LLEN', KEYS[1]) == 0 then redis.call('DEL', KEYS[2]) end
    return {1, h}
  end
end
)";

// KEYS: list, bytes. ARGV: entry, ttl ms, channel, id.
const std::string kPutBack = R"(
redis.call('LPUSH', KEYS[1], ARGV[1])
redis.call('INCRBY', KEYS[2], #ARGV[1] - 14)
redis.call('PEXPIRE', KEYS[1], tonumber(ARGV[2]) + 1000)
redis.call('PEXPIRE', KEYS[2], tonumber(ARGV[2]) + 1000)
redis.call('PUBLISH', ARGV[3], ARGV[4])
return 1
)";

// KEYS: revoked, contacts of the peer's id, contacts of its base. ARGV: peer.
// Returns the contact entries of both ("<id>\n<partner>").
const std::string kRevoke = R"(
redis.call('SADD', KEYS[1], ARGV[1])
local out = redis.call('ZRANGE', KEYS[2], 0, -1)
if KEYS[3] ~= KEYS[2] then
  for _, v in ipairs(redis.call('ZRANGE', KEYS[3], 0, -1)) do out[#out + 1] = v end
end
return out
)";

class RedisStore final : public Store {
 public:
  RedisStore(const Options& o, LogFn log, std::shared_ptr<RedisLink> link)
      : opts(o), log(std::move(log)), link(std::move(link)), put_(kPut), take_(kTake), putBack_(kPutBack),
        revoke_(kRevoke) {}

  void start() override {
    if (started) return;
    started = true;
    link->start();
    listener = link->subscribe(
        channel(), [this](const std::string& id) {
          if (onArrival) onArrival(id);
        },
        [this] {
          // Arrivals announced while the subscription was down were missed: every waiting
          // receive looks again.
          if (onWakeAll) onWakeAll();
        });
  }

  ~RedisStore() override { stop(); }

  void stop() override {
    if (!started) return;
    started = false;
    link->unsubscribe(listener);
    link->stop();
  }

  asio::awaitable<PutStatus> put(const std::string& from, const std::string& to, std::string payload) override {
    RReply r = co_await eval(put_, putCommand(from, to, std::move(payload), true));
    if (r.kind != RReply::integer) co_return unavailable(r);
    switch (r.integer_) {
      case 1: co_return PutStatus::ok;
      case 0: co_return PutStatus::full;
      case -1: co_return PutStatus::senderRevoked;
      case -2: co_return PutStatus::recipientRevoked;
      default: co_return unavailable(r);
    }
  }

  asio::awaitable<TakeResult> take(const std::string& id) override {
    RReply r = co_await eval(take_, takeCommand(id));
    TakeResult out;
    if (r.kind != RReply::array || r.elements.empty() || r.elements[0].kind != RReply::integer) {
      unavailable(r);
      out.kind = TakeResult::unavailable;
      co_return out;
    }
    long long code = r.elements[0].integer_;
    if (code == -3) {
      unavailable(r);
      out.kind = TakeResult::unavailable;
    } else if (code == -1) {
      out.kind = TakeResult::revoked;
    } else if (code == 1 && r.elements.size() == 2 && r.elements[1].str.size() >= 14) {
      out.kind = TakeResult::found;
      out.entry = std::move(r.elements[1].str);
      out.payload = out.entry.substr(14);
    }
    co_return out;
  }

  asio::awaitable<void> putBack(const std::string& id, std::string entry) override {
    // The entry left Redis but never reached its client: a few tries to put it back.
    for (int attempt = 0; attempt < 3; attempt++) {
      RReply r = co_await eval(putBack_, putBackCommand(id, entry));
      if (r.kind == RReply::integer) co_return;
    }
    log("WARN", "redis: a payload for " + escapeForLog(id) + " could not be put back after a failed write");
  }

  asio::awaitable<std::optional<size_t>> revoke(const std::string& peer) override {
    RReply r = co_await eval(revoke_, revokeCommand(peer));
    if (r.kind != RReply::array) {
      unavailable(r);
      co_return std::nullopt;
    }
    auto matches = [&](const std::string& id) { return id == peer || baseID(id) == peer; };
    std::set<std::string> notify;
    for (const auto& e : r.elements) {
      auto nl = e.str.find('\n');
      if (nl == std::string::npos) continue;
      std::string own = e.str.substr(0, nl), other = e.str.substr(nl + 1);
      if (matches(own) && !matches(other)) notify.insert(other);
    }
    size_t n = 0;
    for (const auto& q : notify) {
      RReply pr = co_await eval(put_, putCommand("_server", q, revokeNotice(q, peer), false));
      if (pr.kind == RReply::integer && pr.integer_ == 1) {
        n++;
      } else {
        log("WARN", "revoke of " + escapeForLog(peer) + ": mailbox " + escapeForLog(q) +
                        (pr.kind == RReply::integer ? " is full" : " unreachable") + ", not notified");
      }
    }
    co_return n;
  }

  asio::awaitable<std::optional<bool>> unrevoke(const std::string& id) override {
    RReply r = co_await link->command(sremCommand(id));
    if (r.kind != RReply::integer) {
      unavailable(r);
      co_return std::nullopt;
    }
    co_return r.integer_ > 0;
  }

  void fill(Stats& st) const override {
    st.storeUnavailable = unavailableCount;
    st.storeReady = link->ready();
  }

  std::string describe() const override { return "mailboxes in Redis at " + link->shown(); }

 private:
  static constexpr int kContactsPerBase = 1024;

  const Options& opts;
  LogFn log;
  std::shared_ptr<RedisLink> link;
  RedisScript put_, take_, putBack_, revoke_;
  bool started = false;
  size_t listener = 0;
  uint64_t unavailableCount = 0;
  Clock::time_point lastErrorLog{};

  static long long ms(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }
  // The latest Redis time at which a put or take may still take effect: half the command
  // time-out from now. A command that Redis runs later (it was frozen, or the network held
  // it) changes nothing, so the 503 that its time-out brings is the whole truth: a refused
  // send was not stored, and a take that nobody waits for any more takes nothing.
  long long deadline() const {
    auto offset = link->clockOffset();
    if (!offset) return 0;
    return wallClockMs() + *offset + std::max<long long>(ms(opts.redisTimeout) / 2, 1);
  }

  std::string key(const char* kind, const std::string& id = std::string()) const {
    return opts.redisPrefix + kind + id;
  }
  std::string channel() const { return opts.redisPrefix + "arrive"; }

  PutStatus unavailable(const RReply& r) {
    unavailableCount++;
    if (r.kind == RReply::error) {
      // An error from Redis itself (out of memory, a read-only replica...): logged at most
      // once a second.
      auto now = Clock::now();
      if (now - lastErrorLog > std::chrono::seconds(1)) {
        lastErrorLog = now;
        log("WARN", "redis: " + escapeForLog(r.str));
      }
    }
    return PutStatus::unavailable;
  }

  // The keys and arguments of a script call.
  struct Call {
    std::vector<std::string> keys, args;
  };
  Call putCommand(const std::string& from, const std::string& to, std::string payload, bool client) const {
    Call c;
    c.keys = {key("m:", to), key("b:", to), key("revoked"), key("c:", baseID(from)), key("c:", baseID(to))};
    c.args = {from,
              to,
              baseID(from),
              baseID(to),
              std::move(payload),
              std::to_string(opts.mailboxMaxMessages),
              std::to_string(opts.mailboxMaxBytes),
              std::to_string(ms(opts.ttl)),
              std::to_string(ms(opts.contactTTL)),
              channel(),
              client ? "1" : "0",
              std::to_string(kContactsPerBase),
              std::to_string(deadline())};
    return c;
  }
  Call takeCommand(const std::string& id) const {
    Call c;
    c.keys = {key("m:", id), key("b:", id), key("revoked")};
    c.args = {id, baseID(id), std::to_string(ms(opts.ttl)), std::to_string(deadline())};
    return c;
  }
  Call putBackCommand(const std::string& id, const std::string& entry) const {
    Call c;
    c.keys = {key("m:", id), key("b:", id)};
    c.args = {entry, std::to_string(ms(opts.ttl)), channel(), id};
    return c;
  }
  Call revokeCommand(const std::string& peer) const {
    Call c;
    c.keys = {key("revoked"), key("c:", peer), key("c:", baseID(peer))};
    c.args = {peer};
    return c;
  }
  std::vector<std::string> sremCommand(const std::string& id) const { return {"SREM", key("revoked"), id}; }

  asio::awaitable<RReply> eval(const RedisScript& s, Call call) {
    return link->eval(s, std::move(call.keys), std::move(call.args));
  }
};

}  // namespace

std::string sha1Hex(std::string_view s) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

RedisScript::RedisScript(const std::string& text) : text(text), sha(sha1Hex(text)) {}

long long wallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::shared_ptr<RedisLink> RedisLink::get(asio::io_context& ioc, const RedisSettings& s, LogFn log, std::string& err) {
  auto addr = parseRedisURL(s.url, err);
  if (!addr) return nullptr;
  if (!s.password.empty()) addr->password = s.password;
  // hiredis writes with plain write(): a Redis that goes away must not kill the process.
  ::signal(SIGPIPE, SIG_IGN);
  // One link per io_context, address, password and prefix.
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<LinkImpl>> links;
  std::string key = std::to_string(reinterpret_cast<uintptr_t>(&ioc)) + "\n" + addr->host + "\n" +
                    std::to_string(addr->port) + "\n" + std::to_string(addr->db) + "\n" + addr->password + "\n" +
                    s.prefix;
  std::lock_guard<std::mutex> g(mu);
  for (auto it = links.begin(); it != links.end();) it = it->second.expired() ? links.erase(it) : std::next(it);
  if (auto l = links[key].lock()) return l;
  auto l = std::make_shared<LinkImpl>(ioc, std::move(*addr), s, std::move(log));
  links[key] = l;
  return l;
}

std::unique_ptr<Store> makeRedisStore(asio::io_context& ioc, const Options& opts, Store::LogFn log, std::string& err) {
  auto link = RedisLink::get(ioc, redisSettings(opts), log, err);
  if (!link) return nullptr;
  return std::make_unique<RedisStore>(opts, std::move(log), std::move(link));
}

}  // namespace vcsig
