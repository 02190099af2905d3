// Agent-mode host benchmark. A real `tolvar-client -agent` host process follows a real
// varnel-signal child that serves both the mailboxes and the agent state (from a file); the
// clients of the host are pairs of one engine inside this process. Every ICE candidate is a
// loopback one and no STUN server is named, so no packet leaves the machine.
//
// Figures, for one host with N clients (default 200, one connection per pair):
//   1. time from writing a new state (N clients for the host) to all N pairs live on the host:
//      with a small start gap, for clients that join once the host's pairs run (the host's own
//      pace) and for clients whose offers already wait in the host's mailbox (what a restart
//      meets); unless -quick, also the latter with the product's default gap (250 ms);
//   2. the host's resident memory per idle pair: (RSS with N idle pairs - RSS with none) / N;
//   3. the host's idle CPU: CPU seconds per minute while the N pairs sit idle.
// Each figure is printed as one JSON line, followed by a summary for people. The host's debug
// listener tells when its pairs run; it is polled only while pairs are being brought up.
//
// usage: agentbench [-pairs N] [-gap DURATION] [-idle SECONDS] [-quick] [-log DIR]
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tests/agent/fixture.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using vctest::Child;
using vctest::Clock;

// Children to kill when the benchmark is interrupted or runs out of time: the destructors do it
// on a normal exit, and setpriv's parent-death signal when this process dies without a word.
std::atomic<pid_t> kids[2];
constexpr int kSignalSlot = 0, kHostSlot = 1;

void onFatalSignal(int sig) {
  for (auto& k : kids) {
    pid_t p = k.load();
    if (p > 0) ::kill(p, SIGKILL);
  }
  static const char msg[] = "agentbench: interrupted, children killed\n";
  ssize_t ignored = ::write(2, msg, sizeof msg - 1);
  (void)ignored;
  _exit(128 + sig);
}

struct Options {
  int pairs = 200;
  std::chrono::milliseconds gap{10};
  int idleSeconds = 45;
  bool productGap = true;
  std::string logDir;  // keep the host's, the server's and the clients' log lines there
};

const std::string kHostID = "bench-host";
const std::vector<std::string> kDeathSignal = {"setpriv", "--pdeathsig", "KILL"};

std::string clientID(int i) { return vc::strf("bc%03d", i); }

json stateDoc(const std::string& sigURL, int clients) {
  json h = {{"base_id", kHostID}, {"name", "bench"},    {"enabled", true},
            {"subdomain", ""},    {"sig_url", sigURL},  {"target", "proxy"},
            {"ingress", ""},      {"max_clients", 0},   {"connections_per_client", 1},
            {"clients", json::array()}};
  for (int i = 0; i < clients; i++) h["clients"].push_back({{"base_id", clientID(i)}, {"enabled", true}});
  return json{{"version", 1}, {"hosts", json::array({h})}};
}

long statusKiB(pid_t pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  size_t n = std::strlen(key);
  while (std::getline(f, line))
    if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n);
  return -1;
}
long rssKiB(pid_t pid) { return statusKiB(pid, "VmRSS:"); }
long anonKiB(pid_t pid) { return statusKiB(pid, "RssAnon:"); }
long threads(pid_t pid) { return statusKiB(pid, "Threads:"); }
long openFiles(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    n++;
  return n;
}

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The session name in a host line " <client wire id>@<host wire id> connection successfuly:".
const std::string kLiveMark = " connection successfuly:";
std::string liveName(const std::string& text) {
  size_t p = text.find(kLiveMark);
  if (p == std::string::npos || p == 0) return {};
  size_t b = text.rfind(' ', p - 1);
  return text.substr(b == std::string::npos ? 0 : b + 1, p - (b == std::string::npos ? 0 : b + 1));
}

