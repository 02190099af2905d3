// The proxy stream server of a host whose target is "proxy": each stream carries one SOCKS5
// (no authentication, CONNECT) or HTTP proxy conversation (CONNECT, or an absolute http:// URI).
// The server reads the request, reaches the destination through the egress policy, answers in
// the protocol spoken, and hands stream and destination to the data plane's bridge.
//
// How the data plane plugs in:
//   - a stream is any streamIO (pkg/egress.h); a detached data channel becomes one through
//     dcStream below;
//   - per session, make a proxyServer {app, session context, the session's pairState (or none),
//     a bridge function} and run serveProxyStream(stream) as a session task; it returns when the
//     stream has ended;
//   - the bridge function receives the stream (a prefixedDC when the client sent bytes ahead of
//     the reply) and the destination wrapped in proxyConn, whose remoteAddr() is "proxy-stream".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/sync.h"
#include "base/text.h"
#include "pkg/egress.h"
#include "pkg/pairs.h"
#include "rtc/peer_connection.h"

namespace vc {

class App;

// ---- request errors and reply mapping -------------------------------------------------------

// Wrapped by every malformed-request failure of a handshake.
const Error& errBadProxyRequest();
// "unexpected EOF": a stream ended in the middle of a fixed-size field.
const Error& errUnexpectedEOF();

// A request error: "bad proxy request: <detail>".
template <class... A>
Error protoErr(std::string_view format, const A&... args) {
  return errorf("%w: %s", errBadProxyRequest(), strf(format, args...));
}

// SOCKS5 reply code for a failed dial: 02 refused by the policy, 05 connection refused,
// 03 network unreachable, 04 host unreachable / no address / lookup failure / time-out,
// 01 anything else.
uint8_t socksCode(const Error& err);
// HTTP status for a failed dial: 403 refused by the policy, 504 time-out, 502 anything else.
int httpStatusFor(const Error& err);
// "host:port: <err>" for a policy refusal, else "dial host:port: <err>".
Error destErr(const std::string& host, uint16_t port, const Error& err);

// Splits "host:port" ("[v6]:port"); without a port, defaultPort is used when given (and the
// host loses its brackets). The port must be 1..65535.
std::tuple<std::string, uint16_t, Error> splitHostPort(std::string_view hostport, std::string_view defaultPort);

// What a forwarded request head is rebuilt from.
struct proxyTarget {
  std::string method;      // "GET"
  std::string originForm;  // "/a?b"
  std::string hostPort;    // host part of the absolute target as written: "example.com:8080"
};
// An absolute http:// request target taken apart. http is false (and the error empty) when the
// target is not an absolute http URI at all.
struct httpTarget {
  bool http = false;
  std::string host;        // "example.com", "1.2.3.4", "::1" (no brackets)
  uint16_t port = 0;       // 80 when the target names none
  std::string hostPort;    // the authority's host and port as written: "[::1]:8080"
  std::string originForm;  // "/a?b"; "/" for an empty path
};
// Reads an absolute http:// target. Fails ("request target ...: ...", without the "bad proxy
// request" wrapping) when the URI parser did not consume the authority whole (a host such as
// "1.2.3.4.99" read as 1.2.3.4 and ".99:19080" left over), or host and port are unusable.
std::pair<httpTarget, Error> parseHTTPTarget(std::string_view target);

// The head sent to the destination for an absolute-URI request: origin-form request line, the
// request's fields without hop-by-hop ones, a Host field when there was none, Connection: close.
std::string rewriteProxyHead(std::string_view head, const proxyTarget& target);

// ---- buffered reading ------------------------------------------------------------------------

// A buffered reader over a streamIO, reused through bufReaderPool.
class bufReader {
 public:
  static constexpr size_t defaultSize = 65536;
  explicit bufReader(size_t size = defaultSize) : buf_(size) {}

