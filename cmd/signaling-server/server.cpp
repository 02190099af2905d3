#include "cmd/signaling-server/server.h"
#include "cmd/signaling-server/store.h"

#include <sys/resource.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/intrusive/list.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <list>
#include <map>
#include <set>
#include <sstream>
#include <unordered_map>

namespace vcsig {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;
template <class T>
using awaitable = asio::awaitable<T>;
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// ---- small helpers -------------------------------------------------------------------------

std::string bearerToken(std::string_view h) {
  while (!h.empty() && (h.front() == ' ' || h.front() == '\t')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == ' ' || h.back() == '\t')) h.remove_suffix(1);
  if (h.size() <= 7) return std::string();
  std::string head(h.substr(0, 7));
  for (auto& c : head) c = char(std::tolower((unsigned char)c));
  if (head != "bearer ") return std::string();
  h.remove_prefix(7);
  while (!h.empty() && h.front() == ' ') h.remove_prefix(1);
  return std::string(h);
}

std::string baseID(std::string_view id) {
  size_t i = id.rfind("_t");
  if (i != std::string_view::npos && i > 0 && id.size() - i == 4) return std::string(id.substr(0, i));
  return std::string(id);
}

namespace {

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
  return i;
}

// End of the string starting at s[i] == '"' (one past the closing quote).
size_t skipString(std::string_view s, size_t i) {
  for (i++; i < s.size(); i++) {
    if (s[i] == '\\') {
      i++;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// End of the value starting at s[i].
size_t skipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    for (; i < s.size(); i++) {
      char c = s[i];
      if (c == '"') {
        i = skipString(s, i) - 1;
      } else if (c == '{' || c == '[') {
        depth++;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return s.size();
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' && s[i] != '\n' &&
         s[i] != '\r')
    i++;
  return i;
}

}  // namespace

std::optional<std::string_view> rawMember(std::string_view s, std::string_view key) {
  size_t i = skipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  i++;
  std::optional<std::string_view> found;
  for (;;) {
    i = skipSpace(s, i);
    if (i >= s.size() || s[i] != '"') break;
    size_t keyEnd = skipString(s, i);
    // Keys are compared by their decoded text.
    std::string k;
    try {
      k = nlohmann::json::parse(s.substr(i, keyEnd - i)).get<std::string>();
    } catch (...) {
      return std::nullopt;
    }
    i = skipSpace(s, keyEnd);
    if (i >= s.size() || s[i] != ':') break;
    i = skipSpace(s, i + 1);
    size_t vEnd = skipValue(s, i);
    if (k == key) found = s.substr(i, vEnd - i);
    i = skipSpace(s, vEnd);
    if (i < s.size() && s[i] == ',') {
      i++;
      continue;
    }
    break;
  }
  return found;
}

std::optional<std::vector<Options::Token>> readTokenFile(const std::string& path, std::string& err) {
  std::ifstream in(path);
  if (!in) {
    err = "cannot open token file " + path;
    return std::nullopt;
  }
  std::vector<Options::Token> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string tok;
    if (!(ls >> tok) || tok[0] == '#') continue;
    Options::Token t{tok, {}};
    std::string id;
    while (ls >> id) t.ids.push_back(id);
    out.push_back(std::move(t));
  }
  return out;
}

namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest digestOf(std::string_view s) {
  Digest d;
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
  return d;
}

// Compares digests of the presented and the configured tokens, every entry every time, so
// that neither the position nor the length of a match shows in the timing.
struct TokenTable {
  struct Entry {
    Digest digest;
    std::set<std::string> ids;
  };
  std::vector<Entry> entries;

  const Entry* find(std::string_view token) const {
    Digest d = digestOf(token);
    const Entry* hit = nullptr;
    for (const auto& e : entries) {
      bool eq = CRYPTO_memcmp(d.data(), e.digest.data(), d.size()) == 0;
      if (eq && !hit) hit = &e;
    }
    return hit;
  }
};

bool idAllowed(const TokenTable::Entry* e, const std::string& id) {
  if (!e || e->ids.empty()) return true;
  return e->ids.count(id) || e->ids.count(baseID(id));
}

std::string nowText() {
  auto t = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  std::tm tm;
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms));
  return buf;
}

}  // namespace

bool validID(std::string_view id) {
  if (id.empty() || id.size() > kMaxIDLength) return false;
  size_t i = 0;
  while (i < id.size()) {
    unsigned char c = id[i];
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f) return false;
      i++;
      continue;
    }
    size_t n;
    uint32_t cp;
    if ((c & 0xe0) == 0xc0) {
      n = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n > id.size()) return false;
    for (size_t k = 1; k < n; k++) {
      unsigned char d = id[i + k];
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Overlong forms, surrogates, beyond U+10FFFF, and the C1 controls.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff) || (cp >= 0x80 && cp <= 0x9f))
      return false;
    i += n;
  }
  return true;
}

