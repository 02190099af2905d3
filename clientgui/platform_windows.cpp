// The Windows layer's factories and the helpers its files share.
#include <windows.h>

#include <vector>

#include "clientgui/proxy_windows.h"

namespace vc::gui {

std::wstring wide(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring out(size_t(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n);
  return out;
}

std::string utf8(std::wstring_view s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string winErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring w = n && buf ? std::wstring(buf, n) : std::wstring();
  if (buf) LocalFree(buf);
  while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ' || w.back() == L'.'))
    w.pop_back();
  if (w.empty()) return "winerror " + std::to_string(code);
  return utf8(w);
}

Error winError(DWORD code) { return newError(winErrorText(code)); }

Error wrapWith(const std::string& text, const Error& cause) { return wrapText(text + ": " + cause.message(), cause); }

std::pair<std::string, Error> programPath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (int attempt = 0; attempt < 8; attempt++) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) return {std::string(), wrapWith("cannot find the program's path", winError(GetLastError()))};
    if (n < buf.size() && GetLastError() != ERROR_INSUFFICIENT_BUFFER) return {utf8(std::wstring_view(buf.data(), n)), {}};
    buf.resize(buf.size() * 2);
  }
  return {std::string(), newError("cannot find the program's path: it is too long")};
}

std::unique_ptr<proxyController> newProxyController(const std::string& backupPath) {
  return std::make_unique<winProxy>(backupPath);
}

std::unique_ptr<linkHandler> newLinkHandler() { return std::make_unique<winLinkHandler>(); }

std::unique_ptr<trayFacility> newTrayFacility() { return newWinTray(); }

}  // namespace vc::gui
