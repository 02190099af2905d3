// App: one instance of the tunnel engine, its settings, endpoints and lifecycle.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/sync.h"
#include "base/text.h"
#include "pkg/dynamic.h"
#include "pkg/log.h"
#include "pkg/pairs.h"
#include "pkg/stats.h"

namespace vc {

class App;
class HttpClient;
class mailboxHub;
class router;
class session;
class DebugServer;
class egressPolicy;
class hostResolver;
class tcpListener;
class tcpStream;
class turnManager;
struct turnCreds;
class Config;
class agent;
namespace rtc {
class DataChannel;
class IceUDPMux;
class IceTCPMux;
}  // namespace rtc

// The embedder's interface. The engine calls only Log and OnEmitStatus; both may be called
// while engine locks are held, so they must return promptly and never call into the engine.
class CoreCallback {
 public:
  virtual ~CoreCallback() = default;
  virtual int64_t Log(const std::string& text) = 0;
  virtual int64_t OnEmitStatus(int64_t code, const std::string& text) = 0;
  virtual int64_t Shutdown() { return 0; }
  virtual int64_t Startup() { return 0; }
};

// The live sessions of one listen address, in the order they joined, and the placement cursor.
struct liveSet {
  std::vector<std::shared_ptr<session>> list;
  size_t next = 0;
};

// Connection counters of one endpoint; never reset.
struct connStats {
  std::atomic<std::shared_ptr<session>> cur;
  std::atomic<uint64_t> attempts{0};
  std::atomic<uint64_t> connects{0};
  mutable std::mutex mu;
  std::string lastErr;
  Time lastErrAt;

  void noteError(const Error& err);
};

// One endpoint: one side (client or host) of one connection of one pair.
class Config {
 public:
  App* app = nullptr;
  std::string ClientID;       // "client_id": own wire id
  std::string PeerID;         // "peer_id": the other end's wire id
  std::string SigBaseURL;     // "sig_url": signaling base URL, no trailing "/"
  std::string Mode;           // "mode": "client" or "host"
  std::string OfferSender;    // "offer_sender": "client" or "host"
  std::string TargetTCPAddr;  // "target_tcp_addr": host only
  std::string ListenTCPAddr;  // "listen_tcp_addr": client only

  std::string channelName;
  connStats st;
  Context runCtx;  // this endpoint's run context; cancelling it stops the run
  Notify done;     // fired when this endpoint's run has ended
  std::shared_ptr<router> rt;

  bool isOfferer() const { return Mode == OfferSender; }
  vc::pairKey pairKey() const { return pairKeyOf(*this); }
  // The endpoint's statistics; running tells whether the instance runs.
  ConnectionStats stats(bool running) const;
  // The connection loop; runs until ctx ends.
  awaitable<void> runLoop(Context ctx);
  // One session from its creation to its end: how long it was connected, and why it ended.
  awaitable<std::pair<Duration, Error>> runSession(Context ctx);
  // Sends one "reset" (for the given session id, or none) to the peer, with a few retries.
  awaitable<void> sendReset(Context ctx, std::string session);
};

using Configs = std::vector<std::shared_ptr<Config>>;

// Operations on the live instance that later parts of the engine hook into.
class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- public settings (set before Launch) -------------------------------------------------
  std::shared_ptr<vc::CoreCallback> CoreCallback;
  vc::Configs Configs;
  std::optional<bool> DatachannelOrdered;                     // true, set at start
  // Stream channels are fully reliable unless one of these two limits is set (an explicit
  // choice of the embedder; the retransmission limit wins when both are).
  std::optional<uint16_t> DatachannelMaxRetransmits;          // none: no limit
  std::optional<uint16_t> DatachannelMaxPacketLifeTime;       // ms; used only without retransmits
  std::optional<uint16_t> DatachannelIdleTimeout;             // s; 600, set at start
  std::optional<uint16_t> StatusDatachannelTimeout;           // s; 12, set at start
  std::optional<uint16_t> PprofWebDebugPort;                  // debug HTTP listener
  // IP address the debug listener binds; empty: 127.0.0.1. Its figures show peer ids and
  // client addresses and it has no authentication, so another address is an explicit choice.
  std::string PprofWebDebugAddr;
  std::vector<std::string> TurnURLs;
  std::string TurnUsername;
  std::string TurnCredential;
  std::optional<uint16_t> ICETCPPort;
  Duration HandshakeTimeout{0};        // 60 s
  Duration DataChannelOpenTimeout{0};  // 5 s
  Duration LiveSessionWait{0};         // 5 s
  Duration ICEDisconnectedTimeout{0};  // 5 s
  Duration ICEFailedTimeout{0};        // 15 s
  Duration ICEKeepaliveInterval{0};    // 2 s
  Duration ICEDisconnectGrace{0};      // 5 s
  Duration ICERestartTimeout{0};       // 4 x smoothed RTT within [6 s, 10 s]
  Duration ICEConnectTimeout{0};       // 6 s
  uint64_t BufferedAmountHigh = 0;     // 1 MiB
  Duration SCTPRTOMax{0};              // 1.5 s
  uint32_t SCTPMinCwnd = 0;            // 48000
  uint32_t SCTPFastRtxWnd = 0;         // 48000
  uint32_t SCTPCwndCAStep = 0;         // 14400
  std::optional<std::vector<std::string>> STUNURLs;  // absent: the built-in server; empty: none
  vc::LogLevel LogLevel{0};
  Duration ReportInterval{0};
  std::string Token;
  bool DisableTurnAuto = false;
  std::string ProxyFamily;  // "any", "4" or "6"
  std::vector<std::string> ProxyDenyNets;
  std::string ProxyDenyPorts;   // "25"; "none" denies no port
  std::string ProxyAllowPorts;  // every port
  int64_t ProxyMaxStreams = 0;       // 256; negative: no limit
  int64_t ProxyMaxStreamsTotal = 0;  // 1024; negative: no limit
  bool AgentMode = false;
  std::string AgentControlURL;
  std::string AgentSigURL;
  std::string AgentCachePath;
  int64_t AgentMaxPairs = 0;
  Duration AgentStartGap{0};  // 250 ms
  std::optional<uint16_t> ICEUDPPort;
  std::vector<std::string> ICEExcludeIPs;

