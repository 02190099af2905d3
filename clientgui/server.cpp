/*
 * Runs the client's loopback HTTP control server: each constructed server draws a per-run token
 * and cookie name, Start checks and binds a loopback address, and one I/O thread runs acceptLoop
 * and one serveConn coroutine per connection. Each complete request goes to pool_, where respond
 * checks Host, route applies guard (method, Origin, token) to API paths and calls the manager, and
 * page serves the embedded files with the token cookie. conns_ and closed_ are shared between the
 * accept loop, connection ends and Close under connMu_; the open and quit actions sit under
 * actMu_. Close must come before Join, and the destructor runs both in that order.
 */
#include "clientgui/server.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>

#include <boost/url/parse.hpp>

#include "internal/version/version.h"
#include "base/text.h"

namespace vc::gui {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using ojson = nlohmann::ordered_json;

// ---- tokens ----------------------------------------------------------------------------------

std::string randomToken() {
  unsigned char b[16];
  size_t got = 0;
  // getrandom may fill fewer bytes than asked, so the loop keeps going until all 16 are set; only
  // EINTR is retried.
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // There is no fallback source: any other failure ends the process with code 1.
      std::fprintf(stderr, "cannot read the system's random source: %s\n", std::strerror(errno));
      std::exit(1);
    }
    got += size_t(n);
  }
  static const char digits[] = "0123456789abcdef";
  std::string s;
  // Each byte gives two digits, high nibble first: 0xA7 becomes "a7", so 16 bytes give 32
  // characters.
  for (unsigned char c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

bool tokenEqual(std::string_view presented, std::string_view expected) {
  // A length mismatch marks the result as different from the start, yet the loop still runs over
  // every expected byte, so the run time does not depend on where the first difference is.
  volatile unsigned char diff = presented.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < expected.size(); i++) {
    // Past the end of a shorter presented token 0 stands in; the length flag already makes that
    // result false, e.g. "ab" against "abc".
    unsigned char p = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
    diff = diff | (p ^ static_cast<unsigned char>(expected[i]));
  }
  return diff == 0;
}

// ---- bodies ----------------------------------------------------------------------------------

