// The own ICE transport under whole peer connections on loopback: its refusals, the engine's
// shared UDP and TCP sockets (several connections on one port, ICE restarts on them), ICE-TCP
// with a shared listener on one side only, relay-only connections through coturn (started
// here), and browsers' mDNS host candidates.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "rtc/ice/net.h"
#include "rtc/ice/tcp_conn.h"
#include "rtc/ice_mux.h"
#include "rtc/ice_transport_own.h"
#include "rtc/loop.h"
#include "tests/rtc/ice/turn_fixture.h"
#include "tests/rtc/pair.h"

namespace vc::rtc::test {
namespace {

std::shared_ptr<IceUDPMux> loopbackUDPMux() {
  IceUDPMuxOptions o;
  o.ipv6 = false;
  o.includeLoopback = true;
  o.filter = [](std::span<const uint8_t> ip) { return ip.size() == 4 && ip[0] == 127; };
  auto [mux, err] = IceUDPMux::listen(0, o);
  EXPECT_FALSE(err) << err.message();
  return mux;
}

// Sends text one way and reads it back on the other end.
void roundTrip(const std::shared_ptr<DataChannel>& from, const std::shared_ptr<DataChannel>& to,
               const std::string& text) {
  ASSERT_TRUE(from && to);
  ASSERT_FALSE(from->writeBlocking(std::span<const uint8_t>((const uint8_t*)text.data(), text.size())));
  std::vector<uint8_t> buf(256);
  auto r = to->readBlocking(buf);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(std::string((char*)buf.data(), r.n), text);
}

// The a= line's value for the first line starting with `key` ("a=ice-ufrag:").
std::string sdpValue(const std::optional<SessionDescription>& d, const std::string& key) {
  if (!d) return "";
  auto at = d->sdp.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return d->sdp.substr(at, d->sdp.find("\r\n", at) - at);
}

// The candidate lines a peer reports, still handed on to the other peer as PeerPair does.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;

