// The client's side of a stream against hosts that do not take it: a host that never answers
// the channel's open (as one that stopped after ICE) and one that refuses it. The client reads
// the connection's first bytes before any host has acknowledged a channel; the stream must
// move to another session and the target must get every byte exactly once.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "pkg/app.h"
#include "pkg/datachannel.h"
#include "pkg/listener.h"
#include "pkg/session.h"
#include "tests/pkg/fixture.h"
#include "tests/rtc/pair.h"

using namespace vc;
using namespace std::chrono_literals;
using boost::asio::ip::tcp;

namespace {

using Lines = vctest::LogLines;
using vctest::eventually;

// An echo server on a loopback port that keeps everything it received, over all connections.
struct Target {
  std::string addr() const { return server.addr(); }
  std::string got() {
    std::lock_guard<std::mutex> l(mu);
    return kept;
  }
  std::mutex mu;
  std::string kept;
  vctest::TcpServer server{[this](tcp::socket& s) {
    char buf[4096];
    boost::system::error_code e;
    for (;;) {
      size_t n = s.read_some(boost::asio::buffer(buf), e);
      if (e) break;
      {
        std::lock_guard<std::mutex> l(mu);
        kept.append(buf, n);
      }
      boost::asio::write(s, boost::asio::buffer(buf, n), e);
      if (e) break;
    }
  }};
};

// Two client sessions of one listen address, each over its own pair of peer connections to a
// host session: the first one's host runs with hostSettings, the second is a sound host.
struct TwoSessions {
  App app;
  std::shared_ptr<Lines> log = std::make_shared<Lines>();
  std::shared_ptr<Config> clientCfg, hostCfg;
  std::unique_ptr<rtc::test::PeerPair> badPair, goodPair;
  std::shared_ptr<session> bad, good, badHost, goodHost;
  Context engine = Context::withCancel(Context::background());

  TwoSessions(const std::string& target, const rtc::Settings& hostSettings, Duration openTimeout) {
    app.CoreCallback = log;
    app.LogLevel = 4;
    app.DataChannelOpenTimeout = openTimeout;
    clientCfg = app.buildConfigs("client", "laptop", "box", "", "127.0.0.1:0", "http://sig", 1, "client")[0];
    hostCfg = app.buildConfigs("host", "box", "laptop", target, "", "http://sig", 1, "client")[0];
    badPair = std::make_unique<rtc::test::PeerPair>(rtc::test::loopbackSettings(), hostSettings);
    goodPair = std::make_unique<rtc::test::PeerPair>();
    bad = join(*badPair, "c-bad", badHost);
    good = join(*goodPair, "c-good", goodHost);
    // Placement takes the first of equally loaded sessions: the first attempt goes to bad.
    app.addLive(bad);
    app.addLive(good);
    EXPECT_FALSE(app.ensureListener(engine, "127.0.0.1:0"));
  }
  ~TwoSessions() {
    engine.cancel();
    app.closeListeners();
    app.tasks().waitBlocking(10s);
    for (auto& s : {bad, good, badHost, goodHost}) asio::co_spawn(app.executor(), s->shutdown(), asio::use_future).get();
  }
  std::shared_ptr<session> join(rtc::test::PeerPair& p, const std::string& name, std::shared_ptr<session>& host) {
    auto c = std::make_shared<session>(*clientCfg, engine, name);
    host = std::make_shared<session>(*hostCfg, engine, name + "-host");
    c->pc = p.a.pc;
    host->pc = p.b.pc;
    c->pairSt = app.pairFor(*clientCfg);
    host->pairSt = app.pairFor(*hostCfg);
    auto h = host;
    p.b.pc->onDataChannel([h](std::shared_ptr<rtc::DataChannel> dc) { h->handleDataChannel(dc); });
    EXPECT_TRUE(p.negotiate());
    EXPECT_TRUE(p.connected());
    return c;
  }
  uint16_t port() { return app.listenerFor("127.0.0.1:0")->port(); }
};

}  // namespace

TEST(ClientStreams, UnacknowledgedOpenMovesToAnotherSessionAndDeliversOnce) {
  rtc::Settings silent = rtc::test::loopbackSettings();
  silent.ignorePeerOpens = true;
  rtc::Settings refusing = rtc::test::loopbackSettings();
  refusing.maxPeerChannels = 0;
  struct Case {
    std::string name;
    rtc::Settings host;
    bool writeLate;  // the application writes only once the first attempt has failed
    Duration openTimeout;  // short where it is what fails the attempt, ample where it must not
    std::string failure;
  } cases[] = {
      {"silent host, bytes at once", silent, false, 600ms, "timeout (600ms) opening data channel for"},
      {"silent host, bytes after the first attempt", silent, true, 600ms, "timeout (600ms) opening data channel for"},
      {"refusing host", refusing, false, 5s, "ended before the host acknowledged it"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Target target;
    TwoSessions t(target.addr(), c.host, c.openTimeout);
    boost::asio::io_context io;
    tcp::socket local(io);
    local.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), t.port()));
    timeval limit{10, 0};  // a lost byte fails the read below instead of hanging it
    setsockopt(local.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string hello(20000, 'x');  // more than one read of the client: the rest waits
    for (size_t i = 0; i < hello.size(); i++) hello[i] = char('a' + i % 26);
    if (c.writeLate) {
      ASSERT_TRUE(eventually([&] { return t.log->count("attempt 1/5") == 1; })) << t.log->dump();
    } else {
      boost::asio::write(local, boost::asio::buffer(hello));
    }
    if (c.host.ignorePeerOpens && !c.writeLate) {
      // The channel is open and the first bytes are read, but the attempt is still opening.
      std::this_thread::sleep_for(150ms);
      EXPECT_EQ(t.bad->opening.load(), 1);
    }
    if (c.writeLate) boost::asio::write(local, boost::asio::buffer(hello));
    std::string echoed;
    char buf[4096];
    while (echoed.size() < hello.size()) {
      ssize_t n = ::recv(local.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) break;
      echoed.append(buf, size_t(n));
    }
    ASSERT_EQ(echoed.size(), hello.size()) << t.log->dump();
    EXPECT_EQ(echoed, hello);
    EXPECT_EQ(target.got(), hello);
    EXPECT_EQ(target.server.accepted.load(), 1);
    EXPECT_EQ(t.log->count(c.failure), 1u) << t.log->dump();
    EXPECT_EQ(t.log->count("attempt 2/5"), 0u) << t.log->dump();
    EXPECT_EQ(t.bad->opening.load(), 0);
    EXPECT_EQ(t.good->opening.load(), 0);
    EXPECT_EQ(t.bad->streamsTotal.load(), 0u);
    EXPECT_EQ(t.good->streamsTotal.load(), 1u);
    // Sent bytes count once, for the session that carried them.
    EXPECT_EQ(t.bad->bytesOut.load(), 0u);
    EXPECT_EQ(t.good->bytesOut.load(), hello.size());
    // With the echo sent by the host session, counted once its last write has completed (the
    // echo may reach the application before that).
    EXPECT_TRUE(eventually([&] { return t.app.bytesOut.load() == 2 * hello.size(); })) << t.app.bytesOut.load();
    local.close();
  }
}
