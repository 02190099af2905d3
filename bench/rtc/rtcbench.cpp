// Loopback figures for the WebRTC stack: one-channel and 8-channel bulk throughput between
// two of our peer connections, plain loopback TCP as the ceiling, and memory per open idle
// channel. Prints one JSON line per figure.
//   rtcbench [-bytes N] [-channels N] [-idle N] [-rounds N]
//   rtcbench -matrix [-bytes N] [-rounds N]
//   rtcbench -slow [-bytes N]  (7 channels' throughput alone and beside a stalled reader)
//   rtcbench -sessions N [-seconds S]  (idle cost per connection: N connected pairs)
// Rounds (-rounds, 1 unless -matrix) repeat each figure; the median is printed.
// -matrix compares, side by side and repeated in alternation: 1 channel reliable vs. ordered
// with max retransmits 10 (PR-SCTP), and 8 channels on one peer connection vs. 8 channels on
// 8 peer connections (all in this process), and prints each figure's median.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "rtc/peer_connection.h"

using namespace vc;
using namespace vc::rtc;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

template <class P>
bool waitFor(P pred, std::chrono::milliseconds t = std::chrono::seconds(30)) {
  auto end = Clock::now() + t;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

struct Pair {
  std::shared_ptr<PeerConnection> a, b;
  std::mutex mu;
  std::vector<std::shared_ptr<DataChannel>> incoming;

  bool connect() { return create() && negotiate(); }
  // The two peer connections, not yet negotiated.
  bool create() {
    Settings st;
    st.loopbackOnly = true;
    st.networkTypes = {NetworkType::UDP4};
    a = PeerConnection::create({}, st).first;
    b = PeerConnection::create({}, st).first;
    return a && b;
  }
  // Offer, answer and candidates; true once both are connected.
  bool negotiate() {
    a->onLocalCandidate([this](std::optional<IceCandidate> c) {
      if (c) b->addIceCandidate(c->toInit());
    });
    b->onLocalCandidate([this](std::optional<IceCandidate> c) {
      if (c) a->addIceCandidate(c->toInit());
    });
    b->onDataChannel([this](std::shared_ptr<DataChannel> dc) {
      std::lock_guard<std::mutex> l(mu);
      incoming.push_back(dc);
    });
    auto offer = a->createOffer().first;
    a->setLocalDescription(offer);
    b->setRemoteDescription(offer);
    auto answer = b->createAnswer().first;
    b->setLocalDescription(answer);
    a->setRemoteDescription(answer);
    return waitFor([&] {
      return a->iceConnectionState() == IceConnectionState::Connected &&
             b->iceConnectionState() == IceConnectionState::Connected;
    });
  }
  size_t count() {
    std::lock_guard<std::mutex> l(mu);
    return incoming.size();
  }
  ~Pair() {
    if (a) a->close();
    if (b) b->close();
  }
};

// Moves bytesPerChannel over each of n channels (a -> b) spread over `pairs` peer connection
// pairs; returns Mbit/s.
// With `stalled`, one more channel on the first pair is sent 4 MiB that nobody reads: the
// figure is then the other channels' throughput beside a stalled reader.
double throughput(int n, uint64_t bytesPerChannel, int pairs = 1, DataChannelInit init = {}, bool stalled = false) {
  std::vector<std::unique_ptr<Pair>> ps;
  for (int i = 0; i < pairs; i++) {
    ps.push_back(std::make_unique<Pair>());
    if (!ps.back()->connect()) return -1;
  }
  std::vector<std::shared_ptr<DataChannel>> out;
  for (int i = 0; i < n; i++) {
    auto dc = ps[size_t(i % pairs)]->a->createDataChannel("bulk-" + std::to_string(i), init).first;
    out.push_back(dc);
  }
  std::shared_ptr<DataChannel> stalledW;
  if (stalled) stalledW = ps[0]->a->createDataChannel("stalled", init).first;
  if (!waitFor([&] {
        size_t got = 0;
        for (auto& p : ps) got += p->count();
        if (got < size_t(n) + (stalled ? 1 : 0)) return false;
        if (stalledW && stalledW->readyState() != DataChannelState::Open) return false;
        for (auto& d : out)
          if (d->readyState() != DataChannelState::Open) return false;
        return true;
      }))
    return -1;
  std::vector<std::shared_ptr<DataChannel>> in;
  for (auto& p : ps) {
    std::lock_guard<std::mutex> l(p->mu);
    for (auto& dc : p->incoming)
      if (dc->label() != "stalled") in.push_back(dc);
  }
  // Matched by label: bulk-i is read by in[i].
  std::sort(in.begin(), in.end(), [](auto& x, auto& y) {
    return std::stoi(x->label().substr(5)) < std::stoi(y->label().substr(5));
  });
  asio::io_context io;
  std::atomic<uint64_t> got{0};
  if (stalledW) {
    asio::co_spawn(io, [w = stalledW]() -> awaitable<void> {
      std::vector<uint8_t> buf(16384, 0x33);
      for (int i = 0; i < 256; i++)
        if (co_await w->write(buf)) break;
    }, asio::detached);
  }
  auto t0 = Clock::now();
  for (int i = 0; i < n; i++) {
    asio::co_spawn(io, [w = out[i], bytesPerChannel]() -> awaitable<void> {
      std::vector<uint8_t> buf(16384, 0x5a);
      for (uint64_t left = bytesPerChannel; left > 0;) {
        size_t k = std::min<uint64_t>(left, buf.size());
        if (co_await w->write(std::span<const uint8_t>(buf.data(), k))) break;
        left -= k;
      }
      w->close();
    }, asio::detached);
    asio::co_spawn(io, [r = in[i], &got]() -> awaitable<void> {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        auto res = co_await r->read(buf);
        if (res.err) break;
        got += res.n;
      }
    }, asio::detached);
  }
  // Bounded, so that a stalled connection gives a figure instead of a hang.
  std::thread th([&] { io.run_for(std::chrono::seconds(120)); });
  io.run_for(std::chrono::seconds(120));
  th.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (stalledW) {
    for (auto& w : out) w->close();
    stalledW->close();
  }
  if (got.load() != bytesPerChannel * n) fprintf(stderr, "rtcbench: moved %llu of %llu bytes\n",
                                                 (unsigned long long)got.load(), (unsigned long long)(bytesPerChannel * n));
  return double(got.load()) * 8 / secs / 1e6;
}

