#include "pkg/datachannel.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/ip/tcp.hpp>

#include "pkg/app.h"
#include "base/text.h"
#include "pkg/pairs.h"
#include "pkg/session.h"

namespace vc {

namespace ip = boost::asio::ip;

// ---- detached channels -----------------------------------------------------------------------

std::pair<std::shared_ptr<dcStream>, Error> detachChannel(const std::shared_ptr<rtc::DataChannel>& dc) {
  if (!dc) return {nullptr, newError("no data channel")};
  if (dc->readyState() != rtc::DataChannelState::Open)
    return {nullptr, errorf("data channel %q is not open", dc->label())};
  return {std::make_shared<dcStream>(dc, netAddr{"datachannel", dc->label()}), Error()};
}

bool isPeerAbort(const Error& err) {
  return err && err.message().find("User Initiated Abort") != std::string::npos;
}

bool isTimeout(const Error& err) {
  for (Error e = err; e; e = e.unwrap()) {
    if (e.timeout()) return true;
  }
  return false;
}

rtc::DataChannelInit streamChannelInit(const App& a) {
  rtc::DataChannelInit init;
  init.ordered = a.DatachannelOrdered.value_or(true);
  if (a.DatachannelMaxRetransmits) {
    init.maxRetransmits = *a.DatachannelMaxRetransmits;
  } else if (a.DatachannelMaxPacketLifeTime) {
    init.maxPacketLifeTime = *a.DatachannelMaxPacketLifeTime;
  }
  return init;
}

awaitable<ioResult> rxCounter::read(std::span<uint8_t> buf) {
  ioResult res = co_await r->read(buf);
  if (res.n > 0) s->noteRx(res.n);
  co_return res;
}

namespace {

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

SteadyTime fromSteadyNanos(int64_t ns) {
  return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(std::chrono::nanoseconds(ns)));
}

// Runs one copy direction of a bridge: its result goes into results (never waiting), and
// copies counts it until it has ended.
template <class Body>
void spawnCopy(const asio::any_io_executor& ex, std::shared_ptr<WaitGroup> copies,
               std::shared_ptr<Queue<Error>> results, Body body) {
  copies->add(1);
  vc::spawn(ex, [](Body body, std::shared_ptr<WaitGroup> copies, std::shared_ptr<Queue<Error>> results) -> awaitable<void> {
    Error result;
    try {
      result = co_await body();
    } catch (const std::exception& e) {
      result = errorf("stream copy failed: %s", e.what());
    }
    results->tryPut(result);
    copies->done();
  }(std::move(body), copies, results));
}

}  // namespace

// ---- dialing the host's target ---------------------------------------------------------------

namespace {

// Splits "host:port" ("[v6]:port" too) at its last colon.
bool splitAddress(const std::string& address, std::string& host, std::string& port) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !port.empty();
}

}  // namespace

awaitable<std::pair<std::shared_ptr<tcpStream>, Error>> dialTCP(asio::any_io_executor ex, Context parent,
                                                                 std::string address, Duration timeout) {
  Context ctx = Context::withTimeout(parent, timeout);
  std::string host, port;
  if (!splitAddress(address, host, port)) {
    ctx.cancel();
    co_return std::pair{nullptr, errorf("dial tcp %s: missing port in address", address)};
  }

  std::vector<ip::tcp::endpoint> eps;
  boost::system::error_code pec;
  auto literal = ip::make_address(host.empty() ? "127.0.0.1" : host, pec);
  uint16_t portNum = 0;
  bool portOK = !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), ::isdigit) &&
                std::stoul(port) <= 65535;
  if (portOK) portNum = uint16_t(std::stoul(port));
  if (!pec && portOK) {
    eps.emplace_back(literal, portNum);
  } else {
    auto resolver = std::make_shared<ip::tcp::resolver>(ex);
    uint64_t id = ctx.onDone([resolver] { resolver->cancel(); });
    auto [ec, results] =
        co_await resolver->async_resolve(host, port, asio::as_tuple(use_awaitable));
    if (id) ctx.removeOnDone(id);
    if (ctx.done()) {
      Error why = ctx.err();
      ctx.cancel();
      co_return std::pair{nullptr, errorf("dial tcp %s: %w", address, why)};
    }
    if (ec) {
      ctx.cancel();
      co_return std::pair{nullptr, makeError<netError>("dial tcp", address, ec)};
    }
    for (const auto& r : results) eps.push_back(r.endpoint());
  }

  Error last = errorf("dial tcp %s: no address", address);
  for (const auto& ep : eps) {
    auto [conn, err] = co_await tcpStream::connect(ex, ctx, ep);
    if (!err) {
      ctx.cancel();
      co_return std::pair{conn, Error()};
    }
    last = err;
    if (ctx.done()) break;
  }
  ctx.cancel();
  co_return std::pair{nullptr, last};
}

// ---- the session's streams -------------------------------------------------------------------

