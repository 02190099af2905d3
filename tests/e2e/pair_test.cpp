// A client and a host engine with four connections through the real signaling server (in this
// process, so that the test also runs under TSan): all sessions connect, Stop leaves no task,
// a new Launch connects again, and the heartbeat runs both ways.
#include <gtest/gtest.h>

#include <thread>

#include "tests/e2e/engine.h"
#include "tests/pkg/signaling/fixture.h"

using namespace vc;
using namespace std::chrono_literals;
using vctest::connectedSessions;
using vctest::loopbackEngine;

// libstdc++ 12's std::atomic<std::shared_ptr> releases its internal lock bit with a relaxed
// store after a load, which TSan reports as a race between that load and the next store. The
// engine's fields of that type (the current session of an endpoint, the status channel) are
// only ever accessed through load/store, so the report is about the library's lock itself.
extern "C" const char* __tsan_default_suppressions() { return "race:std::_Sp_atomic\n"; }

TEST(Pair, FourConnectionsConnectStopCleanlyAndRelaunch) {
  vctest::SigServer sig;
  App client, host;
  auto clog = loopbackEngine(client, "client");
  auto hlog = loopbackEngine(host, "host");
  client.SetConfig("client", "laptop", "office", "", "127.0.0.1:0", sig.url(), 4, "client");
  host.SetConfig("host", "office", "laptop", "127.0.0.1:9", "", sig.url(), 4, "client");

  for (int round = 0; round < 2; round++) {
    ASSERT_FALSE(host.Launch());
    ASSERT_FALSE(client.Launch());
    ASSERT_TRUE(vctest::within([&] { return connectedSessions(client) == 4 && connectedSessions(host) == 4; }, 60s))
        << "round " << round << "\n"
        << clog->dump() << hlog->dump();
    {
      std::lock_guard<std::mutex> l(client.liveMu);
      EXPECT_EQ(client.liveTotal, 4);
      ASSERT_EQ(client.live.count("127.0.0.1:0"), 1u);
      EXPECT_EQ(client.live["127.0.0.1:0"].list.size(), 4u);
    }
    {
      std::lock_guard<std::mutex> l(host.liveMu);
      EXPECT_EQ(host.liveTotal, 4);
    }
    for (auto& c : client.configsSnapshot()) {
      auto s = c->st.cur.load();
      ASSERT_TRUE(s);
      EXPECT_EQ(s->id.size(), 16u);
      EXPECT_EQ(s->peerV.load(), 2);
      EXPECT_GT(s->connectedSince.load(), 0);
      auto p = s->selected();
      EXPECT_EQ(p.localType, "host");
      EXPECT_TRUE(p.localAddr.rfind("127.0.0.1:", 0) == 0 || p.localAddr.rfind("[::1]:", 0) == 0) << p.localAddr;
    }
    if (round == 0) {
      // Heartbeat: both sides ping (version 2) and collect round-trip samples.
      ASSERT_TRUE(vctest::within(
          [&] {
            for (App* a : {&client, &host})
              for (auto& c : a->configsSnapshot()) {
                auto s = c->st.cur.load();
                if (!s || s->rtt.snapshot().samples < 2) return false;
              }
            return true;
          },
          10s));
      // Once a second each way, and the host's pings travel with its pongs of the client's.
      auto counts = [&](App& a) {
        std::vector<std::pair<uint64_t, uint64_t>> out;
        for (auto& c : a.configsSnapshot()) {
          auto s = c->st.cur.load();
          std::lock_guard<std::mutex> l(s->hb.mu);
          out.emplace_back(s->hb.seq, s->hb.pingsWithPong);
        }
        return out;
      };
      auto c0 = counts(client), h0 = counts(host);
      std::this_thread::sleep_for(4s);
      auto c1 = counts(client), h1 = counts(host);
      for (size_t i = 0; i < c0.size(); i++) {
        EXPECT_GE(c1[i].first - c0[i].first, 3u) << "client " << i;
        EXPECT_LE(c1[i].first - c0[i].first, 5u) << "client " << i;
        EXPECT_EQ(c1[i].second, 0u) << "the client leads";
      }
      for (size_t i = 0; i < h0.size(); i++) {
        EXPECT_GE(h1[i].first - h0[i].first, 3u) << "host " << i;
        EXPECT_LE(h1[i].first - h0[i].first, 6u) << "host " << i;
        EXPECT_GE(h1[i].second - h0[i].second, 2u) << "host " << i;
      }
    }
    std::vector<std::shared_ptr<session>> sessions;
    for (App* a : {&client, &host})
      for (auto& c : a->configsSnapshot()) sessions.push_back(c->st.cur.load());

    client.Stop();
    host.Stop();
    for (App* a : {&client, &host}) {
      EXPECT_EQ(a->tasks().count(), 0);
      EXPECT_FALSE(a->isRunning());
      std::lock_guard<std::mutex> l(a->liveMu);
      EXPECT_EQ(a->liveTotal, 0);
      EXPECT_TRUE(a->live.empty());
      for (auto& c : a->configsSnapshot()) EXPECT_FALSE(c->st.cur.load());
    }
    for (auto& s : sessions) {
      ASSERT_TRUE(s);
      EXPECT_TRUE(s->ctx.done());
      EXPECT_EQ(s->pc->iceConnectionState(), rtc::IceConnectionState::Closed);
    }
  }
  EXPECT_EQ(clog->count("laptop_t01@office_t01 connection closed: connection closed"), 2u);
}