  // Candidates whose line holds `withheld` are recorded but not handed on.
  void record(Peer& self, Peer& other, std::string withheld = "") {
    self.pc->onLocalCandidate([this, o = &other, withheld](std::optional<IceCandidate> c) {
      if (!c) return;
      {
        std::lock_guard<std::mutex> l(mu);
        lines.push_back(c->line());
      }
      if (!withheld.empty() && c->line().find(withheld) != std::string::npos) return;
      Error e = o->pc->addIceCandidate(c->toInit());
      EXPECT_FALSE(e) << e.message();
    });
  }
  bool any(const std::string& part) {
    std::lock_guard<std::mutex> l(mu);
    for (auto& x : lines)
      if (x.find(part) != std::string::npos) return true;
    return false;
  }
  bool all(const std::string& part) {
    std::lock_guard<std::mutex> l(mu);
    for (auto& x : lines)
      if (x.find(part) == std::string::npos) return false;
    return !lines.empty();
  }
};

TEST(OwnTransport, CreateRefusals) {
  struct Case {
    const char* name;
    Configuration config;
    Settings settings;
    std::string error;
  };
  auto servers = [](std::vector<std::string> urls, std::string user = "", std::string cred = "") {
    Configuration c;
    c.iceServers.push_back(IceServer{std::move(urls), std::move(user), std::move(cred)});
    return c;
  };
  Configuration relayNoTurn = servers({"stun:127.0.0.1:3478"});
  relayNoTurn.iceTransportPolicy = IceTransportPolicy::Relay;
  Settings noTypes = loopbackSettings();
  noTypes.networkTypes.clear();
  Settings virtualTcp = loopbackSettings();
  virtualTcp.networkTypes = {NetworkType::TCP4};
  virtualTcp.net = ice::systemNet(ice::UDPOptions{});  // any network other than the machine's
  std::vector<Case> cases{
      {"turns", servers({"turns:127.0.0.1:5349"}, "u", "p"), loopbackSettings(),
       "ice server: \"turns:127.0.0.1:5349\": turns: (TLS to the server) is not supported; use turn: or stun:"},
      {"stuns", servers({"stuns:127.0.0.1"}), loopbackSettings(),
       "ice server: \"stuns:127.0.0.1\": stuns: (TLS to the server) is not supported; use turn: or stun:"},
      {"turn without credentials", servers({"turn:127.0.0.1:3478"}), loopbackSettings(),
       "ice server: \"turn:127.0.0.1:3478\": turn: needs a username and a credential"},
      {"scheme", servers({"http://127.0.0.1"}), loopbackSettings(),
       "ice server: unsupported scheme in \"http://127.0.0.1\""},
      {"transport", servers({"turn:127.0.0.1?transport=sctp"}, "u", "p"), loopbackSettings(),
       "ice server: unsupported transport in \"turn:127.0.0.1?transport=sctp\""},
      {"port", servers({"stun:127.0.0.1:99999"}), loopbackSettings(),
       "ice server: bad port in \"stun:127.0.0.1:99999\""},
      {"relay-only without turn", relayNoTurn, loopbackSettings(),
       "ice: relay-only policy needs a turn: server, and the configuration has none"},
      {"no network type", {}, noTypes, "ice: the settings allow no network type"},
      {"tcp on a virtual network", {}, virtualTcp,
       "ice: the settings allow no UDP network, and Settings::net carries UDP only"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [t, err] = createOwnIceTransport(c.config, c.settings, {}, Loop::get());
    EXPECT_FALSE(t);
    EXPECT_EQ(err.message(), c.error);
  }
  // What is accepted: a relay-only policy with a turn: server (an unresolvable one too, left
  // out like any server whose name does not resolve).
  Configuration relay = servers({"turn:" + std::string(40, 'x') + ".test:3478?transport=tcp"}, "u", "p");
  relay.iceTransportPolicy = IceTransportPolicy::Relay;
  auto [t, err] = createOwnIceTransport(relay, loopbackSettings(), {}, Loop::get());
  ASSERT_TRUE(t) << err.message();
  t->close();
}

// The shared sockets' own errors: a port in use, no address allowed.
TEST(OwnTransport, SharedSocketErrors) {
  auto mux = loopbackUDPMux();
  ASSERT_TRUE(mux);
  IceUDPMuxOptions o;
  o.ipv6 = false;
  o.includeLoopback = true;
  o.filter = [](std::span<const uint8_t> ip) { return ip.size() == 4 && ip[0] == 127; };
  auto [again, err] = IceUDPMux::listen(mux->port(), o);
  EXPECT_FALSE(again);
  EXPECT_EQ(err.message(), "listen udp 127.0.0.1:" + std::to_string(mux->port()) + ": bind: Address already in use");
  o.filter = [](std::span<const uint8_t>) { return false; };
  auto [none, err2] = IceUDPMux::listen(0, o);
  EXPECT_FALSE(none);
  EXPECT_EQ(err2.message(), "listen udp port 0: no local address to listen on");

  auto [tcp, err3] = IceTCPMux::listen(0, {});
  ASSERT_TRUE(tcp) << err3.message();
  auto [tcp2, err4] = IceTCPMux::listen(tcp->port(), {});
  EXPECT_FALSE(tcp2);
  EXPECT_EQ(err4.message(), "listen tcp [::]:" + std::to_string(tcp->port()) + ": bind: Address already in use");
  // Closed ones free their ports (the listener once its own thread has closed it).
  mux->close();
  tcp->close();
  o.filter = [](std::span<const uint8_t> ip) { return ip.size() == 4 && ip[0] == 127; };
  EXPECT_TRUE(IceUDPMux::listen(mux->port(), o).first);
  EXPECT_TRUE(waitFor([&] { return IceTCPMux::listen(tcp->port(), {}).first != nullptr; }, std::chrono::seconds(2)));
}

// Two peer connections on one shared UDP port, each connected to a peer on sockets of its own,
// and a third pair on sockets of their own beside them: each channel carries its own bytes,
// and the shared side's pair uses the shared port.
TEST(OwnTransport, TwoConnectionsOnOneSharedUDPPort) {
  auto mux = loopbackUDPMux();
  ASSERT_TRUE(mux);
  ASSERT_EQ(mux->addresses(), std::vector<std::string>{"127.0.0.1:" + std::to_string(mux->port())});
  Settings shared = loopbackSettings();
  shared.udpMux = mux;
  std::vector<std::unique_ptr<PeerPair>> pairs;
  pairs.push_back(std::make_unique<PeerPair>(shared, loopbackSettings()));
  pairs.push_back(std::make_unique<PeerPair>(loopbackSettings(), shared));
  pairs.push_back(std::make_unique<PeerPair>(loopbackSettings(), loopbackSettings()));
  for (auto& p : pairs) ASSERT_TRUE(p->negotiate());
  std::vector<std::pair<std::shared_ptr<DataChannel>, std::shared_ptr<DataChannel>>> channels;
  for (auto& p : pairs) {
    ASSERT_TRUE(p->connected());
    channels.push_back(p->openChannel("c"));
  }
  for (int round = 0; round < 3; round++) {
    for (size_t i = 0; i < pairs.size(); i++) {
      roundTrip(channels[i].first, channels[i].second, "pair " + std::to_string(i) + " round " + std::to_string(round));
      roundTrip(channels[i].second, channels[i].first, "back " + std::to_string(i) + " round " + std::to_string(round));
    }
  }
  auto p0 = pairs[0]->a.pc->selectedCandidatePair();
  auto p1 = pairs[1]->b.pc->selectedCandidatePair();
  auto p2 = pairs[2]->a.pc->selectedCandidatePair();
  ASSERT_TRUE(p0 && p1 && p2);
  EXPECT_EQ(p0->local.port, mux->port());
  EXPECT_EQ(p1->local.port, mux->port());
  EXPECT_NE(p2->local.port, mux->port());
  EXPECT_NE(p2->remote.port, mux->port());
}

// An ICE restart on a shared port (UDP, or the TCP listener with TCP only), begun by the side
// on it or by its peer: the shared side's ufrag changes, the connection carries data before and
// after, still on the shared port.
TEST(OwnTransport, RestartOnSharedPort) {
  for (bool tcp : {false, true}) {
    for (bool offererShared : {true, false}) {
      SCOPED_TRACE(std::string(tcp ? "tcp, " : "udp, ") + (offererShared ? "shared side restarts" : "peer restarts"));
      Settings plain = loopbackSettings();
      Settings shared = loopbackSettings();
      uint16_t port = 0;
      std::shared_ptr<IceUDPMux> udpMux;
      std::shared_ptr<IceTCPMux> tcpMux;
      if (tcp) {
        plain.networkTypes = shared.networkTypes = {NetworkType::TCP4};
        tcpMux = IceTCPMux::listen(0, {}).first;
        ASSERT_TRUE(tcpMux);
        shared.tcpMux = tcpMux;
        port = tcpMux->port();
      } else {
        udpMux = loopbackUDPMux();
        ASSERT_TRUE(udpMux);
        shared.udpMux = udpMux;
        port = udpMux->port();
      }
      PeerPair p(offererShared ? shared : plain, offererShared ? plain : shared);
      auto& side = offererShared ? p.a : p.b;
      ASSERT_TRUE(p.negotiate());
      ASSERT_TRUE(p.connected());
      auto [x, y] = p.openChannel("r");
      roundTrip(x, y, "before");
      std::string ufrag = sdpValue(side.pc->localDescription(), "a=ice-ufrag:");
      OfferOptions restart;
      restart.iceRestart = true;
      ASSERT_TRUE(p.negotiate(restart));
      std::string after = sdpValue(side.pc->localDescription(), "a=ice-ufrag:");
      EXPECT_NE(after, ufrag);
      EXPECT_FALSE(after.empty());
      ASSERT_TRUE(p.connected());
      roundTrip(x, y, "after");
      roundTrip(y, x, "and back");
      auto pair = side.pc->selectedCandidatePair();
      ASSERT_TRUE(pair);
      EXPECT_EQ(pair->local.protocol, tcp ? "tcp" : "udp");
      if (!tcp) {
        EXPECT_EQ(pair->local.port, port);
      }
    }
  }
}

// ICE-TCP only, one side with the shared TCP listener: the other side's active connection
// reaches it through the listener, and the pair is a TCP one. The other side listens too (a
// listener of its own), and a pair towards it outranks the one through the shared listener
// when the listener's side controls; its passive candidates are kept from the peer, as from
// behind a firewall, so the shared listener is the only way in.
TEST(OwnTransport, TcpOnlyWithSharedListenerOnOneSide) {
  auto [tcpMux, err] = IceTCPMux::listen(0, {});
  ASSERT_TRUE(tcpMux) << err.message();
  Settings st = loopbackSettings();
  st.networkTypes = {NetworkType::TCP4};
  Settings withMux = st;
  withMux.tcpMux = tcpMux;
  for (bool muxOffers : {true, false}) {
    SCOPED_TRACE(muxOffers ? "listener on the offerer" : "listener on the answerer");
    uint64_t handed = tcpMux->mux()->counters().handed;
    PeerPair p(muxOffers ? withMux : st, muxOffers ? st : withMux);
    Lines lines, unreachable;
    Peer& muxSide = muxOffers ? p.a : p.b;
    Peer& other = muxOffers ? p.b : p.a;
    lines.record(muxSide, other);
    unreachable.record(other, muxSide, "tcptype passive");
    ASSERT_TRUE(p.negotiate());
    ASSERT_TRUE(p.connected());
    EXPECT_TRUE(lines.any(" " + std::to_string(tcpMux->port()) + " typ host tcptype passive"));
    EXPECT_TRUE(lines.any(" 9 typ host tcptype active"));
    EXPECT_TRUE(lines.all(" tcp "));
    auto [x, y] = p.openChannel("t");
    roundTrip(x, y, "over tcp");
    auto pair = muxSide.pc->selectedCandidatePair();
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->local.protocol, "tcp");
    EXPECT_EQ(pair->remote.protocol, "tcp");
    EXPECT_EQ(pair->local.port, tcpMux->port());
    EXPECT_GT(tcpMux->mux()->counters().handed, handed);
  }
}

// The listening TCP sockets on a port (from /proc/net/tcp and tcp6): their local addresses,
// as the kernel prints them there (hex; all zeros is the wildcard).
std::set<std::string> listenersOn(uint16_t port) {
  std::set<std::string> out;
  for (const char* f : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(f);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string slot, local, remote, state;
      ls >> slot >> local >> remote >> state;
      auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) out.insert(local.substr(0, colon));
    }
  }
  return out;
}

