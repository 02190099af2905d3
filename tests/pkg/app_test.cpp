/*
 * Tests the App's endpoint configs, log filtering and level parsing, its Launch/Start/Stop/Wait
 * lifecycle, and the debug HTTP server it can start. A Recorder is plugged in as the App's
 * CoreCallback and keeps every line, so tests assert on exact log text. newApp pairs each App with
 * a fresh Recorder. The debug-server tests probe the listener over raw loopback TCP: they check
 * its replies, its bind address, time-outs, connection cap and how it behaves when file
 * descriptors run out.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <filesystem>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "pkg/app.h"
#include "pkg/debugserver.h"
#include "tests/pkg/fixture.h"

using namespace vc;
using Clock = std::chrono::steady_clock;

namespace {

// Log and OnEmitStatus can run on the App's threads while the test thread reads, so every access
// to lines and statuses takes mu.
class Recorder : public CoreCallback {
 public:
  // Lines are kept verbatim, level prefix included, so tests compare whole strings such as "[WARN]
  // w".
  int64_t Log(const std::string& text) override {
    std::lock_guard<std::mutex> l(mu);
    lines.push_back(text);
    return 0;
  }
  int64_t OnEmitStatus(int64_t code, const std::string& text) override {
    std::lock_guard<std::mutex> l(mu);
    statuses.emplace_back(code, text);
    return 0;
  }
  // Returns a copy made under the lock, so callers can loop over it while new lines keep arriving.
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> l(mu);
    return lines;
  }
  // Needs an exact whole-line match; a line that only contains s does not count.
  bool has(const std::string& s) {
    for (auto& l : all())
      if (l == s) return true;
    return false;
  }
  // Lines that start with prefix.
  size_t count(const std::string& prefix) {
    size_t n = 0;
    // rfind with position 0 can only match at the start, so this is a starts-with test; the bool
    // adds 0 or 1.
    for (auto& l : all()) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::pair<int64_t, std::string>> statuses;
};

// rec is an out parameter that is replaced by a new Recorder on each call, so each App starts with
// no lines; the STUN list is set to empty rather than left at the App's default.
std::unique_ptr<App> newApp(std::shared_ptr<Recorder>& rec) {
  auto app = std::make_unique<App>();
  rec = std::make_shared<Recorder>();
  app->CoreCallback = rec;
  app->STUNURLs = std::vector<std::string>{};
  return app;
}

}  // namespace

// Ids get an _tNN suffix counted from 1. The channel name is always client id @ host id, so host
// mode with ids "office","laptop" still yields "laptop_t01@office_t01". Only the client side is
// the offerer.
TEST(BuildConfigs, NamesAndIDs) {
  App app;
  auto c = app.buildConfigs("client", "laptop", "office", "", "127.0.0.1:1080", "http://sig", 2, "client");
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0]->ClientID, "laptop_t01");
  EXPECT_EQ(c[0]->PeerID, "office_t01");
  EXPECT_EQ(c[0]->channelName, "laptop_t01@office_t01");
  EXPECT_EQ(c[1]->channelName, "laptop_t02@office_t02");
  EXPECT_EQ(c[1]->ListenTCPAddr, "127.0.0.1:1080");
  EXPECT_EQ(c[1]->SigBaseURL, "http://sig");
  EXPECT_EQ(c[1]->app, &app);
  EXPECT_TRUE(c[0]->isOfferer());

  auto h = app.buildConfigs("host", "office", "laptop", "proxy", "", "http://sig", 2, "client");
  EXPECT_EQ(h[0]->channelName, "laptop_t01@office_t01");
  EXPECT_EQ(h[1]->channelName, "laptop_t02@office_t02");
  EXPECT_FALSE(h[0]->isOfferer());

  EXPECT_TRUE(app.buildConfigs("client", "a", "b", "", "", "", 0, "client").empty());
  auto many = app.buildConfigs("client", "a", "b", "", "", "", 100, "client");
  // Index 98 is the 99th endpoint, "a_t99"; index 99 becomes "a_t100", so the suffix widens past
  // two digits instead of wrapping.
  EXPECT_EQ(many[98]->ClientID, "a_t99");
  EXPECT_EQ(many[99]->ClientID, "a_t100");
}

// Configs with the same mode and ids are replaced by index, a smaller count updates only the
// leading entries, another mode adds new entries, and a negative count adds nothing.
TEST(SetConfig, MergeRules) {
  std::shared_ptr<Recorder> rec;
  auto app = newApp(rec);
  app->SetConfig("client", "laptop", "office", "", ":1", "u", 2, "client");
  auto first = app->configsSnapshot();
  app->SetConfig("client", "laptop", "office", "", ":2", "u", 2, "client");
  auto second = app->configsSnapshot();
  ASSERT_EQ(second.size(), 2u);
  // The replaced entry is a new object, not the old one edited in place.
  EXPECT_NE(second[0], first[0]);
  EXPECT_EQ(second[0]->ListenTCPAddr, ":2");
  EXPECT_EQ(second[1]->ListenTCPAddr, ":2");

  // Count 1 touches only index 0; index 1 keeps the object from the second call.
  app->SetConfig("client", "laptop", "office", "", ":3", "u", 1, "client");
  auto third = app->configsSnapshot();
  ASSERT_EQ(third.size(), 2u);
  EXPECT_EQ(third[0]->ListenTCPAddr, ":3");
  EXPECT_EQ(third[1], second[1]);  // left alone

  // Another mode with the same ids is a different endpoint.
  app->SetConfig("host", "laptop", "office", "t", "", "u", 1, "client");
  EXPECT_EQ(app->configsSnapshot().size(), 3u);

  // Count -1 produces no configs, so the total stays at 3.
  app->SetConfig("client", "x", "y", "", "", "u", -1, "client");
  EXPECT_EQ(app->configsSnapshot().size(), 3u);
}

// Level 1 shows errors, 2 adds warnings, 3 adds info, 4 adds debug. 0 acts like 3, 5 acts like 4,
// and -1 drops everything. Info lines carry no prefix.
TEST(Logging, ThresholdsAndPrefixes) {
  struct {
    int64_t level;
    std::vector<std::string> want;
  } cases[] = {
      {0, {"[ERROR] e", "[WARN] w", "i"}},
      {1, {"[ERROR] e"}},
      {2, {"[ERROR] e", "[WARN] w"}},
      {4, {"[ERROR] e", "[WARN] w", "i", "[DEBUG] d"}},
      {5, {"[ERROR] e", "[WARN] w", "i", "[DEBUG] d"}},
      {-1, {}},
  };
  for (auto& c : cases) {
    std::shared_ptr<Recorder> rec;
    auto app = newApp(rec);
    app->LogLevel = c.level;
    app->logErr("e");
    app->warn("w");
    app->log("i");
    app->debug("d");
    EXPECT_EQ(rec->all(), c.want) << c.level;
  }
  std::shared_ptr<Recorder> rec;
  auto app = newApp(rec);
  // The formatter takes Go-style verbs: %v prints 1500ms as "1.5s", and %q quotes the string and
  // escapes the tab as \t.
  app->log("%s ended after %v: %q", "a@b", 1500ms, "x\ty");
  EXPECT_EQ(rec->all().back(), "a@b ended after 1.5s: \"x\\ty\"");
  App silent;  // no callback: lines are dropped
  silent.log("nobody listens");
}

// ParseLogLevel trims whitespace and ignores case, and the empty string means info (3). An unknown
// name gives level 0 and an error that quotes the input as given, leading space included.
TEST(LogLevel, ParseAndText) {
  struct {
    const char* in;
    int64_t want;
  } ok[] = {{" Warning ", 2}, {"", 3}, {"info", 3}, {"WARN", 2}, {"debug", 4}, {"error", 1}, {"\tDebug\n", 4}};
  for (auto& c : ok) {
    auto [lvl, err] = ParseLogLevel(c.in);
    EXPECT_FALSE(err) << c.in;
    EXPECT_EQ(int64_t(lvl), c.want) << c.in;
  }
  auto [lvl, err] = ParseLogLevel(" Verbose");
  EXPECT_EQ(int64_t(lvl), 0);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "unknown log level \" Verbose\" (want error, warn, info or debug)");

  EXPECT_EQ(LogLevel(1).String(), "error");
  EXPECT_EQ(LogLevel(2).String(), "warn");
  EXPECT_EQ(LogLevel(3).String(), "info");
  EXPECT_EQ(LogLevel(4).String(), "debug");
  // Values outside 1..4 print as "LogLevel(n)" instead of a name.
  EXPECT_EQ(LogLevel(0).String(), "LogLevel(0)");
  EXPECT_EQ(LogLevel(7).String(), "LogLevel(7)");
}

// An App that was never launched has nothing to tear down, so Stop and Wait return within 100 ms
// and log nothing.
TEST(Lifecycle, IdleStopAndWaitReturnAtOnce) {
  std::shared_ptr<Recorder> rec;
  auto app = newApp(rec);
  auto t0 = Clock::now();
  app->Stop();
  app->Wait();
  EXPECT_LT(Clock::now() - t0, 100ms);
  EXPECT_TRUE(rec->all().empty());
}

// Launch fills in unset datachannel options (ordered, 600 idle, 12 status timeout) but keeps a
// value already set, here 3 retransmits.
TEST(Lifecycle, LaunchStopRelaunch) {
  std::shared_ptr<Recorder> rec;
  auto app = newApp(rec);
  app->DatachannelMaxRetransmits = 3;
  ASSERT_FALSE(app->Launch());
  EXPECT_TRUE(app->isRunning());
  EXPECT_TRUE(rec->has("V-Varnel\nversion dev"));
  EXPECT_EQ(*app->DatachannelOrdered, true);
  EXPECT_EQ(*app->DatachannelMaxRetransmits, 3);
  EXPECT_EQ(*app->DatachannelIdleTimeout, 600);
  EXPECT_EQ(*app->StatusDatachannelTimeout, 12);
  EXPECT_FALSE(app->DatachannelMaxPacketLifeTime);

  // A second Launch while running is rejected with an error and leaves the running engine as it
  // is.
  Error again = app->Launch();
  ASSERT_TRUE(again);
  EXPECT_EQ(again.message(), "app is already running");

  // Set to a nonzero value so the relaunch below can show that Launch resets the byte counters.
  app->bytesIn = 5;
  app->Stop();
  EXPECT_FALSE(app->isRunning());
  // The number after "Stopping..." matches the config count: 0 here, 3 in the blocking-start test.
  EXPECT_TRUE(rec->has("Stopping... 0"));
  EXPECT_EQ(app->tasks().count(), 0);

  ASSERT_FALSE(app->Launch());
  EXPECT_EQ(app->bytesIn.load(), 0u);
  app->Stop();
}

// Only the ordered flag and the idle timeout get defaults; options that would limit reliability
// stay unset.
TEST(Lifecycle, DefaultsWrittenWhenAbsent) {
  std::shared_ptr<Recorder> rec;
  auto app = newApp(rec);
  ASSERT_FALSE(app->Launch());
  EXPECT_EQ(*app->DatachannelOrdered, true);
  EXPECT_EQ(*app->DatachannelIdleTimeout, 600);
  // Stream channels stay fully reliable: no retransmission or lifetime limit is made up.
  EXPECT_FALSE(app->DatachannelMaxRetransmits);
  EXPECT_FALSE(app->DatachannelMaxPacketLifeTime);
  app->Stop();
}

// Start must block its thread until Stop; returned being false after the app is running shows it
// has not come back early.
TEST(Lifecycle, StartBlocksUntilStop) {
  std::shared_ptr<Recorder> rec;
  auto app = newApp(rec);
  app->SetConfig("client", "a", "b", "", "", "http://127.0.0.1:9", 3, "client");
  std::atomic<bool> returned{false};
  std::thread runner([&] {
    EXPECT_FALSE(app->Start());
    returned = true;
  });
  // Waits up to 200 × 5 ms = 1 s for the engine to come up, then 50 ms more before checking that
  // Start is still blocked.
  for (int i = 0; i < 200 && !app->isRunning(); i++) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());
  app->Stop();
  runner.join();
  EXPECT_TRUE(returned.load());
  EXPECT_TRUE(rec->has("Stopping... 3"));
}

// Many endpoints are started 400 ms apart; a stop during the stagger ends every run at once.
TEST(Lifecycle, ManyConfigsCycles) {
  std::shared_ptr<Recorder> rec;
  auto app = newApp(rec);
  app->SetConfig("client", "a", "b", "", "", "http://127.0.0.1:9", 40, "client");
  app->SetConfig("host", "b", "a", "127.0.0.1:9", "", "http://127.0.0.1:9", 40, "client");
  // The sleeps are 0, 150, 300, 450 and 600 ms. With 40 endpoints per side at 400 ms apart,
  // starting takes about 16 s, so every round stops in the middle of the stagger.
  for (int round = 0; round < 5; round++) {
    ASSERT_FALSE(app->Launch());
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 150));
    auto t0 = Clock::now();
    app->Stop();
    // Stop must finish within 2 s, even though most endpoints are still waiting for their turn.
    EXPECT_LT(Clock::now() - t0, 2s);
    // After Stop, every config, started or not, has its done event fired and its run context
    // cancelled.
    for (auto& c : app->configsSnapshot()) {
      EXPECT_TRUE(c->done.fired());
      EXPECT_TRUE(c->runCtx.done());
    }
    EXPECT_EQ(app->tasks().count(), 0);
  }
}

TEST(Lifecycle, StaggeredStart) {
  std::shared_ptr<Recorder> rec;
  auto app = newApp(rec);
  app->SetConfig("client", "a", "b", "", "", "http://127.0.0.1:9", 3, "client");
  ASSERT_FALSE(app->Launch());
  auto cfgs = app->configsSnapshot();
  // Endpoint i waits i x 400 ms before its run begins; all share the engine context.
  EXPECT_FALSE(cfgs[0]->done.fired());
  EXPECT_FALSE(cfgs[2]->runCtx.done());
  app->engineContext().cancel();  // the engine context ending in any other way also tears down
  // Wait returns once the cancelled engine context has torn down every endpoint.
  app->Wait();
  EXPECT_FALSE(app->isRunning());
  EXPECT_TRUE(cfgs[2]->done.fired());
}

// Twenty rounds race Stop against Wait, and then Launch against cancelling the engine context, to
// check that neither order leaves the app stuck or half-running.
TEST(Lifecycle, ConcurrentStopAndLaunch) {
  std::shared_ptr<Recorder> rec;
  auto app = newApp(rec);
  app->SetConfig("client", "a", "b", "", "", "http://127.0.0.1:9", 4, "client");
  for (int round = 0; round < 20; round++) {
    ASSERT_FALSE(app->Launch());
    std::thread stopper([&] { app->Stop(); });
    std::thread waiter([&] { app->Wait(); });
    stopper.join();
    waiter.join();
    // A Launch right after a stop began waits for the teardown and then starts.
    ASSERT_FALSE(app->Launch());
    std::thread s2([&] { app->engineContext().cancel(); });
    Error e = app->Launch();  // either "already running" or a fresh start after the teardown
    if (e) {
      EXPECT_EQ(e.message(), "app is already running");
    }
    s2.join();
    // Whatever the race produced, a final Stop must leave the app stopped before the next round.
    app->Stop();
    EXPECT_FALSE(app->isRunning());
  }
}

// An invalid exclude entry fails Launch before the version banner is logged and leaves the app
// stopped. The list is checked again on the next Launch, where spaces around a CIDR are accepted.
TEST(StartServices, BadExcludeListFailsAndRecovers) {
  std::shared_ptr<Recorder> rec;
  auto app = newApp(rec);
  app->ICEExcludeIPs = {"10.0.0.0/8", "not-an-ip"};
  app->SetConfig("client", "a", "b", "", "", "http://127.0.0.1:9", 2, "client");
  Error err = app->Launch();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "ice exclude list: \"not-an-ip\" is neither a CIDR nor an IP address");
  EXPECT_FALSE(app->isRunning());
  for (auto& l : rec->all()) EXPECT_EQ(l.find("V-Varnel"), std::string::npos);
  app->ICEExcludeIPs = {" 10.0.0.0/8 "};
  ASSERT_FALSE(app->Launch());
  app->Stop();
}

namespace {

// One blocking HTTP/1.1 GET to loopback with keep-alive off, returning status and body. The
// overloads without an error_code throw if the connect or the read fails.
std::pair<int, std::string> httpGet(uint16_t port, const std::string& target) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  asio::io_context ioc;
  asio::ip::tcp::socket s(ioc);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.keep_alive(false);
  http::write(s, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  return {res.result_int(), res.body()};
}

// A port free on both 127.0.0.1 and 127.0.0.2. Other programs may hold many ports of
// 127.0.0.2 as source addresses, so the kernel picks one free there first.
uint16_t freePort() {
  asio::io_context ioc;
  for (int i = 0; i < 100; i++) {
    // Port 0 lets the kernel pick the port; false turns off address reuse. Both acceptors close at
    // the end of the iteration, so the port is returned free but not held.
    asio::ip::tcp::acceptor b(ioc, {asio::ip::make_address("127.0.0.2"), 0}, false);
    uint16_t port = b.local_endpoint().port();
    boost::system::error_code ec;
    asio::ip::tcp::acceptor a(ioc);
    a.open(asio::ip::tcp::v4(), ec);
    // Only a bind is tried; binding without listening is enough to show the port is free on
    // 127.0.0.1.
    if (!ec) a.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return port;
  }
  // 0 is returned only after 100 failed tries.
  return 0;
}

}  // namespace

// With two configs, /debug/stats lists two connections named client@host. /debug/memory reports a
// nonzero RSS and at least two threads, and unknown paths get 404.
TEST(DebugServer, ServesFiguresAndStopsWithEngine) {
  std::shared_ptr<Recorder> rec;
  auto app = newApp(rec);
  uint16_t port = freePort();
  app->PprofWebDebugPort = port;
  app->SetConfig("client", "a", "b", "", "", "http://127.0.0.1:9", 2, "client");
  ASSERT_FALSE(app->Launch());
  EXPECT_TRUE(rec->has(strf("pprof debug port: %d", port)));

  auto [st, body] = httpGet(port, "/debug/version");
  EXPECT_EQ(st, 200);
  EXPECT_EQ(nlohmann::json::parse(body)["version"], "dev");
  auto [st2, stats] = httpGet(port, "/debug/stats");
  EXPECT_EQ(st2, 200);
  auto j = nlohmann::json::parse(stats);
  EXPECT_EQ(j["running"], true);
  EXPECT_EQ(j["connections"].size(), 2u);
  EXPECT_EQ(j["connections"][0]["name"], "a_t01@b_t01");
  auto [st3, mem] = httpGet(port, "/debug/memory");
  EXPECT_EQ(st3, 200);
  EXPECT_GT(nlohmann::json::parse(mem)["rss_bytes"].get<uint64_t>(), 0u);
  EXPECT_GE(nlohmann::json::parse(mem)["threads"].get<uint64_t>(), 2u);
  EXPECT_EQ(httpGet(port, "/nothing").first, 404);

  // A connection held open does not keep the engine from stopping.
  asio::io_context ioc;
  asio::ip::tcp::socket idle(ioc);
  idle.connect({asio::ip::make_address("127.0.0.1"), port});
  auto t0 = Clock::now();
  app->Stop();
  EXPECT_LT(Clock::now() - t0, 2s);
  boost::system::error_code ec;
  asio::ip::tcp::socket probe(ioc);
  probe.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_TRUE(ec);  // listener closed
  // Stopping along with the engine logs no "stopped" line for the debug server.
  for (auto& l : rec->all()) EXPECT_EQ(l.find("pprof debug server stopped"), std::string::npos);
}

TEST(DebugServer, PortInUseWarnsAndStartContinues) {
  asio::io_context ioc;
  // Bound on all addresses, so the debug server's loopback bind on the same port fails.
  asio::ip::tcp::acceptor busy(ioc, {asio::ip::address_v4::any(), 0});
  uint16_t port = busy.local_endpoint().port();
  std::shared_ptr<Recorder> rec;
  auto app = newApp(rec);
  app->PprofWebDebugPort = port;
  // A debug server that cannot bind is only a warning: Launch succeeds and still logs the banner.
  ASSERT_FALSE(app->Launch());
  bool warned = false;
  for (auto& l : rec->all())
    if (l.rfind(strf("[WARN] failed to start pprof debug server on 127.0.0.1:%d: ", port), 0) == 0) warned = true;
  EXPECT_TRUE(warned);
  EXPECT_TRUE(rec->has("V-Varnel\nversion dev"));
  app->Stop();
}

namespace {

// Whether a TCP connection to ip:port is accepted by someone.
bool reachable(const std::string& ip, uint16_t port) {
  asio::io_context ioc;
  asio::ip::tcp::socket s(ioc);
  boost::system::error_code ec;
  // The error_code overload turns a refused connection into false instead of an exception.
  s.connect({asio::ip::make_address(ip), port}, ec);
  return !ec;
}

// Reads until the peer closes or limit passes; true when the peer closed.
bool closedWithin(asio::ip::tcp::socket& s, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  // Non-blocking reads return would_block instead of waiting, so the loop checks the deadline
  // every 10 ms; any data read is thrown away.
  s.non_blocking(true);
  std::array<char, 4096> b;
  while (Clock::now() < end) {
    boost::system::error_code ec;
    s.read_some(asio::buffer(b), ec);
    if (ec == asio::error::would_block) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // Any other error, end of stream included, means the peer closed the connection.
    if (ec) return true;
  }
  return false;
}

}  // namespace

// The listener shows peer ids and client addresses without authentication: loopback only,
// unless the embedder names another address.
TEST(DebugServer, BindsLoopbackUnlessAnAddressIsGiven) {
  // The "localhost" case has no reach address: a host name is rejected as not an IP address, so no
  // listener exists and only the warning is checked.
  struct Case {
    std::string addr;        // the setting
    std::string reach;       // an address that must reach it
    std::string miss;        // one that must not
    std::string warnPrefix;  // for a bad setting: the warning, and no listener
  } cases[] = {
      {"", "127.0.0.1", "127.0.0.2", ""},
      {"127.0.0.2", "127.0.0.2", "127.0.0.1", ""},
      {"localhost", "", "127.0.0.1", "[WARN] failed to start pprof debug server on localhost:%d: listen tcp localhost:%d: not an IP address"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.addr);
    std::shared_ptr<Recorder> rec;
    auto app = newApp(rec);
    uint16_t port = freePort();
    app->PprofWebDebugPort = port;
    app->PprofWebDebugAddr = c.addr;
    ASSERT_FALSE(app->Launch());
    if (!c.reach.empty()) {
      EXPECT_TRUE(reachable(c.reach, port)) << ::testing::PrintToString(rec->all());
    }
    EXPECT_FALSE(reachable(c.miss, port));
    if (!c.warnPrefix.empty()) {
      // The warning contains the port twice, so strf gets it for both %d.
      EXPECT_TRUE(rec->has(strf(c.warnPrefix, port, port))) << rec->all().back();
    }
    app->Stop();
  }
}

// Idle and slow clients are closed after the request time-out; connections beyond the cap are
// closed at once; the listener keeps answering.
TEST(DebugServer, TimesOutIdleAndSlowClientsAndCapsConnections) {
  std::shared_ptr<Recorder> rec;
  auto app = newApp(rec);
  ASSERT_FALSE(app->Launch());
  DebugServerLimits limits;
  limits.requestTimeout = std::chrono::milliseconds(500);
  limits.maxConnections = 4;
  auto [srv, err] = DebugServer::listen(app.get(), app->executor(), "", 0, limits);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(srv->addr(), strf("127.0.0.1:%d", srv->port()));
  // serve runs as a coroutine on the App's executor; the future yields its Error once serve ends.
  auto served = asio::co_spawn(app->executor(), srv->serve(), asio::use_future);

  asio::io_context ioc;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> idle;
  // Ten idle connections against a cap of 4: six must be closed as soon as they are accepted.
  for (int i = 0; i < 10; i++) {
    idle.push_back(std::make_unique<asio::ip::tcp::socket>(ioc));
    idle.back()->connect({asio::ip::make_address("127.0.0.1"), srv->port()});
  }
  // A slow client: half a request line, then nothing.
  asio::ip::tcp::socket slow(ioc);
  slow.connect({asio::ip::make_address("127.0.0.1"), srv->port()});
  asio::write(slow, asio::buffer(std::string("GET /debug/ver")));

  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // After 200 ms, the connections over the cap are already gone.
  EXPECT_LE(srv->openConnections(), limits.maxConnections);
  // The idle ones still open are closed by the 500 ms request time-out, well within the 5 s
  // allowed.
  for (auto& s : idle) EXPECT_TRUE(closedWithin(*s, std::chrono::seconds(5)));
  EXPECT_TRUE(closedWithin(slow, std::chrono::seconds(5)));
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  // The count drops as each connection's task ends, just after it has closed the socket.
  vctest::eventually([&] { return srv->openConnections() == 0; }, std::chrono::seconds(2));
  EXPECT_EQ(srv->openConnections(), 0u);
  auto [st, body] = httpGet(srv->port(), "/debug/version");
  EXPECT_EQ(st, 200);

  srv->close();
  ASSERT_EQ(served.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // Closing the listener ends serve with no error.
  EXPECT_FALSE(served.get());
  app->Stop();
}

// With no descriptor left for an accepted connection, the accept loop pauses (one warning, no
// spinning) and takes the waiting connections once descriptors are free again.
TEST(DebugServer, AcceptPausesWhileDescriptorsRunOut) {
  std::shared_ptr<Recorder> rec;
  auto app = newApp(rec);
  ASSERT_FALSE(app->Launch());
  auto [srv, err] = DebugServer::listen(app.get(), app->executor(), "", 0);
  ASSERT_FALSE(err) << err.message();
  auto served = asio::co_spawn(app->executor(), srv->serve(), asio::use_future);

  // The clients' sockets exist before the limit drops; connecting them needs no descriptor.
  std::vector<int> clients;
  // Non-blocking sockets created now; connecting them later needs no new descriptor.
  for (int i = 0; i < 3; i++) clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  int highest = 0;
  // The highest open descriptor number, read from /proc/self/fd, fixes where the new soft limit
  // goes.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::atoi(e.path().filename().c_str()));
  }
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit tight = saved;
  // With the soft limit at highest+1, no descriptor above highest can be allocated.
  tight.rlim_cur = rlim_t(highest) + 1;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  // Free numbers below the highest one are taken too, so that the table is full.
  std::vector<int> fillers;
  // open fails once no number is left, which ends the loop with the table full.
  for (int i = 0; i <= highest; i++) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fillers.push_back(fd);
  }

  struct rusage before {}, after {};
  getrusage(RUSAGE_SELF, &before);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(srv->port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The non-blocking connects complete in the kernel and wait in the backlog, while the server's
  // accept fails for lack of a descriptor.
  for (int fd : clients) ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  getrusage(RUSAGE_SELF, &after);
  // Descriptors are freed and the limit restored before the checks, so the paused accept loop can
  // take the waiting connections.
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  // User plus system CPU time in seconds; under 0.5 s over the 2 s wait means the loop paused
  // rather than retried at once.
  auto cpu = [](const rusage& r) { return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6; };
  std::printf("FIGURE CPU while accepts failed for 2 s: %.3f s\n", cpu(after) - cpu(before));
  EXPECT_LT(cpu(after) - cpu(before), 0.5) << "the accept loop spins on a full descriptor table";

  std::string warn = strf("[WARN] pprof debug server %s: accept failed (", srv->addr());
  // The failure is warned about once per pause, not once per failed accept.
  EXPECT_EQ(rec->count(warn), 1u) << ::testing::PrintToString(rec->all());
  std::string again = strf("pprof debug server %s: accepting again after ", srv->addr());
  auto t0 = Clock::now();
  // Polls for up to 5 s for the line that shows accepting has resumed.
  while (rec->count(again) == 0 && Clock::now() - t0 < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(rec->count(again), 1u) << ::testing::PrintToString(rec->all());
  auto [st, body] = httpGet(srv->port(), "/debug/version");
  EXPECT_EQ(st, 200);

  for (int fd : clients) ::close(fd);
  srv->close();
  ASSERT_EQ(served.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(served.get());
  app->Stop();
}
