// Staying power of a pair of tolvar-client processes and the signaling server on loopback:
//   - 1,000 concurrent streams through one session, byte-exact, the active-stream counters of
//     both engines at 1,000 while they are open and back to zero afterwards;
//   - the signaling server killed and restarted under live sessions: the sessions stay (same
//     session ids), streams keep flowing and new ones open during the outage, and new sessions
//     are made through the restarted server;
//   - the host killed with SIGKILL under 100 streams: every client stream ends within a bound,
//     and the pair connects again when the host comes back.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>

#include "tests/staying/harness.h"

using namespace staying;

namespace {

std::string dumps(const Engine& a, const Engine& b) {
  auto tail = [](const std::string& s) { return s.size() > 20000 ? s.substr(s.size() - 20000) : s; };
  return "---- client ----\n" + tail(a.dump()) + "---- host ----\n" + tail(b.dump());
}

// Runs a coroutine on the client threads, on a strand of its own (its socket is read and written
// by two coroutines); the future says whether it returned true.
std::future<bool> spawn(Clients& c, net::awaitable<bool> aw) {
  return net::co_spawn(net::make_strand(c.io), std::move(aw), net::use_future);
}

bool waitAll(std::vector<std::future<bool>>& fs, std::chrono::milliseconds limit, int& ok, int& unfinished) {
  auto end = Clock::now() + limit;
  ok = unfinished = 0;
  for (auto& f : fs) {
    if (f.wait_until(end) != std::future_status::ready) {
      unfinished++;
      continue;
    }
    try {
      if (f.get()) ok++;
    } catch (const std::exception&) {
    }
  }
  return unfinished == 0;
}

// Coroutines below take everything as parameters (never lambda captures, which would not
// outlive the first suspension).

// Opens a stream, echoes `first` bytes, waits for `go`, echoes `second` bytes.
net::awaitable<bool> heldStream(int port, uint64_t seed, size_t first, size_t second, std::atomic<int>* opened,
                                std::atomic<bool>* go) {
  tcp::socket s(co_await net::this_coro::executor);
  if (co_await open(s, port)) co_return false;
  if (!co_await echo(s, seed, first, true)) co_return false;
  (*opened)++;
  net::steady_timer t(s.get_executor());
  while (!go->load()) {
    t.expires_after(100ms);
    co_await t.async_wait(net::as_tuple(net::use_awaitable));
  }
  co_return co_await echo(s, seed + 1000003, second, false);
}

// Echoes 16 KB rounds on one stream until `stop`, counting them.
net::awaitable<bool> longStream(int port, uint64_t seed, std::atomic<bool>* stop, std::atomic<int64_t>* rounds) {
  tcp::socket s(co_await net::this_coro::executor);
  if (co_await open(s, port)) co_return false;
  for (uint64_t r = 0; !stop->load(); r++) {
    if (!co_await echo(s, seed << 32 | r, 16384, r == 0)) co_return false;
    (*rounds)++;
  }
  co_return true;
}

// One download of `size` bytes on a stream of its own.
net::awaitable<bool> downloadStream(int port, uint64_t seed, uint64_t size) {
  tcp::socket s(co_await net::this_coro::executor);
  if (co_await open(s, port)) co_return false;
  co_return co_await download(s, seed, size);
}

// A stream that echoes once, then either keeps echoing (busy) or waits for one byte, until the
// stream ends; the time it ended is recorded.
net::awaitable<bool> stayingStream(int port, uint64_t seed, bool busy, std::atomic<int>* established, std::mutex* mu,
                                   std::vector<Clock::time_point>* ended) {
  tcp::socket s(co_await net::this_coro::executor);
  if (co_await open(s, port)) co_return false;
  if (!co_await echo(s, seed, 4096, true)) co_return false;
  (*established)++;
  if (busy) {
    for (uint64_t r = 1;; r++)
      if (!co_await echo(s, seed << 32 | r, 4096, false)) break;
  } else {
    uint8_t b;
    co_await s.async_read_some(net::buffer(&b, 1), net::as_tuple(net::use_awaitable));
  }
  std::lock_guard<std::mutex> l(*mu);
  ended->push_back(Clock::now());
  co_return true;
}

}  // namespace