// Without a shared listener, a connection with TCP candidates on several addresses listens on
// each of them, on the passive candidates' port, and nowhere else: no wildcard listener that
// would take connections on addresses the settings refuse.
TEST(OwnTransport, OwnTcpListenersOnlyOnCandidateAddresses) {
  Settings st = loopbackSettings();
  st.networkTypes = {NetworkType::TCP4, NetworkType::TCP6};
  PeerPair p(st, st);
  Lines lines;
  lines.record(p.a, p.b);
  ASSERT_TRUE(p.negotiate());
  ASSERT_TRUE(p.connected());
  std::set<uint16_t> ports;
  {
    std::lock_guard<std::mutex> l(lines.mu);
    for (auto& x : lines.lines) {
      if (x.find("tcptype passive") == std::string::npos) continue;
      std::istringstream ls(x);
      std::string tok[6];
      for (auto& t : tok) ls >> t;
      ports.insert(uint16_t(std::stoul(tok[5])));
    }
  }
  ASSERT_EQ(ports.size(), 1u) << "passive candidates on one port";
  // 127.0.0.1 and ::1 as /proc/net prints them.
  EXPECT_EQ(listenersOn(*ports.begin()),
            (std::set<std::string>{"0100007F", "00000000000000000000000001000000"}));
}

