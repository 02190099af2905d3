/*
 * Serves a SOCKS5 or HTTP proxy on one stream and bridges it to the dialled destination.
 * serveProxyStream admits the stream against per-pair and process-wide limits, reads the handshake
 * through a pooled bufReader, and hands it to socks5 or httpProxy by its first byte. Both of those
 * dial through the egress policy and answer the client. Bytes read past the handshake are replayed
 * ahead of the stream by prefixedDC. Failures become SOCKS5 reply codes or HTTP statuses and are
 * logged with counting and rate limits.
 */
#include "pkg/proxy.h"

#include <algorithm>
#include <cerrno>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>

#include "pkg/app.h"

namespace vc {

namespace http = boost::beast::http;
namespace ip = boost::asio::ip;

// ---- errors and mapping ----------------------------------------------------------------------

const Error& errBadProxyRequest() {
  // Matched by is() in proxyFailed, which logs such errors at debug level and counts nothing for
  // them.
  static const Error e = newError("bad proxy request");
  return e;
}

// readFull's result when the stream ends after only part of the requested bytes arrived; an end
// before any byte stays errStreamEOF.
const Error& errUnexpectedEOF() {
  static const Error e = newError("unexpected EOF");
  return e;
}

namespace {

// True for the deadline sentinel, or when any error in the unwrap chain reports a time-out.
bool timeoutInChain(const Error& err) {
  if (is(err, errDeadlineExceeded())) return true;
  for (Error e = err; e; e = e.unwrap()) {
    if (e.timeout()) return true;
  }
  return false;
}

// Looks for an errno value in a netError anywhere in the unwrap chain; the same number in another
// category does not match.
bool hasCode(const Error& err, int code) {
  for (Error e = err; e; e = e.unwrap()) {
    if (auto* n = dynamic_cast<const netError*>(e.get()); n && n->code.value() == code &&
                                                          n->code.category() == boost::system::system_category())
      return true;
  }
  return false;
}

}  // namespace

// SOCKS5 reply codes, tested in this order: 0x02 not allowed by ruleset, 0x05 connection refused,
// 0x03 network unreachable, and 0x04 host unreachable. 0x04 also covers names that did not resolve
// and time-outs. Everything else is 0x01, general failure.
uint8_t socksCode(const Error& err) {
  if (is(err, errEgressDenied())) return 0x02;
  if (hasCode(err, ECONNREFUSED)) return 0x05;
  if (hasCode(err, ENETUNREACH)) return 0x03;
  if (hasCode(err, EHOSTUNREACH)) return 0x04;
  if (is(err, errNoUsableAddress()) || as<resolveError>(err)) return 0x04;
  if (timeoutInChain(err)) return 0x04;
  return 0x01;
}

// A denial gives 403, a time-out 504, and every other dial failure 502.
int httpStatusFor(const Error& err) {
  if (is(err, errEgressDenied())) return 403;
  if (timeoutInChain(err)) return 504;
  return 502;
}

// A denial's text is kept without the "dial" prefix; both forms wrap err with %w.
Error destErr(const std::string& host, uint16_t port, const Error& err) {
  if (is(err, errEgressDenied())) return errorf("%s:%d: %w", host, port, err);
  return errorf("dial %s:%d: %w", host, port, err);
}

// ---- host and port -----------------------------------------------------------------------------

namespace {

// The standard split at the last colon; an IPv6 host in square brackets.
std::tuple<std::string, std::string, Error> splitAtPort(std::string_view hp) {
  auto fail = [&](std::string_view why) {
    return std::tuple<std::string, std::string, Error>{"", "", errorf("address %s: %s", hp, why)};
  };
  // Example: "[::1]:8080" gives "::1" and "8080". "a:b:80" fails with too many colons. "host:"
  // gives an empty port, which splitHostPort rejects.
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    // The last colon must follow the bracket directly: "[::1]" has no port, "[::1]:80:81" has too
    // many colons, and "[::1]x:80" lacks the port.
    if (end + 1 == hp.size()) return fail("missing port in address");
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  // Once the host is split off, no further bracket may appear; for an unbracketed address j and k
  // are 0, so any bracket fails.
  if (hp.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return {std::string(host), std::string(hp.substr(i + 1)), Error()};
}

}  // namespace

std::tuple<std::string, uint16_t, Error> splitHostPort(std::string_view hostport, std::string_view defaultPort) {
  auto [host, portText, err] = splitAtPort(hostport);
  if (err) {
    // With a default port the whole text becomes the host, with brackets trimmed from both ends.
    // Example: "[::1]" with "80" gives "::1" and 80, and "example.com" gives port 80.
    if (defaultPort.empty()) return {"", 0, err};
    std::string_view h = hostport;
    while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
    while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
    host = std::string(h);
    portText = std::string(defaultPort);
  }
  if (host.empty()) return {"", 0, newError("empty host")};
  uint32_t port = 0;
  // The port must be one to five decimal digits with a value from 1 to 65535, so "0", "65536" and
  // "+80" are refused. Five digits cannot overflow the 32-bit sum.
  bool ok = !portText.empty() && portText.size() <= 5;
  for (char c : portText) {
    if (c < '0' || c > '9') ok = false;
    else port = port * 10 + uint32_t(c - '0');
  }
  if (!ok || port < 1 || port > 65535) return {"", 0, errorf("bad port %q", portText)};
  return {host, uint16_t(port), Error()};
}

// ---- absolute targets ----------------------------------------------------------------------------

std::pair<httpTarget, Error> parseHTTPTarget(std::string_view target) {
  httpTarget t;
  auto u = boost::urls::parse_uri(target);
  // Anything that is not a parsable http URI comes back with http false and no error; httpProxy
  // answers that with 400.
  if (!u || toLower(u->scheme()) != "http") return {t, Error()};
  t.http = true;
  auto fail = [&](const Error& err) {
    httpTarget bad;
    bad.http = true;
    return std::pair{bad, errorf("request target %q: %v", target, err)};
  };
  // The authority as written: from "//" to the first "/", "?" or "#". The parser's view of it
  // must be exactly that text; otherwise host, port and path would be read from different
  // places than a server reading the same URI would.
  size_t start = u->scheme().size() + 1;
  // The two slashes must follow the scheme and its colon literally.
  if (target.substr(start, 2) != "//" || !u->has_authority()) return fail(newError("no authority"));
  start += 2;
  size_t end = target.find_first_of("/?#", start);
  std::string_view written = target.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  std::string_view parsed(u->encoded_authority().data(), u->encoded_authority().size());
  if (parsed != written) return fail(errorf("authority %q is not a host and port", written));
  std::string_view path(u->encoded_path().data(), u->encoded_path().size());
  if (!path.empty() && path.front() != '/') return fail(errorf("authority %q is not a host and port", written));
  // IPvFuture literals such as "[v1.x]" are refused as hosts.
  if (u->host_type() == boost::urls::host_type::ipvfuture)
    return fail(errorf("authority %q is not a host and port", written));
  // hostPort keeps the authority as written, for the Host header that rewriteProxyHead may add; a
  // missing port means 80.
  t.hostPort = std::string(u->encoded_host_and_port());
  auto [h, p, err] = splitHostPort(t.hostPort, "80");
  if (err) return fail(err);
  t.host = h;
  t.port = p;
  t.originForm = std::string(path);
  if (t.originForm.empty()) t.originForm = "/";
  if (u->has_query()) t.originForm += "?" + std::string(u->encoded_query());
  return {t, Error()};
}

// ---- forwarded head ----------------------------------------------------------------------------

std::string rewriteProxyHead(std::string_view head, const proxyTarget& target) {
  // Splits the head at line feeds; each header line has its trailing carriage returns trimmed
  // later.
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos <= head.size();) {
    size_t nl = head.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(head.substr(pos));
      break;
    }
    lines.push_back(head.substr(pos, nl - pos));
    pos = nl + 1;
  }
  auto trimEOL = [](std::string_view l) {
    while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.remove_suffix(1);
    return l;
  };

