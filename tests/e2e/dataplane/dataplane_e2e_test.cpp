// The data plane end to end: a client and a host engine in this process, the real signaling
// server as a child process, real TCP applications and targets on loopback.
//   - 100 concurrent connections through a pair of 8 connections, 10 MB each way, byte-exact,
//     spread over the sessions; every count back at rest afterwards;
//   - refused target, idle time-out, session closed under flowing streams, no live session,
//     five failed openings;
//   - the embedder's status events; statistics across a new launch.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <atomic>
#include <cstring>
#include <thread>

#include "pkg/listener.h"
#include "tests/e2e/bytegen.h"
#include "tests/e2e/engine.h"

using namespace vc;
using namespace vctest;
using namespace std::chrono_literals;
using boost::asio::ip::tcp;
namespace net = boost::asio;

namespace {


// Sends `size` bytes of Gen(seed) and checks that the `size` bytes read are exactly Gen(peerSeed).
net::awaitable<bool> exchange(tcp::socket& s, uint64_t seed, uint64_t peerSeed, size_t size) {
  auto ex = co_await net::this_coro::executor;
  std::atomic<bool> wrote{false};
  net::co_spawn(
      ex,
      [&s, seed, size, &wrote]() -> net::awaitable<void> {
        Gen g(seed);
        std::vector<uint8_t> buf(65536);
        size_t left = size;
        while (left > 0) {
          size_t n = std::min(left, buf.size());
          g.fill(buf.data(), n);
          auto [ec, w] = co_await net::async_write(s, net::buffer(buf.data(), n), net::as_tuple(net::use_awaitable));
          if (ec) co_return;
          left -= n;
        }
        wrote = true;
      },
      net::detached);
  Gen want(peerSeed);
  std::vector<uint8_t> buf(65536), exp(65536);
  size_t got = 0;
  bool same = true;
  while (got < size) {
    auto [ec, n] = co_await s.async_read_some(net::buffer(buf.data(), std::min(buf.size(), size - got)),
                                              net::as_tuple(net::use_awaitable));
    if (ec) co_return false;
    want.fill(exp.data(), n);
    if (std::memcmp(buf.data(), exp.data(), n) != 0) same = false;
    got += n;
  }
  for (int i = 0; i < 6000 && !wrote; i++) {
    net::steady_timer t(ex, 10ms);
    co_await t.async_wait(net::as_tuple(net::use_awaitable));
  }
  co_return same && wrote;
}

// The host's target: each connection starts with an 8-byte id from the client; the target
// answers with Gen(id + 1'000'000) while checking that it receives Gen(id).
class Target {
 public:
  explicit Target(size_t size) : size_(size), acc_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    port = acc_.local_endpoint().port();
    net::co_spawn(io_, acceptLoop(), net::detached);
    for (int i = 0; i < 2; i++) threads_.emplace_back([this] { io_.run(); });
  }
  ~Target() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
  uint16_t port;
  std::atomic<int> good{0}, bad{0};

 private:
  net::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, s] = co_await acc_.async_accept(net::as_tuple(net::use_awaitable));
      if (ec) co_return;
      net::co_spawn(io_, serve(std::move(s)), net::detached);
    }
  }
  net::awaitable<void> serve(tcp::socket s) {
    uint64_t id = 0;
    auto [ec, n] = co_await net::async_read(s, net::buffer(&id, 8), net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    bool ok = co_await exchange(s, id + 1000000, id, size_);
    (ok ? good : bad)++;
    // Leave the closing to the client, which reads to the end first.
    std::array<uint8_t, 16> b;
    co_await s.async_read_some(net::buffer(b), net::as_tuple(net::use_awaitable));
  }
  size_t size_;
  net::io_context io_;
  tcp::acceptor acc_;
  std::vector<std::thread> threads_;
};

struct Engines {
  SignalServer sig;
  App client, host;
  std::shared_ptr<Sink> clog, hlog;
  int count;

