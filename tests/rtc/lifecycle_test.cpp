// Channel life cycle and the bounds a peer is held to: channels closed before the association
// is up, a channel that opens before the peer's acknowledgement (reported apart), a peer that
// opens more channels than allowed, refused ICE server schemes, and a certificate that does
// not match the fingerprint for either DTLS role.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "tests/rtc/pair.h"

namespace vc::rtc::test {
namespace {


void exchange(const std::shared_ptr<DataChannel>& x, const std::shared_ptr<DataChannel>& y, const std::string& m) {
  ASSERT_FALSE(x->writeBlocking(std::span<const uint8_t>((const uint8_t*)m.data(), m.size())));
  std::vector<uint8_t> buf(4096);
  y->setReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(15));
  auto r = y->readBlocking(buf);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(std::string((char*)buf.data(), r.n), m);
}

// A channel closed while the association is not up yet is closed at once and frees its id:
// a channel made next gets the same id, and opens once the connection is up.
TEST(Lifecycle, ChannelClosedBeforeTheAssociationIsUpFreesItsId) {
  PeerPair p;
  // Before any description: no id yet.
  auto [early, e0] = p.a.pc->createDataChannel("early");
  ASSERT_FALSE(e0);
  early->close();
  EXPECT_EQ(early->readyState(), DataChannelState::Closed);

  ASSERT_TRUE(p.negotiate());
  // The DTLS role is known now, so channels get ids; the association is not up yet.
  auto [x, e1] = p.a.pc->createDataChannel("x");
  ASSERT_FALSE(e1);
  ASSERT_TRUE(x->id());
  uint16_t id = *x->id();
  bool closed = false;
  x->onClose([&] { closed = true; });
  x->close();
  EXPECT_EQ(x->readyState(), DataChannelState::Closed);
  EXPECT_TRUE(closed);
  auto [y, e2] = p.a.pc->createDataChannel("y");
  ASSERT_FALSE(e2);
  ASSERT_TRUE(y->id());
  EXPECT_EQ(*y->id(), id);

  ASSERT_TRUE(p.connected());
  ASSERT_TRUE(waitFor([&] { return y->readyState() == DataChannelState::Open && p.b.incomingCount() == 1; }));
  auto remote = p.b.incomingAt(0);
  EXPECT_EQ(remote->label(), "y");  // the closed ones were never announced
  exchange(y, remote, "after the early close");
}

// Negotiated channels (both sides make them with the same id), ordered and unordered, carry
// messages both ways.
TEST(Lifecycle, NegotiatedChannels) {
  PeerPair p;
  ASSERT_TRUE(p.negotiate());
  ASSERT_TRUE(p.connected());
  for (bool ordered : {true, false}) {
    DataChannelInit init;
    init.negotiated = true;
    init.ordered = ordered;
    init.id = ordered ? 10 : 11;
    auto [x, e1] = p.a.pc->createDataChannel("n", init);
    auto [y, e2] = p.b.pc->createDataChannel("n", init);
    ASSERT_FALSE(e1);
    ASSERT_FALSE(e2);
    ASSERT_TRUE(waitFor([&] { return x->readyState() == DataChannelState::Open && y->readyState() == DataChannelState::Open; }));
    EXPECT_EQ(x->ordered(), ordered);
    exchange(x, y, "one way");
    exchange(y, x, "and back");
  }
  EXPECT_EQ(p.a.incomingCount(), 0u);
  EXPECT_EQ(p.b.incomingCount(), 0u);
}

// A peer that opens more channels than a connection takes: the extras are refused (their
// stream is reset, which closes them on the opener's side) and the accepted ones keep working.
// Each channel writes a message as soon as it may (an opener may send right behind its open):
// what an accepted channel sent reaches its own peer channel, and nothing a refused one sent is
// delivered, not even to a channel that later opens on the stream id it had.
TEST(Lifecycle, PeerOpeningTooManyChannelsIsRefusedTheExtras) {
  Settings st = loopbackSettings();
  st.maxPeerChannels = 100;
  PeerPair p(loopbackSettings(), st);
  ASSERT_TRUE(p.negotiate());
  ASSERT_TRUE(p.connected());
  auto first = p.openChannel("first");
  ASSERT_TRUE(first.first && first.second);
  std::vector<std::shared_ptr<DataChannel>> mine;
  std::vector<bool> wrote;
  for (int i = 0; i < 150; i++) {
    auto [dc, err] = p.a.pc->createDataChannel("flood-" + std::to_string(i));
    ASSERT_FALSE(err) << err.message();
    mine.push_back(dc);
    // Refused when the channel is not open yet; that is allowed.
    std::string m = "from-" + std::to_string(i);
    wrote.push_back(dc->readyState() == DataChannelState::Open &&
                    !dc->writeBlocking(std::span<const uint8_t>((const uint8_t*)m.data(), m.size())));
  }
  auto settled = [&] {
    size_t open = 0, closed = 0;
    for (auto& c : mine) {
      auto s = c->readyState();
      open += s == DataChannelState::Open;
      closed += s == DataChannelState::Closed;
    }
    return std::pair{open, closed};
  };
  // With "first", the peer holds its cap of 100: 99 of ours open, the other 51 closed.
  EXPECT_TRUE(waitFor([&] { return settled() == std::pair<size_t, size_t>{99, mine.size() - 99}; },
                      std::chrono::seconds(60)))
      << settled().first << " open, " << settled().second << " closed";
  ASSERT_EQ(p.b.incomingCount(), 100u);
  std::vector<uint16_t> refusedIds;
  for (size_t i = 0; i < mine.size(); i++) {
    bool accepted = mine[i]->readyState() == DataChannelState::Open;
    if (!accepted && mine[i]->id() && refusedIds.size() < 10) refusedIds.push_back(*mine[i]->id());
    std::shared_ptr<DataChannel> remote;
    for (size_t k = 0; k < p.b.incomingCount(); k++)
      if (p.b.incomingAt(k)->label() == mine[i]->label()) remote = p.b.incomingAt(k);
    ASSERT_EQ(accepted, remote != nullptr) << mine[i]->label();
    if (!remote || !wrote[i]) continue;
    std::vector<uint8_t> buf(256);
    remote->setReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(15));
    auto r = remote->readBlocking(buf);
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(std::string((char*)buf.data(), r.n), "from-" + std::to_string(i));
  }
  // Closing accepted channels makes room for new ones; they take the ids the refused ones had.
  size_t closedOnes = 0;
  for (size_t i = 0; i < mine.size() && closedOnes < 10; i++) {
    if (mine[i]->readyState() != DataChannelState::Open) continue;
    mine[i]->close();
    EXPECT_TRUE(waitFor([&] { return mine[i]->readyState() == DataChannelState::Closed; }));
    closedOnes++;
  }
  ASSERT_EQ(refusedIds.size(), 10u);
  for (int i = 0; i < 10; i++) {
    DataChannelInit init;
    init.id = refusedIds[size_t(i)];
    auto again = p.openChannel("after-room-was-made-" + std::to_string(i), init);
    ASSERT_TRUE(again.first && again.second);
    exchange(again.first, again.second, "fresh " + std::to_string(i));
  }
  exchange(first.first, first.second, "still here");
  exchange(first.second, first.first, "still here too");
}

