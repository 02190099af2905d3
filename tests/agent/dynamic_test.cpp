// Pairs added to and removed from running engines: a download through an untouched pair keeps
// running byte-exact while 20 pairs are added, 10 removed and one changed; the errors callers
// tell apart; the services that only removed pairs used go away.
#include <gtest/gtest.h>

#include <atomic>

#include "pkg/listener.h"
#include "tests/agent/fixture.h"

using namespace vc;
using namespace std::chrono_literals;
using vctest::connectedSessions;
using vctest::loopbackEngine;
namespace asio = boost::asio;

extern "C" const char* __tsan_default_suppressions() { return "race:std::_Sp_atomic\n"; }

namespace {

uint8_t patternByte(uint64_t i) { return uint8_t((i * 2654435761u) >> 13) ^ uint8_t(i >> 16); }

// A TCP service that streams the pattern to each connection, in 16 KiB pieces about every
// 5 ms, until told to finish; then it closes and remembers how many bytes it sent.
class PatternSource {
 public:
  PatternSource() : acc(ioc, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread = std::thread([this] {
      boost::system::error_code ec;
      asio::ip::tcp::socket s(ioc);
      acc.accept(s, ec);
      if (ec) return;
      std::vector<uint8_t> buf(16384);
      uint64_t off = 0;
      auto deadline = std::chrono::steady_clock::now() + 240s;
      while (!finish.load() && std::chrono::steady_clock::now() < deadline) {
        for (size_t i = 0; i < buf.size(); i++) buf[i] = patternByte(off + i);
        asio::write(s, asio::buffer(buf), ec);
        if (ec) break;
        off += buf.size();
        sent.store(off);
        std::this_thread::sleep_for(5ms);
      }
      s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
      std::this_thread::sleep_for(200ms);
      s.close(ec);
    });
  }
  ~PatternSource() {
    finish = true;
    boost::system::error_code ec;
    acc.close(ec);
    thread.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(acc.local_endpoint().port()); }

  asio::io_context ioc;
  asio::ip::tcp::acceptor acc;
  std::thread thread;
  std::atomic<bool> finish{false};
  std::atomic<uint64_t> sent{0};
};

}  // namespace

