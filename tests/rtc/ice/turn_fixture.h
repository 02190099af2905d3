// The TURN client's test fixture: coturn on loopback with a static long-term user, and
// helpers that allocate, wait and move numbered datagrams through the relay.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "rtc/ice/turn_client.h"
#include "rtc/ice/udp_conn.h"
#include "tests/e2e/proc.h"
#include "tests/rtc/ice/io_fixture.h"

namespace turntest {

using namespace icetest;
using boost::asio::ip::make_address;
using vc::rtc::ice::TurnConfig;
using vc::rtc::ice::TurnConn;
using vc::rtc::ice::TurnTransport;
using vc::rtc::ice::UDPConn;

inline const Endpoint kLoopback(make_address("127.0.0.1"), 0);

// A port free for both UDP and TCP on 127.0.0.1 (bound and released).
inline uint16_t freePort() {
  asio::io_context io;
  for (int i = 0; i < 50; i++) {
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(make_address("127.0.0.1"), 0));
    uint16_t p = a.local_endpoint().port();
    a.close();
    boost::system::error_code ec;
    asio::ip::udp::socket u(io);
    u.open(asio::ip::udp::v4());
    u.bind(asio::ip::udp::endpoint(make_address("127.0.0.1"), p), ec);
    if (!ec) return p;
  }
  return 0;
}

// coturn on 127.0.0.1 (UDP and TCP on one port) with the user alice:wonderland; extra lines
// of configuration shorten lifetimes.
class Coturn {
 public:
  explicit Coturn(const std::string& extra = "") {
    char tmpl[] = "/tmp/vcturnclient-XXXXXX";
    dir_ = mkdtemp(tmpl);
    port = freePort();
    // Relay ports from a range of this process's own, so parallel tests do not meet.
    int base = 40000 + (getpid() % 200) * 50;
    std::string conf = "listening-ip=127.0.0.1\nrelay-ip=127.0.0.1\nlistening-port=" + std::to_string(port) +
                       "\nmin-port=" + std::to_string(base) + "\nmax-port=" + std::to_string(base + 49) +
                       "\nlt-cred-mech\nuser=alice:wonderland\nrealm=varnel.test\nallow-loopback-peers\n"
                       "no-tls\nno-dtls\nno-cli\nno-multicast-peers\nsimple-log\n" +
                       std::string(getenv("VC_TURN_VERBOSE") ? "verbose\n" : "") + extra + "\nuserdb=" + dir_ +
                       "/turndb\npidfile=" + dir_ + "/turnserver.pid\n";
    std::string path = dir_ + "/turnserver.conf";
    std::ofstream(path) << conf;
    proc_ = std::make_unique<vctest::Child>(
        std::vector<std::string>{"/usr/bin/turnserver", "-c", path, "--log-file", "stdout"});
    ready = waitReady();
  }
  ~Coturn() {
    proc_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Endpoint server() const { return Endpoint(make_address("127.0.0.1"), port); }
  std::string log() { return proc_->dump(); }

  uint16_t port = 0;
  bool ready = false;

 private:
  bool waitReady() {
    // Ready once it answers a STUN binding request.
    auto end = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < end) {
      std::string cmd = "timeout 3 turnutils_stunclient -p " + std::to_string(port) + " 127.0.0.1 2>&1";
      FILE* f = popen(cmd.c_str(), "r");
      std::string out;
      char b[512];
      while (f && fgets(b, sizeof b, f)) out += b;
      if (f) pclose(f);
      if (out.find("reflexive addr") != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  std::string dir_;
  std::unique_ptr<vctest::Child> proc_;
};

inline TurnConfig config(const Coturn& turn, TurnTransport t, std::string password = "wonderland") {
  TurnConfig c;
  c.server = turn.server();
  c.transport = t;
  c.username = "alice";
  c.password = std::move(password);
  c.local = kLoopback;
  return c;
}

inline std::pair<vc::Error, std::shared_ptr<TurnConn>> allocateWait(IO& io, TurnConfig cfg) {
  std::promise<std::pair<vc::Error, std::shared_ptr<TurnConn>>> p;
  auto f = p.get_future();
  TurnConn::allocate(io.ex(), std::move(cfg),
                     [&p](vc::Error err, std::shared_ptr<TurnConn> c) { p.set_value({err, std::move(c)}); });
  if (f.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "allocate did not finish";
    return {vc::newError("timeout"), nullptr};
  }
  return f.get();
}

template <class F>
inline vc::Error waitDone(F&& start) {
  auto p = std::make_shared<std::promise<vc::Error>>();
  auto f = p->get_future();
  start([p](vc::Error err) { p->set_value(err); });
  if (f.wait_for(30s) != std::future_status::ready) return vc::newError("did not finish");
  return f.get();
}

inline vc::Error bindWait(TurnConn& c, const Endpoint& peer) {
  return waitDone([&](auto done) { c.bindChannel(peer, [done](vc::Error err, uint16_t) { done(err); }); });
}

// Sends n numbered datagrams from `from` to `to` and checks that `rx` gets every one of them,
// byte-exact, from `expectFrom`.
inline void exchange(PacketConn& from, const Endpoint& to, Collector& rx, const Endpoint& expectFrom, uint32_t n,
              size_t size, const std::string& what) {
  SCOPED_TRACE(what);
  rx.take();
  // In batches of 10, each waited for: a datagram service may drop bursts (coturn drops what
  // it cannot write to a TCP client at once), and that is not what this checks.
  for (uint32_t first = 0; first < n; first += 10) {
    PacketBatch b;
    uint32_t end = std::min(n, first + 10);
    for (uint32_t i = first; i < end; i++) b.add(to, pattern(i, size));
    auto [err, sent] = sendWait(from, std::move(b));
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(sent, end - first);
    ASSERT_EQ(rx.waitFor(end), end);
  }
  std::multiset<std::vector<uint8_t>> want, got;
  for (uint32_t i = 0; i < n; i++) want.insert(pattern(i, size));
  for (auto& d : rx.take()) {
    EXPECT_EQ(d.from, expectFrom);
    got.insert(std::move(d.data));
  }
  EXPECT_TRUE(got == want) << "the datagrams differ from those sent";
}

struct Relay {
  std::shared_ptr<TurnConn> turn;
  std::shared_ptr<UDPConn> peer;
  std::shared_ptr<Collector> atClient, atPeer;
};

inline Relay open(IO& io, TurnConfig cfg) {
  Relay r;
  auto [err, conn] = allocateWait(io, std::move(cfg));
  EXPECT_FALSE(err) << err.message();
  if (!conn) return r;
  r.turn = conn;
  EXPECT_FALSE(UDPConn::listen(io.ex(), kLoopback, r.peer));
  r.atClient = Collector::start(r.turn);
  r.atPeer = Collector::start(r.peer);
  return r;
}


}  // namespace turntest