// A channel we create opens as soon as its open has gone, and may be written at once; the
// peer's acknowledgement is reported apart: true when the peer takes the channel, false when
// it refuses it (resets its stream) or when we close a channel the peer never answered. A
// callback set afterwards gets the outcome at once.
TEST(Lifecycle, AcknowledgementIsReportedApartFromTheOpen) {
  Settings silent = loopbackSettings();
  silent.ignorePeerOpens = true;
  Settings refusing = loopbackSettings();
  refusing.maxPeerChannels = 0;
  struct Case {
    const char* name;
    Settings peer;
    int want;  // 1 acknowledged, 0 refused, -1 no answer
  } cases[] = {
      {"accepting peer", loopbackSettings(), 1},
      {"refusing peer", refusing, 0},
      {"silent peer", silent, -1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerPair p(loopbackSettings(), c.peer);
    ASSERT_TRUE(p.negotiate());
    ASSERT_TRUE(p.connected());
    auto [dc, err] = p.a.pc->createDataChannel("x");
    ASSERT_FALSE(err);
    // Open once the association is up and the open has gone (connected() waits for ICE only).
    ASSERT_TRUE(waitFor([&] { return dc->readyState() != DataChannelState::Connecting; }));
    std::atomic<int> got{-1};
    dc->onAcknowledged([&](bool ok) { got = ok; });
    std::string m = "right behind the open";
    if (c.want != 0) {
      ASSERT_FALSE(dc->writeBlocking(std::span<const uint8_t>((const uint8_t*)m.data(), m.size())));
    }
    if (c.want >= 0) {
      ASSERT_TRUE(waitFor([&] { return got.load() == c.want; })) << got.load();
      EXPECT_EQ(dc->acknowledged(), c.want == 1);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(got.load(), -1);
      EXPECT_FALSE(dc->acknowledged());
      EXPECT_EQ(dc->readyState(), DataChannelState::Open);
      dc->close();
      EXPECT_EQ(got.load(), 0);
    }
    if (c.want == 1) {
      ASSERT_TRUE(waitFor([&] { return p.b.incomingCount() == 1; }));
      std::vector<uint8_t> buf(256);
      auto remote = p.b.incomingAt(0);
      remote->setReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(15));
      auto r = remote->readBlocking(buf);
      ASSERT_FALSE(r.err) << r.err.message();
      EXPECT_EQ(std::string((char*)buf.data(), r.n), m);
    } else {
      EXPECT_EQ(p.b.incomingCount(), 0u);
    }
    int late = -1;
    dc->onAcknowledged([&](bool ok) { late = ok; });
    EXPECT_EQ(late, c.want == 1 ? 1 : 0);
  }
}

