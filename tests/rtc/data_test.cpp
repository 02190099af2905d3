// Data over channels between two of our peer connections on loopback: bulk transfer,
// close from either side, deadlines, ICE restart while data flows.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio.hpp>

#include "rtc/ice/net.h"
#include "tests/rtc/pair.h"

namespace vc::rtc::test {
namespace {

namespace asio = boost::asio;

struct Hash {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  Hash() { EVP_DigestInit_ex(c, EVP_sha256(), nullptr); }
  ~Hash() { EVP_MD_CTX_free(c); }
  void add(const uint8_t* p, size_t n) { EVP_DigestUpdate(c, p, n); }
  std::string done() {
    unsigned char d[32];
    unsigned n = 0;
    EVP_DigestFinal_ex(c, d, &n);
    return std::string((char*)d, n);
  }
};

// Deterministic pseudo-random bytes per channel.
void fill(std::vector<uint8_t>& b, uint64_t& s) {
  for (auto& x : b) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    x = uint8_t(s >> 56);
  }
}

struct Transfer {
  std::string sent, received;
  uint64_t bytesRead = 0;
  Error writeErr, readErr;
};

// Writes total bytes in messages of up to 16 KiB on w, reads them on r, both hashed; the
// writer closes its channel at the end and the reader runs until end of stream.
void runTransfers(std::vector<std::pair<std::shared_ptr<DataChannel>, std::shared_ptr<DataChannel>>> chans,
                  uint64_t total, std::vector<Transfer>& out, std::function<void(uint64_t)> progress = {}) {
  asio::io_context io;
  out.assign(chans.size(), {});
  std::atomic<uint64_t> moved{0};
  for (size_t i = 0; i < chans.size(); i++) {
    auto w = chans[i].first;
    auto r = chans[i].second;
    Transfer* t = &out[i];
    asio::co_spawn(io, [w, t, total, i]() -> awaitable<void> {
      Hash h;
      uint64_t seed = i + 1;
      std::vector<uint8_t> buf(16384);
      uint64_t left = total;
      while (left > 0) {
        size_t n = std::min<uint64_t>(left, buf.size() - (left % 7));
        buf.resize(n);
        fill(buf, seed);
        if (Error e = co_await w->write(buf)) {
          t->writeErr = e;
          break;
        }
        h.add(buf.data(), n);
        left -= n;
        buf.resize(16384);
      }
      t->sent = h.done();
      w->close();
    }, asio::detached);
    asio::co_spawn(io, [r, t, &moved, progress]() -> awaitable<void> {
      Hash h;
      std::vector<uint8_t> buf(65536);
      for (;;) {
        auto res = co_await r->read(buf);
        if (res.err) {
          if (!is(res.err, errEOF())) t->readErr = res.err;
          break;
        }
        h.add(buf.data(), res.n);
        t->bytesRead += res.n;
        uint64_t m = moved += res.n;
        if (progress) progress(m);
      }
      t->received = h.done();
    }, asio::detached);
  }
  std::thread th([&] { io.run(); });
  io.run();
  th.join();
}

TEST(Data, FourChannelsHundredMegabytesEachByteExact) {
  PeerPair p;
  ASSERT_TRUE(p.negotiate());
  ASSERT_TRUE(p.connected());
  std::vector<std::pair<std::shared_ptr<DataChannel>, std::shared_ptr<DataChannel>>> chans;
  int nch = getenv("NCH") ? atoi(getenv("NCH")) : 4;
  for (int i = 0; i < nch; i++) {
    auto c = p.openChannel("stream-" + std::to_string(i));
    ASSERT_TRUE(c.first && c.second);
    // Two from each side.
    if (i % 2 && !getenv("ONEDIR")) std::swap(c.first, c.second);
    chans.push_back(c);
  }
  std::vector<Transfer> out;
  const uint64_t total = 100ull << 20;
  runTransfers(chans, total, out);
  for (auto& t : out) {
    EXPECT_FALSE(t.writeErr) << t.writeErr.message();
    EXPECT_FALSE(t.readErr) << t.readErr.message();
    EXPECT_EQ(t.bytesRead, total);
    EXPECT_EQ(t.sent, t.received);
  }
}

// The machine's sockets, noting the size of every datagram sent on them.
class SizedConn final : public ice::PacketConn {
 public:
  SizedConn(std::shared_ptr<ice::PacketConn> in, std::shared_ptr<std::atomic<size_t>> largest,
            std::shared_ptr<std::atomic<uint64_t>> over)
      : in_(std::move(in)), largest_(std::move(largest)), over_(std::move(over)) {}
  ice::Endpoint localAddr() const override { return in_->localAddr(); }
  boost::asio::any_io_executor executor() const override { return in_->executor(); }
  void asyncReceive(ice::PacketBatch b, ice::ReceiveHandler h) override { in_->asyncReceive(std::move(b), std::move(h)); }
  void asyncSend(ice::PacketBatch b, ice::SendHandler h) override {
    for (size_t i = 0; i < b.size(); i++) {
      size_t n = b.data(i).size();
      if (n > 1200) (*over_)++;
      for (size_t l = *largest_; n > l && !largest_->compare_exchange_weak(l, n);) {
      }
    }
    in_->asyncSend(std::move(b), std::move(h));
  }
  void close() override { in_->close(); }

