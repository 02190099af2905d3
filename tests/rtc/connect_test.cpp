// Two peer connections of ours on loopback: negotiation, channels, data, close.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio.hpp>

#include "tests/rtc/pair.h"

namespace vc::rtc::test {
namespace {

TEST(Connect, TrickleOfferAnswerOpensChannelAndMovesMessages) {
  PeerPair p;
  ASSERT_TRUE(p.negotiate());
  ASSERT_TRUE(p.connected());
  auto [x, y] = p.openChannel("status");
  ASSERT_TRUE(x && y);
  EXPECT_EQ(y->label(), "status");
  EXPECT_TRUE(y->ordered());
  // Stream ids by DTLS role: the offerer is the DTLS server here (the answer is "active").
  ASSERT_TRUE(x->id().has_value());
  EXPECT_EQ(*x->id() % 2, 1);

  std::string hello = "ping 1\n";
  ASSERT_FALSE(x->writeBlocking(std::span<const uint8_t>((const uint8_t*)hello.data(), hello.size()), true));
  std::vector<uint8_t> buf(1024);
  auto r = y->readBlocking(buf);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_TRUE(r.isString);
  EXPECT_EQ(std::string((char*)buf.data(), r.n), hello);

  // Empty messages and the largest message.
  ASSERT_FALSE(y->writeBlocking({}, false));
  r = x->readBlocking(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.isString);
  std::vector<uint8_t> big(DataChannel::maxMessageSize());
  for (size_t i = 0; i < big.size(); i++) big[i] = uint8_t(i * 7);
  ASSERT_FALSE(x->writeBlocking(big));
  std::vector<uint8_t> got(big.size());
  r = y->readBlocking(got);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.n, big.size());
  EXPECT_EQ(got, big);

  auto pair = p.a.pc->selectedCandidatePair();
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->local.type, CandidateType::Host);
  EXPECT_EQ(pair->local.protocol, "udp");
  EXPECT_TRUE(pair->local.hostPort().starts_with("127.0.0.1:"));
  EXPECT_GT(p.a.gatheringDone.load(), 0);
}

// ICE servers whose names cannot be resolved are left out; the connection still comes up over
// host candidates. (A label over 63 characters fails inside the resolver, so no query leaves
// the machine.)
TEST(Connect, UnresolvableIceServersAreSkipped) {
  std::string bad = std::string(64, 'a') + ".test";
  Configuration c;
  c.iceServers.push_back(IceServer{{"stun:" + bad + ":3478"}, "", ""});
  c.iceServers.push_back(IceServer{{"turn:" + bad + ":3478?transport=udp"}, "user", "secret"});
  PeerPair p(loopbackSettings(), loopbackSettings(), c, c);
  ASSERT_TRUE(p.a.pc && p.b.pc);
  ASSERT_TRUE(p.negotiate());
  ASSERT_TRUE(p.connected());
  auto [x, y] = p.openChannel("status");
  EXPECT_TRUE(x && y);
}

// A message over the peer's a=max-message-size is refused before it is sent; one at the limit
// goes through. Without the attribute the limit is 64 KiB.
TEST(Connect, PeerMaxMessageSizeIsHonoured) {
  struct Case {
    const char* name;
    std::function<void(std::string&)> edit;
    size_t limit;
  };
  auto setTo = [](std::string value) {
    return [value](std::string& sdp) {
      auto at = sdp.find("a=max-message-size:");
      ASSERT_NE(at, std::string::npos);
      auto end = sdp.find("\r\n", at);
      sdp.replace(at, end - at, value.empty() ? "" : "a=max-message-size:" + value);
      if (value.empty()) sdp.erase(at, 2);  // the line's CRLF
    };
  };
  std::vector<Case> cases{{"1000", setTo("1000"), 1000}, {"absent", setTo(""), 65536}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerPair p;
    ASSERT_TRUE(p.negotiate({}, c.edit));
    ASSERT_TRUE(p.connected());
    auto [x, y] = p.openChannel("m");
    ASSERT_TRUE(x && y);
    std::vector<uint8_t> msg(c.limit + 1, 7);
    auto err = x->writeBlocking(msg);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "data channel: message too large");
    msg.pop_back();
    ASSERT_FALSE(x->writeBlocking(msg));
    std::vector<uint8_t> got(DataChannel::maxMessageSize());
    auto r = y->readBlocking(got);
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.n, c.limit);
  }
}

}  // namespace
}  // namespace vc::rtc::test
