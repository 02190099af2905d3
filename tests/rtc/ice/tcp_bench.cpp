// Not a test: prints loopback throughput of 1,200-byte datagrams framed on one TCP connection
// (TCPPacketConn both ends, batches of 32, read-ahead of 8 and of 64 frames) next to a plain TCP stream of the same bytes written
// and read in 64 KiB blocks, in one run; before that, the memory that 200 idle connections handed
// out by one TCPMux cost (both ends in this process).
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "rtc/ice/stun.h"
#include "rtc/ice/tcp_conn.h"
#include "tests/rtc/ice/io_fixture.h"

using namespace icetest;
using tcp = boost::asio::ip::tcp;
using vc::rtc::ice::TCPPacketConn;

namespace {

// Payload bytes per datagram; one send batch holds kBatch of them, so 32 × 1200 = 38,400 bytes.
constexpr size_t kDatagram = 1200;
constexpr size_t kBatch = 32;
// At most 8 × 38,400 = 307,200 bytes are handed to the sending connection and not yet completed.
constexpr size_t kWindow = 8;  // batches in flight

// The client's blocking connect returns before accept runs, because the kernel finishes the
// handshake into the listener's backlog; port 0 picks a free port.
std::pair<tcp::socket, tcp::socket> connected(boost::asio::io_context& a, boost::asio::io_context& b) {
  tcp::acceptor acc(a, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(b);
  client.connect(acc.local_endpoint());
  tcp::socket server(a);
  acc.accept(server);
  client.set_option(tcp::no_delay(true));
  server.set_option(tcp::no_delay(true));
  return {std::move(client), std::move(server)};
}

// Blocking reads and writes on an io_context that never runs: one thread reads until it has at
// least total bytes or an error, while this thread writes 64 KiB blocks.
double plain(size_t total) {
  boost::asio::io_context ctx;
  auto [a, b] = connected(ctx, ctx);
  auto start = std::chrono::steady_clock::now();
  // The structured binding b is captured through a named reference, since C++17 lambdas cannot
  // capture structured bindings directly.
  std::thread reader([&, &b = b] {
    std::vector<uint8_t> buf(65536);
    size_t got = 0;
    boost::system::error_code ec;
    while (got < total && !ec) got += b.read_some(boost::asio::buffer(buf), ec);
  });
  std::vector<uint8_t> block(65536, 7);
  for (size_t sent = 0; sent < total; sent += block.size()) boost::asio::write(a, boost::asio::buffer(block));
  reader.join();
  return double(total) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Returns bytes per second, or 0 if the receiver did not get total bytes; mu guards got, inFlight
// and failed, which the sender and both completion handlers share.
double framed(IO& io, size_t total, size_t readFrames) {
  vc::rtc::ice::TCPConnOptions opts;
  opts.readFrames = readFrames;
  auto [a, b] = connected(io.ioc, io.ioc);
  auto tx = TCPPacketConn::create(std::move(a), io.ex(), opts);
  auto rx = TCPPacketConn::create(std::move(b), io.ex(), opts);
  std::mutex mu;
  std::condition_variable cv;
  size_t got = 0, inFlight = 0;
  bool failed = false;
  // A std::function so the handler can name itself when it starts the next receive.
  std::function<void(vc::Error, PacketBatch)> onRx = [&](vc::Error err, PacketBatch batch) {
    std::lock_guard lk(mu);
    if (err) {
      failed = true;
      cv.notify_all();
      return;
    }
    got += batch.bytes();
    cv.notify_all();
    // Once got reaches total, no further receive is started.
    if (got < total) rx->asyncReceive(std::move(batch), onRx);
  };
  auto start = std::chrono::steady_clock::now();
  rx->asyncReceive(PacketBatch(), onRx);
  std::vector<uint8_t> d(kDatagram, 7);
  for (size_t sent = 0; sent < total; sent += kBatch * kDatagram) {
    std::unique_lock lk(mu);
    // Waits up to 10 s for a free slot in the window; a time-out or a receive error stops sending,
    // and the shortfall is reported below.
    if (!cv.wait_for(lk, 10s, [&] { return inFlight < kWindow || failed; }) || failed) break;
    inFlight++;
    lk.unlock();
    PacketBatch batch;
    for (size_t i = 0; i < kBatch; i++) batch.add(Endpoint(), d);
    tx->asyncSend(std::move(batch), [&](vc::Error, size_t) {
      std::lock_guard lk(mu);
      inFlight--;
      cv.notify_all();
    });
  }
  std::unique_lock lk(mu);
  // Only the receive wait is timed, so secs ends when the last byte arrives or the wait gives up.
  cv.wait_for(lk, 30s, [&] { return got >= total || failed; });
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The handlers refer to this frame: let the last send completions run before it goes.
  cv.wait_for(lk, 10s, [&] { return inFlight == 0; });
  bool ok = got >= total;
  if (!ok) {
    std::printf("framed run stopped at %zu of %zu bytes (%s, %zu sends in flight): %s\n", got, total,
                failed ? "receive failed" : "timed out", inFlight, rx->closeReason().message().c_str());
  }
  lk.unlock();
  tx->close();
  rx->close();
  return ok ? double(total) / secs : 0;
}

// The second field of statm is the resident page count; ×4 assumes 4 KiB pages, and an unreadable
// file gives 0.
long rssKiB() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * 4;
}

// Agent i registers ufrag "a<i>"; peer i dials the mux and sends a STUN Binding request with
// username "a<i>:p", which routes that connection to agent i.
void idleConnections(IO& io, int n) {
  std::shared_ptr<vc::rtc::ice::TCPMux> mux;
  vc::Error err = vc::rtc::ice::TCPMux::listen(io.ex(), tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0),
                                               {}, mux);
  if (err) {
    std::printf("listen: %s\n", err.message().c_str());
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<TCPPacketConn>> agents, peers;
  for (int i = 0; i < n; i++) {
    mux->registerAgent("a" + std::to_string(i), io.ex(), [&](std::shared_ptr<TCPPacketConn> c) {
      std::lock_guard lk(mu);
      agents.push_back(std::move(c));
      cv.notify_all();
    });
  }
  // Measured after registration, so only the connections themselves count.
  long before = rssKiB();
  for (int i = 0; i < n; i++) {
    // i is captured by value because the loop variable changes before the handler runs.
    TCPPacketConn::connect(io.ex(), mux->localAddr(), 5s, io.ex(), {}, [&, i](vc::Error err, auto c) {
      if (err) return;
      PacketBatch b;
      b.add(Endpoint(), vc::rtc::ice::stun::Builder(vc::rtc::ice::stun::kBinding, vc::rtc::ice::stun::Class::Request,
                                                     vc::rtc::ice::stun::newTransactionID())
                            .addUsername("a" + std::to_string(i) + ":p")
                            .addFingerprint()
                            .take());
      c->asyncSend(std::move(b), nullptr);
      std::lock_guard lk(mu);
      peers.push_back(std::move(c));
      cv.notify_all();
    });
  }
  std::unique_lock lk(mu);
  // After 20 s the measurement goes ahead with however many connections arrived.
  cv.wait_for(lk, 20s, [&] { return int(agents.size()) == n && int(peers.size()) == n; });
  lk.unlock();
  std::this_thread::sleep_for(200ms);
  long after = rssKiB();
  // Both ends live in this process, so the growth is split over 2 × agents; e.g. +8,000 KiB over
  // 200 agents gives 20.0 KiB per end.
  std::printf("%zu idle connections (both ends in this process): RSS %+ld KiB, %.1f KiB per end\n", agents.size(),
              after - before, agents.empty() ? 0.0 : double(after - before) / double(2 * agents.size()));
  // Holding the lock keeps late handlers from pushing into the vectors while they are iterated.
  lk.lock();
  for (auto& c : agents) c->close();
  for (auto& c : peers) c->close();
}

}  // namespace

int main(int argc, char** argv) {
  // The argument is in millions of bytes, defaulting to 200.
  size_t mb = argc > 1 ? size_t(std::atoi(argv[1])) : 200;
  // Rounded down to whole batches: 200,000,000 / 38,400 = 5,208 batches, so 199,987,200 bytes.
  size_t total = mb * 1000 * 1000 / (kBatch * kDatagram) * (kBatch * kDatagram);
  IO io(2);
  idleConnections(io, 200);  // first, on a fresh heap
  for (int round = 0; round < 3; round++) {
    double f8 = framed(io, total, 8);
    double f64 = framed(io, total, 64);
    double p = plain(total);
    // Ratios are framed throughput over plain; a zero plain result prints 0.
    std::printf("round %d: %zu-byte datagrams framed, read-ahead 8: %.0f MB/s, read-ahead 64: %.0f MB/s; "
                "plain TCP stream %.0f MB/s; ratios %.2f %.2f\n",
                round, kDatagram, f8 / 1e6, f64 / 1e6, p / 1e6, p > 0 ? f8 / p : 0.0, p > 0 ? f64 / p : 0.0);
  }
}
