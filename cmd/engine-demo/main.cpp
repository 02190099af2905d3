// varnel-engine-demo: launches one engine instance with a client and a host endpoint of one
// pair on loopback, shows its log as it happens and a statistics snapshot, then stops it.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "pkg/app.h"
#include "pkg/debugserver.h"

namespace {

// Writes each engine log line to stderr behind the current time, and each status event with its
// code; each returns 0.
class StderrLog : public vc::CoreCallback {
 public:
  int64_t Log(const std::string& text) override {
    std::fprintf(stderr, "%s %s\n", vc::Time::now().rfc3339().c_str(), text.c_str());
    return 0;
  }
  int64_t OnEmitStatus(int64_t code, const std::string& text) override {
    std::fprintf(stderr, "status %lld %s\n", (long long)code, text.c_str());
    return 0;
  }
};

// Set by the signal handlers and polled by main's wait loop; sig_atomic_t makes the write allowed
// inside a handler.
volatile std::sig_atomic_t interrupted = 0;

void usage() {
  std::puts(
      "usage: varnel-engine-demo [-seconds N] [-count N] [-sig URL] [-log-level LEVEL]\n"
      "\n"
      "Launches an engine instance with one pair (a client and a host endpoint, N connections\n"
      "each) on loopback, prints the engine's log and, after N seconds or Ctrl-C, a statistics\n"
      "snapshot, then stops the instance.\n"
      "\n"
      "  -seconds N       how long to run (default 3)\n"
      "  -count N         connections of the pair (default 2)\n"
      "  -sig URL         signaling server base URL (default http://127.0.0.1:8765)\n"
      "  -log-level L     error, warn, info or debug (default info)");
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 3;
  int count = 2;
  std::string sig = "http://127.0.0.1:8765";
  std::string level = "info";
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    while (a.size() > 1 && a[0] == '-' && a[1] == '-') a.erase(0, 1);
    // Takes the flag's value and moves i past it; a flag that comes last ends the program with
    // status 2.
    auto next = [&](const char* name) -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "flag needs an argument: %s\n", name);
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    try {
      if (a == "-h" || a == "-help") {
        usage();
        return 0;
      } else if (a == "-seconds") {
        seconds = std::stoi(next("-seconds"));
      } else if (a == "-count") {
        count = std::stoi(next("-count"));
      } else if (a == "-sig") {
        sig = next("-sig");
      } else if (a == "-log-level") {
        level = next("-log-level");
      } else {
        std::fprintf(stderr, "flag provided but not defined: %s\n", argv[i]);
        usage();
        return 2;
      }
    } catch (const std::exception&) {
      // argv[i - 1] names the flag, because next has already moved i onto the value that stoi
      // rejected.
      std::fprintf(stderr, "invalid value for %s\n", argv[i - 1]);
      usage();
      return 2;
    }
  }
  if (seconds < 0 || count < 0) {
    std::fprintf(stderr, "-seconds and -count must not be negative\n");
    return 2;
  }
  auto [lvl, lerr] = vc::ParseLogLevel(level);
  if (lerr) {
    std::fprintf(stderr, "%s\n", lerr.message().c_str());
    return 2;
  }

  vc::App app;
  app.CoreCallback = std::make_shared<StderrLog>();
  app.LogLevel = lvl;
  // With no STUN server and loopback candidates, the two endpoints can connect only on this
  // machine.
  app.STUNURLs = std::vector<std::string>{};  // loopback only: no STUN server
  app.includeLoopbackICE = true;
  app.SetConfig("client", "demo-laptop", "demo-office", "", "127.0.0.1:27777", sig, count, "client");
  app.SetConfig("host", "demo-office", "demo-laptop", "127.0.0.1:8080", "", sig, count, "client");

  std::signal(SIGINT, [](int) { interrupted = 1; });
  std::signal(SIGTERM, [](int) { interrupted = 1; });
  if (vc::Error err = app.Launch()) {
    std::fprintf(stderr, "launch failed: %s\n", err.message().c_str());
    return 1;
  }
  // Sleeps in 100 ms steps, so Ctrl-C ends the wait within a tenth of a second; e.g. -seconds 3
  // gives 30 steps and -seconds 0 gives none.
  for (int i = 0; i < seconds * 10 && !interrupted; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf("%s", vc::statsDocument(app).c_str());
  std::fflush(stdout);
  app.Stop();
  return 0;
}
