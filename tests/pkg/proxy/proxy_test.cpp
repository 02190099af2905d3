// The proxy stream server over real loopback sockets: a TCP front end feeds each connection
// into the server through tcpStream, destinations are local servers. Loopback destinations are
// refused by design; these tests switch proxyAllowLoopback on to reach them (and check the
// refusal with it off).
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include "pkg/app.h"
#include "pkg/egress.h"
#include "pkg/proxy.h"
#include "tests/pkg/egress/resolver_stub.h"
#include "tests/pkg/proxy/fixture.h"

using namespace vc;
using namespace vctest;
namespace ip = boost::asio::ip;

namespace {

// Builds a byte string from literal values. It is used both for requests to send and for expected
// replies.
std::string B(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }
// The SOCKS5 method-selection reply: version 5, method 0 (no authentication).
const std::string kGreetOK = B({0x05, 0x00});
// A SOCKS5 reply with the given code and an all-zero IPv4 bound address and port, 10 bytes in all.
// Together with the 2-byte method reply, a client reads 12 bytes.
std::string socksReply(uint8_t code) { return B({0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0}); }
// Builds the client's whole SOCKS5 exchange as one string: a greeting offering one method (no
// authentication), then a CONNECT request with address type 1, four address bytes and a big-endian
// port. For example, port 8080 is sent as 0x1f 0x90.
std::string socksV4(const char* a, uint16_t port) {
  auto b = ip::make_address_v4(a).to_bytes();
  return B({0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x01, b[0], b[1], b[2], b[3], uint8_t(port >> 8), uint8_t(port)});
}
// Same exchange as socksV4, with address type 3: a length byte followed by the name.
std::string socksDomain(const std::string& host, uint16_t port) {
  return B({0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x03, uint8_t(host.size())}) + host +
         B({uint8_t(port >> 8), uint8_t(port)});
}
// Same exchange as socksV4, with address type 4 and the 16 address bytes.
std::string socksV6(const char* a, uint16_t port) {
  auto b = ip::make_address_v6(a).to_bytes();
  std::string s = B({0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x04});
  s.append(b.begin(), b.end());
  return s + B({uint8_t(port >> 8), uint8_t(port)});
}
// Whole HTTP replies, compared byte for byte with what the client receives.
const std::string k400 = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string k403 = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string k502 = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string k504 = "HTTP/1.1 504 Gateway Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string k200 = "HTTP/1.1 200 Connection established\r\n\r\n";

// Binds an ephemeral loopback port and releases it when the acceptor is destroyed on return. A
// dial to that port then finds no listener.
uint16_t closedPort() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Shared fixture: a captured log, a stub resolver, one pair, a copying bridge, the proxy front end
// and an echo destination.
struct ProxyTest : ::testing::Test {
  App app;
  std::shared_ptr<logCapture> log = std::make_shared<logCapture>();
  std::shared_ptr<stubResolver> resolver = std::make_shared<stubResolver>();
  std::shared_ptr<pairState> pair = std::make_shared<pairState>(pairKey{"box", "laptop"});
  copyBridge bridge;
  std::unique_ptr<proxyFrontEnd> fe;
  std::shared_ptr<egressPolicy> policy;
  std::unique_ptr<destServer> echo;

