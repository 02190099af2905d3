// The proxy service end to end: curl uses a client engine's listener as its SOCKS5 or HTTP proxy;
// each connection travels through a data channel to a host engine whose target is "proxy", which
// speaks the proxy protocol and connects to a small HTTP server on 127.0.0.1. Everything is real:
// the signaling server (child process), a client engine and two host engines in this process
// (one may reach loopback destinations, one keeps the default egress policy), /usr/bin/curl and a
// Boost.Beast server. The engines come up once for the whole binary.
#include <gtest/gtest.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sys/wait.h>

#include "pkg/listener.h"
#include "tests/e2e/engine.h"
#include "tests/pkg/proxy/fixture.h"

using namespace vc;
using namespace vctest;
using namespace std::chrono_literals;
namespace http = boost::beast::http;

namespace {

const char* kCurl = "/usr/bin/curl";

// The body served at /bytes/<n>/<seed>: n bytes of a pattern that differs by position and seed,
// so that a lost, repeated or reordered piece shows.
std::string pattern(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = char(x & 0xff);
  }
  return out;
}

// A small HTTP/1.1 server: GET /bytes/<n>/<seed> answers pattern(n, seed); POST /echo answers the
// request body. Every request is recorded by target.
struct webServer {
  std::mutex mu;
  std::vector<std::string> targets;
  std::unique_ptr<destServer> srv;

  webServer() {
    srv = std::make_unique<destServer>([this](tcp::socket& s) { serve(s); });
  }
  uint16_t port() const { return srv->port; }
  int accepted() const { return srv->accepted.load(); }

  void serve(tcp::socket& s) {
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(8 << 20);
      boost::system::error_code ec;
      http::read(s, buf, parser, ec);
      if (ec) return;
      auto& req = parser.get();
      std::string target(req.target());
      {
        std::lock_guard<std::mutex> l(mu);
        targets.push_back(target);
      }
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "application/octet-stream");
      unsigned long n = 0, seed = 0;
      if (req.method() == http::verb::post && target == "/echo") {
        res.body() = req.body();
      } else if (std::sscanf(target.c_str(), "/bytes/%lu/%lu", &n, &seed) == 2 && n <= (16ul << 20)) {
        res.body() = pattern(n, uint32_t(seed));
      } else {
        res.result(http::status::not_found);
      }
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(s, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }
  bool saw(const std::string& target) {
    std::lock_guard<std::mutex> l(mu);
    return std::find(targets.begin(), targets.end(), target) != targets.end();
  }
};

struct curlResult {
  int exit = -1;
  std::string out;   // what -w printed
  std::string err;   // curl's own messages
  std::string body;  // the response body, exactly as received
};

// Runs curl with args (already quoted for the shell); the body goes to a file of its own.
curlResult runCurl(const std::string& args) {
  static std::atomic<int> seq{0};
  auto dir = std::filesystem::temp_directory_path();
  std::string tag = std::to_string(getpid()) + "-" + std::to_string(seq++);
  auto bodyFile = dir / ("vc-proxy-e2e-body-" + tag);
  auto errFile = dir / ("vc-proxy-e2e-err-" + tag);
  // --noproxy '' and the unset variables keep the environment's proxy settings out of it.
  std::string cmd = strf(
      "env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u ALL_PROXY -u all_proxy -u NO_PROXY "
      "-u no_proxy %s -sS --max-time 30 --noproxy '' -o %s %s 2>%s",
      kCurl, bodyFile.string(), args, errFile.string());
  auto run = runCommand(cmd);
  curlResult r;
  r.exit = run.exit;
  r.out = std::move(run.out);
  auto slurp = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  r.body = slurp(bodyFile);
  r.err = slurp(errFile);
  std::error_code ec;
  std::filesystem::remove(bodyFile, ec);
  std::filesystem::remove(errFile, ec);
  return r;
}

// The first offset at which a and b differ, for failure messages.
std::string firstDifference(const std::string& a, const std::string& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) i++;
  return strf("got %d bytes, want %d; first difference at byte %d", a.size(), b.size(), i);
}

