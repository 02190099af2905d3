/*
 * Decides on outbound TCP connections for the proxy and makes them. egressPolicy turns the
 * engine's settings into port ranges and address prefixes, resolves a host, drops candidates of
 * the wrong family or in a denied range, and dials the rest in turn, with the socket checked once
 * more through control just before it connects. tcpStream wraps one Asio socket behind a mutex and
 * keeps separate read and write deadlines, enforced by cancelling the socket and rechecking after
 * each aborted operation. Prefix and port parsers, a log rate limiter and the network error types
 * the streams return sit alongside.
 */
#include "pkg/egress.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <boost/asio/as_tuple.hpp>

#include "pkg/app.h"
#include "base/text.h"

namespace vc {

namespace ip = boost::asio::ip;
using tcp = boost::asio::ip::tcp;

namespace {

// Parses a plain address without a zone; IPv4 in dotted decimal only.
bool parseAddr(std::string_view s, ip::address& out) {
  // An address with a zone such as "%eth0" is refused, so a prefix never carries a scope.
  if (s.empty() || s.find('%') != std::string_view::npos) return false;
  boost::system::error_code ec;
  out = ip::make_address(std::string(s), ec);
  return !ec;
}

ip::address maskAddress(const ip::address& a, int bits) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    for (int i = 0; i < 4; i++) {
      int keep = std::max(0, std::min(8, bits - i * 8));
      b[i] &= uint8_t(keep == 0 ? 0 : (0xFF << (8 - keep)) & 0xFF);
    }
    return ip::address_v4(b);
  }
  auto b = a.to_v6().to_bytes();
  for (int i = 0; i < 16; i++) {
    int keep = std::max(0, std::min(8, bits - i * 8));
    b[i] &= uint8_t(keep == 0 ? 0 : (0xFF << (8 - keep)) & 0xFF);
  }
  return ip::address_v6(b);
}

bool parseBits(std::string_view s, int max, int& out) {
  // Accepts up to three digits with no leading zero, so "012" and "0x" fail. The value must not
  // exceed max, which is 32 for IPv4 and 128 for IPv6.
  if (s.empty() || s.size() > 3) return false;
  if (s.size() > 1 && s[0] == '0') return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return out <= max;
}

}  // namespace