// What one bring-up took, in seconds from the moment the new state file was in place.
struct BringUp {
  double loaded = -1;    // the server logged the new version
  double received = -1;  // the host logged it
  double applying = -1;  // the host began reconciling
  double ready = -1;     // every host connection of the new pairs runs (waits for offers)
  double joined = -1;    // the clients' pairs were added (clients joining a ready host)
  double first = -1;     // first pair live on the host
  double half = -1;      // half of them
  double all = -1;       // all of them (-1: not within the limit)
  double clients = -1;   // all client sessions connected (this process's view)
  size_t live = 0;       // distinct host sessions that went live
  size_t liveLines = 0;  // "connection successfuly" lines (more than live: reconnections)
  size_t closed = 0;     // "connection closed" lines on the host meanwhile
  size_t offersParked = 0;  // parked offers (only with -log, where the host logs at debug level)
};

struct Host {
  std::unique_ptr<Child> proc;
  uint16_t debugPort = 0;
  std::string cmdline;
};

// Host connections of the bench pairs whose loop runs, from the host's debug listener.
size_t hostConnectionsRunning(uint16_t port) {
  try {
    auto r = vctest::httpDo(port, vctest::bhttp::verb::get, "/debug/stats");
    if (r.status != 200) return 0;
    auto j = json::parse(r.body);
    size_t n = 0;
    if (j["connections"].is_array())
      for (auto& c : j["connections"])
        if (c.value("mode", "") == "host" && c.value("state", "") != "stopped") n++;
    return n;
  } catch (const std::exception&) {
    return 0;
  }
}

// Heap bytes in use (malloc's count) in KiB, from the host's debug listener; -1 when unknown.
long heapKiB(uint16_t port) {
  try {
    auto r = vctest::httpDo(port, vctest::bhttp::verb::get, "/debug/memory");
    if (r.status != 200) return -1;
    return long(json::parse(r.body).value("heap_in_use_bytes", int64_t(-1024)) / 1024);
  } catch (const std::exception&) {
    return -1;
  }
}

enum class Clients { waiting, joinWhenReady };

std::unique_ptr<vc::App> startClients(const std::string& sigURL, int pairs, std::shared_ptr<vctest::Sink>& sink,
                                      bool verbose);

// Writes the state with `want` clients and waits until every pair is live on the host. With
// Clients::waiting the clients' engine runs already (its offers wait for the host); with
// joinWhenReady it is started once every host connection runs.
BringUp bringUp(Host& host, Child& sig, std::unique_ptr<vc::App>& clients, std::shared_ptr<vctest::Sink>& clientLog,
                Clients mode, bool verbose, const std::string& stateFile, const std::string& sigURL, size_t want,
                Clock::duration limit) {
  BringUp r;
  const size_t hostFrom = host.proc->size(), sigFrom = sig.size();
  vctest::writeFile(stateFile, stateDoc(sigURL, int(want)).dump());
  const auto t0 = Clock::now();
  std::map<std::string, Clock::time_point> firstLive;
  std::vector<Clock::time_point> order;
  size_t scanned = hostFrom;
  auto lastStats = t0 - 1s;
  while (Clock::now() - t0 < limit) {
    auto lines = host.proc->lines();
    for (; scanned < lines.size(); scanned++) {
      const auto& l = lines[scanned];
      if (r.received < 0 && l.text.find("agent: state version ") != std::string::npos) r.received = secs(l.at - t0);
      if (r.applying < 0 && l.text.find("agent: applying version ") != std::string::npos) r.applying = secs(l.at - t0);
      if (l.text.find(" connection closed: ") != std::string::npos) r.closed++;
      if (l.text.find(": parking a offer signal") != std::string::npos) r.offersParked++;
      std::string name = liveName(l.text);
      if (name.empty()) continue;
      r.liveLines++;
      if (firstLive.emplace(name, l.at).second) order.push_back(l.at);
    }
    if (r.loaded < 0) {
      auto sl = sig.lines();
      for (size_t i = sigFrom; i < sl.size(); i++)
        if (sl[i].text.find("agent state version ") != std::string::npos) {
          r.loaded = secs(sl[i].at - t0);
          break;
        }
    }
    if (r.ready < 0 && r.applying >= 0 && Clock::now() - lastStats >= 200ms) {
      lastStats = Clock::now();
      if (hostConnectionsRunning(host.debugPort) >= want) r.ready = secs(Clock::now() - t0);
    }
    if (mode == Clients::joinWhenReady && !clients && r.ready >= 0) {
      clients = startClients(sigURL, int(want), clientLog, verbose);
      if (!clients) break;
      r.joined = secs(Clock::now() - t0);
    }
    if (r.all < 0 && firstLive.size() >= want) r.all = secs(order[want - 1] - t0);
    if (r.clients < 0 && clients && vctest::connectedSessions(*clients) >= want) r.clients = secs(Clock::now() - t0);
    if (r.all >= 0 && r.clients >= 0 && r.ready >= 0) break;
    std::this_thread::sleep_for(20ms);
  }
  r.live = firstLive.size();
  if (!order.empty()) {
    r.first = secs(order.front() - t0);
    if (order.size() >= (want + 1) / 2) r.half = secs(order[(want + 1) / 2 - 1] - t0);
  }
  return r;
}

