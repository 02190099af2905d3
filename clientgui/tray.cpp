/*
 * Drives the tray menu from the Manager. trayHost owns the platform facility; StartTray creates a
 * trayUI and blocks in the facility's Run, whose start callback is trayUI::ready. ready builds the
 * items once and registers refresh as the Manager's change callback, so each later change reaches
 * the menu through refresh. Clicks go back to the Manager through toggleConnect and toggleProxy,
 * which open the window when the tray cannot act alone.
 */
#include "clientgui/tray.h"

#include "clientgui/icon.h"

namespace vc::gui {

std::string trayStateText(const Status& st) {
  // An error shows only while stopped, so a running manager with an old error still reports its
  // connection state. A 50-byte error keeps its first 39 bytes plus the ellipsis.
  if (!st.error.empty() && !st.running) {
    std::string e = st.error;
    if (e.size() > 40) e = e.substr(0, 39) + "…";
    return "Error: " + e;
  }
  if (st.running && st.sessions.live > 0) return strf("Connected · %d sessions", st.sessions.live);
  if (st.running) return "Connecting…";
  return "Disconnected";
}

trayUI::trayUI(Manager& m, trayFacility& facility, std::function<void()> open, std::function<void()> quit)
    : m_(m), f_(facility), open_(std::move(open)), quit_(std::move(quit)) {}

void trayUI::ready() {
  auto [icon, err] = trayIcon();
  if (!err) f_.SetIcon(icon);
  f_.SetTooltip("Varnel Core");
  // The items are created under mu_, so a concurrent refresh sees either no status_ or a full set.
  // The local copies let the handlers be bound after the lock is released.
  std::shared_ptr<trayItem> open, quit, proxy;
  {
    std::lock_guard<std::mutex> l(mu_);
    status_ = f_.AddMenuItem("Varnel Core", "Connection status");
    status_->Disable();
    open = f_.AddMenuItem("Open window", "Open the Varnel Core window");
    f_.AddSeparator();
    connect_ = f_.AddMenuItem("Connect", "Start the connection");
    proxy_ = f_.AddMenuItemCheckbox("Use as system proxy", "Point the system proxy at the local listener", false);
    f_.AddSeparator();
    quit = f_.AddMenuItem("Quit", "Quit Varnel Core");
    proxy = proxy_;
  }
  auto [ps, perr] = m_.proxy().Status("");
  if (perr || !ps.supported) proxy->Hide();
  auto openAction = [this] {
    if (open_) open_();
  };
  open->OnClick(openAction);
  f_.OnDoubleClick(openAction);
  connect_->OnClick([this] { toggleConnect(); });
  proxy->OnClick([this] { toggleProxy(); });
  quit->OnClick([this] {
    if (quit_) quit_();
  });
  // The callback is registered only once every item exists. The explicit refresh then fills in the
  // state from before registration.
  m_.SetOnChange([this] { refresh(); });
  refresh();
}

void trayUI::refresh() {
  Status st = m_.Status();
  std::lock_guard<std::mutex> l(mu_);
  if (!status_) return;
  std::string text = trayStateText(st);
  status_->SetTitle(text);
  f_.SetTooltip("Varnel Core — " + text);
  connect_->SetTitle(st.running ? "Disconnect" : "Connect");
  if (st.proxy.enabled) {
    proxy_->Check();
  } else {
    proxy_->Uncheck();
  }
  if (!st.proxy.supported) proxy_->Hide();
}

void trayUI::toggleConnect() {
  if (m_.Status().running) {
    m_.Stop();
    return;
  }
  // Connecting needs a saved link; without one, the window opens so the user can paste it.
  auto [link, err] = m_.LoadProfile();
  if (err || !link) {
    m_.logs().Printf("connect from tray: no saved connection; open the window and paste the link");
    if (open_) open_();
    return;
  }
  if (Error e = m_.Connect(*link)) m_.logs().Printf("connect from tray: %v", e);
}

void trayUI::toggleProxy() {
  if (m_.Status().proxy.enabled) {
    if (Error e = m_.ProxyToggle(false)) m_.logs().Printf("system proxy: %v", e);
    return;
  }
  // Only a failure to switch the proxy on opens the window.
  if (Error e = m_.ProxyToggle(true)) {
    m_.logs().Printf("system proxy: %v", e);
    if (open_) open_();
  }
}

trayHost::trayHost(Manager& m, std::unique_ptr<trayFacility> facility) : m_(m), f_(std::move(facility)) {}

trayHost::~trayHost() {
  // The menu's callbacks point at the trayUI: the manager must not call it any more.
  if (ui_) m_.SetOnChange(nullptr);
}

void trayHost::StartTray(std::function<void()> open, std::function<void()> quit) {
  if (!f_) {
    m_.logs().Printf("tray icon unavailable (%s); use the web UI", "no notification area on this desktop");
    finished_ = true;
    return;
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    // A Quit that came before StartTray ends here, without running the facility.
    if (quit_) {
      finished_ = true;
      return;
    }
    ui_ = std::make_unique<trayUI>(m_, *f_, std::move(open), std::move(quit));
  }
  trayUI* ui = ui_.get();
  Error err = f_->Run([ui] { ui->ready(); }, [] {});
  // Once Run has returned, nothing serves the menu, so the manager stops calling refresh.
  m_.SetOnChange(nullptr);
  if (err) m_.logs().Printf("tray icon unavailable (%v); use the web UI", err);
  finished_ = true;
}

void trayHost::Quit() {
  std::lock_guard<std::mutex> l(mu_);
  quit_ = true;
  if (f_ && ui_) f_->Quit();
}

}  // namespace vc::gui
