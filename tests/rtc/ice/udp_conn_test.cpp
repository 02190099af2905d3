/*
 * Exercises UDPConn on loopback: batched sends and receives checked byte for byte with and without
 * GSO/GRO, IPv6, bind errors, a refused datagram inside a batch, oversize receives, close, and
 * several sending threads at once. Each test opens connections on an IO executor, sends
 * PacketBatches through sendWait or asyncSend, and reads through a Collector whose waitFor blocks
 * until a count is reached. Payloads come from pattern(index, size), and indexOf recovers the
 * index, so each received datagram is matched back to the one sent. The connections' counters()
 * then confirm how many system calls, sends, receives and failures were made.
 */
#include "rtc/ice/udp_conn.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include "tests/rtc/ice/io_fixture.h"

using namespace icetest;
using boost::asio::ip::make_address;
using vc::rtc::ice::UDPConn;
using vc::rtc::ice::UDPOptions;

namespace {

// Binds to port 0 so the kernel picks a free port; a failure is only an expectation and leaves the
// pointer null, so callers assert on it.
std::shared_ptr<UDPConn> open(IO& io, const char* ip, UDPOptions o = {}) {
  std::shared_ptr<UDPConn> c;
  vc::Error e = UDPConn::listen(io.ex(), Endpoint(make_address(ip), 0), c, o);
  EXPECT_FALSE(e) << e.message();
  return c;
}

}  // namespace

// 1,000 datagrams in batches, byte-exact, in each I/O mode: equal sizes (GSO runs, GRO on
// receive), mixed sizes, and plain recvmmsg/sendmmsg without offloads.
TEST(UDPConn, BatchedLoopbackByteExact) {
  struct Case {
    const char* name;
    bool offload;
    bool mixed;
  } cases[] = {{"gso+gro equal sizes", true, false}, {"gso+gro mixed sizes", true, true}, {"plain", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IO io;
    UDPOptions o;
    o.gso = o.gro = c.offload;
    auto a = open(io, "127.0.0.1", o);
    auto b = open(io, "127.0.0.1", o);
    ASSERT_TRUE(a && b);
    // Only the case without offload is checked, since with offload asked for, the kernel may still
    // not support GSO or GRO.
    if (!c.offload) {
      EXPECT_FALSE(a->gsoEnabled() || b->groEnabled());
    }
    constexpr uint32_t kCount = 1000;
    std::map<uint32_t, std::vector<uint8_t>> sent;
    for (uint32_t i = 0; i < kCount; i += 100) {
      PacketBatch batch;
      for (uint32_t k = i; k < i + 100; k++) {
        // Mixed sizes run from 4 to 1403 bytes: k = 40 gives 4 + 1480 % 1400 = 84. The 4-byte
        // minimum holds the index that indexOf reads back.
        size_t size = c.mixed ? 4 + (k * 37) % 1400 : 1200;
        sent[k] = pattern(k, size);
        batch.add(b->localAddr(), sent[k]);
      }
      auto [err, n] = sendWait(*a, std::move(batch));
      ASSERT_FALSE(err) << err.message();
      ASSERT_EQ(n, 100u);
    }
    // All of them wait in the socket's buffer (4 MiB asked for), so that each read takes a
    // full batch.
    auto rx = Collector::start(b);
    // The Collector starts only after all ten batches are sent, so the datagrams are already
    // queued when the first read happens.
    ASSERT_EQ(rx->waitFor(kCount), kCount);
    auto got = rx->take();
    std::map<uint32_t, int> seen;
    for (const auto& d : got) {
      ASSERT_GE(d.data.size(), 4u);
      uint32_t k = indexOf(d.data);
      ASSERT_TRUE(sent.count(k));
      EXPECT_EQ(d.data, sent[k]) << "datagram " << k;
      EXPECT_EQ(d.from, a->localAddr());
      seen[k]++;
    }
    // Every index from 0 to 999 must turn up, so a lost datagram shows here even if the total
    // count matched.
    EXPECT_EQ(seen.size(), size_t(kCount));
    auto sc = a->counters();
    auto rc = b->counters();
    EXPECT_EQ(sc.sent, kCount);
    EXPECT_EQ(rc.received, kCount);
    std::printf("%s: gso %d gro %d, %llu sendmmsg and %llu recvmmsg calls for %u datagrams\n", c.name,
                int(a->gsoEnabled()), int(b->groEnabled()), (unsigned long long)sc.sendCalls,
                (unsigned long long)rc.recvCalls, kCount);
    // Batching: far fewer system calls than datagrams, both ways.
    EXPECT_LE(sc.sendCalls, kCount / 10);
    // With 1000 datagrams, this allows at most 83 receive calls, about 12 datagrams per call, and
    // at most 100 send calls for the ten batches of 100.
    EXPECT_LE(rc.recvCalls, kCount / 12);
    a->close();
    b->close();
  }
}

TEST(UDPConn, IPv6Loopback) {
  IO io;
  std::shared_ptr<UDPConn> a, b;
  // Hosts without a usable ::1 skip the test rather than fail it.
  if (UDPConn::listen(io.ex(), Endpoint(make_address("::1"), 0), a)) GTEST_SKIP() << "no IPv6 loopback";
  ASSERT_FALSE(UDPConn::listen(io.ex(), Endpoint(make_address("::1"), 0), b));
  auto rx = Collector::start(b);
  PacketBatch batch;
  for (uint32_t k = 0; k < 50; k++) batch.add(b->localAddr(), pattern(k, 1000));
  EXPECT_EQ(sendWait(*a, std::move(batch)).second, 50u);
  ASSERT_EQ(rx->waitFor(50), 50u);
  for (const auto& d : rx->take()) EXPECT_EQ(d.data, pattern(indexOf(d.data), 1000));
}

TEST(UDPConn, PortInUse) {
  IO io;
  auto a = open(io, "127.0.0.1");
  std::shared_ptr<UDPConn> b;
  // Binding a second socket to the exact address and port still in use must fail with the bind
  // error text shown below.
  vc::Error e = UDPConn::listen(io.ex(), a->localAddr(), b);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "listen udp 127.0.0.1:" + std::to_string(a->localAddr().port()) +
                             ": bind: Address already in use");
  a->close();
  EXPECT_FALSE(UDPConn::listen(io.ex(), a->localAddr(), b)) << "the port is free again once closed";
}

