/*
 * Serves a small read-only HTTP debug listener: listen binds the acceptor, serve runs the accept
 * loop on one strand, and each accepted socket gets its own handle coroutine spawned on that
 * strand. The strand alone touches closed_, conns_ and the acceptor, so close posts its work there
 * instead of touching them directly. handle reads each request under a per-operation deadline and
 * answers from render, which builds text or JSON from the engine's task count, its statistics and
 * the /proc and allocator figures.
 */
#include "pkg/debugserver.h"

#include <malloc.h>

#include <fstream>
#include <sstream>

#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "internal/version/version.h"
#include "pkg/app.h"
#include "pkg/listener.h"

namespace vc {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::ordered_json;

ProcessFigures readProcessFigures() {
  ProcessFigures f;
  std::ifstream in("/proc/self/status");
  std::string line;
  // kb reads the first number after the colon. VmRSS and VmHWM are given in kB, hence the *1024,
  // while Threads is a plain count. If the file cannot be opened, the loop reads nothing and every
  // figure stays zero.
  auto kb = [](const std::string& l) {
    std::istringstream s(l.substr(l.find(':') + 1));
    uint64_t v = 0;
    s >> v;
    return v;
  };
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) f.rssBytes = kb(line) * 1024;
    else if (line.rfind("VmHWM:", 0) == 0) f.peakRssBytes = kb(line) * 1024;
    else if (line.rfind("Threads:", 0) == 0) f.threads = kb(line);
  }
  struct mallinfo2 mi = mallinfo2();
  // Heap in use is the allocator's bytes in use within its arenas plus the bytes it holds in
  // mmapped blocks.
  f.heapInUseBytes = mi.uordblks + mi.hblkhd;
  return f;
}

std::string statsDocument(App& app) {
  nlohmann::ordered_json j = app.Stats();
  return j.dump(2) + "\n";
}

DebugServer::DebugServer(App* app, asio::strand<asio::any_io_executor> strand, DebugServerLimits limits)
    : app_(app), strand_(strand), limits_(limits), acceptor_(strand), pause_(strand) {}

std::string DebugServer::addrText(const std::string& host, uint16_t port) {
  std::string h = host.empty() ? defaultDebugAddr : host;
  if (h.find(':') != std::string::npos) return strf("[%s]:%d", h, port);
  return strf("%s:%d", h, port);
}

std::pair<std::shared_ptr<DebugServer>, Error> DebugServer::listen(App* app, const asio::any_io_executor& ex,
                                                                   const std::string& host, uint16_t port,
                                                                   DebugServerLimits limits) {
  std::string text = addrText(host, port);
  boost::system::error_code ec;
  // Only IP literals are accepted, so a host name fails here before any socket is opened.
  auto ip = asio::ip::make_address(host.empty() ? defaultDebugAddr : host, ec);
  if (ec) return {nullptr, newError(strf("listen tcp %s: not an IP address", text))};
  std::shared_ptr<DebugServer> s(new DebugServer(app, asio::make_strand(ex), limits));
  tcp::endpoint ep(ip, port);
  // Each step runs only when the one before it succeeded, so ec holds the first failure, which is
  // reported with the address text.
  s->acceptor_.open(ep.protocol(), ec);
  if (!ec) s->acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s->acceptor_.bind(ep, ec);
  if (!ec) s->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return {nullptr, newError(strf("listen tcp %s: %s", text, ec.message()))};
  // The port is read back from the socket, so port 0 yields the port the system chose. addr_ is
  // built from the parsed address, so it shows that address in its normalised form.
  s->port_ = s->acceptor_.local_endpoint().port();
  s->addr_ = addrText(ip.to_string(), s->port_);
  return {s, Error()};
}

size_t DebugServer::openConnections() {
  // The count runs on the strand, the only place that touches conns_, and the calling thread
  // blocks on the future until it has run.
  return asio::co_spawn(
             strand_, [self = shared_from_this()]() -> awaitable<size_t> { co_return self->conns_.size(); },
             asio::use_future)
      .get();
}

awaitable<Error> DebugServer::serve() {
  // The accept loop runs on the strand whatever executor the caller awaits from: resuming a
  // coroutine after dispatching to a strand would bring it back to the caller's executor,
  // outside the strand that guards the acceptor, closed_ and conns_.
  co_return co_await asio::co_spawn(strand_, acceptLoop(), use_awaitable);
}

awaitable<Error> DebugServer::acceptLoop() {
  auto self = shared_from_this();
  // Only resource-exhaustion failures pause through backoff, and succeeded resets it after each
  // accepted connection.
  acceptBackoff backoff(*app_, strf("pprof debug server %s", addr_));
  for (;;) {
    auto sock = std::make_shared<tcp::socket>(strand_);
    auto [ec] = co_await acceptor_.async_accept(*sock, asio::as_tuple(use_awaitable));
    // close sets closed_ before it closes the acceptor, so an accept ended by close returns no
    // error instead of the aborted-operation code.
    if (closed_) co_return Error();
    if (ec) {
      // An aborted connection comes from the client side and does not stop the listener.
      if (ec == asio::error::connection_aborted) continue;
      if (acceptBackoff::resourceExhausted(ec)) {
        pause_.expires_after(backoff.failed(newError(ec.message())));
        co_await pause_.async_wait(asio::as_tuple(use_awaitable));
        if (closed_) co_return Error();
        continue;
      }
      co_return newError(strf("accept: %s", ec.message()));
    }
    backoff.succeeded();
    // Beyond maxConnections, the socket is closed right after it is accepted, so the client sees
    // its connection end with no response.
    if (conns_.size() >= limits_.maxConnections) {
      boost::system::error_code ignored;
      sock->close(ignored);
      continue;
    }
    conns_.insert(sock);
    // The handler coroutine holds both self and the socket, so both outlive close. Erasing the
    // socket after close has already cleared conns_ does nothing.
    spawn(strand_, [](std::shared_ptr<DebugServer> self, std::shared_ptr<tcp::socket> sock) -> awaitable<void> {
      co_await self->handle(sock);
      boost::system::error_code ignored;
      sock->close(ignored);
      self->conns_.erase(sock);
    }(self, sock), &app_->tasks());
  }
}