  // ---- internal settings (fixed in the product; tests and single-machine runs change them) --
  bool includeLoopbackICE = false;
  // Gather loopback candidates only (127.0.0.1, ::1): single-machine runs and tests, so that
  // no packet leaves the machine.
  bool iceLoopbackOnly = false;
  bool proxyAllowLoopback = false;
  std::optional<Duration> heartbeatInterval;  // 1 s

  // Worker threads of the instance's executor (at least 2); read at the first Launch.
  int executorThreads = 2;

  // ---- operations ----------------------------------------------------------------------------
  void SetConfig(const std::string& mode, const std::string& clientID, const std::string& peerID,
                 const std::string& target, const std::string& listen, const std::string& sigURL, int64_t count,
                 const std::string& offerSender);
  Error Launch();
  void Wait();
  Error Start();
  void Stop();

  vc::Configs buildConfigs(const std::string& mode, const std::string& clientID, const std::string& peerID,
                           const std::string& target, const std::string& listen, const std::string& sigURL,
                           int64_t count, const std::string& offerSender);
  void startConfig(const Context& ctx, const std::shared_ptr<Config>& config, Duration delay);
  vc::Configs configsSnapshot() const;

  // ---- pairs added and removed while running (dynamic.cpp) ------------------------------------
  Error AddPair(const std::string& mode, const std::string& clientID, const std::string& peerID,
                const std::string& target, const std::string& listen, const std::string& sigURL,
                int64_t connections, const std::string& offerSender, Duration stagger);
  Error AddPair(const PairSpec& desc) {
    return AddPair(desc.Mode, desc.ClientID, desc.PeerID, desc.Target, desc.Listen, desc.SigURL, desc.Connections,
                   desc.OfferSender, desc.Stagger);
  }
  // Blocks until the pair's loops have ended: not for the instance's own executor threads,
  // which use removePairCo.
  Error RemovePair(const std::string& mode, const std::string& client, const std::string& peer);
  awaitable<Error> removePairCo(std::string mode, std::string client, std::string peer);
  void ensureServices(const Context& ctx, const vc::Configs& configs);
  void pruneServices();

  // ---- statistics reports (report.cpp) -------------------------------------------------------
  void startReporters(const Context& ctx, const vc::Configs& configs);
  void ensureReporters(const Context& ctx, const vc::Configs& configs);
  void pruneReporters(const std::set<std::pair<std::string, std::string>>& keep);
  awaitable<void> reportLoop(Context ctx, std::string sigURL, std::string baseID, std::string mode,
                             Duration interval);
  awaitable<Error> sendReport(Context ctx, std::string sigURL, std::string baseID, std::string mode);
  // The statistics of one host base id (agent mode's reports).
  vc::Stats statsForHost(const std::string& baseID);
  // Running reporters by (signaling URL, base id): their cancel actions.
  std::mutex svcMu;
  std::map<std::pair<std::string, std::string>, Context> reporters;

  // ---- agent mode (agent.cpp) ------------------------------------------------------------------
  void startAgent(const Context& ctx);
  // The agent of the current run (none before the first agent start).
  std::shared_ptr<vc::agent> agentOf();

