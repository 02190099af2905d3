// What the proxy fuzzers share: the client's bytes as an in-memory stream (delivered in pieces
// of a chosen size, then the end of the stream), and an egress policy whose name lookups and
// connections are recorded instead of made. A "connection" is one end of a socket pair in this
// process, so a handshake can run to its end and what it forwards can be read back; nothing
// leaves the process.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/use_future.hpp>

#include "pkg/app.h"
#include "pkg/egress.h"
#include "pkg/proxy.h"

namespace fuzz {

using namespace vc;

class memStream final : public streamIO {
 public:
  memStream(const uint8_t* data, size_t size, size_t piece) {
    for (size_t i = 0; i < size; i += piece) chunks_.emplace_back(data + i, data + std::min(size, i + piece));
  }
  awaitable<ioResult> read(std::span<uint8_t> buf) override {
    if (closed_) co_return ioResult{0, errStreamClosed()};
    while (i_ < chunks_.size() && off_ == chunks_[i_].size()) {
      i_++;
      off_ = 0;
    }
    if (i_ == chunks_.size()) co_return ioResult{0, errStreamEOF()};
    size_t n = std::min(buf.size(), chunks_[i_].size() - off_);
    std::copy_n(chunks_[i_].data() + off_, n, buf.data());
    off_ += n;
    co_return ioResult{n, Error()};
  }
  awaitable<Error> write(std::span<const uint8_t> data) override {
    if (closed_) co_return errStreamClosed();
    written.append(reinterpret_cast<const char*>(data.data()), data.size());
    co_return Error();
  }
  void close() override { closed_ = true; }
  void setReadDeadline(std::optional<SteadyTime>) override {}
  void setWriteDeadline(std::optional<SteadyTime>) override {}
  netAddr remoteAddr() const override { return {"mem", "mem"}; }

  std::string written;  // everything the server answered

 private:
  std::vector<std::vector<uint8_t>> chunks_;
  size_t i_ = 0, off_ = 0;
  bool closed_ = false;
};

// The one address every name resolves to (never contacted: connections are socket pairs).
inline const char* kResolved = "9.9.9.9";

struct world {
  App app;
  std::shared_ptr<egressPolicy> policy;
  // Per input: the names looked up, the addresses "connected" to, and the far end of the last
  // connection handed out.
  std::vector<std::string> lookedUp;
  std::vector<std::string> dialled;
  int farEnd = -1;

  world() {
    policy = std::make_shared<egressPolicy>();
    policy->denyPorts = {{25, 25}};
    policy->interfaceAddrs = [] { return std::pair{std::vector<boost::asio::ip::address>{}, Error()}; };
    struct recorder : hostResolver {
      world* w;
      explicit recorder(world* x) : w(x) {}
      awaitable<std::pair<std::vector<boost::asio::ip::address>, Error>> LookupNetIP(Context, std::string,
                                                                                    std::string host) override {
        w->lookedUp.push_back(host);
        co_return std::pair{std::vector<boost::asio::ip::address>{boost::asio::ip::make_address(kResolved)}, Error()};
      }
    };
    policy->resolver = std::make_shared<recorder>(this);
    policy->dialContext = [this](Context, std::string,
                                 std::string addr) -> awaitable<std::pair<std::shared_ptr<tcpStream>, Error>> {
      dialled.push_back(addr);
      int sv[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
      boost::asio::ip::tcp::socket s(app.executor());
      boost::system::error_code ec;
      s.assign(boost::asio::ip::tcp::v4(), sv[0], ec);
      if (ec) std::abort();
      if (farEnd >= 0) close(farEnd);
      farEnd = sv[1];
      fcntl(farEnd, F_SETFL, O_NONBLOCK);
      co_return std::pair{std::make_shared<tcpStream>(std::move(s)), Error()};
    };
  }

  struct outcome {
    std::shared_ptr<streamIO> conn;
    Error err;
    std::string answered;   // what the client got back
    std::string forwarded;  // what reached the destination
  };

  // Runs one handshake over the client bytes, delivered `piece` bytes at a time.
  outcome run(const uint8_t* data, size_t size, size_t piece) {
    lookedUp.clear();
    dialled.clear();
    if (farEnd >= 0) close(farEnd);
    farEnd = -1;
    auto stream = std::make_shared<memStream>(data, size, piece);
    proxyServer srv(app, Context(), std::make_shared<pairState>(pairKey{"h", "c"}), {});
    outcome out;
    auto task = [&]() -> awaitable<void> {
      bufReader r;
      r.reset(stream.get());
      auto [conn, err] = co_await srv.proxyHandshake(Context(), r, *stream, *policy);
      out.conn = conn;
      out.err = err;
      if (err) srv.proxyFailed(*policy, err);
    };
    auto fut = boost::asio::co_spawn(app.executor(), task(), boost::asio::use_future);
    if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      std::fprintf(stderr, "handshake did not end within 10 s\n");
      std::abort();
    }
    fut.get();
    out.answered = stream->written;
    if (farEnd >= 0) {
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(farEnd, buf, sizeof buf);
        if (n <= 0) break;
        out.forwarded.append(buf, size_t(n));
      }
    }
    if (out.conn) out.conn->close();
    return out;
  }
};

[[noreturn]] inline void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "property violated: %s\n%s\n", what, detail.c_str());
  std::abort();
}

// Printable form of bytes for the reports above.
inline std::string quote(std::string_view s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    if (c == '\\' || c == '"') {
      o += '\\';
      o += char(c);
    } else if (c >= 0x20 && c < 0x7f) {
      o += char(c);
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      o += b;
    }
  }
  return o + "\"";
}

// The address a connection is expected to reach for a host and port as the client wrote them:
// a name resolves to kResolved; an IP literal (brackets and an IPv6 zone allowed) is itself.
// Returns false when the check does not apply (the host is empty).
inline bool expectedDial(std::string_view host, uint16_t port, std::string& lookup, boost::asio::ip::address& ip) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  if (host.empty()) return false;
  std::string bare(host);
  std::string zoneless = bare.substr(0, bare.find('%'));
  boost::system::error_code ec;
  auto literal = boost::asio::ip::make_address(zoneless, ec);
  if (!ec && !zoneless.empty() && (zoneless.size() == bare.size() || literal.is_v6())) {
    lookup.clear();
    ip = normalizeAddress(literal);
  } else {
    lookup = bare;
    ip = boost::asio::ip::make_address(kResolved);
  }
  return true;
}

// Checks that the handshake looked up and reached exactly the host and port the client named.
inline void checkDial(world& w, std::string_view host, uint16_t port, const std::string& input) {
  std::string lookup;
  boost::asio::ip::address ip;
  if (!expectedDial(host, port, lookup, ip)) fail("connected although the host is empty", input);
  if (!lookup.empty() && (w.lookedUp.size() != 1 || w.lookedUp[0] != lookup))
    fail("looked up another name than the client's host",
         "want " + quote(lookup) + " got " + (w.lookedUp.empty() ? "nothing" : quote(w.lookedUp[0])) + "\n" + input);
  if (lookup.empty() && !w.lookedUp.empty()) fail("looked up an IP literal", quote(w.lookedUp[0]) + "\n" + input);
  std::string want = joinHostPort(ip, port);
  if (w.dialled.size() != 1 || w.dialled[0] != want)
    fail("connected to another address than the client named",
         "want " + want + " got " + (w.dialled.empty() ? "nothing" : w.dialled[0]) + "\n" + input);
}

}  // namespace fuzz