  // SetUp only configures. Launching is left to start(), so a test can change limits or the
  // loopback setting first.
  void SetUp() override {
    app.CoreCallback = log;
    app.LogLevel = 4;
    app.proxyAllowLoopback = true;
    app.proxyResolver = resolver;
  }
  void start() {
    ASSERT_FALSE(app.Launch());
    auto [p, err] = app.egress();
    ASSERT_FALSE(err) << err.message();
    policy = p;
    fe = std::make_unique<proxyFrontEnd>(app, pair, bridge.func());
    echo = std::make_unique<destServer>(echoHandler);
    resolver->names["echo.test"] = {ip::make_address("127.0.0.1")};
  }
  // The front end is stopped before the app. Both counters must then be back at zero, so every
  // admitted stream must have been released.
  void TearDown() override {
    if (fe) fe->stop();
    app.Stop();
    EXPECT_EQ(app.proxyTotal.load(), 0);
    EXPECT_EQ(pair->proxyActive.load(), 0);
  }
  // Sends req (and ends the client's sending side when asked), returns all the server wrote.
  std::string exchange(const std::string& req, bool halfClose = false) {
    client c(fe->port);
    c.send(req);
    if (halfClose) c.shutdownWrite();
    return c.recvAll();
  }
  // Polls for up to 500 × 10 ms = 5 s until both counters are zero, and returns silently if they
  // never get there.
  void waitIdle() {
    for (int i = 0; i < 500 && (pair->proxyActive.load() != 0 || app.proxyTotal.load() != 0); i++)
      std::this_thread::sleep_for(10ms);
  }
};

// Each case gives the bytes to send, whether to half-close so the server meets EOF, the exact
// reply, and the tail of the debug line. Reply 0xFF means no acceptable method, 0x07 an
// unsupported command and 0x08 an unsupported address type. Where the reply is only the 2-byte
// greeting reply, the server closes without sending any request reply.
TEST_F(ProxyTest, Socks5MalformedRequests) {
  start();
  struct {
    std::string send;
    bool halfClose;
    std::string reply;
    std::string logged;
  } cases[] = {
      {B({0x05, 0x01, 0x02}), false, B({0x05, 0xFF}), "socks5 client offers no 'no authentication' method"},
      {B({0x05, 0x00}), false, B({0x05, 0xFF}), "socks5 client offers no 'no authentication' method"},
      {B({0x05, 0x01, 0x00, 0x05, 0x02, 0x00, 0x01, 127, 0, 0, 1, 0, 80}), false, kGreetOK + socksReply(0x07),
       "socks5 command 2 not supported (CONNECT only)"},
      {B({0x05, 0x01, 0x00, 0x05, 0x03, 0x00, 0x01}), false, kGreetOK + socksReply(0x07),
       "socks5 command 3 not supported (CONNECT only)"},
      {B({0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x05}), false, kGreetOK + socksReply(0x08), "socks5 address type 5"},
      {B({0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x03, 0x00}), false, kGreetOK, "socks5 domain length"},
      {B({0x05, 0x01, 0x00, 0x04, 0x01, 0x00, 0x01}), false, kGreetOK, "socks5 request version 4"},
      {B({0x05}), true, "", "socks5 greeting: unexpected EOF"},
      {B({0x05, 0x02, 0x00}), true, "", "socks5 methods: unexpected EOF"},
      {B({0x05, 0x01, 0x00, 0x05, 0x01}), true, kGreetOK, "socks5 request: unexpected EOF"},
      {B({0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x01, 127, 0}), true, kGreetOK, "socks5 address: unexpected EOF"},
      {B({0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x04, 0, 0}), true, kGreetOK, "socks5 address: unexpected EOF"},
      {B({0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x03, 0x05, 'a', 'b'}), true, kGreetOK, "socks5 domain: unexpected EOF"},
      {B({0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1}), true, kGreetOK, "socks5 port: EOF"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(hexBytes(exchange(c.send, c.halfClose)), hexBytes(c.reply)) << hexBytes(c.send);
    EXPECT_TRUE(log->waitFor("[DEBUG] proxy: bad proxy request: " + c.logged)) << c.logged;
  }
  // Malformed requests count neither as denials nor as dial errors, and never open a connection to
  // the destination.
  EXPECT_EQ(pair->denied.load(), 0u);
  EXPECT_EQ(pair->dialErrors.load(), 0u);
  EXPECT_EQ(echo->accepted, 0);
}

// For each address type, bytes sent right after the request, before any reply, must reach the
// destination after the reply and come back through the echo.
TEST_F(ProxyTest, Socks5ConnectAndEarlyData) {
  start();
  std::vector<std::string> requests = {socksV4("127.0.0.1", echo->port), socksDomain("echo.test", echo->port),
                                       socksV6("::ffff:127.0.0.1", echo->port)};
  for (auto& req : requests) {
    client c(fe->port);
    c.send(req + "early bytes");  // sent before the reply
    // 12 bytes: the 2-byte method reply plus the 10-byte success reply.
    EXPECT_EQ(hexBytes(c.recvN(12)), hexBytes(kGreetOK + socksReply(0x00)));
    EXPECT_EQ(c.recvN(11), "early bytes");
    c.send("then more");
    EXPECT_EQ(c.recvN(9), "then more");
  }
  std::lock_guard<std::mutex> l(bridge.mu);
  // The bridge is handed a destination connection whose remoteAddr text is "proxy-stream" for all
  // three requests.
  EXPECT_EQ(bridge.connNames, std::vector<std::string>(3, "proxy-stream"));
}

TEST_F(ProxyTest, Socks5IPv6Destination) {
  // A second destination listening on ::1, so the IPv6 address bytes are dialled as they stand.
  destServer v6([](tcp::socket& s) { echoHandler(s); }, "::1");
  start();
  client c(fe->port);
  c.send(socksV6("::1", v6.port));
  EXPECT_EQ(hexBytes(c.recvN(12)), hexBytes(kGreetOK + socksReply(0x00)));
  c.send("six");
  EXPECT_EQ(c.recvN(3), "six");
}

// Each failure comes from the real policy and the real dial: denials reply 0x02, a refused
// connection 0x05, and lookup failures 0x04.
TEST_F(ProxyTest, Socks5ReplyCodesFromRealFailures) {
  start();
  uint16_t dead = closedPort();
  // empty.test resolves to an empty address list. missing.test has no entry at all and gets the
  // stub's lookup error.
  resolver->names["empty.test"] = {};
  struct {
    std::string req;
    uint8_t code;
    std::string logged;
  } cases[] = {
      {socksV4("127.0.0.1", 25), 0x02, "[WARN] proxy: 127.0.0.1:25: egress denied: port 25 is denied"},
      {socksV4("10.0.0.1", 80), 0x02, "[WARN] proxy: 10.0.0.1:80: egress denied: 10.0.0.1 is in 10.0.0.0/8"},
      {socksDomain("example.test", 0), 0x02, "[WARN] proxy: example.test:0: egress denied: port 0"},
      {socksV4("127.0.0.1", dead), 0x05,
       strf("[DEBUG] proxy: dial 127.0.0.1:%d: dial tcp 127.0.0.1:%d: connection refused", dead, dead)},
      {socksDomain("missing.test", 80), 0x04,
       "[DEBUG] proxy: dial missing.test:80: resolving \"missing.test\": lookup missing.test: no such host"},
      {socksDomain("empty.test", 80), 0x04,
       "[DEBUG] proxy: dial empty.test:80: no usable address: no IP address for \"empty.test\""},
  };
  for (auto& c : cases) {
    EXPECT_EQ(hexBytes(exchange(c.req)), hexBytes(kGreetOK + socksReply(c.code))) << c.logged;
    EXPECT_TRUE(log->waitFor(c.logged)) << c.logged;
  }
  EXPECT_EQ(pair->denied.load(), 3u);
  EXPECT_EQ(pair->dialErrors.load(), 3u);
}

// Each error is checked twice: through socksCode and httpStatusFor directly, then end to end by
// making every dial return it, over both SOCKS5 and HTTP CONNECT.
TEST_F(ProxyTest, ReplyMappingOfDialErrors) {
  start();
  struct {
    Error err;
    uint8_t code;
    int status;
  } cases[] = {
      {errorf("x: %w", errEgressDenied()), 0x02, 403},
      {makeError<netError>("dial tcp", "1.2.3.4:80", boost::system::error_code(ECONNREFUSED, boost::system::system_category())), 0x05, 502},
      {makeError<netError>("dial tcp", "1.2.3.4:80", boost::system::error_code(ENETUNREACH, boost::system::system_category())), 0x03, 502},
      {makeError<netError>("dial tcp", "1.2.3.4:80", boost::system::error_code(EHOSTUNREACH, boost::system::system_category())), 0x04, 502},
      {makeError<netError>("dial tcp", "1.2.3.4:80", boost::system::error_code(ETIMEDOUT, boost::system::system_category())), 0x04, 504},
      {errorf("dial tcp 1.2.3.4:80: %w", errDeadlineExceeded()), 0x04, 504},
      {errorf("%w: no IP address for %q", errNoUsableAddress(), "x"), 0x04, 502},
      {makeError<resolveError>("x", newError("lookup x: server misbehaving")), 0x04, 502},
      {newError("something else"), 0x01, 502},
  };
  for (auto& c : cases) {
    EXPECT_EQ(socksCode(c.err), c.code) << c.err.message();
    EXPECT_EQ(httpStatusFor(c.err), c.status) << c.err.message();
    // The same error at the socket: what the client reads.
    policy->dialContext = [e = c.err](Context, std::string, std::string) -> awaitable<std::pair<std::shared_ptr<tcpStream>, Error>> {
      co_return std::pair{std::shared_ptr<tcpStream>(), e};
    };
    EXPECT_EQ(hexBytes(exchange(socksV4("127.0.0.1", echo->port))), hexBytes(kGreetOK + socksReply(c.code)));
    // 403 maps to k403, 504 to k504, and every other status to k502.
    std::string expect = c.status == 403 ? k403 : c.status == 504 ? k504 : k502;
    EXPECT_EQ(exchange(strf("CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n", echo->port)), expect);
  }
  // A denial is prefixed with host:port alone; any other error is prefixed with "dial host:port".
  EXPECT_EQ(destErr("h", 80, errorf("x: %w", errEgressDenied())).message(), "h:80: x: egress denied");
  EXPECT_EQ(destErr("h", 80, newError("boom")).message(), "dial h:80: boom");
}

// The first case begins with version byte 4 rather than 5, so it is read as HTTP; the half-close
// ends the head early and gives 400. Parser refusals all reply 400, the port-25 denial replies 403
// and the refused dial replies 502.
TEST_F(ProxyTest, HttpMalformedAndRefusedRequests) {
  start();
  uint16_t dead = closedPort();
  struct {
    std::string send;
    bool halfClose;
    std::string reply;
    std::string logged;
  } cases[] = {
      {B({0x04, 0x01, 0x00, 0x50, 127, 0, 0, 1, 0}), true, k400, "[DEBUG] proxy: bad proxy request: reading the request: EOF"},
      {"CONNECT 127.0.0.1 HTTP/1.1\r\n\r\n", false, k400,
       "bad proxy request: CONNECT target \"127.0.0.1\": address 127.0.0.1: missing port in address"},
      {"CONNECT 127.0.0.1:0 HTTP/1.1\r\n\r\n", false, k400, "bad proxy request: CONNECT target \"127.0.0.1:0\": bad port \"0\""},
      {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n", false, k400,
       "bad proxy request: not a proxy request (GET \"/a\"): want CONNECT or an absolute http:// URI"},
      {"GET https://example.test/ HTTP/1.1\r\n\r\n", false, k400,
       "bad proxy request: not a proxy request (GET \"https://example.test/\"): want CONNECT or an absolute http:// URI"},
      {"GET http:///x HTTP/1.1\r\n\r\n", false, k400, "bad proxy request: request target \"http:///x\": empty host"},
      {"GET http://h:99999/ HTTP/1.1\r\n\r\n", false, k400, "bad proxy request: request target \"http://h:99999/\": bad port \"99999\""},
      {"hello there\r\n\r\n", false, k400, "bad proxy request: parsing the request:"},
      {"CONNECT 127.0.0.1:25 HTTP/1.1\r\n\r\n", false, k403, "[WARN] proxy: 127.0.0.1:25: egress denied: port 25 is denied"},
      {strf("CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n", dead), false, k502,
       strf("[DEBUG] proxy: dial 127.0.0.1:%d: dial tcp 127.0.0.1:%d: connection refused", dead, dead)},
  };
  for (auto& c : cases) {
    EXPECT_EQ(exchange(c.send, c.halfClose), c.reply) << c.send;
    EXPECT_TRUE(log->waitFor(c.logged)) << c.logged;
  }
  // Only the port-25 request counts as a denial, and only the closed port as a dial error.
  EXPECT_EQ(pair->denied.load(), 1u);
  EXPECT_EQ(pair->dialErrors.load(), 1u);
}

// The request head size limit is checked on both sides of the boundary.
TEST_F(ProxyTest, HttpHeadLimit) {
  start();
  // Pads the X-Pad value so the whole head, blank line included, is exactly `total` bytes.
  auto head = [&](size_t total) {
    std::string start = strf("CONNECT 127.0.0.1:%d HTTP/1.1\r\nX-Pad: ", echo->port);
    std::string end = "\r\n\r\n";
    return start + std::string(total - start.size() - end.size(), 'p') + end;
  };
  // Checks the padding arithmetic before the size is relied on.
  ASSERT_EQ(head(32768).size(), 32768u);
  {
    client c(fe->port);
    c.send(head(32768));
    EXPECT_EQ(c.recvN(k200.size()), k200);
  }
  EXPECT_EQ(exchange(head(32769)), k400);
  EXPECT_TRUE(log->waitFor("bad proxy request: request head larger than 32768 bytes"));
  // Bare line feeds are lines too.
  client c(fe->port);
  // Lines ended by a bare "\n" still give a head the server accepts.
  c.send(strf("CONNECT 127.0.0.1:%d HTTP/1.1\nHost: x\n\n", echo->port));
  EXPECT_EQ(c.recvN(k200.size()), k200);
}

// Bytes after the blank line of a CONNECT go to the destination before anything sent later. The
// echo returns them right after the 200 line.
TEST_F(ProxyTest, HttpConnectEarlyDataReachesTheDestinationFirst) {
  start();
  client c(fe->port);
  c.send(strf("CONNECT echo.test:%d HTTP/1.1\r\nHost: echo.test\r\n\r\nearly", echo->port));
  EXPECT_EQ(c.recvN(k200.size()), k200);
  EXPECT_EQ(c.recvN(5), "early");
  c.send("later");
  EXPECT_EQ(c.recvN(5), "later");
}

// Absolute-form requests are rewritten and forwarded. The destination sees the rewritten head, and
// its reply comes back unchanged.
TEST_F(ProxyTest, HttpAbsoluteRequestForwarded) {
  std::mutex mu;
  std::string got;
  destServer web([&](tcp::socket& s) {
    std::string in;
    char buf[4096];
    for (;;) {
      boost::system::error_code ec;
      size_t n = s.read_some(asio::buffer(buf), ec);
      in.append(buf, n);
      // Stops reading at the POST body "k=v", or at the end of the head when the request is a GET.
      if (ec || in.find("k=v") != std::string::npos || (in.find("\r\n\r\n") != std::string::npos && in.rfind("GET", 0) == 0)) break;
    }
    {
      std::lock_guard<std::mutex> l(mu);
      got = in;
    }
    asio::write(s, asio::buffer(std::string("HTTP/1.0 200 OK\r\n\r\nhi")));
  });
  start();
  // The forwarded head must be in origin form. Proxy-Connection, Keep-Alive and
  // Proxy-Authorization are dropped, Host is added after the remaining headers, and Connection:
  // close ends the head.
  std::string reply = exchange(strf("GET http://127.0.0.1:%d/a?b HTTP/1.0\r\nUser-Agent: t\r\nProxy-Connection: keep-alive\r\n"
                                    "Keep-Alive: 300\r\nProxy-Authorization: Basic eDp5\r\n\r\n",
                                    web.port));
  EXPECT_EQ(reply, "HTTP/1.0 200 OK\r\n\r\nhi");
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(got, strf("GET /a?b HTTP/1.0\r\nUser-Agent: t\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n", web.port));
  }
  // A body follows its head unchanged.
  reply = exchange(strf("POST http://echo.test:%d HTTP/1.1\r\nHost: echo.test\r\nConnection: keep-alive\r\n"
                        "Content-Length: 3\r\n\r\nk=v",
                        web.port));
  EXPECT_EQ(reply, "HTTP/1.0 200 OK\r\n\r\nhi");
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(got, "POST / HTTP/1.1\r\nHost: echo.test\r\nContent-Length: 3\r\nConnection: close\r\n\r\nk=v");
}

// With loopback off, a loopback address is refused whether it comes as IPv4, as bracketed IPv6 or
// through a name that resolves to 127.0.0.1. SOCKS5 gets 0x02 and HTTP gets 403.
TEST_F(ProxyTest, LoopbackRefusedByDefault) {
  app.proxyAllowLoopback = false;
  start();
  // The machine's loopback interface carries 127.0.0.1 and ::1: they are its own addresses.
  EXPECT_EQ(hexBytes(exchange(socksV4("127.0.0.1", echo->port))), hexBytes(kGreetOK + socksReply(0x02)));
  EXPECT_EQ(exchange(strf("CONNECT [::1]:%d HTTP/1.1\r\n\r\n", echo->port)), k403);
  EXPECT_EQ(exchange(strf("GET http://echo.test:%d/ HTTP/1.1\r\n\r\n", echo->port)), k403);
  EXPECT_TRUE(log->waitFor(strf("[WARN] proxy: 127.0.0.1:%d: egress denied: 127.0.0.1 is an address of this machine", echo->port)));
  EXPECT_TRUE(log->waitFor(strf("[WARN] proxy: ::1:%d: egress denied: ::1 is an address of this machine", echo->port)));
  // Three denials, and the echo server never accepts a connection.
  EXPECT_EQ(pair->denied.load(), 3u);
  EXPECT_EQ(echo->accepted, 0);
}

// With a limit of one stream per pair, `first` holds the only slot open. Every later connection is
// closed without a single byte, and the refusal is logged once with the count.
TEST_F(ProxyTest, PairLimitRefusesWithoutReplyAndLogsOncePerPeriod) {
  app.ProxyMaxStreams = 1;
  start();
  client first(fe->port);
  first.send(socksV4("127.0.0.1", echo->port));
  ASSERT_EQ(first.recvN(12), kGreetOK + socksReply(0x00));
  const std::string line =
      "[WARN] proxy: stream refused (1 since the last report): pair box/laptop has 1 proxy streams (limit "
      "-proxy-max-streams 1)";
  EXPECT_EQ(exchange(socksV4("127.0.0.1", echo->port)), "");  // closed, no reply of any protocol
  EXPECT_EQ(exchange("CONNECT 127.0.0.1:1 HTTP/1.1\r\n\r\n"), "");
  // Both refused connections are counted, though only one line is logged.
  EXPECT_EQ(pair->rejected.load(), 2u);
  EXPECT_EQ(log->count(line), 1);
  EXPECT_EQ(log->count("proxy: stream refused"), 1);
  // The counters still show only the stream held by `first`.
  EXPECT_EQ(pair->proxyActive.load(), 1);
  EXPECT_EQ(app.proxyTotal.load(), 1);

  // Closing `first` ends its stream and releases the slot. waitIdle waits for that release before
  // a new stream is admitted.
  first.s.close();
  waitIdle();
  client again(fe->port);
  again.send(socksV4("127.0.0.1", echo->port));
  EXPECT_EQ(again.recvN(12), kGreetOK + socksReply(0x00));
}

// Drives proxyAdmit and proxyRelease directly. Every admit is matched by a release, or TearDown's
// zero checks fail.
TEST_F(ProxyTest, AdmissionLimits) {
  start();
  // Negative limits never refuse.
  app.ProxyMaxStreams = -1;
  app.ProxyMaxStreamsTotal = -1;
  proxyServer withPair(app, app.engineContext(), pair, bridge.func());
  // 3000 is above both default limits, so only the negative settings let all of them through.
  for (int i = 0; i < 3000; i++) ASSERT_TRUE(withPair.proxyAdmit());
  EXPECT_EQ(pair->proxyActive.load(), 3000);
  for (int i = 0; i < 3000; i++) withPair.proxyRelease();

  // Defaults: 256 per pair, 1024 per engine.
  app.ProxyMaxStreams = 0;
  app.ProxyMaxStreamsTotal = 0;
  for (int i = 0; i < 256; i++) ASSERT_TRUE(withPair.proxyAdmit());
  EXPECT_FALSE(withPair.proxyAdmit());
  EXPECT_TRUE(log->waitFor("pair box/laptop has 256 proxy streams (limit -proxy-max-streams 256)"));
  for (int i = 0; i < 256; i++) withPair.proxyRelease();

  // The engine limit, without a pair: logged every time.
  app.ProxyMaxStreamsTotal = 2;
  proxyServer noPair(app, app.engineContext(), nullptr, bridge.func());
  EXPECT_TRUE(noPair.proxyAdmit());
  EXPECT_TRUE(noPair.proxyAdmit());
  EXPECT_FALSE(noPair.proxyAdmit());
  EXPECT_FALSE(noPair.proxyAdmit());
  EXPECT_EQ(log->count("[WARN] proxy: stream refused: the process has 2 proxy streams (limit -proxy-max-streams-total 2)"), 2);
  EXPECT_EQ(app.proxyTotal.load(), 2);
  noPair.proxyRelease();
  noPair.proxyRelease();
  EXPECT_EQ(app.proxyTotal.load(), 0);
  // The single pair rejection is the 257th admit above, made under the default limits.
  EXPECT_EQ(pair->rejected.load(), 1u);
}

// 8 threads × 50 attempts = 400 refusals racing against one held slot. Every refusal is counted,
// but only one refusal line is written.
TEST_F(ProxyTest, SimultaneousRefusalsLogOnce) {
  start();
  app.ProxyMaxStreams = 1;
  proxyServer srv(app, app.engineContext(), pair, bridge.func());
  ASSERT_TRUE(srv.proxyAdmit());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; i++) EXPECT_FALSE(srv.proxyAdmit());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(pair->rejected.load(), 400u);
  EXPECT_EQ(log->count("proxy: stream refused ("), 1);
  EXPECT_EQ(pair->proxyActive.load(), 1);
  srv.proxyRelease();
}

