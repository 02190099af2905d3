// Destination policy for proxy streams, the TCP connections it makes, and the reader of
// address prefix lists shared with the ICE candidate filter.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/errors.h"
#include "base/sync.h"

namespace vc {

// ---- prefix lists ----------------------------------------------------------------------------

// An IP network: an address with every bit beyond the prefix length cleared.
struct Prefix {
  boost::asio::ip::address addr;
  int bits = 0;

  // True when a has the same family and agrees with the network in the first bits.
  bool contains(const boost::asio::ip::address& a) const;
  std::string String() const;  // "10.0.0.0/8", "2001:db8::1/128"
  friend bool operator==(const Prefix& x, const Prefix& y) { return x.addr == y.addr && x.bits == y.bits; }
};

// Reads a list of networks: each entry trimmed, blank entries skipped, a CIDR prefix reduced to
// its network or a single address as a full-length prefix (IPv4-mapped IPv6 addresses become
// IPv4). Fails on the first entry that is neither; no partial list is returned.
std::pair<std::vector<Prefix>, Error> parsePrefixes(const std::vector<std::string>& list);

// parsePrefixes for lists built into the program: a malformed entry ends the process.
std::vector<Prefix> mustPrefixes(const std::vector<std::string>& list);

// An IPv4-mapped IPv6 address as its IPv4 address; any other address unchanged.
boost::asio::ip::address unmapAddress(const boost::asio::ip::address& a);

// The form every check works on: unmapped, without a zone.
boost::asio::ip::address normalizeAddress(const boost::asio::ip::address& a);

// Special-purpose and private networks no proxy stream may reach, in the order checked.
const std::vector<Prefix>& builtinDenyPrefixes();

// ---- ports -----------------------------------------------------------------------------------

struct portRange {
  uint16_t lo = 0;
  uint16_t hi = 0;
  bool contains(uint16_t p) const { return lo <= p && p <= hi; }
  friend bool operator==(const portRange& a, const portRange& b) { return a.lo == b.lo && a.hi == b.hi; }
};

// "25", "80, 443", "8000-8100": comma-separated ports and inclusive ranges; blank entries skipped.
std::pair<std::vector<portRange>, Error> parsePorts(std::string_view text);

// ---- errors ----------------------------------------------------------------------------------

// Wrapped by every refusal of the policy.
const Error& errEgressDenied();
// Wrapped when a host has no address of the wanted family.
const Error& errNoUsableAddress();

// A failed socket operation: "<op> <address>: <system message>". code is the system error.
class netError final : public ErrorBase {
 public:
  netError(std::string op, std::string addr, boost::system::error_code ec);
  std::string message() const override { return text_; }
  bool timeout() const override;
  const boost::system::error_code code;

 private:
  std::string text_;
};

// A failed name lookup: "resolving \"<host>\": <cause>".
class resolveError final : public WrappingError {
 public:
  resolveError(std::string host, Error cause);
  std::string message() const override { return text_; }
  bool timeout() const override { return cause_.timeout(); }

 private:
  std::string text_;
};

// ---- byte streams ----------------------------------------------------------------------------

// The end of a stream ("EOF"); a read or write after close() ("io: read/write on closed pipe");
// a passed deadline ("i/o timeout", a time-out).
const Error& errStreamEOF();
const Error& errStreamClosed();
const Error& errStreamTimeout();

// The address a connection reports for its peer: a network name and a text.
struct netAddr {
  std::string network;  // "tcp", "proxy", ...
  std::string text;     // "127.0.0.1:8080", "[::1]:80", "proxy-stream"
  std::string String() const { return text; }
};

struct ioResult {
  size_t n = 0;
  Error err;  // errStreamEOF() at the end of the stream
};

// A byte stream with deadlines: a detached data channel, a TCP connection, or a wrapper of one.
// Safe for one reader and one writer at a time, and close() and the deadline setters from
// anywhere.
class streamIO {
 public:
  virtual ~streamIO() = default;
  // Waits for at least one byte (a data channel delivers one message, or the part of it that
  // fits buf; the rest comes with the next read), the end of the stream, the read deadline
  // or close().
  virtual awaitable<ioResult> read(std::span<uint8_t> buf) = 0;
  // Writes all of data (a data channel: as one message), bounded by the write deadline.
  virtual awaitable<Error> write(std::span<const uint8_t> data) = 0;
  // Ends the stream; pending and later operations end with errStreamClosed().
  virtual void close() = 0;
  // An absent value removes the deadline. A passed deadline ends pending operations at once.
  virtual void setReadDeadline(std::optional<SteadyTime> t) = 0;
  virtual void setWriteDeadline(std::optional<SteadyTime> t) = 0;
  void setDeadline(std::optional<SteadyTime> t) {
    setReadDeadline(t);
    setWriteDeadline(t);
  }
  virtual netAddr remoteAddr() const = 0;
};

// Hook run on every outgoing socket after it is created and before it connects: the network
// ("tcp4", "tcp6"), the address being connected to ("1.2.3.4:80", "[2001:db8::1]:443") and the
// socket's descriptor. An error aborts the attempt before any packet is sent.
using controlFunc = std::function<Error(const std::string& network, const std::string& address, int fd)>;

// A TCP connection as a streamIO.
class tcpStream final : public streamIO, public std::enable_shared_from_this<tcpStream> {
 public:
  explicit tcpStream(boost::asio::ip::tcp::socket sock);
  ~tcpStream() override;

  // Connects to ep (the attempt ends with ctx; a deadline of ctx reports a time-out), running
  // control between creating the socket and connecting it.
  static awaitable<std::pair<std::shared_ptr<tcpStream>, Error>> connect(asio::any_io_executor ex, Context ctx,
                                                                         boost::asio::ip::tcp::endpoint ep,
                                                                         const controlFunc& control = {});

