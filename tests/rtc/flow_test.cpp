// Flow between channels of one connection: a channel whose reader stops holds its own
// messages and slows nobody else; the connection's receive budget bounds what it holds.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "tests/rtc/pair.h"

namespace vc::rtc::test {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(seed + i * 7);
  return b;
}

// Writes `total` bytes in 16 KiB messages; the channel stays open.
awaitable<Error> writeAll(std::shared_ptr<DataChannel> w, uint64_t total, uint8_t seed) {
  auto buf = pattern(16384, seed);
  for (uint64_t left = total; left > 0;) {
    size_t n = std::min<uint64_t>(left, buf.size());
    if (Error e = co_await w->write(std::span<const uint8_t>(buf.data(), n))) co_return e;
    left -= n;
  }
  co_return Error{};
}

// Reads until `total` bytes came, checking their pattern; returns a failure text or "".
awaitable<std::string> readAll(std::shared_ptr<DataChannel> r, uint64_t total, uint8_t seed) {
  auto want = pattern(16384, seed);
  std::vector<uint8_t> buf(65536);
  uint64_t got = 0;
  while (got < total) {
    auto res = co_await r->read(buf);
    if (res.err) co_return "read after " + std::to_string(got) + " bytes: " + res.err.message();
    if (res.n > 16384 || std::memcmp(buf.data(), want.data(), res.n) != 0)
      co_return "wrong bytes after " + std::to_string(got);
    got += res.n;
  }
  co_return "";
}

struct Channels {
  PeerPair p;
  std::shared_ptr<DataChannel> stalledW, stalledR, statusA, statusB;
  std::vector<std::pair<std::shared_ptr<DataChannel>, std::shared_ptr<DataChannel>>> fast;

  explicit Channels(int nfast, Settings st = loopbackSettings()) : p(st, st) {
    EXPECT_TRUE(p.negotiate());
    EXPECT_TRUE(p.connected());
    std::tie(statusA, statusB) = p.openChannel("status");
    std::tie(stalledW, stalledR) = p.openChannel("stalled");
    for (int i = 0; i < nfast; i++) fast.push_back(p.openChannel("fast-" + std::to_string(i)));
  }
  bool ok() const {
    if (!statusA || !statusB || !stalledW || !stalledR) return false;
    for (auto& [w, r] : fast)
      if (!w || !r) return false;
    return true;
  }
};

// One channel's reader stops while it is sent four times what a channel used to be allowed
// to hold; seven channels beside it move 24 MiB each at full speed, and a heartbeat on the
// status channel answered by the other side keeps its round trip short all along.
TEST(Flow, StalledReaderSlowsNoOtherChannel) {
  Channels s(7);
  ASSERT_TRUE(s.ok());
  constexpr uint64_t kStalled = 4 << 20, kFast = 24 << 20;
  asio::io_context io;
  std::atomic<int> fastDone{0};
  std::vector<std::string> failures;
  std::mutex fmu;
  auto fail = [&](std::string f) {
    std::lock_guard<std::mutex> l(fmu);
    failures.push_back(std::move(f));
  };
  std::atomic<bool> stalledWritten{false};
  asio::co_spawn(io, [&]() -> awaitable<void> {
    if (Error e = co_await writeAll(s.stalledW, kStalled, 99)) fail("stalled writer: " + e.message());
    stalledWritten = true;
  }, asio::detached);
  for (size_t i = 0; i < s.fast.size(); i++) {
    auto w = s.fast[i].first, r = s.fast[i].second;
    asio::co_spawn(io, [&, w, i]() -> awaitable<void> {
      if (Error e = co_await writeAll(w, kFast, uint8_t(i))) fail("fast writer: " + e.message());
    }, asio::detached);
    asio::co_spawn(io, [&, r, i]() -> awaitable<void> {
      std::string f = co_await readAll(r, kFast, uint8_t(i));
      if (!f.empty()) fail("fast reader " + std::to_string(i) + ": " + f);
      fastDone++;
    }, asio::detached);
  }
  // The heartbeat's answering side.
  asio::co_spawn(io, [&]() -> awaitable<void> {
    std::vector<uint8_t> b(64);
    for (;;) {
      auto r = co_await s.statusB->read(b);
      if (r.err) co_return;
      if (co_await s.statusB->write(std::span<const uint8_t>(b.data(), r.n))) co_return;
    }
  }, asio::detached);
  // The heartbeat: every 50 ms a ping, its round trip measured, until the fast channels are
  // done (or a generous limit passes).
  std::atomic<int64_t> worstMs{0};
  std::atomic<int> beats{0};
  asio::co_spawn(io, [&]() -> awaitable<void> {
    asio::steady_timer t(io);
    std::vector<uint8_t> b(64);
    auto end = Clock::now() + std::chrono::seconds(90);
    while (fastDone.load() < int(s.fast.size()) && Clock::now() < end) {
      auto t0 = Clock::now();
      s.statusA->setReadDeadline(t0 + std::chrono::seconds(90));
      const char ping[] = "ping";
      if (co_await s.statusA->write(std::span<const uint8_t>((const uint8_t*)ping, 4))) break;
      auto r = co_await s.statusA->read(b);
      if (r.err) break;
      int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
      if (ms > worstMs.load()) worstMs = ms;
      beats++;
      t.expires_after(std::chrono::milliseconds(50));
      co_await t.async_wait(use_awaitable);
    }
    // Everything below is done or has failed: end the remaining operations.
    s.statusA->close();
    for (auto& [w, r] : s.fast) {
      w->close();
      r->close();
    }
    s.stalledW->close();
  }, asio::detached);
  auto t0 = Clock::now();
  // Bounded: a stalled connection must fail the checks below, not hang the test.
  std::thread th([&] { io.run_for(std::chrono::seconds(150)); });
  io.run_for(std::chrono::seconds(150));
  th.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();

  for (auto& f : failures) ADD_FAILURE() << f;
  EXPECT_EQ(fastDone.load(), int(s.fast.size())) << "fast channels stalled";
  EXPECT_TRUE(stalledWritten.load()) << "the stalled channel's writer never finished";
  EXPECT_GT(beats.load(), 0);
  // Loopback round trips are well under a millisecond; a heartbeat queued behind the stalled
  // channel would wait for ever. The bound leaves room for a loaded machine.
  EXPECT_LT(worstMs.load(), 1500) << "heartbeat round trip";
  RecordProperty("fast_mib_per_s", int(7 * 24 / secs));
  RecordProperty("worst_heartbeat_ms", int(worstMs.load()));

  // The stalled channel kept every byte: its reader now gets them all, in order.
  asio::io_context io2;
  std::string f;
  asio::co_spawn(io2, [&]() -> awaitable<void> { f = co_await readAll(s.stalledR, kStalled, 99); }, asio::detached);
  io2.run_for(std::chrono::seconds(60));
  EXPECT_EQ(f, "");
}