 private:
  std::shared_ptr<ice::PacketConn> in_;
  std::shared_ptr<std::atomic<size_t>> largest_;
  std::shared_ptr<std::atomic<uint64_t>> over_;
};

class SizedNet final : public ice::Net {
 public:
  std::vector<boost::asio::ip::address> localAddresses() override { return sys_->localAddresses(); }
  Error listenUDP(const ice::Endpoint& local, boost::asio::any_io_executor ex,
                  std::shared_ptr<ice::PacketConn>& out) override {
    std::shared_ptr<ice::PacketConn> c;
    if (Error e = sys_->listenUDP(local, ex, c)) return e;
    out = std::make_shared<SizedConn>(c, largest, over);
    return {};
  }
  std::shared_ptr<std::atomic<size_t>> largest = std::make_shared<std::atomic<size_t>>(0);
  std::shared_ptr<std::atomic<uint64_t>> over = std::make_shared<std::atomic<uint64_t>>(0);

 private:
  std::shared_ptr<ice::Net> sys_ = ice::systemNet(ice::UDPOptions{});
};

// Where the path's datagram size is unknown (a network other than the machine's loopback),
// each DTLS record with its SCTP packet fills the 1,200 bytes of UDP payload every WebRTC path
// carries, and never goes over them.
TEST(Data, RecordsFillTheUsualDatagramAndNeverExceedIt) {
  auto net = std::make_shared<SizedNet>();
  Settings st = loopbackSettings();
  st.net = net;
  PeerPair p(st, st);
  ASSERT_TRUE(p.negotiate());
  ASSERT_TRUE(p.connected());
  auto c = p.openChannel("sized");
  ASSERT_TRUE(c.first && c.second);
  std::vector<Transfer> out;
  const uint64_t total = 8ull << 20;
  runTransfers({c}, total, out);
  EXPECT_FALSE(out[0].writeErr) << out[0].writeErr.message();
  EXPECT_EQ(out[0].bytesRead, total);
  EXPECT_EQ(out[0].sent, out[0].received);
  EXPECT_EQ(net->over->load(), 0u);
  // Within the last DATA fragment's 4-byte alignment of the limit (ours negotiate AES-GCM).
  EXPECT_GE(net->largest->load(), 1197u);
  EXPECT_LE(net->largest->load(), 1200u);
}

TEST(Data, CloseFromEitherSideEndsTheOtherWithEOF) {
  PeerPair p;
  ASSERT_TRUE(p.negotiate());
  ASSERT_TRUE(p.connected());
  for (int closer = 0; closer < 2; closer++) {
    auto [x, y] = p.openChannel("c" + std::to_string(closer));
    ASSERT_TRUE(x && y);
    auto& c = closer ? y : x;
    auto& o = closer ? x : y;
    std::string msg = "last words";
    ASSERT_FALSE(c->writeBlocking(std::span<const uint8_t>((const uint8_t*)msg.data(), msg.size())));
    c->close();
    std::vector<uint8_t> buf(100);
    auto r = o->readBlocking(buf);  // the message written before close still arrives
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(std::string((char*)buf.data(), r.n), msg);
    r = o->readBlocking(buf);
    EXPECT_TRUE(is(r.err, errEOF())) << r.err.message();
    EXPECT_TRUE(waitFor([&] { return o->readyState() == DataChannelState::Closed; }));
    EXPECT_TRUE(waitFor([&] { return c->readyState() == DataChannelState::Closed; }));
    // Writes on either end now fail; reads on the closer fail as closed.
    EXPECT_TRUE(o->writeBlocking(buf));
    EXPECT_TRUE(is(c->readBlocking(buf).err, errClosedPipe()));
  }
  // Stream ids are reused after both directions were reset.
  auto [x2, y2] = p.openChannel("again");
  ASSERT_TRUE(x2 && y2);
  EXPECT_EQ(*x2->id(), 1);
}

// The peer closes first, the stream id is reused by a new channel, and only then does the
// application close its end of the old channel: that late close must not reset the stream
// under the new channel.
TEST(Data, LateCloseOfAPeerClosedChannelLeavesItsReusedIdAlone) {
  PeerPair p;
  ASSERT_TRUE(p.negotiate());
  ASSERT_TRUE(p.connected());
  auto [x, y] = p.openChannel("first");
  ASSERT_TRUE(x && y);
  y->close();
  ASSERT_TRUE(waitFor([&] { return x->readyState() == DataChannelState::Closed; }));
  auto [x2, y2] = p.openChannel("second");
  ASSERT_TRUE(x2 && y2);
  ASSERT_EQ(x2->id(), x->id()) << "the freed id is taken again";
  x->close();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(x2->readyState(), DataChannelState::Open);
  EXPECT_EQ(y2->readyState(), DataChannelState::Open);
  std::string ping = "ping", pong = "pong";
  std::vector<uint8_t> buf(16);
  ASSERT_FALSE(x2->writeBlocking(std::span<const uint8_t>((const uint8_t*)ping.data(), ping.size())));
  auto r = y2->readBlocking(buf);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(std::string((char*)buf.data(), r.n), ping);
  ASSERT_FALSE(y2->writeBlocking(std::span<const uint8_t>((const uint8_t*)pong.data(), pong.size())));
  r = x2->readBlocking(buf);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(std::string((char*)buf.data(), r.n), pong);
}

// A channel created while the association's send buffer is full still opens once there is room.
TEST(Data, OpenDuringAFullSendBufferStillOpens) {
  Settings st = loopbackSettings();
  st.blockingWrites = false;
  // The receiver holds at most 64 KiB of unread data, so with nobody reading its window
  // really closes. With the default 8 MiB it stays open long after the sender's 2 MiB
  // buffer first refuses a write: the refusals are then only the writer outrunning the
  // network, and a writer slowed by a busy machine (single bytes last) never sees one.
  Settings sb = st;
  sb.receiveBudget = 64 * 1024;
  PeerPair p(st, sb);
  ASSERT_TRUE(p.negotiate());
  ASSERT_TRUE(p.connected());
  auto [x, y] = p.openChannel("bulk");
  ASSERT_TRUE(x && y);
  // Nobody reads y: the receive window closes and x's writes end up refused, down to
  // single bytes, so that there is no room left even for a small open message.
  size_t written = 0;
  bool full = false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (size_t size : {16384, 1024, 64, 1}) {
    std::vector<uint8_t> chunk(size, 0x5a);
    full = false;
    for (int i = 0; i < 100000 && std::chrono::steady_clock::now() < until; i++) {
      Error e = x->writeBlocking(chunk);
      if (is(e, errBufferFull())) {
        full = true;
        break;
      }
      ASSERT_FALSE(e) << e.message();
      written += chunk.size();
    }
    ASSERT_TRUE(full) << "the send buffer never filled (" << written << " bytes written)";
  }
  auto [late, err] = p.a.pc->createDataChannel("late");
  ASSERT_FALSE(err) << err.message();
  // Now drain y; the late channel opens when the buffer has room again.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::vector<uint8_t> buf(65536);
    size_t got = 0;
    while (!stop && got < written) {
      y->setReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
      auto r = y->readBlocking(buf);
      if (!r.err) got += r.n;
      else if (!r.err.timeout()) break;
    }
  });
  bool opened = waitFor([&] { return late->readyState() == DataChannelState::Open; }, std::chrono::seconds(20));
  stop = true;
  reader.join();
  EXPECT_TRUE(opened) << "the open sent into a full buffer was lost";
}

