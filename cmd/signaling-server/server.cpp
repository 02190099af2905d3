#include "cmd/signaling-server/server.h"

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

void logLine(const char* level, const std::string& text) {
  std::fprintf(stderr, "%s %s %s\n", nowText().c_str(), level, text.c_str());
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

struct Mailbox {
  std::deque<Message> q;
  size_t bytes = 0;
  std::list<std::shared_ptr<Waiter>> waiters;
};

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

struct Conn {
  explicit Conn(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  std::shared_ptr<Waiter> waiter;  // set while a receive is held
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::io_context& ioc, Options o) : ioc(ioc), opts(std::move(o)), acceptor(ioc), sweeper(ioc) {
    for (const auto& t : opts.tokens) {
      TokenTable::Entry e{digestOf(t.token), {t.ids.begin(), t.ids.end()}};
      tokens.entries.push_back(std::move(e));
    }
    if (!opts.adminToken.empty()) adminDigest = digestOf(opts.adminToken);
  }

  asio::io_context& ioc;
  Options opts;
  tcp::acceptor acceptor;
  asio::steady_timer sweeper;
  TokenTable tokens;
  std::optional<Digest> adminDigest;
  bool stopping = false;

  std::unordered_map<std::string, Mailbox> boxes;
  size_t totalBytes = 0;
  uint64_t queued = 0;
  uint64_t waiting = 0;
  uint64_t delivered = 0;
  std::list<Conn*> conns;

  // Who talked to whom: id -> peer -> last exchange.
  std::unordered_map<std::string, std::unordered_map<std::string, Clock::time_point>> contacts;
  std::set<std::string> revoked;

  void log(const char* level, const std::string& text) {
    std::string line = nowText() + " " + level + " " + text;
    if (opts.logLine) {
      opts.logLine(line);
    } else {
      logLine(level, text);
    }
  }

  bool isRevoked(const std::string& id) const { return revoked.count(id) || revoked.count(baseID(id)); }

  void dropExpired(Mailbox& b, Clock::time_point now) {
    while (!b.q.empty() && now - b.q.front().at > opts.ttl) {
      b.bytes -= b.q.front().payload.size();
      totalBytes -= b.q.front().payload.size();
      queued--;
      b.q.pop_front();
    }
  }

  enum class Put { ok, full, overloaded };

  // Hands payload to the first waiting receive of the mailbox, or queues it.
  Put put(const std::string& id, std::string payload) {
    auto now = Clock::now();
    Mailbox& b = boxes[id];
    dropExpired(b, now);
    if (!b.waiters.empty()) {
      auto w = b.waiters.front();
      b.waiters.pop_front();
      w->msg = std::move(payload);
      w->timer.cancel();
      return Put::ok;
    }
    if (b.q.size() >= opts.mailboxMaxMessages || b.bytes + payload.size() > opts.mailboxMaxBytes) return Put::full;
    if (totalBytes + payload.size() > opts.maxTotalBytes) return Put::overloaded;
    b.bytes += payload.size();
    totalBytes += payload.size();
    queued++;
    b.q.push_back(Message{std::move(payload), now});
    return Put::ok;
  }

  // Puts an undelivered payload back at the head of its mailbox.
  void putBack(const std::string& id, std::string payload) {
    Mailbox& b = boxes[id];
    if (!b.waiters.empty()) {
      auto w = b.waiters.front();
      b.waiters.pop_front();
      w->msg = std::move(payload);
      w->timer.cancel();
      return;
    }
    b.bytes += payload.size();
    totalBytes += payload.size();
    queued++;
    b.q.push_front(Message{std::move(payload), Clock::now()});
  }

  std::optional<std::string> take(const std::string& id) {
    auto it = boxes.find(id);
    if (it == boxes.end()) return std::nullopt;
    Mailbox& b = it->second;
    dropExpired(b, Clock::now());
    if (b.q.empty()) return std::nullopt;
    std::string p = std::move(b.q.front().payload);
    b.bytes -= p.size();
    totalBytes -= p.size();
    queued--;
    b.q.pop_front();
    return p;
  }

  void noteContact(const std::string& a, const std::string& b) {
    auto now = Clock::now();
    contacts[a][b] = now;
    contacts[b][a] = now;
  }

  // Queues a "revoke" naming peer for every endpoint that talked to an id matching peer.
  size_t revoke(const std::string& peer) {
    revoked.insert(peer);
    std::set<std::string> notify;
    for (const auto& [id, peers] : contacts) {
      if (id != peer && baseID(id) != peer) continue;
      for (const auto& [q, at] : peers)
        if (q != peer && baseID(q) != peer) notify.insert(q);
    }
    size_t n = 0;
    for (const auto& q : notify) {
      nlohmann::ordered_json j;
      j["type"] = "revoke";
      j["to"] = q;
      j["from"] = "_server";
      j["peer"] = peer;
      if (put(q, j.dump()) == Put::ok) {
        n++;
      } else {
        log("WARN", "revoke of " + peer + ": mailbox " + q + " is full, not notified");
      }
    }
    return n;
  }

  void sweep() {
    auto now = Clock::now();
    for (auto it = boxes.begin(); it != boxes.end();) {
      dropExpired(it->second, now);
      if (it->second.q.empty() && it->second.waiters.empty()) {
        it = boxes.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = contacts.begin(); it != contacts.end();) {
      for (auto p = it->second.begin(); p != it->second.end();) {
        if (now - p->second > opts.contactTTL) {
          p = it->second.erase(p);
        } else {
          ++p;
        }
      }
      if (it->second.empty()) {
        it = contacts.erase(it);
      } else {
        ++it;
      }
    }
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
  awaitable<void> serve(tcp::socket sock);
  awaitable<Response> handle(Conn& conn, Request& req, std::string& receiveID);
  awaitable<Response> receive(Conn& conn, Request& req, std::string& receiveID);
  Response send(Request& req);
  Response admin(Request& req, const std::string& path);
  // The token entry of the request, or an error response.
  std::optional<Response> authorize(const Request& req, const TokenTable::Entry*& entry);
  void shutdown();
};

// ---- connections ---------------------------------------------------------------------------


namespace {

Response textResponse(const Request& req, http::status st, std::string body) {
  Response res{st, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.body() = body.empty() ? std::string() : body + "\n";
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
}

Response emptyResponse(const Request& req, http::status st) {
  Response res{st, req.version()};
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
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

}  // namespace

awaitable<void> Server::Impl::acceptLoop() {
  auto self = shared_from_this();
  while (!stopping) {
    auto [ec, sock] = co_await acceptor.async_accept(useTuple);
    if (ec) {
      if (stopping || ec == asio::error::operation_aborted) break;
      if (ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open) {
        log("WARN", "accept: " + ec.message() + "; pausing 100ms");
        asio::steady_timer t(ioc, std::chrono::milliseconds(100));
        co_await t.async_wait(useTuple);
      }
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

  beast::flat_buffer buf;
  bool overloaded = conns.size() > opts.maxConnections;
  while (!stopping) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(opts.maxBody);
    parser.header_limit(16 << 10);
    conn.stream.expires_after(std::chrono::seconds(120));
    auto [rec, n] = co_await http::async_read(conn.stream, buf, parser, useTuple);
    if (rec == http::error::body_limit) {
      Request head = parser.release();
      Response res = textResponse(head, http::status::payload_too_large, "request body too large");
      res.keep_alive(false);
      co_await http::async_write(conn.stream, res, useTuple);
      break;
    }
    if (rec) break;
    conn.stream.expires_never();
    Request req = parser.release();
    Response res;
    std::string receiveID;       // set when res carries a payload taken from this mailbox
    if (overloaded) {
      res = textResponse(req, http::status::service_unavailable, "server busy, retry later");
      res.set(http::field::retry_after, std::to_string(opts.retryAfterSeconds));
      res.keep_alive(false);
    } else {
      res = co_await handle(conn, req, receiveID);
    }
    if (opts.verbose) log("DEBUG", std::string(req.method_string()) + " " + pathOf(req.target()) + " " +
                                       std::to_string(res.result_int()));
    if (stopping) res.keep_alive(false);
    conn.stream.expires_after(std::chrono::seconds(30));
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



std::optional<Response> Server::Impl::authorize(const Request& req, const TokenTable::Entry*& entry) {
  entry = nullptr;
  if (tokens.entries.empty()) return std::nullopt;
  std::string tok = bearerOf(req[http::field::authorization]);
  if (tok.empty()) return textResponse(req, http::status::unauthorized, "missing bearer token");
  entry = tokens.find(tok);
  if (!entry) return textResponse(req, http::status::unauthorized, "invalid token");
  return std::nullopt;
}

awaitable<Response> Server::Impl::handle(Conn& conn, Request& req, std::string& receiveID) {
  std::string path = pathOf(req.target());
  if (path == "/receive") {
    if (req.method() != http::verb::get) {
      Response r = textResponse(req, http::status::method_not_allowed, "use GET");
      r.set(http::field::allow, "GET");
      co_return r;
    }
    co_return co_await receive(conn, req, receiveID);
  }
  if (path == "/send") {
    if (req.method() != http::verb::post) {
      Response r = textResponse(req, http::status::method_not_allowed, "use POST");
      r.set(http::field::allow, "POST");
      co_return r;
    }
    co_return send(req);
  }
  if (path.starts_with("/admin/")) co_return admin(req, path);
  if (path == "/healthz") co_return textResponse(req, http::status::ok, "ok");
  co_return textResponse(req, http::status::not_found, "not found");
}

awaitable<Response> Server::Impl::receive(Conn& conn, Request& req, std::string& receiveID) {
  const TokenTable::Entry* entry = nullptr;
  if (auto refused = authorize(req, entry)) co_return *refused;
  auto idp = queryParam(req.target(), "id");
  if (!idp || idp->empty()) co_return textResponse(req, http::status::bad_request, "missing id");
  std::string id = *idp;
  if (!idAllowed(entry, id)) co_return textResponse(req, http::status::forbidden, "token not valid for this id");
  if (isRevoked(id)) co_return textResponse(req, http::status::forbidden, "id revoked");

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

  // Hold the request: a send wakes it by cancelling the timer; a client that goes away
  // makes the socket readable (end of stream).
  auto w = std::make_shared<Waiter>(conn.stream.get_executor());
  Mailbox& box = boxes[id];
  box.waiters.push_back(w);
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
    Response r = emptyResponse(req, http::status::no_content);
    r.keep_alive(false);
    co_return r;
  }
  if (w->msg) co_return ok(std::move(*w->msg));
  if (auto p = take(id)) co_return ok(std::move(*p));
  co_return emptyResponse(req, http::status::no_content);
}

Response Server::Impl::send(Request& req) {
  const TokenTable::Entry* entry = nullptr;
  if (auto refused = authorize(req, entry)) return *refused;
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
  switch (put(*to, std::string(*raw))) {
    case Put::full: {
      Response r = textResponse(req, http::status::too_many_requests, "mailbox full");
      r.set(http::field::retry_after, "1");
      return r;
    }
    case Put::overloaded: {
      Response r = textResponse(req, http::status::service_unavailable, "server busy, retry later");
      r.set(http::field::retry_after, std::to_string(opts.retryAfterSeconds));
      return r;
    }
    case Put::ok:
      break;
  }
  noteContact(*from, *to);
  return emptyResponse(req, http::status::accepted);
}

Response Server::Impl::admin(Request& req, const std::string& path) {
  if (!adminDigest) return textResponse(req, http::status::not_found, "not found");
  std::string tok = bearerOf(req[http::field::authorization]);
  Digest d = digestOf(tok);
  if (tok.empty() || CRYPTO_memcmp(d.data(), adminDigest->data(), d.size()) != 0)
    return textResponse(req, http::status::unauthorized, "admin token required");
  if (req.method() != http::verb::post) {
    Response r = textResponse(req, http::status::method_not_allowed, "use POST");
    r.set(http::field::allow, "POST");
    return r;
  }
  auto id = queryParam(req.target(), "id");
  if (!id || id->empty()) return textResponse(req, http::status::bad_request, "missing id");
  if (*id == "_server") return textResponse(req, http::status::bad_request, "\"_server\" is reserved");
  if (path == "/admin/revoke") {
    size_t n = revoke(*id);
    log("INFO", "revoked " + *id + "; notified " + std::to_string(n) + " endpoint(s)");
    nlohmann::ordered_json j;
    j["revoked"] = *id;
    j["notified"] = n;
    Response r{http::status::ok, req.version()};
    r.set(http::field::content_type, "application/json");
    r.body() = j.dump() + "\n";
    r.keep_alive(req.keep_alive());
    r.prepare_payload();
    return r;
  }
  if (path == "/admin/unrevoke") {
    bool was = revoked.erase(*id) > 0;
    log("INFO", "unrevoked " + *id);
    return textResponse(req, http::status::ok, was ? "unrevoked" : "was not revoked");
  }
  return textResponse(req, http::status::not_found, "not found");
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
      // Idle keep-alive connections: end their pending read.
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
  st.waiting = s.waiting;
  st.queued = s.queued;
  st.queuedBytes = s.totalBytes;
  st.mailboxes = s.boxes.size();
  st.delivered = s.delivered;
  return st;
}

}  // namespace vcsig
