// The ICE agent: one component, over PacketConns, with host, server-reflexive, relay and
// ICE-TCP candidates.
//
// Each UDP PacketConn handed to the agent is a host candidate. From each of them a Binding
// request goes to every STUN server of its family (retransmitted from 500 ms, doubling, seven
// at most); the answer, told from checks by its transaction id, gives a server-reflexive
// candidate with the host as related address, unless the mapped address is one of our own.
// Such candidates are offered but never paired: their base, the host socket, pairs already.
// For each TURN server the agent allocates (TurnConn) and the allocation is a relay candidate
// (related address: the mapped one) and a socket of its own for checks and data. A server that
// refuses or stays silent costs its candidate only (reported through onGatheringError and
// counted); gathering ends once every server answered or gatherTimeout passed, and an allocation
// that comes later is used for checks but not offered. relayOnly offers and pairs relay
// candidates only; the host sockets then neither send nor answer. ICE-TCP (RFC 6544): with
// TcpConfig.conn (all TCP connections of the agent behind one PacketConn) the agent offers a
// passive candidate at each address and the shared listener's port and an active one at port 9;
// an active candidate pairs with a remote passive one (the first check opens the connection),
// a passive one only with what connects to it (learnt as a peer-reflexive candidate from its
// checks); simultaneous-open candidates are not paired. Local candidates are reported as they
// come once gather() was called; restart() keeps them all (relays stay allocated).
//
// Remote candidates arrive one by one (trickle) and the peer's end of candidates is told separately. Pairs are ordered by their
// priority and checked one per Ta from a checklist, triggered checks first; checks carry the
// short-term credentials (USERNAME "remote-ufrag:local-ufrag", MESSAGE-INTEGRITY keyed with
// the remote password, FINGERPRINT). A check from an address the agent does not know makes a
// peer-reflexive remote candidate. Roles are settled with the tie-breaker (a 487 answer or a
// switch). The controlling agent nominates one valid pair with USE-CANDIDATE once no better
// pair is still pending, or after nominationWait; the controlled agent takes the nominated pair
// with the highest priority, so a peer that nominates aggressively works too.
//
// Without a valid pair the agent fails (Failed, for good until a restart) once its gathering is
// done and nothing is left to check, when either the peer's end of candidates came or nothing
// new (a remote candidate, a check from the peer, an answer to ours) came for
// disconnectedTimeout + failedTimeout. Its end of candidates is not enough while the peer's
// checks may still make pairs: when none of its candidates paired with ours, or when it offered
// an active TCP candidate and we a passive one (which pairs only once the peer connects).
// Without any local candidate (relay only, every allocation failed) it fails at once; an
// allocation still under way past gatherTimeout is waited for within the quiet bound.
//
// On the selected pair the agent carries datagrams: send() goes out on it, non-STUN datagrams
// from a valid pair's remote address are handed up. Consent freshness: a check on the selected
// pair every consentInterval (randomised), and one whenever nothing else went out on the pair
// for keepaliveInterval (a keep-alive; data sent keeps the bindings alive). A check left
// unanswered is followed by others at the checks' retransmission pace (checkRto, doubling up
// to 2 s) until an answer comes, and a check goes as soon as the peer has sent nothing for
// keepaliveInterval (at most half of disconnectedTimeout). Only authenticated answers end
// silence (data or checks from the peer do not show that our traffic reaches it); silence
// counts from the first unanswered check, or from the peer's last packet when nothing has come
// since. Silence for disconnectedTimeout makes the state Disconnected, which returns to
// Connected with the next answer; further silence for failedTimeout makes it Failed (for good
// until a restart; sends are refused, consent being lost). A peer or path that is gone is
// noticed disconnectedTimeout after its last packet; a path that fails our way only, within
// consentInterval plus disconnectedTimeout. restart() begins a new generation with fresh
// local credentials (new remote credentials do the same for a restart the peer began): the
// checklist starts over, and the old selected pair keeps carrying data, its silence still
// watched, until a pair of the new generation is selected; after a failure nothing carries data
// until then.
//
// The pacing timer runs every Ta while checks or STUN servers are due; once the checklist is done it wakes only
// for the next consent or keep-alive check, retransmission or silence deadline, and new work wakes it.
//
// Threads: the methods may be called from any thread. Receives run on the sockets' executors,
// the pacing timer on a strand of config.executor; one mutex guards the agent. Callbacks run on
// config.executor one at a time, in the order the agent produced them, never with the mutex
// held; those still queued when close() is called are dropped. Received data goes up straight
// from the receive's completion (no copy, no post) when nothing is queued before it and the
// socket's completions run on config.executor; else it is copied and queued like the rest.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "rtc/ice/packet_conn.h"
#include "rtc/ice/stun.h"
#include "rtc/ice/turn_client.h"

