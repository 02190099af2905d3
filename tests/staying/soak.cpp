// staying_soak: mixed traffic through two pairs of tolvar-client processes for a long time, with
// the resident memory and open descriptors of all four engines sampled at quiet moments.
//
//   staying_soak [-seconds N] [-sample S] [-workers W]
//
// Pair "direct": the host's target is a TCP server in this process. Pair "proxy": the host
// serves SOCKS5 and the streams CONNECT to that same server. Workers open streams one after the
// other: short echoes (1 to 64 KB), downloads (1 to 8 MB) and long streams that echo small
// rounds for up to 20 s, each byte-exact, on either pair. Every S seconds the workers pause,
// the engines' active streams must come back to zero, and the engines' figures are sampled.
//
// The run fails (exit 1) when a stream is not byte-exact, the counters do not come back to zero,
// or memory or descriptors grow: the last sample over the one taken after a quarter of the run
// (the warm-up) by more than 25 % + 16 MiB of resident memory, or more than 8 descriptors.
#include <csignal>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <random>

#include "tests/staying/harness.h"

using namespace staying;

namespace {

// Set by SIGINT, SIGTERM or SIGHUP: the soak ends its round and returns, so that the engines
// and the signaling server it started are stopped by their owners instead of outliving it.
std::atomic<int> stopSignal{0};
extern "C" void onStopSignal(int sig) { stopSignal = sig; }

struct Totals {
  std::atomic<int64_t> streams{0}, failed{0}, bytes{0};
};

net::awaitable<bool> oneStream(int port, int proxyTarget, int kind, uint64_t seed, uint64_t size, Totals* t) {
  tcp::socket s(co_await net::this_coro::executor);
  if (co_await open(s, port, proxyTarget)) co_return false;
  bool ok = false;
  if (kind == 0) {
    ok = co_await echo(s, seed, size_t(size), true);
  } else if (kind == 1) {
    ok = co_await download(s, seed, size);
  } else {
    // A long stream: small echo rounds with pauses, for `size` milliseconds.
    auto end = Clock::now() + std::chrono::milliseconds(size);
    net::steady_timer timer(s.get_executor());
    ok = true;
    for (uint64_t r = 0; ok && Clock::now() < end; r++) {
      ok = co_await echo(s, seed + r, 2048, r == 0);
      timer.expires_after(200ms);
      co_await timer.async_wait(net::as_tuple(net::use_awaitable));
    }
  }
  t->bytes += int64_t(kind == 1 ? size : 0);
  co_return ok;
}

// One worker: streams one after the other until `pause` is set.
net::awaitable<void> worker(int id, int directPort, int proxyPort, int targetPort, std::atomic<bool>* pause,
                            Totals* t) {
  std::mt19937_64 rng(uint64_t(id) * 7919 + 1);
  auto ex = co_await net::this_coro::executor;
  while (!pause->load()) {
    bool viaProxy = rng() % 2;
    int kind = int(rng() % 10);
    kind = kind < 6 ? 0 : kind < 9 ? 1 : 2;
    uint64_t size = kind == 0 ? 1024 + rng() % (64 * 1024) : kind == 1 ? (1 + rng() % 8) << 20 : 2000 + rng() % 18000;
    uint64_t seed = rng();
    // Each stream gets a limit: a stuck stream is a failure, not a stuck soak.
    auto fut = net::co_spawn(net::make_strand(ex),
                             oneStream(viaProxy ? proxyPort : directPort, viaProxy ? targetPort : 0, kind, seed, size, t),
                             net::use_future);
    net::steady_timer wait(ex);
    auto limit = Clock::now() + 120s;
    while (fut.wait_for(0s) != std::future_status::ready && Clock::now() < limit) {
      wait.expires_after(20ms);
      co_await wait.async_wait(net::as_tuple(net::use_awaitable));
    }
    t->streams++;
    bool ok = false;
    if (fut.wait_for(0s) == std::future_status::ready) {
      try {
        ok = fut.get();
      } catch (const std::exception&) {
      }
    }
    if (!ok) {
      t->failed++;
      std::fprintf(stderr, "stream failed: %s kind %d size %" PRIu64 "\n", viaProxy ? "proxy" : "direct", kind, size);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 1200, sample = 60, workers = 12;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "-seconds" || a == "--seconds") seconds = std::atoi(argv[i + 1]);
    else if (a == "-sample" || a == "--sample") sample = std::atoi(argv[i + 1]);
    else if (a == "-workers" || a == "--workers") workers = std::atoi(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: staying_soak [-seconds N] [-sample S] [-workers W]\n");
      return 2;
    }
  }
  if (argc % 2 == 0 || seconds < 60 || sample < 10 || workers < 1) {
    std::fprintf(stderr, "usage: staying_soak [-seconds N>=60] [-sample S>=10] [-workers W>=1]\n");
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  raiseFdLimit();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Target target;
  Signal sig(freePort());
  Engine directHost("host", "soak-dh", "soak-dc", sig.url(), 2, "127.0.0.1:" + std::to_string(target.port));
  Engine directClient("client", "soak-dc", "soak-dh", sig.url(), 2);
  Engine proxyHost("host", "soak-ph", "soak-pc", sig.url(), 2, "proxy", {"-proxy-allow-loopback"});
  Engine proxyClient("client", "soak-pc", "soak-ph", sig.url(), 2);
  if (!pairUp(directClient, directHost, 2, 90s) || !pairUp(proxyClient, proxyHost, 2, 90s)) {
    std::fprintf(stderr, "pairs did not connect\n%s\n%s\n", directHost.dump().c_str(), proxyHost.dump().c_str());
    return 1;
  }
  struct Named {
    const char* name;
    Engine* e;
  } engines[] = {{"direct-client", &directClient}, {"direct-host", &directHost}, {"proxy-client", &proxyClient},
                 {"proxy-host", &proxyHost}};

  Totals totals;
  Clients cl(2);
  auto start = Clock::now();
  auto end = start + std::chrono::seconds(seconds);
  std::vector<std::vector<Figures>> samples(4);
  std::vector<double> at;
  bool countersOK = true;
  std::printf("soak: %d s, a sample every %d s, %d workers\n", seconds, sample, workers);
  while (Clock::now() < end && !stopSignal) {
    std::atomic<bool> pause{false};
    std::vector<std::future<void>> ws;
    for (int w = 0; w < workers; w++)
      ws.push_back(net::co_spawn(
          cl.io, worker(int(at.size()) * 1000 + w, directClient.listenPort, proxyClient.listenPort, target.port, &pause, &totals),
          net::use_future));
    auto roundEnd = std::min(end, Clock::now() + std::chrono::seconds(sample));
    while (Clock::now() < roundEnd && !stopSignal) std::this_thread::sleep_for(200ms);
    pause = true;
    for (auto& f : ws) f.wait_for(150s);
    // Quiet: every engine's streams back to zero, then the figures.
    bool quiet = within(30s, [&] {
      for (auto& n : engines)
        if (n.e->activeStreams() != 0) return false;
      return true;
    });
    if (!quiet) {
      countersOK = false;
      for (auto& n : engines) std::printf("  %s: %lld active streams after the pause\n", n.name, (long long)n.e->activeStreams());
    }
    std::this_thread::sleep_for(1s);
    at.push_back(secondsSince(start));
    std::printf("t=%5.0fs streams=%lld failed=%lld downloaded=%.0fMB", at.back(), (long long)totals.streams.load(),
                (long long)totals.failed.load(), double(totals.bytes.load()) / 1048576);
    for (int i = 0; i < 4; i++) {
      samples[i].push_back(figuresOf(engines[i].e->pid()));
      std::printf("  %s rss=%.1fMB fds=%d", engines[i].name, double(samples[i].back().rss) / 1048576, samples[i].back().fds);
    }
    std::printf("\n");
  }

  if (stopSignal) {
    std::printf("\nstopped by signal %d after %.0f s: %lld streams, %lld failed; no verdict\n", stopSignal.load(),
                secondsSince(start), (long long)totals.streams.load(), (long long)totals.failed.load());
    return 128 + stopSignal.load();  // the engines and the server are stopped as main returns
  }
  // Verdict.
  bool ok = totals.failed.load() == 0 && countersOK && totals.streams.load() > 0;
  size_t base = at.size() / 4;
  std::printf("\nengine          rss start / warm (t=%.0fs) / middle / end (MB)   fds start / warm / middle / end\n",
              at[base]);
  for (int i = 0; i < 4; i++) {
    auto& s = samples[i];
    const Figures &a = s.front(), &b = s[base], &m = s[s.size() / 2], &e = s.back();
    std::printf("%-15s %.1f / %.1f / %.1f / %.1f                   %d / %d / %d / %d\n", engines[i].name,
                double(a.rss) / 1048576, double(b.rss) / 1048576, double(m.rss) / 1048576, double(e.rss) / 1048576, a.fds,
                b.fds, m.fds, e.fds);
    if (double(e.rss) > double(b.rss) * 1.25 + 16.0 * 1048576) {
      std::printf("  %s: resident memory grew from %.1f to %.1f MB\n", engines[i].name, double(b.rss) / 1048576,
                  double(e.rss) / 1048576);
      ok = false;
    }
    if (e.fds > b.fds + 8) {
      std::printf("  %s: open descriptors grew from %d to %d\n", engines[i].name, b.fds, e.fds);
      ok = false;
    }
    if (!engines[i].e->proc || engines[i].e->proc->wait(0ms) != -1) {
      std::printf("  %s: the engine process ended\n", engines[i].name);
      ok = false;
    }
  }
  std::printf("%lld streams, %lld failed, %.0f MB downloaded, %.0f s: %s\n", (long long)totals.streams.load(),
              (long long)totals.failed.load(), double(totals.bytes.load()) / 1048576, secondsSince(start),
              ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