  // Every argument printed with %s, %v or %w has its control characters escaped: text that
  // a peer or client chose can never end the line or forge another one.
  template <class... A>
  void logAt(int level, std::string_view format, const A&... args) const {
    if (level > logThreshold(LogLevel)) return;
    emitLog(level, logText(format, args...));
  }
  // A line whose several rows the caller built itself, every outside value in it already
  // passed through escapeControl (the live-session table).
  void logRows(int level, std::string text) const {
    if (level > logThreshold(LogLevel)) return;
    emitLog(level, std::move(text));
  }
  template <class... A>
  void logErr(std::string_view f, const A&... a) const { logAt(1, f, a...); }
  template <class... A>
  void warn(std::string_view f, const A&... a) const { logAt(2, f, a...); }
  template <class... A>
  void log(std::string_view f, const A&... a) const { logAt(3, f, a...); }
  template <class... A>
  void debug(std::string_view f, const A&... a) const { logAt(4, f, a...); }

  // The executor every task of the instance runs on.
  asio::any_io_executor executor();
  // The engine context of the current run (background when idle).
  Context engineContext() const;
  // The wait group of the current run's background tasks.
  WaitGroup& tasks() { return wg; }
  // Starts a task counted in the instance's wait group.
  void spawnTask(awaitable<void> task) { spawn(executor(), std::move(task), &wg); }
  // The same on another executor (a session's loop).
  void spawnTaskOn(const asio::any_io_executor& ex, awaitable<void> task) { spawn(ex, std::move(task), &wg); }
  bool isRunning() const;
  Time startedAt() const;

  // Engine-wide byte totals of the current run.
  std::atomic<uint64_t> bytesIn{0};
  std::atomic<uint64_t> bytesOut{0};
  std::atomic<int64_t> proxyTotal{0};

  // ---- statistics (stats.cpp) ------------------------------------------------------------------
  vc::Stats Stats();
  std::vector<PairStats> pairStats(const vc::Configs& configs, const std::vector<ConnectionStats>& conns);
  // Agent figures: state version, pairs, Unix ns of the last good control-plane poll.
  std::atomic<int64_t> agentVersion{0};
  std::atomic<int64_t> agentPairs{0};
  std::atomic<int64_t> agentPollOK{0};

  // ---- pair counters (pairs.cpp) --------------------------------------------------------------
  std::shared_ptr<pairState> pairFor(const Config& c);
  std::shared_ptr<pairState> pairStateFor(const std::string& host, const std::string& client);
  std::shared_ptr<pairState> lookupPair(const std::string& host, const std::string& client);
  void resetPairs();
  std::mutex pairsMu;
  std::map<vc::pairKey, std::shared_ptr<pairState>> pairs;

  // ---- signaling: HTTP client, mailbox hubs and routers (signaling.cpp, hub.cpp, router.cpp) ----
  // The instance's signaling HTTP client, made on first use and kept across runs.
  std::shared_ptr<HttpClient> signalingClient();
  void addRouter(const std::shared_ptr<router>& r);
  void removeRouter(const std::shared_ptr<router>& r);
  // Registers r with the hub of its (signaling URL, own wire id); returns the leave operation.
  std::function<void()> joinHub(const Context& ctx, const std::shared_ptr<router>& r);
  // Ends the sessions that talk to the revoked peer (a wire id or a base id); the router
  // that received the revocation is asked first, then every other router of the instance.
  void revokePeer(const std::shared_ptr<router>& from, const std::string& peer);

  // Mailbox hubs and routers.
  std::mutex hubMu;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<mailboxHub>> hubs;
  std::mutex routersMu;
  std::set<std::shared_ptr<router>> routers;

  // The signaling HTTP client, made on first use.
  std::mutex httpMu;
  std::shared_ptr<HttpClient> httpClient;

  // ---- egress policy of proxy streams (egress.cpp) -------------------------------------------
  // The policy of the current run, built from the settings on first use (fails while the
  // engine is not running); its own-address refresh runs until the run ends.
  std::pair<std::shared_ptr<egressPolicy>, Error> egress();
  // Forgets the policy, so that the next run builds one from its own settings.
  void resetEgress();
  std::pair<std::shared_ptr<egressPolicy>, Error> newEgressPolicy();
  // Replaces the system's name resolver for proxy destinations (tests, embedders).
  std::shared_ptr<hostResolver> proxyResolver;
  std::mutex egressMu;
  std::shared_ptr<egressPolicy> egr;

  // ---- live sessions by listen address (live.cpp) ---------------------------------------------
  // A session joins when its ICE connection is connected and leaves when it is closed.
  void addLive(const std::shared_ptr<session>& s);
  void removeLive(const session* s);
  // Wakes whoever waits for a usable live session (a degraded one has recovered).
  void notifyLive();
  std::vector<std::shared_ptr<session>> liveSnapshot(const std::string& addr);
  std::mutex liveMu;
  std::map<std::string, liveSet> live;
  int64_t liveTotal = 0;
  Notify liveChanged;
  // One placement decision among the live sessions of addr (caller holds liveMu): the best
  // usable session, with its opening count raised; none when no session is usable.
  std::shared_ptr<session> nextLiveLocked(const std::string& addr);
  // Waits up to wait for a usable live session of addr and places a connection on it.
  awaitable<std::pair<std::shared_ptr<session>, Error>> waitLive(Context ctx, std::string addr, Duration wait);