namespace vc::rtc::ice {

enum class CandidateType : uint8_t { Host, ServerReflexive, PeerReflexive, Relay };
const char* toString(CandidateType t);
// The direction of a TCP candidate (RFC 6544): active ones connect, passive ones accept.
enum class TcpType : uint8_t { None, Active, Passive, SimultaneousOpen };
const char* toString(TcpType t);

struct Candidate {
  CandidateType type = CandidateType::Host;
  Endpoint addr;
  uint32_t priority = 0;
  std::string foundation;
  uint16_t component = 1;
  Endpoint related;  // the base or related address of a non-host candidate
  bool tcp = false;  // a TCP candidate (the address is still kept as an Endpoint)
  TcpType tcpType = TcpType::None;
};

// Candidate priority: 2^24 * type preference + 2^8 * local preference + (256 - component),
// with the type preferences host 126, peer-reflexive 110, server-reflexive 100, relay 0.
uint32_t candidatePriority(CandidateType type, uint16_t localPreference, uint16_t component = 1);
// Pair priority from the controlling and the controlled side's candidate priorities.
uint64_t pairPriority(uint32_t controlling, uint32_t controlled);
// n ICE characters (ALPHA / DIGIT / "+" / "/"), 6 random bits each: credentials.
std::string randomIceString(size_t n);

enum class AgentState { New, Checking, Connected, Disconnected, Failed, Closed };
const char* toString(AgentState s);

struct TcpConfig {
  std::shared_ptr<PacketConn> conn;                 // the agent's TCPAgentConn; null: no ICE-TCP
  std::vector<boost::asio::ip::address> addresses;  // local addresses to offer TCP candidates on
  uint16_t passivePort = 0;  // the shared listener's port; 0: no passive candidates
  bool active = true;        // active candidates (port 9)
};

struct AgentConfig {
  // The agent's sockets, one host candidate each. The agent owns them: close() closes them.
  std::vector<std::shared_ptr<PacketConn>> conns;
  // Runs the pacing timer and the callbacks (each on a strand of its own).
  boost::asio::any_io_executor executor;
  bool controlling = false;
  std::string ufrag, pwd;               // empty: fresh random ones
  std::optional<uint64_t> tieBreaker;   // none: a random one
  std::chrono::milliseconds ta{50};     // pacing of checks
  std::chrono::milliseconds checkRto{250};  // first retransmission of a check; doubles, up to 2 s
  int maxCheckAttempts = 7;             // transmissions of one check before its pair fails
  std::chrono::milliseconds nominationWait{500};  // after the first valid pair
  std::chrono::milliseconds consentInterval{5000};   // consent checks, randomised +-20 %
  std::chrono::milliseconds keepaliveInterval{2000}; // a check when nothing else was sent for this long
  std::chrono::milliseconds disconnectedTimeout{5000};
  std::chrono::milliseconds failedTimeout{15000};  // further silence after disconnected
  size_t maxRemoteCandidates = 128;  // per generation, peer-reflexive ones included
  size_t maxPairs = 100;
  TcpConfig tcp;  // the agent owns tcp.conn too
  // Server-reflexive candidates: a Binding request from each UDP socket to each server of its
  // family.
  std::vector<Endpoint> stunServers;
  std::vector<TurnConfig> turnServers;  // one relay candidate each
  bool relayOnly = false;               // offer and pair relay candidates only
  std::chrono::milliseconds gatherTimeout{5000};  // bound on waiting for STUN/TURN answers
};

struct AgentCallbacks {
  std::function<void(const Candidate&)> onCandidate;
  std::function<void()> onGatheringDone;
  std::function<void(AgentState)> onStateChange;
  std::function<void(const Candidate& local, const Candidate& remote)> onSelectedPair;
  std::function<void(std::span<const uint8_t>)> onData;
  // A STUN or TURN server that did not give its candidate (gathering goes on without it).
  std::function<void(const Endpoint& server, const Error&)> onGatheringError;
};

struct AgentStats {
  uint64_t checksSent = 0;        // connectivity and consent checks, retransmissions included
  uint64_t requestsAccepted = 0;  // authenticated checks answered with success
  uint64_t errorsSent = 0;        // error responses (400, 401, 420, 487)
  uint64_t stunDropped = 0;       // malformed, unauthenticated responses, other methods
  uint64_t dataDropped = 0;       // data from an address without a valid pair
  uint64_t roleSwitches = 0;
  uint64_t localPeerReflexive = 0;   // checks that showed a mapped address unlike the host's
  uint64_t remotePeerReflexive = 0;  // remote candidates learnt from checks
  uint64_t wakeups = 0;              // runs of the pacing timer
  uint64_t stunServerFailures = 0;   // STUN requests (per socket and server) refused or unanswered
  uint64_t turnFailures = 0;         // TURN allocations refused or failed on the way
  uint64_t dataQueued = 0;  // received batches whose data was copied and queued behind other callbacks
};

// "ice agent: closed", "ice agent: no selected pair", "ice agent: consent lost" and the
// refusals of remote input.
extern const Error errAgentClosed;
extern const Error errNoSelectedPair;
extern const Error errConsentLost;
extern const Error errTooManyCandidates;
extern const Error errBadCandidate;
extern const Error errBadCredentials;

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  // Starts receiving on the sockets (checks are answered from now on) and the pacing timer.
  static std::shared_ptr<Agent> create(AgentConfig config, AgentCallbacks cb);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  std::pair<std::string, std::string> localCredentials() const;
  bool controlling() const;
  uint64_t tieBreaker() const;
  std::vector<Candidate> localCandidates() const;
  // This generation's remote candidates, peer-reflexive ones included.
  std::vector<Candidate> remoteCandidates() const;
  AgentState state() const;
  std::optional<std::pair<Candidate, Candidate>> selectedPair() const;
  AgentStats stats() const;