TEST(Data, DeadlinesAndCloseWakePendingOperations) {
  PeerPair p;
  ASSERT_TRUE(p.negotiate());
  ASSERT_TRUE(p.connected());
  auto [x, y] = p.openChannel("d");
  ASSERT_TRUE(x && y);
  asio::io_context io;
  Error readErr, closedErr;
  std::chrono::steady_clock::duration took{};
  y->setReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  asio::co_spawn(io, [&]() -> awaitable<void> {
    std::vector<uint8_t> buf(10);
    auto t0 = std::chrono::steady_clock::now();
    auto r = co_await y->read(buf);
    took = std::chrono::steady_clock::now() - t0;
    readErr = r.err;
    y->setReadDeadline(std::nullopt);
    // A pending read ends at once when the channel is closed locally.
    auto r2 = co_await x->read(buf);
    closedErr = r2.err;
  }, asio::detached);
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    x->close();
  });
  io.run();
  closer.join();
  EXPECT_TRUE(readErr.timeout());
  EXPECT_TRUE(is(readErr, errDeadline()));
  EXPECT_GE(took, std::chrono::milliseconds(150));
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_TRUE(is(closedErr, errClosedPipe())) << closedErr.message();

  // A passed write deadline: the write fails with a time-out.
  auto [x2, y2] = p.openChannel("d2");
  ASSERT_TRUE(x2 && y2);
  y2->setWriteDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
  Error we = y2->writeBlocking(std::vector<uint8_t>(10));
  EXPECT_TRUE(we.timeout()) << we.message();
}