  // ---- client listeners (listener.cpp) ---------------------------------------------------------
  // Opens one listener per listen address of the client endpoints; the first failure closes
  // every listener and is returned.
  Error startListeners(const Context& ctx, const vc::Configs& configs);
  // Opens the listener of addr unless it is open already, and starts its accept loop.
  Error ensureListener(const Context& ctx, const std::string& addr);
  // Closes every listener whose address is not in keep.
  void pruneListeners(const std::set<std::string>& keep);
  void closeListeners();
  std::shared_ptr<tcpListener> listenerFor(const std::string& addr);
  awaitable<void> acceptLoop(Context ctx, std::string addr, std::shared_ptr<tcpListener> ln);
  // A connection placed as it was accepted: the session it went to and that session's channel
  // for it, whose open went out from the accepting thread (or why it could not be made).
  struct placedConn {
    std::shared_ptr<session> s;
    std::shared_ptr<rtc::DataChannel> dc;
    Error err;
  };
  placedConn placeAtAccept(const std::string& addr, const std::string& remote);
  awaitable<void> handleTCPConnection(Context ctx, std::string addr, std::shared_ptr<tcpStream> conn, placedConn placed);
  std::mutex listenersMu;
  std::map<std::string, std::shared_ptr<tcpListener>> listeners;

  // ---- shared ICE sockets (webrtc.cpp) ----------------------------------------------------------
  // The UDP socket set on port that every peer connection of the instance shares: one socket
  // per local address that the candidate filter allows (loopback only when includeLoopbackICE,
  // or only loopback with iceLoopbackOnly). Errors of the filter and of the sockets come back
  // unchanged.
  std::pair<std::shared_ptr<rtc::IceUDPMux>, Error> newICEUDPMux(uint16_t port) const;
  // The shared sockets of the current run (none when the setting is absent, the ICE-TCP
  // listener could not be opened, or the instance is not running).
  std::shared_ptr<rtc::IceUDPMux> sharedUDPMux() const;
  std::shared_ptr<rtc::IceTCPMux> sharedTCPMux() const;

  // ---- TURN credentials fetched from the signaling servers (turncreds.cpp) ---------------------
  // Starts the refresh tasks unless TURN is static, off, or there is no token.
  void startTurnAuto(const Context& ctx, const vc::Configs& configs);
  void stopTurnAuto();
  // The current credentials of the Config's pair, when they have not expired.
  std::shared_ptr<const turnCreds> turnCredsFor(const Config& cfg);
  // Waits (at most the manager's firstAnswerWait) while the first request for the Config's
  // pair is out, so that the first session of a run is made with its credentials.
  awaitable<void> awaitTurnAnswer(Context ctx, const Config& cfg);
  // The manager of the current run; none when automatic TURN is off.
  std::shared_ptr<turnManager> turnManagerNow();
  std::mutex turnMu;
  std::shared_ptr<turnManager> turn;

 private:
  void emitLog(int level, std::string text) const;
  Error startServices(const Context& ctx, const vc::Configs& configs);
  awaitable<void> teardown();
  // Takes the pair's endpoints out of Configs and cancels them; ends gets their end notices.
  Error takePair(const std::string& mode, const std::string& client, const std::string& peer,
                 std::vector<Notify>& ends);
  void ensureRuntime();

  // Opens the shared ICE sockets of ICETCPPort and ICEUDPPort at start: a TCP listener that
  // cannot be opened is logged and left out, a UDP port that cannot be opened fails the start.
  Error openICESockets();
  // Closes and forgets them.
  void closeICESockets();

  // Written by the start before any peer connection is made and cleared by the teardown after
  // the last one has gone; the lock only orders those two with the readers.
  mutable std::mutex iceMuxMu;
  std::shared_ptr<rtc::IceTCPMux> iceTCPMux;
  std::shared_ptr<rtc::IceUDPMux> iceUDPMux;

  mutable std::mutex mu;
  bool started = false;
  bool closing = false;
  bool running = false;
  Context ctx;
  Notify done;
  WaitGroup wg;
  std::shared_ptr<DebugServer> pprofSrv;
  Time startedAt_;
  std::shared_ptr<vc::agent> agent_;

  // The executor: an io_context run by a few threads for the life of the App.
  std::mutex rtMu;
  std::unique_ptr<asio::io_context> ioc;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> iocGuard;
  std::vector<std::thread> iocThreads;
};

}  // namespace vc