// A reader that never reads and a writer that never stops: the connection takes what its
// budget allows and then stops taking data (the writer waits) instead of holding without
// bound. Once the reader reads, everything flows again.
TEST(Flow, ReceiveBudgetBoundsAStalledChannel) {
  Settings st = loopbackSettings();
  st.receiveBudget = 4 << 20;
  Channels s(1, st);
  ASSERT_TRUE(s.ok());
  asio::io_context io;
  std::atomic<uint64_t> written{0};
  Error werr;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    auto buf = pattern(16384, 5);
    s.stalledW->setWriteDeadline(Clock::now() + std::chrono::seconds(6));
    for (int i = 0; i < 100000; i++) {
      if (Error e = co_await s.stalledW->write(buf)) {
        werr = e;
        co_return;
      }
      written += buf.size();
    }
  }, asio::detached);
  io.run_for(std::chrono::seconds(30));
  // The writer was stopped by its deadline: the budget, both associations' buffers (2 MiB
  // each) and one message of slack are all it got through.
  ASSERT_TRUE(werr && werr.timeout()) << werr.message();
  EXPECT_GE(written.load(), uint64_t(4 << 20));
  EXPECT_LE(written.load(), uint64_t((4 + 2 + 2 + 1) << 20));
  RecordProperty("written_before_stop", int(written.load()));
  // The association's queue is full now: the channel that filled it reports queued bytes (at
  // most what it wrote), the channels that wrote nothing report none.
  EXPECT_GT(s.stalledW->bufferedAmount(), 0u);
  EXPECT_LE(s.stalledW->bufferedAmount(), written.load());
  EXPECT_EQ(s.fast[0].first->bufferedAmount(), 0u);
  EXPECT_EQ(s.statusA->bufferedAmount(), 0u);

  // The reader catches up; the channel carries on, and so does the other one.
  asio::io_context io2;
  std::string f1, f2;
  uint64_t total = written.load();
  s.stalledW->setWriteDeadline(std::nullopt);
  asio::co_spawn(io2, [&]() -> awaitable<void> {
    std::vector<uint8_t> buf(65536);
    auto want = pattern(16384, 5);
    for (uint64_t got = 0; got < total;) {
      auto r = co_await s.stalledR->read(buf);
      if (r.err || std::memcmp(buf.data(), want.data(), r.n) != 0) {
        f1 = "stalled channel: bad read after " + std::to_string(got);
        co_return;
      }
      got += r.n;
    }
  }, asio::detached);
  auto fw = s.fast[0].first, fr = s.fast[0].second;
  asio::co_spawn(io2, [&, fw]() -> awaitable<void> { co_await writeAll(fw, 8 << 20, 3); }, asio::detached);
  asio::co_spawn(io2, [&, fr]() -> awaitable<void> { f2 = co_await readAll(fr, 8 << 20, 3); }, asio::detached);
  io2.run_for(std::chrono::seconds(60));
  EXPECT_EQ(f1, "");
  EXPECT_EQ(f2, "");
}

}  // namespace
}  // namespace vc::rtc::test