void DebugServer::close() {
  // All of this runs posted to the strand, so close may be called from any thread without racing
  // the accept loop or the handlers. Cancelling pause_ wakes a backoff wait, which then finds
  // closed_ set.
  asio::post(strand_, [self = shared_from_this()] {
    self->closed_ = true;
    boost::system::error_code ec;
    self->acceptor_.close(ec);
    self->pause_.cancel();
    for (auto& s : self->conns_) {
      s->shutdown(tcp::socket::shutdown_both, ec);
      s->close(ec);
    }
    self->conns_.clear();
  });
}

std::pair<std::string, std::string> DebugServer::render(const std::string& target, int& status) const {
  // The query string is cut off before matching, so "/debug/stats?x=1" matches "/debug/stats".
  // Every matched path answers 200 and any other path answers 404.
  std::string path = target.substr(0, target.find('?'));
  status = 200;
  if (path == "/" || path == "/debug" || path == "/debug/") {
    return {"Varnel Core engine debug listener\n\n"
            "/debug/version  build version\n"
            "/debug/stats    the engine's statistics snapshot (JSON)\n"
            "/debug/tasks    running background tasks (JSON)\n"
            "/debug/memory   process memory and threads (JSON)\n",
            "text/plain; charset=utf-8"};
  }
  if (path == "/debug/version") {
    return {json{{"version", version::string()}}.dump() + "\n", "application/json"};
  }
  if (path == "/debug/tasks") {
    auto f = readProcessFigures();
    return {json{{"tasks", app_->tasks().count()}, {"threads", f.threads}}.dump() + "\n", "application/json"};
  }
  if (path == "/debug/memory") {
    auto f = readProcessFigures();
    return {json{{"rss_bytes", f.rssBytes},
                 {"peak_rss_bytes", f.peakRssBytes},
                 {"heap_in_use_bytes", f.heapInUseBytes},
                 {"threads", f.threads}}
                    .dump() +
                "\n",
            "application/json"};
  }
  if (path == "/debug/stats") return {statsDocument(*app_), "application/json"};
  status = 404;
  return {"404 page not found\n", "text/plain; charset=utf-8"};
}

awaitable<void> DebugServer::handle(std::shared_ptr<tcp::socket> sock) {
  // Every read and write runs under the request time-out: when it passes, the socket is closed
  // and the operation ends.
  struct watch {
    uint64_t gen = 0;
    bool expired = false;
  };
  // The watch is shared with the timer callback, which may run after this frame is gone. Each arm
  // bumps gen, so a callback left from an earlier arm finds a newer generation and does nothing.
  auto w = std::make_shared<watch>();
  asio::steady_timer deadline(strand_);
  auto arm = [&] {
    uint64_t gen = ++w->gen;
    deadline.expires_after(limits_.requestTimeout);
    // When the time-out passes, the callback marks the watch expired and closes the socket, which
    // ends the pending read or write with an error.
    deadline.async_wait([sock, w, gen](boost::system::error_code ec) {
      if (ec || gen != w->gen) return;
      w->expired = true;
      boost::system::error_code ignored;
      sock->close(ignored);
    });
  };
  const bool& expired = w->expired;
  beast::flat_buffer buf;
  // One connection serves at most 1000 requests before it is shut down, even when keep-alive is
  // asked for.
  for (int served = 0; served < 1000; served++) {
    http::request_parser<http::empty_body> parser;
    // A request whose headers pass 16 KiB makes the read fail, and that ends the connection.
    parser.header_limit(16 * 1024);
    arm();
    auto [ec, n] = co_await http::async_read(*sock, buf, parser, asio::as_tuple(use_awaitable));
    if (ec || expired) break;
    auto& req = parser.get();
    http::response<http::string_body> res;
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    // Only GET and HEAD are served. Any other method gets 405 with an Allow header, and the
    // connection stays open if the request asked for keep-alive.
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      res.result(http::status::method_not_allowed);
      res.set(http::field::allow, "GET, HEAD");
      res.body() = "method not allowed\n";
    } else {
      int status = 200;
      auto [body, type] = render(std::string(req.target()), status);
      res.result(status);
      res.set(http::field::content_type, type);
      res.set(http::field::cache_control, "no-store");
      // For HEAD, the rendered body is dropped and only the headers are written.
      if (req.method() != http::verb::head) res.body() = std::move(body);
    }
    res.prepare_payload();
    arm();
    auto [wec, wn] = co_await http::async_write(*sock, res, asio::as_tuple(use_awaitable));
    // The loop ends on a write error, on an expired deadline, or after a request that did not ask
    // to keep the connection open.
    if (wec || expired || !res.keep_alive()) break;
  }
  // gen is bumped before the cancel, so a callback that is already queued finds a stale generation
  // and leaves the socket alone.
  w->gen++;
  deadline.cancel();
  boost::system::error_code ec;
  sock->shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace vc