double tcpThroughput(uint64_t bytes) {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(ls, (sockaddr*)&a, sizeof a);
  listen(ls, 1);
  socklen_t len = sizeof a;
  getsockname(ls, (sockaddr*)&a, &len);
  std::thread srv([&] {
    int c = accept(ls, nullptr, nullptr);
    std::vector<char> buf(65536);
    uint64_t n = 0;
    while (n < bytes) {
      ssize_t r = ::read(c, buf.data(), buf.size());
      if (r <= 0) break;
      n += r;
    }
    close(c);
  });
  int s = socket(AF_INET, SOCK_STREAM, 0);
  connect(s, (sockaddr*)&a, sizeof a);
  std::vector<char> buf(16384, 'x');
  auto t0 = Clock::now();
  for (uint64_t left = bytes; left > 0;) {
    ssize_t w = ::write(s, buf.data(), std::min<uint64_t>(left, buf.size()));
    if (w <= 0) break;
    left -= w;
  }
  close(s);
  srv.join();
  close(ls);
  return double(bytes) * 8 / std::chrono::duration<double>(Clock::now() - t0).count() / 1e6;
}

long rssKB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

double bytesPerIdleChannel(int n) {
  Pair p;
  if (!p.connect()) return -1;
  // Warm up one channel so that one-time costs are not counted.
  auto w = p.a->createDataChannel("warm").first;
  waitFor([&] { return p.count() == 1; });
  long before = rssKB();
  std::vector<std::shared_ptr<DataChannel>> chans;
  for (int i = 0; i < n; i++) chans.push_back(p.a->createDataChannel("idle-" + std::to_string(i)).first);
  waitFor([&] { return p.count() == size_t(n) + 1; }, std::chrono::seconds(60));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long after = rssKB();
  return double(after - before) * 1024 / n;
}

