/*
 * Builds the WebRTC configuration for new peer connections from the App's settings. iceServersFor
 * combines the STUN URLs with either the configured TURN servers or fetched credentials.
 * iceIPFilter turns the exclude list into an address filter, and peerConnectionSettings fills the
 * transport tunables, using defaults for unset values. newPeerConnectionWith joins both to create
 * a connection, and App::newICEUDPMux reuses the same filter for a shared UDP listener.
 */
#include "pkg/webrtc.h"

#include <algorithm>

#include <boost/asio/ip/address.hpp>

#include "pkg/app.h"
#include "pkg/egress.h"
#include "pkg/turncreds.h"
#include "rtc/ice_mux.h"

namespace vc {

namespace {

// Zero or negative durations and zero counts mean unset and take the default.
Duration orDefault(Duration v, Duration def) { return v > Duration::zero() ? v : def; }
uint32_t orDefault(uint32_t v, uint32_t def) { return v != 0 ? v : def; }

}  // namespace

// Blank entries are skipped and scheme-less ones get "stun:". For example, " host:3478 " becomes
// "stun:host:3478", while "turn:host" is kept as it is.
std::vector<std::string> normalizeSTUNURLs(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  for (const auto& raw : urls) {
    std::string u(trimSpace(raw));
    if (u.empty()) continue;
    bool schemed = false;
    for (const char* p : {"stun:", "stuns:", "turn:", "turns:"}) {
      if (u.rfind(p, 0) == 0) schemed = true;
    }
    if (!schemed) u = "stun:" + u;
    out.push_back(std::move(u));
  }
  return out;
}

std::vector<rtc::IceServer> iceServersFor(const App& a, const turnCreds* creds) {
  std::vector<rtc::IceServer> servers;
  // An unset STUNURLs uses the default list, while a set but empty list yields no STUN server
  // entry.
  auto stun = normalizeSTUNURLs(a.STUNURLs ? *a.STUNURLs : std::vector<std::string>{defaultSTUNURL});
  if (!stun.empty()) servers.push_back(rtc::IceServer{stun, "", ""});
  // Configured TurnURLs take precedence, and fetched credentials are used only when none are
  // configured.
  if (!a.TurnURLs.empty()) {
    servers.push_back(rtc::IceServer{a.TurnURLs, a.TurnUsername, a.TurnCredential});
  } else if (creds) {
    servers.push_back(rtc::IceServer{creds->urls, creds->username, creds->credential});
  }
  return servers;
}

std::pair<rtc::IPFilter, Error> iceIPFilter(const App& a) {
  if (a.ICEExcludeIPs.empty()) return {rtc::IPFilter(), Error()};
  auto [prefixes, err] = parsePrefixes(a.ICEExcludeIPs);
  if (err) return {rtc::IPFilter(), errorf("ice exclude list: %w", err)};
  auto list = std::make_shared<const std::vector<Prefix>>(std::move(prefixes));
  // The filter returns false to exclude an address. Byte lengths other than 4 or 16 are allowed
  // through. IPv6 addresses are unmapped before being compared with the prefixes.
  rtc::IPFilter f = [list](std::span<const uint8_t> ip) {
    namespace aip = boost::asio::ip;
    aip::address addr;
    if (ip.size() == 4) {
      aip::address_v4::bytes_type b;
      std::copy(ip.begin(), ip.end(), b.begin());
      addr = aip::address_v4(b);
    } else if (ip.size() == 16) {
      aip::address_v6::bytes_type b;
      std::copy(ip.begin(), ip.end(), b.begin());
      addr = unmapAddress(aip::address_v6(b));
    } else {
      return true;
    }
    for (const auto& p : *list) {
      if (p.contains(addr)) return false;
    }
    return true;
  };
  return {f, Error()};
}

std::pair<rtc::Settings, Error> peerConnectionSettings(const App& a) {
  rtc::Settings st;
  st.detachDataChannels = true;
  st.blockingWrites = true;
  st.networkTypes = {rtc::NetworkType::UDP4, rtc::NetworkType::UDP6, rtc::NetworkType::TCP4, rtc::NetworkType::TCP6};
  st.sctpRTOMax = orDefault(a.SCTPRTOMax, 1500ms);
  st.sctpMinCwnd = orDefault(a.SCTPMinCwnd, 48000u);
  st.sctpFastRtxWnd = orDefault(a.SCTPFastRtxWnd, 48000u);
  st.sctpCwndCAStep = orDefault(a.SCTPCwndCAStep, 14400u);
  st.iceDisconnectedTimeout = orDefault(a.ICEDisconnectedTimeout, 5s);
  st.iceFailedTimeout = orDefault(a.ICEFailedTimeout, 15s);
  st.iceKeepaliveInterval = orDefault(a.ICEKeepaliveInterval, 2s);
  auto [filter, err] = iceIPFilter(a);
  // On a parse error the partly filled settings come back together with the error.
  if (err) return {st, err};
  if (filter) st.ipFilter = std::move(filter);
  st.includeLoopback = a.includeLoopbackICE;
  st.loopbackOnly = a.iceLoopbackOnly;
  st.udpMux = a.sharedUDPMux();
  st.tcpMux = a.sharedTCPMux();
  return {st, Error()};
}

std::pair<std::shared_ptr<rtc::IceUDPMux>, Error> App::newICEUDPMux(uint16_t port) const {
  rtc::IceUDPMuxOptions opts;
  opts.ipv4 = true;
  opts.ipv6 = true;
  auto [parsed, err] = iceIPFilter(*this);
  if (err) return {nullptr, err};
  auto filter = std::move(parsed);
  if (iceLoopbackOnly) {
    // Single-machine runs: the loopback addresses and nothing else, still under the filter.
    opts.filter = [filter](std::span<const uint8_t> ip) {
      static constexpr uint8_t v6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      // Loopback here means any 127.x.x.x IPv4 address or exactly ::1. Such an address must still
      // pass the exclude filter when one exists.
      bool loopback = (ip.size() == 4 && ip[0] == 127) ||
                      (ip.size() == 16 && std::equal(ip.begin(), ip.end(), std::begin(v6Loopback)));
      return loopback && (!filter || filter(ip));
    };
  } else if (filter) {
    opts.filter = std::move(filter);
  }
  // Loopback-only runs need loopback candidates even when includeLoopbackICE is off.
  opts.includeLoopback = includeLoopbackICE || iceLoopbackOnly;
  return rtc::IceUDPMux::listen(port, opts);
}

std::pair<std::shared_ptr<rtc::PeerConnection>, Error> newPeerConnectionWith(const App& a, const turnCreds* creds) {
  rtc::Configuration cfg;
  cfg.iceServers = iceServersFor(a, creds);
  auto [st, err] = peerConnectionSettings(a);
  if (err) return {nullptr, err};
  return rtc::PeerConnection::create(cfg, st);
}

}  // namespace vc