ip::address unmapAddress(const ip::address& a) {
  // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) becomes the IPv4 address it carries; every other
  // address is returned unchanged.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

bool Prefix::contains(const ip::address& a) const {
  // The address families must match, so a mapped address matches IPv4 prefixes only after
  // unmapping, which callers do through normalizeAddress.
  if (a.is_v4() != addr.is_v4()) return false;
  if (a.is_v6() && a.to_v6().scope_id() != 0) {
    // The scope id is dropped before masking, because a prefix's address never has one and the
    // comparison would otherwise fail.
    return maskAddress(ip::address_v6(a.to_v6().to_bytes()), bits) == addr;
  }
  return maskAddress(a, bits) == addr;
}

std::string Prefix::String() const { return addr.to_string() + "/" + std::to_string(bits); }

std::pair<std::vector<Prefix>, Error> parsePrefixes(const std::vector<std::string>& list) {
  std::vector<Prefix> out;
  for (const auto& raw : list) {
    std::string_view s = trimSpace(raw);
    if (s.empty()) continue;
    // Each entry is trimmed and empty entries are skipped. The first malformed entry fails the
    // whole list.
    auto slash = s.find('/');
    ip::address a;
    if (slash != std::string_view::npos) {
      int bits;
      if (parseAddr(s.substr(0, slash), a) && parseBits(s.substr(slash + 1), a.is_v4() ? 32 : 128, bits)) {
        out.push_back(Prefix{maskAddress(a, bits), bits});
        continue;
      }
    } else if (parseAddr(s, a)) {
      // A bare address is unmapped and becomes a single-address prefix of /32 or /128.
      a = unmapAddress(a);
      out.push_back(Prefix{a, a.is_v4() ? 32 : 128});
      continue;
    }
    return {{}, errorf("%q is neither a CIDR nor an IP address", s)};
  }
  return {std::move(out), Error()};
}

std::vector<Prefix> mustPrefixes(const std::vector<std::string>& list) {
  auto [out, err] = parsePrefixes(list);
  if (err) {
    // The built-in list is fixed in the program, so a parse failure here ends the process.
    std::fprintf(stderr, "built-in prefix list: %s\n", err.message().c_str());
    std::abort();
  }
  return out;
}

ip::address normalizeAddress(const ip::address& a) {
  ip::address u = unmapAddress(a);
  if (u.is_v6() && u.to_v6().scope_id() != 0) return ip::address_v6(u.to_v6().to_bytes());
  return u;
}

const std::vector<Prefix>& builtinDenyPrefixes() {
  // The list is parsed once, on first use.
  static const std::vector<Prefix> list = mustPrefixes({
      "0.0.0.0/8",       "10.0.0.0/8",      "100.64.0.0/10",   "127.0.0.0/8",   "169.254.0.0/16",
      "172.16.0.0/12",   "192.0.0.0/24",    "192.0.2.0/24",    "192.88.99.0/24", "192.168.0.0/16",
      "198.18.0.0/15",   "198.51.100.0/24", "203.0.113.0/24",  "224.0.0.0/4",   "240.0.0.0/4",
      "::/128",          "::1/128",
      // IPv4-compatible (::a.b.c.d, deprecated), IPv4-mapped (checked as IPv4 once unmapped; the
      // entry guards any path that sees the raw form) and IPv4-translated addresses: ways of
      // writing IPv4 destinations, 127.0.0.1 among them, that the IPv4 entries would not see.
      "::/96",           "::ffff:0:0/96",   "::ffff:0:0:0/96",
      "64:ff9b::/96",    "64:ff9b:1::/48", "100::/64",
      "2001::/32",       "2001:db8::/32",   "2002::/16",       "fc00::/7",      "fe80::/10",
      "fec0::/10",       "ff00::/8",
  });
  return list;
}

// ---- rate-limited log entries --------------------------------------------------------------

bool logLimiter::allow(uint64_t* heldBack) { return allowAt(std::chrono::steady_clock::now(), heldBack); }

bool logLimiter::allowAt(SteadyTime now, uint64_t* heldBack) {
  std::lock_guard<std::mutex> l(mu_);
  // A window lasts period_ from its first entry. Once that has passed, the next call opens a new
  // window and the count restarts.
  if (!windowStart_ || now - *windowStart_ >= period_) {
    windowStart_ = now;
    written_ = 0;
  }
  // After burst_ entries have been written in a window, later entries are refused and counted in
  // held_.
  if (written_ >= burst_) {
    held_++;
    return false;
  }
  written_++;
  // The first entry allowed after refusals reports how many were held back, then the count starts
  // over. With a burst of 3, the fourth and fifth calls of a window are refused and the first call
  // of the next window gets heldBack = 2. The count is cleared even when heldBack is null.
  if (heldBack) *heldBack = held_;
  held_ = 0;
  return true;
}

// ---- ports ---------------------------------------------------------------------------------

namespace {

bool parsePortNumber(std::string_view s, uint16_t& out) {
  // At most five digits and no more than 65535. Leading zeros pass, so "00080" is 80, and 0 is
  // accepted here because checkPort refuses it.
  if (s.empty() || s.size() > 5) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint32_t(c - '0');
  }
  if (v > 65535) return false;
  out = uint16_t(v);
  return true;
}

}  // namespace

