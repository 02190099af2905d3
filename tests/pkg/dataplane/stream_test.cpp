// Streams over data channels between two of our peer connections on loopback: the byte format,
// bridge in both directions against real TCP sockets, the host's dialing and dispatch, stream
// opening and its failures, idle time-out, session end, and the counters a stream moves.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <openssl/sha.h>

#include <atomic>
#include <random>
#include <thread>

#include "pkg/app.h"
#include "pkg/datachannel.h"
#include "pkg/listener.h"
#include "pkg/pairs.h"
#include "pkg/session.h"
#include "tests/pkg/fixture.h"
#include "tests/rtc/pair.h"

using namespace vc;
using namespace std::chrono_literals;
using boost::asio::ip::tcp;

namespace {

using Lines = vctest::LogLines;
using vctest::eventually;
using vctest::TcpServer;

void echo(tcp::socket& s) {
  std::vector<uint8_t> buf(65536);
  boost::system::error_code ec;
  for (;;) {
    size_t n = s.read_some(boost::asio::buffer(buf), ec);
    if (ec) return;
    boost::asio::write(s, boost::asio::buffer(buf.data(), n), ec);
    if (ec) return;
  }
}

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

// One client session and one host session of one engine, over two peer connections joined on
// loopback. The host serves incoming stream channels; the client's listener is real.
struct Link {
  App app;
  std::shared_ptr<Lines> log = std::make_shared<Lines>();
  std::shared_ptr<Config> clientCfg, hostCfg;
  std::unique_ptr<rtc::test::PeerPair> pair;
  std::shared_ptr<session> cs, hs;
  Context engine = Context::withCancel(Context::background());

  explicit Link(const std::string& target, std::function<void(App&)> tune = {}) {
    app.CoreCallback = log;
    app.LogLevel = 4;
    app.DatachannelOrdered = true;
    app.DatachannelIdleTimeout = 600;
    if (tune) tune(app);
    clientCfg = app.buildConfigs("client", "laptop", "box", "", "127.0.0.1:0", "http://sig", 1, "client")[0];
    hostCfg = app.buildConfigs("host", "box", "laptop", target, "", "http://sig", 1, "client")[0];
    pair = std::make_unique<rtc::test::PeerPair>();
    cs = std::make_shared<session>(*clientCfg, engine, "c1");
    hs = std::make_shared<session>(*hostCfg, engine, "h1");
    cs->pc = pair->a.pc;
    hs->pc = pair->b.pc;
    cs->pairSt = app.pairFor(*clientCfg);
    hs->pairSt = app.pairFor(*hostCfg);
    auto h = hs;
    pair->b.pc->onDataChannel([h](std::shared_ptr<rtc::DataChannel> dc) { h->handleDataChannel(dc); });
    auto c = cs;
    pair->a.pc->onDataChannel([c](std::shared_ptr<rtc::DataChannel> dc) { c->handleDataChannel(dc); });
    EXPECT_TRUE(pair->negotiate());
    EXPECT_TRUE(pair->connected());
  }
  ~Link() {
    engine.cancel();
    app.closeListeners();
    app.tasks().waitBlocking(10s);
    for (auto& s : {cs, hs}) asio::co_spawn(app.executor(), s->shutdown(), asio::use_future).get();
  }

