// varnelcore:// links for the current user: the URL scheme class under
// HKEY_CURRENT_USER\Software\Classes, whose open command runs this program with the link.
#include <algorithm>
#include <optional>
#include <vector>

#include "clientgui/proxy_windows.h"

namespace vc::gui {

namespace {

// The scheme's class key and its open command key, both under the current user's hive.
constexpr const wchar_t* protocolKey = L"Software\\Classes\\varnelcore";
constexpr const wchar_t* commandKey = L"Software\\Classes\\varnelcore\\shell\\open\\command";
constexpr const wchar_t* protocolName = L"URL:Varnel Core connection link";
constexpr long shcneAssocChanged = 0x08000000;  // SHCNE_ASSOCCHANGED

// Lower-cases each wide character with towlower, so that paths compare without regard to case.
std::wstring lowerW(std::wstring s) {
  std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return wchar_t(towlower(c)); });
  return s;
}

LSTATUS setString(HKEY key, const wchar_t* name, const std::wstring& value) {
  // The size counts the terminating NUL, so the stored REG_SZ data includes it.
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        DWORD((value.size() + 1) * sizeof(wchar_t)));
}

// The default value of a key, or nullopt when it cannot be read as a string.
std::optional<std::wstring> defaultValue(HKEY key) {
  // The value can grow between the size query and the read; ERROR_MORE_DATA retries, up to four
  // attempts, after which nullopt is returned.
  for (int attempt = 0; attempt < 4; attempt++) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
    // One zero wchar_t beyond the reported size keeps the buffer terminated even when the stored
    // data lacks its NUL.
    std::vector<wchar_t> buf(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = DWORD(buf.size() * sizeof(wchar_t));
    LSTATUS rc = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got);
    if (rc == ERROR_MORE_DATA) continue;
    if (rc != ERROR_SUCCESS) return std::nullopt;
    std::wstring w(buf.data(), std::min<size_t>(got / sizeof(wchar_t), buf.size()));
    while (!w.empty() && w.back() == L'\0') w.pop_back();
    return w;
  }
  return std::nullopt;
}

// Tells the shell to read the associations again: SHChangeNotify of shell32.dll, looked up
// at the moment of use; skipped when it cannot be found.
void notifyAssocChanged() {
  HMODULE m = LoadLibraryW(L"shell32.dll");
  if (!m) return;
  using notifyFn = void(WINAPI*)(LONG, UINT, const void*, const void*);
  // A missing export skips the call; the library is freed either way.
  if (auto f = reinterpret_cast<notifyFn>(reinterpret_cast<void*>(GetProcAddress(m, "SHChangeNotify"))))
    f(shcneAssocChanged, 0 /* SHCNF_IDLIST */, nullptr, nullptr);
  FreeLibrary(m);
}

}  // namespace

// The program and the link are each put in double quotes: C:\P\t.exe gives "C:\P\t.exe" "%1", and
// the shell replaces %1 with the link.
std::wstring linkCommandFor(const std::wstring& program) { return L"\"" + program + L"\" \"%1\""; }

std::pair<bool, Error> winLinkHandler::Registered() {
  HKEY key = nullptr;
  // No command key, or a value that cannot be read as a string, means not registered, without an
  // error.
  if (RegOpenKeyExW(HKEY_CURRENT_USER, commandKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return {false, {}};
  auto value = defaultValue(key);
  RegCloseKey(key);
  if (!value) return {false, {}};
  auto [program, err] = programPath();
  if (err) return {false, err};
  // The path in its quotes: a registration of "...\tolvar-gui.exe.old" is not one of
  // "...\tolvar-gui.exe".
  return {lowerW(*value).find(lowerW(L"\"" + wide(program) + L"\"")) != std::wstring::npos, {}};
}

// The protocol key gets its display name and an empty "URL Protocol" value, which marks the class
// as a URL scheme; then the command key gets the open command. The first failure is kept, both
// keys are closed on every path, and the shell is told only after full success.
Error winLinkHandler::Register() {
  auto [program, err] = programPath();
  if (err) return err;
  HKEY proto = nullptr, command = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, protocolKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_CREATE_SUB_KEY,
                               nullptr, &proto, nullptr);
  if (rc != ERROR_SUCCESS) return wrapWith("cannot create the protocol key", winError(rc));
  Error out;
  if ((rc = setString(proto, nullptr, protocolName)) != ERROR_SUCCESS ||
      (rc = setString(proto, L"URL Protocol", L"")) != ERROR_SUCCESS) {
    out = winError(rc);
  } else if ((rc = RegCreateKeyExW(HKEY_CURRENT_USER, commandKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &command,
                                   nullptr)) != ERROR_SUCCESS) {
    out = wrapWith("cannot create the open command key", winError(rc));
  } else if ((rc = setString(command, nullptr, linkCommandFor(wide(program)))) != ERROR_SUCCESS) {
    out = winError(rc);
  } else {
    notifyAssocChanged();
  }
  // command stays null when its creation failed or was never reached.
  if (command) RegCloseKey(command);
  RegCloseKey(proto);
  return out;
}

Error winLinkHandler::Unregister() {
  // Deepest key first, since RegDeleteKeyW removes only a key without subkeys; each parent is then
  // empty when its turn comes.
  static const wchar_t* const keys[] = {
      L"Software\\Classes\\varnelcore\\shell\\open\\command",
      L"Software\\Classes\\varnelcore\\shell\\open",
      L"Software\\Classes\\varnelcore\\shell",
      L"Software\\Classes\\varnelcore",
  };
  Error first;
  for (const wchar_t* k : keys) {
    LSTATUS rc = RegDeleteKeyW(HKEY_CURRENT_USER, k);
    // Keys that are already gone count as removed; any other failure is kept as the first error,
    // and the loop goes on with the remaining keys.
    if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) continue;
    if (!first) first = wrapWith("cannot remove " + utf8(k), winError(rc));
  }
  // The shell is notified only when every key was removed or already absent.
  if (!first) notifyAssocChanged();
  return first;
}

}  // namespace vc::gui