std::pair<std::vector<portRange>, Error> parsePorts(std::string_view text) {
  std::vector<portRange> out;
  // Entries are comma separated and trimmed, and each is a port or a lo-hi range. Empty entries
  // are skipped, so "" gives an empty list. "25, 8000-8100" gives 25-25 and 8000-8100, while
  // "90-80" fails because hi < lo.
  while (true) {
    size_t comma = text.find(',');
    std::string_view entry = trimSpace(text.substr(0, comma));
    if (!entry.empty()) {
      size_t dash = entry.find('-');
      portRange r;
      // With no dash in the entry, entry.substr(0, npos) is the whole entry.
      if (!parsePortNumber(trimSpace(entry.substr(0, dash)), r.lo)) return {{}, errorf("bad port %q", entry)};
      r.hi = r.lo;
      if (dash != std::string_view::npos) {
        if (!parsePortNumber(trimSpace(entry.substr(dash + 1)), r.hi) || r.hi < r.lo)
          return {{}, errorf("bad port range %q", entry)};
      }
      out.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    text = text.substr(comma + 1);
  }
  return {std::move(out), Error()};
}

// ---- errors --------------------------------------------------------------------------------

const Error& errEgressDenied() {
  static const Error e = newError("egress denied");
  return e;
}

const Error& errNoUsableAddress() {
  static const Error e = newError("no usable address");
  return e;
}

namespace {

std::string systemMessage(const boost::system::error_code& ec) {
  std::string m = ec.message();
  // The first letter is lowered unless the second is also a capital, so "Connection refused"
  // becomes "connection refused" while an acronym keeps its case.
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z')) m[0] = char(m[0] - 'A' + 'a');
  return m;
}

class streamTimeout final : public ErrorBase {
 public:
  std::string message() const override { return "i/o timeout"; }
  bool timeout() const override { return true; }
};

}  // namespace

netError::netError(std::string op, std::string addr, boost::system::error_code ec) : code(ec) {
  text_ = std::move(op);
  if (!addr.empty()) text_ += " " + addr;
  text_ += ": " + systemMessage(ec);
}

// Only the system's timed-out code counts as a time-out here; the stream's own deadline failures
// return errStreamTimeout instead.
bool netError::timeout() const { return code == asio::error::timed_out; }

resolveError::resolveError(std::string host, Error cause) : WrappingError(std::move(cause)) {
  // Reads as: resolving "name": cause. The cause is kept for unwrapping.
  text_ = strf("resolving %q: %v", host, cause_);
}

const Error& errStreamEOF() {
  static const Error e = newError("EOF");
  return e;
}

const Error& errStreamClosed() {
  static const Error e = newError("io: read/write on closed pipe");
  return e;
}

const Error& errStreamTimeout() {
  static const Error e = makeError<streamTimeout>();
  return e;
}

std::string joinHostPort(const ip::address& a, uint16_t port) {
  // IPv6 addresses get brackets so the port's colon stays apart, as in [::1]:443.
  if (a.is_v6()) return strf("[%s]:%d", a.to_string(), port);
  return strf("%s:%d", a.to_string(), port);
}

// ---- TCP streams ---------------------------------------------------------------------------

namespace {

// Starts one socket operation while holding mu, so that it never overlaps a cancel or close.
// The operation may complete, and the awaiting coroutine resume and drop the stream (and this
// initiation with it), on another executor thread before this one has left mu: a reference
// to the stream (keep) on this thread's stack holds mu until it has.
template <class Signature, class Init>
auto lockedOp(std::shared_ptr<void> keep, std::mutex& mu, Init init) {
  auto token = asio::as_tuple(use_awaitable);
  return asio::async_initiate<decltype(token), Signature>(
      [keep = std::move(keep), &mu, init = std::move(init)](auto handler) mutable {
        // hold is declared before the lock, so it is destroyed after the lock. mu is therefore
        // released before this may drop the last reference to the stream that owns mu.
        std::shared_ptr<void> hold = keep;
        std::lock_guard<std::mutex> l(mu);
        init(std::move(handler));
      },
      token);
}

// A missing deadline never passes.
bool passed(const std::optional<SteadyTime>& t) { return t && *t <= std::chrono::steady_clock::now(); }

}  // namespace

tcpStream::tcpStream(tcp::socket sock) : sock_(std::move(sock)) {
  boost::system::error_code ec;
  // On a socket with no peer the lookup fails and remote_ stays empty.
  remoteEp_ = sock_.remote_endpoint(ec);
  if (!ec) remote_ = joinHostPort(remoteEp_.address(), remoteEp_.port());
  sock_.set_option(tcp::no_delay(true), ec);
}

tcpStream::~tcpStream() {
  read_.timer.cancel();
  write_.timer.cancel();
}

awaitable<std::pair<std::shared_ptr<tcpStream>, Error>> tcpStream::connect(asio::any_io_executor ex, Context ctx,
                                                                           tcp::endpoint ep,
                                                                           const controlFunc& control) {
  std::string addr = joinHostPort(ep.address(), ep.port());
  auto st = std::make_shared<tcpStream>(tcp::socket(ex));
  st->remoteEp_ = ep;
  st->remote_ = addr;
  {
    // The socket is opened under mu, like every other operation on it.
    std::lock_guard<std::mutex> l(st->mu_);
    boost::system::error_code ec;
    st->sock_.open(ep.protocol(), ec);
    if (ec) co_return std::pair{nullptr, makeError<netError>("dial tcp", addr, ec)};
  }
  // control sees the open descriptor before the connect and can veto the dial; the policy uses it
  // to check the destination once more.
  if (control) {
    if (Error err = control(ep.address().is_v4() ? "tcp4" : "tcp6", addr, st->sock_.native_handle())) {
      st->close();
      co_return std::pair{nullptr, err};
    }
  }
  std::weak_ptr<tcpStream> weak = st;
  // The reference is weak, so the callback neither keeps the stream alive nor acts on a freed one.
  // When ctx ends, it cancels the socket, which aborts the connect.
  uint64_t id = ctx.onDone([weak] {
    if (auto s = weak.lock()) {
      std::lock_guard<std::mutex> l(s->mu_);
      boost::system::error_code ignored;
      s->sock_.cancel(ignored);
    }
  });
  auto [ec] = co_await lockedOp<void(boost::system::error_code)>(st, st->mu_, [&](auto handler) {
    // This check runs under mu after the callback is registered, so a ctx that ended in between
    // does not leave the connect running with nothing to cancel it. The posted completion takes
    // the same path as a cancelled connect.
    if (ctx.done()) {
      asio::post(st->sock_.get_executor(), [h = std::move(handler)]() mutable { std::move(h)(asio::error::operation_aborted); });
      return;
    }
    st->sock_.async_connect(ep, std::move(handler));
  });
  if (id) ctx.removeOnDone(id);
  // When ctx has ended, its error is reported, wrapped with the address, in place of the socket's
  // aborted code.
  if (ec || ctx.done()) {
    st->close();
    if (ctx.done()) co_return std::pair{nullptr, errorf("dial tcp %s: %w", addr, ctx.err())};
    co_return std::pair{nullptr, makeError<netError>("dial tcp", addr, ec)};
  }
  boost::system::error_code ignored;
  st->sock_.set_option(tcp::no_delay(true), ignored);
  co_return std::pair{st, Error()};
}

Error tcpStream::rebind(const asio::any_io_executor& ex) {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return errStreamClosed();
  // There is nothing to do when the socket already runs on ex.
  if (sock_.get_executor() == ex) return Error();
  boost::system::error_code ec;
  const tcp::endpoint local = sock_.local_endpoint(ec);
  if (ec) return makeError<netError>("rebind tcp", remote_, ec);
  // Taken out of the old context's reactor, then registered with the new one.
  const int fd = sock_.release(ec);
  if (ec) return makeError<netError>("rebind tcp", remote_, ec);
  sock_ = tcp::socket(ex);
  sock_.assign(local.protocol(), fd, ec);
  // When assigning fails, the descriptor belongs to no socket, so it is closed here and the stream
  // is marked closed.
  if (ec) {
    ::close(fd);
    closed_ = true;
    return makeError<netError>("rebind tcp", remote_, ec);
  }
  return Error();
}

awaitable<ioResult> tcpStream::read(std::span<uint8_t> buf) {
  // An empty buffer returns at once, with no bytes and no error.
  if (buf.empty()) co_return ioResult{};
  for (;;) {
    Error early;
    // keep is dropped once the operation has started, so an idle read does not keep the stream
    // alive.
    auto keep = weak_from_this().lock();  // held only while the operation starts
    auto [ec, n] = co_await lockedOp<void(boost::system::error_code, size_t)>(std::move(keep), mu_, [&](auto handler) {
      // The closed and passed-deadline checks are made under mu. The completion is posted rather
      // than called, so the coroutine resumes as it would after a real read and then returns
      // early.
      if (closed_) early = errStreamClosed();
      else if (passed(read_.at)) early = errStreamTimeout();
      if (early) {
        asio::post(sock_.get_executor(), [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code(), 0); });
        return;
      }
      sock_.async_read_some(asio::buffer(buf.data(), buf.size()), std::move(handler));
    });
    if (early) co_return ioResult{0, early};
    // Any bytes read are returned without an error, even when ec is also set.
    if (n > 0) co_return ioResult{n, Error()};
    if (ec == asio::error::eof) co_return ioResult{0, errStreamEOF()};
    if (ec == asio::error::operation_aborted) {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) co_return ioResult{0, errStreamClosed()};
      if (passed(read_.at)) co_return ioResult{0, errStreamTimeout()};
      continue;  // woken by a cancel meant for the other direction, or a changed deadline
    }
    if (ec) co_return ioResult{0, makeError<netError>("read tcp", remote_, ec)};
  }
}

