// The Windows layer's factories and the helpers its files share.
#include <windows.h>

#include <vector>

#include "clientgui/proxy_windows.h"

namespace vc::gui {

// Appends the cause's message after a colon so the text reads on its own, and passes the cause to
// wrapText alongside it.
Error wrapWith(const std::string& text, const Error& cause) { return wrapText(text + ": " + cause.message(), cause); }

// Tries a buffer of MAX_PATH wide characters, doubling it after each truncated result, eight sizes
// in all (260 up to 33280) before giving up.
std::pair<std::string, Error> programPath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (int attempt = 0; attempt < 8; attempt++) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) return {std::string(), wrapWith("cannot find the program's path", winError(GetLastError()))};
    // A truncated path comes back with n equal to the buffer size or with
    // ERROR_INSUFFICIENT_BUFFER; the last error is cleared before each call so a stale value is
    // not read as truncation.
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