TEST(Lifecycle, TlsIceServerSchemesAreRefusedWithAClearError) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"turns:127.0.0.1:5349?transport=tcp", "ice server: \"turns:127.0.0.1:5349?transport=tcp\": turns: (TLS to the server) is not supported; use turn: or stun:"},
      {"stuns:127.0.0.1", "ice server: \"stuns:127.0.0.1\": stuns: (TLS to the server) is not supported; use turn: or stun:"},
      {"http://127.0.0.1", "ice server: unsupported scheme in \"http://127.0.0.1\""},
  };
  for (auto& c : cases) {
    Configuration cfg;
    cfg.iceServers.push_back(IceServer{{c.url}, "u", "p"});
    auto [pc, err] = PeerConnection::create(cfg, loopbackSettings());
    EXPECT_FALSE(pc) << c.url;
    ASSERT_TRUE(err) << c.url;
    EXPECT_EQ(err.message(), c.want);
  }
}

// The certificate a side presents does not match the fingerprint the other side was given,
// with the wrong fingerprint on the DTLS server's side and on the client's: the side that
// checks aborts the handshake with an alert, so both sides fail promptly instead of waiting.
TEST(Lifecycle, FingerprintMismatchFailsBothSidesForEitherRole) {
  for (bool offererIsClient : {false, true}) {
    SCOPED_TRACE(offererIsClient ? "offerer is the DTLS client" : "offerer is the DTLS server");
    PeerPair p;
    auto [offer, e1] = p.a.pc->createOffer();
    ASSERT_FALSE(e1);
    ASSERT_FALSE(p.a.pc->setLocalDescription(offer));
    // The answerer is told a wrong fingerprint for the offerer.
    SessionDescription badOffer = offer;
    auto pos = badOffer.sdp.find("a=fingerprint:sha-256 ") + 22;
    badOffer.sdp[pos] = badOffer.sdp[pos] == 'A' ? 'B' : 'A';
    ASSERT_FALSE(p.b.pc->setRemoteDescription(badOffer));
    auto [answer, e2] = p.b.pc->createAnswer();
    ASSERT_FALSE(e2);
    // The answer's setup decides the roles: "active" makes the answerer the client.
    std::string want = offererIsClient ? "a=setup:passive" : "a=setup:active";
    for (const char* s : {"a=setup:active", "a=setup:passive"}) {
      auto at = answer.sdp.find(s);
      if (at != std::string::npos) answer.sdp.replace(at, strlen(s), want);
    }
    ASSERT_FALSE(p.b.pc->setLocalDescription(answer));
    ASSERT_FALSE(p.a.pc->setRemoteDescription(answer));
    auto [dc, err] = p.a.pc->createDataChannel("never");
    ASSERT_FALSE(err);
    EXPECT_TRUE(waitFor([&] {
      return p.a.pc->iceConnectionState() == IceConnectionState::Failed &&
             p.b.pc->iceConnectionState() == IceConnectionState::Failed;
    }, std::chrono::seconds(10)))
        << toString(p.a.pc->iceConnectionState()) << " / " << toString(p.b.pc->iceConnectionState());
    EXPECT_NE(dc->readyState(), DataChannelState::Open);
  }
}

}  // namespace
}  // namespace vc::rtc::test