  // Moves the socket's I/O to ex (the thread that will serve it: its readiness is waited for
  // there, and its completions start there). Only while no read or write is under way.
  Error rebind(const asio::any_io_executor& ex);

  awaitable<ioResult> read(std::span<uint8_t> buf) override;
  awaitable<Error> write(std::span<const uint8_t> data) override;
  void close() override;
  void setReadDeadline(std::optional<SteadyTime> t) override;
  void setWriteDeadline(std::optional<SteadyTime> t) override;
  netAddr remoteAddr() const override { return {"tcp", remote_}; }
  boost::asio::ip::tcp::endpoint remoteEndpoint() const { return remoteEp_; }

 private:
  // One deadline and the timer that watches it (kept while the deadline only moves later).
  struct deadlineSlot {
    std::optional<SteadyTime> at;
    detail::DeadlineTimer timer;
  };
  void setDeadlineLocked(deadlineSlot& slot, std::optional<SteadyTime> t);
  void armLocked(deadlineSlot& slot);
  void onDeadlineTimer(deadlineSlot tcpStream::*which, uint64_t gen);

  mutable std::mutex mu_;  // held while an operation is started and while cancelling or closing
  boost::asio::ip::tcp::socket sock_;
  boost::asio::ip::tcp::endpoint remoteEp_;
  std::string remote_;
  bool closed_ = false;
  deadlineSlot read_, write_;
};

// "1.2.3.4:80", "[2001:db8::1]:443".
std::string joinHostPort(const boost::asio::ip::address& a, uint16_t port);

// ---- the policy ------------------------------------------------------------------------------

// Name resolution for both families ("ip"), one family ("ip4", "ip6").
class hostResolver {
 public:
  virtual ~hostResolver() = default;
  virtual awaitable<std::pair<std::vector<boost::asio::ip::address>, Error>> LookupNetIP(Context ctx,
                                                                                        std::string network,
                                                                                        std::string host) = 0;
};

// The system's resolver (getaddrinfo on the executor's resolver service).
std::shared_ptr<hostResolver> systemResolver(asio::any_io_executor ex);

// The addresses of the machine's interfaces.
using interfaceAddrsFunc = std::function<std::pair<std::vector<boost::asio::ip::address>, Error>()>;
std::pair<std::vector<boost::asio::ip::address>, Error> systemInterfaceAddrs();

using dialContextFunc = std::function<awaitable<std::pair<std::shared_ptr<tcpStream>, Error>>(
    Context ctx, std::string network, std::string address)>;

// Which destinations proxy streams may reach. Read-only once built, except own, which the
// refresh replaces as a whole; any number of streams use one policy at once.
// Rate limit of a repeated log entry: at most burst entries per period; what is held back is
// counted and reported with the next entry written.
class logLimiter {
 public:
  logLimiter(int burst, Duration period) : burst_(burst), period_(period) {}
  // Whether an entry for this event is written now; when it is, *heldBack is the number of
  // events not written since the previous entry.
  bool allow(uint64_t* heldBack);
  // allow() with the current time given (for tests).
  bool allowAt(SteadyTime now, uint64_t* heldBack);

 private:
  std::mutex mu_;
  const int burst_;
  const Duration period_;
  std::optional<SteadyTime> windowStart_;
  int written_ = 0;
  uint64_t held_ = 0;
};

class egressPolicy {
 public:
  using addrSet = std::set<boost::asio::ip::address>;

  std::string family = "any";  // "any", "4" or "6"
  std::vector<Prefix> extraDeny;
  std::vector<portRange> denyPorts;
  std::vector<portRange> allowPorts;  // empty: every port not denied
  std::shared_ptr<hostResolver> resolver;
  std::atomic<std::shared_ptr<const addrSet>> own{std::make_shared<const addrSet>()};
  interfaceAddrsFunc interfaceAddrs;
  bool allowLoopback = false;
  dialContextFunc dialContext;
  // Refusals are logged by the proxy at most this often: a client that asks for denied
  // destinations in a loop cannot flood the host's log.
  logLimiter refusalLog{5, 30s};

  // A policy whose dialContext connects with control installed, the connection served on the
  // executor of the coroutine that dials; the other fields are the caller's to fill.
  egressPolicy();
  egressPolicy(const egressPolicy&) = delete;
  egressPolicy& operator=(const egressPolicy&) = delete;

  Error checkIP(const boost::asio::ip::address& a) const;
  Error checkPort(uint16_t port) const;
  bool familyOK(const boost::asio::ip::address& a) const;
  Error control(const std::string& network, const std::string& address, int fd) const;

  // Lists the interface addresses and replaces own; on failure the previous set stays.
  Error refreshOwn();
  // refreshOwn every period until ctx ends, each failure handed to onError.
  awaitable<void> runOwnRefresh(Context ctx, std::function<void(const Error&)> onError, Duration period = 30s);

  // The allowed addresses of host (a name or an IP literal, brackets allowed), IPv6 first.
  awaitable<std::pair<std::vector<boost::asio::ip::address>, Error>> resolve(Context ctx, std::string host,
                                                                             uint16_t port);
  // resolve, then connect to the addresses in order within timeout.
  awaitable<std::pair<std::shared_ptr<tcpStream>, Error>> dial(Context ctx, std::string host, uint16_t port,
                                                               Duration timeout);
  // The connecting half of dial: tries addrs in order within timeout; stops early when the
  // socket-level check refuses.
  awaitable<std::pair<std::shared_ptr<tcpStream>, Error>> dialAddrs(Context ctx,
                                                                    std::vector<boost::asio::ip::address> addrs,
                                                                    uint16_t port, Duration timeout);
};

}  // namespace vc
