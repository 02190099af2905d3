// Several signaling server instances on one real redis-server: one mailbox space across the
// instances, bounds and expiry, an instance killed under load, Redis stopped and started
// again, and a pair of tolvar-client engines whose sides use different instances.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "cmd/signaling-server/server.h"
#include "tests/cmd/signaling-server/instance.h"
#include "tests/cmd/signaling-server/redis_fixture.h"
#include "tests/e2e/proc.h"

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

using Reply = vctest::SigReply;
using vctest::sigCall;

Reply call(uint16_t port, http::verb method, const std::string& target, const std::string& body = "",
           const std::string& token = "") {
  return sigCall(port, method, target, body, token);
}

std::string payload(const std::string& from, const std::string& to, int n) {
  return R"({"type":"candidates","to":")" + to + R"(","from":")" + from + R"(","n":)" + std::to_string(n) + "}";
}

std::string envelope(const std::string& from, const std::string& to, int n) {
  return R"({"from":")" + from + R"(","to":")" + to + R"(","payload":)" + payload(from, to, n) + "}";
}

Reply send(uint16_t port, const std::string& from, const std::string& to, int n) {
  return call(port, http::verb::post, "/send", envelope(from, to, n));
}

Reply receive(uint16_t port, const std::string& id) { return call(port, http::verb::get, "/receive?id=" + id); }

// The "n" of a delivered test payload, -1 when there is none.
int numberOf(const std::string& body) {
  auto i = body.find("\"n\":");
  return i == std::string::npos ? -1 : std::atoi(body.c_str() + i + 4);
}

vctest::RedisServer& sharedRedis() {
  static vctest::RedisServer r;
  return r;
}

std::string freshPrefix() {
  static int n = 0;
  return "r" + std::to_string(++n) + "-" + std::to_string(getpid()) + ":";
}

using Instance = vctest::SigInstance;

// The program with -redis, as a child process; its port once it listens.
struct Program {
  Program(const std::string& redisURL, const std::string& prefix, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-redis", redisURL, "-redis-prefix", prefix};
    args.insert(args.end(), extra.begin(), extra.end());
    server = std::make_unique<vctest::SignalServer>(args);
    port = uint16_t(server->port);
  }
  pid_t pid() const { return server->proc->pid(); }
  std::unique_ptr<vctest::SignalServer> server;
  uint16_t port = 0;
};

// Resident memory of a process in KiB.
long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

}  // namespace

