// The per-user Internet proxy of Windows: three values under HKEY_CURRENT_USER, switched to
// the local listener and put back from "proxy-backup.json".
#include "clientgui/proxy_windows.h"

#include <algorithm>
#include <vector>

#include "clientgui/store.h"

namespace vc::gui {

namespace {

constexpr DWORD optionSettingsChanged = 39;  // INTERNET_OPTION_SETTINGS_CHANGED
constexpr DWORD optionRefresh = 37;          // INTERNET_OPTION_REFRESH
// The default listen port of links: a proxy pointing at it without a backup is a leftover
// of a run that could not restore.
constexpr std::string_view leftoverPort = ":27777";

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// The setting found before this program's first change.
struct proxyBackup {
  // Kept as the registry DWORD; other fields empty when the value was missing.
  uint32_t enable = 0;
  std::string server;
  std::string override;
};

void to_json(nlohmann::ordered_json& j, const proxyBackup& b) {
  j = nlohmann::ordered_json::object();
  j["enable"] = b.enable;
  j["server"] = b.server;
  j["override"] = b.override;
}

// Decoding failures are thrown as nlohmann's type_error (id 302), the same kind get() throws on a
// mismatch.
[[noreturn]] void typeError(const nlohmann::json& j, const std::string& what) {
  throw nlohmann::json::type_error::create(302, what, &j);
}

// A missing or null field keeps its default: {"enable": 1, "server": null} gives enable 1, server
// "" and override "".
void from_json(const nlohmann::json& j, proxyBackup& b) {
  if (!j.is_object()) typeError(j, std::string("want an object, found ") + j.type_name());
  if (auto it = j.find("enable"); it != j.end() && !it->is_null()) {
    // Checked as an unsigned 64-bit value before narrowing: -1 and 4294967296 are rejected instead
    // of wrapping.
    if (!it->is_number_unsigned() || it->get<uint64_t>() > UINT32_MAX)
      typeError(j, "\"enable\" must be an unsigned 32-bit number");
    b.enable = it->get<uint32_t>();
  }
  for (auto [key, out] : {std::pair{"server", &b.server}, std::pair{"override", &b.override}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) typeError(j, std::string("\"") + key + "\" must be a string");
    *out = it->get<std::string>();
  }
}

// Calls InternetSetOptionW of wininet.dll, loaded on first use: settings changed, then
// refresh, so running applications pick the new values up. Results are ignored.
void notifyProxyChange() {
  using setOptionFn = BOOL(WINAPI*)(void*, DWORD, void*, DWORD);
  // Initialised once on first call, thread-safely by the language; the library is never freed, so
  // the pointer stays valid for the program's life.
  static setOptionFn setOption = [] {
    HMODULE m = LoadLibraryW(L"wininet.dll");
    return m ? reinterpret_cast<setOptionFn>(reinterpret_cast<void*>(GetProcAddress(m, "InternetSetOptionW")))
             : nullptr;
  }();
  if (!setOption) return;
  setOption(nullptr, optionSettingsChanged, nullptr, 0);
  setOption(nullptr, optionRefresh, nullptr, 0);
}

// A missing value, a non-DWORD type or a wrong size reads as 0, i.e. proxy off.
uint32_t readDword(HKEY key, const wchar_t* name) {
  DWORD type = 0, value = 0, size = sizeof value;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof value)
    return 0;
  return value;
}

// The first query gives the size in bytes; the buffer gets one extra wide character so a stored
// string without a terminating null still ends in one; a value that grows between the two queries
// is retried, four times at most.
std::string readString(HKEY key, const wchar_t* name) {
  for (int attempt = 0; attempt < 4; attempt++) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return {};
    if (type != REG_SZ && type != REG_EXPAND_SZ) return {};
    std::vector<wchar_t> buf(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = DWORD(buf.size() * sizeof(wchar_t));
    LSTATUS rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got);
    if (rc == ERROR_MORE_DATA) continue;  // grew meanwhile
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
    // got is in bytes; the min keeps the length within the buffer, and trailing nulls are
    // stripped.
    std::wstring w(buf.data(), std::min<size_t>(got / sizeof(wchar_t), buf.size()));
    while (!w.empty() && w.back() == L'\0') w.pop_back();
    return utf8(w);
  }
  return {};
}

// The size in bytes includes the terminating null, as REG_SZ stores it.
LSTATUS setString(HKEY key, const wchar_t* name, const std::string& value) {
  std::wstring w = wide(value);
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                        DWORD((w.size() + 1) * sizeof(wchar_t)));
}

bool pointsAt(const proxySetting& s, const std::string& address) {
  return s.enable != 0 && !address.empty() && lower(s.server).find(lower(address)) != std::string::npos;
}

}  // namespace

std::string proxyServerFor(const std::string& a) { return "http=" + a + ";https=" + a + ";socks=" + a; }