  // Puts the client session in the live set and opens the listener; returns its port.
  uint16_t listen() {
    app.addLive(cs);
    EXPECT_FALSE(app.ensureListener(engine, "127.0.0.1:0"));
    return app.listenerFor("127.0.0.1:0")->port();
  }
  bool idle(session& s) {
    std::lock_guard<std::mutex> l(s.dcMu);
    return s.getCountLiveConnection() == 0 && s.streamDCs.empty();
  }
};

std::string localAddr(tcp::socket& s) {
  auto ep = s.local_endpoint();
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

TEST(Streams, PeerAbortAndTimeoutTables) {
  EXPECT_FALSE(isPeerAbort(Error()));
  EXPECT_FALSE(isPeerAbort(newError("EOF")));
  EXPECT_TRUE(isPeerAbort(newError("User Initiated Abort")));
  EXPECT_TRUE(isPeerAbort(errorf("sctp: %w", newError("abort: User Initiated Abort: bye"))));
  EXPECT_TRUE(isTimeout(errStreamTimeout()));
  EXPECT_TRUE(isTimeout(errorf("datachannel set write deadline error: %w", errStreamTimeout())));
  EXPECT_FALSE(isTimeout(errStreamEOF()));
}

TEST(Streams, ChannelOptionsFromSettings) {
  App a;
  a.DatachannelOrdered = true;
  a.DatachannelMaxRetransmits = 10;
  auto d = streamChannelInit(a);
  EXPECT_TRUE(d.ordered);
  EXPECT_EQ(d.maxRetransmits, std::optional<uint16_t>(10));
  EXPECT_FALSE(d.maxPacketLifeTime);

  a.DatachannelMaxPacketLifeTime = 300;  // ignored while a retransmission limit is set
  EXPECT_EQ(streamChannelInit(a).maxRetransmits, std::optional<uint16_t>(10));
  EXPECT_FALSE(streamChannelInit(a).maxPacketLifeTime);

  a.DatachannelMaxRetransmits.reset();
  a.DatachannelOrdered = false;
  auto l = streamChannelInit(a);
  EXPECT_FALSE(l.ordered);
  EXPECT_FALSE(l.maxRetransmits);
  EXPECT_EQ(l.maxPacketLifeTime, std::optional<uint16_t>(300));

  a.DatachannelMaxPacketLifeTime.reset();
  auto r = streamChannelInit(a);
  EXPECT_FALSE(r.maxRetransmits);
  EXPECT_FALSE(r.maxPacketLifeTime);
}

// The client's bridge alone, the far end read message by message: raw bytes, at most 16384 per
// message, nothing added; the channel carries the launch defaults as options: ordered and fully
// reliable, announced so in the channel's open message.
TEST(Streams, ByteFormatOnTheWire) {
  rtc::test::PeerPair p;
  ASSERT_TRUE(p.negotiate());
  ASSERT_TRUE(p.connected());
  App app;
  auto log = std::make_shared<Lines>();
  app.CoreCallback = log;
  ASSERT_FALSE(app.Launch());  // the start's defaults, no endpoints
  auto cfg = app.buildConfigs("client", "laptop", "box", "", "127.0.0.1:0", "u", 1, "client")[0];
  Context engine = Context::withCancel(Context::background());
  auto cs = std::make_shared<session>(*cfg, engine, "c");
  cs->pc = p.a.pc;

  tcp::acceptor acc(app.executor(), tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  boost::asio::io_context io;
  tcp::socket local(io);
  local.connect(acc.local_endpoint());
  auto accepted = std::make_shared<tcpStream>(acc.accept());

  auto [stream, dc, err] =
      asio::co_spawn(app.executor(), cs->openStream(engine, accepted, 5s), asio::use_future).get();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(dc->label(), "stream-" + localAddr(local));
  ASSERT_TRUE(eventually([&] { return p.b.incomingCount() == 1; }));
  auto far = p.b.incomingAt(0);
  EXPECT_EQ(far->label(), "stream-" + localAddr(local));
  EXPECT_TRUE(far->ordered());
  EXPECT_FALSE(far->maxRetransmits());
  EXPECT_FALSE(far->maxPacketLifeTime());
  EXPECT_EQ(far->protocol(), "");
  EXPECT_FALSE(far->negotiated());

  auto done = asio::co_spawn(app.executor(), cs->bridge(stream, accepted, dc), asio::use_future);
  auto data = randomBytes(300000, 7);
  boost::asio::write(local, boost::asio::buffer(data));
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(1 << 18);
  size_t biggest = 0;
  while (got.size() < data.size()) {
    auto r = far->readBlocking(buf);
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_FALSE(r.isString);
    biggest = std::max(biggest, r.n);
    got.insert(got.end(), buf.begin(), buf.begin() + r.n);
  }
  EXPECT_EQ(got, data);
  EXPECT_LE(biggest, 16384u);
  EXPECT_EQ(cs->bytesOut.load(), data.size());
  EXPECT_EQ(app.bytesOut.load(), data.size());

  // The local application closes: the channel ends (EOF at the far end), no half-close.
  local.close();
  auto r = far->readBlocking(buf);
  EXPECT_EQ(r.err, rtc::errEOF());
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(cs->getCountLiveConnection(), 0);
  engine.cancel();
  app.Stop();
}

// A full path: local application -> client listener -> stream -> host -> echo target, with both
// directions byte-exact and every counter back at rest afterwards.
TEST(Streams, BridgeBothWaysAndCounters) {
  TcpServer target(echo);
  Link l(target.addr());
  uint16_t port = l.listen();

  constexpr int streams = 4;
  constexpr size_t size = 1 << 20;
  std::vector<std::thread> apps;
  std::atomic<int> ok{0};
  for (int i = 0; i < streams; i++) {
    apps.emplace_back([&, i] {
      boost::asio::io_context io;
      tcp::socket s(io);
      s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
      auto data = randomBytes(size, 100 + i);
      std::thread w([&] { boost::asio::write(s, boost::asio::buffer(data)); });
      std::vector<uint8_t> back(size);
      boost::system::error_code ec;
      boost::asio::read(s, boost::asio::buffer(back), ec);
      w.join();
      if (!ec && back == data) ok++;
    });
  }
  for (auto& t : apps) t.join();
  EXPECT_EQ(ok.load(), streams);
  EXPECT_EQ(l.cs->streamsTotal.load(), uint64_t(streams));
  EXPECT_EQ(l.hs->streamsTotal.load(), uint64_t(streams));
  // Both sessions belong to one pair of this engine: its counters see both ends.
  auto pairSt = l.app.lookupPair("box", "laptop");
  ASSERT_TRUE(pairSt);
  EXPECT_EQ(pairSt->streamsTotal.load(), uint64_t(2 * streams));

  // Each local application has closed: every bridge ends and every count returns to rest.
  EXPECT_TRUE(eventually([&] { return l.idle(*l.cs) && l.idle(*l.hs) && pairSt->active.load() == 0; }))
      << l.log->dump();
  EXPECT_EQ(l.cs->bytesOut.load(), streams * size);
  EXPECT_EQ(l.cs->bytesIn.load(), streams * size);
  EXPECT_EQ(l.hs->bytesIn.load(), streams * size);
  EXPECT_EQ(l.hs->bytesOut.load(), streams * size);
  EXPECT_EQ(l.app.bytesIn.load(), 2 * streams * size);
  EXPECT_EQ(pairSt->bytesOut.load(), 2 * streams * size);
  EXPECT_GT(l.cs->lastRx.load(), 0);
  EXPECT_EQ(l.cs->opening.load(), 0);
  EXPECT_EQ(l.log->count("closed cleanly."), size_t(2 * streams)) << l.log->dump();
  EXPECT_EQ(l.log->count("[WARN]"), 0u) << l.log->dump();
}

TEST(Streams, RefusedTargetClosesTheLocalConnection) {
  uint16_t closedPort;
  {
    boost::asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    closedPort = a.local_endpoint().port();
  }
  std::string target = "127.0.0.1:" + std::to_string(closedPort);
  Link l(target);
  uint16_t port = l.listen();

  boost::asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  std::array<uint8_t, 16> buf;
  boost::system::error_code ec;
  s.read_some(boost::asio::buffer(buf), ec);  // accepted, then closed
  EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) << ec.message();
  std::string warn = "[WARN] Failed to dial TCP target '" + target + "': ";
  EXPECT_TRUE(eventually([&] { return l.log->count(warn) == 1; })) << l.log->dump();
  EXPECT_TRUE(eventually([&] { return l.idle(*l.cs); }));
  EXPECT_EQ(l.hs->streamsTotal.load(), 0u);  // never bridged
}

TEST(Streams, IdleTimeoutClosesAQuietStream) {
  TcpServer target(echo);
  Link l(target.addr(), [](App& a) { a.DatachannelIdleTimeout = 1; });
  uint16_t port = l.listen();
  boost::asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  boost::asio::write(s, boost::asio::buffer(std::string("ping")));
  std::array<char, 4> back;
  boost::asio::read(s, boost::asio::buffer(back));
  auto t0 = std::chrono::steady_clock::now();
  // Either end may see the silence first (the host's last bytes moved a moment before the
  // client's); the other end then sees its channel close.
  std::string client = "Connection " + localAddr(s) + " closed due to idle timeout (1s).";
  std::string host = "Connection " + target.addr() + " closed due to idle timeout (1s).";
  EXPECT_TRUE(eventually([&] { return l.log->count(client) + l.log->count(host) >= 1; }, 5s)) << l.log->dump();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
  EXPECT_LE(l.log->count(client) + l.log->count(host), 2u);
  boost::system::error_code ec;
  s.read_some(boost::asio::buffer(back), ec);
  EXPECT_TRUE(ec) << "the local connection is closed";
  EXPECT_TRUE(eventually([&] { return l.idle(*l.cs) && l.idle(*l.hs); }));
}

// Idle means no bytes either way: a stream whose bytes flow in one direction only (a download
// with nothing sent upstream, an upload with nothing coming back) outlives the idle time-out
// many times over and arrives whole.
TEST(Streams, OneWayTrafficIsNotIdle) {
  constexpr int ticks = 50;  // 100 bytes every 100 ms: 5 s against an idle time-out of 1 s
  for (bool download : {true, false}) {
    SCOPED_TRACE(download ? "download" : "upload");
    std::atomic<size_t> targetGot{0};
    TcpServer target([&](tcp::socket& s) {
      boost::system::error_code ec;
      if (download) {
        std::string chunk(100, 'd');
        for (int i = 0; i < ticks && !ec; i++) {
          boost::asio::write(s, boost::asio::buffer(chunk), ec);
          std::this_thread::sleep_for(100ms);
        }
        return;
      }
      std::array<char, 4096> b;
      for (;;) {
        size_t n = s.read_some(boost::asio::buffer(b), ec);
        if (ec) return;
        targetGot += n;
      }
    });
    Link l(target.addr(), [](App& a) { a.DatachannelIdleTimeout = 1; });
    uint16_t port = l.listen();
    boost::asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    auto t0 = std::chrono::steady_clock::now();
    if (download) {
      std::string got;
      std::array<char, 4096> b;
      boost::system::error_code ec;
      for (;;) {
        size_t n = s.read_some(boost::asio::buffer(b), ec);
        if (ec) break;
        got.append(b.data(), n);
      }
      EXPECT_EQ(got, std::string(100 * ticks, 'd'));
    } else {
      std::string chunk(100, 'u');
      boost::system::error_code ec;
      for (int i = 0; i < ticks && !ec; i++) {
        boost::asio::write(s, boost::asio::buffer(chunk), ec);
        std::this_thread::sleep_for(100ms);
      }
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_TRUE(eventually([&] { return targetGot.load() == size_t(100 * ticks); }, 5s)) << targetGot.load();
      s.close();
    }
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 4s);
    EXPECT_EQ(l.log->count("closed due to idle timeout"), 0u) << l.log->dump();
    EXPECT_TRUE(eventually([&] { return l.idle(*l.cs) && l.idle(*l.hs); }));
  }
}

TEST(Streams, SessionCloseEndsEveryBridge) {
  // The target streams without pause, so every bridge is busy when the session ends.
  TcpServer target([](tcp::socket& s) {
    std::vector<uint8_t> chunk(16384, 'x');
    boost::system::error_code ec;
    for (int i = 0; i < 100000 && !ec; i++) boost::asio::write(s, boost::asio::buffer(chunk), ec);
  });
  Link l(target.addr());
  uint16_t port = l.listen();
  boost::asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> socks;
  for (int i = 0; i < 3; i++) {
    socks.push_back(std::make_unique<tcp::socket>(io));
    socks.back()->connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    std::array<uint8_t, 1024> b;
    boost::asio::read(*socks.back(), boost::asio::buffer(b));  // data flows
  }
  ASSERT_TRUE(eventually([&] { return l.cs->getCountLiveConnection() == 3 && l.hs->getCountLiveConnection() == 3; }));
  auto pairSt = l.app.lookupPair("box", "laptop");
  EXPECT_EQ(pairSt->active.load(), 6);

  l.cs->close(newError("test over"));
  EXPECT_TRUE(eventually([&] { return l.log->count("terminated by context.") == 3; })) << l.log->dump();
  for (auto& s : socks) EXPECT_EQ(l.log->count("[DEBUG] Bridge for " + localAddr(*s) + " terminated by context."), 1u);
  EXPECT_TRUE(eventually([&] { return l.idle(*l.cs) && l.idle(*l.hs) && pairSt->active.load() == 0; }))
      << l.log->dump();
  // The local connections are closed (after whatever was in flight).
  for (auto& s : socks) {
    std::vector<uint8_t> b(1 << 16);
    boost::system::error_code ec;
    for (int i = 0; i < 10000 && !ec; i++) s->read_some(boost::asio::buffer(b), ec);
    EXPECT_TRUE(ec);
  }
  EXPECT_FALSE(l.app.liveSnapshot("127.0.0.1:0").size());  // a closed session left the live set
}

TEST(Streams, OpenStreamFailures) {
  TcpServer target(echo);
  Link l(target.addr());
  tcp::acceptor acc(l.app.executor(), tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  boost::asio::io_context io;
  tcp::socket local(io);
  local.connect(acc.local_endpoint());
  auto conn = std::make_shared<tcpStream>(acc.accept());
  auto open = [&](std::shared_ptr<session> s, Context ctx, Duration t) {
    return asio::co_spawn(l.app.executor(), s->openStream(ctx, conn, t), asio::use_future);
  };

  // A peer connection that never connects: the channel never opens.
  auto lonely = std::make_shared<session>(*l.clientCfg, l.engine, "x");
  lonely->pc = rtc::test::PeerPair::make({}, rtc::test::loopbackSettings());
  auto [s1, d1, e1] = open(lonely, l.engine, 200ms).get();
  EXPECT_EQ(e1.message(), "timeout (200ms) opening data channel for " + localAddr(local));

  // The session ends while the channel opens.
  auto f2 = open(lonely, l.engine, 5s);
  std::this_thread::sleep_for(50ms);
  lonely->close(newError("gone"));
  auto [s2, d2, e2] = f2.get();
  EXPECT_EQ(e2.message(), "session closed: gone");
  // An ended session refuses at once.
  auto [s3, d3, e3] = open(lonely, l.engine, 5s).get();
  EXPECT_EQ(e3.message(), "session closed: context canceled");

  // The caller's context ends: its own error, unwrapped.
  auto other = std::make_shared<session>(*l.clientCfg, l.engine, "y");
  other->pc = rtc::test::PeerPair::make({}, rtc::test::loopbackSettings());
  Context caller = Context::withCancel(Context::background());
  auto f4 = open(other, caller, 5s);
  std::this_thread::sleep_for(50ms);
  caller.cancel();
  auto [s4, d4, e4] = f4.get();
  EXPECT_EQ(e4, errCanceled());
  lonely->pc->close();
  other->pc->close();
  asio::co_spawn(l.app.executor(), other->shutdown(), asio::use_future).get();
  asio::co_spawn(l.app.executor(), lonely->shutdown(), asio::use_future).get();
}

TEST(Streams, DispatchByRoleAndLabel) {
  TcpServer target(echo);
  Link l(target.addr());
  // A host serves a channel labelled exactly "stream-": it dials the target.
  auto [a, b] = l.pair->a.pc->createDataChannel("stream-", streamChannelInit(l.app));
  ASSERT_FALSE(b);
  ASSERT_TRUE(eventually([&] { return target.accepted.load() == 1; }));
  std::string hello = "hello";
  ASSERT_FALSE(a->writeBlocking(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(hello.data()), hello.size())));
  std::vector<uint8_t> buf(64);
  auto r = a->readBlocking(buf);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + r.n), hello);
  a->close();

  // A client is announced a stream channel: neither served nor closed.
  auto [c, e] = l.pair->b.pc->createDataChannel("stream-10.0.0.1:5000", {});
  ASSERT_FALSE(e);
  ASSERT_TRUE(eventually([&] { return c->readyState() == rtc::DataChannelState::Open; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(c->readyState(), rtc::DataChannelState::Open);
  EXPECT_EQ(l.cs->streamsTotal.load(), 0u);
  // An unknown label on the host: no handler either.
  auto [u, ue] = l.pair->a.pc->createDataChannel("other", {});
  ASSERT_TRUE(eventually([&] { return u->readyState() == rtc::DataChannelState::Open; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(u->readyState(), rtc::DataChannelState::Open);
  EXPECT_EQ(target.accepted.load(), 1);
  c->close();
  u->close();
}

TEST(Streams, ReceivedBytesCountOnlyWhenPresent) {
  rtc::test::PeerPair p;
  ASSERT_TRUE(p.negotiate());
  ASSERT_TRUE(p.connected());
  App app;
  auto cfg = app.buildConfigs("host", "box", "laptop", "127.0.0.1:1", "", "u", 1, "client")[0];
  auto s = std::make_shared<session>(*cfg, Context::background(), "s");
  auto [a, b] = p.openChannel("stream-x");
  auto [st, err] = detachChannel(b);
  ASSERT_FALSE(err);
  rxCounter rx{st.get(), s.get()};
  ASSERT_FALSE(a->writeBlocking({}));  // an empty message
  std::string x = "abc";
  ASSERT_FALSE(a->writeBlocking(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(x.data()), x.size())));
  std::array<uint8_t, 16> buf;
  auto r1 = asio::co_spawn(app.executor(), rx.read(buf), asio::use_future).get();
  if (r1.n == 0) {
    EXPECT_EQ(s->lastRx.load(), 0);  // nothing read: no sign of life
    r1 = asio::co_spawn(app.executor(), rx.read(buf), asio::use_future).get();
  }
  EXPECT_EQ(r1.n, 3u);
  EXPECT_GT(s->lastRx.load(), 0);
  EXPECT_EQ(s->bytesIn.load(), 3u);
  EXPECT_EQ(app.bytesIn.load(), 3u);
}