  Engines(int n, const std::string& target, std::function<void(App&)> tuneClient = {}) : count(n) {
    clog = loopbackEngine(client, "client");
    hlog = loopbackEngine(host, "host");
    if (tuneClient) tuneClient(client);
    client.SetConfig("client", "laptop", "office", "", "127.0.0.1:0", sig.url, n, "client");
    host.SetConfig("host", "office", "laptop", target, "", sig.url, n, "client");
  }
  ~Engines() {
    client.Stop();
    host.Stop();
  }
  bool launch() {
    if (host.Launch() || client.Launch()) return false;
    return within([&] { return connectedSessions(client) == size_t(count) && connectedSessions(host) == size_t(count); },
                  90s);
  }
  uint16_t port() { return client.listenerFor("127.0.0.1:0")->port(); }
  std::vector<std::shared_ptr<session>> sessions(App& a) {
    std::vector<std::shared_ptr<session>> out;
    for (auto& c : a.configsSnapshot()) out.push_back(c->st.cur.load());
    return out;
  }
  bool atRest(App& a) {
    for (auto& s : sessions(a)) {
      if (!s) continue;
      std::lock_guard<std::mutex> l(s->dcMu);
      if (s->getCountLiveConnection() != 0 || !s->streamDCs.empty() || s->opening.load() != 0) return false;
    }
    auto p = a.lookupPair("office", "laptop");
    return !p || p->active.load() == 0;
  }
  std::string dump() { return clog->dump() + "\n---- host ----\n" + hlog->dump(); }
};

std::unique_ptr<tcp::socket> dial(net::io_context& io, uint16_t port) {
  auto s = std::make_unique<tcp::socket>(io);
  s->connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  return s;
}

std::string localAddr(tcp::socket& s) {
  auto ep = s.local_endpoint();
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// Reads until the connection ends; true when it ended (within the limit).
bool endsSoon(tcp::socket& s, std::chrono::milliseconds limit = 10s) {
  s.non_blocking(false);
  struct timeval tv {
    long(limit.count() / 1000), long((limit.count() % 1000) * 1000)
  };
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<uint8_t> b(65536);
  auto end = Clock::now() + limit;
  boost::system::error_code ec;
  while (!ec && Clock::now() < end) s.read_some(net::buffer(b), ec);
  return ec && ec != net::error::would_block && ec != net::error::try_again;
}

}  // namespace

TEST(DataPlane, HundredStreamsOverEightConnections) {
  constexpr int conns = 100;
  constexpr size_t size = 10 * 1000 * 1000;
  Target target(size);
  Engines e(8, target.addr());
  ASSERT_TRUE(e.launch()) << e.dump();
  uint16_t port = e.port();

  net::io_context io;
  std::atomic<int> good{0}, done{0};
  for (int i = 0; i < conns; i++) {
    net::co_spawn(
        io,
        [&, i]() -> net::awaitable<void> {
          tcp::socket s(io);
          auto [ec] = co_await s.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port),
                                               net::as_tuple(net::use_awaitable));
          if (!ec) {
            uint64_t id = uint64_t(i) + 1;
            co_await net::async_write(s, net::buffer(&id, 8), net::as_tuple(net::use_awaitable));
            if (co_await exchange(s, id, id + 1000000, size)) good++;
          }
          done++;
        },
        net::detached);
  }
  std::vector<std::thread> th;
  for (int i = 0; i < 2; i++) th.emplace_back([&] { io.run_for(480s); });
  for (auto& t : th) t.join();
  EXPECT_EQ(done.load(), conns);
  EXPECT_EQ(good.load(), conns) << e.dump();
  EXPECT_TRUE(within([&] { return target.good.load() == conns; }, 30s)) << target.bad.load();

  // Spread: every session carried a fair share (load-first placement with 100 at once).
  uint64_t total = 0;
  for (auto& s : e.sessions(e.client)) {
    ASSERT_TRUE(s);
    uint64_t n = s->streamsTotal.load();
    total += n;
    EXPECT_GE(n, 6u);
    EXPECT_LE(n, 20u);
  }
  EXPECT_EQ(total, uint64_t(conns));
  EXPECT_TRUE(within([&] { return e.atRest(e.client) && e.atRest(e.host); }, 30s)) << e.dump();
  uint64_t hostTotal = 0;
  for (auto& s : e.sessions(e.host)) hostTotal += s->streamsTotal.load();
  // An opening that timed out on a busy client may still have been bridged on the host (the
  // client then closed it and tried again): each such retry is one attempt line.
  EXPECT_EQ(hostTotal, uint64_t(conns) + e.clog->count("could not open data channel for")) << e.dump();

  auto st = e.client.Stats();
  EXPECT_EQ(st.ActiveStreams, 0);
  EXPECT_EQ(st.StreamsTotal, uint64_t(conns));
  EXPECT_EQ(st.BytesOut, uint64_t(conns) * (size + 8));
  EXPECT_EQ(st.BytesIn, uint64_t(conns) * size);
  ASSERT_EQ(st.Pairs.size(), 1u);
  EXPECT_EQ(st.Pairs[0].StreamsTotal, uint64_t(conns));
  EXPECT_EQ(st.Pairs[0].ActiveStreams, 0);
  EXPECT_EQ(st.LiveSessions, 8);
}