// The app is never launched: the front end accepts, but with no egress policy the connection is
// closed with no reply and a warning is logged.
TEST_F(ProxyTest, NoPolicyWhileTheEngineIsStopped) {
  App stopped;
  stopped.CoreCallback = log;
  proxyFrontEnd idle(stopped, pair, bridge.func());
  client c(idle.port);
  c.send(socksV4("127.0.0.1", 80));
  EXPECT_EQ(c.recvAll(), "");
  EXPECT_TRUE(log->waitFor("[WARN] proxy: no egress policy: app is not running"));
  idle.stop();
}

// Every captured entry is one line: no line break of any kind inside it (the start banner's own
// line break aside).
void expectSingleLines(logCapture& log) {
  for (const auto& l : log.snapshot()) {
    if (l.starts_with("V-Varnel\nversion ")) continue;
    EXPECT_EQ(l.find_first_of("\r\n"), std::string::npos) << l;
    // These byte sequences are the UTF-8 encodings of the Unicode line breaks U+0085, U+2028 and
    // U+2029.
    for (const char* sep : {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) EXPECT_EQ(l.find(sep), std::string::npos) << l;
  }
}

TEST_F(ProxyTest, ClientChosenTextStaysInsideItsLogLine) {
  start();
  // SOCKS5 domain names are bytes of the client's choosing. Names that resolve to a denied
  // network are logged at warn with the name in the line.
  const std::string lfName = "evil.test\n2026-01-01T00:00:00Z status: Connected";
  const std::string lsName = "evil.test\xE2\x80\xA8status: Connected";
  const std::string nelName = "evil.test\xC2\x85status: Connected\x1b[2J";
  for (const auto& n : {lfName, lsName, nelName}) {
    resolver->names[n] = {ip::make_address("10.0.0.1")};
    EXPECT_EQ(hexBytes(exchange(socksDomain(n, 80))), hexBytes(kGreetOK + socksReply(0x02)));
  }
  // Each control or line-break character in a name appears escaped inside the one warning line.
  ASSERT_TRUE(log->waitFor(
      "[WARN] proxy: evil.test\\n2026-01-01T00:00:00Z status: Connected:80: egress denied: 10.0.0.1 is in 10.0.0.0/8"));
  ASSERT_TRUE(log->waitFor("[WARN] proxy: evil.test\\u2028status: Connected:80: egress denied"));
  ASSERT_TRUE(log->waitFor("[WARN] proxy: evil.test\\u0085status: Connected\\x1b[2J:80: egress denied"));
  // A name that does not resolve ends in a debug line that names it twice (quoted, and in the
  // resolver's own words).
  exchange(socksDomain("unknown\nstatus: Connected", 80));
  ASSERT_TRUE(log->waitFor("[DEBUG] proxy: dial unknown\\nstatus: Connected:80: resolving"));
  EXPECT_EQ(pair->denied.load(), 3u);

  // HTTP request targets: a line feed ends the request line, other controls and bytes outside
  // ASCII are refused by the request parser; the refusal is one line, whatever the target held.
  size_t before = log->snapshot().size();
  for (const std::string target :
       {"evil.test\n2026-01-01T00:00:00Z status: Connected:80", "evil.test\rstatus: Connected:80",
        "evil.test\xE2\x80\xA8status: Connected:80", "evil.test\xC2\x85status: Connected:80"}) {
    EXPECT_EQ(exchange("CONNECT " + target + " HTTP/1.1\r\n\r\n"), k400) << target;
    EXPECT_EQ(exchange("GET http://" + target + "/ HTTP/1.1\r\n\r\n"), k400) << target;
  }
  // A host whose control characters are percent-encoded is refused too.
  EXPECT_EQ(exchange("GET http://evil.test%0A%0Dstatus:%20Connected/ HTTP/1.1\r\n\r\n"), k400);
  // Waits up to 5 s for nine new entries: 4 targets × 2 request forms plus the percent-encoded
  // one, one line each.
  for (int i = 0; i < 500 && log->snapshot().size() < before + 9; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(log->snapshot().size(), before + 9);
  EXPECT_EQ(pair->denied.load(), 3u);
  expectSingleLines(*log);
  EXPECT_EQ(pair->denied.load(), 3u);
}

// 400 denied CONNECTs from 4 threads. Every one is counted, but only 5 "egress denied" lines are
// written.
TEST_F(ProxyTest, RefusalsAreLoggedAtMostFiveTimesPerPeriod) {
  start();
  constexpr int kRequests = 400;
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; t++) {
    clients.emplace_back([&] {
      for (int i = 0; i < kRequests / 4; i++) EXPECT_EQ(exchange("CONNECT 10.1.2.3:443 HTTP/1.1\r\n\r\n"), k403);
    });
  }
  for (auto& c : clients) c.join();
  // Lets the last streams release before the counters are read.
  waitIdle();
  EXPECT_EQ(pair->denied.load(), uint64_t(kRequests));
  EXPECT_EQ(log->count("egress denied"), 5);
}

// The engine's log sink passes line feeds of a format (the banner has one) and escapes every
// other control character, whatever call site it came from.
TEST(EngineLog, OnlyTheFormatsOwnLineBreaksSurvive) {
  App app;
  auto log = std::make_shared<logCapture>();
  app.CoreCallback = log;
  app.log("V-Varnel\nversion %s", "dev");
  // Carriage return, escape, U+2028, U+0085, an invalid byte and a tab, all arriving through an
  // argument.
  app.warn("peer said %s", "a\rb\x1b[2J c\xE2\x80\xA8" "d \xC2\x85" "e \xff\tf");
  // The tab in the format string is kept, while the line feed in the argument is escaped.
  app.warn("peer said\t%v", std::string("x\nstatus: Connected"));
  auto lines = log->snapshot();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "V-Varnel\nversion dev");
  EXPECT_EQ(lines[1], "[WARN] peer said a\\rb\\x1b[2J c\\u2028d \\u0085e \\xff\\tf");
  EXPECT_EQ(lines[2], "[WARN] peer said\tx\\nstatus: Connected");
}