  // Points the reader at s (nullptr detaches) and empties the buffer.
  void reset(streamIO* s) {
    s_ = s;
    r_ = w_ = 0;
  }
  size_t buffered() const { return w_ - r_; }
  std::span<const uint8_t> peekBuffered() const { return {buf_.data() + r_, w_ - r_}; }
  void discard(size_t n) { r_ += std::min(n, buffered()); }
  // One read from the stream into free room (compacting first).
  awaitable<Error> fill();
  // The next byte without consuming it.
  awaitable<std::pair<uint8_t, Error>> peekByte();
  // Exactly out.size() bytes: the stream's error when none came, errUnexpectedEOF() when the
  // stream ended part-way.
  awaitable<Error> readFull(std::span<uint8_t> out);

 private:
  streamIO* s_ = nullptr;
  std::vector<uint8_t> buf_;
  size_t r_ = 0, w_ = 0;
};

// A process-wide pool of handshake readers.
std::unique_ptr<bufReader> getBufReader();
void putBufReader(std::unique_ptr<bufReader> r);

// Reads a request head line by line up to and including the blank line that ends it.
awaitable<std::pair<std::string, Error>> readHTTPHead(bufReader& r);
// Writes "HTTP/1.1 <status> <reason>" (with Content-Length: 0 and Connection: close for errors).
awaitable<void> httpReply(streamIO& w, int status);

// ---- stream wrappers -------------------------------------------------------------------------

// A stream whose first bytes are pre (already read from it), then the stream itself.
class prefixedDC final : public streamIO {
 public:
  prefixedDC(std::shared_ptr<streamIO> stream, std::vector<uint8_t> pre)
      : stream_(std::move(stream)), pre_(std::move(pre)) {}
  awaitable<ioResult> read(std::span<uint8_t> buf) override;
  awaitable<Error> write(std::span<const uint8_t> data) override { return stream_->write(data); }
  void close() override { stream_->close(); }
  void setReadDeadline(std::optional<SteadyTime> t) override { stream_->setReadDeadline(t); }
  void setWriteDeadline(std::optional<SteadyTime> t) override { stream_->setWriteDeadline(t); }
  netAddr remoteAddr() const override { return stream_->remoteAddr(); }
  const std::shared_ptr<streamIO>& stream() const { return stream_; }

 private:
  std::shared_ptr<streamIO> stream_;
  std::vector<uint8_t> pre_;
  size_t off_ = 0;
};

// network "proxy", text "proxy-stream": how proxy destinations are named in bridge logs.
netAddr proxyAddr();

// A destination connection that names itself proxyAddr() instead of its address.
class proxyConn final : public streamIO {
 public:
  explicit proxyConn(std::shared_ptr<streamIO> conn) : conn_(std::move(conn)) {}
  awaitable<ioResult> read(std::span<uint8_t> buf) override { return conn_->read(buf); }
  awaitable<Error> write(std::span<const uint8_t> data) override { return conn_->write(data); }
  void close() override { conn_->close(); }
  void setReadDeadline(std::optional<SteadyTime> t) override { conn_->setReadDeadline(t); }
  void setWriteDeadline(std::optional<SteadyTime> t) override { conn_->setWriteDeadline(t); }
  netAddr remoteAddr() const override { return proxyAddr(); }
  const std::shared_ptr<streamIO>& conn() const { return conn_; }

 private:
  std::shared_ptr<streamIO> conn_;
};

// A detached data channel as a streamIO: write sends one message; read returns one message, or
// as much of it as fits, the rest with the following reads. Errors of the channel are given as
// errStreamEOF(), errStreamClosed() and errStreamTimeout(); others pass unchanged.
class dcStream final : public streamIO {
 public:
  dcStream(std::shared_ptr<rtc::DataChannel> dc, netAddr remote = {"datachannel", ""})
      : dc_(std::move(dc)), remote_(std::move(remote)) {}

