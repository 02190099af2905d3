// The system proxy on Linux desktops: GNOME's proxy settings (GSettings schema
// "org.gnome.system.proxy"), which GNOME, Cinnamon, Budgie and every program that asks GIO
// for its proxy follow.
//
// Values managed (the counterpart of the three Windows Internet Settings values):
//   org.gnome.system.proxy        mode          "none" | "manual" | "auto"
//                                 ignore-hosts  list of hosts and networks that bypass the proxy
//   org.gnome.system.proxy.http   host, port
//   org.gnome.system.proxy.https  host, port
//   org.gnome.system.proxy.socks  host, port
//
// Enable(A) writes host and port of A into http, https and socks, keeps ignore-hosts (or
// writes "localhost", "127.0.0.0/8", "::1" when it is empty) and sets mode "manual" last.
//
// The backup "proxy-backup.json" holds every value found before the first change, written with
// the shared atomic writer:
//   {
//     "mode": "none",
//     "http_host": "", "http_port": 0,
//     "https_host": "", "https_port": 0,
//     "socks_host": "", "socks_port": 0,
//     "ignore_hosts": ["localhost", "127.0.0.0/8", "::1"]
//   }
// Disable writes each of them back and deletes the file.
//
// The proxy "points at" an address when mode is "manual" and the host:port of http, https or
// socks is that address (host compared without regard to case, port as a number).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "clientgui/platform.h"

namespace vc::gui {

inline constexpr const char* gnomeProxySchema = "org.gnome.system.proxy";
// What Enable writes as the bypass list when the user has none.
inline const std::vector<std::string> defaultIgnoreHosts = {"localhost", "127.0.0.0/8", "::1"};
// The default listen port of links; a proxy left on it without a backup is ours from a crash.
inline constexpr int defaultLinkPort = 27777;

// One host and port of the proxy settings (http, https or socks).
struct proxyEndpoint {
  std::string host;
  int port = 0;
  friend bool operator==(const proxyEndpoint&, const proxyEndpoint&) = default;
};

// Every value the controller changes.
struct gnomeProxySettings {
  std::string mode;  // "none", "manual" or "auto"
  proxyEndpoint http, https, socks;
  std::vector<std::string> ignoreHosts;
  friend bool operator==(const gnomeProxySettings&, const gnomeProxySettings&) = default;
};
void to_json(nlohmann::ordered_json& j, const gnomeProxySettings& s);
void from_json(const nlohmann::json& j, gnomeProxySettings& s);

// "http=h:p;https=h:p;socks=h:p" for the endpoints that have a host: how the settings are
// named in messages ("another proxy is set: ...").
std::string proxyServerText(const gnomeProxySettings& s);

// Splits "host:port" / "[v6]:port" into host (without brackets) and port 1..65535.
std::pair<proxyEndpoint, Error> splitListenAddress(const std::string& address);

// True when the settings point at the address (see above).
bool proxyPointsAt(const gnomeProxySettings& s, const std::string& address);

class gnomeProxy : public proxyController {
 public:
  explicit gnomeProxy(std::string backupPath);
  ~gnomeProxy() override;
  gnomeProxy(const gnomeProxy&) = delete;
  gnomeProxy& operator=(const gnomeProxy&) = delete;

  // True when GSettings has the schema and a backend that keeps values (not the in-memory
  // fallback GIO uses when no real backend is installed).
  static bool available();

  Error Disable() override;
  Error Enable(const std::string& address) override;
  std::pair<proxyStatus, Error> Status(const std::string& address) override;

  // The current values (tests and diagnostics).
  std::pair<gnomeProxySettings, Error> read();
  Error write(const gnomeProxySettings& s);

 private:
  struct gs;
  Error disableLocked();
  std::string backup_;
  std::mutex mu_;  // serialises every call: the backup file and the settings stay consistent
  std::unique_ptr<gs> g_;
};

}  // namespace vc::gui