std::pair<proxySetting, Error> winProxy::read() {
  HKEY key = nullptr;
  // Opened for reading only; the key is created only by write.
  LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, internetSettingsKey, 0, KEY_QUERY_VALUE, &key);
  // A profile without the key has no proxy set: all values read as missing.
  if (rc == ERROR_FILE_NOT_FOUND) return {proxySetting{}, {}};
  if (rc != ERROR_SUCCESS) return {proxySetting{}, wrapWith("cannot read the Internet Settings key", winError(rc))};
  proxySetting s;
  s.enable = readDword(key, L"ProxyEnable");
  s.server = readString(key, L"ProxyServer");
  s.override = readString(key, L"ProxyOverride");
  RegCloseKey(key);
  return {s, {}};
}

// Creates the key when absent, sets the three values in order, stops at the first failure and
// tells running applications only after all three were set.
Error winProxy::write(uint32_t enable, const std::string& server, const std::string& override) {
  HKEY key = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, internetSettingsKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                               nullptr);
  if (rc != ERROR_SUCCESS) return wrapWith("cannot open the Internet Settings key for writing", winError(rc));
  // Any non-zero enable is stored as 1.
  DWORD flag = enable != 0 ? 1 : 0;
  Error err;
  if ((rc = RegSetValueExW(key, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&flag), sizeof flag)) !=
      ERROR_SUCCESS)
    err = wrapWith("cannot set ProxyEnable", winError(rc));
  else if ((rc = setString(key, L"ProxyServer", server)) != ERROR_SUCCESS)
    err = wrapWith("cannot set ProxyServer", winError(rc));
  else if ((rc = setString(key, L"ProxyOverride", override)) != ERROR_SUCCESS)
    err = wrapWith("cannot set ProxyOverride", winError(rc));
  RegCloseKey(key);
  if (err) return err;
  notifyProxyChange();
  return {};
}

bool winProxy::backupExists() const { return GetFileAttributesW(wide(backup_).c_str()) != INVALID_FILE_ATTRIBUTES; }

std::pair<proxyStatus, Error> winProxy::Status(const std::string& address) {
  std::lock_guard lock(mu_);
  proxyStatus st;
  st.supported = true;
  auto [cur, err] = read();
  if (err) {
    st.detail = err.message();
    return {st, {}};
  }
  st.enabled = pointsAt(cur, address);
  st.address = address;
  st.mine = backupExists();
  st.leftover = st.mine && !st.enabled;
  // Only an enabled proxy that differs from what Enable writes is named, e.g. "another proxy is
  // set: proxy.example:3128".
  if (cur.enable != 0 && !st.enabled && !cur.server.empty() && cur.server != proxyServerFor(address))
    st.detail = "another proxy is set: " + cur.server;
  return {st, {}};
}

// An empty address is refused before taking the lock.
Error winProxy::Enable(const std::string& address) {
  if (address.empty()) return newError("no local proxy address");
  std::lock_guard lock(mu_);
  auto [before, err] = read();
  if (err) return err;
  // The backup holds the setting from before the first change; switching on again, or onto
  // another address, never overwrites it.
  if (!backupExists()) {
    if (Error werr = writeJSONFile(backup_, nlohmann::ordered_json(proxyBackup{before.enable, before.server,
                                                                               before.override})))
      return wrapWith("cannot save the previous proxy setting", werr);
  }
  // With no bypass list, "<local>" is written, which keeps plain host names off the proxy.
  if (Error werr = write(1, proxyServerFor(address), before.override.empty() ? "<local>" : before.override))
    return werr;
  auto [after, rerr] = read();
  if (rerr) return rerr;
  // Reading back detects a change that Windows did not keep though every write succeeded.
  if (pointsAt(after, address)) return {};
  return newError("Windows did not accept the proxy change (a group policy may manage the proxy)");
}

Error winProxy::Disable() {
  std::lock_guard lock(mu_);
  return disableLocked();
}

// Caller holds mu_. Only a backup both found and decoded is restored; any other case falls through
// to the leftover check and leaves the file as it is.
Error winProxy::disableLocked() {
  proxyBackup b;
  auto [found, rerr] = readJSONFile(backup_, b);
  if (found && !rerr) {
    if (Error err = write(b.enable != 0 ? 1 : 0, b.server, b.override)) return err;
    // The setting is already restored here, so a failed delete is not reported.
    DeleteFileW(wide(backup_).c_str());
    return {};
  }
  // No usable backup: only a proxy left on the default listen port by a run that could not
  // restore is switched off, its server string and bypass list kept.
  auto [cur, err] = read();
  if (err) return err;
  // Matches ":27777" anywhere in the lowered server string; only ProxyEnable changes, to 0, while
  // server and override are written back unchanged.
  if (cur.enable != 0 && lower(cur.server).find(leftoverPort) != std::string::npos)
    return write(0, cur.server, cur.override);
  return {};
}

}  // namespace vc::gui