  // Reports the local candidates known so far, later ones as they come, then the end of
  // gathering (at once when nothing is pending). Again after a restart: the same candidates.
  void gather();
  // The peer's credentials. Different ones than before start a new generation (the peer
  // restarted): the checklist starts over, the selected pair carries data meanwhile.
  Error setRemoteCredentials(const std::string& ufrag, const std::string& pwd);
  // A candidate needs an address and a port (an active TCP one may have port 0); a TCP one
  // without a direction is taken as passive.
  Error addRemoteCandidate(const Candidate& c);
  void remoteGatheringDone();
  // ICE restart: fresh local credentials and a new generation (see setRemoteCredentials).
  void restart();

  // Sends datagrams on the selected pair.
  Error send(std::span<const uint8_t> datagram);
  Error send(std::span<const std::vector<uint8_t>> batch);
  // The same without a copy: the batch goes to the socket as it is, its addresses set to the
  // pair's (whatever the caller put there).
  Error send(PacketBatch batch);

  // Stops the timer and every callback not yet run, closes the sockets. Idempotent.
  void close();

 private:
  using Clock = std::chrono::steady_clock;
  enum class PairState { Frozen, Waiting, InProgress, Succeeded, Failed };
  struct Pair {
    size_t local = 0;   // index into locals_
    size_t remote = 0;  // index into remotes_
    uint64_t priority = 0;
    PairState state = PairState::Frozen;
    bool valid = false;  // a check succeeded (stays so while a later check, a nomination, runs)
    bool nominated = false;
    bool nominateOnSuccess = false;  // controlled side: USE-CANDIDATE came before success
    bool useCandidate = false;       // the check in flight carries USE-CANDIDATE
    stun::TransactionID tid{};
    int attempts = 0;
    Clock::duration rto{};
    Clock::time_point nextSend{};
  };
  struct Tx {
    size_t pair = 0;
    uint64_t generation = 0;
    bool consent = false;
    bool controlling = false;  // the role the request was sent with
    bool useCandidate = false;
    std::string pwd;           // the key its response must be signed with
    Clock::time_point expires{};
  };
  // The pair that carries data: kept across a restart until a new pair is selected.
  struct Route {
    size_t conn = 0;
    Endpoint remote;
    Candidate localCand, remoteCand;
  };
  struct Out {
    std::vector<std::pair<std::shared_ptr<PacketConn>, std::pair<Endpoint, std::vector<uint8_t>>>> sends;
    std::vector<std::pair<size_t, std::shared_ptr<PacketConn>>> receive;  // sockets to start receiving on
    std::vector<std::shared_ptr<PacketConn>> close;
  };
  // Where a local candidate sends from: its socket (srflx candidates: the host socket, their base).
  struct LocalInfo {
    size_t conn = 0;  // index into conns_
  };
  // A Binding request to a STUN server from a host socket, for a server-reflexive candidate.
  struct ServerTx {
    size_t conn = 0;
    Endpoint server;
    int attempts = 0;
    Clock::duration rto{};
    Clock::time_point nextSend{};
  };