  std::string version = "HTTP/1.1";
  if (!lines.empty()) {
    std::vector<std::string_view> fields;
    std::string_view first = lines[0];
    size_t p = 0;
    while (p < first.size()) {
      while (p < first.size() && std::isspace(static_cast<unsigned char>(first[p]))) p++;
      size_t q = p;
      while (q < first.size() && !std::isspace(static_cast<unsigned char>(first[q]))) q++;
      if (q > p) fields.push_back(first.substr(p, q - p));
      p = q;
    }
    // The version is taken from the request line only when that line has exactly three fields;
    // otherwise HTTP/1.1 is used.
    if (fields.size() == 3) version = std::string(fields[2]);
  }

  // The request line is rebuilt with the given method and the origin form in place of the absolute
  // URI.
  std::string out = strf("%s %s %s\r\n", target.method, target.originForm, version);
  bool hasHost = false;
  bool lastWritten = false;
  for (size_t i = 1; i < lines.size(); i++) {
    std::string_view l = trimEOL(lines[i]);
    // Blank lines are skipped, the closing one included; the head's end is written once, after the
    // last header.
    if (l.empty()) continue;
    // A folded continuation line belongs to the header before it and is kept only when that header
    // was written.
    if (l[0] == ' ' || l[0] == '\t') {
      if (lastWritten) {
        out.append(l);
        out += "\r\n";
      }
      continue;
    }
    std::string name = toLower(trimSpace(l.substr(0, l.find(':'))));
    // Hop-by-hop headers and proxy credential headers are dropped, together with their
    // continuation lines.
    if (name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
        name == "proxy-authenticate" || name == "proxy-authorization") {
      lastWritten = false;
      continue;
    }
    if (name == "host") hasHost = true;
    out.append(l);
    out += "\r\n";
    lastWritten = true;
  }
  // A Host header with the target's authority is added when the head has none; Connection: close
  // is always the last header.
  if (!hasHost) out += strf("Host: %s\r\n", target.hostPort);
  out += "Connection: close\r\n\r\n";
  return out;
}

