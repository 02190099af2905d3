// curl as the proxy client (SOCKS5 with remote and local name resolution, HTTP CONNECT tunnel,
// absolute-URI request) against a local HTTP server, through the loopback TCP front end.
#include <gtest/gtest.h>

#include <cstdio>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "pkg/app.h"
#include "pkg/proxy.h"
#include "tests/pkg/proxy/fixture.h"

using namespace vc;
using namespace vctest;
namespace http = boost::beast::http;

namespace {

// A small HTTP/1.1 server: GET /hello answers "hello from <path>".
void httpHandler(tcp::socket& s) {
  // The buffer lives outside the loop, so bytes already read past one request stay available for
  // the next request on a kept-alive connection.
  boost::beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(s, buf, req, ec);
    if (ec) return;
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "text/plain");
    // The body echoes the request target, including any query, so a test can check that the path
    // reached this server unchanged through the proxy.
    res.body() = "hello from " + std::string(req.target());
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    http::write(s, res, ec);
    // The server ends the connection after a write error, or once the client has not asked for
    // keep-alive.
    if (ec || !req.keep_alive()) return;
  }
}

// Passing an empty --noproxy list keeps proxy environment variables from affecting curl, so only
// the proxy named in args is used. Folding stderr into the output lets -sS error text appear in
// failure messages.
commandResult curl(const std::string& args) { return runCommand("curl -sS --max-time 10 --noproxy '' " + args + " 2>&1"); }

struct CurlTest : ::testing::Test {
  App app;
  std::shared_ptr<logCapture> log = std::make_shared<logCapture>();
  std::shared_ptr<pairState> pair = std::make_shared<pairState>(pairKey{"box", "laptop"});
  copyBridge bridge;
  std::unique_ptr<proxyFrontEnd> fe;
  std::unique_ptr<destServer> web;

  // Launch must succeed before the front end is built on the app. If the assertion fails, start
  // returns early and fe stays null.
  void start(bool allowLoopback) {
    if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    app.CoreCallback = log;
    app.proxyAllowLoopback = allowLoopback;
    ASSERT_FALSE(app.Launch());
    fe = std::make_unique<proxyFrontEnd>(app, pair, bridge.func());
    web = std::make_unique<destServer>(httpHandler);
  }
  // fe is null when start returned early, so only the app is stopped in that case.
  void TearDown() override {
    if (fe) fe->stop();
    app.Stop();
  }
};

// Cases cover SOCKS5 with the proxy resolving the name, SOCKS5 with curl resolving it, an
// absolute-URI HTTP request, and a CONNECT tunnel (-p). Each case goes through the bridge once,
// which gives the count of 4.
TEST_F(CurlTest, EveryProxyFlavour) {
  start(true);
  uint16_t p = fe->port, d = web->port;
  struct {
    std::string args;
    std::string want;
  } cases[] = {
      // The name is resolved by the proxy ("localhost": ::1 is tried first, then 127.0.0.1).
      {strf("--socks5-hostname 127.0.0.1:%d http://localhost:%d/one", p, d), "hello from /one"},
      {strf("--socks5 127.0.0.1:%d http://127.0.0.1:%d/two", p, d), "hello from /two"},
      {strf("-x http://127.0.0.1:%d http://127.0.0.1:%d/three?x=1", p, d), "hello from /three?x=1"},
      {strf("-p -x http://127.0.0.1:%d http://127.0.0.1:%d/four", p, d), "hello from /four"},
  };
  for (auto& c : cases) {
    auto r = curl(c.args);
    EXPECT_EQ(r.exit, 0) << c.args << "\n" << r.out;
    EXPECT_EQ(r.out, c.want) << c.args;
  }
  EXPECT_EQ(bridge.bridged, 4);
}

// With loopback refused, every destination here is loopback, so all three attempts are denied and
// counted. None of them reaches the web server.
TEST_F(CurlTest, RefusedDestinations) {
  start(false);
  uint16_t p = fe->port, d = web->port;
  auto socks = curl(strf("--socks5-hostname 127.0.0.1:%d http://localhost:%d/", p, d));
  EXPECT_EQ(socks.exit, 97) << socks.out;  // the proxy handshake failed
  // The doubled percent sign passes through strf, so curl receives -w %{http_code} and prints the
  // proxy's own status.
  auto plain = curl(strf("-o /dev/null -w %%{http_code} -x http://127.0.0.1:%d http://127.0.0.1:%d/", p, d));
  EXPECT_EQ(plain.out, "403");
  auto tunnel = curl(strf("-p -x http://127.0.0.1:%d http://127.0.0.1:%d/", p, d));
  EXPECT_EQ(tunnel.exit, 56) << tunnel.out;  // CONNECT answered 403
  EXPECT_NE(tunnel.out.find("403"), std::string::npos) << tunnel.out;
  EXPECT_EQ(web->accepted, 0);
  EXPECT_EQ(pair->denied.load(), 3u);
}

}  // namespace