Host startHost(const std::string& controlURL, std::optional<std::chrono::milliseconds> gap, bool verbose) {
  Host h;
  h.debugPort = vctest::freePort();
  std::vector<std::string> argv = {vctest::buildDir() + "/cmd/tolvar-client/tolvar-client",
                                   "-agent",
                                   "-s",
                                   controlURL,
                                   "-stun",
                                   "",
                                   "-ice-loopback-only",
                                   "-log-level",
                                   verbose ? "debug" : "info",
                                   "-pprof-web-debug-port",
                                   std::to_string(h.debugPort)};
  if (gap) {
    argv.push_back("-agent-start-gap");
    argv.push_back(std::to_string(gap->count()) + "ms");
  }
  for (auto& a : argv) h.cmdline += (h.cmdline.empty() ? "" : " ") + (a.empty() ? std::string("\"\"") : a);
  std::vector<std::string> full = kDeathSignal;
  full.insert(full.end(), argv.begin(), argv.end());
  h.proc = std::make_unique<Child>(full);
  kids[kHostSlot] = h.proc->pid();
  return h;
}

// Keeps log lines in dir/name (nothing without a dir).
void keepLog(const std::string& dir, const std::string& name, const std::vector<vctest::Line>& lines,
             Clock::time_point origin) {
  if (dir.empty()) return;
  std::filesystem::create_directories(dir);
  std::ofstream f(dir + "/" + name, std::ios::app);
  char at[32];
  for (auto& l : lines) {
    std::snprintf(at, sizeof at, "%.3f ", secs(l.at - origin));
    f << at << l.text << "\n";
  }
}

std::vector<vctest::Line> sinkLines(vctest::Sink& s) {
  std::lock_guard<std::mutex> l(s.mu);
  return s.lines;
}

std::unique_ptr<vc::App> startClients(const std::string& sigURL, int pairs, std::shared_ptr<vctest::Sink>& sink,
                                      bool verbose) {
  auto a = std::make_unique<vc::App>();
  sink = vctest::loopbackEngine(*a, "clients");
  sink->echo = false;
  a->LogLevel = verbose ? 3 : 2;
  if (auto err = a->Launch()) {
    std::fprintf(stderr, "agentbench: clients engine: %s\n", err.message().c_str());
    return nullptr;
  }
  for (int i = 0; i < pairs; i++) {
    if (auto err = a->AddPair("client", clientID(i), kHostID, "", "127.0.0.1:0", sigURL, 1, "client", 1ms)) {
      std::fprintf(stderr, "agentbench: adding client pair %d: %s\n", i, err.message().c_str());
      a->Stop();
      a->Wait();
      return nullptr;
    }
  }
  return a;
}

void stopClients(std::unique_ptr<vc::App>& a) {
  if (!a) return;
  a->Stop();
  a->Wait();
  a.reset();
}

// Stops the host with SIGTERM; the seconds it took to exit (-1: it had to be killed).
double stopHost(Host& host, int& status) {
  auto t = Clock::now();
  host.proc->kill(SIGTERM);
  status = host.proc->wait(20s);
  double took = status == -1 ? -1 : secs(Clock::now() - t);
  host.proc.reset();
  kids[kHostSlot] = 0;
  return took;
}

