// session: one peer connection between the two endpoints of one Config. This file holds the
// part of the record that signaling works with: identity, peer version, the queues the router
// fills, remote-candidate intake, the connected notification, closing with a cause, the
// session's own tasks and shutdown.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/sync.h"
#include "pkg/signaling.h"
#include "pkg/heartbeat.h"
#include "pkg/recovery.h"
#include "rtc/peer_connection.h"

namespace vc {

class App;
class Config;
struct pairState;
struct pendingOffer;
class streamIO;
struct SessionStats;

// The candidate pair a connected session uses: types ("host", "srflx", "prflx", "relay"),
// protocols ("udp", "tcp") and addresses ("ip:port", IPv6 in brackets).
struct selectedPair {
  std::string localType;
  std::string remoteType;
  std::string localProto;
  std::string remoteProto;
  std::string localAddr;
  std::string remoteAddr;
};

// "connection closed": the cause of a session closed without one.
const Error& errConnectionClosed();
// "signal carries no SDP".
const Error& errNoSDP();
// "heartbeat timeout": wrapped by the cause of a session whose peer fell silent.
const Error& errHeartbeatTimeout();
// "TURN credentials expired": a relayed session whose credentials ran out.
const Error& errTurnCredsExpired();
// "ICE did not recover in time".
const Error& errICENotRecovered();
// "ICE failed again after restart".
const Error& errICEFailedAgain();

// d rounded to a multiple of m (halves away from zero).
Duration roundDuration(Duration d, Duration m);

// Remote ICE candidates kept per ICE generation of a session, and per offer waiting to be
// taken. A real peer has a few per network interface; a peer that sends more (a fault, or an
// abuse of the mailbox) has the rest dropped, so that memory stays bounded.
inline constexpr size_t maxRemoteCandidates = 128;
// Longest candidate line taken; real ones are well under 200 characters.
inline constexpr size_t maxCandidateLine = 1024;

class session : public std::enable_shared_from_this<session> {
 public:
  session(Config& cfg, const Context& parent, std::string id);
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  Config* const cfg;
  App* const app;
  // Set at creation (offerer) or by the router before start (answerer).
  std::string id;
  // The peer's signaling protocol version; 0 behaves as 1.
  std::atomic<int32_t> peerV{0};

  // Lives until the session is closed; its cause is why.
  const Context ctx;

  // Fired the first time ICE connects.
  Notify connected;

  // Answers (offerer) and ICE-restart offers (answerer) delivered by the router.
  Queue<Signal> answerCh{1};
  Queue<Signal> renegCh{1};

  // Hands one remote candidate to the peer connection; bound when the peer connection is made.
  std::function<Error(const ICECandidateInit&)> addRemoteCandidate;

  std::string name() const;
  bool isOfferer() const;
  // The connected notification has fired.
  bool isConnected() const { return connected.fired(); }
  // The cause recorded in ctx, or "connection closed" while there is none.
  Error cause() const;

  // Ends the session with cause (first call wins); true for the call that closed it.
  bool close(Error cause = Error());
  // Runs task counted in the session's tasks; false (task not run) once stopped.
  bool spawn(awaitable<void> task);
  // The same on another executor (the peer connection's loop, say).
  bool spawnOn(const asio::any_io_executor& ex, awaitable<void> task);
  // Where the session's streams run: the peer connection's loop, where their channels'
  // messages arrive (the engine's executor when there is no connection).
  asio::any_io_executor streamExecutor() const;
  // Closes, detaches from the router, and waits for every task started through spawn.
  awaitable<void> shutdown();

  // Marks the first connection (fires connected once, unless the session has ended).
  void onICEConnected();

  // Remote candidates: each key is taken once; held until the remote description is set. At
  // most maxRemoteCandidates are taken per ICE generation; the rest are dropped (one warning
  // per session).
  void applyRemoteCandidates(const std::vector<ICECandidateInit>& list);
  // Holds further candidates until markRemoteDescriptionSet: a new ICE generation, which
  // forgets the keys (and the count) of the earlier one.
  void holdRemoteCandidates();
  void markRemoteDescriptionSet();
  // Candidates received but not yet handed over.
  std::vector<ICECandidateInit> heldRemoteCandidates() const;