  Agent(AgentConfig config, AgentCallbacks cb);
  void start();
  void receive(size_t conn, std::shared_ptr<PacketConn> c, PacketBatch buffer);
  void onReceive(size_t conn, const PacketBatch& b);
  void runCallbacks();  // holds the callback turn: runs what is queued, then gives the turn up
  Error routeFor(std::shared_ptr<PacketConn>& conn, Endpoint& to);  // and notes the send
  void armTimer(Clock::duration after);  // on timerStrand_
  void wakeLocked();  // back to pacing at Ta when the timer sleeps longer
  Clock::duration nextWakeLocked(Clock::time_point now);  // sets idle_
  void rearm();  // on timerStrand_: the timer armed afresh for the next deadline
  void tick();
  void flush(Out& out);
  void onAllocated(size_t turn, Error err, std::shared_ptr<TurnConn> conn);

  // All *Locked functions run with mu_ held.
  void handleStunLocked(size_t conn, const Endpoint& from, std::span<const uint8_t> d, Clock::time_point now, Out& out);
  void handleRequestLocked(size_t conn, const Endpoint& from, const stun::Message& m, Clock::time_point now, Out& out);
  void handleResponseLocked(size_t conn, const Endpoint& from, const stun::Message& m, Clock::time_point now);
  void answerErrorLocked(size_t conn, const Endpoint& from, const stun::Message& m, int code, const char* reason,
                         bool sign, Out& out, const std::vector<uint16_t>& unknown = {});
  void sendCheckLocked(size_t pair, bool fresh, Clock::time_point now, Out& out);
  void sendConsentLocked(Clock::time_point now, Out& out);
  std::vector<uint8_t> buildCheckLocked(const Pair& p, const stun::TransactionID& tid, bool useCandidate);
  void handleServerResponseLocked(size_t conn, const Endpoint& from, const stun::Message& m);
  void sendServerTxLocked(const stun::TransactionID& tid, ServerTx& t, Clock::time_point now, Out& out);
  void serverFailedLocked(const Endpoint& server, const Error& err);
  void finishGatherLocked();
  void addLocalLocked(const Candidate& c, size_t conn);
  void sendLocked(size_t conn, const Endpoint& to, std::vector<uint8_t> bytes, Out& out);
  std::optional<size_t> localForLocked(size_t conn, const Endpoint& from) const;
  bool pairableLocked(size_t local, size_t remote) const;
  std::optional<size_t> findRemoteLocked(const Endpoint& addr, bool tcp) const;
  std::optional<size_t> findPairLocked(size_t local, size_t remote) const;
  std::optional<size_t> addPairLocked(size_t local, size_t remote);
  uint64_t pairPriorityLocked(size_t local, size_t remote) const;
  std::string pairFoundationLocked(const Pair& p) const;
  void unfreezeLocked(const Pair& p);
  void switchRoleLocked();
  void selectLocked(size_t pair, Clock::time_point now);
  void newGenerationLocked();
  void beginGenerationLocked();
  void setStateLocked(AgentState s);
  bool checklistFailedLocked(Clock::time_point now) const;
  bool validFromLocked(size_t conn, const Endpoint& from) const;
  void heardLocked(size_t conn, const Endpoint& from, Clock::time_point now, bool answer);
  Clock::duration consentDelayLocked();
  // How long the pair that carries data has gone without a sign of the peer (see tick()).
  Clock::duration silenceLocked(Clock::time_point now) const;
  Clock::duration probeAfterLocked() const;
  void postLocked(std::function<void()> fn);
  void addTxLocked(const stun::TransactionID& tid, Tx tx);