namespace {

// The body as a JSON object, or null when it is empty or null; errBadJSON otherwise.
std::pair<nlohmann::json, Error> bodyObject(std::string_view body) {
  // A longer document is parsed only up to the cut, so it fails unless the cut falls in trailing
  // whitespace.
  if (body.size() > decodeBodyBytes) body = body.substr(0, decodeBodyBytes);
  if (body.empty()) return {nullptr, Error()};
  // With exceptions off, bad input yields a discarded value instead of throwing.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  // Arrays, strings and numbers are refused; a literal null counts as "no body".
  if (j.is_discarded() || !(j.is_object() || j.is_null())) return {nullptr, newError(std::string(errBadJSON))};
  return {std::move(j), Error()};
}

// A boolean key: absent or null leaves the value; another type is an error.
bool readBool(const nlohmann::json& j, const char* key, std::optional<bool>& out) {
  auto it = j.find(key);
  // true means "no error": out keeps its value when the key is absent or null.
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

}  // namespace

Error decodeBody(std::string_view body, textBody& target) {
  auto [j, err] = bodyObject(body);
  // Empty or null body: err is empty here and target stays as it was.
  if (err || j.is_null()) return err;
  auto it = j.find("text");
  if (it == j.end() || it->is_null()) return Error();
  if (!it->is_string()) return newError(std::string(errBadJSON));
  target.text = it->get<std::string>();
  return Error();
}

Error decodeBody(std::string_view body, switchBody& target) {
  auto [j, err] = bodyObject(body);
  if (err || j.is_null()) return err;
  // on stays empty when the key is absent; route answers that case with "missing on".
  if (!readBool(j, "on", target.on)) return newError(std::string(errBadJSON));
  return Error();
}

Error decodeBody(std::string_view body, settingsBody& target) {
  auto [j, err] = bodyObject(body);
  if (err || j.is_null()) return err;
  // Both keys are read into temporaries first, so a bad second key leaves target wholly unchanged.
  std::optional<bool> a, p;
  if (!readBool(j, "auto_connect", a) || !readBool(j, "auto_proxy", p)) return newError(std::string(errBadJSON));
  // Absent keys keep target's values; route passes a fresh settingsBody, so {"auto_proxy":true}
  // reaches SetSettings as false, true.
  if (a) target.auto_connect = *a;
  if (p) target.auto_proxy = *p;
  return Error();
}

// ---- listen address --------------------------------------------------------------------------

std::pair<std::pair<std::string, uint16_t>, Error> checkLoopbackListen(std::string_view address) {
  std::string_view host, port;
  // Bracketed form: "[::1]:8080" gives host "::1" and port "8080"; "]" must be followed directly
  // by ":".
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':')
      return {{}, errorf("address %s: missing port in address", address)};
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    // The last colon splits host from port, and a host that still holds a colon (an unbracketed
    // IPv6 address) is refused.
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return {{}, errorf("address %s: missing port in address", address)};
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return {{}, errorf("address %s: too many colons in address", address)};
  }
  // The length check comes before stoul, so stoul never sees more than 5 digits; "99999" passes
  // the digit test and is refused by the range test, ":" alone by the empty test. Port 0 passes.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
      std::stoul(std::string(port)) > 65535) {
    return {{}, errorf("address %s: invalid port", address)};
  }
  uint16_t p = uint16_t(std::stoul(std::string(port)));
  // ":8080" has an empty host and is refused.
  if (host.empty()) return {{}, newError("the address has no host and would listen on every interface: use 127.0.0.1")};
  if (toLower(host) == "localhost") return {{"127.0.0.1", p}, Error()};
  boost::system::error_code ec;
  // Any other name fails to parse here and gets the same "not a loopback address" error; every
  // 127.x.y.z address passes is_loopback.
  auto ip = asio::ip::make_address(std::string(host), ec);
  if (ec || !ip.is_loopback()) return {{}, errorf("%s is not a loopback address (127.0.0.1, ::1 or localhost)", host)};
  return {{ip.to_string(), p}, Error()};
}

// ---- server ----------------------------------------------------------------------------------

struct apiServer::conn {
  explicit conn(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
};

apiServer::apiServer(Manager& mgr)
    : mgr_(mgr), token_(randomToken()), cookie_("vc_" + randomToken().substr(0, 8)), acceptor_(ioc_) {}

apiServer::~apiServer() {
  // Join waits for the I/O thread, which only returns after Close has released the work guard and
  // closed the sockets.
  Close();
  Join();
}

void apiServer::setActions(std::function<void()> open, std::function<void()> quit) {
  std::lock_guard<std::mutex> l(actMu_);
  // Stored under actMu_ because route reads them from pool threads.
  open_ = std::move(open);
  quit_ = std::move(quit);
}

std::string apiServer::Addr() const { return addr_; }

std::pair<std::string, Error> apiServer::Start(const std::string& address) {
  auto [hp, err] = checkLoopbackListen(address);
  if (err) return {"", err};
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address(hp.first), hp.second);
  // Each step runs only when the previous one succeeded; the first error is reported.
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // A failed Start closes the acceptor so that no half-opened socket stays behind.
    acceptor_.close();
    return {"", errorf("listen tcp %s: %s", address, ec.message())};
  }
  auto local = acceptor_.local_endpoint();
  port_ = local.port();
  addr_ = local.address().is_v6() ? strf("[%s]:%d", local.address().to_string(), port_)
                                  : strf("%s:%d", local.address().to_string(), port_);
  // The work guard keeps ioc_.run from returning while no connection is open; Close resets it.
  work_.emplace(ioc_.get_executor());
  asio::co_spawn(ioc_, acceptLoop(), asio::detached);
  ioThread_ = std::thread([this] { ioc_.run(); });
  return {addr_, Error()};
}