  // Sends one signal of this session (adds "v" 2 and the session id), retrying until it is
  // accepted, refused for the token, or ctx ends.
  awaitable<Error> sendSignalCtx(Context ctx, Signal sig);

  // ---- peer connection and negotiation (session.cpp) -------------------------------------------
  std::shared_ptr<rtc::PeerConnection> pc;
  // The peer connection's current ICE connection state.
  std::function<rtc::IceConnectionState()> iceState;
  // Expiry of the fetched TURN credentials the peer connection uses; zero when none.
  Time turnExpiry;
  std::shared_ptr<pairState> pairSt;
  // Unix nanoseconds of the first connection; 0 before.
  std::atomic<int64_t> connectedSince{0};
  std::mutex pairMu;
  selectedPair pair;

  // Installs the peer connection's callbacks and starts the first tasks; once, before handshake.
  void start();
  // The offer/answer exchange: the offerer sends its offer and waits up to timeout for the
  // answer; the answerer answers the pending offer its router accepted.
  awaitable<Error> handshake(Duration timeout, std::shared_ptr<pendingOffer> pending);
  awaitable<Error> sendOffer();
  awaitable<Error> handleOffer(Signal sig);
  Error handleAnswer(const Signal& sig);
  // Stack callbacks.
  void handleICECandidate(const std::optional<rtc::IceCandidate>& c);
  void handleICEStateChange(rtc::IceConnectionState st);
  void handleDataChannel(const std::shared_ptr<rtc::DataChannel>& dc);
  // Sends the local candidates gathered so far, every 250 ms, until gathering is done.
  awaitable<void> trickleLocalCandidates();
  awaitable<void> flushLocalCandidates();
  // Logs the live sessions of this session's listen address (debug level).
  void logConnection();
  // Closes the session when its TURN credentials expire while it is relayed.
  awaitable<void> watchTurnExpiry();
  selectedPair selected();

  // ---- local candidates ---------------------------------------------------------------------
  std::mutex iceCandidatesLock;
  Notify iceGatheringDone;
  bool iceGatheringOver = false;
  std::vector<ICECandidateInit> iceCandidates;
  size_t lastFlushedCandidateCount = 0;
  std::vector<ICECandidateInit> localCandidates();

  // ---- ICE recovery (recovery.cpp) ------------------------------------------------------------
  std::atomic<bool> degraded{false};
  std::mutex iceMu;
  std::shared_ptr<iceEpisode> episode;
  std::atomic<int32_t> iceRestarts{0};
  std::atomic<int64_t> restartOfferAt{0};
  std::atomic<bool> restartAnswered{false};
  std::function<awaitable<Error>(Context)> restartFn;

  void beginICEEpisode(bool failed);
  void endICEEpisode();
  awaitable<void> recoverICE(std::shared_ptr<iceEpisode> ep);
  bool iceReconnected(const std::shared_ptr<iceEpisode>& ep);
  void markRestarted(const std::shared_ptr<iceEpisode>& ep);
  bool hasRestarted(const std::shared_ptr<iceEpisode>& ep);
  void resetGathering();
  awaitable<Error> restartICE(Context deadline);
  awaitable<void> renegotiationLoop();
  awaitable<Error> handleRenegotiation(Signal sig);
  // "never", or the time since the last restart offer ("1.503s ago").
  std::string sinceRestartOffer() const;
  // Waits up to timeout for the first connection; regathers after ICEConnectTimeout.
  awaitable<Error> awaitConnected(Duration timeout);
  Duration restartTimeout() const;

  // ---- status channel, heartbeat (heartbeat.cpp) ---------------------------------------------
  std::mutex statusStreamLock;
  std::shared_ptr<rtc::DataChannel> statusStream;
  std::atomic<std::shared_ptr<rtc::DataChannel>> statusDC;
  // Unix nanoseconds of the last sign of life from the peer; 0 = never.
  std::atomic<int64_t> lastRx{0};
  std::atomic<int64_t> lastTableLog{0};
  rttStats rtt;
  heartbeatState hb;

