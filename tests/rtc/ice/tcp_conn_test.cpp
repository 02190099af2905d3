#include "rtc/ice/tcp_conn.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <future>
#include <string>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "rtc/ice/stun.h"
#include "tests/rtc/ice/io_fixture.h"

using namespace icetest;
using boost::asio::ip::make_address;
using tcp = boost::asio::ip::tcp;
namespace stun = vc::rtc::ice::stun;
using vc::rtc::ice::TCPConnOptions;
using vc::rtc::ice::TCPMux;
using vc::rtc::ice::TCPMuxOptions;
using vc::rtc::ice::TCPPacketConn;

namespace {

const auto kLoopback = make_address("127.0.0.1");

std::vector<uint8_t> bindingRequest(const std::string& username) {
  return stun::Builder(stun::kBinding, stun::Class::Request, stun::newTransactionID())
      .addUsername(username)
      .addPriority(1)
      .addMessageIntegrity("password")
      .addFingerprint()
      .take();
}

std::vector<uint8_t> framed(const std::vector<std::vector<uint8_t>>& frames) {
  std::vector<uint8_t> out;
  for (const auto& f : frames) {
    out.push_back(uint8_t(f.size() >> 8));
    out.push_back(uint8_t(f.size()));
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

// Blocking sockets driven by the test itself: the far end of a connection under test.
struct Raw {
  boost::asio::io_context ctx;

  tcp::socket connect(const Endpoint& to) {
    tcp::socket s(ctx);
    s.connect(tcp::endpoint(to.address(), to.port()));
    s.set_option(tcp::no_delay(true));
    return s;
  }

  // A connected pair: the raw end and the accepted socket (on io) for a TCPPacketConn.
  std::pair<tcp::socket, tcp::socket> pair(IO& io) {
    tcp::acceptor acc(io.ioc, tcp::endpoint(kLoopback, 0));
    tcp::socket raw(ctx);
    raw.connect(acc.local_endpoint());
    raw.set_option(tcp::no_delay(true));
    tcp::socket accepted(io.ioc);
    acc.accept(accepted);
    return {std::move(raw), std::move(accepted)};
  }

  // Waits until the peer ends the connection (end of stream or reset); false on time-out or data.
  static bool waitEnd(tcp::socket& s, std::chrono::milliseconds timeout) {
    pollfd p{s.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, int(timeout.count())) != 1) return false;
    uint8_t b[1];
    boost::system::error_code ec;
    size_t n = s.read_some(boost::asio::buffer(b), ec);
    return n == 0 && ec;
  }
};

void writeChunked(tcp::socket& s, const std::vector<uint8_t>& bytes, size_t chunk, bool pause) {
  for (size_t off = 0; off < bytes.size(); off += chunk) {
    size_t n = std::min(chunk, bytes.size() - off);
    boost::asio::write(s, boost::asio::buffer(bytes.data() + off, n));
    if (pause) std::this_thread::sleep_for(1ms);  // let each piece be read on its own
  }
}

struct FramingCase {
  const char* name;
  std::vector<size_t> sizes;
  size_t chunk;  // bytes per write on the raw side
  bool pause;
};

// Frames written by a plain TCP peer in odd pieces arrive whole, in order and byte-exact; the
// same frames sent by the connection reach the peer as exactly the framed bytes. The peer's end
// of stream then ends the receive after the last frame.
TEST(TCPFraming, OddSplitsBothWays) {
  std::vector<size_t> many(60, 20);
  const FramingCase cases[] = {
      {"one-byte writes", {1, 100, 3, 17}, 1, true},
      {"frames split across reads", {300, 700, 50, 1200}, 257, true},
      {"max-size frame", {65535, 10, 65535}, 10000, false},
      {"zero-length frames", {0, 5, 0, 0, 9}, 3, true},
      {"many frames in one write", many, 1 << 20, false},
      {"header split from body", {40, 40}, 2, true},
  };
  IO io;
  Raw raw;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [peer, sock] = raw.pair(io);
    auto conn = TCPPacketConn::create(std::move(sock), io.ex());
    auto rx = Collector::start(conn);
    std::vector<std::vector<uint8_t>> frames;
    for (size_t i = 0; i < tc.sizes.size(); i++) frames.push_back(pattern(uint32_t(i), tc.sizes[i]));
    auto wire = framed(frames);

    writeChunked(peer, wire, tc.chunk, tc.pause);
    ASSERT_EQ(rx->waitFor(frames.size()), frames.size());

    PacketBatch out;
    for (const auto& f : frames) out.add(conn->remoteAddr(), f);
    auto [err, sent] = sendWait(*conn, std::move(out));
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(sent, frames.size());
    std::vector<uint8_t> got(wire.size());
    boost::asio::read(peer, boost::asio::buffer(got));
    EXPECT_TRUE(got == wire) << "framed bytes differ";

    peer.shutdown(tcp::socket::shutdown_send);
    EXPECT_TRUE(vc::is(rx->closedWith(), vc::rtc::ice::errClosed));
    EXPECT_TRUE(conn->closeReason());
    auto recv = rx->take();
    ASSERT_EQ(recv.size(), frames.size());
    for (size_t i = 0; i < frames.size(); i++) {
      EXPECT_TRUE(recv[i].data == frames[i]) << "frame " << i;
      EXPECT_EQ(recv[i].from, conn->remoteAddr());
    }
    conn->close();
  }
}

// Datagrams a frame cannot carry, or meant for someone else, are skipped and reported; the rest
// go out.
TEST(TCPFraming, SendRefusals) {
  IO io;
  Raw raw;
  auto [peer, sock] = raw.pair(io);
  auto conn = TCPPacketConn::create(std::move(sock), io.ex());
  struct Case {
    const char* name;
    Endpoint to;
    size_t size;
    vc::Error want;
  };
  const Case cases[] = {
      {"too large", conn->remoteAddr(), 65536, vc::rtc::ice::errFrameTooLarge},
      {"other address", Endpoint(make_address("127.0.0.2"), 9), 10, vc::rtc::ice::errNotPeer},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    PacketBatch b;
    b.add(conn->remoteAddr(), pattern(1, 8));
    b.add(tc.to, pattern(2, tc.size));
    b.add(Endpoint(), pattern(3, 8));  // unspecified: the peer
    auto [err, sent] = sendWait(*conn, std::move(b));
    EXPECT_TRUE(vc::is(err, tc.want)) << err.message();
    EXPECT_EQ(sent, 2u);
    std::vector<uint8_t> got(20);
    boost::asio::read(peer, boost::asio::buffer(got));
    EXPECT_TRUE(got == framed({pattern(1, 8), pattern(3, 8)}));
  }
  conn->close();
  auto [err, sent] = sendWait(*conn, PacketBatch());
  EXPECT_TRUE(vc::is(err, vc::rtc::ice::errClosed));
}

// An owner that does not read holds at most readFrames frames; the rest stay in the peer's TCP
// window and arrive, in order, once the owner reads.
TEST(TCPFraming, ReadAheadIsBounded) {
  IO io;
  Raw raw;
  auto [peer, sock] = raw.pair(io);
  TCPConnOptions opts;
  opts.readFrames = 4;
  auto conn = TCPPacketConn::create(std::move(sock), io.ex(), opts);
  std::vector<std::vector<uint8_t>> frames;
  for (uint32_t i = 0; i < 40; i++) frames.push_back(pattern(i, 100));
  boost::asio::write(peer, boost::asio::buffer(framed(frames)));
  std::this_thread::sleep_for(50ms);
  size_t next = 0;
  for (int round = 0; round < 100 && next < frames.size(); round++) {
    std::promise<std::pair<vc::Error, PacketBatch>> done;
    conn->asyncReceive(PacketBatch(), [&](vc::Error e, PacketBatch b) { done.set_value({e, std::move(b)}); });
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    auto [err, b] = f.get();
    ASSERT_FALSE(err) << err.message();
    EXPECT_LE(b.size(), 4u);
    for (size_t i = 0; i < b.size(); i++, next++) {
      auto d = b.data(i);
      EXPECT_TRUE(std::vector<uint8_t>(d.begin(), d.end()) == frames[next]) << "frame " << next;
    }
  }
  EXPECT_EQ(next, frames.size());
}

// A peer that does not read fills the kernel's buffers and then the bounded send queue; sends
// beyond it are refused, and what was reported sent arrives whole and in order.
TEST(TCPFraming, SendQueueIsBounded) {
  IO io;
  Raw raw;
  auto [peer, sock] = raw.pair(io);
  TCPConnOptions opts;
  opts.writeQueueBytes = 64 * 1024;
  auto conn = TCPPacketConn::create(std::move(sock), io.ex(), opts);
  constexpr int kBatches = 400;
  constexpr size_t kSize = 60000;
  std::mutex mu;
  std::vector<uint32_t> sent;
  int done = 0, refused = 0;
  for (int i = 0; i < kBatches; i++) {
    PacketBatch b;
    b.add(conn->remoteAddr(), pattern(uint32_t(i), kSize));
    conn->asyncSend(std::move(b), [&, i](vc::Error err, size_t n) {
      std::lock_guard lk(mu);
      done++;
      if (n == 1) sent.push_back(uint32_t(i));
      if (vc::is(err, vc::rtc::ice::errSendQueueFull)) refused++;
    });
  }
  std::vector<uint32_t> got;
  std::vector<uint8_t> frame(2 + kSize);
  for (int r = 0; r < 10 * kBatches; r++) {
    {
      std::lock_guard lk(mu);
      if (done == kBatches && got.size() == sent.size()) break;
    }
    pollfd p{peer.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) break;
    boost::asio::read(peer, boost::asio::buffer(frame));
    ASSERT_EQ(size_t(frame[0]) << 8 | frame[1], kSize);
    std::vector<uint8_t> body(frame.begin() + 2, frame.end());
    got.push_back(indexOf(body));
    ASSERT_TRUE(body == pattern(got.back(), kSize)) << "frame " << got.back();
  }
  std::lock_guard lk(mu);
  EXPECT_EQ(done, kBatches);
  EXPECT_GT(refused, 0);
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(got, sent);
}

// Closing while frames flow both ways ends every operation: each send completes (sent or
// errClosed), the receive ends with errClosed, and the peer sees the end of the stream.
TEST(TCPFraming, CloseDuringTraffic) {
  IO io(3);
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    auto [a, b] = [&] {
      tcp::acceptor acc(io.ioc, tcp::endpoint(kLoopback, 0));
      tcp::socket c(io.ioc);
      c.connect(acc.local_endpoint());
      tcp::socket s(io.ioc);
      acc.accept(s);
      return std::pair{std::move(c), std::move(s)};
    }();
    auto x = TCPPacketConn::create(std::move(a), io.ex());
    auto y = TCPPacketConn::create(std::move(b), io.ex());
    auto xRx = Collector::start(x);
    auto yRx = Collector::start(y);
    std::mutex mu;
    std::condition_variable cv;
    int completed = 0;
    constexpr int kSends = 50;
    auto done = [&](vc::Error err, size_t n) {
      EXPECT_TRUE(!err || vc::is(err, vc::rtc::ice::errClosed) || vc::is(err, vc::rtc::ice::errSendQueueFull) ||
                  err.message().find("write tcp") == 0)
          << err.message();
      std::lock_guard lk(mu);
      completed++;
      cv.notify_all();
    };
    for (int i = 0; i < kSends; i++) {
      for (auto* c : {x.get(), y.get()}) {
        PacketBatch batch;
        for (int k = 0; k < 8; k++) batch.add(Endpoint(), pattern(uint32_t(i * 8 + k), 1000 + 37 * k));
        c->asyncSend(std::move(batch), done);
      }
      if (i == round) x->close();
    }
    EXPECT_TRUE(vc::is(xRx->closedWith(), vc::rtc::ice::errClosed));
    EXPECT_TRUE(vc::is(yRx->closedWith(), vc::rtc::ice::errClosed)) << "the peer's close not seen";
    EXPECT_TRUE(y->closeReason());
    {
      std::unique_lock lk(mu);
      EXPECT_TRUE(cv.wait_for(lk, 5s, [&] { return completed == 2 * kSends; })) << completed;
    }
    // Whatever arrived before the close is whole and in order.
    auto got = yRx->take();
    for (size_t i = 0; i < got.size(); i++) EXPECT_TRUE(got[i].data == pattern(uint32_t(i), 1000 + 37 * (i % 8)));
    y->close();
  }
}

