#include "pkg/listener.h"

#include <algorithm>
#include <set>

#include "pkg/app.h"
#include "pkg/datachannel.h"
#include "pkg/live.h"
#include "pkg/session.h"

namespace vc {

namespace ip = boost::asio::ip;
using ip::tcp;

const Error& errListenerClosed() {
  static const Error e = newError("use of closed network connection");
  return e;
}

// ---- listening sockets -----------------------------------------------------------------------

tcpListener::tcpListener(tcp::acceptor acc) : acc_(std::move(acc)) {
  boost::system::error_code ec;
  auto ep = acc_.local_endpoint(ec);
  if (!ec) {
    addr_ = joinHostPort(ep.address(), ep.port());
    port_ = ep.port();
  }
}

std::pair<std::shared_ptr<tcpListener>, Error> tcpListener::listen(asio::any_io_executor ex, const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return {nullptr, errorf("listen tcp %s: missing port in address", address)};
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  std::vector<tcp::endpoint> eps;
  boost::system::error_code ec;
  if (host.empty()) {
    uint16_t p = 0;
    try {
      size_t used = 0;
      unsigned long v = std::stoul(port, &used);
      if (used != port.size() || v > 65535) throw std::out_of_range("port");
      p = uint16_t(v);
    } catch (const std::exception&) {
      return {nullptr, errorf("listen tcp %s: unknown port", address)};
    }
    eps.emplace_back(tcp::v6(), p);  // both families where the system allows it
    eps.emplace_back(tcp::v4(), p);
  } else {
    tcp::resolver resolver(ex);
    auto results = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) return {nullptr, makeError<netError>("listen tcp", address, ec)};
    for (const auto& r : results) eps.push_back(r.endpoint());
    if (eps.empty()) return {nullptr, errorf("listen tcp %s: no suitable address", address)};
    eps.resize(1);
  }

  Error last;
  for (const auto& ep : eps) {
    tcp::acceptor acc(ex);
    acc.open(ep.protocol(), ec);
    if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && ep.address().is_v6() && host.empty()) acc.set_option(ip::v6_only(false), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return {std::make_shared<tcpListener>(std::move(acc)), Error()};
    last = makeError<netError>("listen tcp", address, ec);
  }
  return {nullptr, last};
}

awaitable<std::pair<std::shared_ptr<tcpStream>, Error>> tcpListener::accept() {
  auto ex = acc_.get_executor();
  tcp::socket sock(ex);
  bool refused = false;
  auto token = asio::as_tuple(use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [&](auto handler) {
        std::lock_guard<std::mutex> l(mu_);
        if (closed_) {
          refused = true;
          asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(asio::error::operation_aborted); });
          return;
        }
        acc_.async_accept(sock, std::move(handler));
      },
      token);
  if (refused) co_return std::pair{nullptr, errListenerClosed()};
  if (ec) {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
      co_return std::pair{nullptr, errListenerClosed()};
    co_return std::pair{nullptr, makeError<netError>("accept tcp", addr_, ec)};
  }
  co_return std::pair{std::make_shared<tcpStream>(std::move(sock)), Error()};
}

Error tcpListener::close() {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return errListenerClosed();
  closed_ = true;
  boost::system::error_code ec;
  acc_.close(ec);
  if (ec) return makeError<netError>("close tcp", addr_, ec);
  return Error();
}

// ---- pausing accept loops -------------------------------------------------------------------

bool acceptBackoff::resourceExhausted(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category() && ec.category() != boost::system::generic_category())
    return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

bool acceptBackoff::resourceExhausted(const Error& err) {
  for (Error e = err; e; e = e.unwrap()) {
    if (auto ne = as<netError>(e); ne && resourceExhausted(ne->code)) return true;
  }
  return false;
}

Duration acceptBackoff::failed(const Error& err) {
  if (failures_++ == 0) {
    since_ = std::chrono::steady_clock::now();
    next_ = acceptPauseMin;
    app_.warn("%s: accept failed (%v); pausing accepts (%v, doubling up to %v) until descriptors free up", what_, err,
              acceptPauseMin, acceptPauseMax);
  } else {
    next_ = std::min<Duration>(next_ * 2, acceptPauseMax);
  }
  return next_;
}

void acceptBackoff::succeeded() {
  if (failures_ == 0) return;
  Duration took = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - since_);
  app_.log("%s: accepting again after %d failed accepts in %v", what_, failures_,
           roundDuration(took, std::chrono::milliseconds(1)));
  failures_ = 0;
}

// ---- the engine's listeners ------------------------------------------------------------------

