// Test helpers: two peer connections of ours joined by in-process signaling over JSON,
// loopback addresses only and no STUN server.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "rtc/peer_connection.h"

namespace vc::rtc::test {

// Only loopback addresses over UDP on IPv4; tests that want TCP or other types overwrite
// networkTypes on the copy they get.
inline Settings loopbackSettings() {
  Settings st;
  st.loopbackOnly = true;
  st.networkTypes = {NetworkType::UDP4};
  return st;
}

// Waits until pred() holds or the time-out passes (polling; bounded).
template <class P>
bool waitFor(P pred, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  // Polls every 5 ms until the deadline, then checks once more, so a condition that turns true as
  // time runs out still counts.
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// Records what one connection's callbacks report; mu guards states and incoming, which the
// callbacks set up in PeerPair::wire append to while tests read them.
struct Peer {
  std::shared_ptr<PeerConnection> pc;
  std::mutex mu;
  std::vector<IceConnectionState> states;
  std::vector<std::shared_ptr<DataChannel>> incoming;
  // gatheringDone counts the empty candidate callbacks that end gathering; candidates counts the
  // real ones.
  std::atomic<int> gatheringDone{0};
  std::atomic<int> candidates{0};

  IceConnectionState last() {
    std::lock_guard<std::mutex> l(mu);
    // New before any state change has been reported.
    return states.empty() ? IceConnectionState::New : states.back();
  }
  bool saw(IceConnectionState s) {
    std::lock_guard<std::mutex> l(mu);
    for (auto x : states)
      if (x == s) return true;
    return false;
  }
  std::shared_ptr<DataChannel> incomingAt(size_t i) {
    std::lock_guard<std::mutex> l(mu);
    // Gives a null pointer past the end, so callers can poll for a channel that has not arrived
    // yet.
    return i < incoming.size() ? incoming[i] : nullptr;
  }
  size_t incomingCount() {
    std::lock_guard<std::mutex> l(mu);
    return incoming.size();
  }
};

// Two connected peers: a offers, b answers; candidates trickle through JSON.
class PeerPair {
 public:
  explicit PeerPair(Settings sa = loopbackSettings(), Settings sb = loopbackSettings(), Configuration ca = {},
                    Configuration cb = {}) {
    // Both connections exist before either is wired, since each candidate handler hands candidates
    // to the other peer's pc.
    a.pc = make(ca, sa);
    b.pc = make(cb, sb);
    wire(a, b);
    wire(b, a);
  }
  ~PeerPair() { closeAll(); }

  void closeAll() {
    if (a.pc) a.pc->close();
    if (b.pc) b.pc->close();
  }

  static std::shared_ptr<PeerConnection> make(const Configuration& c, const Settings& s) {
    auto [pc, err] = PeerConnection::create(c, s);
    EXPECT_FALSE(err) << err.message();
    return pc;
  }

  // Offer/answer through JSON; returns false on any error.
  // editAnswer, when given, rewrites the answer's SDP text before the offerer applies it.
  bool negotiate(OfferOptions opts = {}, std::function<void(std::string&)> editAnswer = {}) {
    auto [offer, e1] = a.pc->createOffer(opts);
    if (e1) return fail(e1);
    if (auto e = a.pc->setLocalDescription(offer)) return fail(e);
    // The offer goes through JSON text and back, so its serialization is exercised; the answer is
    // handed over as the object itself.
    auto [offer2, e2] = SessionDescription::fromJSON(nlohmann::json::parse(offer.toJSON().dump()));
    if (e2) return fail(e2);
    if (auto e = b.pc->setRemoteDescription(offer2)) return fail(e);
    auto [answer, e3] = b.pc->createAnswer();
    if (e3) return fail(e3);
    if (auto e = b.pc->setLocalDescription(answer)) return fail(e);
    // Edited after b has applied its own answer, so only a sees the changed text.
    if (editAnswer) editAnswer(answer.sdp);
    if (auto e = a.pc->setRemoteDescription(answer)) return fail(e);
    return true;
  }

  // Both ends must report Connected within waitFor's default 15 seconds.
  bool connected() {
    return waitFor([&] {
      return a.pc->iceConnectionState() == IceConnectionState::Connected &&
             b.pc->iceConnectionState() == IceConnectionState::Connected;
    });
  }

  // Opens a channel on a and waits until both ends are open; returns (a's, b's).
  std::pair<std::shared_ptr<DataChannel>, std::shared_ptr<DataChannel>> openChannel(const std::string& label,
                                                                                   DataChannelInit init = {}) {
    // Counted before the channel is created, so only channels b is told of afterwards can be the
    // remote end.
    size_t before = b.incomingCount();
    auto [dc, err] = a.pc->createDataChannel(label, init);
    EXPECT_FALSE(err) << err.message();
    if (err) return {};
    EXPECT_TRUE(waitFor([&] { return dc->readyState() == DataChannelState::Open && b.incomingCount() > before; }))
        << "channel " << label << " did not open";
    std::shared_ptr<DataChannel> remote;
    // Among the new channels, the last one with this label is taken; if none arrived, the remote
    // end comes back null.
    for (size_t i = before; i < b.incomingCount(); i++)
      if (auto c = b.incomingAt(i); c && c->label() == label) remote = c;
    if (remote) {
      EXPECT_TRUE(waitFor([&] { return remote->readyState() == DataChannelState::Open; }));
    }
    return {dc, remote};
  }

  Peer a, b;

 private:
  // Adds a non-fatal test failure and lets negotiate return false at the failing step.
  bool fail(const Error& e) {
    ADD_FAILURE() << e.message();
    return false;
  }
  static void wire(Peer& self, Peer& other) {
    Peer* o = &other;
    Peer* me = &self;
    self.pc->onLocalCandidate([o, me](std::optional<IceCandidate> c) {
      if (!c) {
        me->gatheringDone++;
        return;
      }
      me->candidates++;
      // Each candidate crosses as JSON text, as it would through real signaling.
      auto [init, err] = IceCandidateInit::fromJSON(nlohmann::json::parse(c->toJSON().dump()));
      EXPECT_FALSE(err);
      // Skipped if the other peer's connection failed to be created.
      if (o->pc) {
        Error e = o->pc->addIceCandidate(init);
        EXPECT_FALSE(e) << e.message();
      }
    });
    self.pc->onIceConnectionStateChange([me](IceConnectionState s) {
      std::lock_guard<std::mutex> l(me->mu);
      me->states.push_back(s);
    });
    self.pc->onDataChannel([me](std::shared_ptr<DataChannel> dc) {
      std::lock_guard<std::mutex> l(me->mu);
      me->incoming.push_back(dc);
    });
  }
};

}  // namespace vc::rtc::test
