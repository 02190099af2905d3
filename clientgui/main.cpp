// tolvar-gui: the desktop client. Opens the data directory and its log, hands a link (or a
// request to open the page) over to an instance already running, and otherwise serves the
// page and the local API on loopback, shows the tray menu, connects when asked to, and runs
// until the quit action (the API's /api/quit, the tray's Quit, SIGINT or SIGTERM): engine
// stopped, system proxy restored, "runtime.json" deleted, server closed, exit code 0.
//
// Threads: main (start-up, then waits for signals and ends the process), the API server's I/O
// thread and handler pool, the tray's thread, the engine task of the current connect, and the
// delayed quit task of /api/quit.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "clientgui/cli.h"
#include "clientgui/manager.h"
#include "clientgui/server.h"
#include "clientgui/tray.h"
#include "internal/version/version.h"
#include "base/http.h"

namespace {

using namespace vc;
using namespace vc::gui;

template <class... A>
[[noreturn]] void fatalf(std::string_view format, const A&... args) {
  std::string text = strf(format, args...);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::exit(1);
}

// One POST to the running instance; true only for status 200.
bool postRunning(HttpClient& client, const runtimeInfo& rt, const std::string& path, const std::string& body) {
  HttpRequest req;
  req.method = "POST";
  req.url = "http://" + rt.addr + path;
  req.headers.set("X-Varnel-Token", rt.token);
  req.headers.set("Content-Type", "application/json");
  req.body = body;
  req.bodyLimit = 4096;
  req.ctx = Context::withTimeout(Context::background(), std::chrono::seconds(4));
  try {
    asio::io_context ioc;
    auto fut = asio::co_spawn(ioc, client.send(std::move(req)), asio::use_future);
    ioc.run();
    auto [res, err] = fut.get();
    return !err && res.status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

// Hands the link (or, without one, a request to open the page) to the instance that the
// runtime record names. The record must name a loopback address: the token is never sent
// anywhere else.
bool handOver(const runtimeInfo& rt, const std::optional<Link>& link) {
  if (checkLoopbackListen(rt.addr).second) return false;
  HttpClientOptions opts;
  opts.proxyFromEnvironment = false;
  opts.tryHTTP2 = false;
  opts.connectTimeout = std::chrono::seconds(4);
  HttpClient client(opts);
  if (link) {
    nlohmann::json body = {{"text", link->URL()}};
    if (!postRunning(client, rt, "/api/link", body.dump())) return false;
    return postRunning(client, rt, "/api/connect", "{}");
  }
  return postRunning(client, rt, "/api/open", "{}");
}

}  // namespace

int main(int argc, char** argv) {
  // Termination requests and the quit action's wake-up are taken by sigwait in this thread;
  // every thread started later inherits the mask.
  sigset_t waitSet;
  sigemptyset(&waitSet);
  sigaddset(&waitSet, SIGINT);
  sigaddset(&waitSet, SIGTERM);
  sigaddset(&waitSet, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &waitSet, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // 1. Flags.
  guiOptions o;
  if (Error err = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc), o)) {
    std::fprintf(stderr, "tolvar-gui: %s\n%s", err.message().c_str(), usageText().c_str());
    return 2;
  }
  if (o.help) {
    std::fputs(usageText().c_str(), stdout);
    return 0;
  }
  // 2. Version.
  if (o.version) {
    std::printf("tolvar-gui %s\n", version::string());
    return 0;
  }
  // 3. Data directory, 4. log file and ring.
  auto [store, serr] = NewStore(o.data);
  if (serr) fatalf("cannot open the data directory: %v", serr);
  auto ring = std::make_shared<ringLog>(800, setupLogFile(store));
  // 5. System proxy controller, 6. reset-proxy.
  std::shared_ptr<proxyController> proxy = newProxyController(store.path(proxyBackupFile));
  if (o.resetProxy) {
    if (Error err = proxy->Disable()) fatalf("could not remove the system proxy: %v", err);
    std::printf("system proxy restored\n");
    return 0;
  }
  // 7. Settings and manager.
  gui::Settings settings = store.LoadSettings();
  Manager mgr(store, proxy, std::shared_ptr<linkHandler>(newLinkHandler()), ring, settings,
              engineOptions{o.stun, o.iceLoopbackOnly});
  // 8, 9. The link: the command line's, or the saved one.
  std::string linkText = o.link;
  if (linkText.empty() && !o.positional.empty()) linkText = o.positional.front();
  std::optional<Link> link;
  if (!linkText.empty()) {
    auto [l, err] = ParseImport(linkText);
    if (err) fatalf("%v", err);
    link = l;
  } else {
    auto [l, err] = mgr.LoadProfile();
    if (err) {
      ring->Printf("saved profile ignored: %v", err);
    } else {
      link = l;
    }
  }
  // 10. Single instance: only a link given on this command line is handed over; a plain
  // second start asks the first to open its page.
  if (auto rt = store.LoadRuntime()) {
    if (handOver(*rt, linkText.empty() ? std::nullopt : link)) return 0;
  }
  // 11, 12. The page server.
  apiServer server(mgr);
  auto [addr, lerr] = server.Start(o.listen);
  if (lerr) fatalf("cannot start the local web UI on %s: %v", o.listen, lerr);
  std::string pageURL = "http://" + addr + "/";

  // 13. The actions. The quit action runs once, on whichever thread asks first (an API task,
  // the tray, or this thread for a signal), and wakes this thread to end the process.
  std::unique_ptr<trayHost> tray;
  std::once_flag quitOnce;
  std::atomic<bool> quitDone{false};
  auto open = [pageURL] { (void)openURL(pageURL); };
  auto quit = [&] {
    std::call_once(quitOnce, [&] {
      mgr.Shutdown();
      server.Close();
      if (tray) tray->Quit();
      quitDone = true;
      kill(getpid(), SIGUSR1);
    });
  };
  if (!o.noTray) tray = std::make_unique<trayHost>(mgr, newTrayFacility());
  server.setActions(open, quit);

  // 14. The runtime record.
  if (Error err = store.SaveRuntime(int64_t(getpid()), addr, server.token()))
    ring->Printf("cannot write the runtime file: %v", err);
  // 15. Connect.
  if (link && (!linkText.empty() || o.connect || settings.AutoConnect)) {
    if (Error err = mgr.Connect(*link)) ring->Printf("connect: %v", err);
  }
  // 16. Tray.
  std::thread trayThread;
  if (tray) trayThread = std::thread([&] { tray->StartTray(open, quit); });
  // 17. Browser.
  if (o.open) {
    if (Error err = openURL(pageURL)) {
      ring->Printf("could not open the browser (%v); open %s", err, pageURL);
      std::printf("Varnel Core GUI is running at %s\n", pageURL.c_str());
      std::fflush(stdout);
    }
  }
  // 19. Banner; 18, 20: wait for a termination request or the end of the quit action.
  ring->Printf("Varnel Core GUI %s on %s (data: %s)", version::string(), pageURL, store.Dir());
  for (;;) {
    int sig = 0;
    if (sigwait(&waitSet, &sig) != 0) continue;
    if (sig == SIGINT || sig == SIGTERM) {
      ring->Printf("received %s, quitting", sig == SIGINT ? "SIGINT" : "SIGTERM");
      quit();
      break;
    }
    if (sig == SIGUSR1 && quitDone) break;
  }

  server.Join();
  if (trayThread.joinable()) {
    // A Quit that reached the facility before its loop ran is asked again.
    for (int i = 0; i < 50 && !tray->finished(); i++) {
      tray->Quit();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!tray->finished()) {
      ring->Printf("the tray did not end; leaving it");
      std::fflush(nullptr);
      std::_Exit(0);
    }
    trayThread.join();
  }
  return 0;
}