// Limiter with a burst of 2 per 30 s period. An allowed call sets held to the number refused since
// the last allowed call. Trace: t0 and t0+1s are allowed; 1000 calls at t0+2s and one at t0+29s
// are refused, so held is 1001; t0+30s starts a new period and reports 1001; t0+31s is the
// period's second call and reports 0.
TEST(ProxyLogLimiter, BurstPerPeriodThenTheCountOfWhatWasHeldBack) {
  logLimiter lim(2, 30s);
  SteadyTime t0 = std::chrono::steady_clock::now();
  // Seeded with a nonzero value to show that an allowed call writes 0.
  uint64_t held = 99;
  EXPECT_TRUE(lim.allowAt(t0, &held));
  EXPECT_EQ(held, 0u);
  EXPECT_TRUE(lim.allowAt(t0 + 1s, &held));
  for (int i = 0; i < 1000; i++) EXPECT_FALSE(lim.allowAt(t0 + 2s, &held));
  EXPECT_FALSE(lim.allowAt(t0 + 29s, &held));
  EXPECT_TRUE(lim.allowAt(t0 + 30s, &held));
  EXPECT_EQ(held, 1001u);
  EXPECT_TRUE(lim.allowAt(t0 + 31s, &held));
  EXPECT_EQ(held, 0u);
}