TEST(SignalingRedis, TwoInstancesServeOneMailboxSpace) {
  std::string prefix = freshPrefix();
  vcsig::Options o;
  o.hold = 20s;
  o.adminToken = "adm-token-xyz";
  Instance a(o, sharedRedis().url(), prefix), b(o, sharedRedis().url(), prefix);

  // An offer posted to A wakes a receive waiting on B.
  auto waiting = std::async(std::launch::async, [&] {
    auto t0 = std::chrono::steady_clock::now();
    Reply r = receive(b.port, "office_t01");
    return std::make_pair(r, std::chrono::steady_clock::now() - t0);
  });
  ASSERT_TRUE(b.waitFor([](const vcsig::Stats& s) { return s.waiting == 1; }));
  std::string offer = R"({"type":"offer","sdp":{"type":"offer","sdp":"v=0\r\n"},"to":"office_t01","from":"laptop_t01","v":2,"session":"0123456789abcdef"})";
  ASSERT_EQ(call(a.port, http::verb::post, "/send",
                 R"({"from":"laptop_t01","to":"office_t01","payload":)" + offer + "}")
                .status,
            202);
  auto [r, took] = waiting.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, offer);  // byte for byte
  EXPECT_LT(took, 5s);

  // 1,000 signals over 50 mailboxes: senders and receivers alternate between the instances;
  // each mailbox gets its signals in order, each once.
  constexpr int kBoxes = 50, kPerBox = 20;
  std::vector<std::vector<int>> got(kBoxes);
  std::vector<std::thread> receivers;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  for (int m = 0; m < kBoxes; m++) {
    receivers.emplace_back([&, m] {
      std::string id = "box" + std::to_string(m) + "_t01";
      for (int k = 0; got[m].size() < size_t(kPerBox) && std::chrono::steady_clock::now() < deadline; k++) {
        Reply r = receive(k % 2 ? a.port : b.port, id);
        if (r.status == 200) got[m].push_back(numberOf(r.body));
      }
    });
  }
  std::vector<std::thread> senders;
  std::atomic<int> refused{0};
  for (int t = 0; t < 5; t++) {
    senders.emplace_back([&, t] {
      for (int n = 0; n < kPerBox; n++)
        for (int m = t; m < kBoxes; m += 5) {
          std::string id = "box" + std::to_string(m) + "_t01";
          if (send((n + m) % 2 ? a.port : b.port, "sender_t01", id, n).status != 202) refused++;
        }
    });
  }
  for (auto& t : senders) t.join();
  for (auto& t : receivers) t.join();
  EXPECT_EQ(refused, 0);
  for (int m = 0; m < kBoxes; m++) {
    std::vector<int> want(kPerBox);
    for (int n = 0; n < kPerBox; n++) want[n] = n;
    EXPECT_EQ(got[m], want) << "mailbox " << m;
  }
  // A delivery is counted once the answer's write has completed, which may be just after the
  // client has read it: the sum is read when it settles (or after 5 s).
  auto deliveredBoth = [&] { return a.stats().delivered + b.stats().delivered; };
  for (int i = 0; i < 500 && deliveredBoth() != uint64_t(1 + kBoxes * kPerBox); i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(deliveredBoth(), uint64_t(1 + kBoxes * kPerBox));

  // A revoke made through A reaches a receive waiting on B, and B refuses the revoked id.
  ASSERT_EQ(send(b.port, "laptop_t02", "office_t02", 0).status, 202);
  ASSERT_EQ(receive(a.port, "office_t02").status, 200);
  auto revoked = std::async(std::launch::async, [&] { return receive(b.port, "office_t02"); });
  ASSERT_TRUE(b.waitFor([](const vcsig::Stats& s) { return s.waiting == 1; }));
  Reply rv = call(a.port, http::verb::post, "/admin/revoke?id=laptop", "", "adm-token-xyz");
  ASSERT_EQ(rv.status, 200);
  EXPECT_EQ(rv.body, "{\"revoked\":\"laptop\",\"notified\":2}\n");  // office_t01 and office_t02
  EXPECT_EQ(revoked.get().body, R"({"type":"revoke","to":"office_t02","from":"_server","peer":"laptop"})");
  EXPECT_EQ(receive(b.port, "laptop_t02").status, 403);
  EXPECT_EQ(send(b.port, "laptop_t01", "office_t01", 1).status, 403);
  EXPECT_EQ(send(b.port, "office_t01", "laptop_t01", 1).status, 404);
  EXPECT_EQ(call(b.port, http::verb::post, "/admin/unrevoke?id=laptop", "", "adm-token-xyz").body, "unrevoked\n");
  EXPECT_EQ(send(a.port, "laptop_t01", "office_t09", 1).status, 202);
}

