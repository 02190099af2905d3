// The Windows layer of the desktop client: the per-user Internet proxy switch (winProxy),
// the varnelcore:// registration (winLinkHandler), the tray facility, and the small helpers
// these files share (defined in platform_windows.cpp; the text helpers in text_windows.h).
#pragma once

#include <windows.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "clientgui/platform.h"
#include "clientgui/text_windows.h"

namespace vc::gui {

// ---- shared helpers ---------------------------------------------------------------------

// "<text>: <cause>", wrapping cause (the "%w" form).
Error wrapWith(const std::string& text, const Error& cause);
// The full path of the running program file.
std::pair<std::string, Error> programPath();

// ---- the proxy switch --------------------------------------------------------------------

inline constexpr const wchar_t* internetSettingsKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// The three per-user proxy values.
struct proxySetting {
  uint32_t enable = 0;   // "ProxyEnable"
  std::string server;    // "ProxyServer"
  std::string override;  // "ProxyOverride"
  friend bool operator==(const proxySetting&, const proxySetting&) = default;
};

// "http=A;https=A;socks=A", what Enable writes for a local address A.
std::string proxyServerFor(const std::string& address);

class winProxy : public proxyController {
 public:
  explicit winProxy(std::string backup) : backup_(std::move(backup)) {}
  Error Disable() override;
  Error Enable(const std::string& address) override;
  std::pair<proxyStatus, Error> Status(const std::string& address) override;

  // The current values; missing or unreadable values read as 0 or "".
  std::pair<proxySetting, Error> read();
  // Sets all three values (ProxyEnable, ProxyServer, ProxyOverride, in this order), then
  // tells running applications.
  Error write(uint32_t enable, const std::string& server, const std::string& override);

 private:
  Error disableLocked();
  bool backupExists() const;

  std::string backup_;
  // Serialises Enable and Disable (and Status, so that it never sees half a switch).
  std::mutex mu_;
};

// ---- the link scheme registration ---------------------------------------------------------

// The open command registered for a program: the quoted path, a space, "%1" in quotes.
std::wstring linkCommandFor(const std::wstring& program);

class winLinkHandler : public linkHandler {
 public:
  Error Register() override;
  std::pair<bool, Error> Registered() override;
  bool Supported() override { return true; }
  Error Unregister() override;
};

// ---- the tray ------------------------------------------------------------------------------

// The class name of the tray's hidden window; the popup menu is kept as its window property
// trayMenuProperty.
inline constexpr const wchar_t* trayWindowClass = L"VarnelCoreTrayWindow";
inline constexpr const wchar_t* trayMenuProperty = L"VarnelCoreTrayMenu";
std::unique_ptr<trayFacility> newWinTray();

}  // namespace vc::gui
