// The tray menu: the connection state, opening the page, connect / disconnect, the system
// proxy switch and Quit, built on the platform's trayFacility and kept in step with the
// Manager through its change callback (the tray never polls).
//
// Locks: trayUI::mu_ guards the menu items and is taken only after the Manager's status has
// been read; the Manager calls refresh() without holding its own lock.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "clientgui/manager.h"
#include "clientgui/platform.h"

namespace vc::gui {

// The status item's text for a status: "Error: ..." (the error cut to 39 bytes and "…" when it
// is longer than 40), "Connected · N sessions", "Connecting…" or "Disconnected".
std::string trayStateText(const Status& st);

class trayUI {
 public:
  trayUI(Manager& m, trayFacility& facility, std::function<void()> open, std::function<void()> quit);
  // Builds the menu (the facility's start callback).
  void ready();
  // Brings the menu up to date with the manager's status.
  void refresh();
  void toggleConnect();
  void toggleProxy();

 private:
  Manager& m_;
  trayFacility& f_;
  std::function<void()> open_;
  std::function<void()> quit_;
  std::mutex mu_;
  std::shared_ptr<trayItem> status_;
  std::shared_ptr<trayItem> connect_;
  std::shared_ptr<trayItem> proxy_;
};

// Runs the tray of one program: StartTray blocks its thread while the facility runs; Quit ends
// it from any thread.
class trayHost {
 public:
  // facility: the platform's (newTrayFacility()), or nullptr when the system has none.
  trayHost(Manager& m, std::unique_ptr<trayFacility> facility);
  ~trayHost();
  // Runs the facility with the menu until Quit or a fatal error of the facility (logged as
  // "tray icon unavailable (%v); use the web UI"). Without a facility it logs that and returns.
  void StartTray(std::function<void()> open, std::function<void()> quit);
  // Ends StartTray; may be called before it starts (it then returns at once).
  void Quit();
  // True once StartTray has returned (or never will run the facility).
  bool finished() const { return finished_.load(); }

 private:
  Manager& m_;
  std::unique_ptr<trayFacility> f_;
  std::unique_ptr<trayUI> ui_;
  std::mutex mu_;
  bool quit_ = false;  // under mu_
  std::atomic<bool> finished_{false};
};

}  // namespace vc::gui
