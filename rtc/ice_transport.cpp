// The ICE transport is our own agent on asio sockets (rtc/ice_transport_own.h).
#include "rtc/ice_transport.h"

#include "rtc/ice_transport_own.h"

namespace vc::rtc {

std::pair<std::shared_ptr<IceTransport>, Error> IceTransport::create(const Configuration& config,
                                                                     const Settings& settings,
                                                                     IceTransportCallbacks cb, Loop& loop) {
  return createOwnIceTransport(config, settings, std::move(cb), loop);
}

}  // namespace vc::rtc