TEST(DataPlane, FailuresAndTheirMessages) {
  Target target(1 << 20);
  Engines e(1, target.addr(), [](App& a) { a.DatachannelIdleTimeout = 1; });
  ASSERT_TRUE(e.launch()) << e.dump();
  uint16_t port = e.port();
  net::io_context io;

  // Idle: a connection that sends nothing is closed after the (short) idle time-out.
  {
    auto s = dial(io, port);
    std::string line = "Connection " + localAddr(*s) + " closed due to idle timeout (1s).";
    EXPECT_TRUE(e.clog->waitFor(line, 10s)) << e.dump();
    EXPECT_TRUE(endsSoon(*s));
  }

  // A session closed under flowing streams: each of its bridges ends "terminated by context".
  {
    std::vector<std::unique_ptr<tcp::socket>> socks;
    for (uint64_t id = 1; id <= 3; id++) {
      socks.push_back(dial(io, port));
      net::write(*socks.back(), net::buffer(&id, 8));
      std::array<uint8_t, 4096> b;
      net::read(*socks.back(), net::buffer(b));
    }
    auto s = e.sessions(e.client)[0];
    ASSERT_TRUE(within([&] { return s->getCountLiveConnection() == 3; }, 10s));
    s->close(newError("closed by the test"));
    for (auto& sock : socks) {
      EXPECT_TRUE(e.clog->waitFor("[DEBUG] Bridge for " + localAddr(*sock) + " terminated by context.", 10s))
          << e.dump();
      EXPECT_TRUE(endsSoon(*sock));
    }
    EXPECT_TRUE(within([&] { return connectedSessions(e.client) == 1 && connectedSessions(e.host) == 1; }, 60s))
        << e.dump();
  }
  EXPECT_TRUE(within([&] { return e.atRest(e.client) && e.atRest(e.host); }, 20s)) << e.dump();
}

