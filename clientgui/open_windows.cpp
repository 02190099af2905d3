// Opening a URL with the user's default handler on Windows: rundll32 with
// "url.dll,FileProtocolHandler" and the URL, window hidden, detached, not waited for.
#include <windows.h>

#include <string>

#include "clientgui/proxy_windows.h"

namespace vc::gui {

namespace {

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

}  // namespace

Error openURL(const std::string& url) {
  // FileProtocolHandler opens whatever it is given (programs and documents too) and reads
  // its command line raw: only web addresses, and only in one piece, are passed on.
  if (!startsWithNoCase(url, "http://") && !startsWithNoCase(url, "https://"))
    return newError("only http and https addresses are opened in the browser");
  for (unsigned char c : url)
    if (c <= ' ' || c == '"' || c == 0x7f) return newError("the address to open contains spaces or control characters");

  // The system's own rundll32, never one from the current or the program's directory.
  wchar_t sys[MAX_PATH];
  UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return wrapWith("cannot find the system directory", winError(GetLastError()));
  std::wstring app = std::wstring(sys, n) + L"\\rundll32.exe";
  std::wstring cmd = L"\"" + app + L"\" url.dll,FileProtocolHandler " + wide(url);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &si, &pi))
    return wrapWith("cannot start rundll32", winError(GetLastError()));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace vc::gui
