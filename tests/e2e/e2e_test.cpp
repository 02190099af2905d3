// Engines against the real signaling server (a child process): reconnection after a peer
// restart, back-off towards an absent peer and with a refused token, the heartbeat (frozen
// peer, version-1 peers), and connection times.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "tests/e2e/engine.h"

using namespace vc;
using namespace vctest;
using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

namespace {

// Builds the argv for a child peer: the peer binary, mode, own id, peer id, signaling URL and
// -loopback, with any extra flags appended after these fixed ones in the order given.
std::vector<std::string> peerArgs(const std::string& mode, const std::string& id, const std::string& peer,
                                  const std::string& url, std::vector<std::string> extra = {}) {
  std::vector<std::string> a{peerBinary(), "-mode", mode, "-id", id, "-peer", peer, "-sig", url, "-loopback"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// Collects each logged reconnect delay in log order, converting the captured token with
// durationMs; a line that names a delay but does not match the pattern (token followed by ": ") is
// skipped, so the result can be shorter than the count of such lines.
std::vector<double> reconnectWaits(Sink& log) {
  std::vector<double> out;
  std::regex re(R"(session ended, reconnecting in (\S+): )");
  for (auto& l : log.matching("session ended, reconnecting in")) {
    std::smatch m;
    if (std::regex_search(l.text, m, re)) out.push_back(durationMs(m[1]));
  }
  return out;
}

}  // namespace

TEST(PeerRestart, ClientReconnectsAtOnceWhenTheHostProcessRestarts) {
  SignalServer sig;
  ASSERT_GT(sig.port, 0);
  App client;
  auto log = loopbackEngine(client, "client");
  client.SetConfig("client", "laptop", "office", "", "127.0.0.1:0", sig.url, 1, "client");
  // The host is a separate process so that SIGKILL ends it without any goodbye through signaling;
  // the client must notice the new host on its own.
  auto host = std::make_unique<Child>(peerArgs("host", "office", "laptop", sig.url));
  ASSERT_FALSE(client.Launch());
  ASSERT_TRUE(within([&] { return connectedSessions(client) == 1; }, 20s)) << log->dump();
  // Remembered so the wait below can tell a fresh session from this old one, which may still
  // report itself connected for a while after the kill.
  auto first = client.configsSnapshot()[0]->st.cur.load();

  host->kill(SIGKILL);
  // Waiting on the killed process before starting the replacement means the two hosts with the
  // same id never run at once.
  host->wait();
  auto restartedAt = Clock::now();
  host = std::make_unique<Child>(peerArgs("host", "office", "laptop", sig.url));
  ASSERT_TRUE(within(
      [&] {
        auto s = client.configsSnapshot()[0]->st.cur.load();
        return s && s != first && s->isConnected();
      },
      20s))
      << log->dump() << host->dump();
  double took = std::chrono::duration<double>(Clock::now() - restartedAt).count();
  std::printf("reconnect after a host restart: %.2fs\n", took);

  auto immediate = log->matching("reconnecting immediately");
  ASSERT_FALSE(immediate.empty()) << log->dump();
  // Either message counts as a recognised immediate reconnect; which one appears depends on what
  // the client sees first from the restarted host.
  bool known = immediate[0].text.find("peer has no session with us (it restarted), reconnecting immediately") !=
                   std::string::npos ||
               immediate[0].text.find("peer restarted (new session offered), reconnecting immediately") !=
                   std::string::npos;
  EXPECT_TRUE(known) << immediate[0].text;
  // No backoff line may appear: a reconnect through the timed wait would mean the restart was not
  // recognised.
  EXPECT_EQ(log->count("session ended, reconnecting in"), 0u) << log->dump();
  EXPECT_LT(took, 10.0);
  client.Stop();
}

TEST(Backoff, AbsentPeerWaitsGrowAndEachAttemptTimesOut) {
  SignalServer sig;
  App client;
  auto log = loopbackEngine(client, "client");
  // With no peer "nobody" ever present, each attempt ends after this short handshake time-out, so
  // waits are driven by backoff alone.
  client.HandshakeTimeout = 300ms;
  client.SetConfig("client", "lonely", "nobody", "", "127.0.0.1:0", sig.url, 1, "client");
  ASSERT_FALSE(client.Launch());
  ASSERT_TRUE(log->waitFor("session ended, reconnecting in", 30s, 5)) << log->dump();
  client.Stop();

  auto waits = reconnectWaits(*log);
  ASSERT_GE(waits.size(), 5u);
  // Each wait must lie in [d/2, d) with d doubling from 500 ms: 250–500, 500–1000, 1000–2000,
  // 2000–4000 and 4000–8000 ms for the first five attempts.
  double d = 500;
  for (size_t i = 0; i < 5; i++, d *= 2) {
    EXPECT_GE(waits[i], d / 2) << i;
    EXPECT_LT(waits[i], d) << i;
  }
  for (auto& l : log->matching("session ended, reconnecting in"))
    EXPECT_NE(l.text.find("lonely_t01@nobody_t01 timed out waiting for answer signal"), std::string::npos) << l.text;
  auto cfg = client.configsSnapshot()[0];
  EXPECT_GE(cfg->st.attempts.load(), 5u);
  // No attempt may ever count as a connect, since no answer signal arrives.
  EXPECT_EQ(cfg->st.connects.load(), 0u);
  EXPECT_NE(cfg->st.lastErr.find("timed out waiting for answer signal"), std::string::npos);
}

TEST(Backoff, RefusedTokenWaitsFifteenToThirtySecondsAndStopEndsTheWait) {
  std::string tokens = testing::TempDir() + "/tokens";
  // The server accepts only the token in this file; the client sends a different one, so every
  // attempt is refused.
  std::ofstream(tokens) << "good-token\n";
  SignalServer sig({"-tokens", tokens});
  App client;
  auto log = loopbackEngine(client, "client");
  client.Token = "wrong-token";
  client.SetConfig("client", "laptop", "office", "", "127.0.0.1:0", sig.url, 1, "client");
  ASSERT_FALSE(client.Launch());
  ASSERT_TRUE(log->waitFor("session ended, reconnecting in", 15s)) << log->dump();
  auto waits = reconnectWaits(*log);
  // The refused-token wait is at least 15 s, so within the 15 s allowed above only one wait line
  // can have been logged.
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_GE(waits[0], 15000);
  EXPECT_LT(waits[0], 30000);
  std::string lastErr;
  {
    auto cfg = client.configsSnapshot()[0];
    // lastErr is read under the state's mutex, as the engine's threads can write it.
    std::lock_guard<std::mutex> l(cfg->st.mu);
    lastErr = cfg->st.lastErr;
  }
  EXPECT_NE(lastErr.find("rejected the token"), std::string::npos) << lastErr;

  size_t before = log->lines.size();
  auto t0 = Clock::now();
  client.Stop();
  // Stop must cut a 15–30 s wait short; three seconds bounds how long that may take, and no second
  // session may end meanwhile.
  EXPECT_LT(Clock::now() - t0, 3s);
  EXPECT_EQ(log->count("session ended"), 1u);
  (void)before;
  auto cfg = client.configsSnapshot()[0];
  std::lock_guard<std::mutex> l(cfg->st.mu);
  // Stopping must not overwrite the last error with one of its own.
  EXPECT_EQ(cfg->st.lastErr, lastErr);
}

TEST(Heartbeat, FrozenPeerEndsTheSessionWithHeartbeatTimeout) {
  SignalServer sig;
  App client;
  auto log = loopbackEngine(client, "client");
  client.StatusDatachannelTimeout = 3;
  client.heartbeatInterval = 500ms;
  // ICE time-outs far longer than the heartbeat window, on both sides, so only the heartbeat can
  // end the session once the host freezes.
  client.ICEDisconnectedTimeout = 20s;
  client.ICEFailedTimeout = 30s;
  client.SetConfig("client", "laptop", "office", "", "127.0.0.1:0", sig.url, 1, "client");
  Child host(peerArgs("host", "office", "laptop", sig.url, {"-disc", "20s", "-failed", "30s"}));
  ASSERT_FALSE(client.Launch());
  ASSERT_TRUE(within([&] { return connectedSessions(client) == 1; }, 20s)) << log->dump();
  // Lets heartbeats run for a while first, so the time-out below starts from a session with
  // regular traffic.
  std::this_thread::sleep_for(1500ms);

  host.kill(SIGSTOP);
  auto frozenAt = Clock::now();
  auto closed = log->waitFor("connection closed: heartbeat timeout: nothing received for ", 15s);
  // Resumed before any assertion can return, so a failure does not leave a stopped child behind.
  host.kill(SIGCONT);
  ASSERT_TRUE(closed) << log->dump();
  double after = std::chrono::duration<double>(closed->at - frozenAt).count();
  // With a 500 ms interval and StatusDatachannelTimeout 3, the close is expected about three
  // seconds after freezing, hence the window of 2.5 to 6 s.
  EXPECT_GT(after, 2.5);
  EXPECT_LT(after, 6.0);
  EXPECT_NE(closed->text.find("(streams active: 0)"), std::string::npos) << closed->text;
  EXPECT_EQ(log->count("ICE disconnected"), 0u);
  ASSERT_TRUE(log->waitFor("session ended, reconnecting in", 5s)) << log->dump();
  client.Stop();
}

// One status message far larger than the reader's usual buffer, holding a thousand numbered
// pings: every line is answered.
TEST(Heartbeat, StatusMessageLargerThanTheReadBufferIsServedWhole) {
  SignalServer sig;
  App host;
  auto log = loopbackEngine(host, "host");
  host.SetConfig("host", "office", "laptop", "127.0.0.1:9", "", sig.url, 1, "client");
  ASSERT_FALSE(host.Launch());
  // The version-1 peer sends a thousand pings in one burst; the host must answer each, and "status
  // read:" lines would mean the peer failed reading the replies.
  Child v1({peerBinary(), "-v1", "-mode", "client", "-id", "laptop", "-peer", "office", "-sig", sig.url, "-loopback",
            "-burst", "1000"});
  ASSERT_TRUE(v1.waitFor("v1: rx pong 1000", 20s)) << v1.dump() << log->dump();
  EXPECT_EQ(v1.count("v1: rx pong "), 1000u);
  EXPECT_EQ(v1.count("v1: status read:"), 0u) << v1.dump();
  host.Stop();
}

TEST(Heartbeat, VersionOneClientGetsBarePongsAndTheHostNeverPings) {
  SignalServer sig;
  App host;
  auto log = loopbackEngine(host, "host");
  host.SetConfig("host", "office", "laptop", "127.0.0.1:9", "", sig.url, 1, "client");
  ASSERT_FALSE(host.Launch());
  Child v1({peerBinary(), "-v1", "-mode", "client", "-id", "laptop", "-peer", "office", "-sig", sig.url, "-loopback"});
  // Three bare pongs show the host answers; the host must still send no pings, so the version
  // stays 0 and no round-trip samples are taken.
  ASSERT_TRUE(v1.waitFor("v1: rx pong", 20s, 3)) << v1.dump() << log->dump();
  EXPECT_EQ(v1.count("v1: rx ping"), 0u) << v1.dump();
  auto s = host.configsSnapshot()[0]->st.cur.load();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->peerV.load(), 0);
  EXPECT_EQ(s->rtt.snapshot().samples, 0);
  host.Stop();
}

TEST(Heartbeat, VersionOneHostGetsBarePingsAndNoRestartOffer) {
  SignalServer sig;
  App client;
  auto log = loopbackEngine(client, "client");
  client.ICEDisconnectedTimeout = 1s;
  client.ICEDisconnectGrace = 1s;
  client.StatusDatachannelTimeout = 60;
  client.SetConfig("client", "laptop", "office", "", "127.0.0.1:0", sig.url, 1, "client");
  Child v1({peerBinary(), "-v1", "-mode", "host", "-id", "office", "-peer", "laptop", "-sig", sig.url, "-loopback"});
  ASSERT_FALSE(client.Launch());
  ASSERT_TRUE(v1.waitFor("v1: rx ping", 20s, 2)) << v1.dump() << log->dump();
  // "rx ping " with a trailing space matches only numbered pings; the earlier wait counted bare
  // ones, so any match here means a version-2 ping went out.
  EXPECT_EQ(v1.count("v1: rx ping "), 0u) << "version-2 ping sent to a version-1 peer";
  auto s = client.configsSnapshot()[0]->st.cur.load();
  ASSERT_TRUE(s);
  // Round-trip samples come from the bare pings answered by the version-1 host.
  ASSERT_TRUE(within([&] { return s->rtt.snapshot().samples > 0; }, 5s));

  v1.kill(SIGSTOP);
  // Freezing the peer lets ICE disconnect; as this peer cannot take a restart offer, the client
  // must only wait and then give up.
  auto warned = log->waitFor("laptop_t01@office_t01 peer doesn't support ICE restart, waiting for ICE to recover", 10s);
  auto gaveUp = log->waitFor("connection closed: ICE did not recover in time", 20s);
  v1.kill(SIGCONT);
  ASSERT_TRUE(warned) << log->dump();
  ASSERT_TRUE(gaveUp) << log->dump();
  EXPECT_EQ(log->count("restarting ICE"), 0u);
  EXPECT_EQ(log->count("ICE restart offer sent"), 0u);
  EXPECT_EQ(v1.count("(ice restart)"), 0u);
  // The full give-up line must appear exactly once, showing no restart offer was sent before
  // reconnecting from scratch.
  EXPECT_EQ(log->count("ICE did not recover within 6s (ICE state disconnected, restart offer sent never, answer applied: "
                       "false), reconnecting from scratch"),
            1u)
      << log->dump();
  client.Stop();
}

// Figures: time from both engines started to all N sessions connected, loopback.
TEST(Figures, TimeToConnectAllSessions) {
  SignalServer sig;
  for (int n : {1, 8}) {
    std::vector<double> runs;
    for (int run = 0; run < 3; run++) {
      App client, host;
      loopbackEngine(client, "client");
      loopbackEngine(host, "host");
      // Fresh ids for every run and N, so sessions left on the shared signaling server by earlier
      // runs cannot be matched.
      std::string cid = "c" + std::to_string(n) + "r" + std::to_string(run), hid = "h" + std::to_string(n) + "r" + std::to_string(run);
      client.SetConfig("client", cid, hid, "", "127.0.0.1:0", sig.url, n, "client");
      host.SetConfig("host", hid, cid, "127.0.0.1:9", "", sig.url, n, "client");
      // Timing starts before either launch, so it covers both engines starting as well as the
      // connection of all n sessions.
      auto t0 = Clock::now();
      ASSERT_FALSE(host.Launch());
      ASSERT_FALSE(client.Launch());
      ASSERT_TRUE(within([&] { return connectedSessions(client) == size_t(n) && connectedSessions(host) == size_t(n); },
                             60s));
      runs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      client.Stop();
      host.Stop();
    }
    std::sort(runs.begin(), runs.end());
    // After sorting three runs the middle element is the median; all three are printed as well.
    std::printf("FIGURE connect N=%d: median %.0f ms (runs %.0f, %.0f, %.0f ms)\n", n, runs[1], runs[0], runs[1], runs[2]);
  }
}
