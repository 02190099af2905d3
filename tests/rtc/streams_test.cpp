// Stream ids beyond the association's first streams. Two of our stacks start small and add
// streams as channels need them; with a side that does not offer that, the association has
// its full count from the start. Either way every channel opens and carries messages both ways.
#include <gtest/gtest.h>

#include <map>

#include "rtc/sdp.h"
#include "tests/rtc/pair.h"

namespace vc::rtc::test {
namespace {

std::string text(const std::vector<uint8_t>& b, size_t n) { return std::string((const char*)b.data(), n); }

bool roundTrip(const std::shared_ptr<DataChannel>& x, const std::shared_ptr<DataChannel>& y, const std::string& m,
               std::string& why) {
  if (auto e = x->writeBlocking(std::span<const uint8_t>((const uint8_t*)m.data(), m.size()))) {
    why = "write: " + e.message();
    return false;
  }
  std::vector<uint8_t> buf(256);
  y->setReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
  auto r = y->readBlocking(buf);
  if (r.err) {
    why = "read: " + r.err.message();
    return false;
  }
  if (text(buf, r.n) != m) {
    why = "got " + text(buf, r.n) + " for " + m;
    return false;
  }
  return true;
}

struct StreamCase {
  const char* name;
  bool aGrows, bGrows;
};

class Streams : public ::testing::TestWithParam<StreamCase> {};

// Both sides open 300 channels at once (ids far beyond the first 128 streams), then each
// channel carries a message each way. A negotiated channel with a high id opens as well.
TEST_P(Streams, ManyChannelsFromBothSidesOpenAndCarryMessages) {
  Settings sa = loopbackSettings(), sb = loopbackSettings();
  sa.sctpAddStreams = GetParam().aGrows;
  sb.sctpAddStreams = GetParam().bGrows;
  PeerPair p(sa, sb);
  ASSERT_TRUE(p.negotiate());
  ASSERT_TRUE(p.connected());
  constexpr int kEach = 300;
  std::vector<std::shared_ptr<DataChannel>> fromA, fromB;
  for (int i = 0; i < kEach; i++) {
    auto [x, e1] = p.a.pc->createDataChannel("a" + std::to_string(i));
    auto [y, e2] = p.b.pc->createDataChannel("b" + std::to_string(i));
    ASSERT_FALSE(e1) << e1.message();
    ASSERT_FALSE(e2) << e2.message();
    fromA.push_back(x);
    fromB.push_back(y);
  }
  DataChannelInit neg;
  neg.negotiated = true;
  neg.id = 1500;
  auto [na, e3] = p.a.pc->createDataChannel("negotiated", neg);
  auto [nb, e4] = p.b.pc->createDataChannel("negotiated", neg);
  ASSERT_FALSE(e3) << e3.message();
  ASSERT_FALSE(e4) << e4.message();

  auto allOpen = [&] {
    for (auto* v : {&fromA, &fromB})
      for (auto& c : *v)
        if (c->readyState() != DataChannelState::Open) return false;
    return na->readyState() == DataChannelState::Open && nb->readyState() == DataChannelState::Open &&
           p.a.incomingCount() == size_t(kEach) && p.b.incomingCount() == size_t(kEach);
  };
  ASSERT_TRUE(waitFor(allOpen, std::chrono::seconds(60)));
  uint16_t top = 0;
  for (auto& c : fromA) top = std::max<uint16_t>(top, c->id().value_or(0));
  EXPECT_GE(top, 2 * kEach - 2);

  // The peer's handle for each channel, by id.
  std::map<uint16_t, std::shared_ptr<DataChannel>> atA, atB;
  for (size_t i = 0; i < size_t(kEach); i++) {
    auto ca = p.a.incomingAt(i), cb = p.b.incomingAt(i);
    atA[*ca->id()] = ca;
    atB[*cb->id()] = cb;
  }
  std::string why;
  for (auto& c : fromA) {
    auto remote = atB[*c->id()];
    ASSERT_TRUE(remote);
    ASSERT_TRUE(roundTrip(c, remote, "to b " + c->label(), why)) << why;
    ASSERT_TRUE(roundTrip(remote, c, "to a " + c->label(), why)) << why;
  }
  for (auto& c : fromB) {
    auto remote = atA[*c->id()];
    ASSERT_TRUE(remote);
    ASSERT_TRUE(roundTrip(c, remote, "to a " + c->label(), why)) << why;
    ASSERT_TRUE(roundTrip(remote, c, "to b " + c->label(), why)) << why;
  }
  ASSERT_TRUE(roundTrip(na, nb, "negotiated one way", why)) << why;
  ASSERT_TRUE(roundTrip(nb, na, "negotiated and back", why)) << why;
}

INSTANTIATE_TEST_SUITE_P(Growth, Streams,
                         ::testing::Values(StreamCase{"BothAddStreams", true, true},
                                           StreamCase{"OnlyOneOffers", true, false},
                                           StreamCase{"NeitherOffers", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The offer says whether this stack adds streams; a description without the line (another
// stack) is parsed as one that does not.
TEST(StreamsSdp, AddStreamsLineIsOfferedAndRead) {
  Settings st = loopbackSettings();
  for (bool on : {true, false}) {
    st.sctpAddStreams = on;
    auto [pc, err] = PeerConnection::create({}, st);
    ASSERT_FALSE(err) << err.message();
    ASSERT_FALSE(pc->createDataChannel("x").second);
    auto [offer, e2] = pc->createOffer();
    ASSERT_FALSE(e2) << e2.message();
    EXPECT_EQ(offer.sdp.find("a=x-sctp-add-streams\r\n") != std::string::npos, on);
    auto [info, e3] = parseSdp(offer.sdp);
    ASSERT_FALSE(e3) << e3.message();
    EXPECT_EQ(info.addStreams, on);
    pc->close();
  }
}

}  // namespace
}  // namespace vc::rtc::test