Error App::startListeners(const Context& ctx, const vc::Configs& configs) {
  {
    std::lock_guard<std::mutex> l(listenersMu);
    listeners.clear();
  }
  for (const auto& c : configs) {
    if (c->Mode != "client") continue;
    if (c->ListenTCPAddr.empty()) {
      warn("%s has no listen address, not listening", c->channelName);
      continue;
    }
    if (Error err = ensureListener(ctx, c->ListenTCPAddr)) {
      closeListeners();
      return err;
    }
  }
  return Error();
}

Error App::ensureListener(const Context& ctx, const std::string& addr) {
  {
    std::lock_guard<std::mutex> l(listenersMu);
    if (listeners.count(addr)) return Error();
  }
  auto [ln, lerr] = tcpListener::listen(executor(), addr);
  if (lerr) {
    Error err = errorf("failed to listen on %s: %w", addr, lerr);
    logErr("%v", err);
    return err;
  }
  {
    std::lock_guard<std::mutex> l(listenersMu);
    if (listeners.count(addr)) {
      // Another caller opened the address meanwhile; keep theirs.
      ln->close();
      return Error();
    }
    listeners[addr] = ln;
  }
  spawnTask(acceptLoop(ctx, addr, ln));
  return Error();
}

void App::pruneListeners(const std::set<std::string>& keep) {
  std::vector<std::shared_ptr<tcpListener>> drop;
  {
    std::lock_guard<std::mutex> l(listenersMu);
    for (auto it = listeners.begin(); it != listeners.end();) {
      if (keep.count(it->first)) {
        ++it;
        continue;
      }
      drop.push_back(it->second);
      it = listeners.erase(it);
    }
  }
  for (auto& ln : drop) ln->close();
}

void App::closeListeners() {
  std::map<std::string, std::shared_ptr<tcpListener>> all;
  {
    std::lock_guard<std::mutex> l(listenersMu);
    all.swap(listeners);
  }
  for (auto& [addr, ln] : all) {
    if (Error err = ln->close()) warn("Failed to close listener %s: %v", addr, err);
  }
}

std::shared_ptr<tcpListener> App::listenerFor(const std::string& addr) {
  std::lock_guard<std::mutex> l(listenersMu);
  auto it = listeners.find(addr);
  return it == listeners.end() ? nullptr : it->second;
}

awaitable<void> App::acceptLoop(Context ctx, std::string addr, std::shared_ptr<tcpListener> ln) {
  acceptBackoff backoff(*this, strf("listener %s", addr));
  for (;;) {
    auto [conn, err] = co_await ln->accept();
    if (err) {
      if (ctx.done() || is(err, errListenerClosed())) co_return;
      if (isTimeout(err)) {
        if (!co_await sleepCtx(ctx, acceptRetryPause)) co_return;
        continue;
      }
      if (acceptBackoff::resourceExhausted(err)) {
        if (!co_await sleepCtx(ctx, backoff.failed(err))) co_return;
        continue;
      }
      if (auto ne = as<netError>(err); ne && ne->code == asio::error::connection_aborted) {
        continue;  // the peer gave up before the accept: nothing wrong with the listener
      }
      logErr("listener %s stopped: %v", addr, err);
      co_return;
    }
    backoff.succeeded();
    spawnTask(handleTCPConnection(ctx, addr, conn));
  }
}

awaitable<void> App::handleTCPConnection(Context ctx, std::string addr, std::shared_ptr<tcpStream> conn) {
  const Duration wait = LiveSessionWait > Duration::zero() ? LiveSessionWait : Duration(5s);
  const Duration openTimeout = DataChannelOpenTimeout > Duration::zero() ? DataChannelOpenTimeout : Duration(5s);
  const std::string remote = conn->remoteAddr().text;
  for (int attempt = 1; attempt <= streamOpenAttempts; attempt++) {
    auto [s, werr] = co_await waitLive(ctx, addr, wait);
    if (werr) {
      if (!ctx.done()) warn("No live connection for %s, closing %s", addr, remote);
      break;
    }
    auto [stream, dc, oerr] = co_await s->openStream(ctx, conn, openTimeout);
    s->opening.fetch_sub(1);
    if (!oerr) {
      co_await s->bridge(stream, conn, dc);
      co_return;
    }
    if (ctx.done()) break;
    warn("%s could not open data channel for %s (attempt %d/%d): %v", s->name(), remote, attempt,
         streamOpenAttempts, oerr);
    if (attempt < streamOpenAttempts && !co_await sleepCtx(ctx, streamOpenRetryPause)) break;
  }
  conn->close();
}

}  // namespace vc
