// Not a test: prints the throughput of 1,200-byte datagrams from a TURN client through coturn
// on loopback to a plain UDP peer (Send indications and ChannelData, over UDP and TCP), next to
// the same traffic sent straight between two UDP sockets, in one run.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "tests/rtc/ice/turn_fixture.h"

using namespace icetest;
using namespace turntest;

namespace {

struct Result {
  size_t sent = 0;
  size_t got = 0;
  double seconds = 0;
  double cpu = 0;  // this process's CPU seconds (client and peer sockets together)
};

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Sends up to `total` datagrams in batches of 32 with at most 512 in flight (a slow receiver
// waits at most 200 ms before the sender goes on), for at most 5 s.
Result run(PacketConn& from, const Endpoint& to, Collector& rx, size_t total) {
  const size_t size = 1200, batch = 32, window = 512;
  rx.take();
  std::vector<uint8_t> payload = pattern(7, size);
  Result r;
  auto start = std::chrono::steady_clock::now();
  double cpu0 = cpuSeconds();
  auto limit = start + 5s;
  while (r.sent < total && std::chrono::steady_clock::now() < limit) {
    if (r.sent > window) rx.waitFor(r.sent - window, 200ms);
    PacketBatch b;
    for (size_t i = 0; i < batch; i++) b.add(to, payload);
    from.asyncSend(std::move(b), nullptr);
    r.sent += batch;
  }
  rx.waitFor(r.sent, 1000ms);
  r.got = rx.count();
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.cpu = cpuSeconds() - cpu0;
  return r;
}

void print(const char* name, const Result& r, double base) {
  double mbps = r.got * 1200.0 / r.seconds / 1e6;
  std::printf("%-26s %7zu sent %7zu delivered (%5.1f %%) %7.1f MB/s  ratio %.2f  %5.2f us CPU/datagram\n", name,
              r.sent, r.got, r.sent ? 100.0 * r.got / r.sent : 0.0, mbps, base > 0 ? mbps / base : 1.0,
              r.got ? r.cpu * 1e6 / r.got : 0.0);
}

}  // namespace

int main() {
  Coturn turn;
  if (!turn.ready) {
    std::fprintf(stderr, "coturn did not start\n%s", turn.log().c_str());
    return 1;
  }
  IO io;
  const size_t total = 200000;
  std::shared_ptr<UDPConn> a, b;
  UDPConn::listen(io.ex(), kLoopback, a);
  UDPConn::listen(io.ex(), kLoopback, b);
  auto atB = Collector::start(b);
  Result bare = run(*a, b->localAddr(), *atB, total);
  double base = bare.got * 1200.0 / bare.seconds / 1e6;
  print("bare UDP", bare, 0);
  struct Mode {
    const char* name;
    TurnTransport t;
    bool channel;
  };
  for (Mode m : {Mode{"TURN/UDP Send indications", TurnTransport::UDP, false},
                 Mode{"TURN/UDP ChannelData", TurnTransport::UDP, true},
                 Mode{"TURN/TCP Send indications", TurnTransport::TCP, false},
                 Mode{"TURN/TCP ChannelData", TurnTransport::TCP, true}}) {
    auto cfg = config(turn, m.t);
    cfg.channels = m.channel;
    Relay r = open(io, cfg);
    if (!r.turn) return 1;
    if (m.channel && bindWait(*r.turn, r.peer->localAddr())) return 1;
    // The permission first, so that nothing waits in the client's queue.
    waitDone([&](auto done) { r.turn->createPermission(r.peer->localAddr().address(), done); });
    print(m.name, run(*r.turn, r.peer->localAddr(), *r.atPeer, total), base);
    waitDone([&](auto done) { r.turn->close(done); });
  }
  return 0;
}