std::string ufrag(int i) { return "agent" + std::to_string(i); }

std::shared_ptr<TCPMux> listenMux(IO& io, TCPMuxOptions opts = {}) {
  std::shared_ptr<TCPMux> mux;
  vc::Error err = TCPMux::listen(io.ex(), tcp::endpoint(kLoopback, 0), opts, mux);
  EXPECT_FALSE(err) << err.message();
  return mux;
}

void waitCounter(const std::shared_ptr<TCPMux>& mux, uint64_t TCPMux::Counters::*field, uint64_t want) {
  for (int i = 0; i < 400 && mux->counters().*field < want; i++) std::this_thread::sleep_for(5ms);
}

std::shared_ptr<TCPPacketConn> dial(IO& io, const Endpoint& to) {
  std::promise<std::shared_ptr<TCPPacketConn>> done;
  TCPPacketConn::connect(io.ex(), to, 5s, io.ex(), {}, [&](vc::Error err, std::shared_ptr<TCPPacketConn> c) {
    EXPECT_FALSE(err) << err.message();
    done.set_value(c);
  });
  auto f = done.get_future();
  EXPECT_EQ(f.wait_for(6s), std::future_status::ready);
  return f.get();
}

// 200 agents on one listener, each with an active peer of its own: every agent is handed exactly
// its own connection, the first STUN request and the data after it byte-exact, and its answers
// reach only its peer.
TEST(TCPMuxTest, TwoHundredAgentsOnOnePort) {
  constexpr int kAgents = 200;
  constexpr int kData = 3;
  IO io;
  auto mux = listenMux(io);
  ASSERT_TRUE(mux);
  std::mutex mu;
  std::vector<std::vector<std::shared_ptr<TCPPacketConn>>> handed(kAgents);
  for (int i = 0; i < kAgents; i++) {
    ASSERT_FALSE(mux->registerAgent(ufrag(i), io.ex(), [&, i](std::shared_ptr<TCPPacketConn> c) {
      std::lock_guard lk(mu);
      handed[i].push_back(std::move(c));
    }));
  }
  EXPECT_TRUE(mux->registerAgent(ufrag(7), io.ex(), [](auto) {})) << "a taken ufrag is refused";
  EXPECT_EQ(mux->agents(), size_t(kAgents));

  std::vector<std::shared_ptr<TCPPacketConn>> peer(kAgents);
  std::vector<std::shared_ptr<Collector>> peerRx(kAgents);
  std::vector<std::vector<std::vector<uint8_t>>> sentBy(kAgents);
  for (int i = 0; i < kAgents; i++) {
    peer[i] = dial(io, mux->localAddr());
    ASSERT_TRUE(peer[i]);
    peerRx[i] = Collector::start(peer[i]);
    sentBy[i].push_back(bindingRequest(ufrag(i) + ":peer" + std::to_string(i)));
    for (int k = 0; k < kData; k++) sentBy[i].push_back(pattern(uint32_t(i * 100 + k), 50 + i * 7 + k));
    PacketBatch b;
    for (const auto& d : sentBy[i]) b.add(peer[i]->remoteAddr(), d);
    peer[i]->asyncSend(std::move(b), nullptr);
  }
  waitCounter(mux, &TCPMux::Counters::handed, kAgents);
  EXPECT_EQ(mux->counters().handed, uint64_t(kAgents));
  EXPECT_EQ(mux->pending(), 0u);

  std::vector<std::shared_ptr<TCPPacketConn>> agentConn(kAgents);
  {
    std::lock_guard lk(mu);
    for (int i = 0; i < kAgents; i++) {
      ASSERT_EQ(handed[i].size(), 1u) << "agent " << i;
      agentConn[i] = handed[i][0];
    }
  }
  for (int i = 0; i < kAgents; i++) {
    auto rx = Collector::start(agentConn[i]);
    ASSERT_EQ(rx->waitFor(sentBy[i].size()), sentBy[i].size()) << "agent " << i;
    auto got = rx->take();
    for (size_t k = 0; k < got.size(); k++) EXPECT_TRUE(got[k].data == sentBy[i][k]) << "agent " << i << " frame " << k;
    EXPECT_EQ(agentConn[i]->remoteAddr(), peer[i]->localAddr());
    PacketBatch reply;
    reply.add(agentConn[i]->remoteAddr(), pattern(uint32_t(50000 + i), 64 + i));
    agentConn[i]->asyncSend(std::move(reply), nullptr);
  }
  for (int i = 0; i < kAgents; i++) {
    ASSERT_EQ(peerRx[i]->waitFor(1), 1u) << "peer " << i;
    auto got = peerRx[i]->take();
    EXPECT_TRUE(got[0].data == pattern(uint32_t(50000 + i), 64 + i)) << "peer " << i;
  }
  for (auto& c : agentConn) c->close();
  for (auto& c : peer) c->close();
  mux->close();
}

