// The notification-area icon and its menu on Windows.
//
// Run owns a hidden window on its own thread: the icon (Shell_NotifyIconW) reports mouse
// events to it, the popup menu is shown from it, and menu commands arrive there as
// WM_COMMAND. Every other call only changes the model under a mutex and posts a sync
// message; the window's thread alone touches the icon and the menu, which it rebuilds from
// the model on each sync.
#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "clientgui/proxy_windows.h"
#include "clientgui/store.h"

namespace vc::gui {

namespace {

// The icon's callback message; the low word of its lParam carries the mouse message the shell
// reports, which handle switches on.
constexpr UINT msgNotify = WM_APP + 1;  // from the icon
constexpr UINT msgSync = WM_APP + 2;    // the model changed
constexpr UINT msgQuit = WM_APP + 3;    // Quit from another thread
constexpr UINT iconID = 1;
// Menu command ids start here, so a row's model index is its id minus this, e.g. id 1002 is row 2;
// ids below it run nothing.
constexpr UINT firstCommand = 1000;

// One menu row as the model keeps it; hidden rows stay in the vector and rows are only appended,
// so the index each item handle holds never shifts.
struct itemModel {
  std::string title, tooltip;
  bool separator = false, checkbox = false, checked = false, disabled = false, hidden = false;
  std::function<void()> click;
};

// What the facility and its items share; items may outlive the facility.
struct trayState {
  std::mutex mu;
  std::vector<itemModel> items;  // command id = firstCommand + index
  std::string icoBytes;
  bool iconChanged = false;
  std::string tooltip;
  std::function<void()> doubleClick;
  // Set by Run while its window exists and cleared before the window is destroyed; while it is
  // null, calls only change the model and Run's first sync picks them up.
  HWND hwnd = nullptr;
  // Records a Quit that comes before Run publishes its window, so Run then skips the message loop
  // and cleans up at once.
  bool quitAsked = false;

  // Under mu: asks the window's thread to bring the icon and menu up to date.
  void syncLocked() {
    if (hwnd) PostMessageW(hwnd, msgSync, 0, 0);
  }
};

// A handle to one row by index; it shares the state, so its calls still work after the facility is
// gone and then only change the model, since hwnd is null.
class winTrayItem : public trayItem {
 public:
  winTrayItem(std::shared_ptr<trayState> s, size_t index) : s_(std::move(s)), i_(index) {}
  void Disable() override {
    change([](itemModel& m) { m.disabled = true; });
  }
  void SetTitle(const std::string& title) override {
    change([&](itemModel& m) { m.title = title; });
  }
  void Check() override {
    change([](itemModel& m) { m.checked = true; });
  }
  void Uncheck() override {
    change([](itemModel& m) { m.checked = false; });
  }
  void Hide() override {
    change([](itemModel& m) { m.hidden = true; });
  }
  void Show() override {
    change([](itemModel& m) { m.hidden = false; });
  }
  // Posts no sync: the callback is read from the model when WM_COMMAND arrives, not stored in the
  // native menu.
  void OnClick(std::function<void()> f) override {
    std::lock_guard lock(s_->mu);
    s_->items[i_].click = std::move(f);
  }