TEST(DynamicPairs, DownloadThroughUntouchedPairSurvivesAddsRemovesAndAChange) {
  vctest::Signal sig({});
  App client, host;
  auto clog = loopbackEngine(client, "client");
  auto hlog = loopbackEngine(host, "host");
  client.LogLevel = 3;
  host.LogLevel = 3;
  PatternSource src;
  const std::string listen = "127.0.0.1:" + std::to_string(vctest::freePort());
  client.SetConfig("client", "laptop", "office", "", listen, sig.url(), 1, "client");
  host.SetConfig("host", "office", "laptop", src.addr(), "", sig.url(), 1, "client");
  ASSERT_FALSE(host.Launch());
  ASSERT_FALSE(client.Launch());
  ASSERT_TRUE(vctest::within([&] { return connectedSessions(client) == 1 && connectedSessions(host) == 1; }, 60s))
      << clog->dump() << hlog->dump();
  auto keptClient = client.configsSnapshot()[0];
  auto keptHost = host.configsSnapshot()[0];
  auto sessionBefore = keptClient->st.cur.load();
  const uint64_t connectsBefore = keptClient->st.connects.load();

  // The download: read and check every byte while the pairs change around it.
  std::atomic<uint64_t> got{0};
  std::atomic<bool> mismatch{false}, readerDone{false};
  std::thread reader([&] {
    asio::io_context ioc;
    asio::ip::tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), uint16_t(std::stoi(listen.substr(10)))), ec);
    std::vector<uint8_t> buf(65536);
    uint64_t off = 0;
    while (!ec) {
      size_t n = s.read_some(asio::buffer(buf), ec);
      for (size_t i = 0; i < n; i++)
        if (buf[i] != patternByte(off + i)) mismatch = true;
      off += n;
      got = off;
    }
    readerDone = true;
  });
  ASSERT_TRUE(vctest::within([&] { return got.load() > (1u << 20); }, 30s)) << clog->dump() << hlog->dump();

  // 20 pairs: the host serves clients c01..c20, the client engine runs their other ends.
  for (int i = 1; i <= 20; i++) {
    std::string c = strf("c%02d", i);
    ASSERT_FALSE(host.AddPair("host", "office", c, src.addr(), "", sig.url(), 1, "client", 50ms));
    ASSERT_FALSE(client.AddPair("client", c, "office", "", "127.0.0.1:0", sig.url(), 1, "client", 50ms));
  }
  EXPECT_EQ(host.configsSnapshot().size(), 21u);
  ASSERT_TRUE(vctest::within([&] { return connectedSessions(client) == 21 && connectedSessions(host) == 21; }, 120s))
      << hlog->dump();
  // Ten go again, one changes (two connections now: removed and added again).
  for (int i = 1; i <= 10; i++) {
    std::string c = strf("c%02d", i);
    ASSERT_FALSE(host.RemovePair("host", "office", c));
    ASSERT_FALSE(client.RemovePair("client", c, "office"));
  }
  ASSERT_FALSE(host.RemovePair("host", "office", "c15"));
  ASSERT_FALSE(client.RemovePair("client", "c15", "office"));
  ASSERT_FALSE(host.AddPair("host", "office", "c15", src.addr(), "", sig.url(), 2, "client", 50ms));
  ASSERT_FALSE(client.AddPair("client", "c15", "office", "", "127.0.0.1:0", sig.url(), 2, "client", 50ms));
  EXPECT_EQ(host.configsSnapshot().size(), 12u);
  ASSERT_TRUE(vctest::within([&] { return connectedSessions(client) == 12 && connectedSessions(host) == 12; }, 120s))
      << hlog->dump();

  // The download went on the whole time, on the same session.
  uint64_t before = got.load();
  ASSERT_TRUE(vctest::within([&] { return got.load() > before + (256u << 10); }, 30s));
  EXPECT_EQ(keptClient->st.cur.load(), sessionBefore);
  EXPECT_EQ(keptClient->st.connects.load(), connectsBefore);
  EXPECT_FALSE(keptClient->runCtx.done());
  EXPECT_FALSE(keptHost->runCtx.done());
  src.finish = true;
  ASSERT_TRUE(vctest::within([&] { return readerDone.load(); }, 30s));
  reader.join();
  EXPECT_FALSE(mismatch.load());
  EXPECT_EQ(got.load(), src.sent.load());
  EXPECT_GT(got.load(), 2u << 20);

  // Pair counters of removed pairs are gone; those of the remaining ones stay.
  {
    std::lock_guard<std::mutex> l(host.pairsMu);
    EXPECT_EQ(host.pairs.count(pairKey{"office", "c01"}), 0u);
    EXPECT_EQ(host.pairs.count(pairKey{"office", "laptop"}), 1u);
  }
  client.Stop();
  host.Stop();
}