void printJSON(json j) {
  j["bench"] = "agent";
  std::printf("%s\n", j.dump().c_str());
  std::fflush(stdout);
}

const char* clientsText(Clients m) {
  return m == Clients::waiting ? "already waiting (offered before the state)" : "join once the host's pairs run";
}

json bringUpJSON(const BringUp& r, int pairs, const std::string& gap, Clients m) {
  json j = {{"figure", "pairs_live_seconds"},
            {"value", r.all},
            {"unit", "s"},
            {"pairs", pairs},
            {"connections_per_pair", 1},
            {"start_gap", gap},
            {"clients", clientsText(m)},
            {"from", "state file replaced"},
            {"server_loaded_s", r.loaded},
            {"host_received_s", r.received},
            {"host_applying_s", r.applying},
            {"host_pairs_running_s", r.ready},
            {"first_live_s", r.first},
            {"half_live_s", r.half},
            {"all_live_s", r.all},
            {"clients_connected_s", r.clients},
            {"live", r.live},
            {"live_lines", r.liveLines},
            {"closed_lines", r.closed}};
  if (m == Clients::joinWhenReady) j["clients_added_s"] = r.joined;
  return j;
}

void printBringUp(const std::string& what, const BringUp& r) {
  std::printf("  %s\n    all live %.2f s (server loaded %.2f, host got it %.2f, host pairs running %.2f, first live "
              "%.2f, half %.2f); clients connected %.2f s; %zu live, %zu live lines, %zu closed\n",
              what.c_str(), r.all, r.loaded, r.received, r.ready, r.first, r.half, r.clients, r.live, r.liveLines,
              r.closed);
}

