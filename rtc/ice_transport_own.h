// The IceTransport on our own ICE agent (rtc/ice/agent.h) with UDP host candidates, one
// UDPConn per allowed local address. IceTransport::create picks it when Settings asks for it
// or the environment has VC_ICE_TRANSPORT=own.
//
// Servers: "stun:" URLs are accepted and not used (no server-reflexive candidates yet);
// "turn:", "turns:" and "stuns:" are refused. Remote TCP and relay candidates are refused.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "rtc/ice_transport.h"

namespace vc::rtc {

std::pair<std::shared_ptr<IceTransport>, Error> createOwnIceTransport(const Configuration& config,
                                                                      const Settings& settings,
                                                                      IceTransportCallbacks cb, Loop& loop);

// The thread the own transports' agents and sockets and the shared muxes' sockets run on.
boost::asio::any_io_executor iceIOExecutor();

}  // namespace vc::rtc
