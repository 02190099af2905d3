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
    placedConn placed = placeAtAccept(addr, conn->remoteAddr().text);
    spawnTask(handleTCPConnection(ctx, addr, conn, std::move(placed)));
  }
}

// ---- the client's side of a stream -----------------------------------------------------------

namespace {

// The first read from an accepted connection (at most streamChunk bytes), started at once. Its
// bytes go on the stream only once the host has acknowledged the channel: an attempt whose
// acknowledgement does not come in time moves to another session, and bytes that had gone
// ahead might still reach the target through the first host (one whose acknowledgement was
// lost on a failing path, or that was stalled, takes them when it recovers): the target would
// get them twice. The read runs on its own, outliving an attempt that fails; the connection is
// not read again until a stream is acknowledged.
struct firstRead {
  Notify done;
  std::mutex mu;
  std::vector<uint8_t> bytes;
  Error err;

  static awaitable<void> run(std::shared_ptr<firstRead> self, std::shared_ptr<streamIO> conn) {
    auto buf = std::make_unique_for_overwrite<uint8_t[]>(streamChunk);
    ioResult r = co_await conn->read(std::span<uint8_t>(buf.get(), streamChunk));
    {
      std::lock_guard<std::mutex> l(self->mu);
      self->bytes.assign(buf.get(), buf.get() + r.n);
      self->err = r.err;
    }
    self->done.fire();
  }
  std::vector<uint8_t> data() {
    std::lock_guard<std::mutex> l(mu);
    return bytes;
  }
  Error error() {
    std::lock_guard<std::mutex> l(mu);
    return err;
  }
};

// The accepted connection as the bridge reads it: first the first read (its bytes, then its
// error), then the connection itself.
class heldConn final : public streamIO {
 public:
  heldConn(std::shared_ptr<streamIO> conn, std::shared_ptr<firstRead> first)
      : conn_(std::move(conn)), first_(std::move(first)) {}
  awaitable<ioResult> read(std::span<uint8_t> buf) override {
    if (first_) {
      // The read under way ends with the connection's deadline or its close.
      co_await first_->done.wait();
      if (!taken_) {
        rest_ = first_->data();
        taken_ = true;
      }
      if (!rest_.empty()) {
        size_t n = std::min(buf.size(), rest_.size() - off_);
        std::copy_n(rest_.data() + off_, n, buf.data());
        off_ += n;
        if (off_ == rest_.size()) rest_.clear(), off_ = 0;
        co_return ioResult{n, Error()};
      }
      Error err = first_->error();
      first_.reset();
      if (err) co_return ioResult{0, err};
    }
    co_return co_await conn_->read(buf);
  }
  awaitable<Error> write(std::span<const uint8_t> data) override { return conn_->write(data); }
  void close() override { conn_->close(); }
  void setReadDeadline(std::optional<SteadyTime> t) override { conn_->setReadDeadline(t); }
  void setWriteDeadline(std::optional<SteadyTime> t) override { conn_->setWriteDeadline(t); }
  netAddr remoteAddr() const override { return conn_->remoteAddr(); }

 private:
  std::shared_ptr<streamIO> conn_;
  std::shared_ptr<firstRead> first_;
  bool taken_ = false;  // the first read's bytes moved to rest_
  std::vector<uint8_t> rest_;
  size_t off_ = 0;
};

// Waits until the host acknowledges the open of dc. The acknowledgement is the host's sign of
// life for the stream: without it by deadline, the attempt fails.
awaitable<Error> awaitAcknowledgement(Context caller, session& s, const std::shared_ptr<rtc::DataChannel>& dc,
                                      SteadyTime deadline, Duration timeout, const std::string& remote) {
  Notify settled;
  dc->onAcknowledged([settled](bool) { settled.fire(); });
  Notify expired;
  auto timer = detail::Timer::after(
      std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now()), [expired] { expired.fire(); });
  for (;;) {
    if (settled.fired()) {
      timer.cancel();
      if (dc->acknowledged()) co_return Error();
      co_return errorf("data channel %q ended before the host acknowledged it", dc->label());
    }
    std::vector<detail::EventPtr> events{settled.event(), caller.event(), s.ctx.event(), expired.event()};
    auto [ec, which] = co_await detail::asyncWaitAny(std::move(events), asio::as_tuple(use_awaitable));
    if (ec) which = 1;
    switch (which) {
      case 1:
        timer.cancel();
        co_return caller.err() ? caller.err() : errCanceled();
      case 2:
        timer.cancel();
        co_return errorf("session closed: %w", s.cause());
      case 3:
        co_return errorf("timeout (%s) opening data channel for %s", timeout, remote);
      default:
        break;
    }
  }
}

