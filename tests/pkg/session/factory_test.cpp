/*
 * Tests how the app's settings become peer-connection inputs: STUN URL cleanup, the ICE server
 * list, the filter that excludes local IP addresses, and the tuning values with their defaults.
 * Each case builds a default App, sets only the fields under test and calls the factory function
 * directly. A bad ICE exclude entry is checked twice, once through iceIPFilter and once through
 * newPeerConnectionWith, which must fail with the same message.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "pkg/app.h"
#include "pkg/turncreds.h"
#include "pkg/webrtc.h"

using namespace vc;
using namespace std::chrono_literals;

TEST(Factory, NormalizeSTUNURLs) {
  struct Case {
    std::vector<std::string> in, want;
  } cases[] = {
      {{"  203.0.113.5:3478 "}, {"stun:203.0.113.5:3478"}},
      {{"turns:203.0.113.7:443"}, {"turns:203.0.113.7:443"}},
      {{"stun:a:1", "", "   ", "b:2", "stuns:c:3", "turn:d:4"}, {"stun:a:1", "stun:b:2", "stuns:c:3", "turn:d:4"}},
      {{"STUN:x:1"}, {"stun:STUN:x:1"}},
      {{}, {}},
  };
  // Entries are trimmed, blank ones are dropped, and "stun:" is added unless an entry already
  // starts with stun:, stuns:, turn: or turns:. The check is case-sensitive, so "STUN:x:1" becomes
  // "stun:STUN:x:1".
  for (auto& c : cases) EXPECT_EQ(normalizeSTUNURLs(c.in), c.want);
}

TEST(Factory, ICEServerList) {
  turnCreds creds{{"turn:198.51.100.1:3478"}, "u", "p", Time::now().add(60s)};
  {
    App a;  // no STUN list: the built-in server only
    auto l = iceServersFor(a, nullptr);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].urls, std::vector<std::string>{defaultSTUNURL});
    EXPECT_EQ(l[0].username, "");
  }
  {
    App a;
    // A list holding only blanks normalizes to nothing, which means no STUN server at all rather
    // than the built-in one. Fetched TURN credentials are then the only entry.
    a.STUNURLs = std::vector<std::string>{" ", ""};
    EXPECT_TRUE(iceServersFor(a, nullptr).empty());
    auto l = iceServersFor(a, &creds);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].urls, creds.urls);
    EXPECT_EQ(l[0].username, "u");
    EXPECT_EQ(l[0].credential, "p");
  }
  {
    App a;
    a.STUNURLs = std::vector<std::string>{"turn:203.0.113.7:3478"};
    a.TurnURLs = {"turn:192.0.2.9:3478?transport=tcp"};
    a.TurnUsername = "static";
    a.TurnCredential = "secret";
    // The STUN entry keeps its turn: scheme and gets no username. The static TURN URLs, with their
    // own username and credential, take the second entry, and the fetched credentials are not
    // listed.
    auto l = iceServersFor(a, &creds);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].urls, std::vector<std::string>{"turn:203.0.113.7:3478"});
    EXPECT_EQ(l[0].username, "");
    EXPECT_EQ(l[1].urls, a.TurnURLs);
    EXPECT_EQ(l[1].username, "static");
    EXPECT_EQ(l[1].credential, "secret");
  }
}

namespace {
// IPv4 is tried first so that dotted addresses reach the filter as 4 bytes. Anything else,
// including an IPv4-mapped IPv6 address, is parsed as IPv6 and passed as 16 bytes.
bool allowed(const rtc::IPFilter& f, const char* ip) {
  unsigned char b[16];
  if (inet_pton(AF_INET, ip, b) == 1) return f(std::span<const uint8_t>(b, 4));
  EXPECT_EQ(inet_pton(AF_INET6, ip, b), 1) << ip;
  return f(std::span<const uint8_t>(b, 16));
}
}  // namespace

TEST(Factory, ICEIPFilter) {
  App a;
  {
    // With no exclude list there is no filter and no error.
    auto [f, err] = iceIPFilter(a);
    EXPECT_FALSE(err);
    EXPECT_FALSE(f);
  }
  // Host bits after the prefix length are ignored, so both entries exclude all of 10/8. The mapped
  // IPv6 form of an IPv4 address is matched against the IPv4 rules, and a bare address becomes a
  // single-host rule once trimmed.
  for (const char* entry : {"10.0.0.0/8", "10.1.2.3/8"}) {
    a.ICEExcludeIPs = {entry, " 2001:db8::1 "};
    auto [f, err] = iceIPFilter(a);
    ASSERT_FALSE(err);
    ASSERT_TRUE(f);
    EXPECT_FALSE(allowed(f, "10.1.2.3"));
    EXPECT_FALSE(allowed(f, "::ffff:10.1.2.3"));
    EXPECT_TRUE(allowed(f, "192.168.1.5"));
    EXPECT_FALSE(allowed(f, "2001:db8::1"));
    EXPECT_TRUE(allowed(f, "2001:db8::2"));
    // A 3-byte span is not excluded, even though its bytes begin with 10.
    uint8_t odd[3] = {10, 0, 0};
    EXPECT_TRUE(f(std::span<const uint8_t>(odd, 3)));
  }
  // One bad entry fails the whole list.
  a.ICEExcludeIPs = {"10.0.0.0/8", "not-an-address"};
  auto [f, err] = iceIPFilter(a);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("ice exclude list: ", 0), 0u) << err.message();
  auto [pc, perr] = newPeerConnectionWith(a, nullptr);
  EXPECT_FALSE(pc);
  EXPECT_EQ(perr.message(), err.message());
}

TEST(Factory, SettingDefaultsAndValues) {
  App a;
  // A negative timeout and a zero window count as unset and take the same defaults as the fields
  // left alone.
  a.ICEDisconnectedTimeout = -1s;
  a.SCTPMinCwnd = 0;
  auto [st, err] = peerConnectionSettings(a);
  ASSERT_FALSE(err);
  EXPECT_EQ(st.iceDisconnectedTimeout, 5s);
  EXPECT_EQ(st.iceFailedTimeout, 15s);
  EXPECT_EQ(st.iceKeepaliveInterval, 2s);
  EXPECT_EQ(st.sctpRTOMax, 1500ms);
  EXPECT_EQ(st.sctpMinCwnd, 48000u);
  EXPECT_EQ(st.sctpFastRtxWnd, 48000u);
  EXPECT_EQ(st.sctpCwndCAStep, 14400u);
  EXPECT_TRUE(st.detachDataChannels);
  EXPECT_TRUE(st.blockingWrites);
  EXPECT_EQ(st.networkTypes.size(), 4u);
  EXPECT_FALSE(st.ipFilter);
  EXPECT_FALSE(st.includeLoopback);
  EXPECT_FALSE(st.loopbackOnly);

  a.ICEDisconnectedTimeout = 2s;
  a.ICEFailedTimeout = 7s;
  a.ICEKeepaliveInterval = 500ms;
  a.SCTPRTOMax = 3s;
  // Explicit values pass through unchanged, even ones as small as 1.
  a.SCTPMinCwnd = 1;
  a.SCTPFastRtxWnd = 2;
  a.SCTPCwndCAStep = 3;
  a.ICEExcludeIPs = {"10.0.0.0/8"};
  a.includeLoopbackICE = true;
  a.iceLoopbackOnly = true;
  auto [st2, err2] = peerConnectionSettings(a);
  ASSERT_FALSE(err2);
  EXPECT_EQ(st2.iceDisconnectedTimeout, 2s);
  EXPECT_EQ(st2.iceFailedTimeout, 7s);
  EXPECT_EQ(st2.iceKeepaliveInterval, 500ms);
  EXPECT_EQ(st2.sctpRTOMax, 3s);
  EXPECT_EQ(st2.sctpMinCwnd, 1u);
  EXPECT_EQ(st2.sctpFastRtxWnd, 2u);
  EXPECT_EQ(st2.sctpCwndCAStep, 3u);
  EXPECT_TRUE(st2.ipFilter);
  EXPECT_TRUE(st2.includeLoopback);
  EXPECT_TRUE(st2.loopbackOnly);
}