awaitable<Error> tcpStream::write(std::span<const uint8_t> data) {
  size_t done = 0;
  // async_write_some may write only part of the data. done tracks the bytes sent, and the loop
  // carries on from there until everything is written.
  while (done < data.size()) {
    Error early;
    auto keep = weak_from_this().lock();  // held only while the operation starts
    auto [ec, n] = co_await lockedOp<void(boost::system::error_code, size_t)>(std::move(keep), mu_, [&](auto handler) {
      if (closed_) early = errStreamClosed();
      else if (passed(write_.at)) early = errStreamTimeout();
      if (early) {
        asio::post(sock_.get_executor(), [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code(), 0); });
        return;
      }
      sock_.async_write_some(asio::buffer(data.data() + done, data.size() - done), std::move(handler));
    });
    if (early) co_return early;
    // Bytes written before an abort still count, so a retry resumes after them.
    done += n;
    if (ec == asio::error::operation_aborted) {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) co_return errStreamClosed();
      if (passed(write_.at)) co_return errStreamTimeout();
      continue;
    }
    if (ec) co_return makeError<netError>("write tcp", remote_, ec);
  }
  co_return Error();
}

void tcpStream::close() {
  std::lock_guard<std::mutex> l(mu_);
  // Calling close twice does no harm. Under mu, the timers are cancelled and the socket is shut
  // down and closed, which aborts pending operations; those then see closed_ and return
  // errStreamClosed.
  if (closed_) return;
  closed_ = true;
  read_.timer.cancel();
  write_.timer.cancel();
  boost::system::error_code ignored;
  sock_.shutdown(tcp::socket::shutdown_both, ignored);
  sock_.close(ignored);
}

