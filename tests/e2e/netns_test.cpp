// ICE recovery across two network namespaces: the client (and the signaling server) in one,
// the host in the other, joined by two veth pairs. The "sig" pair carries signaling only (its
// addresses are excluded from ICE); the "media" pair carries the peer connection and is the one
// the tests take down, or make lossy with netem. Needs root and `ip netns`.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tests/e2e/engine.h"

using namespace vctest;
using namespace std::chrono_literals;

namespace {

int sh(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string skipReason() {
  if (geteuid() != 0) return "needs root to create network namespaces";
  std::string probe = "vcprobe" + std::to_string(getpid());
  if (sh("ip netns add " + probe) != 0) return "`ip netns` is not available here";
  sh("ip netns del " + probe);
  if (sh("tc -V") != 0) return "`tc` is not available here";
  return "";
}

class Netns : public testing::Test {
 protected:
  void SetUp() override {
    if (auto why = skipReason(); !why.empty()) GTEST_SKIP() << why;
    std::string id = std::to_string(getpid() % 100000);
    A = "vcA" + id;
    B = "vcB" + id;
    sigA = "vsa" + id;
    sigB = "vsb" + id;
    medA = "vma" + id;
    medB = "vmb" + id;
    std::vector<std::string> cmds{
        "ip netns add " + A,
        "ip netns add " + B,
        "ip link add " + sigA + " type veth peer name " + sigB,
        "ip link add " + medA + " type veth peer name " + medB,
        "ip link set " + sigA + " netns " + A,
        "ip link set " + medA + " netns " + A,
        "ip link set " + sigB + " netns " + B,
        "ip link set " + medB + " netns " + B,
        "ip -n " + A + " addr add 10.201.1.1/24 dev " + sigA,
        "ip -n " + B + " addr add 10.201.1.2/24 dev " + sigB,
        "ip -n " + A + " addr add 10.201.2.1/24 dev " + medA,
        "ip -n " + B + " addr add 10.201.2.2/24 dev " + medB,
        "ip -n " + A + " link set lo up",
        "ip -n " + B + " link set lo up",
        "ip -n " + A + " link set " + sigA + " up",
        "ip -n " + B + " link set " + sigB + " up",
        "ip -n " + A + " link set " + medA + " up",
        "ip -n " + B + " link set " + medB + " up",
    };
    for (auto& c : cmds) ASSERT_EQ(sh(c), 0) << c;
    made = true;
  }

  void TearDown() override {
    host.reset();
    client.reset();
    sig.reset();
    if (made) {
      sh("ip netns del " + A);
      sh("ip netns del " + B);
    }
  }

  std::vector<std::string> in(const std::string& ns) { return {"ip", "netns", "exec", ns}; }

  // Starts the signaling server in A, then the client in A and the host in B.
  void startPair(std::vector<std::string> extra) {
    sig = std::make_unique<SignalServer>(std::vector<std::string>{}, in(A), "10.201.1.1");
    ASSERT_GT(sig->port, 0);
    auto peer = [&](const std::string& ns, const std::string& mode, const std::string& id, const std::string& other) {
      std::vector<std::string> a = in(ns);
      for (auto x : {peerBinary(), std::string("-mode"), mode, std::string("-id"), id, std::string("-peer"), other,
                     std::string("-sig"), sig->url, std::string("-exclude"), std::string("10.201.1.0/24")})
        a.push_back(x);
      a.insert(a.end(), extra.begin(), extra.end());
      return std::make_unique<Child>(a);
    };
    host = peer(B, "host", "office", "laptop");
    client = peer(A, "client", "laptop", "office");
    auto up = client->waitFor(" connection successfuly:", 30000ms);
    ASSERT_TRUE(up) << client->dump() << host->dump();
    ASSERT_TRUE(client->waitFor("Local:  udp 10.201.2.1:", 5000ms)) << client->dump();
    ASSERT_TRUE(client->waitFor("Remote:  udp 10.201.2.2:", 5000ms)) << client->dump();
    EXPECT_EQ(client->count("10.201.1."), 0u) << "the signaling link must not carry ICE";
  }

  void media(bool up) { ASSERT_EQ(sh("ip -n " + B + " link set " + medB + (up ? " up" : " down")), 0); }

  static double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

  std::string A, B, sigA, sigB, medA, medB;
  bool made = false;
  std::unique_ptr<SignalServer> sig;
  std::unique_ptr<Child> client, host;
};

}  // namespace

TEST_F(Netns, ThreeSecondFlapIsOneEpisodeAndTheSessionStays) {
  startPair({"-disc", "1s"});
  std::this_thread::sleep_for(1500ms);
  // On a starved machine a 1 s disconnected time-out can fire once before the flap: only what
  // follows the flap is counted.
  const std::string disc = "laptop_t01@office_t01 ICE disconnected, waiting for it to recover";
  size_t disc0 = client->count(disc), rec0 = client->count("ICE recovered"),
         ok0 = client->count(" connection successfuly:");
  media(false);
  std::this_thread::sleep_for(3s);
  media(true);
  auto upAt = Clock::now();
  auto rec = client->waitFor("laptop_t01@office_t01 ICE recovered", 10000ms, rec0 + 1);
  ASSERT_TRUE(rec) << client->dump();
  std::printf("FIGURE recovery after a 3 s link flap: %.0f ms after the link came back\n",
              secs(rec->at - upAt) * 1000);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(client->count(disc) - disc0, 1u) << client->dump();
  EXPECT_EQ(client->count("ICE recovered") - rec0, 1u);
  EXPECT_EQ(client->count("restarting ICE"), 0u);
  EXPECT_EQ(client->count("connection closed"), 0u) << client->dump();
  EXPECT_EQ(client->count(" connection successfuly:") - ok0, 1u) << "the same session reconnects";
}

TEST_F(Netns, OutageBeyondGraceIsHealedByAnICERestart) {
  startPair({"-disc", "1s", "-grace", "2s", "-restart-timeout", "10s"});
  std::this_thread::sleep_for(1500ms);
  media(false);
  auto downAt = Clock::now();
  ASSERT_TRUE(client->waitFor("laptop_t01@office_t01 ICE restart answer applied", 15000ms)) << client->dump()
                                                                                            << host->dump();
  ASSERT_TRUE(host->waitFor("laptop_t01@office_t01 peer restarted ICE, renegotiating", 5000ms)) << host->dump();
  std::this_thread::sleep_for(1s);
  media(true);
  auto upAt = Clock::now();
  auto rec = client->waitFor("laptop_t01@office_t01 ICE recovered", 12000ms);
  ASSERT_TRUE(rec) << client->dump() << host->dump();
  std::printf("FIGURE recovery by ICE restart: %.0f ms after the link came back (%.1f s after it went down)\n",
              secs(rec->at - upAt) * 1000, secs(rec->at - downAt));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(client->count("laptop_t01@office_t01 restarting ICE"), 1u);
  EXPECT_EQ(client->count("connection closed"), 0u) << client->dump();
  EXPECT_EQ(host->count("connection closed"), 0u) << host->dump();
}

TEST_F(Netns, LongOutageRestartsThenBuildsANewSessionWhileTheHeartbeatWaits) {
  // Liveness timeout 2.5 s: without the held silence clock the heartbeat would close the
  // session long before the ICE restart is even tried.
  startPair({"-disc", "1s", "-grace", "2s", "-restart-timeout", "3s", "-status", "2", "-hb", "500ms"});
  std::this_thread::sleep_for(1500ms);
  media(false);
  auto gaveUp = client->waitFor("connection closed: ICE", 20000ms);
  ASSERT_TRUE(gaveUp) << client->dump();
  EXPECT_EQ(client->count("laptop_t01@office_t01 restarting ICE"), 1u) << client->dump();
  EXPECT_EQ(client->count("heartbeat timeout"), 0u) << client->dump();
  auto warn = client->waitFor("ICE did not recover within 3s (ICE state ", 1000ms);
  bool failedAgain = gaveUp->text.find("ICE failed again after restart") != std::string::npos;
  EXPECT_TRUE(warn || failedAgain) << client->dump();
  media(true);
  auto upAt = Clock::now();
  auto again = client->waitFor(" connection successfuly:", 30000ms, 2);
  ASSERT_TRUE(again) << client->dump() << host->dump();
  std::printf("FIGURE new session after a long outage: %.0f ms after the link came back\n", secs(again->at - upAt) * 1000);
  EXPECT_GE(client->count("session ended, reconnecting in"), 1u);
}

TEST_F(Netns, FivePercentLossKeepsTheSession) {
  startPair({});
  if (sh("ip netns exec " + A + " tc qdisc add dev " + medA + " root netem loss 5%") != 0)
    GTEST_SKIP() << "tc netem is not available in this kernel (no sch_netem qdisc)";
  ASSERT_EQ(sh("ip netns exec " + B + " tc qdisc add dev " + medB + " root netem loss 5%"), 0);
  std::this_thread::sleep_for(20s);
  EXPECT_EQ(client->count("connection closed"), 0u) << client->dump();
  EXPECT_EQ(host->count("connection closed"), 0u) << host->dump();
  EXPECT_EQ(client->count(" connection successfuly:"), client->count("ICE recovered") + 1);
}
