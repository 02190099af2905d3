// The WebRTC data-channel stack: ICE (our own agent), DTLS 1.2 (OpenSSL), SCTP (usrsctp), data
// channels (DCEP), SDP offer/answer. Wire compatible with browsers and other WebRTC stacks.
//
// Usage (one side; the other side mirrors it with setRemoteDescription + createAnswer):
//
//   vc::rtc::Settings st;                 // defaults: the four ICE network types, timeouts...
//   st.loopbackOnly = true;               // tests: gather 127.0.0.1 / ::1 only
//   auto [pc, err] = vc::rtc::PeerConnection::create({/*iceServers*/}, st);
//   pc->onLocalCandidate([&](std::optional<vc::rtc::IceCandidate> c) {
//     if (c) signal(c->toJSON()); else signalEndOfCandidates();   // nullopt: gathering ended
//   });
//   pc->onIceConnectionStateChange([](vc::rtc::IceConnectionState s) { /* never block */ });
//   pc->onDataChannel([](std::shared_ptr<vc::rtc::DataChannel> dc) { ... });   // incoming
//   auto [dc, err2] = pc->createDataChannel("status", {});
//   dc->onOpen([dc] { /* channel usable: read/write */ });
//   auto [offer, err3] = pc->createOffer();
//   pc->setLocalDescription(offer);        // starts gathering
//   send(offer.toJSON());                  // {"type":"offer","sdp":"..."}
//   ... pc->setRemoteDescription(SessionDescription::fromJSON(answerJson).first);
//   ... pc->addIceCandidate(IceCandidateInit::fromJSON(candJson).first);
//   // in a coroutine, once open:
//   auto r = co_await dc->read(std::span<uint8_t>(buf));   // one message; r.err == errEOF() at end
//   vc::Error we = co_await dc->write(bytes);              // waits while the send buffer is full
//   dc->close(); pc->close();
//
// Threads: callbacks run on the stack's own threads (the ICE loop thread or an SCTP thread)
// and must return promptly and never block; no callback is called with a stack lock held.
// read/write awaitables complete on the awaiting coroutine's executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/sync.h"
#include "base/text.h"
#include "rtc/ice_mux.h"  // IceUDPMux, IceTCPMux, IPFilter