TEST(DataPlane, RefusedTargetAndNoLiveSession) {
  uint16_t closed;
  {
    net::io_context io;
    tcp::acceptor a(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    closed = a.local_endpoint().port();
  }
  std::string target = "127.0.0.1:" + std::to_string(closed);
  Engines e(1, target, [](App& a) { a.LiveSessionWait = 300ms; });
  ASSERT_TRUE(e.launch()) << e.dump();
  uint16_t port = e.port();
  net::io_context io;

  // The target refuses: the local connection is accepted, then closed; one warning.
  {
    auto s = dial(io, port);
    EXPECT_TRUE(endsSoon(*s)) << e.dump();
    EXPECT_TRUE(e.hlog->waitFor("[WARN] Failed to dial TCP target '" + target + "': ", 10s)) << e.dump();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(e.hlog->count("Failed to dial TCP target"), 1u);
  }

  // No live session (the host has stopped): one warning after LiveSessionWait, then closed.
  e.host.Stop();
  ASSERT_TRUE(within([&] { return connectedSessions(e.client) == 0; }, 30s)) << e.dump();
  {
    auto s = dial(io, port);
    auto t0 = Clock::now();
    std::string line = "[WARN] No live connection for 127.0.0.1:0, closing " + localAddr(*s);
    EXPECT_TRUE(endsSoon(*s));
    EXPECT_TRUE(e.clog->waitFor(line, 5s)) << e.dump();
    EXPECT_GE(Clock::now() - t0, 250ms);
    EXPECT_EQ(e.clog->count("No live connection for"), 1u);
  }
}

TEST(DataPlane, StatusEventsAndStatisticsAcrossLaunches) {
  Target target(1 << 20);
  Engines e(4, target.addr());
  ASSERT_TRUE(e.launch()) << e.dump();
  {
    net::io_context io;
    auto s = dial(io, e.port());
    uint64_t id = 5;
    net::write(*s, net::buffer(&id, 8));
    std::vector<uint8_t> b(1 << 20);
    net::read(*s, net::buffer(b));
  }
  EXPECT_TRUE(within([&] { return e.atRest(e.client); }, 10s));
  auto before = e.client.Stats();
  EXPECT_GT(before.BytesIn, 0u);
  ASSERT_EQ(before.Pairs.size(), 1u);
  EXPECT_EQ(before.Pairs[0].StreamsTotal, 1u);
  uint64_t attempts = before.Connections[0].Attempts, connects = before.Connections[0].Connects;
  EXPECT_GE(connects, 1u);

  e.client.Stop();
  {
    std::lock_guard<std::mutex> l(e.clog->mu);
    EXPECT_EQ(e.clog->statuses, (std::vector<std::string>{"Connected", "Disconnected"}));
  }
  ASSERT_FALSE(e.client.Launch());
  ASSERT_TRUE(within([&] { return connectedSessions(e.client) == 4; }, 90s)) << e.dump();
  auto after = e.client.Stats();
  EXPECT_EQ(after.BytesIn, 0u);
  EXPECT_EQ(after.BytesOut, 0u);
  EXPECT_EQ(after.Pairs[0].StreamsTotal, 0u);
  EXPECT_EQ(after.Pairs[0].BytesIn, 0u);
  EXPECT_GT(after.Connections[0].Attempts, attempts);
  EXPECT_GT(after.Connections[0].Connects, connects);
  EXPECT_EQ(after.LiveSessions, 4);
  std::lock_guard<std::mutex> l(e.clog->mu);
  EXPECT_EQ(e.clog->statuses, (std::vector<std::string>{"Connected", "Disconnected", "Connected"}));
}

// The host process is frozen (SIGSTOP) while its session is still live on the client: every
// opening times out; five numbered attempt lines, then the connection is closed, and nothing more.
TEST(DataPlane, FiveFailedOpenings) {
  SignalServer sig;
  ASSERT_GT(sig.port, 0);
  Target target(1 << 16);
  App client;
  auto clog = loopbackEngine(client, "client");
  client.DataChannelOpenTimeout = 300ms;
  client.SetConfig("client", "laptop", "office", "", "127.0.0.1:0", sig.url, 1, "client");
  Child host({buildDir() + "/cmd/tolvar-client/tolvar-client", "-m", "host", "-i", "office", "-p", "laptop", "-s",
              sig.url, "-t", target.addr(), "-c", "1", "-stun=", "-ice-loopback-only", "-log-level", "debug"});
  ASSERT_FALSE(client.Launch());
  ASSERT_TRUE(within([&] { return connectedSessions(client) == 1; }, 60s)) << clog->dump() << host.dump();
  uint16_t port = client.listenerFor("127.0.0.1:0")->port();
  net::io_context io;
  {
    // A working stream first, so the frozen state is the only difference.
    auto s = dial(io, port);
    uint64_t id = 9;
    net::write(*s, net::buffer(&id, 8));
    std::array<uint8_t, 256> b;
    net::read(*s, net::buffer(b));
  }
  ASSERT_TRUE(host.freeze()) << "the host did not stop";
  auto s = dial(io, port);
  std::string remote = localAddr(*s);
  EXPECT_TRUE(endsSoon(*s, 15s));
  host.kill(SIGCONT);
  for (int i = 1; i <= 5; i++) {
    std::string line = "[WARN] laptop_t01@office_t01 could not open data channel for " + remote + " (attempt " +
                       std::to_string(i) + "/5): timeout (300ms) opening data channel for " + remote;
    EXPECT_EQ(clog->count(line), 1u) << line << "\n" << clog->dump();
  }
  EXPECT_EQ(clog->count("could not open data channel for " + remote), 5u);
  EXPECT_EQ(clog->count("No live connection"), 0u);
  client.Stop();
}
