// The ICE transport under a peer connection: gathers local candidates, checks pairs with the
// peer's, and carries datagrams over the selected pair. The layers above (DTLS, SCTP, the
// peer connection) see only this interface, never the implementation's library types.
//
// Threads: every callback runs on the loop given to create() (rtc/loop.h), posted there (none
// runs inside a call into the transport), and must return promptly; no callback runs once
// close() has returned. The methods may be called from any thread, another loop's included;
// none of them waits for a loop, except close(), which waits for a callback running on the
// transport's loop to end: call it on that loop or on a thread of no loop. sendDatagrams()
// runs on the caller's thread, one caller at a time, and may race with close() (a batch sent
// after close() began is dropped).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "rtc/peer_connection.h"

namespace vc::rtc {
class Loop;
}

namespace vc::rtc {

// The transport's connectivity as the peer connection needs it.
enum class IceTransportState {
  New,        // nothing checked yet (also while gathering)
  Checking,   // connectivity checks running
  Connected,  // a pair works (the selected pair, when reported, comes with this state)
  Failed,     // every pair failed
};

struct IceTransportCallbacks {
  // A local candidate (component 1), its ufrag set.
  std::function<void(IceCandidate)> onCandidate;
  // The end of local gathering (also after candidates are reported again, and at once when
  // there is nothing to gather).
  std::function<void()> onGatheringDone;
  // Each change the ICE library reports, with the selected pair when one is known and the
  // state is Connected.
  std::function<void(IceTransportState, std::optional<CandidatePair>)> onStateChange;
  std::function<void(const CandidatePair&)> onSelectedPair;
  // An incoming datagram on the selected pair.
  std::function<void(const uint8_t*, size_t)> onDatagram;
};

class IceTransport {
 public:
  virtual ~IceTransport() = default;

  // Makes the transport (our own agent, rtc/ice_transport_own.h): servers from config (STUN and
  // TURN; "stuns:" and "turns:" refused, unresolvable hosts left out), the local addresses the
  // settings allow. Errors name the server URL at fault.
  static std::pair<std::shared_ptr<IceTransport>, Error> create(const Configuration& config,
                                                                const Settings& settings,
                                                                IceTransportCallbacks cb, Loop& loop);

  // Current local credentials; empty once closed.
  virtual std::pair<std::string, std::string> localCredentials() = 0;
  virtual void setControlling(bool controlling) = 0;
  // Starts gathering (once): candidates, then the end of gathering, are reported.
  virtual void gather() = 0;
  // ICE restart: fresh local credentials, the same sockets. False when refused or closed.
  virtual bool restart() = 0;
  // Reports the local candidates again (under the current credentials), then the end of
  // gathering; posted to the loop thread.
  virtual void reportCandidatesAgain() = 0;
  // The peer's credentials; with restartFirst, a restart (fresh local credentials) comes just
  // before them in the same step. False when refused or closed.
  virtual bool setRemoteCredentials(const std::string& ufrag, const std::string& pwd, bool restartFirst) = 0;
  // A remote candidate. Errors: not an IP address, port 0 (except active TCP), refused.
  virtual Error addRemoteCandidate(const IceCandidate& c) = 0;
  // The peer's end of gathering.
  virtual void remoteGatheringDone() = 0;
  // Sends a batch of datagrams on the selected pair, in order. A datagram the socket refuses
  // (buffer full, no pair yet) is dropped, as the network would; the rest still go.
  virtual void sendDatagrams(std::span<const std::vector<uint8_t>> batch) = 0;
  // Stops every callback and releases the sockets. Idempotent.
  virtual void close() = 0;
};

}  // namespace vc::rtc