// When loopback is allowed, start-up logs the warning exactly once.
TEST_F(ProxyTest, LoopbackPermissionIsAnnouncedAtStart) {
  start();
  EXPECT_EQ(log->count("[WARN] proxy: loopback destinations are allowed (-proxy-allow-loopback): remote clients can "
                       "reach this host's own loopback services (127.0.0.0/8, ::1) through the proxy"),
            1);
}

// An err of "*" accepts any error. A non-http case with an empty err must parse without error. Any
// other case must match the message exactly and, on success, the host, port and origin form.
TEST(ProxyText, AbsoluteTargets) {
  struct {
    const char* target;
    bool http;
    const char* host;
    int port;
    const char* origin;
    const char* err;
  } cases[] = {
      {"http://example.test/a?b", true, "example.test", 80, "/a?b", ""},
      {"HTTP://example.test:8080", true, "example.test", 8080, "/", ""},
      {"http://1.2.3.4:19080/x", true, "1.2.3.4", 19080, "/x", ""},
      {"http://[::1]:8080/x", true, "::1", 8080, "/x", ""},
      {"http://user@example.test/x", true, "example.test", 80, "/x", ""},
      // The URI library reads a host that begins with four numbers as that IPv4 address and
      // leaves the rest to the path: such targets are refused, never dialled at 1.2.3.4:80.
      {"http://1.2.3.4.99:19080/x", true, "", 0, "",
       "request target \"http://1.2.3.4.99:19080/x\": authority \"1.2.3.4.99:19080\" is not a host and port"},
      {"http://1.2.3.4.example/", true, "", 0, "", "*"},
      {"http://1.2.3.4a/", true, "", 0, "", "*"},
      {"http://1.2.3.4./", true, "", 0, "", "*"},
      {"http://[v1.x]/", true, "", 0, "", "*"},
      {"http://example.test?q", true, "example.test", 80, "/?q", ""},
      {"https://example.test/", false, "", 0, "", ""},
      {"/just/a/path", false, "", 0, "", ""},
      {"http:///x", true, "", 0, "", "request target \"http:///x\": empty host"},
      {"http://h:99999/", true, "", 0, "", "request target \"http://h:99999/\": bad port \"99999\""},
      {"http://1.2.3.4:80:90/", true, "", 0, "", "*"},
      {"http://[::1]x:80/", true, "", 0, "", "*"},
      {"http://1.2.3.4:/", true, "", 0, "", "*"},
      {"http:example.test/x", true, "", 0, "", "*"},
  };
  for (auto& c : cases) {
    auto [t, err] = parseHTTPTarget(c.target);
    EXPECT_EQ(t.http, c.http) << c.target;
    if (std::string(c.err) == "*") {
      EXPECT_TRUE(err) << c.target << " parsed as " << t.host << " port " << t.port << " path " << t.originForm;
      continue;
    }
    if (!c.http && !*c.err) {
      EXPECT_FALSE(err) << c.target;
      continue;
    }
    EXPECT_EQ(err.message(), c.err) << c.target;
    // On an error the other fields are not compared.
    if (err) continue;
    EXPECT_EQ(t.host, c.host) << c.target;
    EXPECT_EQ(t.port, c.port) << c.target;
    EXPECT_EQ(t.originForm, c.origin) << c.target;
  }
}