TEST(SignalingRedis, BoundsAndExpiryHoldAcrossInstances) {
  std::string prefix = freshPrefix();
  vcsig::Options o;
  o.hold = 300ms;
  o.mailboxMaxMessages = 64;
  Instance a(o, sharedRedis().url(), prefix), b(o, sharedRedis().url(), prefix);
  // The bound counts what both instances accepted: 64 in all, then 429 on either.
  int accepted = 0, full = 0;
  for (int n = 0; n < 70; n++) {
    Reply r = send(n % 2 ? a.port : b.port, "flood_t01", "victim_t01", n);
    if (r.status == 202) accepted++;
    if (r.status == 429) {
      full++;
      EXPECT_EQ(r.retryAfter, "1");
    }
  }
  EXPECT_EQ(accepted, 64);
  EXPECT_EQ(full, 6);
  // Every accepted one is delivered, oldest first, through either instance.
  for (int n = 0; n < 64; n++) {
    Reply r = receive(n % 2 ? b.port : a.port, "victim_t01");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(numberOf(r.body), n);
  }
  EXPECT_EQ(receive(a.port, "victim_t01").status, 204);
  // The mailbox's bytes are bounded the same way.
  vcsig::Options ob = o;
  ob.mailboxMaxBytes = 300;
  std::string p2 = freshPrefix();
  Instance c(ob, sharedRedis().url(), p2), d(ob, sharedRedis().url(), p2);
  std::string big = "x" + std::string(200, 'y');
  auto bigSend = [&](uint16_t port) {
    return call(port, http::verb::post, "/send",
                R"({"from":"f","to":"g","payload":{"type":"candidates","to":"g","from":"f","pad":")" + big + "\"}}");
  };
  EXPECT_EQ(bigSend(c.port).status, 202);
  EXPECT_EQ(bigSend(d.port).status, 429);
  EXPECT_EQ(receive(d.port, "g").status, 200);
  EXPECT_EQ(bigSend(d.port).status, 202);

  // Expiry: what was accepted on A and not taken in time is never delivered on B, while a
  // fresh payload behind it is; the expired mailbox leaves no key behind.
  vcsig::Options e = o;
  e.ttl = 400ms;
  std::string p3 = freshPrefix();
  Instance x(e, sharedRedis().url(), p3), y(e, sharedRedis().url(), p3);
  ASSERT_EQ(send(x.port, "old_t01", "late_t01", 1).status, 202);
  ASSERT_EQ(send(x.port, "old_t01", "late_t01", 2).status, 202);
  std::this_thread::sleep_for(700ms);
  ASSERT_EQ(send(y.port, "old_t01", "late_t01", 3).status, 202);
  Reply fresh = receive(y.port, "late_t01");
  ASSERT_EQ(fresh.status, 200);
  EXPECT_EQ(numberOf(fresh.body), 3);
  EXPECT_EQ(receive(x.port, "late_t01").status, 204);
  ASSERT_EQ(send(x.port, "old_t01", "gone_t01", 1).status, 202);
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(receive(y.port, "gone_t01").status, 204);
  EXPECT_EQ(sharedRedis().command("EXISTS " + p3 + "m:gone_t01"), ":0\r\n");
  EXPECT_EQ(sharedRedis().command("EXISTS " + p3 + "b:gone_t01"), ":0\r\n");
}