// One attempt to carry conn on session s with the channel made for it (made; madeErr when it
// could not be made): waits for the channel to open and for the host's acknowledgement (both
// within openTimeout), then bridges until the stream ends. Empty when the stream was carried;
// the reason otherwise (the channel is closed then, conn is left as it is).
awaitable<Error> streamAttempt(Context ctx, std::shared_ptr<session> s, std::shared_ptr<streamIO> conn,
                               std::shared_ptr<firstRead> first, std::string remote, Duration openTimeout,
                               std::shared_ptr<rtc::DataChannel> made, Error madeErr) {
  // The attempt counts as opening (placement) until the host has acknowledged the channel,
  // within openTimeout from here.
  const SteadyTime deadline = std::chrono::steady_clock::now() + openTimeout;
  std::shared_ptr<streamIO> stream;
  std::shared_ptr<rtc::DataChannel> dc;
  Error oerr = madeErr;
  if (!oerr) std::tie(stream, dc, oerr) = co_await s->awaitStreamOpen(ctx, std::move(made), remote, openTimeout);
  if (!oerr) {
    oerr = co_await awaitAcknowledgement(ctx, *s, dc, deadline, openTimeout, remote);
    if (oerr) stream->close();
  }
  s->opening.fetch_sub(1);
  if (oerr) co_return oerr;
  co_await s->bridge(stream, std::make_shared<heldConn>(std::move(conn), std::move(first)), dc);
  co_return Error();
}

}  // namespace

App::placedConn App::placeAtAccept(const std::string& addr, const std::string& remote) {
  placedConn placed;
  {
    std::lock_guard<std::mutex> l(liveMu);
    placed.s = nextLiveLocked(addr);
  }
  // The open goes out from the accepting thread: the connection's move to the session's thread
  // then overlaps the open's round trip instead of delaying it.
  if (placed.s) std::tie(placed.dc, placed.err) = placed.s->newStreamChannel(remote);
  return placed;
}

awaitable<void> App::handleTCPConnection(Context ctx, std::string addr, std::shared_ptr<tcpStream> conn,
                                         placedConn placed) {
  const Duration wait = LiveSessionWait > Duration::zero() ? LiveSessionWait : Duration(5s);
  const Duration openTimeout = DataChannelOpenTimeout > Duration::zero() ? DataChannelOpenTimeout : Duration(5s);
  const std::string remote = conn->remoteAddr().text;
  std::shared_ptr<firstRead> first;
  for (int attempt = 1; attempt <= streamOpenAttempts; attempt++) {
    // The first attempt goes where the connection was placed as it was accepted, when a
    // session was live then; the others wait for one. Either way the channel's open goes out
    // from this thread, before the connection moves to the session's.
    std::shared_ptr<session> s = std::move(placed.s);
    std::shared_ptr<rtc::DataChannel> made = std::move(placed.dc);
    Error madeErr = std::exchange(placed.err, Error());
    if (!s) {
      auto [ws, werr] = co_await waitLive(ctx, addr, wait);
      if (werr) {
        if (!ctx.done()) warn("No live connection for %s, closing %s", addr, remote);
        break;
      }
      s = std::move(ws);
      std::tie(made, madeErr) = s->newStreamChannel(remote);
    }
    const asio::any_io_executor ex = s->streamExecutor();
    if (!first) {
      // The connection is served where the first session it tries runs (its channel's
      // messages arrive there); an attempt on another session later reaches it from there.
      if (Error err = conn->rebind(ex)) debug("Connection %s stays on the engine's executor: %v", remote, err);
      // The first read starts at once: its bytes are there when the stream is acknowledged.
      first = std::make_shared<firstRead>();
      spawnTaskOn(ex, firstRead::run(first, conn));
    }
    // The attempt runs on the session's loop as well: the acknowledgement and the copies then
    // need no hand-off between threads.
    Error oerr = co_await asio::co_spawn(
        ex, streamAttempt(ctx, s, conn, first, remote, openTimeout, std::move(made), std::move(madeErr)), use_awaitable);
    if (!oerr) co_return;
    if (ctx.done()) break;
    warn("%s could not open data channel for %s (attempt %d/%d): %v", s->name(), remote, attempt,
         streamOpenAttempts, oerr);
    if (attempt < streamOpenAttempts && !co_await sleepCtx(ctx, streamOpenRetryPause)) break;
  }
  conn->close();
}

}  // namespace vc
