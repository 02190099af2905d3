// The per-user configuration directory on Windows: the roaming application-data folder
// that %AppData% names.
#include <windows.h>

#include <string>

#include "clientgui/store.h"

namespace vc::gui {

std::pair<std::string, Error> userConfigDir() {
  wchar_t buf[32768];
  DWORD n = GetEnvironmentVariableW(L"APPDATA", buf, DWORD(sizeof buf / sizeof buf[0]));
  if (n == 0 || n >= sizeof buf / sizeof buf[0]) return {std::string(), newError("%AppData% is not defined")};
  int len = WideCharToMultiByte(CP_UTF8, 0, buf, int(n), nullptr, 0, nullptr, nullptr);
  if (len <= 0) return {std::string(), newError("%AppData% is not valid text")};
  std::string out(size_t(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, buf, int(n), out.data(), len, nullptr, nullptr);
  return {out, {}};
}

}  // namespace vc::gui