namespace {

std::string escapeText(std::string_view s, bool backslash) {
  std::string out;
  out.reserve(s.size());
  auto hex = [&](unsigned char c) {
    char b[8];
    std::snprintf(b, sizeof b, "\\x%02x", c);
    out += b;
  };
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    if (c < 0x80) {
      switch (c) {
        case '\\': out += backslash ? "\\\\" : "\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            hex(c);
          } else {
            out += char(c);
          }
      }
      i++;
      continue;
    }
    // A whole UTF-8 sequence passes unless it is a C1 control or a line or paragraph
    // separator; any other byte is escaped alone.
    size_t n = (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
    if (n && i + n <= s.size() && validID(s.substr(i, n))) {
      std::string_view seq = s.substr(i, n);
      if (seq == "\xe2\x80\xa8" || seq == "\xe2\x80\xa9" || seq == "\xc2\x85") {
        out += seq == "\xc2\x85" ? "\\u0085" : seq == "\xe2\x80\xa8" ? "\\u2028" : "\\u2029";
      } else {
        out += seq;
      }
      i += n;
      continue;
    }
    if (n == 2 && i + 2 <= s.size() && c == 0xc2 && (unsigned char)s[i + 1] >= 0x80 && (unsigned char)s[i + 1] <= 0x9f) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", (unsigned char)s[i + 1]);
      out += b;
      i += 2;
      continue;
    }
    hex(c);
    i++;
  }
  return out;
}

}  // namespace

std::string escapeForLog(std::string_view s) { return escapeText(s, true); }

void logLine(const char* level, const std::string& text) {
  std::fprintf(stderr, "%s %s %s\n", nowText().c_str(), level, escapeText(text, false).c_str());
}

// ---- state -------------------------------------------------------------------------------------

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// A receive held open on this instance, parked: no coroutine, no stream, no buffers while it
// waits, only the socket and what its answer needs. Whatever may end the wait (an arrival
// notice, the deadline, the client going away, shutdown) sets a flag and activates it: a
// fresh coroutine looks at the flags, takes from the mailbox, and either answers (the
// connection is then served on as usual) or parks it again.
struct Hold {
  explicit Hold(tcp::socket s) : sock(std::move(s)) {}
  tcp::socket sock;                 // empty while the connection's coroutine still holds it
  const std::string* id = nullptr;  // the key of its entry in Impl::waiters
  std::list<std::shared_ptr<Hold>>::iterator entry;
  Clock::time_point deadline;
  // Request bytes read past the receive's head (a pipelined request), handed back on resume.
  std::string leftover;
  boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> byDeadline;
  unsigned version = 11;
  bool keepAlive = true;
  bool poked = true;      // the mailbox may hold something: look
  bool expired = false;   // the deadline has passed: one last look, then 204
  bool readable = false;  // the socket became readable while parked
  bool pipelined = false;  // the client's next request is in the socket: no more watching
  bool watching = false;  // a wait for readability is pending on sock
  bool active = false;    // a coroutine is working on it
  bool done = false;      // answered and unregistered
};

using HoldsByDeadline = boost::intrusive::list<
    Hold, boost::intrusive::member_hook<Hold, decltype(Hold::byDeadline), &Hold::byDeadline>,
    boost::intrusive::constant_time_size<false>>;

// A held receive's answer, ready to be written.
struct Answer {
  explicit Answer(Response r, std::string id = std::string(), std::string entry = std::string())
      : res(std::move(r)), receiveID(std::move(id)), receiveEntry(std::move(entry)) {}
  Response res;
  std::string receiveID;     // set when res carries a payload taken from this mailbox
  std::string receiveEntry;  // what puts it back when it cannot be written
};

struct Conn {
  explicit Conn(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
};

// What the head of a request asked for, once checked.
struct Route {
  enum Kind { receive, send, admin, health, turn, control } kind = health;
  const void* entry = nullptr;  // the token's entry (TokenTable::Entry)
  std::string id;               // receive and admin: the id of the query
  std::string path;
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::io_context& ioc, Options o) : ioc(ioc), opts(std::move(o)), acceptor(ioc), holdTimer(ioc) {
    for (const auto& t : opts.tokens) {
      TokenTable::Entry e{digestOf(t.token), {t.ids.begin(), t.ids.end()}};
      tokens.entries.push_back(std::move(e));
    }
    if (!opts.adminToken.empty()) adminDigest = digestOf(opts.adminToken);
    maxConns = opts.maxConnections;
    // Reports and the agent state live where the mailboxes do.
    if (opts.control.redis.url.empty()) opts.control.redis = redisSettings(opts);
    control = std::make_unique<ControlPlane>(ioc, opts.control, controlHooks());
  }

  // Reports and the agent state: the mailboxes' token rules and the admin token.
  ControlHooks controlHooks();
  std::unique_ptr<ControlPlane> control;

  asio::io_context& ioc;
  Options opts;
  tcp::acceptor acceptor;
  TokenTable tokens;
  std::optional<Digest> adminDigest;
  bool stopping = false;
  size_t maxConns;
  uint64_t refusedAtAccept = 0;

  std::unique_ptr<Store> store;
  // The receives held on this instance, by mailbox, and all of them by deadline (every hold
  // lasts opts.hold, so the order of arrival is the order of deadlines): one timer serves
  // them all.
  std::unordered_map<std::string, std::list<std::shared_ptr<Hold>>> waiters;
  HoldsByDeadline deadlines;
  asio::steady_timer holdTimer;
  bool holdTimerSet = false;
  uint64_t waiting = 0;
  uint64_t delivered = 0;
  size_t bodyBytesInFlight = 0;
  // Open connections, parked ones included; conns are those a coroutine serves.
  size_t openConns = 0;
  std::list<Conn*> conns;