void tcpStream::setDeadlineLocked(deadlineSlot& slot, std::optional<SteadyTime> t) {
  slot.at = t;
  // A missing deadline, or a closed stream, only cancels the slot's timer.
  if (!t || closed_) {
    slot.timer.cancel();
    return;
  }
  // A deadline that has already passed cancels the socket now, and the aborted operation rechecks
  // and returns errStreamTimeout. The cancel reaches both directions; the other direction finds
  // its deadline not passed and retries.
  if (passed(t)) {
    boost::system::error_code ignored;
    sock_.cancel(ignored);
    return;
  }
  armLocked(slot);
}

void tcpStream::armLocked(deadlineSlot& slot) {
  std::weak_ptr<tcpStream> weak = weak_from_this();
  // The slot is named by a member pointer and the stream is held by a weak reference, so a timer
  // that fires after the stream is gone does nothing.
  deadlineSlot tcpStream::*which = &slot == &read_ ? &tcpStream::read_ : &tcpStream::write_;
  slot.timer.arm(*slot.at, [weak, which](uint64_t gen) {
    if (auto s = weak.lock()) s->onDeadlineTimer(which, gen);
  });
}

void tcpStream::onDeadlineTimer(deadlineSlot tcpStream::*which, uint64_t gen) {
  std::lock_guard<std::mutex> l(mu_);
  deadlineSlot& slot = this->*which;
  // Does nothing when the stream is closed, when timer.take(gen) refuses this generation, or when
  // the deadline was cleared.
  if (closed_ || !slot.timer.take(gen) || !slot.at) return;
  if (passed(slot.at)) {
    boost::system::error_code ignored;
    sock_.cancel(ignored);
    return;
  }
  armLocked(slot);  // the deadline moved later while this timer waited
}

void tcpStream::setReadDeadline(std::optional<SteadyTime> t) {
  std::lock_guard<std::mutex> l(mu_);
  setDeadlineLocked(read_, t);
}

void tcpStream::setWriteDeadline(std::optional<SteadyTime> t) {
  std::lock_guard<std::mutex> l(mu_);
  setDeadlineLocked(write_, t);
}

// ---- resolver and interface addresses -------------------------------------------------------

namespace {

class sysResolver final : public hostResolver {
 public:
  explicit sysResolver(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  awaitable<std::pair<std::vector<ip::address>, Error>> LookupNetIP(Context ctx, std::string network,
                                                                     std::string host) override {
    struct state {
      explicit state(asio::any_io_executor ex) : res(ex) {}
      tcp::resolver res;
      Notify done;
      boost::system::error_code ec;
      std::vector<ip::address> out;
    };
    auto st = std::make_shared<state>(ex_);
    // Duplicate addresses are dropped and the first appearance is kept, so the order stays the
    // resolver's.
    auto handler = [st](boost::system::error_code ec, tcp::resolver::results_type results) {
      st->ec = ec;
      for (const auto& r : results) {
        ip::address a = r.endpoint().address();
        if (std::find(st->out.begin(), st->out.end(), a) == st->out.end()) st->out.push_back(a);
      }
      st->done.fire();
    };
    // Port "0" is passed as a numeric service, so only the host name is looked up.
    auto flags = tcp::resolver::numeric_service;
    // "ip4" and "ip6" limit the lookup to one family; any other network asks for both.
    if (network == "ip4") st->res.async_resolve(tcp::v4(), host, "0", flags, handler);
    else if (network == "ip6") st->res.async_resolve(tcp::v6(), host, "0", flags, handler);
    else st->res.async_resolve(host, "0", flags, handler);
    // When ctx ends first, ctx.err is returned. The handler still holds st, so the resolver and
    // its results last until the lookup completes.
    if (!co_await st->done.wait(ctx)) {
      co_return std::pair{std::vector<ip::address>{}, ctx.err()};
    }
    if (st->ec) co_return std::pair{std::vector<ip::address>{}, errorf("lookup %s: %s", host, systemMessage(st->ec))};
    // A lookup that succeeds with no addresses is reported as "no such host".
    if (st->out.empty()) co_return std::pair{std::vector<ip::address>{}, errorf("lookup %s: no such host", host)};
    co_return std::pair{std::move(st->out), Error()};
  }

 private:
  asio::any_io_executor ex_;
};

}  // namespace

std::shared_ptr<hostResolver> systemResolver(asio::any_io_executor ex) {
  return std::make_shared<sysResolver>(std::move(ex));
}

std::pair<std::vector<ip::address>, Error> systemInterfaceAddrs() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return {{}, errorf("getifaddrs: %s", systemMessage(boost::system::error_code(errno, boost::system::system_category())))};
  }
  std::vector<ip::address> out;
  // Only IPv4 and IPv6 interface addresses are kept, and entries without an address are skipped.
  // IPv6 scope ids are not copied.
  for (auto* p = list; p; p = p->ifa_next) {
    if (!p->ifa_addr) continue;
    if (p->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(p->ifa_addr);
      ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      out.push_back(ip::address_v4(b));
    } else if (p->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(p->ifa_addr);
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      out.push_back(ip::address_v6(b));
    }
  }
  // The list is freed only after copying; out holds address values of its own.
  freeifaddrs(list);
  return {std::move(out), Error()};
}

