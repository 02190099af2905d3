// Many peer connections on one engine-wide socket: 200 connections of one side share one UDP
// port (or one ICE-TCP listener), the other side's 200 have sockets of their own. Every
// connection carries its own bytes and gets exactly those back, so a datagram or frame handed
// to the wrong connection shows up as a mismatch or a stalled transfer.
//
// Figures (connect time, resident memory) go to stdout.
#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio.hpp>

#include "rtc/ice_mux.h"
#include "tests/rtc/pair.h"

namespace vc::rtc::test {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr size_t kConnections = 200;
constexpr size_t kBatch = 25;
constexpr size_t kBytesEach = 48 * 1024;

// Connection i's bytes: a pseudo-random stream from its own seed.
std::vector<uint8_t> bytesOf(size_t i, size_t n) {
  std::vector<uint8_t> b(n);
  uint64_t s = 0x9E3779B97F4A7C15ull * (i + 1);
  for (auto& x : b) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    x = uint8_t(s >> 56);
  }
  return b;
}

long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Result {
  std::vector<uint8_t> echoed;
  Error err;
  bool done = false;
};

// Makes kConnections pairs, connecting them kBatch at a time: side a (the offerer, controlling)
// with settings own, side b (the answerer) with shared, the settings that carry the shared
// socket. Each pair opens one channel, a writes its bytes, b echoes them, and a checks that
// exactly its own bytes came back.
void runMany(const Settings& own, const Settings& shared, const char* what) {
  std::vector<std::unique_ptr<PeerPair>> pairs;
  long rss0 = rssKiB();
  auto t0 = Clock::now();
  for (size_t first = 0; first < kConnections; first += kBatch) {
    size_t end = std::min(kConnections, first + kBatch);
    for (size_t i = first; i < end; i++) {
      pairs.push_back(std::make_unique<PeerPair>(own, shared));
      ASSERT_TRUE(pairs.back()->negotiate()) << "pair " << i;
    }
    for (size_t i = first; i < end; i++) ASSERT_TRUE(pairs[i]->connected()) << what << ": pair " << i << " did not connect";
  }
  double connectSeconds = secondsSince(t0);
  long rssConnected = rssKiB();

  std::vector<std::pair<std::shared_ptr<DataChannel>, std::shared_ptr<DataChannel>>> chans;
  for (size_t i = 0; i < pairs.size(); i++) {
    auto c = pairs[i]->openChannel("c" + std::to_string(i));
    ASSERT_TRUE(c.first && c.second) << "pair " << i;
    chans.push_back(c);
  }

  // Side b's selected local address is on the shared port in every pair.
  std::string sharedPort;
  if (shared.udpMux) sharedPort = ":" + std::to_string(shared.udpMux->port());
  if (shared.tcpMux) sharedPort = ":" + std::to_string(shared.tcpMux->port());
  for (size_t i = 0; i < pairs.size(); i++) {
    auto sel = pairs[i]->b.pc->selectedCandidatePair();
    ASSERT_TRUE(sel) << "pair " << i;
    std::string local = sel->local.hostPort();
    EXPECT_TRUE(local.size() > sharedPort.size() && local.compare(local.size() - sharedPort.size(), sharedPort.size(), sharedPort) == 0)
        << "pair " << i << " uses " << local << ", not the shared port " << sharedPort;
    EXPECT_EQ(sel->local.protocol, shared.tcpMux ? "tcp" : "udp") << "pair " << i;
  }

  auto t1 = Clock::now();
  asio::io_context io;
  std::vector<Result> results(chans.size());
  for (size_t i = 0; i < chans.size(); i++) {
    auto [a, b] = chans[i];
    Result* r = &results[i];
    // b: echo every message back until the end of the stream.
    asio::co_spawn(io, [b]() -> awaitable<void> {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        auto res = co_await b->read(buf);
        if (res.err) break;
        if (co_await b->write(std::span<const uint8_t>(buf.data(), res.n))) break;
      }
      b->close();
    }, asio::detached);
    // a: write its bytes in messages of a few sizes, then read until all came back.
    asio::co_spawn(io, [a, i]() -> awaitable<void> {
      auto mine = bytesOf(i, kBytesEach);
      size_t off = 0, step = 700 + (i % 5) * 1500;
      while (off < mine.size()) {
        size_t n = std::min(step, mine.size() - off);
        if (co_await a->write(std::span<const uint8_t>(mine.data() + off, n))) co_return;
        off += n;
      }
    }, asio::detached);
    asio::co_spawn(io, [a, r]() -> awaitable<void> {
      std::vector<uint8_t> buf(65536);
      while (r->echoed.size() < kBytesEach) {
        auto res = co_await a->read(buf);
        if (res.err) {
          r->err = res.err;
          break;
        }
        r->echoed.insert(r->echoed.end(), buf.begin(), buf.begin() + res.n);
      }
      r->done = true;
      a->close();
    }, asio::detached);
  }
  std::thread th([&] { io.run_for(std::chrono::seconds(120)); });
  io.run_for(std::chrono::seconds(120));
  th.join();
  double transferSeconds = secondsSince(t1);

  size_t exact = 0;
  for (size_t i = 0; i < results.size(); i++) {
    auto& r = results[i];
    EXPECT_TRUE(r.done) << "pair " << i << ": " << r.echoed.size() << " bytes back";
    EXPECT_FALSE(r.err) << "pair " << i << ": " << r.err.message();
    bool same = r.echoed == bytesOf(i, kBytesEach);
    EXPECT_TRUE(same) << "pair " << i << " got back other bytes than its own";
    exact += same;
  }
  std::printf("%s: %zu connections connected in %.2f s (batches of %zu); %zu of them echoed %zu bytes each "
              "byte-exact in %.2f s; RSS %ld KiB before, %ld KiB connected (%.1f KiB per pair of connections)\n",
              what, pairs.size(), connectSeconds, kBatch, exact, kBytesEach, transferSeconds, rss0, rssConnected,
              double(rssConnected - rss0) / double(pairs.size()));
  for (auto& p : pairs) p->closeAll();
}

TEST(SharedPort, TwoHundredConnectionsOnOneUDPPort) {
  IceUDPMuxOptions o;
  o.includeLoopback = true;
  o.filter = [](std::span<const uint8_t> ip) { return ip.size() == 4 && ip[0] == 127; };
  auto [mux, err] = IceUDPMux::listen(0, o);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(mux->addresses(), std::vector<std::string>{"127.0.0.1:" + std::to_string(mux->port())});

  Settings shared = loopbackSettings();
  shared.udpMux = mux;
  runMany(loopbackSettings(), shared, "one UDP port");
  mux->close();
}

// Both sides on ICE-TCP only: the shared side's passive candidates are the listener's port, and
// the controlling side's active candidates, which rank above its own passive ones, reach it
// there.
TEST(SharedPort, TwoHundredConnectionsOnOneICETCPPort) {
  IceTCPMuxOptions o;
  o.readBufferFrames = 8;
  o.writeBufferBytes = 0;
  auto [mux, err] = IceTCPMux::listen(0, o);
  ASSERT_FALSE(err) << err.message();

  Settings shared = loopbackSettings();
  shared.networkTypes = {NetworkType::TCP4};
  shared.tcpMux = mux;
  Settings own = loopbackSettings();
  own.networkTypes = {NetworkType::TCP4};
  runMany(own, shared, "one ICE-TCP port");
  mux->close();
}

}  // namespace
}  // namespace vc::rtc::test
