#include "cmd/signaling-server/server.h"
#include "cmd/signaling-server/store.h"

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

// A receive held open on this instance. A store's arrival notice pokes it: it sets poked and
// cancels the timer, and the receive looks into its mailbox again.
struct Waiter {
  explicit Waiter(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  bool poked = false;
};

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

struct Conn {
  explicit Conn(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  Waiter* waiter = nullptr;  // set while a receive is held
};

// What the head of a request asked for, once checked.
struct Route {
  enum Kind { receive, send, admin, health, turn, control } kind = health;
  const void* entry = nullptr;  // the token's entry (TokenTable::Entry)
  std::string id;               // receive and admin: the id of the query
  std::string path;
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::io_context& ioc, Options o) : ioc(ioc), opts(std::move(o)), acceptor(ioc) {
    for (const auto& t : opts.tokens) {
      TokenTable::Entry e{digestOf(t.token), {t.ids.begin(), t.ids.end()}};
      tokens.entries.push_back(std::move(e));
    }
    if (!opts.adminToken.empty()) adminDigest = digestOf(opts.adminToken);
    maxConns = opts.maxConnections;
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
  // The receives held on this instance, by mailbox.
  std::unordered_map<std::string, std::list<Waiter*>> waiters;
  uint64_t waiting = 0;
  uint64_t delivered = 0;
  size_t bodyBytesInFlight = 0;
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
      for (auto& [id, ws] : waiters)
        for (Waiter* w : ws) poke(*w);
    };
    return std::string();
  }

  static void poke(Waiter& w) {
    w.poked = true;
    w.timer.cancel();
  }

  void wake(const std::string& id) {
    auto it = waiters.find(id);
    if (it == waiters.end()) return;
    for (Waiter* w : it->second) poke(*w);
  }

