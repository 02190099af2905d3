// The peer connection factory: the single place where a session's WebRTC peer connection is
// made, with the engine's ICE server list, time-outs, SCTP parameters and candidate filter.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "rtc/peer_connection.h"

namespace vc {

class App;
struct turnCreds;

// The STUN server used when the engine is given no STUN list at all (a deployment setting;
// an empty list means no STUN server).
inline constexpr const char* defaultSTUNURL = "stun:stun.l.google.com:19302";

// Trims each entry, drops empty ones, and prefixes "stun:" to an entry without a scheme.
std::vector<std::string> normalizeSTUNURLs(const std::vector<std::string>& urls);

// The ICE server list of a new peer connection: STUN first, then the static TURN server, or
// else the fetched credentials.
std::vector<rtc::IceServer> iceServersFor(const App& a, const turnCreds* creds);

// The candidate IP filter of ICEExcludeIPs; empty when the list is empty.
std::pair<rtc::IPFilter, Error> iceIPFilter(const App& a);

// The stack settings every peer connection of the engine runs with; the instance's shared ICE
// sockets, when it has them, put the connection on the own ICE transport.
std::pair<rtc::Settings, Error> peerConnectionSettings(const App& a);

// A new peer connection for one session; creds are the fetched TURN credentials or none.
std::pair<std::shared_ptr<rtc::PeerConnection>, Error> newPeerConnectionWith(const App& a, const turnCreds* creds);

}  // namespace vc