// ---- the policy ----------------------------------------------------------------------------

egressPolicy::egressPolicy() {
  // Used by dialAddrs for each attempt. The address must be a literal IP and port as joinHostPort
  // writes them, brackets allowed; a name or a bad port fails with "bad address" before any socket
  // is opened.
  dialContext = [this](Context ctx, std::string network, std::string address)
      -> awaitable<std::pair<std::shared_ptr<tcpStream>, Error>> {
    boost::system::error_code ec;
    tcp::endpoint ep;
    auto colon = address.rfind(':');
    if (colon != std::string::npos) {
      std::string host = address.substr(0, colon);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      ip::address a = ip::make_address(host, ec);
      uint16_t port = 0;
      if (!ec && parsePortNumber(std::string_view(address).substr(colon + 1), port)) ep = tcp::endpoint(a, port);
      else ec = asio::error::invalid_argument;
    } else {
      ec = asio::error::invalid_argument;
    }
    if (ec) co_return std::pair{std::shared_ptr<tcpStream>(), errorf("dial %s %s: bad address", network, address)};
    // The control hook runs egressPolicy::control on the descriptor, so the policy is checked
    // again just before the connect.
    co_return co_await tcpStream::connect(co_await asio::this_coro::executor, ctx, ep, [this](const std::string& n, const std::string& a, int fd) {
      return control(n, a, fd);
    });
  };
}

Error egressPolicy::checkIP(const ip::address& raw) const {
  ip::address a = normalizeAddress(raw);
  if (allowLoopback && a.is_loopback()) return Error();
  // own is read atomically; a missing set skips the own-address check.
  auto set = own.load();
  if (set && set->count(a)) return errorf("%w: %s is an address of this machine", errEgressDenied(), a.to_string());
  // The checks run in order, own addresses then built-in prefixes then the deny list, and the
  // error names the first match.
  for (const auto& p : builtinDenyPrefixes()) {
    if (p.contains(a)) return errorf("%w: %s is in %s", errEgressDenied(), a.to_string(), p.String());
  }
  for (const auto& p : extraDeny) {
    if (p.contains(a)) return errorf("%w: %s is in the deny list (%s)", errEgressDenied(), a.to_string(), p.String());
  }
  return Error();
}

Error egressPolicy::checkPort(uint16_t port) const {
  // Deny ranges win over allow ranges, and an empty allow list allows every port that is not
  // denied. With denyPorts {25} and allowPorts {80, 443}, ports 25 and 8080 are refused and 443
  // passes; with no allowPorts, 8080 passes.
  if (port == 0) return errorf("%w: port 0", errEgressDenied());
  for (const auto& r : denyPorts) {
    if (r.contains(port)) return errorf("%w: port %d is denied", errEgressDenied(), port);
  }
  if (allowPorts.empty()) return Error();
  for (const auto& r : allowPorts) {
    if (r.contains(port)) return Error();
  }
  return errorf("%w: port %d is not in the allowed ports", errEgressDenied(), port);
}

bool egressPolicy::familyOK(const ip::address& a) const {
  // "4" keeps only IPv4 and "6" only IPv6 that is not IPv4-mapped; any other value keeps every
  // address.
  if (family == "4") return a.is_v4();
  if (family == "6") return a.is_v6() && !a.to_v6().is_v4_mapped();
  return true;
}