  void startHeartbeat();
  awaitable<void> handleStatusCommands();
  std::string handleStatusLine(std::string_view line);
  awaitable<void> pingLoop();
  std::string nextPing();
  std::string nextPingLocked();
  std::string pingWithPong();
  awaitable<void> checkTimeoutLoop();
  Duration livenessTimeout() const;
  Duration heartbeatInterval() const;
  std::shared_ptr<rtc::DataChannel> heartbeatReady();
  std::shared_ptr<rtc::DataChannel> getStatusStream();
  // A sign of life; n > 0 received bytes also count for the session, the engine and the pair.
  void noteRx(uint64_t n);
  void updateLastCommandTime();

  // ---- streams (bookkeeping read by placement and statistics) ---------------------------------
  std::atomic<int32_t> opening{0};
  std::atomic<uint64_t> streamsTotal{0};
  std::mutex dcMu;
  std::set<std::shared_ptr<rtc::DataChannel>> streamDCs;
  std::function<uint64_t()> bufferedFn;
  int64_t countLiveConnection = 0;
  std::mutex countLiveConnectionLock;
  std::atomic<uint64_t> bytesIn{0};
  std::atomic<uint64_t> bytesOut{0};

  void addStream(int64_t delta);
  int64_t getCountLiveConnection();
  // Adds dc to streamDCs; the returned operation removes it.
  std::function<void()> trackStream(const std::shared_ptr<rtc::DataChannel>& dc);
  uint64_t bufferedAmount();

  // ---- data plane: streams of this session (datachannel.cpp, stats.cpp) -----------------------
  // Host: serves an announced "stream-" channel once it opens, as a task of the session.
  void handleStreamChannel(const std::shared_ptr<rtc::DataChannel>& dc);
  // Client: opens the stream channel of conn (label "stream-" + its remote address) and waits
  // up to timeout for it to open; ctx is the caller's. On failure the channel is closed and
  // conn is left to the caller.
  awaitable<std::tuple<std::shared_ptr<streamIO>, std::shared_ptr<rtc::DataChannel>, Error>> openStream(
      Context ctx, std::shared_ptr<streamIO> conn, Duration timeout);
  // The two halves of openStream. newStreamChannel makes the channel for a connection from
  // remote; its open goes out at once, from the calling thread. awaitStreamOpen then waits for
  // the channel to open, as openStream does (it takes the channel's close on failure).
  std::pair<std::shared_ptr<rtc::DataChannel>, Error> newStreamChannel(const std::string& remote);
  awaitable<std::tuple<std::shared_ptr<streamIO>, std::shared_ptr<rtc::DataChannel>, Error>> awaitStreamOpen(
      Context ctx, std::shared_ptr<rtc::DataChannel> dc, std::string remote, Duration timeout);
  // Host: joins an opened stream with the target (a TCP address, or the proxy server).
  awaitable<void> serveStream(std::shared_ptr<streamIO> stream, std::shared_ptr<rtc::DataChannel> dc);
  // Copies both ways between stream and conn until either ends or the session closes; then
  // closes both. dc is the stream's channel (tracked for bufferedAmount), or none.
  awaitable<void> bridge(std::shared_ptr<streamIO> stream, std::shared_ptr<streamIO> conn,
                         std::shared_ptr<rtc::DataChannel> dc);
  // The session's statistics document.
  SessionStats stats();

 private:
  void handOver(const std::vector<ICECandidateInit>& list, bool queued);
  awaitable<bool> handleStatusLineAndReply(const std::shared_ptr<rtc::DataChannel>& st, std::string_view line);

  std::atomic<bool> connectedOnce_{false};
  // Orders the stack's ICE state reports on the engine's executor.
  std::shared_ptr<asio::strand<asio::any_io_executor>> events_;

  std::atomic<bool> closed_{false};

  std::mutex mu;
  bool stopped = false;
  WaitGroup wg;

  mutable std::mutex remoteCandidatesLock;
  std::set<std::string> remoteSeen;  // keys of this ICE generation, at most maxRemoteCandidates
  bool remoteCapWarned = false;
  bool remoteDescSet = false;
  std::vector<ICECandidateInit> pendingRemoteCandidates;
};

// 16 lower-case hex digits from the system's secure random source.
std::string newSessionID();

// A new session of cfg, its context a child of ctx.
std::pair<std::shared_ptr<session>, Error> newSession(const Context& ctx, Config& cfg, std::string id);

}  // namespace vc
