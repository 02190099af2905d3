// tolvar-client: runs one pair endpoint of the engine from the command line.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <pthread.h>

#include "cmd/tolvar-client/cli.h"
#include "internal/version/version.h"

namespace {

// Log lines go to standard error, each with the local time.
class StderrLog : public vc::CoreCallback {
 public:
  int64_t Log(const std::string& text) override {
    std::lock_guard<std::mutex> l(mu_);
    std::fprintf(stderr, "%s %s\n", vc::Time::now().rfc3339().c_str(), text.c_str());
    return 0;
  }
  int64_t OnEmitStatus(int64_t code, const std::string& text) override {
    Log(vc::strf("status: %s", text));
    return 0;
  }

 private:
  std::mutex mu_;
};

}  // namespace

int main(int argc, char** argv) {
  // SIGINT and SIGTERM are taken by sigwait below, in this thread only.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  vc::App app;
  vc::cli::Options opts;
  vc::cli::CommandLine cl(opts, app);
  std::vector<std::string> args(argv + 1, argv + argc);
  vc::Error err = cl.parse(args);
  if (!err) err = cl.finish([](const char* name) { return std::getenv(name); });
  if (err) {
    std::fprintf(stderr, "tolvar-client: %s\n\n%s", err.message().c_str(), cl.usage().c_str());
    return 2;
  }
  if (opts.help) {
    std::fputs(cl.usage().c_str(), stdout);
    return 0;
  }
  if (opts.version) {
    std::printf("tolvar-client %s\n", vc::version::string());
    return 0;
  }

  app.CoreCallback = std::make_shared<StderrLog>();
  if (!app.AgentMode)
    app.SetConfig(opts.mode, opts.id, opts.peer, opts.target, opts.listen, opts.sig, opts.count, opts.offerSender);
  if (vc::Error e = app.Launch()) {
    app.CoreCallback->Log(vc::strf("[ERROR] start failed: %v", e));
    return 1;
  }

  // Run until a stop signal arrives (or the engine ends by itself).
  for (;;) {
    timespec tick{0, 250 * 1000 * 1000};
    int sig = sigtimedwait(&stopSignals, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM) {
      app.CoreCallback->Log(vc::strf("received %s, stopping", sig == SIGINT ? "SIGINT" : "SIGTERM"));
      app.Stop();
      return 0;
    }
    if (!app.isRunning()) return 1;
  }
}
