#include "cmd/signaling-server/server.h"

#include <sys/resource.h>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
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

std::string bearerOf(std::string_view h) {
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

struct Waiter {
  explicit Waiter(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  std::optional<std::string> msg;
};

struct Message {
  std::string payload;
  Clock::time_point at;
};

// A list rather than a deque: an empty list allocates nothing, and most mailboxes are empty
// (a receive waiting on them).
struct Mailbox {
  std::list<Message> q;
  size_t bytes = 0;
  std::list<std::shared_ptr<Waiter>> waiters;
};

// Memory charged to the state budget. Each figure covers the allocations of one entry with
// glibc's overheads and the hash tables' buckets, rounded up.
size_t messageCost(size_t payloadSize) { return payloadSize + 128; }
size_t mailboxCost(const std::string& id) { return 256 + 2 * id.size(); }
size_t contactCost(const std::string& a, const std::string& b) { return 384 + 2 * (a.size() + b.size()); }

// Two ids that exchanged a payload, kept so that a revocation can notify the partners.
struct Contact {
  std::string a, b;
  Clock::time_point at;
};

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

struct Conn {
  explicit Conn(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  std::shared_ptr<Waiter> waiter;  // set while a receive is held
};

// What the head of a request asked for, once checked.
struct Route {
  enum Kind { receive, send, admin, health } kind = health;
  const void* entry = nullptr;  // the token's entry (TokenTable::Entry)
  std::string id;               // receive and admin: the id of the query
  std::string path;
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::io_context& ioc, Options o) : ioc(ioc), opts(std::move(o)), acceptor(ioc), sweeper(ioc) {
    for (const auto& t : opts.tokens) {
      TokenTable::Entry e{digestOf(t.token), {t.ids.begin(), t.ids.end()}};
      tokens.entries.push_back(std::move(e));
    }
    if (!opts.adminToken.empty()) adminDigest = digestOf(opts.adminToken);
    maxConns = opts.maxConnections;
  }

  asio::io_context& ioc;
  Options opts;
  tcp::acceptor acceptor;
  asio::steady_timer sweeper;
  TokenTable tokens;
  std::optional<Digest> adminDigest;
  bool stopping = false;
  size_t maxConns;
  uint64_t refusedAtAccept = 0;

  std::unordered_map<std::string, Mailbox> boxes;
  size_t totalBytes = 0;  // payload bytes queued
  size_t stateBytes = 0;  // messages, mailboxes and contacts, as charged
  uint64_t queued = 0;
  uint64_t waiting = 0;
  uint64_t delivered = 0;
  size_t bodyBytesInFlight = 0;
  std::list<Conn*> conns;

  // Who talked to whom, one entry per unordered pair, the least recently used first.
  std::list<Contact> contactList;
  std::unordered_map<std::string, std::list<Contact>::iterator> contactIndex;
  size_t contactBytes = 0;
  std::set<std::string> revoked;

  size_t contactBudget() const { return opts.maxTotalBytes / 4; }

  void log(const char* level, const std::string& text) {
    // Values a client chose are escaped where they enter the text; this catches the rest.
    std::string line = nowText() + " " + level + " " + escapeText(text, false);
    if (opts.logLine) {
      opts.logLine(line);
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  }

  bool isRevoked(const std::string& id) const { return revoked.count(id) || revoked.count(baseID(id)); }

  void popFront(Mailbox& b) {
    size_t n = b.q.front().payload.size();
    b.bytes -= n;
    totalBytes -= n;
    stateBytes -= messageCost(n);
    queued--;
    b.q.pop_front();
  }

  void dropExpired(Mailbox& b, Clock::time_point now) {
    while (!b.q.empty() && now - b.q.front().at > opts.ttl) popFront(b);
  }

  Mailbox& createBox(const std::string& id) {
    auto [it, fresh] = boxes.try_emplace(id);
    if (fresh) stateBytes += mailboxCost(id);
    return it->second;
  }

  // Forgets the mailbox of id when it holds nothing and nobody waits on it.
  void eraseIfEmpty(const std::string& id) {
    auto it = boxes.find(id);
    if (it == boxes.end() || !it->second.q.empty() || !it->second.waiters.empty()) return;
    stateBytes -= mailboxCost(it->first);
    boxes.erase(it);
  }

  void enqueue(Mailbox& b, std::string payload, bool front) {
    b.bytes += payload.size();
    totalBytes += payload.size();
    stateBytes += messageCost(payload.size());
    queued++;
    if (front) {
      b.q.push_front(Message{std::move(payload), Clock::now()});
    } else {
      b.q.push_back(Message{std::move(payload), Clock::now()});
    }
  }

  enum class Put { ok, full, overloaded };

  // Hands payload to the first waiting receive of the mailbox, or queues it. A refused
  // payload leaves nothing behind.
  Put put(const std::string& id, std::string& payload) {
    auto now = Clock::now();
    auto it = boxes.find(id);
    Mailbox* b = it == boxes.end() ? nullptr : &it->second;
    if (b) dropExpired(*b, now);
    if (b && !b->waiters.empty()) {
      auto w = b->waiters.front();
      b->waiters.pop_front();
      w->msg = std::move(payload);
      w->timer.cancel();
      return Put::ok;
    }
    if (b && (b->q.size() >= opts.mailboxMaxMessages || b->bytes + payload.size() > opts.mailboxMaxBytes))
      return Put::full;
    size_t need = messageCost(payload.size()) + (b ? 0 : mailboxCost(id));
    if (stateBytes + need > opts.maxTotalBytes) {
      if (b) eraseIfEmpty(id);
      return Put::overloaded;
    }
    enqueue(b ? *b : createBox(id), std::move(payload), false);
    return Put::ok;
  }

  // Puts an undelivered payload back at the head of its mailbox (it was accepted once, so
  // it is never refused here).
  void putBack(const std::string& id, std::string payload) {
    Mailbox& b = createBox(id);
    if (!b.waiters.empty()) {
      auto w = b.waiters.front();
      b.waiters.pop_front();
      w->msg = std::move(payload);
      w->timer.cancel();
      return;
    }
    enqueue(b, std::move(payload), true);
  }

  std::optional<std::string> take(const std::string& id) {
    auto it = boxes.find(id);
    if (it == boxes.end()) return std::nullopt;
    Mailbox& b = it->second;
    dropExpired(b, Clock::now());
    std::optional<std::string> p;
    if (!b.q.empty()) {
      size_t n = b.q.front().payload.size();
      p = std::move(b.q.front().payload);
      b.bytes -= n;
      totalBytes -= n;
      stateBytes -= messageCost(n);
      queued--;
      b.q.pop_front();
    }
    eraseIfEmpty(id);
    return p;
  }

  static std::string contactKey(const std::string& a, const std::string& b) {
    // Ids hold no control characters, so a line break separates them unambiguously.
    return a < b ? a + '\n' + b : b + '\n' + a;
  }

  void forgetOldestContact() {
    auto& c = contactList.front();
    contactBytes -= contactCost(c.a, c.b);
    stateBytes -= contactCost(c.a, c.b);
    contactIndex.erase(contactKey(c.a, c.b));
    contactList.pop_front();
  }

  void noteContact(const std::string& a, const std::string& b) {
    auto now = Clock::now();
    std::string key = contactKey(a, b);
    if (auto it = contactIndex.find(key); it != contactIndex.end()) {
      it->second->at = now;
      contactList.splice(contactList.end(), contactList, it->second);
      return;
    }
    size_t cost = contactCost(a, b);
    if (cost > contactBudget()) return;
    while (!contactList.empty() && contactBytes + cost > contactBudget()) forgetOldestContact();
    contactList.push_back(Contact{a, b, now});
    contactIndex.emplace(std::move(key), std::prev(contactList.end()));
    contactBytes += cost;
    stateBytes += cost;
  }

  // Queues a "revoke" naming peer for every endpoint that talked to an id matching peer.
  size_t revoke(const std::string& peer) {
    revoked.insert(peer);
    auto matches = [&](const std::string& id) { return id == peer || baseID(id) == peer; };
    std::set<std::string> notify;
    for (const auto& c : contactList) {
      if (matches(c.a) && !matches(c.b)) notify.insert(c.b);
      if (matches(c.b) && !matches(c.a)) notify.insert(c.a);
    }
    size_t n = 0;
    for (const auto& q : notify) {
      nlohmann::ordered_json j;
      j["type"] = "revoke";
      j["to"] = q;
      j["from"] = "_server";
      j["peer"] = peer;
      std::string payload = j.dump();
      if (put(q, payload) == Put::ok) {
        n++;
      } else {
        log("WARN", "revoke of " + escapeForLog(peer) + ": mailbox " + escapeForLog(q) + " is full, not notified");
      }
    }
    return n;
  }

  void sweep() {
    auto now = Clock::now();
    for (auto it = boxes.begin(); it != boxes.end();) {
      dropExpired(it->second, now);
      if (it->second.q.empty() && it->second.waiters.empty()) {
        stateBytes -= mailboxCost(it->first);
        it = boxes.erase(it);
      } else {
        ++it;
      }
    }
    while (!contactList.empty() && now - contactList.front().at > opts.contactTTL) forgetOldestContact();
  }

  awaitable<void> sweepLoop() {
    auto self = shared_from_this();
    Duration every = std::min<Duration>(opts.ttl / 4, std::chrono::seconds(5));
    if (every < std::chrono::milliseconds(10)) every = std::chrono::milliseconds(10);
    while (!stopping) {
      sweeper.expires_after(every);
      auto [ec] = co_await sweeper.async_wait(useTuple);
      if (ec || stopping) break;
      sweep();
    }
  }

  awaitable<void> acceptLoop();
  void refuseAtAccept(tcp::socket& sock);
  awaitable<void> serve(tcp::socket sock);
  // Checks the head of a request (route, method, token, ids) before any body is read: an
  // error response, or nullopt with route filled in.
  std::optional<Response> screen(const Request& head, Route& route);
  awaitable<Response> handle(Conn& conn, Request& req, const Route& route, std::string& receiveID);
  awaitable<Response> receive(Conn& conn, Request& req, const Route& route, std::string& receiveID);
  Response send(Request& req, const Route& route);
  Response admin(Request& req, const Route& route);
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
    if (conns.size() >= maxConns) {
      refuseAtAccept(sock);
      continue;
    }
    asio::co_spawn(ioc, serve(std::move(sock)), asio::detached);
  }
}

awaitable<void> Server::Impl::serve(tcp::socket sock) {
  auto self = shared_from_this();
  boost::system::error_code optErr;
  sock.set_option(tcp::no_delay(true), optErr);
  Conn conn(std::move(sock));
  conns.push_front(&conn);
  auto reg = conns.begin();
  struct Unregister {
    Impl* s;
    std::list<Conn*>::iterator it;
    ~Unregister() { s->conns.erase(it); }
  } unregister{this, reg};

  // Bodies pass through the buffer in pieces, so it never holds more than a head.
  beast::flat_buffer buf(kHeaderLimit + 4096);
  bool first = true;
  while (!stopping) {
    // A kept-alive connection may stay silent for idleTimeout; from its first byte on, the
    // head must arrive within headerTimeout (a new connection's from the accept).
    if (!first && buf.size() == 0) {
      conn.stream.expires_after(opts.idleTimeout);
      auto [iec, in] = co_await conn.stream.async_read_some(buf.prepare(4096), useTuple);
      if (iec) break;
      buf.commit(in);
    }
    first = false;
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(opts.maxBody);
    conn.stream.expires_after(opts.headerTimeout);
    auto [hec, hn] = co_await http::async_read_header(conn.stream, buf, parser, useTuple);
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
    bool bodyPending = !hec && !parser.is_done();
    if (!early) {
      const auto& h = parser.get();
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
    }
    // The body: only for a request that passed its head, within the bound of bodies in
    // flight and the body time-out.
    struct Reservation {
      Impl* s;
      size_t n = 0;
      ~Reservation() { s->bodyBytesInFlight -= n; }
    } reservation{this};
    if (!early && bodyPending) {
      const auto& h = parser.get();
      size_t want = parser.content_length() ? size_t(*parser.content_length()) : opts.maxBody;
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
        auto [bec, bn] = co_await http::async_read(conn.stream, buf, parser, useTuple);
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
    Response res;
    std::string receiveID;  // set when res carries a payload taken from this mailbox
    std::string method, path;
    if (early) {
      res = std::move(*early);
      // A body left unread cannot be skipped: the connection ends after this answer.
      if (bodyPending || hec) res.keep_alive(false);
      if (!hec) {
        method = std::string(parser.get().method_string());
        path = pathOf(parser.get().target());
      }
    } else {
      conn.stream.expires_never();
      Request req = parser.release();
      method = std::string(req.method_string());
      path = pathOf(req.target());
      res = co_await handle(conn, req, route, receiveID);
    }
    if (opts.verbose) log("DEBUG", escapeForLog(method) + " " + escapeForLog(path) + " " + std::to_string(res.result_int()));
    if (stopping) res.keep_alive(false);
    conn.stream.expires_after(opts.writeTimeout);
    auto [wec, wn] = co_await http::async_write(conn.stream, res, useTuple);
    if (wec) {
      // The payload never left: it goes back to the head of its mailbox.
      if (!receiveID.empty()) putBack(receiveID, std::move(res.body()));
      break;
    }
    if (!receiveID.empty()) delivered++;
    if (!res.keep_alive()) break;
  }
  beast::error_code ec;
  conn.stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  conn.stream.socket().close(ec);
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
    std::string tok = bearerOf(req[http::field::authorization]);
    if (tok.empty()) return textResponse(req, http::status::unauthorized, "missing bearer token");
    route.entry = tokens.find(tok);
    if (!route.entry) return textResponse(req, http::status::unauthorized, "invalid token");
    return std::nullopt;
  };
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
    if (isRevoked(route.id)) return textResponse(req, http::status::forbidden, "id revoked");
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
    std::string tok = bearerOf(req[http::field::authorization]);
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
  return textResponse(req, http::status::not_found, "not found");
}

awaitable<Response> Server::Impl::handle(Conn& conn, Request& req, const Route& route, std::string& receiveID) {
  switch (route.kind) {
    case Route::receive:
      co_return co_await receive(conn, req, route, receiveID);
    case Route::send:
      co_return send(req, route);
    case Route::admin:
      co_return admin(req, route);
    case Route::health:
      break;
  }
  co_return textResponse(req, http::status::ok, "ok");
}

awaitable<Response> Server::Impl::receive(Conn& conn, Request& req, const Route& route, std::string& receiveID) {
  const std::string& id = route.id;
  auto ok = [&](std::string payload) {
    receiveID = id;
    Response res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    res.body() = std::move(payload);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    return res;
  };
  if (auto p = take(id)) co_return ok(std::move(*p));
  if (stopping) co_return emptyResponse(req, http::status::no_content);
  // Waiting needs the mailbox: a new one must fit in the budget like any other state.
  if (!boxes.count(id) && stateBytes + mailboxCost(id) > opts.maxTotalBytes)
    co_return busyResponse(req, opts.retryAfterSeconds);

  // Hold the request: a send wakes it by cancelling the timer; a client that goes away
  // makes the socket readable (end of stream).
  auto w = std::make_shared<Waiter>(conn.stream.get_executor());
  createBox(id).waiters.push_back(w);
  conn.waiter = w;
  waiting++;
  w->timer.expires_after(opts.hold);
  bool clientGone = false;
  for (;;) {
    auto which = co_await (w->timer.async_wait(useTuple) ||
                           conn.stream.socket().async_wait(tcp::socket::wait_read, useTuple));
    if (which.index() == 1) {
      // Readable while waiting: the client closed (or pipelined a request, which stays
      // buffered in the socket for the next read).
      boost::system::error_code ec;
      size_t avail = conn.stream.socket().available(ec);
      if (ec || avail == 0) {
        clientGone = true;
        break;
      }
      if (!w->msg && !stopping) {
        // Keep waiting on the timer alone.
        co_await w->timer.async_wait(useTuple);
      }
    }
    break;
  }
  waiting--;
  conn.waiter.reset();
  if (!w->msg) {
    // Still registered unless a sender took it (then msg would be set).
    auto it = boxes.find(id);
    if (it != boxes.end()) {
      auto& ws = it->second.waiters;
      for (auto i = ws.begin(); i != ws.end(); ++i)
        if (*i == w) {
          ws.erase(i);
          break;
        }
    }
  }
  if (clientGone) {
    if (w->msg) putBack(id, std::move(*w->msg));
    eraseIfEmpty(id);
    Response r = emptyResponse(req, http::status::no_content);
    r.keep_alive(false);
    co_return r;
  }
  if (w->msg) {
    eraseIfEmpty(id);
    co_return ok(std::move(*w->msg));
  }
  if (auto p = take(id)) co_return ok(std::move(*p));
  co_return emptyResponse(req, http::status::no_content);
}

Response Server::Impl::send(Request& req, const Route& route) {
  auto entry = static_cast<const TokenTable::Entry*>(route.entry);
  const std::string& body = req.body();
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return textResponse(req, http::status::bad_request, std::string("bad JSON: ") + e.what());
  }
  if (!j.is_object()) return textResponse(req, http::status::bad_request, "bad request: want a JSON object");
  auto str = [&](const nlohmann::json& o, const char* k) -> std::optional<std::string> {
    auto it = o.find(k);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto from = str(j, "from");
  auto to = str(j, "to");
  if (!from || from->empty() || !to || to->empty())
    return textResponse(req, http::status::bad_request, "bad request: \"from\" and \"to\" must be non-empty strings");
  if (!validID(*from) || !validID(*to))
    return textResponse(req, http::status::bad_request, "bad request: invalid id in \"from\" or \"to\"");
  auto pit = j.find("payload");
  if (pit == j.end() || !pit->is_object())
    return textResponse(req, http::status::bad_request, "bad request: \"payload\" must be a JSON object");
  // The payload speaks for the envelope's sender: it may not name anyone else.
  if (str(*pit, "from").value_or("") != *from || str(*pit, "to").value_or("") != *to)
    return textResponse(req, http::status::bad_request, "bad request: payload \"from\"/\"to\" differ from the envelope");
  if (*from == "_server") return textResponse(req, http::status::forbidden, "\"_server\" is reserved");
  if (!idAllowed(entry, *from)) return textResponse(req, http::status::forbidden, "token not valid for this sender id");
  if (isRevoked(*from)) return textResponse(req, http::status::forbidden, "id revoked");
  if (isRevoked(*to)) return textResponse(req, http::status::not_found, "recipient revoked");
  auto raw = rawMember(body, "payload");
  if (!raw) return textResponse(req, http::status::bad_request, "bad request: payload not found");
  std::string payload(*raw);
  j = nlohmann::json();
  switch (put(*to, payload)) {
    case Put::full: {
      Response r = textResponse(req, http::status::too_many_requests, "mailbox full");
      r.set(http::field::retry_after, "1");
      return r;
    }
    case Put::overloaded:
      return busyResponse(req, opts.retryAfterSeconds);
    case Put::ok:
      break;
  }
  noteContact(*from, *to);
  return emptyResponse(req, http::status::accepted);
}

Response Server::Impl::admin(Request& req, const Route& route) {
  const std::string& id = route.id;
  if (route.path == "/admin/revoke") {
    size_t n = revoke(id);
    log("INFO", "revoked " + escapeForLog(id) + "; notified " + std::to_string(n) + " endpoint(s)");
    nlohmann::ordered_json j;
    j["revoked"] = id;
    j["notified"] = n;
    Response r{http::status::ok, req.version()};
    r.set(http::field::content_type, "application/json");
    r.body() = j.dump() + "\n";
    r.keep_alive(req.keep_alive());
    r.prepare_payload();
    return r;
  }
  bool was = revoked.erase(id) > 0;
  log("INFO", "unrevoked " + escapeForLog(id));
  return textResponse(req, http::status::ok, was ? "unrevoked" : "was not revoked");
}

void Server::Impl::shutdown() {
  if (stopping) return;
  stopping = true;
  beast::error_code ec;
  acceptor.close(ec);
  sweeper.cancel();
  for (Conn* c : conns) {
    if (c->waiter) {
      c->waiter->timer.cancel();
    } else {
      // Idle keep-alive connections and requests still arriving: end their pending read.
      c->stream.socket().cancel(ec);
    }
  }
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
  asio::co_spawn(s.ioc, s.acceptLoop(), asio::detached);
  asio::co_spawn(s.ioc, s.sweepLoop(), asio::detached);
  return std::string();
}

uint16_t Server::port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::shutdown() { impl_->shutdown(); }

Stats Server::stats() const {
  const auto& s = *impl_;
  Stats st;
  st.connections = s.conns.size();
  st.maxConnections = s.maxConns;
  st.refusedAtAccept = s.refusedAtAccept;
  st.contacts = s.contactList.size();
  st.memoryBytes = s.stateBytes;
  st.bodyBytesInFlight = s.bodyBytesInFlight;
  st.waiting = s.waiting;
  st.queued = s.queued;
  st.queuedBytes = s.totalBytes;
  st.mailboxes = s.boxes.size();
  st.delivered = s.delivered;
  return st;
}

}  // namespace vcsig
