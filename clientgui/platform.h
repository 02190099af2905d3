// What the desktop client needs from the system it runs on: the system proxy switch, the
// varnelcore:// link registration, the notification-area (tray) facility and opening a URL
// in the user's browser. The Manager, the local API and the tray menu use only these
// interfaces and never know which platform they run on; each platform has files of its own
// (`*_windows`, `*_linux`), and a platform without a facility gets the "unsupported" one,
// which reports so and changes nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/errors.h"

namespace vc::gui {

// State of the system proxy as the page and the tray see it.
struct proxyStatus {
  bool supported = false;  // "supported": the system has a proxy setting this controller manages
  bool enabled = false;    // "enabled": the proxy is on and points at the asked address
  bool mine = false;       // "mine": a backup exists (this program changed the setting)
  bool leftover = false;   // "leftover": a backup exists but the proxy does not point at the address
  std::string address;     // "address": the address asked about; left out when empty
  std::string detail;      // "detail": explanation; left out when empty
  friend bool operator==(const proxyStatus&, const proxyStatus&) = default;
};
void to_json(nlohmann::ordered_json& j, const proxyStatus& s);

// The words every "not supported" status and error uses.
inline constexpr std::string_view proxyUnsupportedText = "the system proxy cannot be set on this platform";
inline constexpr std::string_view linkHandlerUnsupportedText =
    "registering varnelcore:// links is not supported on this platform";

// Switches the user's system proxy and puts the previous setting back. Implementations keep
// the setting found before their first change in the backup file ("proxy-backup.json") and
// serialise their own calls; they log nothing (the manager does).
class proxyController {
 public:
  virtual ~proxyController() = default;
  virtual Error Disable() = 0;
  virtual Error Enable(const std::string& address) = 0;
  virtual std::pair<proxyStatus, Error> Status(const std::string& address) = 0;
};

// Registers this program as the handler of varnelcore:// links for the current user.
class linkHandler {
 public:
  virtual ~linkHandler() = default;
  virtual Error Register() = 0;
  virtual std::pair<bool, Error> Registered() = 0;
  virtual bool Supported() = 0;
  virtual Error Unregister() = 0;
};

// One item of the tray menu. Every call may come from any thread.
class trayItem {
 public:
  virtual ~trayItem() = default;
  virtual void Disable() = 0;
  virtual void SetTitle(const std::string& title) = 0;
  virtual void Check() = 0;
  virtual void Uncheck() = 0;
  virtual void Hide() = 0;
  virtual void Show() = 0;
  // Called (on the facility's own thread) when the user clicks the item.
  virtual void OnClick(std::function<void()> f) = 0;
};

// The platform's notification-area icon and its menu.
class trayFacility {
 public:
  virtual ~trayFacility() = default;
  // Runs the facility: calls onReady once the icon can be built, then blocks until Quit or a
  // fatal error (returned), and calls onExit before returning.
  virtual Error Run(std::function<void()> onReady, std::function<void()> onExit) = 0;
  // Ends Run from any thread.
  virtual void Quit() = 0;
  // The icon as Windows icon-file bytes (one PNG image inside, see trayIcon()).
  virtual void SetIcon(const std::string& icoBytes) = 0;
  virtual void SetTooltip(const std::string& text) = 0;
  virtual std::shared_ptr<trayItem> AddMenuItem(const std::string& title, const std::string& tooltip) = 0;
  virtual std::shared_ptr<trayItem> AddMenuItemCheckbox(const std::string& title, const std::string& tooltip,
                                                        bool checked) = 0;
  virtual void AddSeparator() = 0;
  // Called when the user double-clicks (activates) the icon itself.
  virtual void OnDoubleClick(std::function<void()> f) = 0;
};

// "Not supported" implementations: report so and change nothing.
class unsupportedProxy : public proxyController {
 public:
  Error Disable() override { return {}; }
  Error Enable(const std::string&) override { return newError(std::string(proxyUnsupportedText)); }
  std::pair<proxyStatus, Error> Status(const std::string& address) override {
    proxyStatus s;
    s.address = address;
    s.detail = std::string(proxyUnsupportedText);
    return {s, {}};
  }
};

class unsupportedLinkHandler : public linkHandler {
 public:
  Error Register() override { return newError(std::string(linkHandlerUnsupportedText)); }
  std::pair<bool, Error> Registered() override { return {false, {}}; }
  bool Supported() override { return false; }
  Error Unregister() override { return newError(std::string(linkHandlerUnsupportedText)); }
};

// The platform's implementations (platform_linux.cpp, platform_windows.cpp, or
// platform_default.cpp where the platform has none yet). A facility the running system lacks
// (no GSettings, no desktop session bus) comes back as the unsupported one.
std::unique_ptr<proxyController> newProxyController(const std::string& backupPath);
std::unique_ptr<linkHandler> newLinkHandler();
// nullptr when the system has no tray facility; the program then runs with its page only.
std::unique_ptr<trayFacility> newTrayFacility();
// Opens url with the user's default handler, detached and not waited for; only a failure to
// start the opener is an error.
Error openURL(const std::string& url);

}  // namespace vc::gui