 private:
  template <class F>
  void change(F f) {
    std::lock_guard lock(s_->mu);
    f(s_->items[i_]);
    s_->syncLocked();
  }
  std::shared_ptr<trayState> s_;
  size_t i_;
};

// An icon from icon-file bytes (the first image; PNG or bitmap), or nullptr.
HICON iconFromICO(const std::string& ico) {
  // Little-endian readers over the file bytes; the header check below keeps every index they read
  // inside the string.
  auto u16 = [&](size_t at) { return unsigned(uint8_t(ico[at])) | unsigned(uint8_t(ico[at + 1])) << 8; };
  auto u32 = [&](size_t at) { return uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16; };
  // A 6-byte header plus one 16-byte directory entry needs 22 bytes; the reserved word must be 0,
  // the type 1, and the image count at least 1.
  if (ico.size() < 22 || u16(0) != 0 || u16(2) != 1 || u16(4) < 1) return nullptr;
  // The first directory entry starts at byte 6: its image size is 8 bytes into it and its data
  // offset 12 bytes into it.
  uint32_t size = u32(6 + 8), offset = u32(6 + 12);
  // Written as size > size() - offset so the sum cannot overflow once offset is known to be in
  // range; e.g. offset 22 and size 1000 need at least 1022 bytes.
  if (offset > ico.size() || size > ico.size() - offset || size == 0) return nullptr;
  auto* data = reinterpret_cast<BYTE*>(const_cast<char*>(ico.data() + offset));
  // Zero width and height take the image's own size.
  return CreateIconFromResourceEx(data, size, TRUE, 0x00030000, 0, 0, LR_DEFAULTCOLOR);
}

// Converts to UTF-16 and doubles each ampersand, e.g. "Save & quit" becomes "Save && quit", which
// the menu shows with one ampersand.
std::wstring menuText(const std::string& title) {
  std::wstring w = wide(title), out;
  for (wchar_t c : w) {
    out.push_back(c);
    if (c == L'&') out.push_back(L'&');  // a literal ampersand, not a mnemonic
  }
  return out;
}

class winTray : public trayFacility {
 public:
  winTray() : s_(std::make_shared<trayState>()) {}
  // Quit posts msgQuit if Run still has its window, so the loop ends before the shared state loses
  // its facility.
  ~winTray() override { Quit(); }

  Error Run(std::function<void()> onReady, std::function<void()> onExit) override;
  // May be called from any thread and before Run; the flag covers the case where the window does
  // not exist yet.
  void Quit() override {
    std::lock_guard lock(s_->mu);
    s_->quitAsked = true;
    if (s_->hwnd) PostMessageW(s_->hwnd, msgQuit, 0, 0);
  }
  // Only stores the bytes and flags them; decoding happens in sync on the window's thread, which
  // alone owns the HICON.
  void SetIcon(const std::string& icoBytes) override {
    std::lock_guard lock(s_->mu);
    s_->icoBytes = icoBytes;
    s_->iconChanged = true;
    s_->syncLocked();
  }
  void SetTooltip(const std::string& text) override {
    std::lock_guard lock(s_->mu);
    s_->tooltip = text;
    s_->syncLocked();
  }
  std::shared_ptr<trayItem> AddMenuItem(const std::string& title, const std::string& tooltip) override {
    itemModel m;
    m.title = title;
    m.tooltip = tooltip;
    return add(std::move(m));
  }
  std::shared_ptr<trayItem> AddMenuItemCheckbox(const std::string& title, const std::string& tooltip,
                                                bool checked) override {
    itemModel m;
    m.title = title;
    m.tooltip = tooltip;
    m.checkbox = true;
    m.checked = checked;
    return add(std::move(m));
  }
  void AddSeparator() override {
    itemModel m;
    m.separator = true;
    add(std::move(m));
  }
  void OnDoubleClick(std::function<void()> f) override {
    std::lock_guard lock(s_->mu);
    s_->doubleClick = std::move(f);
  }

 private:
  // The returned handle refers to the row by its index in the model.
  std::shared_ptr<trayItem> add(itemModel m) {
    std::lock_guard lock(s_->mu);
    s_->items.push_back(std::move(m));
    s_->syncLocked();
    return std::make_shared<winTrayItem>(s_, s_->items.size() - 1);
  }

  static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  void sync();
  void showIcon(DWORD how);
  void showMenu();