// ---- buffered reading --------------------------------------------------------------------------

awaitable<Error> bufReader::fill() {
  // Moves unread bytes to the front before reading into the free tail; with nothing consumed and
  // the buffer full, no read is tried.
  if (!s_) co_return errStreamClosed();
  if (r_ > 0) {
    std::copy(buf_.begin() + long(r_), buf_.begin() + long(w_), buf_.begin());
    w_ -= r_;
    r_ = 0;
  }
  if (w_ == buf_.size()) co_return newError("buffer full");
  ioResult res = co_await s_->read(std::span<uint8_t>(buf_.data() + w_, buf_.size() - w_));
  w_ += res.n;
  // A read that delivered bytes counts as success even if it also carried an error; a read with
  // neither bytes nor an error is reported as errStreamEOF.
  if (res.n > 0) co_return Error();
  co_return res.err ? res.err : errStreamEOF();
}

awaitable<std::pair<uint8_t, Error>> bufReader::peekByte() {
  // Fills until a byte is buffered; the byte is not consumed.
  while (buffered() == 0) {
    if (Error err = co_await fill()) co_return std::pair{uint8_t(0), err};
  }
  co_return std::pair{buf_[r_], Error()};
}

awaitable<Error> bufReader::readFull(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    if (buffered() == 0) {
      if (Error err = co_await fill()) {
        if (got > 0 && err == errStreamEOF()) co_return errUnexpectedEOF();
        co_return err;
      }
    }
    size_t n = std::min(buffered(), out.size() - got);
    std::copy_n(buf_.data() + r_, n, out.data() + got);
    r_ += n;
    got += n;
  }
  co_return Error();
}

namespace {

// Idle readers kept for reuse, guarded by mu; the pool is allocated on first use and never freed.
struct readerPool {
  std::mutex mu;
  std::vector<std::unique_ptr<bufReader>> idle;
};

readerPool& pool() {
  static readerPool* p = new readerPool();
  return *p;
}

}  // namespace

std::unique_ptr<bufReader> getBufReader() {
  auto& p = pool();
  {
    std::lock_guard<std::mutex> l(p.mu);
    if (!p.idle.empty()) {
      auto r = std::move(p.idle.back());
      p.idle.pop_back();
      return r;
    }
  }
  return std::make_unique<bufReader>();
}

void putBufReader(std::unique_ptr<bufReader> r) {
  if (!r) return;
  // The reader is detached from its stream with reset(nullptr) before pooling. At most 256 idle
  // readers are kept, and any further one is freed.
  r->reset(nullptr);
  auto& p = pool();
  std::lock_guard<std::mutex> l(p.mu);
  if (p.idle.size() < 256) p.idle.push_back(std::move(r));
}