TEST(SignalingRedis, AnInstanceKilledUnderLoadLosesNothingItAccepted) {
  std::string prefix = freshPrefix();
  Program a(sharedRedis().url(), prefix, {"-hold", "2s"}), b(sharedRedis().url(), prefix, {"-hold", "2s"});
  ASSERT_GT(a.port, 0);
  ASSERT_GT(b.port, 0);
  constexpr int kSenders = 4;
  // Senders post to A as fast as it answers; A is killed in the middle of it.
  std::vector<std::vector<int>> accepted(kSenders), failed(kSenders), got(kSenders);
  std::atomic<bool> stopSending{false};
  std::vector<std::thread> senders, receivers;
  for (int s = 0; s < kSenders; s++) {
    senders.emplace_back([&, s] {
      std::string to = "sink" + std::to_string(s) + "_t01";
      for (int n = 0; n < 5000 && !stopSending; n++) {
        Reply r = send(a.port, "src_t01", to, n);
        (r.status == 202 ? accepted[s] : failed[s]).push_back(n);
        if (r.status == -1) break;  // A is gone
      }
    });
  }
  std::atomic<bool> sendersDone{false};
  auto deadline = std::chrono::steady_clock::now() + 60s;
  for (int s = 0; s < kSenders; s++) {
    receivers.emplace_back([&, s] {
      std::string id = "sink" + std::to_string(s) + "_t01";
      // Until every accepted one is in, after the senders stopped.
      for (;;) {
        if (std::chrono::steady_clock::now() > deadline) break;
        Reply r = receive(b.port, id);
        if (r.status == 200) got[s].push_back(numberOf(r.body));
        if (r.status == 204 && sendersDone) break;
      }
    });
  }
  // Kill A once it has accepted a good number.
  auto total = [&] {
    size_t n = 0;
    for (auto& v : accepted) n += v.size();  // read racily: only a progress figure
    return n;
  };
  for (int i = 0; i < 1000 && total() < 400; i++) std::this_thread::sleep_for(10ms);
  a.server->proc->kill(SIGKILL);
  a.server->proc->wait();
  for (auto& t : senders) t.join();
  sendersDone = true;
  for (auto& t : receivers) t.join();
  size_t acceptedTotal = 0;
  for (int s = 0; s < kSenders; s++) {
    acceptedTotal += accepted[s].size();
    // Everything 202'd arrived, once and in order; a send cut off by the kill may or may
    // not have been stored, so it may appear in its place.
    std::vector<int> want = accepted[s];
    std::vector<int> in;
    for (int n : got[s])
      if (std::find(accepted[s].begin(), accepted[s].end(), n) != accepted[s].end()) in.push_back(n);
    EXPECT_EQ(in, want) << "sender " << s;
    EXPECT_TRUE(std::is_sorted(got[s].begin(), got[s].end()));
    EXPECT_EQ(std::adjacent_find(got[s].begin(), got[s].end()), got[s].end()) << "a duplicate";
    EXPECT_LE(got[s].size(), accepted[s].size() + 1);
  }
  EXPECT_GE(acceptedTotal, 400u);
}

TEST(SignalingRedis, RedisStoppedAndStartedAgain) {
  vctest::RedisServer redis;  // its own: this test stops it
  Program p(redis.url(), "down:", {"-hold", "1s"});
  ASSERT_GT(p.port, 0);
  ASSERT_EQ(send(p.port, "a_t01", "b_t01", 1).status, 202);
  ASSERT_EQ(receive(p.port, "b_t01").status, 200);
  // A receive waiting when Redis goes away gets an answer at the end of its hold.
  auto held = std::async(std::launch::async, [&] { return receive(p.port, "b_t01"); });
  std::this_thread::sleep_for(200ms);
  redis.stop();
  Reply h = held.get();
  EXPECT_TRUE(h.status == 503 || h.status == 204) << h.status;

  // While Redis is down: 503 with Retry-After, steadily; memory stays flat and the instance
  // does not spin.
  long rss0 = 0;
  double cpu0 = 0;
  for (int i = 0; i < 300; i++) {
    if (i == 50) {
      rss0 = rssKiB(p.pid());
      cpu0 = vctest::cpuSeconds(p.pid());
    }
    Reply s = send(p.port, "a_t01", "b_t01", i);
    ASSERT_EQ(s.status, 503) << s.body;
    EXPECT_EQ(s.retryAfter, "5");
    Reply r = receive(p.port, "b_t0" + std::to_string(i % 10));
    ASSERT_EQ(r.status, 503) << r.body;
  }
  long rss1 = rssKiB(p.pid());
  EXPECT_LT(rss1 - rss0, 1024) << rss0 << " KiB then " << rss1 << " KiB";
  // Idle while down: reconnect attempts are spaced out (no busy loop).
  double cpuIdle0 = vctest::cpuSeconds(p.pid());
  std::this_thread::sleep_for(2s);
  double cpuIdle = vctest::cpuSeconds(p.pid()) - cpuIdle0;
  EXPECT_LT(cpuIdle, 0.2) << "CPU seconds in 2 s idle while Redis was down";
  (void)cpu0;

  // Redis back on the same address: service resumes by itself.
  redis.start();
  Reply s;
  for (int i = 0; i < 200 && s.status != 202; i++) {
    s = send(p.port, "a_t01", "b_t01", 7);
    if (s.status != 202) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(s.status, 202);
  Reply r = receive(p.port, "b_t01");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(numberOf(r.body), 7);
  EXPECT_EQ(p.server->proc->count("connected again"), 3u) << p.server->proc->dump();
}

namespace {

// Serves `size` pattern bytes to each connection, then closes it.
class Download {
 public:
  explicit Download(size_t size) : size_(size), acc_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port = acc_.local_endpoint().port();
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        tcp::socket s(io_);
        acc_.accept(s, ec);
        if (ec || stop_) return;
        std::string data = bytes(size_);
        asio::write(s, asio::buffer(data), ec);
        s.shutdown(tcp::socket::shutdown_send, ec);
        char c;
        s.read_some(asio::buffer(&c, 1), ec);  // until the far side closes
      }
    });
  }
  ~Download() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    poke.close(ec);
    thread_.join();
  }
  static std::string bytes(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < n; i++) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      s[i] = char(x);
    }
    return s;
  }
  uint16_t port = 0;

 private:
  size_t size_;
  asio::io_context io_;
  tcp::acceptor acc_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

}  // namespace