TEST(Staying, ThousandConcurrentStreamsByteExactCountersBackToZero) {
  auto t0 = Clock::now();
  raiseFdLimit();
  Target target;
  Signal sig(freePort());
  ASSERT_TRUE(sig.proc->waitFor("(port ", 1s));
  Engine host("host", "kilo-h", "kilo-c", sig.url(), 1, "127.0.0.1:" + std::to_string(target.port));
  Engine client("client", "kilo-c", "kilo-h", sig.url(), 1);
  ASSERT_TRUE(pairUp(client, host, 1, 60s)) << dumps(client, host);

  constexpr int N = 1000;
  constexpr size_t first = 1024, second = 32 * 1024;
  std::atomic<int> opened{0};
  std::atomic<bool> go{false};
  Clients cl(2);
  std::vector<std::future<bool>> fs;
  for (int i = 0; i < N; i++) {
    fs.push_back(spawn(cl, heldStream(client.listenPort, uint64_t(i), first, second, &opened, &go)));
  }
  // Every stream open at once: 1,000 on the client and on the host.
  bool allOpen = within(120s, [&] { return opened.load() == N; }, 100ms);
  double openSecs = secondsSince(t0);
  int64_t activeClient = client.activeStreams(), activeHost = host.activeStreams();
  go = true;
  int ok = 0, unfinished = 0;
  waitAll(fs, allOpen ? 120s : 10s, ok, unfinished);
  EXPECT_TRUE(allOpen) << opened.load() << " of " << N << " streams opened\n" << dumps(client, host);
  EXPECT_EQ(activeClient, N);
  EXPECT_EQ(activeHost, N);
  EXPECT_EQ(ok, N) << unfinished << " streams did not finish\n" << dumps(client, host);
  double dataSecs = secondsSince(t0);
  fs.clear();  // the sockets close with their coroutines

  EXPECT_TRUE(within(30s, [&] { return client.activeStreams() == 0 && host.activeStreams() == 0; }))
      << "client " << client.activeStreams() << " host " << host.activeStreams() << "\n" << dumps(client, host);
  EXPECT_TRUE(within(10s, [&] { return target.open.load() == 0; })) << target.open.load() << " target connections open";
  EXPECT_EQ(target.served.load(), N);
  EXPECT_EQ(client.liveSessions(), 1) << "the session survives the load";
  std::printf("1000 streams: open after %.1f s, data done after %.1f s, counters at zero after %.1f s\n", openSecs,
              dataSecs, secondsSince(t0));
}