TEST(DynamicPairs, ErrorsAndServices) {
  vctest::Signal sig({});
  App a;
  auto log = loopbackEngine(a, "a");
  a.ReportInterval = 1h;

  // Validation, in the order of the checks.
  struct Case {
    PairSpec desc;
    std::string want;
  } cases[] = {
      {{"peer", "a", "b", "x:1", "", "", 1, "client"}, "add pair: mode \"peer\": want host or client"},
      {{"host", "a", "b", "x:1", "", "", 1, "both"}, "add pair: offer sender \"both\": want host or client"},
      {{"host", "", "b", "x:1", "", "", 1, "client"}, "add pair: client id and peer id are required"},
      {{"host", "a", "b", "x:1", "", "", 0, "client"}, "add pair: connections 0: want at least 1"},
      {{"client", "a", "b", "", "", "", 1, "client"}, "add pair: a client pair needs a listen address"},
      {{"host", "a", "b", "", "", "", 1, "client"}, "add pair: a host pair needs a target"},
  };
  for (auto& c : cases) EXPECT_EQ(a.AddPair(c.desc).message(), c.want);

  // Added to a stopped engine: it waits in Configs for the next Launch.
  ASSERT_FALSE(a.AddPair("host", "h1", "c1", "127.0.0.1:9", "", sig.url(), 2, "client", 0ns));
  EXPECT_EQ(a.configsSnapshot().size(), 2u);
  Error dup = a.AddPair("host", "h1", "c1", "127.0.0.1:9", "", sig.url(), 1, "client", 0ns);
  EXPECT_EQ(dup.message(), "add pair h1/c1: pair already exists");
  EXPECT_TRUE(is(dup, errPairExists()));
  EXPECT_EQ(a.configsSnapshot().size(), 2u);

  ASSERT_FALSE(a.Launch());
  const std::string listen = "127.0.0.1:" + std::to_string(vctest::freePort());
  ASSERT_FALSE(a.AddPair("client", "lap", "srv", "", listen, sig.url(), 1, "client", 0ns));
  ASSERT_FALSE(a.AddPair("client", "lap2", "srv", "", listen, sig.url(), 1, "client", 0ns));
  EXPECT_TRUE(a.listenerFor(listen));
  {
    std::lock_guard<std::mutex> l(a.svcMu);
    EXPECT_EQ(a.reporters.size(), 3u);  // h1, lap, lap2
  }
  // A listen address that cannot be opened: nothing is added.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor busy(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::string taken = "127.0.0.1:" + std::to_string(busy.local_endpoint().port());
  EXPECT_TRUE(a.AddPair("client", "lap3", "srv", "", taken, sig.url(), 1, "client", 0ns));
  EXPECT_EQ(a.configsSnapshot().size(), 4u);

  Error nf = a.RemovePair("host", "h1", "nobody");
  EXPECT_EQ(nf.message(), "remove pair h1/nobody: pair not found");
  EXPECT_TRUE(is(nf, errPairNotFound()));
  // The mode is part of the identity.
  EXPECT_TRUE(is(a.RemovePair("client", "h1", "c1"), errPairNotFound()));

  ASSERT_FALSE(a.RemovePair("client", "lap", "srv"));
  EXPECT_TRUE(a.listenerFor(listen)) << "still used by lap2";
  ASSERT_FALSE(a.RemovePair("client", "lap2", "srv"));
  EXPECT_FALSE(a.listenerFor(listen));
  ASSERT_FALSE(a.RemovePair("host", "h1", "c1"));
  EXPECT_TRUE(a.configsSnapshot().empty());
  {
    std::lock_guard<std::mutex> l(a.svcMu);
    EXPECT_TRUE(a.reporters.empty());
  }
  a.Stop();
  // After the stop the pair is refused no more: it waits for the next run.
  ASSERT_FALSE(a.AddPair("host", "h9", "c9", "127.0.0.1:9", "", sig.url(), 1, "client", 0ns));
}

TEST(DynamicPairs, StaggerSpreadsTheStarts) {
  vctest::Signal sig({});
  App a;
  auto log = loopbackEngine(a, "a");
  ASSERT_FALSE(a.Launch());
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_FALSE(a.AddPair("host", "h", "c", "127.0.0.1:9", "", sig.url(), 3, "host", 0ns));
  auto cs = a.configsSnapshot();
  ASSERT_EQ(cs.size(), 3u);
  // Each endpoint's first attempt comes within its window: [400 j, 400 (j+1)) ms.
  std::vector<std::chrono::milliseconds> first(3);
  ASSERT_TRUE(vctest::within(
      [&] {
        bool all = true;
        for (int j = 0; j < 3; j++) {
          if (first[j].count() == 0 && cs[j]->st.attempts.load() > 0)
            first[j] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0) +
                       1ms;
          all = all && first[j].count() > 0;
        }
        return all;
      },
      10s));
  for (int j = 0; j < 3; j++) {
    EXPECT_GE(first[j], std::chrono::milliseconds(400 * j)) << j;
    EXPECT_LT(first[j], std::chrono::milliseconds(400 * (j + 1) + 300)) << j;
  }
  a.Stop();
}