TEST(SignalingRedis, ATolvarClientPairAcrossTwoInstances) {
  std::string prefix = freshPrefix();
  Program a(sharedRedis().url(), prefix), b(sharedRedis().url(), prefix);
  ASSERT_GT(a.port, 0);
  ASSERT_GT(b.port, 0);
  constexpr size_t kSize = 2 << 20;
  Download target(kSize);
  uint16_t listenPort;
  {
    asio::io_context ioc;
    tcp::acceptor probe(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    listenPort = probe.local_endpoint().port();
  }
  std::string bin = vctest::buildDir() + "/cmd/tolvar-client/tolvar-client";
  std::string urlA = "http://127.0.0.1:" + std::to_string(a.port), urlB = "http://127.0.0.1:" + std::to_string(b.port);
  vctest::Child host({bin, "-m", "host", "-i", "office", "-p", "laptop", "-s", urlB, "-t",
                      "127.0.0.1:" + std::to_string(target.port), "-c", "1", "-stun=", "-ice-loopback-only"});
  vctest::Child client({bin, "-m", "client", "-i", "laptop", "-p", "office", "-s", urlA, "-l",
                        "127.0.0.1:" + std::to_string(listenPort), "-c", "1", "-stun=", "-ice-loopback-only"});
  // Dial the client's listener until a whole download comes through (60 s at most).
  std::string want = Download::bytes(kSize), got;
  auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end && got != want) {
    got.clear();
    try {
      asio::io_context ioc;
      tcp::socket s(ioc);
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), listenPort));
      boost::system::error_code ec;
      char buf[65536];
      for (;;) {
        size_t n = s.read_some(asio::buffer(buf), ec);
        got.append(buf, n);
        if (ec) break;
      }
    } catch (...) {
    }
    if (got != want) std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "download differs\n" << client.dump() << host.dump();
}