int usage() {
  std::fprintf(stderr, "usage: agentbench [-pairs N] [-gap DURATION like 10ms] [-idle SECONDS] [-quick] [-log DIR]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a.rfind("--", 0) == 0) a = a.substr(1);
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "-pairs") o.pairs = std::atoi(next().c_str());
    else if (a == "-gap") o.gap = std::chrono::milliseconds(int64_t(vctest::durationMs(next())));
    else if (a == "-idle") o.idleSeconds = std::atoi(next().c_str());
    else if (a == "-quick") o.productGap = false;
    else if (a == "-log") o.logDir = next();
    else return usage();
  }
  if (o.pairs < 1 || o.pairs > 999 || o.idleSeconds < 5 || o.idleSeconds > 300 || o.gap.count() < 1 ||
      o.gap > 1s)
    return usage();

  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = onFatalSignal;
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGALRM}) sigaction(s, &sa, nullptr);
  // Everything below is bounded; this is the backstop.
  alarm(unsigned(240 + 2 * o.idleSeconds + o.pairs * o.gap.count() * 4 / 1000 + (o.productGap ? 120 + o.pairs * 375 / 1000 : 0)));
  setenv("VC_BUILD_DIR", VC_BENCH_BUILD_DIR, 0);
  for (auto* bin : {"/cmd/tolvar-client/tolvar-client", "/cmd/signaling-server/varnel-signal"}) {
    if (access((vctest::buildDir() + bin).c_str(), X_OK) != 0) {
      std::fprintf(stderr, "agentbench: %s%s not built (set VC_BUILD_DIR)\n", vctest::buildDir().c_str(), bin);
      return 1;
    }
  }

  const std::string dir = vctest::tempDir();
  const std::string stateFile = dir + "/agent-state.json";
  vctest::writeFile(stateFile, R"({"version":1,"hosts":[]})");
  std::printf("# agentbench: %d pairs (1 connection each), start gap %lldms%s, idle window %d s; load average %s\n",
              o.pairs, (long long)o.gap.count(), o.productGap ? " and the default 250ms" : "", o.idleSeconds,
              loadAverage().c_str());

  const auto origin = Clock::now();
  vctest::SignalServer sig({"-agent-state", stateFile}, kDeathSignal);
  kids[kSignalSlot] = sig.proc->pid();
  if (sig.port == 0) {
    std::fprintf(stderr, "agentbench: varnel-signal did not start:\n%s", sig.proc->dump().c_str());
    return 1;
  }
  // The host entry with no clients yet: the host's empty baseline.
  vctest::writeFile(stateFile, stateDoc(sig.url, 0).dump());
  if (!vctest::within(
          [&] {
            auto r = vctest::httpDo(uint16_t(sig.port), vctest::bhttp::verb::get, "/agent/state");
            return r.status == 200 && r.body.find(kHostID) != std::string::npos;
          },
          10s)) {
    std::fprintf(stderr, "agentbench: the server did not load the state:\n%s", sig.proc->dump().c_str());
    return 1;
  }

  const bool verbose = !o.logDir.empty();
  int failures = 0;
  const std::string gapText = std::to_string(o.gap.count()) + "ms";
  std::shared_ptr<vctest::Sink> clientLog;
  std::unique_ptr<vc::App> clients;
  std::vector<std::pair<std::string, BringUp>> ups;
  auto checkUp = [&](const std::string& what, const BringUp& r, Clock::duration limit) {
    ups.push_back({what, r});
    if (r.all < 0) {
      failures++;
      std::printf("# %s: only %zu of %d pairs went live on the host within %.0f s\n", what.c_str(), r.live, o.pairs,
                  secs(limit));
    }
  };

  // ---- Host A: small start gap. Empty baseline; clients join a ready host; idle; removal;
  // ---- then clients that wait before the state. ---------------------------------------------
  Host host = startHost(sig.url, o.gap, verbose);
  std::printf("# host: %s\n", host.cmdline.c_str());
  if (!host.proc->waitFor("agent: state version ", 15s)) {
    std::fprintf(stderr, "agentbench: the host did not get the state:\n%s", host.proc->dump().c_str());
    return 1;
  }
  const pid_t hp = host.proc->pid();
  std::this_thread::sleep_for(3s);
  const long rss0 = rssKiB(hp), anon0 = anonKiB(hp), thr0 = threads(hp), fd0 = openFiles(hp),
             heap0 = heapKiB(host.debugPort);
  const int baseWindow = std::max(10, o.idleSeconds / 3);
  const double cpuBase0 = vctest::cpuSeconds(hp);
  std::this_thread::sleep_for(std::chrono::seconds(baseWindow));
  const double cpuBase = (vctest::cpuSeconds(hp) - cpuBase0) * 60.0 / baseWindow;
  std::printf("# host with 0 pairs: RSS %ld KiB (anon %ld), %ld threads, %ld fds, %.3f CPU s/min over %d s\n", rss0,
              anon0, thr0, fd0, cpuBase, baseWindow);

  const auto limitReady = 60s + o.pairs * o.gap * 2;
  BringUp a = bringUp(host, *sig.proc, clients, clientLog, Clients::joinWhenReady, verbose, stateFile, sig.url,
                      size_t(o.pairs), limitReady);
  printJSON(bringUpJSON(a, o.pairs, gapText, Clients::joinWhenReady));
  checkUp("gap " + gapText + ", clients " + clientsText(Clients::joinWhenReady) + ":", a, limitReady);

  // Idle: let the start-up settle, then read memory and CPU over the window.
  double cpuIdle = -1, benchIdle = -1, sigIdle = -1;
  long rss1 = -1, anon1 = -1, rss2 = -1, thr1 = -1, fd1 = -1, heap1 = -1;
  size_t closedIdle = 0, liveIdle = 0, connectedAfter = 0;
  if (a.all >= 0 && clients) {
    std::this_thread::sleep_for(5s);
    rss1 = rssKiB(hp);
    anon1 = anonKiB(hp);
    thr1 = threads(hp);
    fd1 = openFiles(hp);
    heap1 = heapKiB(host.debugPort);
    const size_t closedBefore = host.proc->count(" connection closed: "), liveBefore = host.proc->count(kLiveMark);
    const double h0 = vctest::cpuSeconds(hp), b0 = vctest::cpuSeconds(getpid()), s0 = vctest::cpuSeconds(sig.proc->pid());
    const auto w0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(o.idleSeconds));
    const double window = secs(Clock::now() - w0);
    cpuIdle = (vctest::cpuSeconds(hp) - h0) * 60.0 / window;
    benchIdle = (vctest::cpuSeconds(getpid()) - b0) * 60.0 / window;
    sigIdle = (vctest::cpuSeconds(sig.proc->pid()) - s0) * 60.0 / window;
    rss2 = rssKiB(hp);
    closedIdle = host.proc->count(" connection closed: ") - closedBefore;
    liveIdle = host.proc->count(kLiveMark) - liveBefore;
    connectedAfter = vctest::connectedSessions(*clients);
    printJSON({{"figure", "host_rss_per_idle_pair_kib"},
               {"value", double(rss1 - rss0) / o.pairs},
               {"unit", "KiB"},
               {"pairs", o.pairs},
               {"rss_0_pairs_kib", rss0},
               {"rss_idle_pairs_kib", rss1},
               {"rss_after_idle_window_kib", rss2},
               {"anon_per_pair_kib", double(anon1 - anon0) / o.pairs},
               {"heap_per_pair_kib", double(heap1 - heap0) / o.pairs},
               {"heap_kib", json::array({heap0, heap1})},
               {"threads", json::array({thr0, thr1})},
               {"fds", json::array({fd0, fd1})}});
    printJSON({{"figure", "host_idle_cpu_seconds_per_minute"},
               {"value", cpuIdle},
               {"unit", "CPU s/min"},
               {"pairs", o.pairs},
               {"window_s", window},
               {"host_0_pairs", cpuBase},
               {"bench_process_clients", benchIdle},
               {"signaling_server", sigIdle},
               {"sessions_closed_in_window", closedIdle},
               {"sessions_live_again_in_window", liveIdle},
               {"client_sessions_connected_after", connectedAfter}});
    if (closedIdle || liveIdle || connectedAfter != size_t(o.pairs)) failures++;
  }

  // Removal: the state drops every client; the host should end its pairs and give memory back.
  long rssRemoved = -1, heapRemoved = -1;
  double removedSecs = -1;
  {
    const size_t from = host.proc->size();
    const size_t closedFrom = host.proc->count(" connection closed: ");
    vctest::writeFile(stateFile, stateDoc(sig.url, 0).dump());
    auto t = Clock::now();
    if (host.proc->waitFor("agent: applying version ", 15s, 1, from) &&
        vctest::within([&] { return host.proc->count(" connection closed: ") - closedFrom >= a.live; }, 30s))
      removedSecs = secs(Clock::now() - t);
    std::this_thread::sleep_for(3s);
    rssRemoved = rssKiB(hp);
    heapRemoved = heapKiB(host.debugPort);
  }
  if (clientLog) keepLog(o.logDir, "clients-a1.log", sinkLines(*clientLog), origin);
  stopClients(clients);
  printJSON({{"figure", "host_after_removing_pairs"},
             {"rss_kib", rssRemoved},
             {"heap_kib", heapRemoved},
             {"removal_s", removedSecs}});

  // Clients that offered before the state: the usual case when a host's pairs (re)start.
  clients = startClients(sig.url, o.pairs, clientLog, verbose);
  if (!clients) return 1;
  std::this_thread::sleep_for(1s);
  const auto limitWaiting = 90s + o.pairs * o.gap * 3 / 2;
  BringUp w = bringUp(host, *sig.proc, clients, clientLog, Clients::waiting, verbose, stateFile, sig.url,
                      size_t(o.pairs), limitWaiting);
  printJSON(bringUpJSON(w, o.pairs, gapText, Clients::waiting));
  checkUp("gap " + gapText + ", clients " + clientsText(Clients::waiting) + ":", w, limitWaiting);
  // The same host with its second set of pairs: memory that grows from set to set is kept, not reused.
  long rssSecond = -1, heapSecond = -1;
  if (w.all >= 0) {
    std::this_thread::sleep_for(5s);
    rssSecond = rssKiB(hp);
    heapSecond = heapKiB(host.debugPort);
    printJSON({{"figure", "host_second_set_of_pairs"},
               {"pairs", o.pairs},
               {"rss_kib", rssSecond},
               {"heap_kib", heapSecond},
               {"rss_first_set_kib", rss1},
               {"heap_first_set_kib", heap1}});
  }
  keepLog(o.logDir, "host-a.log", host.proc->lines(), origin);
  int statusA = 0;
  const double stopA = stopHost(host, statusA);
  keepLog(o.logDir, "clients-a2.log", sinkLines(*clientLog), origin);
  stopClients(clients);

  // ---- Host B: the product's default start gap (250 ms), clients already waiting. ------------
  int statusB = 0;
  double stopB = -1;
  if (o.productGap) {
    vctest::writeFile(stateFile, stateDoc(sig.url, 0).dump());
    std::this_thread::sleep_for(1500ms);  // the server's reload period is 1 s
    host = startHost(sig.url, std::nullopt, verbose);
    if (!host.proc->waitFor("agent: state version ", 15s)) {
      std::fprintf(stderr, "agentbench: the second host did not get the state:\n%s", host.proc->dump().c_str());
      return 1;
    }
    clients = startClients(sig.url, o.pairs, clientLog, verbose);
    if (!clients) return 1;
    std::this_thread::sleep_for(1s);
    const auto limitB = 90s + o.pairs * 375ms;
    BringUp b = bringUp(host, *sig.proc, clients, clientLog, Clients::waiting, verbose, stateFile, sig.url,
                        size_t(o.pairs), limitB);
    printJSON(bringUpJSON(b, o.pairs, "250ms (default)", Clients::waiting));
    checkUp("gap 250ms (default), clients " + std::string(clientsText(Clients::waiting)) + ":", b, limitB);
    keepLog(o.logDir, "host-b.log", host.proc->lines(), origin);
    stopB = stopHost(host, statusB);
    keepLog(o.logDir, "clients-b.log", sinkLines(*clientLog), origin);
    stopClients(clients);
  }
  printJSON({{"figure", "host_sigterm_exit_s"},
             {"with_pairs", o.pairs},
             {"gap_host", json::array({stopA, statusA})},
             {"default_gap_host", json::array({stopB, statusB})}});

  std::printf("\nAgent host, %d pairs (1 connection per pair; clients in this process; loopback ICE, no STUN)\n",
              o.pairs);
  std::printf(" time from the new state to all pairs live on the host:\n");
  for (auto& [what, r] : ups) printBringUp(what, r);
  if (rss1 >= 0) {
    std::printf(" host RSS: %ld KiB with 0 pairs, %ld KiB with %d idle pairs (%ld after the idle window): %.1f KiB "
                "per pair (anon %.1f)\n",
                rss0, rss1, o.pairs, rss2, double(rss1 - rss0) / o.pairs, double(anon1 - anon0) / o.pairs);
    std::printf(" host heap in use: %ld KiB -> %ld KiB, %.1f KiB per pair; threads %ld -> %ld, fds %ld -> %ld\n",
                heap0, heap1, double(heap1 - heap0) / o.pairs, thr0, thr1, fd0, fd1);
    std::printf(" host idle CPU: %.3f CPU s/min with %d pairs over %d s (%.3f with 0 pairs); clients' process "
                "%.3f, signaling server %.3f\n",
                cpuIdle, o.pairs, o.idleSeconds, cpuBase, benchIdle, sigIdle);
    std::printf(" idle window: %zu sessions closed, %zu went live again, %zu of %d client sessions connected after\n",
                closedIdle, liveIdle, connectedAfter, o.pairs);
  }
  std::printf(" after removing every pair: RSS %ld KiB, heap %ld KiB (removal took %.2f s); with the second set of %d "
              "pairs: RSS %ld KiB, heap %ld KiB\n",
              rssRemoved, heapRemoved, removedSecs, o.pairs, rssSecond, heapSecond);
  std::printf(" SIGTERM with %d live pairs: exit after %.2f s (status %d)", o.pairs, stopA, statusA);
  if (o.productGap) std::printf(", default-gap host %.2f s (status %d)", stopB, statusB);
  std::printf("\n load average at the end: %s\n", loadAverage().c_str());
  keepLog(o.logDir, "signal.log", sig.proc->lines(), origin);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return failures ? 3 : 0;
}
