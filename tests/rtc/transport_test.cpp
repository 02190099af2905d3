// Transports and failures: TURN relay through a coturn started here on loopback, ICE-TCP,
// a certificate that does not match the fingerprint, many connections made and closed.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "tests/rtc/pair.h"

namespace vc::rtc::test {
namespace {

uint16_t freePort(int type) {
  int s = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, (sockaddr*)&a, sizeof a);
  socklen_t l = sizeof a;
  getsockname(s, (sockaddr*)&a, &l);
  close(s);
  return ntohs(a.sin_port);
}

// True only if a TCP connect to that loopback port succeeds. The Coturn constructor polls this to
// tell when turnserver is listening.
bool tcpOpen(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = connect(s, (sockaddr*)&a, sizeof a) == 0;
  close(s);
  return ok;
}

// coturn on 127.0.0.1 with long-term credentials, started and stopped by the test.
class Coturn {
 public:
  // Picks a port, writes a config into a fresh temporary directory, then forks and execs
  // turnserver with it. ready is true only if the port accepts connections within 10 s.
  Coturn() {
    port = freePort(SOCK_STREAM);
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array rather than a
    // string literal.
    char dir[] = "/tmp/vc-coturn-XXXXXX";
    dir_ = mkdtemp(dir);
    std::ofstream f(dir_ + "/turnserver.conf");
    f << "listening-ip=127.0.0.1\nrelay-ip=127.0.0.1\nlistening-port=" << port << "\n"
      << "min-port=49152\nmax-port=65535\nlt-cred-mech\nuser=vc:secret\nrealm=varnel.test\n"
      << "no-tls\nno-dtls\nno-cli\nallow-loopback-peers\nno-software-attribute\n"
      << "pidfile=" << dir_ << "/turn.pid\nlog-file=" << dir_ << "/turn.log\nsimple-log\n"
      << "userdb=" << dir_ << "/turndb\n";
    f.close();
    pid_ = fork();
    if (pid_ == 0) {
      execlp("turnserver", "turnserver", "-c", (dir_ + "/turnserver.conf").c_str(), (char*)nullptr);
      // Reached only if exec failed; _exit leaves the forked copy without running the test
      // process's destructors or exit handlers.
      _exit(127);
    }
    ready = waitFor([&] { return tcpOpen(port); }, std::chrono::seconds(10));
  }
  // pid_ is positive only in the parent after a successful fork. The server is stopped and reaped
  // before its directory is removed.
  ~Coturn() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      waitpid(pid_, &st, 0);
    }
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)system(cmd.c_str());
  }
  uint16_t port = 0;
  bool ready = false;

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

// Opens channel "m", sends "through" from a to b and checks the same text arrives. ASSERT failures
// here leave only this helper, not the calling test.
void exchangeOneMessage(PeerPair& p) {
  auto [x, y] = p.openChannel("m");
  ASSERT_TRUE(x && y);
  std::string m = "through";
  ASSERT_FALSE(x->writeBlocking(std::span<const uint8_t>((const uint8_t*)m.data(), m.size())));
  std::vector<uint8_t> buf(64);
  auto r = y->readBlocking(buf);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(std::string((char*)buf.data(), r.n), m);
}

TEST(Transport, RelayOnlyThroughCoturn) {
  Coturn turn;
  ASSERT_TRUE(turn.ready) << "turnserver did not start";
  Configuration ca;
  ca.iceServers.push_back(
      IceServer{{"turn:127.0.0.1:" + std::to_string(turn.port) + "?transport=udp"}, "vc", "secret"});
  // Only side a gets the server and the relay-only policy, so a's selected local candidate must be
  // a relay one.
  ca.iceTransportPolicy = IceTransportPolicy::Relay;
  PeerPair p(loopbackSettings(), loopbackSettings(), ca, {});
  ASSERT_TRUE(p.negotiate());
  ASSERT_TRUE(p.connected());
  exchangeOneMessage(p);
  auto pair = p.a.pc->selectedCandidatePair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(toString(pair->local.type), "relay");
}

TEST(Transport, TcpCandidatesOnly) {
  Settings st = loopbackSettings();
  st.networkTypes = {NetworkType::TCP4};
  PeerPair p(st, st);
  ASSERT_TRUE(p.negotiate());
  ASSERT_TRUE(p.connected());
  exchangeOneMessage(p);
  auto pair = p.a.pc->selectedCandidatePair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->local.protocol, "tcp");
  EXPECT_EQ(pair->remote.protocol, "tcp");
}

TEST(Transport, FingerprintMismatchFailsTheConnection) {
  PeerPair p;
  auto [offer, e1] = p.a.pc->createOffer();
  ASSERT_FALSE(e1);
  ASSERT_FALSE(p.a.pc->setLocalDescription(offer));
  ASSERT_FALSE(p.b.pc->setRemoteDescription(offer));
  auto [answer, e2] = p.b.pc->createAnswer();
  ASSERT_FALSE(e2);
  ASSERT_FALSE(p.b.pc->setLocalDescription(answer));
  // The offerer is told a different certificate than the one the answerer uses.
  auto pos = answer.sdp.find("a=fingerprint:sha-256 ") + 22;
  // pos is just past the 22 characters of "a=fingerprint:sha-256 ". Swapping that hex digit
  // between A and B makes the offerer expect a certificate the answerer does not have.
  answer.sdp[pos] = answer.sdp[pos] == 'A' ? 'B' : 'A';
  ASSERT_FALSE(p.a.pc->setRemoteDescription(answer));
  EXPECT_TRUE(waitFor([&] { return p.a.pc->iceConnectionState() == IceConnectionState::Failed; }));
  auto [dc, err] = p.a.pc->createDataChannel("never");
  ASSERT_FALSE(err);
  // A channel created after the failure is given 300 ms and must still not be open.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_NE(dc->readyState(), DataChannelState::Open);
}

// Each malformed description and candidate must return an error. The three candidates are a
// hostname address, a truncated line and port 0. The negotiated connection must stay connected
// through all of them.
TEST(Transport, BadRemoteInputGivesErrors) {
  PeerPair p;
  EXPECT_TRUE(p.a.pc->setRemoteDescription(SessionDescription{SdpType::Offer, "v=0\r\nm=x\r\n"}));
  EXPECT_TRUE(p.a.pc->setRemoteDescription(SessionDescription{SdpType::Answer, "v=0\r\n"}));
  ASSERT_TRUE(p.negotiate());
  for (const char* bad : {"candidate:1 1 udp 1 host.local 7 typ host", "candidate:x", "candidate:1 1 udp 1 127.0.0.1 0 typ host"})
    EXPECT_TRUE(p.a.pc->addIceCandidate(IceCandidateInit{bad, "0", 0, std::nullopt})) << bad;
  EXPECT_TRUE(p.connected());
}

TEST(Transport, ManyConnectionsMadeAndClosed) {
  for (int i = 0; i < 15; i++) {
    PeerPair p;
    ASSERT_TRUE(p.negotiate());
    ASSERT_TRUE(p.connected()) << "round " << i;
    // A message is exchanged in rounds 0, 3, 6, 9 and 12. The other rounds only connect and close.
    if (i % 3 == 0) exchangeOneMessage(p);
    p.closeAll();
  }
}

}  // namespace
}  // namespace vc::rtc::test
