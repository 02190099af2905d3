// The tray on Linux desktops: a StatusNotifierItem on the session bus (interface
// org.kde.StatusNotifierItem at /StatusNotifierItem, registered with the panel's
// org.kde.StatusNotifierWatcher) whose menu is exported at /MenuBar as com.canonical.dbusmenu,
// the protocol KDE Plasma, GNOME's AppIndicator extension, Xfce, LXQt, Budgie and waybar speak.
//
// Run connects to the bus on a connection of its own and serves both objects from a main
// context of its own on the thread that calls Run. Menu items may be changed from any thread;
// every change is signalled at once (LayoutUpdated for new items, ItemsPropertiesUpdated for
// titles, ticks, enabled and hidden state). A menu item's click ("clicked" event) and the
// icon's activation (left click, Activate) run their callbacks on the tray thread.
#pragma once

#include <memory>
#include <string>

#include "clientgui/platform.h"

namespace vc::gui {

inline constexpr const char* sniItemPath = "/StatusNotifierItem";
inline constexpr const char* sniMenuPath = "/MenuBar";
inline constexpr const char* sniWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* sniWatcherPath = "/StatusNotifierWatcher";

class sniTray : public trayFacility {
 public:
  // busAddress: the D-Bus address to use; empty means the session bus.
  explicit sniTray(std::string busAddress = {});
  ~sniTray() override;

  Error Run(std::function<void()> onReady, std::function<void()> onExit) override;
  void Quit() override;
  void SetIcon(const std::string& icoBytes) override;
  void SetTooltip(const std::string& text) override;
  std::shared_ptr<trayItem> AddMenuItem(const std::string& title, const std::string& tooltip) override;
  std::shared_ptr<trayItem> AddMenuItemCheckbox(const std::string& title, const std::string& tooltip,
                                                bool checked) override;
  void AddSeparator() override;
  void OnDoubleClick(std::function<void()> f) override;

  // The well-known bus name of the item while Run serves it ("" otherwise).
  std::string BusName() const;

  struct state;

 private:
  std::string address_;
  std::shared_ptr<state> st_;
};

// A dbusmenu label shows "_" as the mark of an access key; a literal one is doubled.
std::string dbusmenuLabel(const std::string& title);

}  // namespace vc::gui