  std::shared_ptr<trayState> s_;
  // Owned by the window's thread.
  HWND hwnd_ = nullptr;
  HMENU menu_ = nullptr;
  HICON icon_ = nullptr;
  bool iconShown_ = false;
  UINT taskbarCreated_ = 0;
};

LRESULT CALLBACK winTray::windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  // Messages that arrive before WM_NCCREATE find no pointer and go to the default procedure.
  auto* self = reinterpret_cast<winTray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
  return self->handle(hwnd, msg, wp, lp);
}

LRESULT winTray::handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case msgNotify:
      switch (LOWORD(lp)) {
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU:
          showMenu();
          break;
        case WM_LBUTTONDBLCLK: {
          // The callback is copied under the lock and run outside it, so it may call back into the
          // tray without blocking on the non-recursive mutex.
          std::function<void()> f;
          {
            std::lock_guard lock(s_->mu);
            f = s_->doubleClick;
          }
          if (f) f();
          break;
        }
      }
      return 0;
    case msgSync:
      sync();
      return 0;
    case msgQuit:
      // msgQuit and WM_CLOSE both end the loop in Run, which then removes the icon and destroys
      // the window.
      PostQuitMessage(0);
      return 0;
    case WM_CLOSE:
      PostQuitMessage(0);
      return 0;
    case WM_COMMAND: {
      UINT id = LOWORD(wp);
      std::function<void()> f;
      {
        std::lock_guard lock(s_->mu);
        // Ids outside the model, and rows that became disabled or hidden since the menu was built,
        // run nothing; the native menu may lag the model until the next sync.
        if (id >= firstCommand && id - firstCommand < s_->items.size()) {
          const itemModel& m = s_->items[id - firstCommand];
          if (!m.separator && !m.disabled && !m.hidden) f = m.click;
        }
      }
      if (f) f();
      return 0;
    }
  }
  // Zero until Run registers the message, so no message matches it before then.
  if (taskbarCreated_ && msg == taskbarCreated_) {
    // Explorer started again: the icon must be added anew.
    iconShown_ = false;
    showIcon(NIM_ADD);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// Adds or updates the notification-area icon from the current icon and hover text.
void winTray::showIcon(DWORD how) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = hwnd_;
  nid.uID = iconID;
  nid.uFlags = NIF_MESSAGE | NIF_TIP;
  nid.uCallbackMessage = msgNotify;
  if (icon_) {
    nid.uFlags |= NIF_ICON;
    nid.hIcon = icon_;
  }
  std::wstring tip;
  {
    std::lock_guard lock(s_->mu);
    tip = wide(s_->tooltip);
  }
  // The tip is cut to the buffer's capacity less one for the terminator; shorter text is copied
  // whole.
  size_t n = std::min(tip.size(), std::size(nid.szTip) - 1);
  if (n > 0 && n < tip.size() && IS_HIGH_SURROGATE(tip[n - 1])) n--;  // never half a character
  tip.copy(nid.szTip, n);
  nid.szTip[n] = L'\0';
  // A repeated add for an icon already shown becomes a modify, so it updates the icon instead.
  if (how == NIM_ADD && iconShown_) how = NIM_MODIFY;
  // If the first add fails, iconShown_ stays false and the TaskbarCreated message later adds the
  // icon.
  if (Shell_NotifyIconW(how, &nid)) {
    iconShown_ = true;
  } else if (how == NIM_MODIFY) {
    // Lost (explorer restarted before we heard of it): add it again.
    iconShown_ = Shell_NotifyIconW(NIM_ADD, &nid);
  }
  // The hidden window carries the same icon and text (window lists, WM_GETICON).
  SetWindowTextW(hwnd_, tip.c_str());
}

