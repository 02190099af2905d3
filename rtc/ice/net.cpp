/*
 * Supplies the ICE transport with the machine's own network: the addresses of interfaces that are
 * up, and UDP sockets opened through UDPConn with the options given at construction. The
 * no-argument systemNet() hands every caller one shared instance with two GRO slots, while
 * systemNet(opts) builds a fresh instance on each call.
 */
#include "rtc/ice/net.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace vc::rtc::ice {

namespace asio = boost::asio;

namespace {

class SystemNet final : public Net {
 public:
  explicit SystemNet(const UDPOptions& opts) : opts_(opts) {}

  std::vector<asio::ip::address> localAddresses() override {
    std::vector<asio::ip::address> out;
    ifaddrs* list = nullptr;
    // A failing getifaddrs yields an empty list rather than an error.
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
      asio::ip::address a;
      if (i->ifa_addr->sa_family == AF_INET) {
        auto* s = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        a = asio::ip::address_v4(ntohl(s->sin_addr.s_addr));
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        auto* s = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &s->sin6_addr, 16);
        a = asio::ip::address_v6(b);
      } else {
        continue;
      }
      // An address on several interfaces is kept once, in first-seen order.
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    freeifaddrs(list);
    return out;
  }

  Error listenUDP(const Endpoint& local, asio::any_io_executor ex, std::shared_ptr<PacketConn>& out) override {
    std::shared_ptr<UDPConn> c;
    // On failure out is left untouched and the error is returned.
    if (Error e = UDPConn::listen(ex, local, c, opts_)) return e;
    out = std::move(c);
    return {};
  }

 private:
  UDPOptions opts_;
};

UDPOptions smallReceive() {
  UDPOptions o;
  o.groSlots = 2;
  return o;
}

}  // namespace

std::shared_ptr<Net> systemNet() {
  // A function-local static is initialised once, even under concurrent first calls.
  static const std::shared_ptr<Net> net = std::make_shared<SystemNet>(smallReceive());
  return net;
}

std::shared_ptr<Net> systemNet(const UDPOptions& opts) { return std::make_shared<SystemNet>(opts); }

}  // namespace vc::rtc::ice