  AgentConfig cfg_;
  AgentCallbacks cb_;
  boost::asio::strand<boost::asio::any_io_executor> timerStrand_;
  boost::asio::steady_timer timer_;
  std::atomic<bool> closed_{false};

  mutable std::mutex mu_;
  // The sockets: the UDP host sockets (cfg_.conns) first, then the ICE-TCP one, then the relay
  // allocations as they come. Only ever appended to.
  std::vector<std::shared_ptr<PacketConn>> conns_;
  std::vector<bool> quiet_;  // per socket: no candidate of ours on it (relay-only host sockets)
  std::vector<bool> inline_;  // per socket: its completions run on config.executor
  // Callbacks in the order they were made, and the turn to run them: one holder at a time (a
  // posted runCallbacks, or a receive that hands its data up itself), so they never overlap.
  std::deque<std::function<void()>> cbQueue_;
  bool cbTurn_ = false;
  std::optional<size_t> tcpConn_;
  std::map<stun::TransactionID, ServerTx> serverTx_;
  std::vector<bool> turnPending_;  // per TURN server: allocation not answered yet
  size_t allocating_ = 0;          // allocations not finished (also those past gatherTimeout)
  bool gatherFinished_ = false;    // every STUN and TURN server answered, or gatherTimeout passed
  bool doneOwed_ = false;          // gather() was called and the end of gathering is still to report
  bool reporting_ = false;         // gather() was called: new candidates are reported as they come
  Clock::time_point gatherDeadline_{};
  std::mt19937_64 rng_;
  bool controlling_;
  uint64_t tieBreaker_;
  std::string ufrag_, pwd_;
  std::string remoteUfrag_, remotePwd_;
  bool remoteDone_ = false;
  uint64_t generation_ = 0;
  std::vector<Candidate> locals_;
  std::vector<LocalInfo> localInfo_;  // parallel to locals_
  std::vector<Candidate> remotes_;
  std::vector<Pair> pairs_;
  std::deque<size_t> triggered_;
  std::map<stun::TransactionID, Tx> tx_;
  std::optional<size_t> selected_;    // index into pairs_, this generation
  std::optional<size_t> nominating_;  // controlling: the pair whose USE-CANDIDATE check is out
  std::optional<Route> route_;
  bool checking_ = false;  // ordinary checks run (not yet completed)
  std::optional<Clock::time_point> firstValidAt_;
  Clock::time_point lastHeard_{};
  Clock::time_point lastNews_{};  // the last remote candidate, check or answer to ours (or start)
  Clock::time_point nextConsent_{};
  Clock::time_point lastSent_{};  // the last datagram or check sent on the selected pair
  Clock::time_point lastInbound_{};  // the last authentic datagram from the peer on it
  std::optional<Clock::time_point> awaiting_;  // since when checks on the selected pair go unanswered
  Clock::duration consentRto_{};
  Clock::time_point nextRetry_{};
  bool retryArmed_ = false;  // the timer waits for nextRetry_
  AgentState state_ = AgentState::New;
  bool idle_ = false;  // the timer sleeps past Ta: new work must wake it
  AgentStats stats_;
};

}  // namespace vc::rtc::ice