// Consumes one line at a time, up to and including its line feed, so bytes after the head stay in
// the reader for the caller. A line split over reads is continued from lineBegin. The head ends at
// a line that is just "\n" or "\r\n" and is not the first. More than proxyMaxHead bytes fail.
awaitable<std::pair<std::string, Error>> readHTTPHead(bufReader& r) {
  std::string head;
  bool lineStart = true;  // head ends at a line boundary
  size_t lineBegin = 0;
  for (;;) {
    if (r.buffered() == 0) {
      if (Error err = co_await r.fill()) co_return std::pair{std::string(), errorf("reading the request: %v", err)};
    }
    auto avail = r.peekBuffered();
    const uint8_t* end = avail.data() + avail.size();
    const uint8_t* nl = std::find(avail.data(), end, uint8_t('\n'));
    size_t take = size_t(nl - avail.data()) + (nl != end ? 1 : 0);
    if (lineStart) lineBegin = head.size();
    head.append(reinterpret_cast<const char*>(avail.data()), take);
    r.discard(take);
    if (head.size() > proxyMaxHead) {
      co_return std::pair{std::string(), errorf("request head larger than %d bytes", proxyMaxHead)};
    }
    lineStart = nl != end;
    if (!lineStart) continue;
    std::string_view line = std::string_view(head).substr(lineBegin);
    if (lineBegin > 0 && (line == "\n" || line == "\r\n")) co_return std::pair{std::move(head), Error()};
  }
}