  awaitable<void> acceptLoop();
  void refuseAtAccept(tcp::socket& sock);
  awaitable<void> serve(tcp::socket sock);
  // Checks the head of a request (route, method, token, ids) before any body is read: an
  // error response, or nullopt with route filled in.
  std::optional<Response> screen(const Request& head, Route& route);
  awaitable<Response> handle(Conn& conn, Request& req, const Route& route, std::string& receiveID,
                             std::string& receiveEntry);
  awaitable<Response> receive(Conn& conn, Request& req, const Route& route, std::string& receiveID,
                              std::string& receiveEntry);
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
    ~Unregister() {
      s->conns.erase(it);
      if (s->stopping && s->conns.empty()) s->store->stop();
    }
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
    Response res;
    std::string receiveID;     // set when res carries a payload taken from this mailbox
    std::string receiveEntry;  // what puts it back when it cannot be written
    std::string method, path;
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
      // A receive may be held for long: its connection keeps no read buffer meanwhile.
      if (route.kind == Route::receive && buf.size() == 0) buf.shrink_to_fit();
      // A receive is called directly: while it is held, no dispatching frame sits between.
      if (route.kind == Route::receive) {
        res = co_await receive(conn, req, route, receiveID, receiveEntry);
      } else {
        res = co_await handle(conn, req, route, receiveID, receiveEntry);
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
  beast::error_code ec;
  conn.stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  conn.stream.socket().close(ec);
}

ControlHooks Server::Impl::controlHooks() {
  ControlHooks h;
  h.mailboxAuth = [this](const Request& req, const std::string& id) -> std::optional<Response> {
    if (tokens.entries.empty()) return std::nullopt;
    std::string tok = bearerOf(req[http::field::authorization]);
    if (tok.empty()) return textResponse(req, http::status::unauthorized, "missing bearer token");
    auto entry = tokens.find(tok);
    if (!entry) return textResponse(req, http::status::unauthorized, "invalid token");
    if (!idAllowed(entry, id)) return textResponse(req, http::status::forbidden, "token not valid for this id");
    return std::nullopt;
  };
  h.adminEnabled = adminDigest.has_value();
  h.adminAuth = [this](const Request& req) {
    std::string tok = bearerOf(req[http::field::authorization]);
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
    std::string tok = bearerOf(req[http::field::authorization]);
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

awaitable<Response> Server::Impl::handle(Conn& conn, Request& req, const Route& route, std::string& receiveID,
                                         std::string& receiveEntry) {
  switch (route.kind) {
    case Route::receive:
      co_return co_await receive(conn, req, route, receiveID, receiveEntry);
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

// A held receive keeps only what its answer needs (method, version, keep-alive): its other
// headers and its target go.
void keepOnlyAnswerFields(Request& req) {
  Request kept{req.method(), std::string_view(), req.version()};
  kept.keep_alive(req.keep_alive());
  req = std::move(kept);
}

}  // namespace

awaitable<Response> Server::Impl::receive(Conn& conn, Request& req, const Route& route, std::string& receiveID,
                                          std::string& receiveEntry) {
  const std::string& id = route.id;
  auto answer = [&](TakeResult& r) -> std::optional<Response> {
    switch (r.kind) {
      case TakeResult::found: {
        receiveID = id;
        receiveEntry = std::move(r.entry);
        Response res{http::status::ok, req.version()};
        res.set(http::field::content_type, "application/json");
        res.set(http::field::cache_control, "no-store");
        res.body() = std::move(r.payload);
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        return res;
      }
      case TakeResult::revoked:
        return textResponse(req, http::status::forbidden, "id revoked");
      case TakeResult::unavailable:
        return busyResponse(req, opts.retryAfterSeconds);
      case TakeResult::empty:
        break;
    }
    return std::nullopt;
  };
  if (stopping) co_return emptyResponse(req, http::status::no_content);
  if (!store->beginWait(id)) co_return busyResponse(req, opts.retryAfterSeconds);

  keepOnlyAnswerFields(req);

  // Hold the request. The waiter is registered before the mailbox is first looked at, so an
  // arrival announced while a look is under way pokes it and it looks again. A client that
  // goes away makes the socket readable (end of stream): a plain wait on the socket notes it
  // and cancels the timer.
  Waiter w(conn.stream.get_executor());
  w.poked = true;
  auto& list = waiters[id];
  list.push_back(&w);
  auto reg = std::prev(list.end());
  conn.waiter = &w;
  waiting++;
  struct Unregister {
    Impl* s;
    const std::string& id;
    std::list<Waiter*>::iterator it;
    Conn& conn;
    ~Unregister() {
      s->waiting--;
      conn.waiter = nullptr;
      auto m = s->waiters.find(id);
      m->second.erase(it);
      if (m->second.empty()) s->waiters.erase(m);
      s->store->endWait(id);
    }
  };
  // Locals of this frame live as long as the hold: few, and reused.
  std::optional<Response> res;
  TakeResult taken;
  bool clientGone = false;
  struct SocketWatch {
    Waiter* w = nullptr;  // null once the hold is over
    bool readable = false;
  };
  auto watch = std::make_shared<SocketWatch>();
  watch->w = &w;
  conn.stream.socket().async_wait(tcp::socket::wait_read, [watch](const boost::system::error_code& ec) {
    if (ec || !watch->w) return;
    watch->readable = true;
    watch->w->timer.cancel();
  });
  bool watchSocket = true;
  {
    Unregister unregister{this, id, reg, conn};
    auto deadline = Clock::now() + opts.hold;
    for (;;) {
      if (w.poked && !stopping) {
        w.poked = false;
        taken = co_await store->take(id);
        if ((res = answer(taken))) break;
        continue;
      }
      if (watchSocket && watch->readable) {
        // Readable while waiting: the client closed (or pipelined a request, which stays
        // buffered in the socket for the next read).
        watchSocket = false;
        boost::system::error_code ec;
        size_t avail = conn.stream.socket().available(ec);
        if (ec || avail == 0) {
          clientGone = true;
          break;
        }
      }
      if (stopping || Clock::now() >= deadline) break;
      w.timer.expires_at(deadline);
      co_await w.timer.async_wait(useTuple);
    }
  }
  watch->w = nullptr;
  if (watchSocket && !watch->readable) {
    // The wait on the socket is still pending: end it before the socket is read again.
    boost::system::error_code ec;
    conn.stream.socket().cancel(ec);
  }
  if (clientGone) {
    res = emptyResponse(req, http::status::no_content);
    res->keep_alive(false);
  } else if (!res && !stopping) {
    // A last look: an arrival notice may have been lost on the way (a store reconnecting).
    taken = co_await store->take(id);
    res = answer(taken);
  }
  if (!res) res = emptyResponse(req, http::status::no_content);
  co_return std::move(*res);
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
  // The store goes when the last connection has ended (a payload that could not be
  // written still goes back to it).
  if (conns.empty()) store->stop();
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
  st.connections = s.conns.size();
  st.maxConnections = s.maxConns;
  st.refusedAtAccept = s.refusedAtAccept;
  st.bodyBytesInFlight = s.bodyBytesInFlight;
  st.waiting = s.waiting;
  st.delivered = s.delivered;
  if (s.store) s.store->fill(st);
  return st;
}

}  // namespace vcsig