// Signaling server, web server, a client engine with two listeners and two host engines:
//   laptop -> office: target "proxy", loopback destinations allowed;
//   laptop2 -> strict: target "proxy", default egress policy (loopback refused).
struct Env {
  SignalServer sig;
  webServer web;
  App client, office, strict;
  std::shared_ptr<Sink> clog, olog, slog;
  uint16_t openPort = 0, strictPort = 0;
  std::string failure;

  Env() {
    clog = loopbackEngine(client, "client");
    olog = loopbackEngine(office, "office");
    slog = loopbackEngine(strict, "strict");
    office.proxyAllowLoopback = true;
    if (sig.port == 0) {
      failure = "the signaling server did not start:\n" + sig.proc->dump();
      return;
    }
    client.SetConfig("client", "laptop", "office", "", "127.0.0.1:0", sig.url, 1, "client");
    client.SetConfig("client", "laptop2", "strict", "", "127.0.0.2:0", sig.url, 1, "client");
    office.SetConfig("host", "office", "laptop", "proxy", "", sig.url, 1, "client");
    strict.SetConfig("host", "strict", "laptop2", "proxy", "", sig.url, 1, "client");
    for (App* a : {&office, &strict, &client}) {
      if (Error err = a->Launch()) {
        failure = "launch: " + err.message();
        return;
      }
    }
    bool up = within(
        [&] { return connectedSessions(client) == 2 && connectedSessions(office) == 1 && connectedSessions(strict) == 1; },
        90s);
    if (!up) {
      failure = "the sessions did not connect within 90 s";
      return;
    }
    openPort = client.listenerFor("127.0.0.1:0")->port();
    strictPort = client.listenerFor("127.0.0.2:0")->port();
  }
  ~Env() {
    client.Stop();
    office.Stop();
    strict.Stop();
  }
  std::string dump() {
    return "---- client ----\n" + clog->dump() + "---- office ----\n" + olog->dump() + "---- strict ----\n" +
           slog->dump();
  }
};

class ProxyE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (access(kCurl, X_OK) == 0) env = new Env;
  }
  static void TearDownTestSuite() {
    delete env;
    env = nullptr;
  }
  void SetUp() override {
    if (!env) GTEST_SKIP() << kCurl << " is not installed";
    ASSERT_TRUE(env->failure.empty()) << env->failure << "\n" << env->dump();
  }
  static Env* env;
};
Env* ProxyE2E::env = nullptr;

TEST_F(ProxyE2E, EveryProxyFlavourThroughTheTunnel) {
  uint16_t p = env->openPort, d = env->web.port();
  std::string proxy = strf("127.0.0.1:%d", p);
  // A request body for the absolute-URI POST, sent by curl after the head.
  std::string upload = pattern(300000, 77);
  auto uploadFile = std::filesystem::temp_directory_path() / strf("vc-proxy-e2e-upload-%d", getpid());
  {
    std::ofstream out(uploadFile, std::ios::binary);
    out << upload;
  }
  struct {
    std::string what;
    std::string args;
    std::string target;  // as the web server must see it
    std::string want;
  } cases[] = {
      // The host resolves the name ("localhost" may give ::1 first; the server is on 127.0.0.1 only).
      {"SOCKS5, name resolved by the proxy", strf("--socks5-hostname %s http://localhost:%d/bytes/1048576/1", proxy, d),
       "/bytes/1048576/1", pattern(1048576, 1)},
      {"SOCKS5, address resolved by curl", strf("--socks5 %s http://127.0.0.1:%d/bytes/200000/2", proxy, d),
       "/bytes/200000/2", pattern(200000, 2)},
      {"HTTP CONNECT tunnel", strf("-p -x http://%s http://127.0.0.1:%d/bytes/1048576/3", proxy, d), "/bytes/1048576/3",
       pattern(1048576, 3)},
      {"HTTP absolute-URI GET", strf("-x http://%s 'http://127.0.0.1:%d/bytes/70000/4?q=1'", proxy, d),
       "/bytes/70000/4?q=1", pattern(70000, 4)},
      {"HTTP absolute-URI GET, tiny body", strf("-x http://%s http://127.0.0.1:%d/bytes/1/5", proxy, d), "/bytes/1/5",
       pattern(1, 5)},
      {"HTTP absolute-URI POST with a body",
       strf("-x http://%s -H 'Content-Type: application/octet-stream' --data-binary @%s http://127.0.0.1:%d/echo", proxy,
            uploadFile.string(), d),
       "/echo", upload},
  };
  int before = env->web.accepted();
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = runCurl("-w '%{http_code}' " + c.args);
    EXPECT_EQ(r.exit, 0) << c.args << "\n" << r.err;
    EXPECT_EQ(r.out, "200") << r.err;
    EXPECT_TRUE(r.body == c.want) << firstDifference(r.body, c.want);
    EXPECT_TRUE(env->web.saw(c.target)) << c.target;
  }
  std::filesystem::remove(uploadFile);
  EXPECT_EQ(env->web.accepted() - before, int(std::size(cases)));

  // Every proxy stream has given its slot back; nothing was refused or failed on the host.
  auto pair = env->office.lookupPair("office", "laptop");
  ASSERT_TRUE(pair);
  EXPECT_TRUE(within([&] { return pair->proxyActive.load() == 0 && env->office.proxyTotal.load() == 0; }, 10s))
      << "proxyActive " << pair->proxyActive.load() << ", proxyTotal " << env->office.proxyTotal.load();
  EXPECT_EQ(pair->denied.load(), 0u);
  EXPECT_EQ(pair->rejected.load(), 0u);
  EXPECT_GE(pair->streamsTotal.load(), uint64_t(std::size(cases)));
  if (HasFailure()) std::fprintf(stderr, "%s\n", env->dump().c_str());
}