void session::handleStreamChannel(const std::shared_ptr<rtc::DataChannel>& dc) {
  std::weak_ptr<session> w = weak_from_this();
  std::weak_ptr<rtc::DataChannel> wdc = dc;
  dc->onOpen([w, wdc] {
    auto ch = wdc.lock();
    if (!ch) return;
    auto s = w.lock();
    if (!s) {
      ch->close();
      return;
    }
    auto [stream, err] = detachChannel(ch);
    if (err) {
      s->app->debug("Failed to detach data channel '%s': %v", ch->label(), err);
      ch->close();
      return;
    }
    // Served where the channel's messages arrive: the target's socket and the copies in both
    // directions share that thread with the channel, so a message needs no hand-off.
    if (!s->spawnOn(s->streamExecutor(), s->serveStream(stream, ch))) stream->close();
  });
}

std::pair<std::shared_ptr<rtc::DataChannel>, Error> session::newStreamChannel(const std::string& remote) {
  if (ctx.done()) return {nullptr, errorf("session closed: %w", ctx.err())};
  rtc::DataChannelInit init = streamChannelInit(*app);
  auto [dc, err] = pc->createDataChannel(strf("stream-%s", remote), init);
  if (err) return {nullptr, errorf("failed to create data channel: %w", err)};
  return {dc, Error()};
}

awaitable<std::tuple<std::shared_ptr<streamIO>, std::shared_ptr<rtc::DataChannel>, Error>> session::openStream(
    Context caller, std::shared_ptr<streamIO> conn, Duration timeout) {
  using result = std::tuple<std::shared_ptr<streamIO>, std::shared_ptr<rtc::DataChannel>, Error>;
  std::string remote = conn->remoteAddr().text;
  auto [dc, err] = newStreamChannel(remote);
  if (err) co_return result{nullptr, nullptr, err};
  co_return co_await awaitStreamOpen(caller, std::move(dc), std::move(remote), timeout);
}

awaitable<std::tuple<std::shared_ptr<streamIO>, std::shared_ptr<rtc::DataChannel>, Error>> session::awaitStreamOpen(
    Context caller, std::shared_ptr<rtc::DataChannel> dc, std::string remote, Duration timeout) {
  using result = std::tuple<std::shared_ptr<streamIO>, std::shared_ptr<rtc::DataChannel>, Error>;
  // A channel may be open at once (its open sent, messages may follow): no wait then.
  if (dc->readyState() == rtc::DataChannelState::Open) {
    auto [stream, derr] = detachChannel(dc);
    if (!derr) co_return result{stream, dc, Error()};
  }
  Notify opened;
  dc->onOpen([opened] { opened.fire(); });
  // A channel the host refuses at once may be reset before it counts as open (the refusal can
  // overtake the sender's own bookkeeping after the open went out): it never opens then, and
  // its close ends the wait instead of the time-out.
  Notify closed;
  dc->onClose([closed] { closed.fire(); });
  Notify expired;
  auto timer = detail::Timer::after(timeout, [expired] { expired.fire(); });
  // The order of the events is the order of precedence when several are ready together.
  std::vector<detail::EventPtr> events{opened.event(), caller.event(), ctx.event(), expired.event(), closed.event()};
  auto [ec, which] = co_await detail::asyncWaitAny(std::move(events), asio::as_tuple(use_awaitable));
  timer.cancel();
  if (ec) which = 1;  // the wait itself was cancelled: treat it like the caller's end
  switch (which) {
    case 0:
    case 4: {
      // The channel has opened, or closed without opening. The peer may have closed it
      // already (a host whose target refused, or one that refused the channel): the stream is
      // then one that has ended; the caller learns which from the acknowledgement, and the
      // bridge ends a stream the host took cleanly, instead of a failed attempt that would make
      // the host dial once more.
      auto [stream, derr] = detachChannel(dc);
      if (derr && dc->readyState() != rtc::DataChannelState::Connecting) {
        co_return result{std::make_shared<dcStream>(dc, netAddr{"datachannel", dc->label()}), dc, Error()};
      }
      if (derr) {
        dc->close();
        co_return result{nullptr, nullptr, errorf("detach failed on data channel %q: %w", dc->label(), derr)};
      }
      co_return result{stream, dc, Error()};
    }
    case 1:
      dc->close();
      co_return result{nullptr, nullptr, caller.err() ? caller.err() : errCanceled()};
    case 2:
      dc->close();
      co_return result{nullptr, nullptr, errorf("session closed: %w", cause())};
    default:
      dc->close();
      co_return result{nullptr, nullptr, errorf("timeout (%s) opening data channel for %s", timeout, remote)};
  }
}

