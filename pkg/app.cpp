/*
 * Runs the lifecycle of one App instance. An io_context is made on first use and kept across runs.
 * Launch resets the run state, opens the shared ICE sockets, listeners and debug server, then
 * starts each endpoint's loop with a stagger. A stopper task runs teardown once the run context
 * ends. Launch, Stop and Wait coordinate through mu, the running flag and the done notice, which
 * teardown fires only after the wait group has drained.
 */
#include "pkg/app.h"

#include <boost/asio/use_future.hpp>

#include "internal/version/version.h"
#include "base/http.h"
#include "pkg/debugserver.h"
#include "pkg/agent.h"
#include "pkg/egress.h"
#include "rtc/ice_mux.h"

namespace vc {

App::App() = default;

App::~App() {
  Stop();
  // The HTTP client posts completions onto the executor: it goes first.
  {
    // The client is moved out under httpMu and released as this block ends, before the executor
    // threads are stopped and joined.
    std::shared_ptr<HttpClient> hc;
    {
      std::lock_guard<std::mutex> l(httpMu);
      hc = std::move(httpClient);
    }
  }
  std::lock_guard<std::mutex> l(rtMu);
  if (ioc) {
    // Dropping the guard lets run() return once idle; stop() then ends it anyway, and every thread
    // is joined before the io_context can go away.
    iocGuard.reset();
    ioc->stop();
    for (auto& t : iocThreads) t.join();
    iocThreads.clear();
  }
}

void App::ensureRuntime() {
  std::lock_guard<std::mutex> l(rtMu);
  // Made once for the life of the App, so later Launches reuse the threads and ignore any later
  // change of executorThreads.
  if (ioc) return;
  // An executorThreads of 0 or 1 still gives 2 threads; n is also passed as the io_context's
  // concurrency hint.
  int n = std::max(2, executorThreads);
  ioc = std::make_unique<asio::io_context>(n);
  iocGuard = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(ioc->get_executor());
  for (int i = 0; i < n; i++) iocThreads.emplace_back([this] { ioc->run(); });
}

asio::any_io_executor App::executor() {
  ensureRuntime();
  return ioc->get_executor();
}

Context App::engineContext() const {
  std::lock_guard<std::mutex> l(mu);
  return ctx;
}

bool App::isRunning() const {
  std::lock_guard<std::mutex> l(mu);
  return running;
}

Time App::startedAt() const {
  std::lock_guard<std::mutex> l(mu);
  return startedAt_;
}

// ---- endpoints ------------------------------------------------------------------------------

vc::Configs App::buildConfigs(const std::string& mode, const std::string& clientID, const std::string& peerID,
                              const std::string& target, const std::string& listen, const std::string& sigURL,
                              int64_t count, const std::string& offerSender) {
  vc::Configs out;
  // Connections are numbered from 1: clientID "abc" with count 3 gives abc_t01, abc_t02 and
  // abc_t03; a count of 100 gives abc_t100. A count of 0 builds nothing.
  for (int64_t i = 1; i <= count; i++) {
    auto c = std::make_shared<Config>();
    c->app = this;
    c->ClientID = strf("%s_t%02d", clientID, i);
    c->PeerID = strf("%s_t%02d", peerID, i);
    // Client mode puts its own id first and host mode puts its peer's first, so both ends of a
    // connection build the same client@host name.
    c->channelName = mode == "client" ? c->ClientID + "@" + c->PeerID : c->PeerID + "@" + c->ClientID;
    c->SigBaseURL = sigURL;
    c->Mode = mode;
    c->OfferSender = offerSender;
    c->TargetTCPAddr = target;
    c->ListenTCPAddr = listen;
    out.push_back(std::move(c));
  }
  return out;
}

void App::SetConfig(const std::string& mode, const std::string& clientID, const std::string& peerID,
                    const std::string& target, const std::string& listen, const std::string& sigURL, int64_t count,
                    const std::string& offerSender) {
  // A negative count is logged and ignored; a zero count adds nothing.
  if (count < 0) {
    logErr("SetConfig: invalid connection count %d", count);
    return;
  }
  auto built = buildConfigs(mode, clientID, peerID, target, listen, sigURL, count, offerSender);
  std::lock_guard<std::mutex> l(mu);
  for (auto& c : built) {
    bool replaced = false;
    // An endpoint with the same mode, ClientID and PeerID is swapped for the new object in place;
    // any other is appended.
    for (auto& existing : Configs) {
      if (existing->Mode == mode && existing->ClientID == c->ClientID && existing->PeerID == c->PeerID) {
        existing = c;
        replaced = true;
        break;
      }
    }
    if (!replaced) Configs.push_back(c);
  }
}

vc::Configs App::configsSnapshot() const {
  std::lock_guard<std::mutex> l(mu);
  return Configs;
}

void App::startConfig(const Context& parent, const std::shared_ptr<Config>& config, Duration delay) {
  // Each endpoint gets its own child context, so it can be cancelled alone or with the whole run.
  Context child = Context::withCancel(parent);
  Notify fin;
  // runCtx and done are set before the task starts, so a caller can cancel the endpoint and wait
  // for its end at once.
  config->runCtx = child;
  config->done = fin;
  // Counted before spawning, so teardown's wait covers the task even before it first runs.
  wg.add(1);
  spawn(executor(), [](Context child, std::shared_ptr<Config> config, Duration delay, Notify fin,
                       WaitGroup* wg) -> awaitable<void> {
    try {
      // With a delay, the sleep's result decides whether to run; without one, the loop runs only
      // if the context is not yet cancelled.
      bool run = delay > Duration::zero() ? co_await sleepCtx(child, delay) : !child.done();
      if (run) co_await config->runLoop(child);
    } catch (const std::exception& e) {
      config->app->logErr("%s: run ended by an exception: %s", config->channelName, e.what());
    }
    // The done notice fires before the wait group is released, so a waiter on it wakes before
    // teardown can finish.
    child.cancel();
    fin.fire();
    wg->done();
  }(child, config, delay, fin, &wg));
}

// ---- start and stop -------------------------------------------------------------------------

Error App::Launch() {
  vc::Configs copy;
  Context runCtx;
  {
    std::unique_lock<std::mutex> l(mu);
    // A previous run whose context is cancelled but whose teardown has not finished is waited out
    // with mu released, since teardown takes mu; a run whose context is still live makes Launch
    // fail.
    while (running) {
      if (!ctx.done()) return newError("app is already running");
      Notify d = done;
      l.unlock();
      d.waitBlocking();
      l.lock();
    }
    ensureRuntime();
    ctx = Context::withCancel(Context::background());
    runCtx = ctx;
    done = Notify();
    running = true;
    started = false;
    closing = false;
    startedAt_ = Time::now();
    bytesIn = 0;
    bytesOut = 0;
    proxyTotal = 0;
    resetPairs();
    // The check tests whether the optional is set, so an explicit false or 0 is kept and only an
    // absent setting takes the default.
    if (!DatachannelOrdered) DatachannelOrdered = true;
    // No retransmission limit by default: a stream carries a TCP byte stream, and a message
    // abandoned after a few tries would leave a hole that the receiver cannot see.
    if (!DatachannelIdleTimeout) DatachannelIdleTimeout = 600;
    if (!StatusDatachannelTimeout) StatusDatachannelTimeout = 12;
    // The endpoints are copied under mu so that the later steps run without the lock.
    copy = Configs;
  }

  {
    std::lock_guard<std::mutex> l(liveMu);
    live.clear();
    liveTotal = 0;
  }
  resetEgress();
  if (Error err = startServices(runCtx, copy)) {
    runCtx.cancel();
    // The stopper is not spawned yet, so teardown runs only here; this thread blocks until it
    // completes on the executor.
    asio::co_spawn(executor(), teardown(), asio::use_future).get();
    return err;
  }

  log("V-Varnel\nversion %s", version::string());
  startReporters(runCtx, copy);
  startTurnAuto(runCtx, copy);

  {
    std::lock_guard<std::mutex> l(mu);
    // Endpoint i starts after i × 400 ms: the fourth starts after 1.2 s.
    for (size_t i = 0; i < copy.size(); i++) startConfig(runCtx, copy[i], Duration(400ms) * int64_t(i));
    started = true;
  }
  if (AgentMode) startAgent(runCtx);

  // The stopper: tears the run down once its context ends, however that happens. It is not
  // counted in the wait group, because teardown waits for that.
  spawn(executor(), [](App* self, Context runCtx) -> awaitable<void> {
    co_await runCtx.wait();
    co_await self->teardown();
  }(this, runCtx));
  return Error();
}

Error App::openICESockets() {
  if (ICETCPPort) {
    rtc::IceTCPMuxOptions opts;
    opts.readBufferFrames = 8;
    opts.writeBufferBytes = 0;
    auto [mux, err] = rtc::IceTCPMux::listen(*ICETCPPort, opts);
    if (err) {
      warn("failed to start ICE-TCP mux listener on port %d: %v", *ICETCPPort, err);
    } else {
      std::lock_guard<std::mutex> l(iceMuxMu);
      iceTCPMux = std::move(mux);
    }
  }
  if (ICEUDPPort) {
    auto [mux, err] = newICEUDPMux(*ICEUDPPort);
    if (err) return errorf("ICE UDP port %d: %w", *ICEUDPPort, err);
    {
      std::lock_guard<std::mutex> l(iceMuxMu);
      iceUDPMux = std::move(mux);
    }
    log("ICE: all peer connections use UDP port %d", *ICEUDPPort);
  }
  return Error();
}

void App::closeICESockets() {
  std::shared_ptr<rtc::IceTCPMux> tcp;
  std::shared_ptr<rtc::IceUDPMux> udp;
  {
    std::lock_guard<std::mutex> l(iceMuxMu);
    tcp = std::move(iceTCPMux);
    udp = std::move(iceUDPMux);
  }
  if (tcp) tcp->close();
  if (udp) udp->close();
}

std::shared_ptr<rtc::IceUDPMux> App::sharedUDPMux() const {
  std::lock_guard<std::mutex> l(iceMuxMu);
  return iceUDPMux;
}

std::shared_ptr<rtc::IceTCPMux> App::sharedTCPMux() const {
  std::lock_guard<std::mutex> l(iceMuxMu);
  return iceTCPMux;
}

Error App::startServices(const Context& runCtx, const vc::Configs& configs) {
  // The list is parsed only so that a bad entry fails the start before any socket is opened.
  if (auto [prefixes, err] = parsePrefixes(ICEExcludeIPs); err) return errorf("ice exclude list: %w", err);
  for (const auto& c : configs) {
    // The egress policy is built once, and only when some host endpoint targets "proxy".
    if (c->Mode == "host" && c->TargetTCPAddr == "proxy") {
      if (auto [policy, err] = egress(); err) return errorf("proxy target: %w", err);
      break;
    }
  }

  if (Error err = openICESockets()) return err;
  // The UDP sockets opened above are closed again before the error is returned.
  if (Error err = startListeners(runCtx, configs)) {
    std::shared_ptr<rtc::IceUDPMux> udp;
    {
      std::lock_guard<std::mutex> l(iceMuxMu);
      udp = std::move(iceUDPMux);
    }
    if (udp) udp->close();
    return err;
  }

  if (PprofWebDebugPort) {
    std::string addr = DebugServer::addrText(PprofWebDebugAddr, *PprofWebDebugPort);
    auto [srv, err] = DebugServer::listen(this, executor(), PprofWebDebugAddr, *PprofWebDebugPort);
    if (err) {
      warn("failed to start pprof debug server on %s: %v", addr, err);
    } else {
      log("pprof debug port: %d", *PprofWebDebugPort);
      {
        std::lock_guard<std::mutex> l(mu);
        pprofSrv = srv;
      }
      // Counted so that teardown waits until serve has returned after close.
      wg.add(1);
      spawn(executor(), [](App* self, std::shared_ptr<DebugServer> srv) -> awaitable<void> {
        Error err = co_await srv->serve();
        if (err) self->warn("pprof debug server stopped: %v", err);
        self->wg.done();
      }(this, srv));
    }
  }
  return Error();
}

awaitable<void> App::teardown() {
  std::shared_ptr<DebugServer> srv;
  {
    std::lock_guard<std::mutex> l(mu);
    // Listeners and the debug server are closed first so that the tasks counted in wg can end
    // before the wait.
    closing = true;
    srv = std::move(pprofSrv);
  }
  stopTurnAuto();
  closeListeners();
  if (srv) srv->close();

  co_await wg.wait();

  // signaling client: close idle connections
  {
    std::shared_ptr<HttpClient> hc;
    {
      std::lock_guard<std::mutex> l(httpMu);
      // Copied, not moved: the client is kept for later runs.
      hc = httpClient;
    }
    if (hc) hc->closeIdle();
  }

  // Every peer connection has gone with the tasks: nothing uses the shared sockets any more.
  closeICESockets();

  {
    std::lock_guard<std::mutex> l(liveMu);
    live.clear();
    liveTotal = 0;
  }

  // running is cleared and done fired last, so Stop, Wait and a pending Launch return only after
  // every step above.
  Notify fin;
  {
    std::lock_guard<std::mutex> l(mu);
    running = false;
    started = false;
    fin = done;
  }
  fin.fire();
}

void App::Wait() {
  Notify d;
  {
    std::lock_guard<std::mutex> l(mu);
    // Returns at once when no run is active.
    if (!running) return;
    d = done;
  }
  d.waitBlocking();
}

Error App::Start() {
  if (Error err = Launch()) return err;
  Wait();
  return Error();
}

void App::Stop() {
  Context runCtx;
  Notify d;
  size_t n;
  {
    std::lock_guard<std::mutex> l(mu);
    if (!running) return;
    runCtx = ctx;
    d = done;
    n = Configs.size();
  }
  log("Stopping... %d", n);
  // The stopper spawned by Launch sees this cancel and runs teardown; the wait below lasts until
  // teardown fires done.
  runCtx.cancel();
  d.waitBlocking();
}

}  // namespace vc