namespace vc::rtc {

// ---- configuration ------------------------------------------------------------------------

// One entry of the ICE server list: "stun:host:port", "turn:host:port?transport=udp|tcp",
// "turns:host:port?transport=tcp". username/credential are TURN long-term credentials.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

enum class IceTransportPolicy { All, Relay };

struct Configuration {
  std::vector<IceServer> iceServers;
  // Relay: only relayed candidate pairs are used (the default gathers and uses everything).
  IceTransportPolicy iceTransportPolicy = IceTransportPolicy::All;
};

enum class NetworkType { UDP4, UDP6, TCP4, TCP6 };

namespace ice {
class Net;
}

// Settings applied to every peer connection made with them.
struct Settings {
  // Data channels are used as byte streams (read/write/close/deadlines). Only this mode is
  // implemented; the flag exists so callers can state the choice.
  bool detachDataChannels = true;
  // write() waits while the send buffer is full (bounded by the write deadline) instead of
  // failing at once with errBufferFull().
  bool blockingWrites = true;
  std::vector<NetworkType> networkTypes{NetworkType::UDP4, NetworkType::UDP6, NetworkType::TCP4,
                                        NetworkType::TCP6};
  // SCTP (usrsctp). rtoMax is exact (SCTP_RTOINFO); the other three map to usrsctp's nearest
  // equivalents, see sctp_association.cpp: minCwnd -> initial cwnd, fastRtxWnd ->
  // fast-retransmit max burst, cwndCAStep -> appropriate-byte-counting limit. Those three are
  // process-wide in usrsctp: the first peer connection of the process fixes them.
  Duration sctpRTOMax = std::chrono::milliseconds(1500);
  uint32_t sctpMinCwnd = 48000;
  uint32_t sctpFastRtxWnd = 48000;
  uint32_t sctpCwndCAStep = 14400;
  // Unread bytes the connection holds for all its channels together. Received messages go to
  // their channel's queue at once, however slowly that channel is read, so a slow reader
  // delays nobody else; at this total the connection stops taking data from the peer until
  // readers catch up (the bound on the memory a peer can make us hold).
  uint64_t receiveBudget = 8 * 1024 * 1024;
  // Channels the peer may have open at once on one connection; its further opens are refused
  // (their stream is reset). The stream count (2048 each way, half of them the peer's) is
  // the other bound.
  size_t maxPeerChannels = 1024;
  // For tests: the connection takes no channel the peer opens and answers nothing (no
  // acknowledgement, no reset), as a peer that has stopped after ICE would.
  bool ignorePeerOpens = false;
  // Offer the peer an association that starts small and adds streams as channels need them
  // (a=x-sctp-add-streams; used only when both sides offer it). An idle connection then keeps
  // state for 128 streams each way instead of 2048.
  bool sctpAddStreams = true;
  // ICE liveness: no inbound packet for iceDisconnectedTimeout -> "disconnected"; for
  // iceFailedTimeout (measured from the same last packet) -> "failed". Keep-alives (SCTP
  // heartbeats on an established association) are sent every iceKeepaliveInterval.
  Duration iceDisconnectedTimeout = std::chrono::seconds(5);
  Duration iceFailedTimeout = std::chrono::seconds(15);
  Duration iceKeepaliveInterval = std::chrono::seconds(2);
  // Candidate IP filter (none: every address allowed).
  IPFilter ipFilter;
  // Also gather loopback addresses (default: no loopback candidates).
  bool includeLoopback = false;
  // Gather loopback addresses only (127.0.0.1, ::1): for tests, so that no packet uses the
  // machine's other addresses.
  bool loopbackOnly = false;
  // Engine-wide shared sockets (rtc/ice_mux.h): with udpMux the UDP host candidates are its
  // sockets, with tcpMux passive ICE-TCP candidates are offered on its port.
  std::shared_ptr<IceUDPMux> udpMux;
  std::shared_ptr<IceTCPMux> tcpMux;
  // The network the own ICE transport gathers on and opens its UDP sockets in (null: the
  // machine's, ice::systemNet()). A virtual one (rtc/ice/vnet.h) runs whole connections
  // through simulated NATs; TCP candidates are gathered on the machine's network only.
  std::shared_ptr<ice::Net> net;
};

// ---- signaling values ---------------------------------------------------------------------

enum class SdpType { Offer, Answer };

// {"type":"offer"|"answer","sdp":"..."}
struct SessionDescription {
  SdpType type = SdpType::Offer;
  std::string sdp;

  nlohmann::json toJSON() const;
  static std::pair<SessionDescription, Error> fromJSON(const nlohmann::json& j);
  std::string typeString() const { return type == SdpType::Offer ? "offer" : "answer"; }
};

// {"candidate":"candidate:...","sdpMid":"0"|null,"sdpMLineIndex":0|null,"usernameFragment":..|null}
struct IceCandidateInit {
  std::string candidate;  // the line, "candidate:..." (an "a=" prefix is accepted and dropped)
  std::optional<std::string> sdpMid;
  std::optional<uint16_t> sdpMLineIndex;
  std::optional<std::string> usernameFragment;

  nlohmann::json toJSON() const;
  static std::pair<IceCandidateInit, Error> fromJSON(const nlohmann::json& j);
};

enum class CandidateType { Host, Srflx, Prflx, Relay };
std::string toString(CandidateType t);  // "host", "srflx", "prflx", "relay"

// A candidate as parsed from or written to a "candidate:" line.
struct IceCandidate {
  std::string foundation;
  uint16_t component = 1;
  std::string protocol;  // "udp" or "tcp"
  uint32_t priority = 0;
  std::string address;   // IP text (no brackets)
  uint16_t port = 0;
  CandidateType type = CandidateType::Host;
  std::string relatedAddress;
  uint16_t relatedPort = 0;
  std::string tcpType;   // "active", "passive", "so" or empty
  std::string ufrag;     // "ufrag" extension, when present
  std::string sdpMid = "0";
  uint16_t sdpMLineIndex = 0;