namespace {

// Phrases exist only for the statuses this file sends; any other status gets an empty phrase.
const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 502: return "Bad Gateway";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace

// Example: 200 writes "HTTP/1.1 200 OK" and a blank line. Statuses from 400 up add Content-Length:
// 0 and Connection: close.
awaitable<void> httpReply(streamIO& w, int status) {
  std::string text = strf("HTTP/1.1 %d %s%s\r\n\r\n", status, reasonPhrase(status),
                          status >= 400 ? "\r\nContent-Length: 0\r\nConnection: close" : "");
  co_await w.write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// ---- wrappers ------------------------------------------------------------------------------------

awaitable<ioResult> prefixedDC::read(std::span<uint8_t> buf) {
  // Serves the saved bytes first, never mixing them with stream bytes in one call, and frees them
  // once all are read; after that, reads go straight to the stream.
  if (off_ < pre_.size()) {
    size_t n = std::min(buf.size(), pre_.size() - off_);
    std::copy_n(pre_.data() + off_, n, buf.data());
    off_ += n;
    if (off_ == pre_.size()) {
      pre_.clear();
      pre_.shrink_to_fit();
      off_ = 0;
    }
    co_return ioResult{n, Error()};
  }
  co_return co_await stream_->read(buf);
}

netAddr proxyAddr() { return netAddr{"proxy", "proxy-stream"}; }

// ---- the server ----------------------------------------------------------------------------------

namespace {

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

awaitable<void> socksReply(streamIO& w, uint8_t code) {
  // The reply holds version 5, the code, a reserved zero and address type IPv4, then a zero bound
  // address and port.
  const uint8_t reply[10] = {0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  co_await w.write(reply);
}

using dialResult = std::pair<std::shared_ptr<streamIO>, Error>;

}  // namespace

// Raises both counters before comparing, so concurrent admissions cannot all pass under a limit; a
// refusal undoes both and counts as rejected on the pair. A limit of 0 means the default (256 per
// pair, 1024 in total), and a negative limit means none. Example: with 256 streams on the pair, p
// becomes 257 and the stream is refused, reporting 256. Each admitted stream needs one
// proxyRelease.
bool proxyServer::proxyAdmit() {
  int64_t pairLimit = app.ProxyMaxStreams == 0 ? 256 : app.ProxyMaxStreams;
  int64_t totalLimit = app.ProxyMaxStreamsTotal == 0 ? 1024 : app.ProxyMaxStreamsTotal;
  int64_t p = pair ? pair->proxyActiveAdd(1) : 0;
  int64_t t = app.proxyTotal.fetch_add(1);
  auto undo = [&] {
    if (pair) {
      pair->proxyActiveAdd(-1);
      pair->noteRejected();
    }
    app.proxyTotal.fetch_sub(1);
  };
  if (pairLimit > 0 && p > pairLimit) {
    undo();
    logRejected(strf("pair %s/%s has %d proxy streams (limit -proxy-max-streams %d)", pair->key.host,
                     pair->key.client, p - 1, pairLimit));
    return false;
  }
  // t is the total before this stream, so t + 1 is the count that includes it.
  if (totalLimit > 0 && t + 1 > totalLimit) {
    undo();
    logRejected(strf("the process has %d proxy streams (limit -proxy-max-streams-total %d)", t, totalLimit));
    return false;
  }
  return true;
}

void proxyServer::proxyRelease() {
  if (pair) pair->proxyActiveAdd(-1);
  app.proxyTotal.fetch_sub(1);
}

// Without a pair, every refusal is logged. With a pair, at most one line is written per
// proxyRefusalLogGap: the compare-exchange on rejectedLog lets one caller win the slot. The count
// it reports is rejected minus its value at the previous line. Before any line rejectedLog is 0,
// so the first refusal passes the gap check.
void proxyServer::logRejected(const std::string& reason) {
  if (!pair) {
    app.warn("proxy: stream refused: %s", escapeControl(reason));
    return;
  }
  int64_t now = Time::now().unixNano();
  int64_t last = pair->rejectedLog.load();
  if (now - last < std::chrono::duration_cast<std::chrono::nanoseconds>(proxyRefusalLogGap).count()) return;
  if (!pair->rejectedLog.compare_exchange_strong(last, now)) return;
  uint64_t cur = pair->rejected.load();
  uint64_t prev = pair->rejectedAt.exchange(cur);
  app.warn("proxy: stream refused (%d since the last report): %s", cur - prev, escapeControl(reason));
}

void proxyServer::proxyFailed(egressPolicy& policy, const Error& err) {
  // Every failure text carries what the client asked for (a SOCKS5 domain, a request target):
  // it is escaped so that it stays inside its own log line.
  if (is(err, errEgressDenied())) {
    if (pair) pair->noteDenied();
    uint64_t held = 0;
    if (!policy.refusalLog.allow(&held)) return;
    if (held > 0) app.warn("proxy: %s (%d earlier refusals were not logged)", escapeControl(err.message()), held);
    else app.warn("proxy: %s", escapeControl(err.message()));
    return;
  }
  // Once the context is done, no other failure is logged or counted.
  if (ctx.done()) return;
  if (is(err, errBadProxyRequest())) {
    app.debug("proxy: %s", escapeControl(err.message()));
    return;
  }
  if (pair) pair->noteDialError();
  app.debug("proxy: %s", escapeControl(err.message()));
}

awaitable<std::pair<std::shared_ptr<streamIO>, Error>> proxyServer::proxyHandshake(Context c, bufReader& r,
                                                                                   streamIO& w,
                                                                                   egressPolicy& policy) {
  // The first byte is peeked, not consumed: 0x05 is the SOCKS version, and anything else is read
  // as HTTP.
  auto [first, err] = co_await r.peekByte();
  if (err) co_return dialResult{nullptr, protoErr("reading the first byte: %v", err)};
  if (first == 0x05) co_return co_await socks5(c, r, w, policy);
  co_return co_await httpProxy(c, r, w, policy);
}

awaitable<std::pair<std::shared_ptr<streamIO>, Error>> proxyServer::socks5(Context c, bufReader& r, streamIO& w,
                                                                           egressPolicy& policy) {
  // The greeting is a version and a method count, then that many method bytes. Only "no
  // authentication" (0x00) is accepted; otherwise the reply 0x05 0xFF refuses every method.
  uint8_t greet[2];
  if (Error err = co_await r.readFull(greet)) co_return dialResult{nullptr, protoErr("socks5 greeting: %v", err)};
  std::vector<uint8_t> methods(greet[1]);
  if (Error err = co_await r.readFull(methods)) co_return dialResult{nullptr, protoErr("socks5 methods: %v", err)};
  if (std::find(methods.begin(), methods.end(), uint8_t(0x00)) == methods.end()) {
    const uint8_t no[2] = {0x05, 0xFF};
    co_await w.write(no);
    co_return dialResult{nullptr, protoErr("socks5 client offers no 'no authentication' method")};
  }
  const uint8_t yes[2] = {0x05, 0x00};
  if (Error err = co_await w.write(yes)) co_return dialResult{nullptr, protoErr("socks5 greeting reply: %v", err)};

  // The request is version, command, reserved byte and address type. Only CONNECT (1) is served;
  // any other command gets reply 0x07.
  uint8_t req[4];
  if (Error err = co_await r.readFull(req)) co_return dialResult{nullptr, protoErr("socks5 request: %v", err)};
  if (req[0] != 0x05) co_return dialResult{nullptr, protoErr("socks5 request version %d", req[0])};
  if (req[1] != 0x01) {
    co_await socksReply(w, 0x07);
    co_return dialResult{nullptr, protoErr("socks5 command %d not supported (CONNECT only)", req[1])};
  }
  std::string host;
  switch (req[3]) {
    case 0x01: {
      ip::address_v4::bytes_type b;
      if (Error err = co_await r.readFull(b)) co_return dialResult{nullptr, protoErr("socks5 address: %v", err)};
      host = ip::address_v4(b).to_string();
      break;
    }
    case 0x04: {
      ip::address_v6::bytes_type b;
      if (Error err = co_await r.readFull(b)) co_return dialResult{nullptr, protoErr("socks5 address: %v", err)};
      host = unmapAddress(ip::address_v6(b)).to_string();
      break;
    }
    case 0x03: {
      uint8_t len = 0;
      Error err = co_await r.readFull(std::span<uint8_t>(&len, 1));
      // A failed length read and a zero length give the same error.
      if (err || len == 0) co_return dialResult{nullptr, protoErr("socks5 domain length")};
      std::vector<uint8_t> name(len);
      if (Error e = co_await r.readFull(name)) co_return dialResult{nullptr, protoErr("socks5 domain: %v", e)};
      host.assign(name.begin(), name.end());
      break;
    }
    default:
      co_await socksReply(w, 0x08);
      co_return dialResult{nullptr, protoErr("socks5 address type %d", req[3])};
  }
  uint8_t pb[2];
  if (Error err = co_await r.readFull(pb)) co_return dialResult{nullptr, protoErr("socks5 port: %v", err)};
  // The port is in network byte order: 0x01 0xBB is 443.
  uint16_t port = uint16_t(pb[0] << 8 | pb[1]);

  auto [conn, derr] = co_await policy.dial(c, host, port, proxyDialTimeout);
  if (derr) {
    // The failure reply carries socksCode of the dial error.
    co_await socksReply(w, socksCode(derr));
    co_return dialResult{nullptr, destErr(host, port, derr)};
  }
  // Success reply with a zero bound address; if it cannot be written, the dialled connection is
  // closed.
  const uint8_t ok[10] = {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  if (Error err = co_await w.write(ok)) {
    conn->close();
    co_return dialResult{nullptr, protoErr("socks5 success reply: %v", err)};
  }
  co_return dialResult{conn, Error()};
}

namespace {

// Bare line feeds as CRLF, so that the strict parser reads what a lenient server would.
std::string withCRLF(std::string_view head) {
  // Example: "GET / HTTP/1.1\nHost: a\n\n" becomes the same text with each line feed preceded by a
  // carriage return; existing CRLF pairs are left alone.
  std::string out;
  out.reserve(head.size() + 16);
  for (size_t i = 0; i < head.size(); i++) {
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) out += '\r';
    out += head[i];
  }
  return out;
}

}  // namespace

awaitable<std::pair<std::shared_ptr<streamIO>, Error>> proxyServer::httpProxy(Context c, bufReader& r, streamIO& w,
                                                                              egressPolicy& policy) {
  auto [head, herr] = co_await readHTTPHead(r);
  if (herr) {
    co_await httpReply(w, 400);
    co_return dialResult{nullptr, protoErr("%v", herr)};
  }

  http::request_parser<http::empty_body> parser;
  // CRLF normalisation at most doubles the head, hence the limit of twice proxyMaxHead plus slack.
  // Turning eager off keeps the parser at the header.
  parser.header_limit(std::uint32_t(proxyMaxHead * 2 + 64));
  parser.eager(false);
  boost::system::error_code ec;
  std::string normalized = withCRLF(head);
  parser.put(boost::asio::buffer(normalized), ec);
  // A head whose end the parser did not reach counts as incomplete and gets 400.
  if (!ec && !parser.is_header_done()) ec = http::error::need_more;
  if (ec) {
    co_await httpReply(w, 400);
    co_return dialResult{nullptr, protoErr("parsing the request: %v", ec.message())};
  }
  const auto& req = parser.get();
  std::string method(req.method_string());
  std::string target(req.target());

  std::string host;
  uint16_t port = 0;
  std::string forward;
  if (method == "CONNECT") {
    // A CONNECT target must name its port; there is no default.
    auto [h, p, err] = splitHostPort(target, "");
    if (err) {
      co_await httpReply(w, 400);
      co_return dialResult{nullptr, protoErr("CONNECT target %q: %v", target, err)};
    }
    host = h;
    port = p;
  } else {
    auto [ht, err] = parseHTTPTarget(target);
    // http false means the target is not an absolute http URI at all; an error with http true
    // means a malformed one. Both get 400.
    if (!ht.http) {
      co_await httpReply(w, 400);
      co_return dialResult{nullptr, protoErr("not a proxy request (%s %q): want CONNECT or an absolute http:// URI",
                                             method, target)};
    }
    if (err) {
      co_await httpReply(w, 400);
      co_return dialResult{nullptr, protoErr("%v", err)};
    }
    host = ht.host;
    port = ht.port;
    proxyTarget t;
    t.method = method;
    t.originForm = ht.originForm;
    t.hostPort = ht.hostPort;
    // The forwarded head is rewritten from the head as read, not from the CRLF-normalised copy.
    forward = rewriteProxyHead(head, t);
  }

  auto [conn, derr] = co_await policy.dial(c, host, port, proxyDialTimeout);
  if (derr) {
    co_await httpReply(w, httpStatusFor(derr));
    co_return dialResult{nullptr, destErr(host, port, derr)};
  }
  // CONNECT answers the client itself. A plain request is written to the destination instead, and
  // the destination's own response reaches the client through the bridge.
  if (method == "CONNECT") {
    if (Error err = co_await w.write(bytes("HTTP/1.1 200 Connection established\r\n\r\n"))) {
      conn->close();
      co_return dialResult{nullptr, protoErr("CONNECT reply: %v", err)};
    }
    co_return dialResult{conn, Error()};
  }
  if (Error err = co_await conn->write(bytes(forward))) {
    conn->close();
    co_return dialResult{nullptr, errorf("forwarding the request: %w", err)};
  }
  co_return dialResult{conn, Error()};
}

awaitable<void> proxyServer::serveProxyStream(std::shared_ptr<streamIO> stream) {
  // Without an egress policy the stream is closed at once, before any limit is counted.
  auto [policy, perr] = app.egress();
  if (perr) {
    app.warn("proxy: no egress policy: %v", perr);
    stream->close();
    co_return;
  }
  if (!proxyAdmit()) {
    stream->close();
    co_return;
  }
  // From here on, every return, including the end of the bridge, releases the admission exactly
  // once.
  struct releaser {
    proxyServer* s;
    ~releaser() { s->proxyRelease(); }
  } release{this};

  // The handshake must finish within proxyHandshakeTimeout; the deadline is cleared only after a
  // successful handshake.
  stream->setDeadline(std::chrono::steady_clock::now() + proxyHandshakeTimeout);
  std::unique_ptr<bufReader> reader = getBufReader();
  reader->reset(stream.get());
  auto [conn, err] = co_await proxyHandshake(ctx, *reader, *stream, *policy);
  // Bytes the client sent past the handshake, such as a request body or early tunnel data, are
  // copied out before the reader goes back to the pool. They are then replayed first through
  // prefixedDC.
  std::vector<uint8_t> early;
  if (!err && reader->buffered() > 0) {
    auto rest = reader->peekBuffered();
    early.assign(rest.begin(), rest.end());
  }
  putBufReader(std::move(reader));
  if (err) {
    proxyFailed(*policy, err);
    stream->close();
    co_return;
  }
  stream->setDeadline(std::nullopt);
  std::shared_ptr<streamIO> s = stream;
  if (!early.empty()) s = std::make_shared<prefixedDC>(stream, std::move(early));
  co_await bridge(std::move(s), std::make_shared<proxyConn>(std::move(conn)));
}

}  // namespace vc