// Idle cost of a connection: n connected pairs with one open channel each (a status-like
// channel), then nothing sent. Memory per connection (RSS growth / 2n) and CPU per second per
// connection over `secs` seconds of idleness.
void idleSessions(int n, int secs) {
  // The first connection of the process brings the stack's one-off state (threads, loop
  // buffers); it is made before counting.
  Pair warm;
  if (!warm.connect()) {
    fprintf(stderr, "rtcbench: the first pair did not connect\n");
    return;
  }
  auto heap = [] {
    auto m = mallinfo2();
    return long((m.uordblks + m.hblkhd) / 1024);
  };
  long before = rssKB(), heap0 = heap();
  std::vector<std::unique_ptr<Pair>> ps;
  std::vector<std::shared_ptr<DataChannel>> chans;
  for (int i = 0; i < n; i++) {
    ps.push_back(std::make_unique<Pair>());
    if (!ps.back()->create()) {
      fprintf(stderr, "rtcbench: pair %d could not be made\n", i);
      return;
    }
  }
  long made = rssKB(), heap1 = heap();
  for (int i = 0; i < n; i++) {
    if (!ps[size_t(i)]->negotiate()) {
      fprintf(stderr, "rtcbench: pair %d did not connect\n", i);
      return;
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long connected = rssKB(), heap2 = heap();
  for (auto& p : ps) chans.push_back(p->a->createDataChannel("status").first);
  for (auto& p : ps) waitFor([&] { return p->count() == 1; });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long after = rssKB(), heap3 = heap();
  auto cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
  };
  double c0 = cpu();
  std::this_thread::sleep_for(std::chrono::seconds(secs));
  double c1 = cpu();
  int conns = 2 * n;
  printf("{\"figure\":\"idle_connection_rss\",\"connections\":%d,\"kib\":%.1f}\n", conns,
         double(after - before) / conns);
  // Where it goes, per connection: RSS and heap (malloc'd KiB in use) after each step.
  auto step = [&](const char* name, long r0, long r1, long h0, long h1) {
    printf("{\"figure\":\"idle_connection_step\",\"step\":\"%s\",\"rss_kib\":%.1f,\"heap_kib\":%.1f}\n", name,
           double(r1 - r0) / conns, double(h1 - h0) / conns);
  };
  step("made (ICE agent, certificate, DTLS context)", before, made, heap0, heap1);
  step("connected (ICE, DTLS handshake, SCTP association)", made, connected, heap1, heap2);
  step("one channel open", connected, after, heap2, heap3);
  printf("{\"figure\":\"idle_connection_cpu\",\"connections\":%d,\"ms_per_s\":%.4f}\n", conns,
         (c1 - c0) * 1000 / secs / conns);
}

}  // namespace

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

int matrix(uint64_t bytes, int rounds) {
  DataChannelInit rel;
  DataChannelInit prsctp;
  prsctp.maxRetransmits = 10;
  struct Case {
    const char* name;
    int channels, pairs;
    DataChannelInit init;
    std::vector<double> mbps;
  };
  std::vector<Case> cases{{"rtc_1ch_reliable_mbps", 1, 1, rel, {}},
                          {"rtc_1ch_rtx10_mbps", 1, 1, prsctp, {}},
                          {"rtc_8ch_1pc_rtx10_mbps", 8, 1, prsctp, {}},
                          {"rtc_8ch_8pc_rtx10_mbps", 8, 8, prsctp, {}}};
  for (int r = 0; r < rounds; r++) {
    for (auto& c : cases) {
      fprintf(stderr, "rtcbench: round %d, %s...\n", r + 1, c.name);
      c.mbps.push_back(throughput(c.channels, bytes / uint64_t(c.channels), c.pairs, c.init));
      fprintf(stderr, "rtcbench:   %.1f Mbit/s\n", c.mbps.back());
    }
  }
  for (auto& c : cases) printf("{\"figure\":\"%s\",\"mbps\":%.1f}\n", c.name, median(c.mbps));
  double base = median(cases[0].mbps);
  for (auto& c : cases) {
    if (base > 0) printf("%-26s / reliable 1ch: %.2f\n", c.name, median(c.mbps) / base);
  }
  return 0;
}