TEST_F(ProxyE2E, LoopbackDestinationRefusedByDefaultPolicy) {
  uint16_t p = env->strictPort, d = env->web.port();
  std::string proxy = strf("127.0.0.2:%d", p);
  struct {
    std::string what;
    std::string args;
    int exit;          // curl's exit code
    std::string code;  // the response's status / the CONNECT reply's status, as curl reports them
  } cases[] = {
      // SOCKS5 reply 02 (not allowed by ruleset): curl's "proxy handshake" failure.
      {"SOCKS5", strf("--socks5 %s http://127.0.0.1:%d/bytes/10/1", proxy, d), 97, "000/000"},
      // HTTP CONNECT answered 403: curl reports the tunnel failure.
      {"HTTP CONNECT", strf("-p -x http://%s http://127.0.0.1:%d/bytes/10/2", proxy, d), 56, "000/403"},
      // Absolute-URI request: the 403 reaches curl as the response.
      {"HTTP absolute URI", strf("-x http://%s http://127.0.0.1:%d/bytes/10/3", proxy, d), 0, "403/000"},
  };
  auto pair = env->strict.lookupPair("strict", "laptop2");
  uint64_t denied0 = pair ? pair->denied.load() : 0;
  int before = env->web.accepted();
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = runCurl("-w '%{http_code}/%{http_connect}' " + c.args);
    EXPECT_EQ(r.exit, c.exit) << c.args << "\n" << r.err;
    EXPECT_EQ(r.out, c.code) << r.err;
    EXPECT_TRUE(r.body.empty()) << r.body.size() << " body bytes";
  }
  EXPECT_EQ(env->web.accepted(), before) << "a refused destination was connected to";
  pair = env->strict.lookupPair("strict", "laptop2");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->denied.load() - denied0, uint64_t(std::size(cases)));
  EXPECT_EQ(pair->dialErrors.load(), 0u);
  // The refusal is logged at warn level with the destination and the policy's reason.
  std::string line = strf("[WARN] proxy: 127.0.0.1:%d: egress denied: 127.0.0.1 is ", d);
  EXPECT_EQ(env->slog->count(line), std::size(cases)) << env->slog->dump();
  EXPECT_TRUE(within([&] { return pair->proxyActive.load() == 0 && env->strict.proxyTotal.load() == 0; }, 10s));
  if (HasFailure()) std::fprintf(stderr, "%s\n", env->dump().c_str());
}

}  // namespace