// Whatever the parser accepts, host, port and path come from the places a server reading the
// same URI takes them from: the authority is the text between "//" and the first "/", "?" or
// "#", and the request forwarded to the destination starts with the rest.
TEST(ProxyText, AbsoluteTargetAuthorityIsConsumedWhole) {
  const char* hosts[] = {"1.2.3.4.99", "1.2.3.4.", "01.2.3.4", "1.2.3", "0x7f.1", "127.1", "1.2.3.4%2e99",
                         "[::ffff:1.2.3.4]", "[v1.x]", "a..b", "1.2.3.4.99.100", "255.255.255.255.0",
                         "[::1].99", "1.2.3.4:80.99", "-1.2.3.4", "1.2.3.4a"};
  // Each odd host is tried without and with a port. It must either be refused with a "request
  // target " message, or keep the whole authority as hostPort with path "/x?y" and port 19080, or
  // 80 when no port was given.
  for (const char* h : hosts) {
    for (const char* port : {"", ":19080"}) {
      std::string authority = std::string(h) + port;
      std::string target = "http://" + authority + "/x?y";
      auto [t, err] = parseHTTPTarget(target);
      ASSERT_TRUE(t.http) << target;
      if (err) {
        EXPECT_EQ(err.message().rfind("request target ", 0), 0u) << err.message();
        continue;
      }
      EXPECT_EQ(t.hostPort, authority) << target;
      EXPECT_EQ(t.originForm, "/x?y") << target;
      EXPECT_EQ(t.port, *port ? 19080 : 80) << target;
    }
  }
}

