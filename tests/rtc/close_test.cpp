// Closing a connection while writers on other threads keep sending: every reader and writer of
// the closed side ends with an error, nobody hangs, and (under TSan) no thread touches the ICE
// agent after close took it.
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
    std::atomic<int> writersEnded{0}, readersEnded{0};  // writers on a, readers on b
    std::atomic<uint64_t> sent{0};
    std::vector<std::thread> th;
    for (auto& c : chans) {
      ASSERT_TRUE(c.first && c.second);
      auto w = c.first, r = c.second;
      th.emplace_back([w, &writersEnded, &sent] {
        std::vector<uint8_t> buf(16384, 7);
        w->setWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
        for (int i = 0; i < 1000000; i++) {
          if (w->writeBlocking(buf)) break;
          sent += buf.size();
        }
        writersEnded++;
      });
      th.emplace_back([r, &readersEnded] {
        std::vector<uint8_t> buf(65536);
        r->setReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
        for (int i = 0; i < 10000000; i++)
          if (r->readBlocking(buf).err) break;
        readersEnded++;
      });
    }
    // Let data flow, then close one side's connection from here (writers and readers are on
    // their own threads): every one of that side ends. The other side learns of it from the
    // ABORT, which its full receive buffer may drop under this load (it then waits for its own
    // time-outs, as with a peer that vanished): it is closed next, and then everyone has ended.
    ASSERT_TRUE(waitFor([&] { return sent.load() > (4u << 20); }, std::chrono::seconds(30)));
    bool closeA = round % 2 == 0;
    ASSERT_FALSE(closeA ? p.a.pc->close() : p.b.pc->close());
    auto& closedSide = closeA ? writersEnded : readersEnded;
    EXPECT_TRUE(waitFor([&] { return closedSide.load() == int(chans.size()); }, std::chrono::seconds(30)))
        << closedSide.load() << " of " << chans.size() << (closeA ? " writers" : " readers")
        << " of the closed side ended";
    ASSERT_FALSE(closeA ? p.b.pc->close() : p.a.pc->close());
    EXPECT_TRUE(waitFor([&] { return writersEnded.load() + readersEnded.load() == int(th.size()); },
                        std::chrono::seconds(30)))
        << writersEnded.load() << " writers and " << readersEnded.load() << " readers of " << th.size() / 2
        << " each ended";
    p.closeAll();
    for (auto& t : th) t.join();
  }
}

}  // namespace
}  // namespace vc::rtc::test
