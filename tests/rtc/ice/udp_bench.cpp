// Loopback datagram throughput, side by side in one run: one datagram per system call
// (sendto/recvfrom) against UDPConn's batches (sendmmsg/recvmmsg), with and without GSO/GRO.
// Prints figures and ratios; never fails on speed.
//
//   rtc_ice_udp_bench [datagrams per round, default 200000] [rounds, default 3]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "rtc/ice/udp_conn.h"
#include "tests/rtc/ice/io_fixture.h"

using namespace icetest;
using vc::rtc::ice::UDPConn;
using vc::rtc::ice::UDPOptions;

namespace {

// Each datagram carries 1200 bytes, and each mode reports received datagrams times this size over
// elapsed seconds, so lost datagrams lower the figure instead of inflating it.
constexpr size_t kSize = 1200;
constexpr size_t kWindow = 1024;  // datagrams in flight at most, so that loopback never drops

// Converts a steady_clock span to fractional seconds for the bytes-per-second division.
double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One datagram per call, blocking sockets, a thread each side.
double plain(size_t count) {
  // The receiver binds to loopback port 0, and getsockname below writes the chosen port back into
  // the same sockaddr, which then serves as the sendto destination.
  int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
  int buf = 4 << 20;
  setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  setsockopt(tx, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  // A 200 ms receive timeout lets recv return with an error, so the reader can count idle waits
  // instead of blocking forever when datagrams go missing.
  timeval tv{0, 200000};
  setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
  std::atomic<size_t> received{0};
  auto t0 = std::chrono::steady_clock::now();
  std::thread reader([&] {
    char b[2048];
    int idle = 0;
    // The reader stops once every datagram arrived or after 10 timeouts in a row (about 2 s of
    // silence); any datagram resets the idle count.
    while (received.load() < count && idle < 10) {
      ssize_t n = recv(rx, b, sizeof b, 0);
      if (n < 0) {
        idle++;
        continue;
      }
      idle = 0;
      received++;
    }
  });
  std::vector<uint8_t> d = pattern(1, kSize);
  for (size_t i = 0; i < count; i++) {
    // The sender holds back while kWindow datagrams are still unreceived; the spin cap of a
    // million yields keeps a lost datagram from stalling the send loop, which then sends anyway.
    for (int spin = 0; i - received.load() >= kWindow && spin < 1000000; spin++) std::this_thread::yield();
    sendto(tx, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  reader.join();
  double el = seconds(std::chrono::steady_clock::now() - t0);
  close(rx);
  close(tx);
  return double(received.load()) * kSize / el;
}

// Returns bytes per second through two UDPConns on one executor thread, and writes the combined
// send and receive system call count into calls.
double batched(size_t count, bool offload, uint64_t& calls) {
  IO io(1);
  UDPOptions o;
  o.gso = o.gro = offload;
  std::shared_ptr<UDPConn> tx, rx;
  if (UDPConn::listen(io.ex(), Endpoint(boost::asio::ip::make_address("127.0.0.1"), 0), tx, o) ||
      UDPConn::listen(io.ex(), Endpoint(boost::asio::ip::make_address("127.0.0.1"), 0), rx, o)) {
    std::fprintf(stderr, "cannot open loopback sockets\n");
    std::exit(1);
  }
  std::atomic<size_t> received{0};
  // Each completed read re-arms the receive with the batch it just got back, so one read is always
  // pending; an error, such as the one close() delivers, ends the chain.
  std::function<void(vc::Error, PacketBatch)> onRead = [&](vc::Error err, PacketBatch b) {
    if (err) return;
    received += b.size();
    rx->asyncReceive(std::move(b), onRead);
  };
  rx->asyncReceive(PacketBatch(), onRead);
  std::vector<uint8_t> d = pattern(1, kSize);
  auto t0 = std::chrono::steady_clock::now();
  size_t sent = 0;
  PacketBatch batch;
  // The 50,000,000-iteration cap bounds the loop even if the receiver stops making progress.
  for (int spin = 0; sent < count && spin < 50000000; spin++) {
    // The extra 64 leaves room for the whole next batch: a batch goes out only if at most 960
    // datagrams are outstanding, so at most 1024 are ever in flight.
    if (sent - received.load() + 64 > kWindow) {
      std::this_thread::yield();
      continue;
    }
    batch.clear();
    // Batches hold 64 datagrams, the last one fewer: with 100 datagrams, one batch of 64 and then
    // one of 36.
    size_t n = std::min<size_t>(64, count - sent);
    for (size_t k = 0; k < n; k++) batch.add(rx->localAddr(), d);
    tx->asyncSend(std::move(batch), nullptr);  // sent in place when the socket takes it
    // The batch was moved into asyncSend, so it is replaced with a fresh one rather than reused
    // from its moved-from state.
    batch = PacketBatch();
    sent += n;
  }
  // Gives the last datagrams up to about 200 ms to arrive before the clock stops.
  for (int w = 0; received.load() < count && w < 200; w++) std::this_thread::sleep_for(1ms);
  double el = seconds(std::chrono::steady_clock::now() - t0);
  calls = tx->counters().sendCalls + rx->counters().recvCalls;
  tx->close();
  rx->close();
  return double(received.load()) * kSize / el;
}

}  // namespace

int main(int argc, char** argv) {
  size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::printf("loopback, %zu datagrams of %zu bytes per run, %d rounds, window %zu\n", count, kSize, rounds, kWindow);
  std::map<std::string, double> sum;
  for (int r = 0; r < rounds; r++) {
    uint64_t c1 = 0, c2 = 0;
    double p = plain(count);
    double b = batched(count, false, c1);
    double g = batched(count, true, c2);
    // Datagrams per call divides 2 × count by the calls, since each datagram is sent once and
    // received once: 200000 datagrams over 6250 calls print 64.0.
    std::printf("round %d: one per call %.0f MB/s | mmsg %.0f MB/s (%.1f datagrams per call) | mmsg+GSO/GRO %.0f MB/s "
                "(%.1f per call)\n",
                r + 1, p / 1e6, b / 1e6, 2.0 * double(count) / double(c1), g / 1e6, 2.0 * double(count) / double(c2));
    // Throughputs are summed per mode across rounds, so the final ratios compare the mean
    // throughput of each mode.
    sum["plain"] += p;
    sum["mmsg"] += b;
    sum["gso"] += g;
  }
  std::printf("ratio to one datagram per call: mmsg %.2f, mmsg+GSO/GRO %.2f\n", sum["mmsg"] / sum["plain"],
              sum["gso"] / sum["plain"]);
  return 0;
}