TEST(Staying, SignalingServerRestartedUnderLiveSessions) {
  auto t0 = Clock::now();
  raiseFdLimit();
  Target target;
  Signal sig(freePort());
  ASSERT_TRUE(sig.proc->waitFor("(port ", 1s));
  Engine host("host", "rs-h", "rs-c", sig.url(), 2, "127.0.0.1:" + std::to_string(target.port));
  Engine client("client", "rs-c", "rs-h", sig.url(), 2);
  ASSERT_TRUE(pairUp(client, host, 2, 60s)) << dumps(client, host);
  auto clientIDs = client.sessionIDs(), hostIDs = host.sessionIDs();
  ASSERT_EQ(clientIDs.size(), 2u);

  // Ten long streams echo 16 KB rounds until told to stop; each round counts.
  Clients cl(2);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> rounds{0};
  std::vector<std::future<bool>> flows;
  for (int i = 0; i < 10; i++) {
    flows.push_back(spawn(cl, longStream(client.listenPort, uint64_t(i), &stop, &rounds)));
  }
  auto shortStream = [&](uint64_t seed) { return spawn(cl, downloadStream(client.listenPort, seed, 256 * 1024)); };
  ASSERT_TRUE(within(20s, [&] { return rounds.load() >= 20; })) << dumps(client, host);

  // The server goes away for 8 s: streams keep flowing, new streams open (in band).
  sig.kill();
  auto outage = Clock::now();
  int64_t before = rounds.load();
  std::vector<std::future<bool>> during;
  for (int i = 0; i < 5; i++) during.push_back(shortStream(100 + uint64_t(i)));
  std::this_thread::sleep_for(8s);
  int ok = 0, unfinished = 0;
  waitAll(during, 20s, ok, unfinished);
  EXPECT_EQ(ok, 5) << "new streams while the server is down\n" << dumps(client, host);
  EXPECT_GT(rounds.load(), before + 50) << "the long streams stalled while the server was down";
  ASSERT_TRUE(sig.start());
  std::printf("server down for %.1f s; %lld echo rounds meanwhile\n", secondsSince(outage),
              (long long)(rounds.load() - before));

  // Some seconds with the restarted server (the engines' polls come back): same sessions.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(client.sessionIDs(), clientIDs) << dumps(client, host);
  EXPECT_EQ(host.sessionIDs(), hostIDs) << dumps(client, host);
  EXPECT_EQ(client.liveSessions(), 2);
  stop = true;
  waitAll(flows, 30s, ok, unfinished);
  EXPECT_EQ(ok, 10) << unfinished << " long streams unfinished\n" << dumps(client, host);

  // New sessions through the restarted server: the host starts over, the client (whose polls
  // lived through the outage) makes new sessions with it.
  host.kill(SIGTERM);
  ASSERT_GE(host.proc->wait(20000ms), 0) << "host did not stop on SIGTERM";
  host.start();
  EXPECT_TRUE(within(60s, [&] {
    auto ids = client.sessionIDs();
    return client.liveSessions() == 2 && host.liveSessions() == 2 && ids.size() == 2 && ids[0] != clientIDs[0] &&
           ids[1] != clientIDs[1] && !ids[0].empty() && !ids[1].empty();
  })) << dumps(client, host);
  auto after = shortStream(777);
  ASSERT_EQ(after.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(after.get()) << dumps(client, host);
  EXPECT_TRUE(within(20s, [&] { return client.activeStreams() == 0 && host.activeStreams() == 0; }));
  std::printf("server restart test: %.1f s\n", secondsSince(t0));
}

TEST(Staying, HostKilledUnderHundredStreamsClientStreamsEndAndPairReturns) {
  auto t0 = Clock::now();
  raiseFdLimit();
  Target target;
  Signal sig(freePort());
  ASSERT_TRUE(sig.proc->waitFor("(port ", 1s));
  Engine host("host", "kill-h", "kill-c", sig.url(), 2, "127.0.0.1:" + std::to_string(target.port));
  Engine client("client", "kill-c", "kill-h", sig.url(), 2);
  ASSERT_TRUE(pairUp(client, host, 2, 60s)) << dumps(client, host);

  // 100 streams: half of them keep echoing, half wait quietly after their first exchange.
  constexpr int N = 100;
  Clients cl(2);
  std::atomic<int> established{0};
  std::mutex mu;
  std::vector<Clock::time_point> ended;
  std::vector<std::future<bool>> fs;
  for (int i = 0; i < N; i++) {
    fs.push_back(spawn(cl, stayingStream(client.listenPort, uint64_t(i), i % 2 == 0, &established, &mu, &ended)));
  }
  ASSERT_TRUE(within(60s, [&] { return established.load() == N; })) << established.load() << "\n" << dumps(client, host);
  EXPECT_EQ(client.activeStreams(), N);

  host.kill(SIGKILL);
  auto killed = Clock::now();
  host.proc->wait(10000ms);
  // The client notices through the heartbeat (12 s without a sign of life) or the ICE state; an
  // ICE episode holds the silence clock for its grace and restart time-out. 40 s is that bound
  // with room for a loaded machine; a stream still open then hangs.
  int ok = 0, unfinished = 0;
  waitAll(fs, 40s, ok, unfinished);
  double last = 0;
  {
    std::lock_guard<std::mutex> l(mu);
    for (auto& t : ended) last = std::max(last, std::chrono::duration<double>(t - killed).count());
  }
  EXPECT_EQ(unfinished, 0) << unfinished << " client streams still open 40 s after the host was killed\n"
                           << dumps(client, host);
  EXPECT_EQ(ok, N);
  EXPECT_TRUE(within(10s, [&] { return client.activeStreams() == 0; })) << client.activeStreams();
  std::printf("host killed: last of %d client streams ended after %.1f s\n", N, last);

  // The host comes back with the same ids: the pair connects again and carries a download.
  host.start();
  EXPECT_TRUE(pairUp(client, host, 2, 60s)) << dumps(client, host);
  auto dl = spawn(cl, downloadStream(client.listenPort, 4242, 4 * 1024 * 1024));
  ASSERT_EQ(dl.wait_for(60s), std::future_status::ready) << dumps(client, host);
  EXPECT_TRUE(dl.get()) << dumps(client, host);
  EXPECT_TRUE(within(20s, [&] { return client.activeStreams() == 0 && host.activeStreams() == 0; }));
  std::printf("host kill test: %.1f s\n", secondsSince(t0));
}