  void log(const char* level, const std::string& text) {
    // Values a client chose are escaped where they enter the text; this catches the rest.
    std::string line = nowText() + " " + level + " " + escapeText(text, false);
    if (opts.logLine) {
      opts.logLine(line);
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  }

  // Makes the store the options ask for; an error text when it cannot be made.
  std::string makeStore() {
    auto logFn = [this](const char* level, const std::string& text) { log(level, text); };
    std::string err;
    if (opts.redisURL.empty()) {
      store = makeMemoryStore(ioc, opts, logFn);
    } else {
      store = makeRedisStore(ioc, opts, logFn, err);
      if (!store) return err;
    }
    store->onArrival = [this](const std::string& id) { wake(id); };
    store->onWakeAll = [this] {
      for (auto& [id, hs] : waiters)
        for (auto& h : hs) {
          h->poked = true;
          activate(h);
        }
    };
    return std::string();
  }

  void wake(const std::string& id) {
    auto it = waiters.find(id);
    if (it == waiters.end()) return;
    for (auto& h : it->second) {
      h->poked = true;
      activate(h);
    }
  }

  // Registers a receive that is about to look into mailbox id.
  std::shared_ptr<Hold> beginHold(const std::string& id, unsigned version, bool keepAlive);
  // Gets a coroutine going for a parked hold whose flags changed. Deferred: a notice can come
  // from inside a store operation or while the waiters are walked.
  void activate(const std::shared_ptr<Hold>& h);
  // Looks at a hold's flags and its mailbox until it has an answer (then it is unregistered)
  // or nothing more to do (nullopt: it stays registered, to be parked).
  awaitable<std::optional<Answer>> settle(std::shared_ptr<Hold> h);
  void endHold(Hold& h);
  // Parks a hold that a coroutine has just settled without an answer.
  void park(const std::shared_ptr<Hold>& h);
  awaitable<void> resume(std::shared_ptr<Hold> h);
  void armHoldTimer();
  void holdTimerFired();
  // Held receives woken and not yet answered or parked again.
  size_t resuming = 0;
  // Connections and woken receives served by coroutines at once, at the most since the
  // allocator last gave memory back.
  size_t busiest = 0;
  Clock::time_point lastTrim;
  // A burst of connections in service (their frames, streams and buffers: a few KiB each)
  // leaves the pages it used with the allocator, scattered between parked receives, which
  // are small and live long. Once such a burst is over they go back to the system.
  void afterBurst() {
#ifdef __GLIBC__
    constexpr size_t kBurst = 512;
    size_t busy = conns.size() + resuming;
    if (busiest < kBurst || busy > busiest / 8) return;
    auto now = Clock::now();
    if (now - lastTrim < std::chrono::seconds(1)) return;
    lastTrim = now;
    busiest = busy;
    malloc_trim(0);
#endif
  }
  // The connection closed for good (parked ones count until then).
  void connectionClosed() {
    openConns--;
    if (stopping && openConns == 0) store->stop();
  }

  awaitable<void> acceptLoop();
  void refuseAtAccept(tcp::socket& sock);
  // Serves a connection: its requests in turn, after pending when the connection resumes
  // from a parked receive (with the request bytes that had been read past it).
  awaitable<void> serve(tcp::socket sock, std::optional<Answer> pending = std::nullopt,
                        std::string leftover = std::string());
  // Checks the head of a request (route, method, token, ids) before any body is read: an
  // error response, or nullopt with route filled in.
  std::optional<Response> screen(const Request& head, Route& route);
  awaitable<Response> handle(Request& req, const Route& route);
  // A receive: its answer, or nullopt when it was parked (the socket and the unread bytes of
  // buf then belong to its hold).
  awaitable<std::optional<Answer>> receive(Conn& conn, Request& req, const Route& route, beast::flat_buffer& buf);
  awaitable<Response> send(Request& req, const Route& route);
  awaitable<Response> admin(Request& req, const Route& route);
  void shutdown();
};

// ---- connections ---------------------------------------------------------------------------


namespace {

Response textResponse(unsigned version, bool keepAlive, http::status st, std::string body) {
  Response res{st, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.body() = body.empty() ? std::string() : body + "\n";
  res.keep_alive(keepAlive);
  res.prepare_payload();
  return res;
}

Response textResponse(const Request& req, http::status st, std::string body) {
  return textResponse(req.version(), req.keep_alive(), st, std::move(body));
}

Response emptyResponse(const Request& req, http::status st) {
  Response res{st, req.version()};
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
}

Response busyResponse(const Request& req, int retryAfter) {
  Response r = textResponse(req, http::status::service_unavailable, "server busy, retry later");
  r.set(http::field::retry_after, std::to_string(retryAfter));
  return r;
}

std::optional<std::string> queryParam(std::string_view target, std::string_view name) {
  auto u = boost::urls::parse_origin_form(target);
  if (!u) return std::nullopt;
  auto params = u->params();
  auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  return std::string((*it).value);
}

std::string pathOf(std::string_view target) {
  auto q = target.find('?');
  return std::string(target.substr(0, q));
}

std::string_view trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

bool isDescriptorShortage(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open ||
         ec == boost::system::errc::too_many_files_open_in_system || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory;
}

// Errors after which the client gets no answer: it left, or it was too slow.
bool isSilentReadError(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == beast::error::timeout ||
         ec.category() == boost::system::system_category() || ec == asio::error::eof ||
         ec == asio::error::operation_aborted || ec == asio::error::connection_reset;
}

constexpr size_t kHeaderLimit = 8 << 10;

}  // namespace

// The answer to a connection beyond the limit: one short write that never waits, then the
// socket is closed without reading anything.
void Server::Impl::refuseAtAccept(tcp::socket& sock) {
  refusedAtAccept++;
  static const std::string kBusy = [] {
    return std::string(
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: "
        "no-store\r\nConnection: close\r\nRetry-After: ");
  }();
  std::string body = "server busy, retry later\n";
  std::string msg = kBusy + std::to_string(opts.retryAfterSeconds) + "\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  boost::system::error_code ec;
  sock.non_blocking(true, ec);
  sock.send(asio::buffer(msg), 0, ec);
  sock.shutdown(tcp::socket::shutdown_send, ec);
  sock.close(ec);
}

awaitable<void> Server::Impl::acceptLoop() {
  auto self = shared_from_this();
  using std::chrono::milliseconds;
  milliseconds pause{0};
  uint64_t failures = 0;
  while (!stopping) {
    auto [ec, sock] = co_await acceptor.async_accept(useTuple);
    if (ec) {
      if (stopping || ec == asio::error::operation_aborted) break;
      if (isDescriptorShortage(ec)) {
        // Waiting connections stay in the listen queue; back off (50 ms doubling to 1 s)
        // until descriptors free up instead of spinning on the failing accept.
        if (failures++ == 0) log("WARN", "accept: " + ec.message() + "; backing off until it succeeds");
        pause = pause.count() == 0 ? milliseconds(50) : std::min(pause * 2, milliseconds(1000));
        asio::steady_timer t(ioc, pause);
        co_await t.async_wait(useTuple);
      }
      continue;
    }
    if (failures) {
      log("INFO", "accepting again after " + std::to_string(failures) + " failed accept(s)");
      failures = 0;
    }
    pause = milliseconds(0);
    if (openConns >= maxConns) {
      refuseAtAccept(sock);
      continue;
    }
    openConns++;
    boost::system::error_code optErr;
    sock.set_option(tcp::no_delay(true), optErr);
    asio::co_spawn(ioc, serve(std::move(sock)), asio::detached);
  }
}

awaitable<void> Server::Impl::serve(tcp::socket sock, std::optional<Answer> pending, std::string leftover) {
  auto self = shared_from_this();
  Conn conn(std::move(sock));
  conns.push_front(&conn);
  auto reg = conns.begin();
  bool parked = false;
  struct Unregister {
    Impl* s;
    std::list<Conn*>::iterator it;
    const bool& parked;
    ~Unregister() {
      s->conns.erase(it);
      if (!parked) s->connectionClosed();
      s->afterBurst();
    }
  } unregister{this, reg, parked};
  busiest = std::max(busiest, conns.size() + resuming);

  // Bodies pass through the buffer in pieces, so it never holds more than a head.
  beast::flat_buffer buf(kHeaderLimit + 4096);
  if (!leftover.empty()) {
    buf.commit(asio::buffer_copy(buf.prepare(leftover.size()), asio::buffer(leftover)));
    leftover = std::string();
  }
  bool first = !pending;
  while (pending || !stopping) {
    Response res;
    std::string receiveID;     // set when res carries a payload taken from this mailbox
    std::string receiveEntry;  // what puts it back when it cannot be written
    std::string method, path;
    if (pending) {
      // The answer of a receive that was parked.
      res = std::move(pending->res);
      receiveID = std::move(pending->receiveID);
      receiveEntry = std::move(pending->receiveEntry);
      pending.reset();
      method = "GET";
      path = "/receive";
    } else {
      // A kept-alive connection may stay silent for idleTimeout; from its first byte on, the
      // head must arrive within headerTimeout (a new connection's from the accept).
      if (!first && buf.size() == 0) {
        conn.stream.expires_after(opts.idleTimeout);
        auto [iec, in] = co_await conn.stream.async_read_some(buf.prepare(4096), useTuple);
        if (iec) break;
        buf.commit(in);
      }
      first = false;
      // On the heap, and gone before the request is handled: a held receive does not keep it.
      auto parser = std::make_unique<http::request_parser<http::string_body>>();
      parser->header_limit(kHeaderLimit);
      parser->body_limit(opts.maxBody);
      conn.stream.expires_after(opts.headerTimeout);
      auto [hec, hn] = co_await http::async_read_header(conn.stream, buf, *parser, useTuple);
      std::optional<Response> early;
      if (hec) {
        if (hec == http::error::header_limit || hec == http::error::buffer_overflow) {
          early = textResponse(11, false, http::status::request_header_fields_too_large, "request header too large");
        } else if (hec == http::error::body_limit) {
          early = textResponse(11, false, http::status::payload_too_large, "request body too large");
        } else if (isSilentReadError(hec) || stopping) {
          break;
        } else {
          early = textResponse(11, false, http::status::bad_request, "bad request: " + hec.message());
        }
      }
      Route route;
      bool bodyPending = !hec && !parser->is_done();
      if (!early) {
        const auto& h = parser->get();
        if (h.count(http::field::transfer_encoding)) {
          // Only "chunked" alone is understood; beside a Content-Length it is refused, as
          // the two could frame the body differently for another reader.
          std::string_view te = trimmed(h[http::field::transfer_encoding]);
          if (h.count(http::field::content_length) || h.count(http::field::transfer_encoding) > 1) {
            early = textResponse(h.version(), false, http::status::bad_request,
                                 "bad request: Transfer-Encoding beside Content-Length");
          } else if (!beast::iequals(te, "chunked")) {
            early = textResponse(h.version(), false, http::status::not_implemented, "unsupported transfer coding");
          }
        }
        if (!early) early = screen(h, route);
        if (!early && route.kind == Route::control && control->bodyLimit(route.path))
          parser->body_limit(control->bodyLimit(route.path));
      }
      // The body: only for a request that passed its head, within the bound of bodies in
      // flight and the body time-out.
      struct Reservation {
        Impl* s;
        size_t n = 0;
        ~Reservation() { s->bodyBytesInFlight -= n; }
      } reservation{this};
      if (!early && bodyPending) {
        const auto& h = parser->get();
        size_t want = parser->content_length() ? size_t(*parser->content_length()) : opts.maxBody;
        if (bodyBytesInFlight + want > opts.maxBodyBytesInFlight) {
          early = busyResponse(h, opts.retryAfterSeconds);
        } else {
          reservation.n = want;
          bodyBytesInFlight += want;
          if (beast::iequals(trimmed(h[http::field::expect]), "100-continue")) {
            http::response<http::empty_body> cont{http::status::continue_, h.version()};
            conn.stream.expires_after(opts.writeTimeout);
            auto [cec, cn] = co_await http::async_write(conn.stream, cont, useTuple);
            if (cec) break;
          }
          conn.stream.expires_after(opts.bodyTimeout);
          auto [bec, bn] = co_await http::async_read(conn.stream, buf, *parser, useTuple);
          if (bec == http::error::body_limit) {
            early = textResponse(h.version(), false, http::status::payload_too_large, "request body too large");
          } else if (bec && (isSilentReadError(bec) || stopping)) {
            break;
          } else if (bec) {
            early = textResponse(h.version(), false, http::status::bad_request, "bad request: " + bec.message());
          } else {
            bodyPending = false;
          }
        }
      }
      if (early) {
        res = std::move(*early);
        // A body left unread cannot be skipped: the connection ends after this answer.
        if (bodyPending || hec) res.keep_alive(false);
        if (!hec) {
          method = std::string(parser->get().method_string());
          path = pathOf(parser->get().target());
        }
      } else {
        conn.stream.expires_never();
        Request req = parser->release();
        parser.reset();
        method = std::string(req.method_string());
        path = pathOf(req.target());
        if (route.kind == Route::receive) {
          auto answer = co_await receive(conn, req, route, buf);
          if (!answer) {
            // Parked: the hold has the socket now, and this coroutine ends.
            parked = true;
            break;
          }
          res = std::move(answer->res);
          receiveID = std::move(answer->receiveID);
          receiveEntry = std::move(answer->receiveEntry);
        } else {
          res = co_await handle(req, route);
        }
      }
    }
    if (opts.verbose) log("DEBUG", escapeForLog(method) + " " + escapeForLog(path) + " " + std::to_string(res.result_int()));
    if (stopping) res.keep_alive(false);
    conn.stream.expires_after(opts.writeTimeout);
    auto [wec, wn] = co_await http::async_write(conn.stream, res, useTuple);
    if (wec) {
      // The payload never left: it goes back to the head of its mailbox.
      if (!receiveID.empty()) co_await store->putBack(receiveID, std::move(receiveEntry));
      break;
    }
    if (!receiveID.empty()) delivered++;
    if (!res.keep_alive()) break;
  }
  if (parked) co_return;
  beast::error_code ec;
  conn.stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  conn.stream.socket().close(ec);
}

ControlHooks Server::Impl::controlHooks() {
  ControlHooks h;
  h.mailboxAuth = [this](const Request& req, const std::string& id) -> std::optional<Response> {
    if (tokens.entries.empty()) return std::nullopt;
    std::string tok = bearerToken(req[http::field::authorization]);
    if (tok.empty()) return textResponse(req, http::status::unauthorized, "missing bearer token");
    auto entry = tokens.find(tok);
    if (!entry) return textResponse(req, http::status::unauthorized, "invalid token");
    if (!idAllowed(entry, id)) return textResponse(req, http::status::forbidden, "token not valid for this id");
    return std::nullopt;
  };
  h.adminEnabled = adminDigest.has_value();
  h.adminAuth = [this](const Request& req) {
    std::string tok = bearerToken(req[http::field::authorization]);
    Digest d = digestOf(tok);
    return adminDigest && !tok.empty() && CRYPTO_memcmp(d.data(), adminDigest->data(), d.size()) == 0;
  };
  h.openServer = tokens.entries.empty();
  h.log = [this](const char* level, const std::string& text) { log(level, text); };
  return h;
}

std::optional<Response> Server::Impl::screen(const Request& req, Route& route) {
  route.path = pathOf(req.target());
  const std::string& path = route.path;
  auto methodIs = [&](http::verb v, const char* name) -> std::optional<Response> {
    if (req.method() == v) return std::nullopt;
    Response r = textResponse(req, http::status::method_not_allowed, std::string("use ") + name);
    r.set(http::field::allow, name);
    return r;
  };
  auto token = [&]() -> std::optional<Response> {
    route.entry = nullptr;
    if (tokens.entries.empty()) return std::nullopt;
    std::string tok = bearerToken(req[http::field::authorization]);
    if (tok.empty()) return textResponse(req, http::status::unauthorized, "missing bearer token");
    route.entry = tokens.find(tok);
    if (!route.entry) return textResponse(req, http::status::unauthorized, "invalid token");
    return std::nullopt;
  };
  if (ControlPlane::owns(path)) {
    route.kind = Route::control;
    return control->screen(req);
  }
  if (path == "/receive") {
    route.kind = Route::receive;
    if (auto r = methodIs(http::verb::get, "GET")) return r;
    if (auto r = token()) return r;
    auto idp = queryParam(req.target(), "id");
    if (!idp || idp->empty()) return textResponse(req, http::status::bad_request, "missing id");
    if (!validID(*idp)) return textResponse(req, http::status::bad_request, "bad request: invalid id");
    route.id = *idp;
    auto entry = static_cast<const TokenTable::Entry*>(route.entry);
    if (!idAllowed(entry, route.id)) return textResponse(req, http::status::forbidden, "token not valid for this id");
    return std::nullopt;
  }
  if (path == "/send") {
    route.kind = Route::send;
    if (auto r = methodIs(http::verb::post, "POST")) return r;
    return token();
  }
  if (path.starts_with("/admin/")) {
    route.kind = Route::admin;
    if (!adminDigest) return textResponse(req, http::status::not_found, "not found");
    std::string tok = bearerToken(req[http::field::authorization]);
    Digest d = digestOf(tok);
    if (tok.empty() || CRYPTO_memcmp(d.data(), adminDigest->data(), d.size()) != 0)
      return textResponse(req, http::status::unauthorized, "admin token required");
    if (auto r = methodIs(http::verb::post, "POST")) return r;
    if (path != "/admin/revoke" && path != "/admin/unrevoke")
      return textResponse(req, http::status::not_found, "not found");
    auto id = queryParam(req.target(), "id");
    if (!id || id->empty()) return textResponse(req, http::status::bad_request, "missing id");
    if (!validID(*id)) return textResponse(req, http::status::bad_request, "bad request: invalid id");
    if (*id == "_server") return textResponse(req, http::status::bad_request, "\"_server\" is reserved");
    route.id = *id;
    return std::nullopt;
  }
  if (path == "/healthz") {
    route.kind = Route::health;
    return std::nullopt;
  }
  if (path == "/turn-credentials") {
    route.kind = Route::turn;
    // Without a secret the endpoint does not exist, as on a server that predates it.
    if (!opts.turn.enabled()) return textResponse(req, http::status::not_found, "not found");
    if (auto r = methodIs(http::verb::get, "GET")) return r;
    if (auto r = token()) return r;
    auto idp = queryParam(req.target(), "id");
    if (!idp || idp->empty()) return textResponse(req, http::status::bad_request, "missing id");
    if (!validID(*idp)) return textResponse(req, http::status::bad_request, "bad request: invalid id");
    route.id = *idp;
    auto entry = static_cast<const TokenTable::Entry*>(route.entry);
    if (entry && !turnIDAllowed(entry->ids, route.id))
      return textResponse(req, http::status::forbidden, "token not valid for this id");
    return std::nullopt;
  }
  return textResponse(req, http::status::not_found, "not found");
}

awaitable<Response> Server::Impl::handle(Request& req, const Route& route) {
  switch (route.kind) {
    case Route::receive:  // served by receive()
      break;
    case Route::send:
      co_return co_await send(req, route);
    case Route::admin:
      co_return co_await admin(req, route);
    case Route::turn: {
      Response res = textResponse(req, http::status::ok, "");
      res.set(http::field::content_type, "application/json");
      res.body() = turnCredentialsJSON(mintTurnCredentials(opts.turn, route.id, int64_t(std::time(nullptr))));
      res.prepare_payload();
      co_return res;
    }
    case Route::control:
      co_return co_await control->handle(req);
    case Route::health:
      break;
  }
  co_return textResponse(req, http::status::ok, "ok");
}

namespace {

Response busyResponse(unsigned version, bool keepAlive, int retryAfter) {
  Response r = textResponse(version, keepAlive, http::status::service_unavailable, "server busy, retry later");
  r.set(http::field::retry_after, std::to_string(retryAfter));
  return r;
}

Response noContent(unsigned version, bool keepAlive) {
  Response res{http::status::no_content, version};
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(keepAlive);
  res.prepare_payload();
  return res;
}

}  // namespace

awaitable<std::optional<Answer>> Server::Impl::receive(Conn& conn, Request& req, const Route& route,
                                                       beast::flat_buffer& buf) {
  if (stopping) co_return Answer{emptyResponse(req, http::status::no_content)};
  if (!store->beginWait(route.id)) co_return Answer{busyResponse(req, opts.retryAfterSeconds)};
  // Registered before the mailbox is first looked at, so that an arrival announced while a
  // look is under way makes it look again.
  auto h = beginHold(route.id, req.version(), req.keep_alive());
  h->active = true;
  auto answer = co_await settle(h);
  if (answer) co_return answer;
  // Nothing yet: park. What the connection read past this request goes with the socket.
  if (buf.size()) {
    h->leftover.resize(buf.size());
    asio::buffer_copy(asio::buffer(h->leftover), buf.data());
    buf.consume(buf.size());
  }
  h->sock = conn.stream.release_socket();
  park(h);
  co_return std::nullopt;
}

std::shared_ptr<Hold> Server::Impl::beginHold(const std::string& id, unsigned version, bool keepAlive) {
  auto h = std::make_shared<Hold>(tcp::socket(ioc));
  h->version = version;
  h->keepAlive = keepAlive;
  h->deadline = Clock::now() + opts.hold;
  auto it = waiters.try_emplace(id).first;
  h->id = &it->first;
  it->second.push_back(h);
  h->entry = std::prev(it->second.end());
  deadlines.push_back(*h);
  waiting++;
  armHoldTimer();
  return h;
}

void Server::Impl::endHold(Hold& h) {
  h.done = true;
  waiting--;
  h.byDeadline.unlink();
  store->endWait(*h.id);
  auto m = waiters.find(*h.id);
  h.id = nullptr;
  if (h.watching) {
    // End the wait on the socket before it is read again.
    boost::system::error_code ec;
    h.sock.cancel(ec);
    h.watching = false;
  }
  auto keep = std::move(*h.entry);
  m->second.erase(h.entry);
  if (m->second.empty()) waiters.erase(m);
}

void Server::Impl::activate(const std::shared_ptr<Hold>& h) {
  if (h->active || h->done) return;
  h->active = true;
  resuming++;
  busiest = std::max(busiest, conns.size() + resuming);
  asio::post(ioc, [self = shared_from_this(), h] { asio::co_spawn(self->ioc, self->resume(h), asio::detached); });
}

void Server::Impl::park(const std::shared_ptr<Hold>& h) {
  h->active = false;
  if (!h->watching && !h->pipelined && !h->readable) {
    // A client that goes away makes the socket readable (end of stream). A request pipelined
    // behind this one does too; it then stays in the socket for the next read, and the
    // socket is no longer watched.
    h->watching = true;
    h->sock.async_wait(tcp::socket::wait_read, [self = shared_from_this(), h](const boost::system::error_code& ec) {
      if (h->done || !h->watching) return;
      h->watching = false;
      if (ec) return;
      h->readable = true;
      self->activate(h);
    });
  }
}

awaitable<std::optional<Answer>> Server::Impl::settle(std::shared_ptr<Hold> h) {
  auto answer = [&](TakeResult& r) -> std::optional<Answer> {
    switch (r.kind) {
      case TakeResult::found: {
        Response res{http::status::ok, h->version};
        res.set(http::field::content_type, "application/json");
        res.set(http::field::cache_control, "no-store");
        res.body() = std::move(r.payload);
        res.keep_alive(h->keepAlive);
        res.prepare_payload();
        return Answer{std::move(res), *h->id, std::move(r.entry)};
      }
      case TakeResult::revoked:
        return Answer{textResponse(h->version, h->keepAlive, http::status::forbidden, "id revoked")};
      case TakeResult::unavailable:
        return Answer{busyResponse(h->version, h->keepAlive, opts.retryAfterSeconds)};
      case TakeResult::empty:
        break;
    }
    return std::nullopt;
  };
  std::optional<Answer> out;
  while (!out) {
    if (h->readable) {
      // Readable while parked: the client closed, or pipelined its next request.
      h->readable = false;
      boost::system::error_code ec;
      size_t avail = h->sock.available(ec);
      if (ec || avail == 0) {
        out = Answer{noContent(h->version, false)};
        break;
      }
      h->pipelined = true;
    }
    if (stopping) {
      out = Answer{noContent(h->version, h->keepAlive)};
    } else if (h->poked) {
      h->poked = false;
      TakeResult taken = co_await store->take(*h->id);
      out = answer(taken);
    } else if (h->expired) {
      // A last look: an arrival notice may have been lost on the way (a store reconnecting).
      TakeResult taken = co_await store->take(*h->id);
      out = answer(taken);
      if (!out && !stopping) out = Answer{noContent(h->version, h->keepAlive)};
    } else {
      co_return std::nullopt;
    }
  }
  endHold(*h);
  co_return out;
}

awaitable<void> Server::Impl::resume(std::shared_ptr<Hold> h) {
  auto self = shared_from_this();
  struct Resuming {
    Impl* s;
    bool over = false;
    void end() {
      if (over) return;
      over = true;
      s->resuming--;
      s->afterBurst();
    }
    ~Resuming() { end(); }
  } woken{this};
  auto answer = co_await settle(h);
  woken.end();
  if (!answer) {
    park(h);
    co_return;
  }
  std::string leftover = std::move(h->leftover);
  co_await serve(std::move(h->sock), std::move(answer), std::move(leftover));
}

void Server::Impl::armHoldTimer() {
  if (holdTimerSet || deadlines.empty() || stopping) return;
  holdTimerSet = true;
  holdTimer.expires_at(deadlines.front().deadline);
  holdTimer.async_wait([self = shared_from_this()](const boost::system::error_code&) {
    self->holdTimerSet = false;
    self->holdTimerFired();
  });
}

void Server::Impl::holdTimerFired() {
  if (stopping) return;
  auto now = Clock::now();
  while (!deadlines.empty() && deadlines.front().deadline <= now) {
    Hold& h = deadlines.front();
    deadlines.pop_front();
    h.expired = true;
    // Only a registered hold is on this list, and its owner is the waiters' entry.
    activate(*h.entry);
  }
  armHoldTimer();
}

awaitable<Response> Server::Impl::send(Request& req, const Route& route) {
  auto entry = static_cast<const TokenTable::Entry*>(route.entry);
  const std::string& body = req.body();
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    co_return textResponse(req, http::status::bad_request, std::string("bad JSON: ") + e.what());
  }
  if (!j.is_object()) co_return textResponse(req, http::status::bad_request, "bad request: want a JSON object");
  auto str = [&](const nlohmann::json& o, const char* k) -> std::optional<std::string> {
    auto it = o.find(k);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto from = str(j, "from");
  auto to = str(j, "to");
  if (!from || from->empty() || !to || to->empty())
    co_return textResponse(req, http::status::bad_request,
                           "bad request: \"from\" and \"to\" must be non-empty strings");
  if (!validID(*from) || !validID(*to))
    co_return textResponse(req, http::status::bad_request, "bad request: invalid id in \"from\" or \"to\"");
  auto pit = j.find("payload");
  if (pit == j.end() || !pit->is_object())
    co_return textResponse(req, http::status::bad_request, "bad request: \"payload\" must be a JSON object");
  // The payload speaks for the envelope's sender: it may not name anyone else.
  if (str(*pit, "from").value_or("") != *from || str(*pit, "to").value_or("") != *to)
    co_return textResponse(req, http::status::bad_request,
                           "bad request: payload \"from\"/\"to\" differ from the envelope");
  if (*from == "_server") co_return textResponse(req, http::status::forbidden, "\"_server\" is reserved");
  if (!idAllowed(entry, *from))
    co_return textResponse(req, http::status::forbidden, "token not valid for this sender id");
  auto raw = rawMember(body, "payload");
  if (!raw) co_return textResponse(req, http::status::bad_request, "bad request: payload not found");
  std::string payload(*raw);
  j = nlohmann::json();
  switch (co_await store->put(*from, *to, std::move(payload))) {
    case PutStatus::full: {
      Response r = textResponse(req, http::status::too_many_requests, "mailbox full");
      r.set(http::field::retry_after, "1");
      co_return r;
    }
    case PutStatus::overloaded:
    case PutStatus::unavailable:
      co_return busyResponse(req, opts.retryAfterSeconds);
    case PutStatus::senderRevoked:
      co_return textResponse(req, http::status::forbidden, "id revoked");
    case PutStatus::recipientRevoked:
      co_return textResponse(req, http::status::not_found, "recipient revoked");
    case PutStatus::ok:
      break;
  }
  co_return emptyResponse(req, http::status::accepted);
}

awaitable<Response> Server::Impl::admin(Request& req, const Route& route) {
  const std::string& id = route.id;
  if (route.path == "/admin/revoke") {
    auto n = co_await store->revoke(id);
    if (!n) co_return busyResponse(req, opts.retryAfterSeconds);
    log("INFO", "revoked " + escapeForLog(id) + "; notified " + std::to_string(*n) + " endpoint(s)");
    nlohmann::ordered_json j;
    j["revoked"] = id;
    j["notified"] = *n;
    Response r{http::status::ok, req.version()};
    r.set(http::field::content_type, "application/json");
    r.body() = j.dump() + "\n";
    r.keep_alive(req.keep_alive());
    r.prepare_payload();
    co_return r;
  }
  auto was = co_await store->unrevoke(id);
  if (!was) co_return busyResponse(req, opts.retryAfterSeconds);
  log("INFO", "unrevoked " + escapeForLog(id));
  co_return textResponse(req, http::status::ok, *was ? "unrevoked" : "was not revoked");
}


void Server::Impl::shutdown() {
  if (stopping) return;
  stopping = true;
  control->shutdown();
  beast::error_code ec;
  acceptor.close(ec);
  holdTimer.cancel();
  // The store goes when the last connection has ended (a payload that could not be
  // written still goes back to it).
  if (openConns == 0) store->stop();
  // Idle keep-alive connections and requests still arriving: end their pending read.
  for (Conn* c : conns) c->stream.socket().cancel(ec);
  // Held receives answer 204.
  for (auto& [id, hs] : waiters)
    for (auto& h : hs) activate(h);
}

// ---- Server --------------------------------------------------------------------------------

Server::Server(asio::io_context& ioc, Options opts) : impl_(std::make_shared<Impl>(ioc, std::move(opts))) {}

Server::~Server() = default;

std::string Server::start() {
  auto& s = *impl_;
  std::string host = "127.0.0.1";
  std::string portText = s.opts.listen;
  auto colon = s.opts.listen.rfind(':');
  if (colon != std::string::npos) {
    host = s.opts.listen.substr(0, colon);
    portText = s.opts.listen.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return "bad listen address " + s.opts.listen + ": " + ec.message();
  unsigned long port = 0;
  try {
    port = std::stoul(portText);
  } catch (...) {
    return "bad listen port in " + s.opts.listen;
  }
  if (port > 65535) return "bad listen port in " + s.opts.listen;
  // Connections are refused before the process runs out of descriptors: the listener, the
  // log and the rest keep a margin.
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    size_t fit = rl.rlim_cur > 128 ? size_t(rl.rlim_cur) - 64 : size_t(rl.rlim_cur) / 2;
    if (s.maxConns > fit) {
      s.log("WARN", "connection limit lowered from " + std::to_string(s.maxConns) + " to " + std::to_string(fit) +
                        " to fit the open-file limit " + std::to_string(rl.rlim_cur));
      s.maxConns = fit;
    }
  }
  tcp::endpoint ep(addr, uint16_t(port));
  s.acceptor.open(ep.protocol(), ec);
  if (!ec) s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(ep, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "listen on " + s.opts.listen + ": " + ec.message();
  if (std::string err = s.makeStore(); !err.empty()) {
    s.acceptor.close(ec);
    return err;
  }
  s.store->start();
  if (std::string err = s.control->start(); !err.empty()) {
    s.acceptor.close(ec);
    return err;
  }
  asio::co_spawn(s.ioc, s.acceptLoop(), asio::detached);
  return std::string();
}

uint16_t Server::port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::shutdown() { impl_->shutdown(); }

ControlPlane& Server::control() { return *impl_->control; }

std::string Server::storeDescription() const { return impl_->store ? impl_->store->describe() : std::string(); }

Stats Server::stats() const {
  const auto& s = *impl_;
  Stats st;
  st.connections = s.openConns;
  st.maxConnections = s.maxConns;
  st.refusedAtAccept = s.refusedAtAccept;
  st.bodyBytesInFlight = s.bodyBytesInFlight;
  st.waiting = s.waiting;
  st.delivered = s.delivered;
  if (s.store) s.store->fill(st);
  return st;
}

}  // namespace vcsig
