// The IceTransport on our own ICE agent (rtc/ice/agent.h), made by IceTransport::create.
//
// Candidates: UDP host candidates on the sockets of Settings::net (the machine's by default)
// or on the shared IceUDPMux; server-reflexive ones from "stun:" servers; one relay candidate
// per "turn:" server (?transport=udp|tcp, the configuration's username and credential); ICE-TCP
// active candidates when the network types allow TCP, passive ones on the IceTCPMux's port
// (without one, on a listener of the connection's own).
// "turns:" and "stuns:" are refused; so is the relay-only policy without a turn: server. Remote
// candidates of every type and transport are taken; a browser's mDNS host candidate
// ("<uuid>.local") is skipped, since the peer's checks make it a peer-reflexive one.
//
// Threads: the agent, its sockets and the callbacks run on the peer connection's loop.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "rtc/ice_transport.h"

namespace vc::rtc {

std::pair<std::shared_ptr<IceTransport>, Error> createOwnIceTransport(const Configuration& config,
                                                                      const Settings& settings,
                                                                      IceTransportCallbacks cb, Loop& loop);

// mDNS host candidates skipped so far by the own transports of the process.
uint64_t skippedMdnsCandidates();

}  // namespace vc::rtc