// Relay-only policy on both sides through coturn, over UDP on one side and TCP on the other:
// both selected pairs are relayed and carry data.
TEST(OwnTransport, RelayOnlyBothSidesThroughCoturn) {
  turntest::Coturn turn;
  ASSERT_TRUE(turn.ready) << "turnserver did not start";
  auto config = [&](const char* transport) {
    Configuration c;
    c.iceServers.push_back(IceServer{{"turn:127.0.0.1:" + std::to_string(turn.port) + "?transport=" + transport},
                                     "alice", "wonderland"});
    c.iceTransportPolicy = IceTransportPolicy::Relay;
    return c;
  };
  PeerPair p(loopbackSettings(), loopbackSettings(), config("udp"), config("tcp"));
  Lines la, lb;
  la.record(p.a, p.b);
  lb.record(p.b, p.a);
  ASSERT_TRUE(p.negotiate());
  ASSERT_TRUE(p.connected());
  auto [x, y] = p.openChannel("relayed");
  roundTrip(x, y, "through the relay");
  roundTrip(y, x, "and back");
  for (auto* pc : {p.a.pc.get(), p.b.pc.get()}) {
    auto pair = pc->selectedCandidatePair();
    ASSERT_TRUE(pair);
    EXPECT_EQ(toString(pair->local.type), "relay");
  }
  // Only relay candidates were offered.
  EXPECT_TRUE(la.all(" typ relay raddr "));
  EXPECT_TRUE(lb.all(" typ relay raddr "));
}

// A browser's mDNS host candidate is taken without error and skipped; the connection still
// forms (the peer's checks teach its address). A name that is no mDNS one stays an error.
TEST(OwnTransport, MdnsCandidateSkipped) {
  PeerPair p(loopbackSettings(), loopbackSettings());
  ASSERT_TRUE(p.negotiate());
  uint64_t before = skippedMdnsCandidates();
  Error e = p.a.pc->addIceCandidate(IceCandidateInit{
      "candidate:1 1 udp 2122260223 0f3a9a41-7c5e-4b7d-9a53-3c1d2e4f5a6b.local 54321 typ host", "0", 0, std::nullopt});
  EXPECT_FALSE(e) << e.message();
  EXPECT_EQ(skippedMdnsCandidates(), before + 1);
  EXPECT_TRUE(p.a.pc->addIceCandidate(
      IceCandidateInit{"candidate:1 1 udp 2122260223 printer.local 54321 typ host", "0", 0, std::nullopt}));
  EXPECT_EQ(skippedMdnsCandidates(), before + 1);
  ASSERT_TRUE(p.connected());
  auto [x, y] = p.openChannel("m");
  roundTrip(x, y, "still connected");
}

}  // namespace
}  // namespace vc::rtc::test