  std::string line() const;  // "candidate:..."
  IceCandidateInit toInit() const;
  nlohmann::json toJSON() const { return toInit().toJSON(); }
  // Parses "candidate:..." (with or without "a="). Errors for malformed lines.
  static std::pair<IceCandidate, Error> parse(std::string_view line);
};

// ---- states -------------------------------------------------------------------------------

// W3C ICE connection states. "completed" is never reported (a connection that works is
// "connected"), as several stacks do.
enum class IceConnectionState { New, Checking, Connected, Completed, Disconnected, Failed, Closed };
std::string toString(IceConnectionState s);  // "new", "checking", ...

struct CandidateInfo {
  CandidateType type = CandidateType::Host;
  std::string protocol;  // "udp" or "tcp"
  std::string address;   // IP text (no brackets)
  uint16_t port = 0;
  // "address:port", an IPv6 address in brackets: "[::1]:5000".
  std::string hostPort() const;
};

struct CandidatePair {
  CandidateInfo local;
  CandidateInfo remote;
};

// ---- errors -------------------------------------------------------------------------------

// End of a data channel's stream: the channel was closed (by either side) and every
// message received before that has been read. Message "EOF".
const Error& errEOF();
// Operation on a channel closed by this side: "io: read/write on closed pipe".
const Error& errClosedPipe();
// A passed read or write deadline: "i/o timeout"; timeout() is true.
const Error& errDeadline();
// Non-blocking write with a full send buffer (Settings::blockingWrites == false).
const Error& errBufferFull();
// The caller's buffer is smaller than the next message (the message stays queued).
const Error& errShortBuffer();
// The peer connection is closed.
const Error& errConnectionClosed();

// ---- data channels ------------------------------------------------------------------------

struct DataChannelInit {
  bool ordered = true;
  std::optional<uint16_t> maxRetransmits;     // at most one of these two
  std::optional<uint16_t> maxPacketLifeTime;  // milliseconds
  std::string protocol;
  bool negotiated = false;                    // pre-negotiated: both sides create it with id
  std::optional<uint16_t> id;
};

enum class DataChannelState { Connecting, Open, Closing, Closed };

struct ReadResult {
  size_t n = 0;
  bool isString = false;
  Error err;  // errEOF() at the end of the stream
};

class PeerConnection;

// One data channel. After open it is a message stream: read() returns one message, write()
// sends one. Thread-safe. Messages up to maxMessageSize() bytes (256 KiB).
class DataChannel {
 public:
  virtual ~DataChannel() = default;

  virtual std::string label() const = 0;
  virtual std::string protocol() const = 0;
  virtual std::optional<uint16_t> id() const = 0;  // known once the DTLS role is known
  virtual bool ordered() const = 0;
  virtual std::optional<uint16_t> maxRetransmits() const = 0;
  virtual std::optional<uint16_t> maxPacketLifeTime() const = 0;
  virtual bool negotiated() const = 0;
  virtual DataChannelState readyState() const = 0;

  // fn runs once when the channel opens (at once, on the calling thread, when it is open).
  // A channel we create opens as soon as its open has gone to the peer: messages written then
  // follow the open (ordered until the acknowledgement, as RFC 8832 allows).
  virtual void onOpen(std::function<void()> fn) = 0;
  // The peer acknowledged the open of a channel we created: it has taken the channel. True
  // from the start for a channel the peer opened and for a negotiated one.
  virtual bool acknowledged() const = 0;
  // fn runs once: with true when the peer acknowledges the open (at once, on the calling
  // thread, when it has), with false when the channel stops waiting for that (the peer reset
  // its stream, i.e. refused it, the channel was closed or the connection ended).
  virtual void onAcknowledged(std::function<void(bool)> fn) = 0;
  // fn runs once when the channel has closed (both directions reset or connection gone).
  virtual void onClose(std::function<void()> fn) = 0;