void winTray::sync() {
  // The model is copied under the lock and the native icon and menu are built outside it;
  // iconChanged is cleared at the copy, so a SetIcon arriving meanwhile gets decoded on its own
  // sync.
  std::vector<itemModel> items;
  std::string ico;
  bool newIcon = false;
  {
    std::lock_guard lock(s_->mu);
    items = s_->items;
    if (s_->iconChanged) {
      ico = s_->icoBytes;
      newIcon = true;
      s_->iconChanged = false;
    }
  }
  if (newIcon) {
    HICON next = iconFromICO(ico);
    if (!next) stdLog("tray: the icon image cannot be used");
    // The window gets the new icon before the old one is destroyed; a failed decode leaves icon_
    // null, and showIcon then sends no icon.
    SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(next));
    SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(next));
    if (icon_) DestroyIcon(icon_);
    icon_ = next;
  }
  showIcon(NIM_MODIFY);

  while (GetMenuItemCount(menu_) > 0) DeleteMenu(menu_, 0, MF_BYPOSITION);
  for (size_t i = 0; i < items.size(); i++) {
    const itemModel& m = items[i];
    if (m.hidden) continue;
    if (m.separator) {
      AppendMenuW(menu_, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    std::wstring text = menuText(m.title);
    MENUITEMINFOW mi{};
    mi.cbSize = sizeof mi;
    mi.fMask = MIIM_ID | MIIM_STRING | MIIM_STATE | MIIM_FTYPE;
    mi.fType = MFT_STRING;
    mi.fState = (m.disabled ? MFS_DISABLED : MFS_ENABLED) | (m.checked ? MFS_CHECKED : MFS_UNCHECKED);
    // The id comes from the model index, not the menu position, e.g. row 2 gets 1002 even if row 1
    // is hidden.
    mi.wID = UINT(firstCommand + i);
    mi.dwTypeData = text.data();
    InsertMenuItemW(menu_, UINT(GetMenuItemCount(menu_)), TRUE, &mi);
  }
}

// TrackPopupMenu returns when the menu closes; a chosen item arrives afterwards as WM_COMMAND.
void winTray::showMenu() {
  POINT pt{};
  GetCursorPos(&pt);
  // The menu closes when the user clicks elsewhere only if our window is in the foreground.
  SetForegroundWindow(hwnd_);
  TrackPopupMenu(menu_, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, pt.x, pt.y, 0, hwnd_, nullptr);
  // An empty message posted after the menu closes, so the window's queue gets a message once the
  // menu is gone.
  PostMessageW(hwnd_, WM_NULL, 0, 0);
}

// Runs on the calling thread until Quit, WM_CLOSE or a loop error; the window, menu and icon are
// created and destroyed here, so only this thread touches them.
Error winTray::Run(std::function<void()> onReady, std::function<void()> onExit) {
  HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = inst;
  wc.lpszClassName = trayWindowClass;
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return wrapWith("cannot register the tray window class", winError(GetLastError()));
  // this is the create parameter that windowProc stores at WM_NCCREATE.
  HWND hwnd = CreateWindowExW(0, trayWindowClass, L"Varnel Core", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, inst,
                              this);
  if (!hwnd) return wrapWith("cannot create the tray window", winError(GetLastError()));
  hwnd_ = hwnd;
  menu_ = CreatePopupMenu();
  SetPropW(hwnd, trayMenuProperty, menu_);
  // The shell broadcasts this message when the taskbar is recreated; handle re-adds the icon when
  // it arrives.
  taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
  bool quit;
  {
    std::lock_guard lock(s_->mu);
    s_->hwnd = hwnd;
    quit = s_->quitAsked;
  }
  Error err;
  if (!quit) {
    showIcon(NIM_ADD);
    if (!iconShown_) stdLog("tray: the notification area is not available yet; the icon follows when it is");
    // onReady runs before the first sync, so items it adds are already in the model when sync
    // builds the menu.
    if (onReady) onReady();
    sync();
    MSG msg;
    for (;;) {
      BOOL rc = GetMessageW(&msg, nullptr, 0, 0);
      if (rc == 0) break;
      if (rc == -1) {
        err = wrapWith("tray message loop", winError(GetLastError()));
        break;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  {
    // The window is unpublished before it is destroyed, so later calls stop posting to it.
    std::lock_guard lock(s_->mu);
    s_->hwnd = nullptr;
  }
  if (iconShown_) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd;
    nid.uID = iconID;
    Shell_NotifyIconW(NIM_DELETE, &nid);
    iconShown_ = false;
  }
  RemovePropW(hwnd, trayMenuProperty);
  DestroyWindow(hwnd);
  DestroyMenu(menu_);
  menu_ = nullptr;
  hwnd_ = nullptr;
  if (icon_) DestroyIcon(icon_);
  icon_ = nullptr;
  // onExit runs only after the icon, window, menu and HICON have been released.
  if (onExit) onExit();
  return err;
}

}  // namespace

// Creates the Windows tray behind the trayFacility interface; winTray itself stays inside this
// file.
std::unique_ptr<trayFacility> newWinTray() { return std::make_unique<winTray>(); }

}  // namespace vc::gui