int main(int argc, char** argv) {
  uint64_t bytes = 200ull << 20;
  int channels = 8;
  int idle = 1000;
  int rounds = -1;
  bool doMatrix = false;
  int idleSessionsN = 0, idleSecs = 10;
  bool slow = false;
  for (int i = 1; i < argc; i++) {
    std::string k = argv[i];
    if (k == "-h" || k == "--help") {
      printf("usage: rtcbench [-bytes N] [-channels N] [-idle N] [-rounds N]\n"
             "       rtcbench -matrix [-bytes N] [-rounds N]\n"
             "       rtcbench -slow [-bytes N]\n"
             "       rtcbench -sessions N [-seconds S]\n");
      return 0;
    }
    if (k == "-matrix") {
      doMatrix = true;
      continue;
    }
    if (k == "-slow") {
      slow = true;
      continue;
    }
    bool known = k == "-bytes" || k == "-channels" || k == "-idle" || k == "-rounds" || k == "-sessions" ||
                 k == "-seconds";
    if (!known || i + 1 >= argc) {
      fprintf(stderr, "rtcbench: %s: %s (-h for usage)\n", k.c_str(), known ? "missing value" : "unknown flag");
      return 2;
    }
    if (k == "-bytes") bytes = std::stoull(argv[i + 1]);
    else if (k == "-channels") channels = std::stoi(argv[i + 1]);
    else if (k == "-idle") idle = std::stoi(argv[i + 1]);
    else if (k == "-rounds") rounds = std::max(1, std::stoi(argv[i + 1]));
    else if (k == "-sessions") idleSessionsN = std::stoi(argv[i + 1]);
    else if (k == "-seconds") idleSecs = std::stoi(argv[i + 1]);
    i++;
  }
  if (doMatrix) return matrix(bytes, rounds < 0 ? 3 : rounds);
  if (rounds < 0) rounds = 1;
  if (slow) {
    fprintf(stderr, "rtcbench: 7 channels, then 7 beside a stalled reader...\n");
    printf("{\"figure\":\"rtc_7ch_mbps\",\"mbps\":%.1f}\n", throughput(7, bytes / 7));
    printf("{\"figure\":\"rtc_7ch_beside_stalled_reader_mbps\",\"mbps\":%.1f}\n", throughput(7, bytes / 7, 1, {}, true));
    return 0;
  }
  if (idleSessionsN > 0) {
    idleSessions(idleSessionsN, idleSecs);
    return 0;
  }
  std::vector<double> one, many;
  for (int r = 0; r < rounds; r++) {
    fprintf(stderr, "rtcbench: round %d, one channel, %llu bytes...\n", r + 1, (unsigned long long)bytes);
    one.push_back(throughput(1, bytes));
    fprintf(stderr, "rtcbench: round %d, %d channels...\n", r + 1, channels);
    many.push_back(throughput(channels, bytes / channels));
  }
  printf("{\"figure\":\"rtc_1ch_mbps\",\"mbps\":%.1f}\n", median(one));
  printf("{\"figure\":\"rtc_%dch_mbps\",\"mbps\":%.1f}\n", channels, median(many));
  fflush(stdout);
  fprintf(stderr, "rtcbench: loopback TCP...\n");
  printf("{\"figure\":\"tcp_mbps\",\"mbps\":%.1f}\n", tcpThroughput(bytes * 4));
  fflush(stdout);
  if (idle > 0) {
    fprintf(stderr, "rtcbench: %d idle channels...\n", idle);
    printf("{\"figure\":\"bytes_per_idle_channel\",\"bytes\":%.0f}\n", bytesPerIdleChannel(idle));
  }
  return 0;
}