Error egressPolicy::control(const std::string& network, const std::string& address, int fd) const {
  auto colon = address.rfind(':');
  ip::address a;
  uint16_t port = 0;
  bool ok = false;
  if (colon != std::string::npos) {
    std::string host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    // Any zone is cut off before parsing. An unparsable address or port counts as a denial, so the
    // connect does not go ahead to an address the policy could not read.
    std::string zoneless = host.substr(0, host.find('%'));
    a = ip::make_address(zoneless, ec);
    ok = !ec && !zoneless.empty() && parsePortNumber(std::string_view(address).substr(colon + 1), port);
  }
  if (!ok) return errorf("%w: unparsable address %q", errEgressDenied(), address);
  if (Error err = checkIP(a)) return err;
  return checkPort(port);
}

Error egressPolicy::refreshOwn() {
  // Without a source, the own set stays as it was.
  if (!interfaceAddrs) return newError("no interface address source");
  auto [list, err] = interfaceAddrs();
  if (err) return err;
  auto set = std::make_shared<addrSet>();
  // Addresses are normalized so that checkIP's lookups, which are also normalized, find them. The
  // set is swapped in whole, so readers see either the old list or the new one, and on error the
  // old set stays.
  for (const auto& a : list) set->insert(normalizeAddress(a));
  own.store(std::move(set));
  return Error();
}

awaitable<void> egressPolicy::runOwnRefresh(Context ctx, std::function<void(const Error&)> onError, Duration period) {
  // sleepCtx returns false once ctx ends. The first refresh is the one made when the policy is
  // built, so this loop refreshes only after each period.
  while (co_await sleepCtx(ctx, period)) {
    if (Error err = refreshOwn(); err && onError) onError(err);
  }
}

awaitable<std::pair<std::vector<ip::address>, Error>> egressPolicy::resolve(Context ctx, std::string host,
                                                                           uint16_t port) {
  using result = std::pair<std::vector<ip::address>, Error>;
  // A refused port fails before any lookup is made.
  if (Error err = checkPort(port)) co_return result{{}, err};
  // Brackets are trimmed from both ends, so "[::1]" becomes ::1.
  std::string_view h = host;
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  // Nothing is left of a host made only of brackets: never hand an empty name to the resolver.
  if (h.empty()) co_return result{{}, makeError<resolveError>(host, newError("empty host"))};

  std::vector<ip::address> candidates;
  ip::address literal;
  std::string bare(h);
  std::string zoneless = bare.substr(0, bare.find('%'));
  boost::system::error_code ec;
  literal = ip::make_address(zoneless, ec);
  // Text with a zone is taken as a literal only when it is IPv6. Any other text with a zone, and
  // every name, goes to the resolver.
  if (!ec && !zoneless.empty() && (zoneless.size() == bare.size() || literal.is_v6())) {
    candidates.push_back(normalizeAddress(literal));
  } else {
    // The lookup gets at most 5 s within ctx, and lookupCtx is cancelled afterwards to release it.
    Context lookupCtx = Context::withTimeout(ctx, 5s);
    auto [addrs, err] = co_await resolver->LookupNetIP(lookupCtx, "ip", bare);
    lookupCtx.cancel();
    if (err) co_return result{{}, makeError<resolveError>(host, err)};
    candidates = std::move(addrs);
  }

  std::vector<ip::address> kept;
  Error firstRefusal;
  // Candidates of the wrong family are dropped quietly. Refused candidates are remembered, and the
  // first refusal becomes the error when nothing is left.
  for (const auto& raw : candidates) {
    ip::address a = normalizeAddress(raw);
    if (!familyOK(a)) continue;
    if (Error err = checkIP(a)) {
      if (!firstRefusal) firstRefusal = err;
      continue;
    }
    kept.push_back(a);
  }
  if (!kept.empty()) {
    // IPv6 addresses go first, and the order within each family is kept.
    std::stable_partition(kept.begin(), kept.end(), [](const ip::address& a) { return a.is_v6(); });
    co_return result{std::move(kept), Error()};
  }
  // For example, with family "4" and a name that resolves only to IPv6, nothing is refused, so the
  // error is errNoUsableAddress with "no IPv4 address".
  if (firstRefusal) co_return result{{}, firstRefusal};
  const char* fam = family == "4" ? "IPv4" : family == "6" ? "IPv6" : "IP";
  co_return result{{}, errorf("%w: no %s address for %q", errNoUsableAddress(), fam, host)};
}

