// Not a test: prints loopback throughput of 1,200-byte datagrams framed on one TCP connection
// (TCPPacketConn both ends, batches of 32, read-ahead of 8 and of 64 frames) next to a plain TCP stream of the same bytes written
// and read in 64 KiB blocks, in one run.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "rtc/ice/tcp_conn.h"
#include "tests/rtc/ice/io_fixture.h"

using namespace icetest;
using tcp = boost::asio::ip::tcp;
using vc::rtc::ice::TCPPacketConn;

namespace {

constexpr size_t kDatagram = 1200;
constexpr size_t kBatch = 32;
constexpr size_t kWindow = 8;  // batches in flight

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

double plain(size_t total) {
  boost::asio::io_context ctx;
  auto [a, b] = connected(ctx, ctx);
  auto start = std::chrono::steady_clock::now();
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
  std::function<void(vc::Error, PacketBatch)> onRx = [&](vc::Error err, PacketBatch batch) {
    std::lock_guard lk(mu);
    if (err) {
      failed = true;
      cv.notify_all();
      return;
    }
    got += batch.bytes();
    cv.notify_all();
    if (got < total) rx->asyncReceive(std::move(batch), onRx);
  };
  auto start = std::chrono::steady_clock::now();
  rx->asyncReceive(PacketBatch(), onRx);
  std::vector<uint8_t> d(kDatagram, 7);
  for (size_t sent = 0; sent < total; sent += kBatch * kDatagram) {
    std::unique_lock lk(mu);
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
  cv.wait_for(lk, 30s, [&] { return got >= total || failed; });
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  bool ok = got >= total;
  lk.unlock();
  tx->close();
  rx->close();
  return ok ? double(total) / secs : 0;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mb = argc > 1 ? size_t(std::atoi(argv[1])) : 200;
  size_t total = mb * 1000 * 1000 / (kBatch * kDatagram) * (kBatch * kDatagram);
  IO io(2);
  for (int round = 0; round < 3; round++) {
    double f8 = framed(io, total, 8);
    double f64 = framed(io, total, 64);
    double p = plain(total);
    std::printf("round %d: %zu-byte datagrams framed, read-ahead 8: %.0f MB/s, read-ahead 64: %.0f MB/s; "
                "plain TCP stream %.0f MB/s; ratios %.2f %.2f\n",
                round, kDatagram, f8 / 1e6, f64 / 1e6, p / 1e6, p > 0 ? f8 / p : 0.0, p > 0 ? f64 / p : 0.0);
  }
}