// A first frame that cannot be routed closes the connection and is counted by its reason; an
// unregistered agent is unknown from then on.
TEST(TCPMuxTest, UnroutableFirstFramesAreRefused) {
  IO io;
  auto mux = listenMux(io);
  ASSERT_TRUE(mux);
  ASSERT_FALSE(mux->registerAgent("known", io.ex(), [](auto) {}));
  ASSERT_FALSE(mux->registerAgent("gone", io.ex(), [](auto) {}));
  mux->unregisterAgent("gone");
  auto noUsername = stun::Builder(stun::kBinding, stun::Class::Request, stun::newTransactionID()).addFingerprint().take();
  auto indication = stun::Builder(stun::kBinding, stun::Class::Indication, stun::newTransactionID())
                        .addUsername("known:x")
                        .addFingerprint()
                        .take();
  struct Case {
    const char* name;
    std::vector<uint8_t> first;
    uint64_t TCPMux::Counters::*counter;
  };
  const Case cases[] = {
      {"unknown ufrag", bindingRequest("stranger:x"), &TCPMux::Counters::unknownUfrag},
      {"unregistered ufrag", bindingRequest("gone:x"), &TCPMux::Counters::unknownUfrag},
      {"not STUN", pattern(1, 120), &TCPMux::Counters::notStun},
      {"zero-length frame", {}, &TCPMux::Counters::notStun},
      {"STUN without USERNAME", noUsername, &TCPMux::Counters::notStun},
      {"not a request", indication, &TCPMux::Counters::notStun},
      {"frame too large for a request", pattern(2, 5000), &TCPMux::Counters::notStun},
  };
  Raw raw;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    uint64_t before = mux->counters().*tc.counter;
    auto s = raw.connect(mux->localAddr());
    boost::asio::write(s, boost::asio::buffer(framed({tc.first})));
    EXPECT_TRUE(Raw::waitEnd(s, 3s)) << "connection not closed";
    waitCounter(mux, tc.counter, before + 1);
    EXPECT_EQ(mux->counters().*tc.counter, before + 1);
  }
  EXPECT_EQ(mux->counters().handed, 0u);
  EXPECT_EQ(mux->pending(), 0u);
}