TEST(Data, PeerConnectionCloseEndsChannelsOnBothSides) {
  PeerPair p;
  ASSERT_TRUE(p.negotiate());
  ASSERT_TRUE(p.connected());
  auto [x, y] = p.openChannel("z");
  ASSERT_TRUE(x && y);
  p.a.pc->close();
  std::vector<uint8_t> buf(10);
  auto r = y->readBlocking(buf);
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.message().find("User Initiated Abort"), std::string::npos) << r.err.message();
  EXPECT_TRUE(is(x->readBlocking(buf).err, errEOF()));
  EXPECT_EQ(p.a.last(), IceConnectionState::Closed);
}

TEST(Data, IceRestartWhileDataFlowsLosesNothing) {
  PeerPair p;
  ASSERT_TRUE(p.negotiate());
  ASSERT_TRUE(p.connected());
  auto c = p.openChannel("r");
  ASSERT_TRUE(c.first && c.second);
  int gathered = p.a.gatheringDone.load();
  std::atomic<bool> restarted{false};
  std::vector<Transfer> out;
  const uint64_t total = 40ull << 20;
  std::thread restarter;
  runTransfers({c}, total, out, [&](uint64_t moved) {
    if (moved > total / 4 && !restarted.exchange(true)) {
      restarter = std::thread([&] { EXPECT_TRUE(p.negotiate(OfferOptions{true})); });
    }
  });
  if (restarter.joinable()) restarter.join();
  ASSERT_TRUE(restarted.load());
  EXPECT_FALSE(out[0].writeErr) << out[0].writeErr.message();
  EXPECT_FALSE(out[0].readErr) << out[0].readErr.message();
  EXPECT_EQ(out[0].bytesRead, total);
  EXPECT_EQ(out[0].sent, out[0].received);
  // The restart reported candidates again and a second end of gathering.
  EXPECT_TRUE(waitFor([&] { return p.a.gatheringDone.load() > gathered; }));
  EXPECT_TRUE(waitFor([&] { return p.a.pc->iceConnectionState() == IceConnectionState::Connected; }));
}

}  // namespace
}  // namespace vc::rtc::test
