// The engine's accept loops under descriptor exhaustion, with real engines as child processes
// (each with its own, lowered, descriptor limit) and the real signaling server, on loopback:
// idle clients of the debug listener cannot take the host's descriptors, and a listener that
// runs out of descriptors pauses (no spinning) and accepts again once they free up.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <boost/asio.hpp>

#include <atomic>
#include <thread>

#include "tests/e2e/engine.h"
#include "tests/pkg/fixture.h"

using namespace vctest;
using namespace std::chrono_literals;
namespace net = boost::asio;
using net::ip::tcp;

namespace {

uint16_t freePort() {
  net::io_context io;
  tcp::acceptor a(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// An echo server on a loopback port, one thread per connection.
struct Echo : TcpServer {
  Echo()
      : TcpServer([](tcp::socket& s) {
          std::vector<uint8_t> buf(65536);
          boost::system::error_code ec;
          for (;;) {
            size_t n = s.read_some(net::buffer(buf), ec);
            if (ec) return;
            net::write(s, net::buffer(buf.data(), n), ec);
            if (ec) return;
          }
        }) {}
};

// Opens n connections to port (the kernel completes them from the listen queue whether or not
// the process accepts them).
std::vector<std::unique_ptr<tcp::socket>> flood(net::io_context& io, uint16_t port, int n) {
  std::vector<std::unique_ptr<tcp::socket>> v;
  for (int i = 0; i < n; i++) {
    auto s = std::make_unique<tcp::socket>(io);
    boost::system::error_code ec;
    s->connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) v.push_back(std::move(s));
  }
  return v;
}

// One stream through the pair: bytes written to the client's listener come back from the
// host's echo target. False when the stream fails or the bytes differ.
bool echoThrough(uint16_t port, size_t size, std::chrono::seconds limit) {
  net::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return false;
  // A receive time-out, so that a stalled stream fails the check instead of the test.
  struct timeval tv{long(limit.count()), 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; i++) data[i] = uint8_t(i * 31 + 7);
  net::write(s, net::buffer(data), ec);
  if (ec) return false;
  std::vector<uint8_t> back(size);
  net::read(s, net::buffer(back), ec);
  return !ec && back == data;
}

void raiseOwnDescriptorLimit(rlim_t want) {
  struct rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < want) {
    rl.rlim_cur = std::min(want, rl.rlim_max);
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

struct Pair {
  std::unique_ptr<SignalServer> sig;
  std::unique_ptr<Child> host, client;
  uint16_t listen = freePort();

  Pair(const std::string& target, std::vector<std::string> hostExtra, std::vector<std::string> clientExtra) {
    sig = std::make_unique<SignalServer>();
    auto peer = [&](const std::string& mode, const std::string& id, const std::string& other,
                    const std::vector<std::string>& extra) {
      std::vector<std::string> a{peerBinary(), "-mode", mode, "-id", id, "-peer", other, "-sig", sig->url,
                                 "-loopback", "-target", target, "-listen", "127.0.0.1:" + std::to_string(listen)};
      a.insert(a.end(), extra.begin(), extra.end());
      return std::make_unique<Child>(a);
    };
    host = peer("host", "office", "laptop", hostExtra);
    client = peer("client", "laptop", "office", clientExtra);
  }
  bool up() { return sig->port > 0 && client->waitFor(" connection successfuly:", 30000ms).has_value(); }
  std::string dump() { return "--- client\n" + client->dump() + "--- host\n" + host->dump(); }
};

double cpuOver(pid_t pid, std::chrono::milliseconds d) {
  double c0 = cpuSeconds(pid);
  std::this_thread::sleep_for(d);
  return cpuSeconds(pid) - c0;
}

}  // namespace

// 2,000 idle connections to the host's debug listener (the host limited to 1,024 descriptors):
// the listener keeps a handful, the host's accept loop stays calm, and the host still dials its
// target for every stream.
TEST(Limits, IdleDebugClientsDoNotStarveTheEngine) {
  raiseOwnDescriptorLimit(16384);
  Echo target;
  uint16_t debugPort = freePort();
  Pair p(target.addr(), {"-pprof", std::to_string(debugPort), "-nofile", "1024"}, {});
  ASSERT_TRUE(p.up()) << p.dump();
  ASSERT_TRUE(echoThrough(p.listen, 65536, 20s)) << p.dump();

  net::io_context io;
  auto idle = flood(io, debugPort, 2000);
  EXPECT_EQ(idle.size(), 2000u);
  std::this_thread::sleep_for(1s);
  double cpu = cpuOver(p.host->pid(), 3000ms);
  std::printf("FIGURE host CPU with 2,000 idle debug clients: %.2f s over 3 s\n", cpu);
  EXPECT_LT(cpu, 0.9) << "the host's accept loops must not spin";

  int ok = 0;
  for (int i = 0; i < 20; i++) ok += echoThrough(p.listen, 65536, 20s);
  EXPECT_EQ(ok, 20) << p.dump();
  EXPECT_EQ(p.host->count("too many open files"), 0u) << p.dump();
  EXPECT_EQ(p.host->count("Too many open files"), 0u) << p.dump();
  idle.clear();
}

// The client, limited to 160 descriptors, is flooded with local connections: its listener
// (and its debug listener) run out of descriptors, pause without spinning, say so once, and
// accept again when the connections end; a new stream then works.
TEST(Limits, ExhaustedListenerPausesAndRecovers) {
  raiseOwnDescriptorLimit(16384);
  Echo target;
  uint16_t debugPort = freePort();
  Pair p(target.addr(), {}, {"-pprof", std::to_string(debugPort), "-nofile", "160", "-live-wait", "2s"});
  ASSERT_TRUE(p.up()) << p.dump();
  ASSERT_TRUE(echoThrough(p.listen, 4096, 20s)) << p.dump();

  net::io_context io;
  auto held = flood(io, p.listen, 400);
  auto debugHeld = flood(io, debugPort, 50);
  std::string warn = "listener 127.0.0.1:" + std::to_string(p.listen) + ": accept failed (";
  ASSERT_TRUE(p.client->waitFor(warn, 20000ms)) << p.dump();
  std::this_thread::sleep_for(1s);
  double cpu = cpuOver(p.client->pid(), 3000ms);
  std::printf("FIGURE client CPU while out of descriptors: %.2f s over 3 s\n", cpu);
  EXPECT_LT(cpu, 0.9) << "an accept loop spins";
  // A connection that ends frees a descriptor and can end a run early, so there may be a few
  // runs; never a line per failed accept.
  EXPECT_LE(p.client->count(warn), 3u) << "one warning per run of failures" << p.dump();
  EXPECT_EQ(p.client->count("listener 127.0.0.1:" + std::to_string(p.listen) + " stopped"), 0u) << p.dump();
  EXPECT_EQ(p.client->count("pprof debug server stopped"), 0u) << p.dump();

  held.clear();
  debugHeld.clear();
  std::string again = "listener 127.0.0.1:" + std::to_string(p.listen) + ": accepting again after ";
  EXPECT_TRUE(p.client->waitFor(again, 30000ms)) << p.dump();
  bool ok = false;
  for (int i = 0; i < 10 && !ok; i++) {
    ok = echoThrough(p.listen, 4096, 20s);
    if (!ok) std::this_thread::sleep_for(1s);
  }
  EXPECT_TRUE(ok) << p.dump();
}