  awaitable<ioResult> read(std::span<uint8_t> buf) override {
    if (buf.empty()) co_return ioResult{};
    if (off_ < rest_.size()) co_return takeRest(buf);
    rtc::ReadResult r = co_await dc_->read(buf);
    if (!r.err) co_return ioResult{r.n, Error()};
    if (r.err != rtc::errShortBuffer()) co_return ioResult{0, translate(r.err)};
    rest_.resize(rtc::DataChannel::maxMessageSize());
    r = co_await dc_->read(std::span<uint8_t>(rest_));
    if (r.err) {
      rest_.clear();
      co_return ioResult{0, translate(r.err)};
    }
    rest_.resize(r.n);
    off_ = 0;
    co_return takeRest(buf);
  }
  awaitable<Error> write(std::span<const uint8_t> data) override { co_return translate(co_await dc_->write(data)); }
  void close() override { dc_->close(); }
  void setReadDeadline(std::optional<SteadyTime> t) override { dc_->setReadDeadline(t); }
  void setWriteDeadline(std::optional<SteadyTime> t) override { dc_->setWriteDeadline(t); }
  netAddr remoteAddr() const override { return remote_; }
  const std::shared_ptr<rtc::DataChannel>& channel() const { return dc_; }

  static Error translate(const Error& err) {
    if (!err) return err;
    if (err == rtc::errEOF()) return errStreamEOF();
    if (err == rtc::errClosedPipe()) return errStreamClosed();
    if (err == rtc::errDeadline()) return errStreamTimeout();
    return err;
  }

 private:
  ioResult takeRest(std::span<uint8_t> buf) {
    size_t n = std::min(buf.size(), rest_.size() - off_);
    std::copy_n(rest_.data() + off_, n, buf.data());
    off_ += n;
    if (off_ == rest_.size()) {
      rest_.clear();
      off_ = 0;
    }
    return ioResult{n, Error()};
  }

  std::shared_ptr<rtc::DataChannel> dc_;
  netAddr remote_;
  std::vector<uint8_t> rest_;  // the unread part of a message larger than a caller's buffer
  size_t off_ = 0;
};

// ---- the server ------------------------------------------------------------------------------

// Joins a stream with its destination until either ends (the data plane's bridge), closing both.
using bridgeFunc = std::function<awaitable<void>(std::shared_ptr<streamIO> stream, std::shared_ptr<streamIO> conn)>;

// Fixed values of the server.
inline constexpr Duration proxyHandshakeTimeout = 10s;  // stream deadlines for the handshake
inline constexpr Duration proxyDialTimeout = 10s;       // connecting to the destination
inline constexpr size_t proxyMaxHead = 32768;           // largest HTTP request head
inline constexpr Duration proxyRefusalLogGap = 30s;     // between two refusal lines of one pair

// The proxy side of one session: what its streams need from the session.
class proxyServer {
 public:
  App& app;
  Context ctx;                      // the session's context
  std::shared_ptr<pairState> pair;  // the session's pair counters, or none
  bridgeFunc bridge;

  proxyServer(App& a, Context c, std::shared_ptr<pairState> p, bridgeFunc b)
      : app(a), ctx(std::move(c)), pair(std::move(p)), bridge(std::move(b)) {}

  // Serves one stream to its end; closes it on every way out that does not reach the bridge.
  awaitable<void> serveProxyStream(std::shared_ptr<streamIO> stream);

  // Takes one proxy stream slot of the pair and of the engine; false (logged, counted) when a
  // limit is reached. proxyRelease gives an admitted slot back.
  bool proxyAdmit();
  void proxyRelease();
  // The refusal log: every time without a pair, else at most once per 30 s per pair.
  void logRejected(const std::string& reason);

  // Reads the request (first byte 5: SOCKS5, else HTTP), connects, answers; returns the
  // destination connection.
  awaitable<std::pair<std::shared_ptr<streamIO>, Error>> proxyHandshake(Context ctx, bufReader& r, streamIO& w,
                                                                       egressPolicy& policy);
  awaitable<std::pair<std::shared_ptr<streamIO>, Error>> socks5(Context ctx, bufReader& r, streamIO& w,
                                                               egressPolicy& policy);
  awaitable<std::pair<std::shared_ptr<streamIO>, Error>> httpProxy(Context ctx, bufReader& r, streamIO& w,
                                                                  egressPolicy& policy);
  // Counting and logging of a failed handshake.
  void proxyFailed(egressPolicy& policy, const Error& err);
};

}  // namespace vc