// A datagram the kernel refuses in the middle of a batch costs only that datagram.
TEST(UDPConn, RefusedDatagramIsSkipped) {
  IO io;
  UDPOptions o;
  o.gso = false;  // one message per datagram, so the oversize one stands alone
  auto a = open(io, "127.0.0.1", o);
  auto b = open(io, "127.0.0.1");
  auto rx = Collector::start(b);
  PacketBatch batch;
  batch.add(b->localAddr(), pattern(1, 100));
  batch.add(b->localAddr(), std::vector<uint8_t>(70000, 1));  // larger than any UDP datagram
  batch.add(b->localAddr(), pattern(2, 100));
  auto [err, n] = sendWait(*a, std::move(batch));
  // The batch reports an error, yet the count still includes both 100-byte datagrams around the
  // refused one, and exactly one failure is tallied.
  EXPECT_TRUE(err);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(a->counters().sendFailures, 1u);
  ASSERT_EQ(rx->waitFor(2), 2u);
}

TEST(UDPConn, OversizeDatagramIsDroppedAndCounted) {
  IO io;
  UDPOptions o;
  o.gro = false;
  // GRO is off and the receive limit is 1500, so the 3000-byte datagram is not delivered and is
  // counted as truncated, while the 1500-byte one fits exactly and is the only one collected.
  o.maxDatagram = 1500;
  auto a = open(io, "127.0.0.1");
  auto b = open(io, "127.0.0.1", o);
  auto rx = Collector::start(b);
  PacketBatch batch;
  batch.add(b->localAddr(), pattern(1, 3000));
  batch.add(b->localAddr(), pattern(2, 1500));
  sendWait(*a, std::move(batch));
  ASSERT_EQ(rx->waitFor(1), 1u);
  auto got = rx->take();
  EXPECT_EQ(got[0].data, pattern(2, 1500));
  EXPECT_EQ(b->counters().truncated, 1u);
}

TEST(UDPConn, CloseEndsOperations) {
  IO io;
  auto a = open(io, "127.0.0.1");
  auto rx = Collector::start(a);
  a->close();
  // The read the Collector had pending completes with errClosed, and a later send fails with the
  // same error.
  EXPECT_TRUE(vc::is(rx->closedWith(), vc::rtc::ice::errClosed));
  PacketBatch batch;
  batch.add(a->localAddr(), pattern(1, 10));
  EXPECT_TRUE(vc::is(sendWait(*a, std::move(batch)).first, vc::rtc::ice::errClosed));
  a->close();  // idempotent
}

// Batches from several threads at once queue behind each other; none is torn or lost.
TEST(UDPConn, ConcurrentSenders) {
  IO io;
  auto a = open(io, "127.0.0.1");
  auto b = open(io, "127.0.0.1");
  auto rx = Collector::start(b);
  // Four threads each send 250 datagrams. The index t × 1000 + k keeps each thread's range apart,
  // and the size 500 + t records the thread, so the check below can recompute it: index 2013 comes
  // from thread 2 with 502 bytes.
  constexpr uint32_t kThreads = 4, kPerThread = 250;
  std::vector<std::thread> senders;
  for (uint32_t t = 0; t < kThreads; t++) {
    senders.emplace_back([&, t] {
      for (uint32_t i = 0; i < kPerThread; i += 25) {
        PacketBatch batch;
        for (uint32_t k = i; k < i + 25; k++) batch.add(b->localAddr(), pattern(t * 1000 + k, 500 + t));
        a->asyncSend(std::move(batch), nullptr);
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  for (auto& s : senders) s.join();
  ASSERT_EQ(rx->waitFor(kThreads * kPerThread), size_t(kThreads * kPerThread));
  std::set<uint32_t> seen;
  for (const auto& d : rx->take()) {
    uint32_t k = indexOf(d.data);
    EXPECT_EQ(d.data, pattern(k, 500 + k / 1000));
    seen.insert(k);
  }
  // A set of 1000 distinct indices shows that no batch was lost or torn while the threads sent at
  // once.
  EXPECT_EQ(seen.size(), size_t(kThreads * kPerThread));
}