// A connection whose first frame does not come in time is closed, even with part of it sent;
// beyond maxPending waiting connections, new ones are closed at once.
TEST(TCPMuxTest, SlowFirstFrameAndPendingCap) {
  IO io;
  TCPMuxOptions opts;
  opts.firstFrameTimeout = 200ms;
  opts.maxPending = 2;
  auto mux = listenMux(io, opts);
  ASSERT_TRUE(mux);
  Raw raw;
  auto silent = raw.connect(mux->localAddr());
  auto partial = raw.connect(mux->localAddr());
  auto req = framed({bindingRequest("a:b")});
  boost::asio::write(partial, boost::asio::buffer(req.data(), 10));
  waitCounter(mux, &TCPMux::Counters::accepted, 2);
  for (int i = 0; i < 100 && mux->pending() < 2; i++) std::this_thread::sleep_for(2ms);
  auto over = raw.connect(mux->localAddr());
  EXPECT_TRUE(Raw::waitEnd(over, 2s)) << "connection over the cap not closed";
  EXPECT_EQ(mux->counters().overPending, 1u);

  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Raw::waitEnd(silent, 3s));
  EXPECT_TRUE(Raw::waitEnd(partial, 3s));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 2s);
  waitCounter(mux, &TCPMux::Counters::timedOut, 2);
  EXPECT_EQ(mux->counters().timedOut, 2u);
  EXPECT_EQ(mux->pending(), 0u);
}