// The second argument is the port used when the input has none. Brackets are stripped from IPv6
// hosts. A port of 0, one above 65535, a name, or an empty port is refused even when a default is
// given.
TEST(ProxyText, SplitHostPort) {
  struct {
    const char* in;
    const char* def;
    const char* host;
    int port;
    const char* err;
  } cases[] = {
      {"example.com:443", "", "example.com", 443, ""},
      {"[::1]:80", "", "::1", 80, ""},
      {"example.com", "80", "example.com", 80, ""},
      {"[2001:db8::1]", "80", "2001:db8::1", 80, ""},
      {"example.com", "", "", 0, "address example.com: missing port in address"},
      {"::1:80", "", "", 0, "address ::1:80: too many colons in address"},
      {":80", "", "", 0, "empty host"},
      {"h:0", "", "", 0, "bad port \"0\""},
      {"h:65536", "", "", 0, "bad port \"65536\""},
      {"h:http", "", "", 0, "bad port \"http\""},
      {"h:", "80", "", 0, "bad port \"\""},
      {"[::1", "", "", 0, "address [::1: missing ']' in address"},
      {"", "80", "", 0, "empty host"},
  };
  for (auto& c : cases) {
    auto [host, port, err] = splitHostPort(c.in, c.def);
    EXPECT_EQ(err.message(), c.err) << c.in;
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
  }
}