TEST(SignalingRedis, AFrozenRedisCostsATimeOutNotAHang) {
  vctest::RedisServer redis;  // its own: this test freezes it
  vcsig::Options o;
  o.hold = 300ms;
  o.redisTimeout = 500ms;
  Instance a(o, redis.url(), "frozen:");
  ASSERT_EQ(send(a.port, "a_t01", "b_t01", 1).status, 202);
  redis.pause();
  // Commands go unanswered: the connection is given up after the time-out and the request
  // gets 503, and so does every one while Redis stays frozen.
  for (int i = 0; i < 3; i++) {
    auto t0 = std::chrono::steady_clock::now();
    Reply s = send(a.port, "a_t01", "b_t01", 2);
    EXPECT_EQ(s.status, 503);
    EXPECT_EQ(s.retryAfter, "5");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  }
  redis.resume();
  Reply s;
  for (int i = 0; i < 200 && s.status != 202; i++) {
    s = send(a.port, "a_t01", "b_t01", 3);
    if (s.status != 202) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(s.status, 202);
  // What was accepted before the freeze is still there, first; the one accepted after it
  // comes last. A send that timed out may still have been run by Redis when it woke up
  // (its 503 promises nothing either way): at most the three refused ones lie between.
  EXPECT_EQ(numberOf(receive(a.port, "b_t01").body), 1);
  int n = 0, between = 0;
  while ((n = numberOf(receive(a.port, "b_t01").body)) == 2) between++;
  EXPECT_EQ(n, 3);
  EXPECT_LE(between, 3);
  std::lock_guard<std::mutex> g(a.mu);
  if (HasFailure())
    for (auto& l : a.logs) std::fprintf(stderr, "%s\n", l.c_str());
  bool sawTimeout = false;
  for (auto& l : a.logs) sawTimeout = sawTimeout || l.find("no answer within 500 ms") != std::string::npos;
  EXPECT_TRUE(sawTimeout);
}

TEST(SignalingRedis, TheProgramChecksItsURLAndStopsCleanly) {
  std::string bin = vctest::buildDir() + "/cmd/signaling-server/varnel-signal";
  for (std::string url : {"http://127.0.0.1:6379", "redis://", "redis://127.0.0.1:6379/x", "127.0.0.1:6379"}) {
    vctest::Child bad({bin, "-listen", "127.0.0.1:0", "-redis", url});
    EXPECT_EQ(bad.wait(), 1 << 8) << url;  // exit code 1
    EXPECT_TRUE(bad.waitFor("ERROR bad ", 5000ms)) << bad.dump();
  }
  // A password in the URL never reaches the log.
  Program p("redis://:s3cret-pass@127.0.0.1:" + std::to_string(sharedRedis().port()), freshPrefix());
  ASSERT_GT(p.port, 0);
  // The shared server has no password: AUTH is refused, logged, and the store stays down.
  EXPECT_TRUE(p.server->proc->waitFor("AUTH refused", 10000ms)) << p.server->proc->dump();
  EXPECT_EQ(send(p.port, "a_t01", "b_t01", 1).status, 503);
  EXPECT_EQ(p.server->proc->count("s3cret"), 0u) << p.server->proc->dump();
  EXPECT_EQ(p.server->proc->count("mailboxes in Redis at 127.0.0.1:"), 1u);
  EXPECT_EQ(p.server->proc->count("the -redis URL carries a password"), 1u);
  {
    // From a file instead: the same AUTH, no warning, and the password still never shown.
    char path[] = "/tmp/vc-redis-pass-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "f1le-pass\n", 10), 10);
    close(fd);
    Program f(sharedRedis().url(), freshPrefix(), {"-redis-password-file", path});
    ASSERT_GT(f.port, 0);
    EXPECT_TRUE(f.server->proc->waitFor("AUTH refused", 10000ms)) << f.server->proc->dump();
    EXPECT_EQ(f.server->proc->count("f1le-pass"), 0u) << f.server->proc->dump();
    EXPECT_EQ(f.server->proc->count("carries a password"), 0u);
    unlink(path);
    vctest::Child orphan({bin, "-listen", "127.0.0.1:0", "-redis-password-file", "/dev/null"});
    EXPECT_EQ(orphan.wait(), 1 << 8);  // exit code 1: the file holds no password
  }

  // SIGTERM: held receives answered, the Redis connections closed, exit code 0.
  Program q(sharedRedis().url(), freshPrefix(), {"-hold", "20s"});
  ASSERT_GT(q.port, 0);
  // The store connects in the background: wait for its first 202.
  Reply ready;
  for (int i = 0; i < 200 && ready.status != 202; i++) {
    ready = send(q.port, "y_t01", "z_t01", 1);
    if (ready.status != 202) std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(ready.status, 202);
  auto held = std::async(std::launch::async, [&] { return receive(q.port, "x_t01"); });
  std::this_thread::sleep_for(300ms);
  auto t0 = std::chrono::steady_clock::now();
  q.server->proc->kill(SIGTERM);
  EXPECT_EQ(q.server->proc->wait(5000ms), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(held.get().status, 204);
}