// Dropping the mux stops listening and closes the connections still waiting for a first
// frame; connections already handed over live on.
TEST(TCPMuxTest, DroppedMuxClosesWaitingConnections) {
  IO io;
  auto mux = listenMux(io);
  ASSERT_TRUE(mux);
  std::promise<std::shared_ptr<TCPPacketConn>> handed;
  ASSERT_FALSE(mux->registerAgent("kept", io.ex(), [&](auto c) { handed.set_value(c); }));
  Raw raw;
  auto kept = raw.connect(mux->localAddr());
  boost::asio::write(kept, boost::asio::buffer(framed({bindingRequest("kept:x")})));
  auto f = handed.get_future();
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  auto conn = f.get();
  auto waiting = raw.connect(mux->localAddr());
  for (int i = 0; i < 200 && mux->pending() < 1; i++) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(mux->pending(), 1u);
  Endpoint at = mux->localAddr();
  mux.reset();
  EXPECT_TRUE(Raw::waitEnd(waiting, 3s));
  boost::system::error_code ec;
  for (int i = 0; i < 100; i++) {  // the listening socket closes on the mux's strand
    tcp::socket probe(raw.ctx);
    probe.connect(tcp::endpoint(at.address(), at.port()), ec);
    if (ec) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(ec) << "still listening";

  auto rx = Collector::start(conn);
  boost::asio::write(kept, boost::asio::buffer(framed({pattern(9, 30)})));
  ASSERT_EQ(rx->waitFor(2), 2u);
  EXPECT_TRUE(rx->take()[1].data == pattern(9, 30));
}

// A port in use fails with an error naming the address; a refused active connection fails too.
TEST(TCPMuxTest, PortInUseAndRefusedDial) {
  IO io;
  tcp::acceptor holder(io.ioc, tcp::endpoint(kLoopback, 0));
  uint16_t port = holder.local_endpoint().port();
  std::shared_ptr<TCPMux> mux;
  vc::Error err = TCPMux::listen(io.ex(), tcp::endpoint(kLoopback, port), {}, mux);
  ASSERT_TRUE(err);
  EXPECT_FALSE(mux);
  EXPECT_NE(err.message().find("listen tcp 127.0.0.1:" + std::to_string(port) + ": "), std::string::npos)
      << err.message();
  EXPECT_NE(err.message().find("in use"), std::string::npos) << err.message();

  holder.close();
  std::promise<vc::Error> done;
  TCPPacketConn::connect(io.ex(), Endpoint(kLoopback, port), 2s, io.ex(), {},
                         [&](vc::Error e, std::shared_ptr<TCPPacketConn> c) {
                           EXPECT_FALSE(c);
                           done.set_value(e);
                         });
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  auto dialErr = f.get();
  EXPECT_NE(dialErr.message().find("dial tcp 127.0.0.1:"), std::string::npos) << dialErr.message();
}

// close() frees the port before it returns, whether or not the listener's loop runs: here
// its io_context never runs, so nothing left for the loop to do could free it.
TEST(TCPMuxTest, CloseFreesThePortAtOnce) {
  boost::asio::io_context idle;
  std::shared_ptr<TCPMux> first;
  ASSERT_FALSE(TCPMux::listen(idle.get_executor(), tcp::endpoint(kLoopback, 0), {}, first));
  uint16_t port = first->port();
  first->close();
  std::shared_ptr<TCPMux> second;
  vc::Error err = TCPMux::listen(idle.get_executor(), tcp::endpoint(kLoopback, port), {}, second);
  EXPECT_FALSE(err) << err.message();
  if (second) second->close();
}

// An active connection that gets no answer fails after its time-out: the listener's accept
// queue is full, so the kernel drops the connection's SYN.
TEST(TCPPacketConnTest, DialTimesOut) {
  IO io;
  tcp::acceptor full(io.ioc);
  full.open(tcp::v4());
  full.bind(tcp::endpoint(kLoopback, 0));
  full.listen(0);  // never accepted from
  Endpoint at(kLoopback, full.local_endpoint().port());
  for (int i = 0; i < 3; i++) TCPPacketConn::connect(io.ex(), at, 5s, io.ex(), {}, [](vc::Error, auto) {});
  std::this_thread::sleep_for(100ms);
  std::promise<vc::Error> done;
  auto start = std::chrono::steady_clock::now();
  TCPPacketConn::connect(io.ex(), at, 300ms, io.ex(), {}, [&](vc::Error e, auto) { done.set_value(e); });
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  auto err = f.get();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(err.message().find("i/o timeout"), std::string::npos) << err.message();
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
}

// A listener on the unspecified IPv6 address takes IPv4 connections too, and the agent sees the
// peer's plain IPv4 address.
TEST(TCPMuxTest, DualStackListener) {
  IO io;
  std::shared_ptr<TCPMux> mux;
  ASSERT_FALSE(TCPMux::listen(io.ex(), tcp::endpoint(tcp::v6(), 0), {}, mux));
  std::promise<std::shared_ptr<TCPPacketConn>> handed;
  ASSERT_FALSE(mux->registerAgent("v4", io.ex(), [&](auto c) { handed.set_value(c); }));
  auto peer = dial(io, Endpoint(kLoopback, mux->port()));
  ASSERT_TRUE(peer);
  PacketBatch b;
  b.add(Endpoint(), bindingRequest("v4:x"));
  peer->asyncSend(std::move(b), nullptr);
  auto f = handed.get_future();
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  auto c = f.get();
  EXPECT_EQ(c->remoteAddr(), peer->localAddr());
  EXPECT_TRUE(c->remoteAddr().address().is_v4());
}

}  // namespace
