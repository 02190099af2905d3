/*
 * Wraps the library's shared ICE sockets for the engine. Each listen() turns the public options
 * into the library's, opens the sockets on an executor picked from the loop pool, and hands them
 * to a new wrapper. The wrapper's accessors and close() forward to the library object, and its
 * destructor closes it, so dropping the last reference stops the sockets.
 */
#include "rtc/ice_mux.h"

#include "rtc/ice/tcp_conn.h"
#include "rtc/ice/udp_conn.h"
#include "rtc/ice/udp_mux.h"
#include "rtc/loop.h"

namespace vc::rtc {

namespace asio = boost::asio;

// ---- IceUDPMux ----

namespace {
// The shared sockets are read on a loop of the pool; each connection's share is handed to its
// own loop from there.
asio::any_io_executor muxExecutor() { return Loop::pick().executor(); }
}  // namespace

std::pair<std::shared_ptr<IceUDPMux>, Error> IceUDPMux::listen(uint16_t port, const IceUDPMuxOptions& opts) {
  ice::UDPMuxSetOptions o;
  o.ipv4 = opts.ipv4;
  o.ipv6 = opts.ipv6;
  o.includeLoopback = opts.includeLoopback;
  if (opts.filter) {
    // The library filters asio addresses, so the user's byte predicate gets the raw address: 4
    // bytes for IPv4, 16 for IPv6.
    o.filter = [f = opts.filter](const asio::ip::address& a) {
      if (a.is_v4()) {
        auto b = a.to_v4().to_bytes();
        return f(std::span<const uint8_t>(b.data(), b.size()));
      }
      auto b = a.to_v6().to_bytes();
      return f(std::span<const uint8_t>(b.data(), b.size()));
    };
  }
  std::shared_ptr<ice::UDPMuxSet> set;
  if (Error e = ice::UDPMuxSet::listen(muxExecutor(), port, o, set)) return {nullptr, e};
  // The constructor is private, so std::make_shared cannot reach it.
  return {std::shared_ptr<IceUDPMux>(new IceUDPMux(std::move(set))), {}};
}

IceUDPMux::~IceUDPMux() { close(); }

uint16_t IceUDPMux::port() const { return set_->port(); }

std::vector<std::string> IceUDPMux::addresses() const {
  std::vector<std::string> out;
  for (const auto& m : set_->muxes()) out.push_back(ice::endpointText(m->localAddr()));
  return out;
}

void IceUDPMux::close() { set_->close(); }

// ---- IceTCPMux ----

std::pair<std::shared_ptr<IceTCPMux>, Error> IceTCPMux::listen(uint16_t port, const IceTCPMuxOptions& opts) {
  ice::TCPMuxOptions o;
  // A zero option keeps the library's default rather than setting a zero-sized buffer.
  if (opts.readBufferFrames > 0) o.conn.readFrames = opts.readBufferFrames;
  if (opts.writeBufferBytes > 0) o.conn.writeQueueBytes = opts.writeBufferBytes;
  // [::] takes IPv4 too; a machine without IPv6 gets the IPv4 listener.
  std::shared_ptr<ice::TCPMux> mux;
  if (Error e = ice::TCPMux::listen(muxExecutor(), asio::ip::tcp::endpoint(asio::ip::address_v6::any(), port), o, mux))
    return {nullptr, e};
  return {std::shared_ptr<IceTCPMux>(new IceTCPMux(std::move(mux))), {}};
}

IceTCPMux::~IceTCPMux() { close(); }

uint16_t IceTCPMux::port() const { return mux_->port(); }

void IceTCPMux::close() { mux_->close(); }

}  // namespace vc::rtc