TEST(ProxyText, RewriteProxyHead) {
  // The target the heads are rewritten for: method GET, origin form "/a?b", and host:port
  // example.test:8080.
  proxyTarget t{"GET", "/a?b", "example.test:8080"};
  struct {
    std::string head;
    std::string want;
  } cases[] = {
      {"GET http://example.test:8080/a?b HTTP/1.0\r\nProxy-Connection: keep-alive\r\nKeep-Alive: 300\r\nAccept: */*\r\n\r\n",
       "GET /a?b HTTP/1.0\r\nAccept: */*\r\nHost: example.test:8080\r\nConnection: close\r\n\r\n"},
      {"GET http://example.test:8080/a?b HTTP/1.1\r\nhost: other\r\nCONNECTION: upgrade\r\nX-Long: one\r\n two\r\n"
       "Proxy-Authorization: x\r\n\tcontinued\r\n\r\n",
       "GET /a?b HTTP/1.1\r\nhost: other\r\nX-Long: one\r\n two\r\nConnection: close\r\n\r\n"},
      {"GET http://example.test:8080/a?b\n\n", "GET /a?b HTTP/1.1\r\nHost: example.test:8080\r\nConnection: close\r\n\r\n"},
      {"GET http://example.test:8080/a?b HTTP/1.1\nNoColonLine\nproxy-authenticate: x\n\n",
       "GET /a?b HTTP/1.1\r\nNoColonLine\r\nHost: example.test:8080\r\nConnection: close\r\n\r\n"},
  };
  // Across the cases, hop-by-hop and proxy headers are dropped along with their continuation
  // lines, whatever their case. An existing Host header is kept, a kept header's continuation
  // lines survive, and a line without a colon passes through. A request line with no version gets
  // HTTP/1.1, and every line ends in CRLF.
  for (auto& c : cases) EXPECT_EQ(rewriteProxyHead(c.head, t), c.want) << c.head;
}

}  // namespace