asio::awaitable<void> apiServer::acceptLoop() {
  for (;;) {
    auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // A closed acceptor means Close ran, which ends the loop.
      if (!acceptor_.is_open()) co_return;
      // Other errors are retried at once; only descriptor or buffer exhaustion waits 100 ms first.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
        // Out of descriptors: wait a moment rather than spin.
        asio::steady_timer t(ioc_, std::chrono::milliseconds(100));
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      continue;
    }
    auto c = std::make_shared<conn>(std::move(sock));
    {
      std::lock_guard<std::mutex> l(connMu_);
      // At 64 open connections, or after Close, a new socket is closed without any answer.
      if (closed_ || conns_.size() >= maxConnections) {
        boost::system::error_code ignored;
        c->stream.socket().close(ignored);
        continue;
      }
      // conns_ holds each connection so Close can reach every live socket; serveConn removes its
      // own entry when it ends.
      conns_.insert(c);
    }
    asio::co_spawn(ioc_, serveConn(c), asio::detached);
  }
}

namespace {

apiResponse plainReply(const apiRequest& req, http::status st, std::string body) {
  // The request's HTTP version and keep-alive wish are echoed.
  apiResponse res{st, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
}

apiResponse jsonReply(const apiRequest& req, http::status st, const ojson& v) {
  apiResponse res{st, req.version()};
  res.set(http::field::content_type, "application/json; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  // The replace handler substitutes invalid UTF-8 instead of throwing during dump.
  res.body() = v.dump(-1, ' ', false, ojson::error_handler_t::replace) + "\n";
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
}

apiResponse errorReply(const apiRequest& req, http::status st, std::string_view message) {
  return jsonReply(req, st, ojson{{"error", message}});
}

// A bare answer for a request that could not be read whole.
apiResponse earlyReply(http::status st, std::string_view message) {
  // HTTP/1.1 is fixed because the request may not be parsed, and the connection always closes.
  apiResponse res{st, 11};
  res.set(http::field::content_type, "application/json; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.set(http::field::connection, "close");
  res.body() = ojson{{"error", message}}.dump() + "\n";
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

// Answers 413 and closes gently: the sending side first, then what the client still sends is
// read and dropped for a moment (at most 2 s and 4 MiB), so that closing with unread bytes does
// not reset the connection before the client has read the answer.
asio::awaitable<void> refuseBody(beast::tcp_stream& stream) {
  stream.expires_after(writeTimeout);
  auto res = earlyReply(http::status::payload_too_large, errTooLarge);
  auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return;
  boost::system::error_code ignored;
  // The FIN goes out first; reading then drains what the client still sends.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(std::chrono::seconds(2));
  std::vector<char> sink(64 * 1024);
  // 4 * maxBodyBytes is 4 MiB; the 2 s expiry ends the loop too, as does end of stream or any
  // error.
  for (size_t dropped = 0; dropped < 4 * maxBodyBytes;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    dropped += n;
  }
}

}  // namespace

asio::awaitable<void> apiServer::serveConn(std::shared_ptr<conn> c) {
  beast::flat_buffer buf;
  auto& stream = c->stream;
  for (;;) {
    // A new parser per request, while buf persists across keep-alive requests so bytes already
    // read for the next request are kept.
    http::request_parser<http::string_body> parser;
    parser.header_limit(maxHeaderBytes);
    parser.body_limit(maxBodyBytes);
    // Waiting for the next request's headers counts here too, so an idle keep-alive connection
    // ends after 10 s.
    stream.expires_after(headerTimeout);
    auto [ec, n] = co_await http::async_read_header(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
    // A Content-Length over 1 MiB is already refused at the header stage.
    if (ec == http::error::body_limit) {
      co_await refuseBody(stream);
      break;
    }
    if (ec) break;
    // A client that waits for permission before it sends its body gets it here, once the
    // announced length is known to fit.
    auto expect = parser.get()[http::field::expect];
    if (beast::iequals(expect, "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, 11};
      stream.expires_after(writeTimeout);
      auto [wec, wn] = co_await http::async_write(stream, cont, asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    stream.expires_after(bodyTimeout);
    // The same parser continues into the body; a chunked body that grows past the limit fails
    // here.
    std::tie(ec, n) = co_await http::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
    if (ec == http::error::body_limit) {
      co_await refuseBody(stream);
      break;
    }
    if (ec) break;
    apiRequest req = parser.release();
    // Handlers may block (an engine stop): they run on the pool, this coroutine waits.
    stream.expires_never();
    // req lives in this coroutine's frame, which waits for the handler, so the reference stays
    // valid.
    apiResponse res = co_await asio::co_spawn(
        pool_, [this, &req]() -> asio::awaitable<apiResponse> { co_return respond(req); }, asio::use_awaitable);
    // Only the body is dropped; the header fields, Content-Length included, stay as for GET. API
    // routes answer HEAD with 405 from guard.
    if (req.method() == http::verb::head) {
      res.body().clear();
    }
    stream.expires_after(writeTimeout);
    auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    // The connection also ends when the answer is not keep-alive, as the request asked.
    if (wec || !res.keep_alive()) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
  // Removing the entry drops the set's reference to the connection.
  std::lock_guard<std::mutex> l(connMu_);
  conns_.erase(c);
}

void apiServer::Close() {
  {
    std::lock_guard<std::mutex> l(connMu_);
    // A second call returns at once.
    if (closed_) return;
    closed_ = true;
  }
  // The closing runs on the I/O thread, where the sockets are used; pending accepts and reads then
  // fail and their coroutines end.
  asio::post(ioc_, [this] {
    boost::system::error_code ec;
    acceptor_.close(ec);
    std::lock_guard<std::mutex> l(connMu_);
    for (auto& c : conns_) {
      c->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      c->stream.socket().close(ec);
    }
  });
  // Without the guard, ioc_.run returns once the remaining coroutines finish.
  work_.reset();
}

void apiServer::Join() {
  // call_once lets the destructor call Join again after an explicit Join.
  std::call_once(joined_, [this] {
    if (ioThread_.joinable()) ioThread_.join();
    // Waits for handlers still running on the pool.
    pool_.join();
    std::lock_guard<std::mutex> l(quitMu_);
    if (quitThread_.joinable()) {
      // The quit action may reach Join from its own thread, and a thread cannot join itself, so it
      // is detached instead.
      if (quitThread_.get_id() == std::this_thread::get_id()) {
        quitThread_.detach();
      } else {
        quitThread_.join();
      }
    }
  });
}

// ---- requests --------------------------------------------------------------------------------

bool apiServer::hostAllowed(std::string_view host) const {
  // Before Start every Host is refused.
  if (addr_.empty()) return false;
  if (host == addr_) return true;
  std::string lh = "localhost:" + std::to_string(port_);
  return beast::iequals(host, lh);
}

std::optional<apiResponse> apiServer::guard(const apiRequest& req, http::verb method) {
  // Exact method only: HEAD on a GET route gets 405 with an Allow field.
  if (req.method() != method) {
    auto res = errorReply(req, http::status::method_not_allowed, errMethod);
    res.set(http::field::allow, http::to_string(method));
    return res;
  }
  auto origin = req.find(http::field::origin);
  // A request without Origin goes on to the token check.
  if (origin != req.end()) {
    std::string want = "://" + std::string(req[http::field::host]);
    std::string_view o = origin->value();
    if (o.size() < want.size() || o.substr(o.size() - want.size()) != want) {
      return errorReply(req, http::status::forbidden, errOrigin);
    }
  }
  // Token sources in order: the X-Varnel-Token header, then this run's cookie, then the t query
  // parameter.
  std::string presented(req["X-Varnel-Token"]);
  if (presented.empty()) {
    // Cookie fields are walked from the first one for as long as the next field is also a Cookie.
    for (auto it = req.find(http::field::cookie); it != req.end() && it->name() == http::field::cookie; ++it) {
      std::string_view all = it->value();
      while (!all.empty() && presented.empty()) {
        size_t semi = all.find(';');
        std::string_view part = trimSpace(all.substr(0, semi));
        // Each ";"-separated part is trimmed; in "a=1; vc_3f9c01ab=\"tok\"" only the part whose
        // name equals cookie_ counts, giving "tok" once its quotes are removed.
        all = semi == std::string_view::npos ? std::string_view() : all.substr(semi + 1);
        size_t eq = part.find('=');
        if (eq == std::string_view::npos || trimSpace(part.substr(0, eq)) != cookie_) continue;
        std::string_view v = trimSpace(part.substr(eq + 1));
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        presented = std::string(v);
      }
      if (!presented.empty()) break;
    }
  }
  if (presented.empty()) {
    auto u = boost::urls::parse_origin_form(req.target());
    if (u) {
      auto params = u->params();
      auto it = params.find("t");
      // "?t" without "=" has no value and is ignored; a value is taken decoded.
      if (it != params.end() && (*it).has_value) presented = (*it).value;
    }
  }
  // An empty token is refused without comparing.
  if (presented.empty() || !tokenEqual(presented, token_)) return errorReply(req, http::status::forbidden, errToken);
  return std::nullopt;
}

apiResponse apiServer::respond(const apiRequest& req) {
  std::string_view target = req.target();
  // The query is cut off, and the path is not percent-decoded, so "/api%2Fping" matches no route
  // and ends as a 404 page.
  std::string_view path = target.substr(0, target.find('?'));
  // Host is checked before anything else, page files included, so the token cookie is only set for
  // this server's own name.
  if (!hostAllowed(req[http::field::host])) {
    if (path.starts_with("/api/")) return errorReply(req, http::status::forbidden, errHost);
    return plainReply(req, http::status::forbidden, std::string(errHost) + "\n");
  }
  return route(req, path);
}

namespace {

const std::map<std::string_view, http::verb>& routeTable() {
  // One method per path; paths must match exactly.
  static const std::map<std::string_view, http::verb> t = {
      {"/api/ping", http::verb::get},        {"/api/status", http::verb::get},
      {"/api/link", http::verb::post},       {"/api/export", http::verb::get},
      {"/api/connect", http::verb::post},    {"/api/disconnect", http::verb::post},
      {"/api/proxy", http::verb::post},      {"/api/linkhandler", http::verb::post},
      {"/api/settings", http::verb::post},   {"/api/logs", http::verb::get},
      {"/api/open", http::verb::post},       {"/api/quit", http::verb::post},
  };
  return t;
}

}  // namespace

apiResponse apiServer::route(const apiRequest& req, std::string_view path) {
  auto it = routeTable().find(path);
  // Paths outside the table go to page without guard: the page files and the 404 need no token.
  if (it == routeTable().end()) return page(req, path);
  if (auto refused = guard(req, it->second)) return std::move(*refused);

  auto ok = [&](const ojson& v) { return jsonReply(req, http::status::ok, v); };
  auto bad = [&](std::string_view m) { return errorReply(req, http::status::bad_request, m); };
  auto status = [&] { return ok(ojson(mgr_.Status())); };

  if (path == "/api/ping") return ok(ojson{{"app", "varnelcore-gui"}, {"version", version::string()}});
  if (path == "/api/status") return status();
  if (path == "/api/link") {
    textBody b;
    if (Error err = decodeBody(req.body(), b)) return bad(err.message());
    auto [link, err] = mgr_.Import(b.text);
    if (err) return bad(err.message());
    return ok(ojson(link.view()));
  }
  if (path == "/api/export") {
    auto [url, err] = mgr_.ExportLink();
    if (err) return bad(err.message());
    return ok(ojson{{"link", url}});
  }
  if (path == "/api/connect") {
    textBody b;
    if (Error err = decodeBody(req.body(), b)) return bad(err.message());
    Link link;
    // Empty or whitespace-only text connects with the saved profile; other text is imported first.
    if (trimSpace(b.text).empty()) {
      auto [saved, err] = mgr_.LoadProfile();
      if (err) return bad(err.message());
      if (!saved) return bad("no connection is set up yet: paste the connection link from the panel");
      link = *saved;
    } else {
      auto [imported, err] = mgr_.Import(b.text);
      if (err) return bad(err.message());
      link = imported;
    }
    if (Error err = mgr_.Connect(link)) return bad(err.message());
    return status();
  }
  if (path == "/api/disconnect") {
    mgr_.Stop();
    return status();
  }
  if (path == "/api/proxy" || path == "/api/linkhandler") {
    switchBody b;
    if (Error err = decodeBody(req.body(), b)) return bad(err.message());
    if (!b.on) return bad("missing on");
    Error err = path == "/api/proxy" ? mgr_.ProxyToggle(*b.on) : mgr_.SetLinkHandler(*b.on);
    if (err) return bad(err.message());
    return status();
  }
  if (path == "/api/settings") {
    settingsBody b;
    if (Error err = decodeBody(req.body(), b)) return bad(err.message());
    if (Error err = mgr_.SetSettings(b.auto_connect, b.auto_proxy)) return bad(err.message());
    return status();
  }
  if (path == "/api/logs") {
    std::string after;
    auto u = boost::urls::parse_origin_form(req.target());
    if (u) {
      auto params = u->params();
      auto p = params.find("after");
      if (p != params.end() && (*p).has_value) after = (*p).value;
    }
    uint64_t n = 0;
    if (!after.empty()) {
      // 20 digits can still exceed the largest uint64 (18446744073709551615), which strtoull
      // reports as ERANGE.
      if (after.size() > 20 || after.find_first_not_of("0123456789") != std::string::npos) return bad("bad after");
      errno = 0;
      unsigned long long v = std::strtoull(after.c_str(), nullptr, 10);
      if (errno == ERANGE) return bad("bad after");
      n = v;
    }
    auto [entries, seq] = mgr_.logs().Since(n);
    ojson list = ojson::array();
    for (auto& e : entries) list.push_back(e);
    return ok(ojson{{"entries", std::move(list)}, {"seq", seq}});
  }
  if (path == "/api/open") {
    std::function<void()> open;
    {
      std::lock_guard<std::mutex> l(actMu_);
      // The action is copied under the lock and run after it is released.
      open = open_;
    }
    if (open) open();
    return ok(ojson{{"ok", true}});
  }
  // /api/quit: the answer first; the action runs a moment later on a task of its own.
  startQuit();
  return ok(ojson{{"ok", true}});
}

void apiServer::startQuit() {
  std::function<void()> quit;
  {
    std::lock_guard<std::mutex> l(actMu_);
    quit = quit_;
  }
  // Without a quit action nothing happens, and the answer is still ok.
  if (!quit) return;
  std::lock_guard<std::mutex> l(quitMu_);
  // The thread stays joinable after quit ran, so every later quit in this run is ignored too.
  if (quitThread_.joinable()) return;  // already on its way
  quitThread_ = std::thread([quit] {
    // The 150 ms delay lets the ok answer be written before the action runs.
    std::this_thread::sleep_for(quitDelay);
    quit();
  });
}

apiResponse apiServer::page(const apiRequest& req, std::string_view path) {
  auto file = [&](std::string_view name, std::string_view type) {
    apiResponse res{http::status::ok, req.version()};
    // A file missing from the build gives status 200 with an empty body.
    auto body = embeddedUIFile(name);
    res.set(http::field::content_type, type);
    res.set("Content-Security-Policy", pageCSP);
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Referrer-Policy", "no-referrer");
    res.body() = body ? std::string(*body) : std::string();
    res.keep_alive(req.keep_alive());
    return res;
  };
  // The cookie carries the token, is sent only to same-site requests, and has no HttpOnly
  // attribute.
  std::string cookie = cookie_ + "=" + token_ + "; Path=/; SameSite=Strict";
  if (path == "/") {
    auto res = file("index.html", "text/html; charset=utf-8");
    // Loading "/" (or the redirect from "/index.html") hands the page its token.
    res.set(http::field::set_cookie, cookie);
    res.set(http::field::cache_control, "no-store");
    res.prepare_payload();
    return res;
  }
  if (path == "/index.html") {
    apiResponse res{http::status::moved_permanently, req.version()};
    res.set(http::field::location, "./");
    res.set(http::field::set_cookie, cookie);
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    return res;
  }
  // The leading slash is dropped: "/app.js" looks up "app.js".
  if (path == "/app.js" || path == "/style.css") {
    bool js = path == "/app.js";
    auto res = file(path.substr(1), js ? "text/javascript; charset=utf-8" : "text/css; charset=utf-8");
    res.prepare_payload();
    return res;
  }
  return plainReply(req, http::status::not_found, "404 page not found\n");
}

}  // namespace vc::gui
