// Closing a connection while writers on other threads keep sending: every writer ends with an
// error, nobody hangs, and (under TSan) no thread touches the ICE agent after close took it.
#include <gtest/gtest.h>

#include <thread>

#include "tests/rtc/pair.h"

namespace vc::rtc::test {
namespace {

TEST(Close, CloseUnderLoadEndsEveryWriter) {
  for (int round = 0; round < 4; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    PeerPair p;
    ASSERT_TRUE(p.negotiate());
    ASSERT_TRUE(p.connected());
    std::vector<std::pair<std::shared_ptr<DataChannel>, std::shared_ptr<DataChannel>>> chans;
    for (int i = 0; i < 4; i++) chans.push_back(p.openChannel("load-" + std::to_string(i)));
    std::atomic<int> ended{0};
    std::atomic<uint64_t> sent{0};
    std::vector<std::thread> th;
    for (auto& c : chans) {
      ASSERT_TRUE(c.first && c.second);
      auto w = c.first, r = c.second;
      th.emplace_back([w, &ended, &sent] {
        std::vector<uint8_t> buf(16384, 7);
        w->setWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
        for (int i = 0; i < 1000000; i++) {
          if (w->writeBlocking(buf)) break;
          sent += buf.size();
        }
        ended++;
      });
      th.emplace_back([r, &ended] {
        std::vector<uint8_t> buf(65536);
        r->setReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
        for (int i = 0; i < 10000000; i++)
          if (r->readBlocking(buf).err) break;
        ended++;
      });
    }
    // Let data flow, then close the sending side's connection from here (writers are on
    // their own threads), the other side's a little later.
    ASSERT_TRUE(waitFor([&] { return sent.load() > (4u << 20); }, std::chrono::seconds(30)));
    ASSERT_FALSE(round % 2 ? p.b.pc->close() : p.a.pc->close());
    EXPECT_TRUE(waitFor([&] { return ended.load() == int(th.size()); }, std::chrono::seconds(30)))
        << ended.load() << " of " << th.size() << " ended";
    p.closeAll();
    for (auto& t : th) t.join();
  }
}

}  // namespace
}  // namespace vc::rtc::test