  // Reads one message into buf. Waits for a message, the end of the stream (errEOF()), the
  // read deadline (errDeadline()), close() (errClosedPipe()) or a connection error (an
  // aborted association: "... User Initiated Abort ..."), or the cancellation of the await.
  virtual awaitable<ReadResult> read(std::span<uint8_t> buf) = 0;
  // Sends one message (binary unless isString). Waits while the send buffer is full, bounded
  // by the write deadline. An empty message is sent with the "empty" PPIDs.
  virtual awaitable<Error> write(std::span<const uint8_t> data, bool isString = false) = 0;
  // Blocking forms for simple tools (never call them on an executor thread).
  virtual ReadResult readBlocking(std::span<uint8_t> buf) = 0;
  virtual Error writeBlocking(std::span<const uint8_t> data, bool isString = false) = 0;

  // Deadlines: an absent value removes the deadline. Setting one wakes pending operations,
  // which then see the new deadline (a passed one ends them at once).
  virtual void setReadDeadline(std::optional<SteadyTime> t) = 0;
  virtual void setWriteDeadline(std::optional<SteadyTime> t) = 0;
  void setDeadline(std::optional<SteadyTime> t) {
    setReadDeadline(t);
    setWriteDeadline(t);
  }

  // Bytes accepted by write() and not yet sent to the peer (acknowledged data excluded).
  virtual uint64_t bufferedAmount() const = 0;
  static constexpr size_t maxMessageSize() { return 256 * 1024; }

  // Closes the channel: messages already written are still delivered, then the stream is
  // reset in both directions; the peer's reads end with errEOF(). Wakes pending operations.
  virtual void close() = 0;
};

// ---- peer connection ----------------------------------------------------------------------

struct OfferOptions {
  bool iceRestart = false;  // fresh ufrag/pwd; gathering reports again and ends again
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  // Makes a peer connection: a fresh ECDSA P-256 certificate, an ICE agent with the servers.
  static std::pair<std::shared_ptr<PeerConnection>, Error> create(const Configuration& config,
                                                                  const Settings& settings);

  virtual std::pair<std::shared_ptr<DataChannel>, Error> createDataChannel(
      const std::string& label, const DataChannelInit& init = {}) = 0;

  virtual std::pair<SessionDescription, Error> createOffer(const OfferOptions& opts = {}) = 0;
  virtual std::pair<SessionDescription, Error> createAnswer() = 0;
  // Setting a local description starts gathering (local candidates are then reported).
  virtual Error setLocalDescription(const SessionDescription& d) = 0;
  virtual Error setRemoteDescription(const SessionDescription& d) = 0;
  virtual Error addIceCandidate(const IceCandidateInit& c) = 0;
  virtual std::optional<SessionDescription> localDescription() const = 0;
  virtual std::optional<SessionDescription> remoteDescription() const = 0;

  // Local candidates; nullopt reports the end of gathering.
  virtual void onLocalCandidate(std::function<void(std::optional<IceCandidate>)> fn) = 0;
  virtual void onIceConnectionStateChange(std::function<void(IceConnectionState)> fn) = 0;
  // Channels opened by the peer (announced by DCEP); fn runs before the channel's open.
  virtual void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn) = 0;

  virtual IceConnectionState iceConnectionState() const = 0;
  // The candidate pair in use, when ICE has selected one.
  virtual std::optional<CandidatePair> selectedCandidatePair() const = 0;
  // Hex fingerprint "AB:CD:..." of this connection's certificate (sha-256).
  virtual std::string localFingerprint() const = 0;
  // The executor of the loop this connection runs on, for work that had best share its thread
  // (what reads and writes its channels all the time: no hand-off between threads per message).
  virtual boost::asio::any_io_executor executor() const = 0;

  // Closes everything: channels end (reads return errEOF()), the peer sees an SCTP abort
  // ("User Initiated Abort"). Idempotent. Reports "closed" once to the state callback;
  // no callback runs after close() returns. Callbacks that capture the connection itself
  // are released here, so close() also breaks such reference cycles.
  virtual Error close() = 0;
};

}  // namespace vc::rtc