awaitable<std::pair<std::shared_ptr<tcpStream>, Error>> egressPolicy::dial(Context ctx, std::string host,
                                                                           uint16_t port, Duration timeout) {
  auto [addrs, err] = co_await resolve(ctx, host, port);
  if (err) co_return std::pair{std::shared_ptr<tcpStream>(), err};
  co_return co_await dialAddrs(ctx, std::move(addrs), port, timeout);
}

awaitable<std::pair<std::shared_ptr<tcpStream>, Error>> egressPolicy::dialAddrs(Context ctx,
                                                                                std::vector<ip::address> addrs,
                                                                                uint16_t port, Duration timeout) {
  // One time-out covers all the attempts together, not each attempt on its own.
  Context limited = Context::withTimeout(ctx, timeout);
  // This error is returned when addrs is empty.
  Error last = errorf("%w: no address to dial", errNoUsableAddress());
  for (const auto& a : addrs) {
    auto [conn, err] = co_await dialContext(limited, "tcp", joinHostPort(a, port));
    if (!err) {
      limited.cancel();
      co_return std::pair{conn, Error()};
    }
    last = err;
    // An egress denial from control, or the time-out, stops the attempts. Any other failure moves
    // on to the next address, and the last error is returned.
    if (limited.done() || is(err, errEgressDenied())) break;
  }
  limited.cancel();
  co_return std::pair{std::shared_ptr<tcpStream>(), last};
}

// ---- the engine's policy --------------------------------------------------------------------

std::pair<std::shared_ptr<egressPolicy>, Error> App::newEgressPolicy() {
  using result = std::pair<std::shared_ptr<egressPolicy>, Error>;
  auto p = std::make_shared<egressPolicy>();
  std::string fam(trimSpace(ProxyFamily));
  // An empty or blank family means "any".
  if (fam.empty()) fam = "any";
  if (fam != "any" && fam != "4" && fam != "6") return result{nullptr, errorf("proxy family %q: want any, 4 or 6", ProxyFamily)};
  p->family = fam;

  auto [deny, derr] = parsePrefixes(ProxyDenyNets);
  if (derr) return result{nullptr, errorf("proxy deny list: %w", derr)};
  p->extraDeny = std::move(deny);

  // "none" turns port denial off, an empty setting denies port 25 by default, and any other text
  // is parsed as the deny list.
  if (ProxyDenyPorts != "none") {
    auto [ports, perr] = parsePorts(ProxyDenyPorts.empty() ? std::string_view("25") : std::string_view(ProxyDenyPorts));
    if (perr) return result{nullptr, errorf("proxy denied ports: %w", perr)};
    p->denyPorts = std::move(ports);
  }
  auto [allow, aerr] = parsePorts(ProxyAllowPorts);
  if (aerr) return result{nullptr, errorf("proxy allowed ports: %w", aerr)};
  p->allowPorts = std::move(allow);

  p->allowLoopback = proxyAllowLoopback;
  // A resolver set on the engine is used in place of the system resolver.
  p->resolver = proxyResolver ? proxyResolver : systemResolver(executor());
  p->interfaceAddrs = systemInterfaceAddrs;
  // The own-address list must load once, or no policy is built.
  if (Error err = p->refreshOwn()) return result{nullptr, errorf("listing own addresses: %w", err)};
  return result{std::move(p), Error()};
}

std::pair<std::shared_ptr<egressPolicy>, Error> App::egress() {
  using result = std::pair<std::shared_ptr<egressPolicy>, Error>;
  // The engine lock comes before egressMu: read the run state first.
  bool live = isRunning();
  Context runCtx = engineContext();
  std::lock_guard<std::mutex> l(egressMu);
  // The first policy built is cached and returned on every later call, before the run state is
  // looked at.
  if (egr) return result{egr, Error()};
  // A new policy is built only while the engine runs and its run context is live.
  if (!live || runCtx.done()) return result{nullptr, newError("app is not running")};
  auto [p, err] = newEgressPolicy();
  if (err) return result{nullptr, err};
  egr = p;
  if (p->allowLoopback)
    warn("proxy: loopback destinations are allowed (-proxy-allow-loopback): remote clients can reach this host's own "
         "loopback services (127.0.0.0/8, ::1) through the proxy; use it for local demos and tests only");
  // The refresh task runs until the engine's run context ends.
  spawnTask([](App* self, std::shared_ptr<egressPolicy> p, Context ctx) -> awaitable<void> {
    co_await p->runOwnRefresh(ctx, [self](const Error& err) { self->warn("proxy: refreshing own addresses: %v", err); });
  }(this, p, runCtx));
  return result{std::move(p), Error()};
}

void App::resetEgress() {
  std::lock_guard<std::mutex> l(egressMu);
  // The next egress call then builds a new policy from the current settings.
  egr.reset();
}

}  // namespace vc