awaitable<void> session::serveStream(std::shared_ptr<streamIO> stream, std::shared_ptr<rtc::DataChannel> dc) {
  auto self = shared_from_this();
  const std::string& target = cfg->TargetTCPAddr;
  if (target == "proxy") {
    proxyServer srv(*app, ctx, pairSt,
                    [self, dc](std::shared_ptr<streamIO> st, std::shared_ptr<streamIO> conn) -> awaitable<void> {
                      co_await self->bridge(std::move(st), std::move(conn), dc);
                    });
    co_await srv.serveProxyStream(stream);
    co_return;
  }
  auto [conn, err] = co_await dialTCP(co_await asio::this_coro::executor, ctx, target, targetDialTimeout);
  if (err) {
    if (!ctx.done()) app->warn("Failed to dial TCP target '%s': %v", target, err);
    stream->close();
    co_return;
  }
  co_await bridge(stream, conn, dc);
}

namespace {

bool endedCleanly(const Error& err) {
  if (!err) return true;
  if (err == errStreamEOF() || err == rtc::errEOF()) return true;
  if (is(err, errStreamClosed()) || is(err, rtc::errClosedPipe())) return true;
  return isPeerAbort(err);
}

}  // namespace

awaitable<void> session::bridge(std::shared_ptr<streamIO> stream, std::shared_ptr<streamIO> conn,
                                std::shared_ptr<rtc::DataChannel> dc) {
  auto self = shared_from_this();
  auto untrack = trackStream(dc);
  streamsTotal.fetch_add(1);
  if (pairSt) pairSt->streamOpened();
  addStream(1);
  const Duration idle = std::chrono::seconds(app->DatachannelIdleTimeout.value_or(600));

  auto results = std::make_shared<Queue<Error>>(2);
  auto copies = std::make_shared<WaitGroup>();
  // The copies run where the caller runs (a stream's loop, or the engine's executor).
  auto ex = co_await asio::this_coro::executor;

  // Idle means no bytes in either direction: both copies note when they last moved bytes, and
  // the outbound read's deadline is that moment plus idle. A read that times out while the
  // other direction has moved bytes meanwhile is simply started again (it consumed nothing).
  auto lastMoved = std::make_shared<std::atomic<int64_t>>(steadyNanos());

  // Outbound: TCP to channel, one message per read, idle deadline on both ends.
  spawnCopy(ex, copies, results, [self, stream, conn, idle, lastMoved]() -> awaitable<Error> {
    auto buf = std::make_unique_for_overwrite<uint8_t[]>(streamChunk);
    for (;;) {
      conn->setReadDeadline(fromSteadyNanos(lastMoved->load(std::memory_order_relaxed)) + idle);
      ioResult r = co_await conn->read(std::span<uint8_t>(buf.get(), streamChunk));
      if (r.err) {
        if (r.n == 0 && isTimeout(r.err) &&
            fromSteadyNanos(lastMoved->load(std::memory_order_relaxed)) + idle > std::chrono::steady_clock::now())
          continue;
        co_return r.err;
      }
      lastMoved->store(steadyNanos(), std::memory_order_relaxed);
      stream->setWriteDeadline(std::chrono::steady_clock::now() + idle);
      if (Error e = co_await stream->write(std::span<const uint8_t>(buf.get(), r.n))) co_return e;
      self->bytesOut.fetch_add(r.n);
      self->app->bytesOut.fetch_add(r.n);
      if (self->pairSt) self->pairSt->addOut(r.n);
    }
  });
  // Inbound: channel to TCP, every read that returns bytes counted as received.
  spawnCopy(ex, copies, results, [self, stream, conn, lastMoved]() -> awaitable<Error> {
    auto buf = std::make_unique_for_overwrite<uint8_t[]>(streamCopyBuffer);
    rxCounter rx{stream.get(), self.get()};
    for (;;) {
      ioResult r = co_await rx.read(std::span<uint8_t>(buf.get(), streamCopyBuffer));
      if (r.n > 0) {
        if (Error e = co_await conn->write(std::span<const uint8_t>(buf.get(), r.n))) co_return e;
        lastMoved->store(steadyNanos(), std::memory_order_relaxed);
      }
      if (r.err) co_return r.err == errStreamEOF() ? Error() : r.err;
    }
  });

  std::string remote = conn->remoteAddr().text;
  std::optional<Error> first = co_await results->get(ctx);
  // A session that has ended is the reason, even when a copy's result was there first: the
  // session's close also ends its channels, and that end can reach a copy before this wait
  // sees the context.
  if (first && ctx.done()) first.reset();
  if (!first) {
    app->debug("Bridge for %s terminated by context.", remote);
  } else if (endedCleanly(*first)) {
    app->debug("Bridge for %s closed cleanly. %v", remote, *first);
  } else if (isTimeout(*first)) {
    app->log("Connection %s closed due to idle timeout (%v).", remote, idle);
  } else {
    app->warn("Bridge error for %s: %v", remote, *first);
  }

  addStream(-1);
  logConnection();
  if (pairSt) pairSt->streamClosed();
  untrack();
  conn->close();
  stream->close();
  // Closing both ends ends both copies; wait for them so that nothing touches the ends or the
  // counters after the bridge has returned.
  co_await copies->wait();
}

}  // namespace vc
