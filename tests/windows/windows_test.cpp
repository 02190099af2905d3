// The desktop client's Windows layer, run under Wine in a fresh prefix: the per-user proxy
// switch, the varnelcore:// registration, the tray window and menu, the drawn icon through
// the PNG encoder, opening a URL through rundll32, and the data directory's file layer.
//
// No test framework exists for this target, so this file is its own runner: one line per
// case, then "N passed, N failed"; the exit code is 1 when a case failed.
//
//   vc_windows_test.exe [--only NAME | --skip NAME]   run the cases (NAME: a case or prefix)
//   vc_windows_test.exe child-enable BACKUP ADDR EVENT   enable, signal EVENT, wait to be killed
//   vc_windows_test.exe child-reset BACKUP                Disable once, as reset-proxy does
//   vc_windows_test.exe child-registered                  exit 0 when registered, 1 when not
//   vc_windows_test.exe child-open URL                    openURL(URL)
#include <windows.h>
// After windows.h.
#include <objbase.h>
#include <shellapi.h>
#include <wincodec.h>
#include <winternl.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clientgui/icon.h"
#include "clientgui/platform.h"
#include "clientgui/proxy_windows.h"
#include "clientgui/store.h"

using namespace vc;
using namespace vc::gui;

namespace vc::gui {
std::ostream& operator<<(std::ostream& os, const proxyStatus& s) {
  return os << "{supported " << s.supported << " enabled " << s.enabled << " mine " << s.mine << " leftover "
            << s.leftover << " address \"" << s.address << "\" detail \"" << s.detail << "\"}";
}
}  // namespace vc::gui

namespace {

// ---- the runner ---------------------------------------------------------------------------

struct failure {
  std::string what;
};

int checks = 0;

#define CHECK(cond)                                                                           \
  do {                                                                                        \
    ++checks;                                                                                 \
    if (!(cond)) throw failure{std::string(__FILE__ ":") + std::to_string(__LINE__) + ": " #cond}; \
  } while (0)

template <class A, class B>
void checkEq(const A& a, const B& b, const char* ea, const char* eb, int line) {
  ++checks;
  if (!(a == b)) {
    std::ostringstream os;
    os << "line " << line << ": " << ea << " == " << eb << "\n      got:  " << a << "\n      want: " << b;
    throw failure{os.str()};
  }
}
#define CHECK_EQ(a, b) checkEq((a), (b), #a, #b, __LINE__)


struct testCase {
  std::string name;
  std::function<void()> run;
};

std::vector<testCase>& cases() {
  static std::vector<testCase> all;
  return all;
}

struct registrar {
  registrar(const char* name, std::function<void()> f) { cases().push_back({name, std::move(f)}); }
};
#define TEST_CASE(name)                            \
  void name();                                     \
  registrar reg_##name(#name, name);               \
  void name()

// ---- helpers ------------------------------------------------------------------------------

std::string tempRoot() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetTempPathW(MAX_PATH, buf);
  return utf8(std::wstring_view(buf, n));
}

// A new empty directory under the temporary folder.
std::string freshDir(const std::string& name) {
  std::filesystem::path p = std::filesystem::path(wide(tempRoot())) / wide("vc-test-" + name);
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
  std::filesystem::create_directories(p);
  return utf8(p.native());
}

bool fileExists(const std::string& p) { return GetFileAttributesW(wide(p).c_str()) != INVALID_FILE_ATTRIBUTES; }

std::string readFile(const std::string& p) {
  std::ifstream in(std::filesystem::path(wide(p)), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& p, const std::string& data) {
  std::ofstream(std::filesystem::path(wide(p)), std::ios::binary) << data;
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(std::filesystem::path(wide(dir))))
    out.push_back(utf8(e.path().filename().native()));
  return out;
}

// A registry value as the test sees it: absent, a number, or a string.
struct regValue {
  bool present = false;
  DWORD type = 0;
  DWORD number = 0;
  std::string text;
  friend bool operator==(const regValue&, const regValue&) = default;
};
std::ostream& operator<<(std::ostream& os, const regValue& v) {
  if (!v.present) return os << "(absent)";
  if (v.type == REG_DWORD) return os << "dword " << v.number;
  return os << "type " << v.type << " \"" << v.text << "\"";
}
regValue absent() { return {}; }
regValue dword(DWORD n) { return {true, REG_DWORD, n, ""}; }
regValue sz(const std::string& s) { return {true, REG_SZ, 0, s}; }

regValue getValue(HKEY root, const std::wstring& key, const wchar_t* name) {
  HKEY k;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) return {};
  regValue v;
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(k, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
    std::vector<BYTE> buf(size + 2, 0);
    DWORD got = size;
    RegQueryValueExW(k, name, nullptr, &type, buf.data(), &got);
    v.present = true;
    v.type = type;
    if (type == REG_DWORD) memcpy(&v.number, buf.data(), sizeof v.number);
    if (type == REG_SZ) {
      std::wstring w(reinterpret_cast<wchar_t*>(buf.data()), got / sizeof(wchar_t));
      while (!w.empty() && w.back() == 0) w.pop_back();
      v.text = utf8(w);
    }
  }
  RegCloseKey(k);
  return v;
}

bool keyExists(const std::wstring& key) {
  HKEY k;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

void setValue(const std::wstring& key, const wchar_t* name, const regValue& v) {
  HKEY k;
  CHECK(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr) ==
        ERROR_SUCCESS);
  if (!v.present) {
    RegDeleteValueW(k, name);
  } else if (v.type == REG_DWORD) {
    RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v.number), sizeof v.number);
  } else {
    std::wstring w = wide(v.text);
    RegSetValueExW(k, name, 0, v.type, reinterpret_cast<const BYTE*>(w.c_str()), DWORD((w.size() + 1) * 2));
  }
  RegCloseKey(k);
}

struct inetValues {
  regValue enable, server, override;
  friend bool operator==(const inetValues&, const inetValues&) = default;
};
std::ostream& operator<<(std::ostream& os, const inetValues& v) {
  return os << "{ProxyEnable " << v.enable << ", ProxyServer " << v.server << ", ProxyOverride " << v.override << "}";
}

inetValues getInet() {
  return {getValue(HKEY_CURRENT_USER, internetSettingsKey, L"ProxyEnable"),
          getValue(HKEY_CURRENT_USER, internetSettingsKey, L"ProxyServer"),
          getValue(HKEY_CURRENT_USER, internetSettingsKey, L"ProxyOverride")};
}

void setInet(const inetValues& v) {
  setValue(internetSettingsKey, L"ProxyEnable", v.enable);
  setValue(internetSettingsKey, L"ProxyServer", v.server);
  setValue(internetSettingsKey, L"ProxyOverride", v.override);
}

const std::string addr = "127.0.0.1:27777";
const std::string ours = "http=127.0.0.1:27777;https=127.0.0.1:27777;socks=127.0.0.1:27777";

std::string backupIn(const std::string& dir) { return dir + "\\proxy-backup.json"; }

std::string selfPath() {
  auto [p, err] = programPath();
  CHECK(!err);
  return p;
}

// Runs this program with arguments; returns its exit code (bounded wait).
DWORD runSelf(const std::string& program, const std::string& args, DWORD flags = 0, HANDLE* keep = nullptr) {
  std::wstring cmd = L"\"" + wide(program) + L"\" " + wide(args);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  CHECK(CreateProcessW(wide(program).c_str(), cmd.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi));
  CloseHandle(pi.hThread);
  if (keep) {
    *keep = pi.hProcess;
    return 0;
  }
  DWORD wait = WaitForSingleObject(pi.hProcess, 60000);
  DWORD code = 999;
  if (wait == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
  else TerminateProcess(pi.hProcess, 1);
  CloseHandle(pi.hProcess);
  return code;
}

// ---- the system proxy ---------------------------------------------------------------------

TEST_CASE(proxy_enable_from_clean_registry) {
  std::string dir = freshDir("proxy-clean");
  setInet({absent(), absent(), absent()});
  // InternetSetOptionW comes from wininet.dll loaded at run time, not imported.
  CHECK(GetModuleHandleW(L"wininet.dll") == nullptr);
  auto p = newProxyController(backupIn(dir));

  // The backup is complete on disk before the registry changes.
  static std::optional<inetValues> atBackup;
  atBackup.reset();
  testhooks::beforeRename = [](const std::string&) { atBackup = getInet(); };
  Error err = p->Enable(addr);
  testhooks::beforeRename = nullptr;
  CHECK_EQ(err.message(), "");
  CHECK(atBackup.has_value());
  CHECK_EQ(*atBackup, (inetValues{absent(), absent(), absent()}));

  CHECK_EQ(getInet(), (inetValues{dword(1), sz(ours), sz("<local>")}));
  CHECK_EQ(readFile(backupIn(dir)), "{\n  \"enable\": 0,\n  \"server\": \"\",\n  \"override\": \"\"\n}\n");
  CHECK(GetModuleHandleW(L"wininet.dll") != nullptr);

  auto [st, serr] = p->Status(addr);
  CHECK(!serr);
  CHECK_EQ(st, (proxyStatus{true, true, true, false, addr, ""}));

  CHECK_EQ(p->Disable().message(), "");
  // Values that were absent come back as 0 and empty strings; the backup is gone.
  CHECK_EQ(getInet(), (inetValues{dword(0), sz(""), sz("")}));
  CHECK(!fileExists(backupIn(dir)));
  auto [after, aerr] = p->Status(addr);
  CHECK_EQ(after, (proxyStatus{true, false, false, false, addr, ""}));
  CHECK_EQ(listDir(dir).size(), size_t(0));
}

TEST_CASE(proxy_enable_over_foreign_proxy_and_restore) {
  std::string dir = freshDir("proxy-foreign");
  inetValues foreign{dword(1), sz("192.168.1.1:8080"), sz("*.corp.example;<local>")};
  setInet(foreign);
  auto p = newProxyController(backupIn(dir));
  auto [st, _] = p->Status(addr);
  CHECK_EQ(st, (proxyStatus{true, false, false, false, addr, "another proxy is set: 192.168.1.1:8080"}));

  CHECK_EQ(p->Enable(addr).message(), "");
  // The user's bypass list is kept.
  CHECK_EQ(getInet(), (inetValues{dword(1), sz(ours), sz("*.corp.example;<local>")}));
  std::string backup = readFile(backupIn(dir));
  CHECK_EQ(backup,
           "{\n  \"enable\": 1,\n  \"server\": \"192.168.1.1:8080\",\n  \"override\": \"*.corp.example;<local>\"\n}\n");

  // On again, onto another address: the backup from before the first change stays.
  CHECK_EQ(p->Enable("127.0.0.1:28888").message(), "");
  CHECK_EQ(getInet().server, sz("http=127.0.0.1:28888;https=127.0.0.1:28888;socks=127.0.0.1:28888"));
  CHECK_EQ(readFile(backupIn(dir)), backup);
  auto [other, oerr] = p->Status(addr);
  CHECK_EQ(other, (proxyStatus{true, false, true, true, addr,
                               "another proxy is set: http=127.0.0.1:28888;https=127.0.0.1:28888;socks=127.0.0.1:28888"}));

  CHECK_EQ(p->Disable().message(), "");
  CHECK_EQ(getInet(), foreign);
  CHECK(!fileExists(backupIn(dir)));

  // Without a backup, the user's own proxy is left alone.
  CHECK_EQ(p->Disable().message(), "");
  CHECK_EQ(getInet(), foreign);

  // Some values absent before: those come back as empty, the rest value for value.
  setInet({dword(0), sz("10.0.0.1:3128"), absent()});
  CHECK_EQ(p->Enable(addr).message(), "");
  CHECK_EQ(getInet(), (inetValues{dword(1), sz(ours), sz("<local>")}));
  CHECK_EQ(p->Disable().message(), "");
  CHECK_EQ(getInet(), (inetValues{dword(0), sz("10.0.0.1:3128"), sz("")}));
}

TEST_CASE(proxy_crash_between_enable_and_disable) {
  std::string dir = freshDir("proxy-crash");
  inetValues before{dword(1), sz("192.168.1.1:8080"), absent()};
  setInet(before);
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, L"vc-test-proxy-enabled");
  CHECK(ready);
  HANDLE child = nullptr;
  runSelf(selfPath(), "child-enable \"" + backupIn(dir) + "\" " + addr + " vc-test-proxy-enabled", 0, &child);
  HANDLE both[] = {ready, child};
  DWORD w = WaitForMultipleObjects(2, both, FALSE, 60000);
  CHECK_EQ(w, DWORD(WAIT_OBJECT_0));
  // The process dies without any chance to restore.
  CHECK(TerminateProcess(child, 9));
  CHECK_EQ(WaitForSingleObject(child, 30000), DWORD(WAIT_OBJECT_0));
  CloseHandle(child);
  CloseHandle(ready);

  CHECK_EQ(getInet(), (inetValues{dword(1), sz(ours), sz("<local>")}));
  CHECK(fileExists(backupIn(dir)));
  // The next run sees its own change, and a leftover when asked about another address.
  auto p = newProxyController(backupIn(dir));
  CHECK_EQ(p->Status(addr).first, (proxyStatus{true, true, true, false, addr, ""}));
  CHECK_EQ(p->Status("127.0.0.1:29999").first,
           (proxyStatus{true, false, true, true, "127.0.0.1:29999", "another proxy is set: " + ours}));

  // reset-proxy in a new process restores the setting from before the crash.
  CHECK_EQ(runSelf(selfPath(), "child-reset \"" + backupIn(dir) + "\""), DWORD(0));
  CHECK_EQ(getInet(), (inetValues{dword(1), sz("192.168.1.1:8080"), sz("")}));
  CHECK(!fileExists(backupIn(dir)));
}

TEST_CASE(proxy_leftover_without_backup) {
  std::string dir = freshDir("proxy-leftover");
  auto p = newProxyController(backupIn(dir));
  // A crashed run whose backup is lost: switched off, server and bypass list kept.
  setInet({dword(1), sz(ours), sz("<local>")});
  CHECK_EQ(p->Status(addr).first, (proxyStatus{true, true, false, false, addr, ""}));
  CHECK_EQ(p->Disable().message(), "");
  CHECK_EQ(getInet(), (inetValues{dword(0), sz(ours), sz("<local>")}));

  // Written in capitals by another tool: still ours by address, still a leftover.
  std::string upper = "HTTP=127.0.0.1:27777;HTTPS=127.0.0.1:27777";
  setInet({dword(1), sz(upper), sz("*.lan")});
  CHECK_EQ(p->Status(addr).first, (proxyStatus{true, true, false, false, addr, ""}));
  CHECK_EQ(p->Disable().message(), "");
  CHECK_EQ(getInet(), (inetValues{dword(0), sz(upper), sz("*.lan")}));

  // A backup that cannot be decoded counts as none.
  writeFile(backupIn(dir), "{\"enable\": \"yes\"");
  setInet({dword(1), sz("socks=127.0.0.1:27777"), absent()});
  CHECK_EQ(p->Disable().message(), "");
  CHECK_EQ(getInet(), (inetValues{dword(0), sz("socks=127.0.0.1:27777"), sz("")}));
}

TEST_CASE(proxy_status_table) {
  std::string dir = freshDir("proxy-status");
  auto p = newProxyController(backupIn(dir));
  const std::string b = backupIn(dir);
  struct row {
    const char* name;
    inetValues reg;
    bool backup;
    std::string ask;
    proxyStatus want;
  };
  const std::string other = "192.168.1.1:8080";
  std::vector<row> rows = {
      {"nothing set", {absent(), absent(), absent()}, false, addr, {true, false, false, false, addr, ""}},
      {"ours, no backup", {dword(1), sz(ours), sz("<local>")}, false, addr, {true, true, false, false, addr, ""}},
      {"ours, backup", {dword(1), sz(ours), sz("<local>")}, true, addr, {true, true, true, false, addr, ""}},
      {"ours but off, backup", {dword(0), sz(ours), sz("<local>")}, true, addr, {true, false, true, true, addr, ""}},
      {"user's own proxy", {dword(1), sz(other), absent()}, false, addr,
       {true, false, false, false, addr, "another proxy is set: " + other}},
      {"user's proxy, backup", {dword(1), sz(other), absent()}, true, addr,
       {true, false, true, true, addr, "another proxy is set: " + other}},
      {"user's proxy off", {dword(0), sz(other), absent()}, false, addr, {true, false, false, false, addr, ""}},
      {"empty address", {dword(1), sz(ours), absent()}, false, "",
       {true, false, false, false, "", "another proxy is set: " + ours}},
      {"another port", {dword(1), sz(ours), absent()}, true, "127.0.0.1:1080",
       {true, false, true, true, "127.0.0.1:1080", "another proxy is set: " + ours}},
      {"ProxyEnable of 2", {dword(2), sz(ours), absent()}, false, addr, {true, true, false, false, addr, ""}},
  };
  for (auto& r : rows) {
    setInet(r.reg);
    if (r.backup) writeFile(b, "{\"enable\":0,\"server\":\"\",\"override\":\"\"}\n");
    else DeleteFileW(wide(b).c_str());
    auto [got, err] = p->Status(r.ask);
    if (!(got == r.want) || err) {
      std::ostringstream os;
      os << r.name << ": got " << got << " want " << r.want;
      throw failure{os.str()};
    }
  }
  DeleteFileW(wide(b).c_str());
  CHECK_EQ(p->Enable("").message(), "no local proxy address");
  CHECK(!fileExists(b));
  // A profile without the Internet Settings key at all: no proxy, and Enable creates it.
  CHECK(RegDeleteTreeW(HKEY_CURRENT_USER, internetSettingsKey) == ERROR_SUCCESS);
  CHECK_EQ(p->Status(addr).first, (proxyStatus{true, false, false, false, addr, ""}));
  CHECK_EQ(p->Enable(addr).message(), "");
  CHECK_EQ(getInet(), (inetValues{dword(1), sz(ours), sz("<local>")}));
  CHECK_EQ(p->Disable().message(), "");
  CHECK_EQ(getInet(), (inetValues{dword(0), sz(""), sz("")}));
}

TEST_CASE(proxy_concurrent_switching) {
  // Enable and Disable from several threads at once: whatever the order, the last Disable
  // leaves the user's setting and no backup.
  std::string dir = freshDir("proxy-threads");
  inetValues user{dword(1), sz("10.1.1.1:3128"), sz("*.example")};
  setInet(user);
  auto p = newProxyController(backupIn(dir));
  std::vector<std::thread> threads;
  std::atomic<int> errors{0};
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; i++) {
        Error e = (i + t) % 2 ? p->Enable("127.0.0.1:" + std::to_string(27000 + t)) : p->Disable();
        if (e) errors++;
      }
    });
  for (auto& t : threads) t.join();
  CHECK_EQ(errors.load(), 0);
  CHECK_EQ(p->Disable().message(), "");
  CHECK_EQ(getInet(), user);
  CHECK(!fileExists(backupIn(dir)));
}

// ---- link registration ---------------------------------------------------------------------

const std::wstring classKey = L"Software\\Classes\\varnelcore";
const std::wstring commandKey = L"Software\\Classes\\varnelcore\\shell\\open\\command";

TEST_CASE(link_register_and_unregister) {
  auto h = newLinkHandler();
  CHECK(h->Supported());
  CHECK_EQ(h->Unregister().message(), "");
  CHECK_EQ(h->Registered().first, false);
  std::string self = selfPath();
  // The runner lives in a folder with a space, so quoting is exercised.
  CHECK(self.find(' ') != std::string::npos);

  CHECK_EQ(h->Register().message(), "");
  CHECK_EQ(getValue(HKEY_CURRENT_USER, classKey, nullptr), sz("URL:Varnel Core connection link"));
  CHECK_EQ(getValue(HKEY_CURRENT_USER, classKey, L"URL Protocol"), sz(""));
  CHECK_EQ(getValue(HKEY_CURRENT_USER, commandKey, nullptr), sz("\"" + self + "\" \"%1\""));
  // The intermediate keys carry no values.
  for (const wchar_t* k : {L"Software\\Classes\\varnelcore\\shell", L"Software\\Classes\\varnelcore\\shell\\open"}) {
    HKEY key;
    CHECK(RegOpenKeyExW(HKEY_CURRENT_USER, k, 0, KEY_READ, &key) == ERROR_SUCCESS);
    DWORD values = 99;
    RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                     nullptr);
    RegCloseKey(key);
    CHECK_EQ(values, DWORD(0));
  }
  CHECK_EQ(h->Registered().first, true);
  CHECK_EQ(h->Register().message(), "");  // again: same values
  CHECK_EQ(getValue(HKEY_CURRENT_USER, commandKey, nullptr), sz("\"" + self + "\" \"%1\""));

  CHECK_EQ(h->Unregister().message(), "");
  CHECK(!keyExists(classKey));
  CHECK_EQ(h->Registered().first, false);
  // Nothing registered: still no error.
  CHECK_EQ(h->Unregister().message(), "");
}

TEST_CASE(link_registration_of_another_program) {
  auto h = newLinkHandler();
  std::string self = selfPath();
  CHECK_EQ(h->Register().message(), "");

  // The same program file moved elsewhere is not the registered one.
  std::string moved = freshDir("moved") + "\\vc_windows_test.exe";
  CHECK(CopyFileW(wide(self).c_str(), wide(moved).c_str(), FALSE));
  CHECK_EQ(runSelf(moved, "child-registered"), DWORD(1));
  CHECK_EQ(runSelf(self, "child-registered"), DWORD(0));

  struct row {
    std::string command;
    bool registered;
  };
  std::string upper = self;
  for (char& c : upper) c = char(toupper(static_cast<unsigned char>(c)));
  for (const row& r : std::vector<row>{
           {"\"C:\\Program Files\\Other\\tolvar-gui.exe\" \"%1\"", false},
           {"\"" + self + ".old\" \"%1\"", false},
           {"\"" + upper + "\" \"%1\"", true},
           {"\"" + self + "\" \"%1\" --extra", true},
       }) {
    setValue(commandKey, nullptr, sz(r.command));
    auto [got, err] = h->Registered();
    if (got != r.registered || err) throw failure{"Registered() for " + r.command + ": " + (got ? "true" : "false")};
  }
  // A partly written registration (no command) counts as not registered.
  CHECK(RegDeleteKeyW(HKEY_CURRENT_USER, commandKey.c_str()) == ERROR_SUCCESS);
  CHECK(keyExists(classKey));
  CHECK_EQ(h->Registered().first, false);
  CHECK_EQ(h->Unregister().message(), "");
}

TEST_CASE(link_unregister_keeps_user_keys) {
  auto h = newLinkHandler();
  CHECK_EQ(h->Register().message(), "");
  HKEY k;
  CHECK(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Classes\\varnelcore\\DefaultIcon", 0, nullptr, 0,
                        KEY_SET_VALUE, nullptr, &k, nullptr) == ERROR_SUCCESS);
  RegCloseKey(k);
  std::string msg = h->Unregister().message();
  CHECK(msg.rfind("cannot remove Software\\Classes\\varnelcore: ", 0) == 0);
  CHECK(msg.size() > std::string("cannot remove Software\\Classes\\varnelcore: ").size());
  CHECK(!keyExists(L"Software\\Classes\\varnelcore\\shell"));
  CHECK(keyExists(L"Software\\Classes\\varnelcore\\DefaultIcon"));
  CHECK_EQ(h->Registered().first, false);
  RegDeleteTreeW(HKEY_CURRENT_USER, classKey.c_str());
}

// ---- the icon ------------------------------------------------------------------------------

// The icon as described, computed here on its own: rounded teal square with a vertical
// gradient, white deck, pillars, arch and base line. Only for sizes where u is whole.
std::vector<uint8_t> expectedIcon(int size) {
  int u = size / 32;
  std::vector<uint8_t> px(size_t(size) * size * 4, 0);
  auto set = [&](int x, int y, int r, int g, int b) {
    uint8_t* p = &px[(size_t(y) * size + x) * 4];
    p[0] = uint8_t(r), p[1] = uint8_t(g), p[2] = uint8_t(b), p[3] = 255;
  };
  for (int y = 0; y < size; y++)
    for (int x = 0; x < size; x++) {
      double lo = 7.0 * u, hi = size - 7.0 * u;
      double nx = std::clamp(double(x), lo, hi), ny = std::clamp(double(y), lo, hi);
      if (std::hypot(x - nx, y - ny) > 7.0 * u) continue;
      double g = 1.0 - double(y) / size;
      set(x, y, int(26 * g + 14), int(40 * g + 92), int(30 * g + 124));
    }
  auto white = [&](int x0, int x1, int y0, int y1) {
    for (int y = y0 * u; y < y1 * u; y++)
      for (int x = x0 * u; x < x1 * u; x++) set(x, y, 255, 255, 255);
  };
  white(5, 27, 15, 17);
  white(8, 10, 17, 24);
  white(22, 24, 17, 24);
  white(4, 28, 25, 26);
  for (int y = 17 * u + 1; y < size; y++)
    for (int x = 0; x < size; x++) {
      double d = std::hypot(x - 16.0 * u, y - 17.0 * u);
      if (d >= 8.0 * u && d <= 10.0 * u) set(x, y, 255, 255, 255);
    }
  return px;
}

// PNG bytes decoded with WIC into 8-bit RGBA rows.
std::pair<int, std::vector<uint8_t>> decodePNG(const std::string& png) {
  IWICImagingFactory* f = nullptr;
  CHECK(SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                   reinterpret_cast<void**>(&f))));
  IWICStream* s = nullptr;
  CHECK(SUCCEEDED(f->CreateStream(&s)));
  CHECK(SUCCEEDED(s->InitializeFromMemory(reinterpret_cast<BYTE*>(const_cast<char*>(png.data())), DWORD(png.size()))));
  IWICBitmapDecoder* d = nullptr;
  CHECK(SUCCEEDED(f->CreateDecoder(GUID_ContainerFormatPng, nullptr, &d)));
  CHECK(SUCCEEDED(d->Initialize(s, WICDecodeMetadataCacheOnDemand)));
  IWICBitmapFrameDecode* fr = nullptr;
  CHECK(SUCCEEDED(d->GetFrame(0, &fr)));
  UINT w = 0, h = 0;
  fr->GetSize(&w, &h);
  CHECK_EQ(w, h);
  IWICFormatConverter* c = nullptr;
  CHECK(SUCCEEDED(f->CreateFormatConverter(&c)));
  CHECK(SUCCEEDED(c->Initialize(fr, GUID_WICPixelFormat32bppRGBA, WICBitmapDitherTypeNone, nullptr, 0,
                                WICBitmapPaletteTypeCustom)));
  std::vector<uint8_t> px(size_t(w) * h * 4);
  CHECK(SUCCEEDED(c->CopyPixels(nullptr, w * 4, UINT(px.size()), px.data())));
  c->Release(), fr->Release(), d->Release(), s->Release(), f->Release();
  return {int(w), px};
}

std::string pixelText(const std::vector<uint8_t>& px, int size, int x, int y) {
  const uint8_t* p = &px[(size_t(y) * size + x) * 4];
  return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) + "," + std::to_string(p[3]);
}

TEST_CASE(icon_pixels_through_png) {
  for (int size : {32, 64}) {
    auto [png, err] = iconPNG(size);
    CHECK_EQ(err.message(), "");
    CHECK(png.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0);
    auto [w, px] = decodePNG(png);
    CHECK_EQ(w, size);
    std::vector<uint8_t> want = expectedIcon(size);
    for (int y = 0; y < size; y++)
      for (int x = 0; x < size; x++)
        if (pixelText(px, size, x, y) != pixelText(want, size, x, y))
          throw failure{"size " + std::to_string(size) + " pixel (" + std::to_string(x) + "," + std::to_string(y) +
                        "): got " + pixelText(px, size, x, y) + " want " + pixelText(want, size, x, y)};
  }
  // A few landmarks of the 32-pixel image, written out.
  auto [png, err] = iconPNG(32);
  auto [w, px] = decodePNG(png);
  CHECK_EQ(pixelText(px, 32, 0, 0), "0,0,0,0");        // outside the rounded corner
  CHECK_EQ(pixelText(px, 32, 16, 0), "40,132,154,255");  // top of the gradient, g = 1
  CHECK_EQ(pixelText(px, 32, 16, 31), "14,93,124,255");  // bottom, g = 1/32
  CHECK_EQ(pixelText(px, 32, 5, 15), "255,255,255,255");  // deck
  CHECK_EQ(pixelText(px, 32, 27, 15), "27,113,139,255");  // just right of the deck, g = 17/32
  CHECK_EQ(pixelText(px, 32, 16, 26), "255,255,255,255");  // bottom of the arch, distance 9
  CHECK_EQ(pixelText(px, 32, 16, 20), "23,107,135,255");  // inside the arch, g = 12/32
  CHECK_EQ(pixelText(px, 32, 4, 25), "255,255,255,255");   // base line

  // Every size decodes to what drawIcon drew; sizes below 16 are raised to 16.
  for (int size : {8, 16, 20, 48}) {
    rgbaImage img = drawIcon(size);
    CHECK_EQ(img.size, std::max(size, 16));
    auto [p2, e2] = encodePNG(img);
    CHECK(!e2);
    auto [w2, px2] = decodePNG(p2);
    CHECK_EQ(w2, img.size);
    CHECK(px2 == img.pix);
  }
}

TEST_CASE(icon_file_wraps_the_png) {
  auto [ico, err] = trayIcon();
  CHECK_EQ(err.message(), "");
  auto [png, perr] = iconPNG(32);
  const unsigned char head[] = {0, 0, 1, 0, 1, 0, 32, 32, 0, 0, 1, 0, 32, 0};
  CHECK(ico.size() == 22 + png.size());
  CHECK(memcmp(ico.data(), head, sizeof head) == 0);
  uint32_t len, off;
  memcpy(&len, ico.data() + 14, 4);
  memcpy(&off, ico.data() + 18, 4);
  CHECK_EQ(len, uint32_t(png.size()));
  CHECK_EQ(off, uint32_t(22));
  CHECK(ico.substr(22) == png);
  // Windows makes an icon of it.
  HICON icon = CreateIconFromResourceEx(reinterpret_cast<BYTE*>(ico.data() + 22), len, TRUE, 0x00030000, 0, 0,
                                        LR_DEFAULTCOLOR);
  CHECK(icon != nullptr);
  DestroyIcon(icon);
}

// ---- the tray ------------------------------------------------------------------------------

struct menuEntry {
  std::string title;  // "-" for a separator
  UINT id = 0;
  bool disabled = false, checked = false;
};

std::vector<menuEntry> readMenu(HMENU m) {
  std::vector<menuEntry> out;
  int n = GetMenuItemCount(m);
  for (int i = 0; i < n; i++) {
    wchar_t buf[256] = {};
    MENUITEMINFOW mi{};
    mi.cbSize = sizeof mi;
    mi.fMask = MIIM_ID | MIIM_STRING | MIIM_STATE | MIIM_FTYPE;
    mi.dwTypeData = buf;
    mi.cch = 255;
    if (!GetMenuItemInfoW(m, UINT(i), TRUE, &mi)) continue;
    menuEntry e;
    e.title = (mi.fType & MFT_SEPARATOR) ? "-" : utf8(buf);
    e.id = mi.wID;
    // A separator's own state (greyed) means nothing.
    e.disabled = e.title != "-" && (mi.fState & MFS_DISABLED);
    e.checked = e.title != "-" && (mi.fState & MFS_CHECKED);
    out.push_back(e);
  }
  return out;
}

std::string menuText(const std::vector<menuEntry>& m) {
  std::string s;
  for (auto& e : m) s += e.title + (e.disabled ? "[disabled]" : "") + (e.checked ? "[x]" : "") + "|";
  return s;
}

// Waits until cond holds (polls every 20 ms, at most 30 s).
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 1500; i++) {
    if (cond()) return true;
    Sleep(20);
  }
  return cond();
}

std::string windowText(HWND h) {
  wchar_t buf[256] = {};
  GetWindowTextW(h, buf, 255);
  return utf8(buf);
}

TEST_CASE(tray_menu_built_updated_and_clicked) {
  auto tray = newTrayFacility();
  CHECK(tray != nullptr);
  std::map<std::string, std::atomic<int>> clicks;
  for (auto n : {"status", "open", "connect", "proxy", "quit", "double"}) clicks[n] = 0;
  std::shared_ptr<trayItem> status, connect, proxy;
  std::atomic<bool> ready{false}, exited{false};
  std::atomic<DWORD> readyThread{0};
  Error runErr;
  std::thread runner([&] {
    runErr = tray->Run(
        [&] {
          readyThread = GetCurrentThreadId();
          auto [ico, err] = trayIcon();
          tray->SetIcon(ico);
          tray->SetTooltip("Varnel Core");
          status = tray->AddMenuItem("Varnel Core", "Connection status");
          status->Disable();
          auto open = tray->AddMenuItem("Open window", "Open the Varnel Core window");
          tray->AddSeparator();
          connect = tray->AddMenuItem("Connect", "Start the connection");
          proxy = tray->AddMenuItemCheckbox("Use as system proxy", "Point the system proxy at the local listener", false);
          tray->AddSeparator();
          auto quit = tray->AddMenuItem("Quit", "Quit Varnel Core");
          status->OnClick([&] { clicks["status"]++; });
          open->OnClick([&] { clicks["open"]++; });
          connect->OnClick([&] { clicks["connect"]++; });
          proxy->OnClick([&] { clicks["proxy"]++; });
          quit->OnClick([&] { clicks["quit"]++; });
          tray->OnDoubleClick([&] { clicks["double"]++; });
          ready = true;
        },
        [&] { exited = true; });
  });
  struct joiner {
    std::thread& t;
    trayFacility& f;
    ~joiner() {
      f.Quit();
      if (t.joinable()) t.join();
    }
  } join{runner, *tray};

  HWND hwnd = nullptr;
  eventually([&] { return exited || (ready && (hwnd = FindWindowW(trayWindowClass, nullptr)) != nullptr); });
  if (!hwnd) {
    bool ended = exited;
    tray->Quit();
    runner.join();
    throw failure{std::string("no tray window; ready ") + (ready ? "yes" : "no") + ", Run ended " +
                  (ended ? "by itself with \"" + runErr.message() + "\"" : "only when asked")};
  }
  auto menu = [&] { return static_cast<HMENU>(GetPropW(hwnd, trayMenuProperty)); };
  CHECK(menu() != nullptr);
  const std::string built =
      "Varnel Core[disabled]|Open window|-|Connect|Use as system proxy|-|Quit|";
  eventually([&] { return menuText(readMenu(menu())) == built; });
  CHECK_EQ(menuText(readMenu(menu())), built);
  CHECK_EQ(windowText(hwnd), "Varnel Core");
  // The window carries the drawn icon.
  HICON icon = reinterpret_cast<HICON>(SendMessageW(hwnd, WM_GETICON, ICON_SMALL, 0));
  CHECK(icon != nullptr);
  ICONINFO info{};
  CHECK(GetIconInfo(icon, &info));
  BITMAP bm{};
  GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bm, &bm);
  CHECK_EQ(bm.bmWidth, 32L);
  if (info.hbmColor) DeleteObject(info.hbmColor);
  if (info.hbmMask) DeleteObject(info.hbmMask);

  // A status change from another thread updates the titles, the tick and the hover text.
  status->SetTitle("Connected · 2 sessions");
  connect->SetTitle("Disconnect");
  proxy->Check();
  tray->SetTooltip("Varnel Core — Connected · 2 sessions");
  const std::string updated =
      "Connected · 2 sessions[disabled]|Open window|-|Disconnect|Use as system proxy[x]|-|Quit|";
  CHECK(eventually([&] { return menuText(readMenu(menu())) == updated; }));
  CHECK(eventually([&] { return windowText(hwnd) == "Varnel Core — Connected · 2 sessions"; }));
  proxy->Hide();
  CHECK(eventually([&] {
    return menuText(readMenu(menu())) == "Connected · 2 sessions[disabled]|Open window|-|Disconnect|-|Quit|";
  }));
  proxy->Show();
  proxy->Uncheck();
  CHECK(eventually([&] {
    return menuText(readMenu(menu())) ==
           "Connected · 2 sessions[disabled]|Open window|-|Disconnect|Use as system proxy|-|Quit|";
  }));

  // Each item's command reaches its callback, on the tray's thread; the disabled one none.
  std::map<std::string, UINT> ids;
  const char* order[] = {"status", "open", nullptr, "connect", "proxy", nullptr, "quit"};
  auto entries = readMenu(menu());
  CHECK_EQ(entries.size(), size_t(7));
  for (size_t i = 0; i < 7; i++)
    if (order[i]) ids[order[i]] = entries[i].id;
  for (auto name : {"open", "connect", "proxy", "quit", "status"}) {
    CHECK(PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(ids[name], 0), 0));
  }
  CHECK(eventually([&] {
    return clicks["open"] == 1 && clicks["connect"] == 1 && clicks["proxy"] == 1 && clicks["quit"] == 1;
  }));
  // The icon's double click.
  CHECK(PostMessageW(hwnd, WM_APP + 1, 1, WM_LBUTTONDBLCLK));
  CHECK(eventually([&] { return clicks["double"] == 1; }));
  Sleep(100);
  CHECK_EQ(clicks["status"].load(), 0);
  CHECK_EQ(clicks["open"].load(), 1);

  tray->Quit();
  runner.join();
  CHECK(exited);
  CHECK(!runErr);
  CHECK(FindWindowW(trayWindowClass, nullptr) == nullptr);

  // Quit before Run (the program quits while the tray task is still starting): Run ends at
  // once, without calling onReady, and still calls onExit.
  auto early = newTrayFacility();
  early->Quit();
  bool readyCalled = false, exitCalled = false;
  Error e = early->Run([&] { readyCalled = true; }, [&] { exitCalled = true; });
  CHECK(!e);
  CHECK(!readyCalled);
  CHECK(exitCalled);
  CHECK(FindWindowW(trayWindowClass, nullptr) == nullptr);
}

// ---- opening a URL -------------------------------------------------------------------------

// What a process was started with, read from its process parameters (PEB ->
// ProcessParameters): the command line, the console it got, and the window flags.
struct startParams {
  std::wstring commandLine;
  HANDLE console = nullptr;
  DWORD windowFlags = 0, showWindow = 0;
};

std::optional<startParams> startParamsOf(HANDLE process) {
  PROCESS_BASIC_INFORMATION pbi{};
  ULONG len = 0;
  if (NtQueryInformationProcess(process, ProcessBasicInformation, &pbi, sizeof pbi, &len) != 0) return std::nullopt;
  PEB peb{};
  SIZE_T got = 0;
  if (!ReadProcessMemory(process, pbi.PebBaseAddress, &peb, sizeof peb, &got) || !peb.ProcessParameters)
    return std::nullopt;
  // The 64-bit layout of RTL_USER_PROCESS_PARAMETERS up to ShowWindowFlags.
  BYTE raw[0xB0] = {};
  if (!ReadProcessMemory(process, peb.ProcessParameters, raw, sizeof raw, &got)) return std::nullopt;
  startParams out;
  UNICODE_STRING cmd;
  memcpy(&cmd, raw + 0x70, sizeof cmd);
  memcpy(&out.console, raw + 0x10, sizeof out.console);
  memcpy(&out.windowFlags, raw + 0xA4, sizeof out.windowFlags);
  memcpy(&out.showWindow, raw + 0xA8, sizeof out.showWindow);
  out.commandLine.resize(cmd.Length / sizeof(wchar_t));
  if (!ReadProcessMemory(process, cmd.Buffer, out.commandLine.data(), cmd.Length, &got)) return std::nullopt;
  return out;
}

TEST_CASE(open_url_starts_rundll32) {
  CHECK_EQ(openURL("file:///C:/windows/system32/notepad.exe").message(),
           "only http and https addresses are opened in the browser");
  CHECK_EQ(openURL("C:\\windows\\notepad.exe").message(), "only http and https addresses are opened in the browser");
  CHECK_EQ(openURL("http://127.0.0.1:1/ \"x").message(), "the address to open contains spaces or control characters");

  // A child runs openURL while this process debugs it and everything it starts: each new
  // process is held at its creation, so its image and command line can be read; rundll32's
  // thread is then suspended before it hands the URL to a browser, and the process is ended
  // once the child has exited. (Ending it at once raced the child's CreateProcessW: under
  // Wine a process ended before its starter has read the outcome of its start makes that
  // CreateProcessW fail, "Internal error", now and then.)
  const std::string url = "http://127.0.0.1:39999/?vc=1&x=%20y";
  std::wstring cmd = L"\"" + wide(selfPath()) + L"\" child-open \"" + wide(url) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  CHECK(CreateProcessW(wide(selfPath()).c_str(), cmd.data(), nullptr, nullptr, FALSE, DEBUG_PROCESS, nullptr, nullptr,
                       &si, &pi));
  CloseHandle(pi.hThread);
  DebugSetProcessKillOnExit(FALSE);
  std::vector<std::pair<std::wstring, startParams>> started;  // image, parameters
  std::map<DWORD, HANDLE> live;
  std::vector<HANDLE> held;  // processes the child started, suspended until it has exited
  DWORD childExit = 999;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool childDone = false;
  while (std::chrono::steady_clock::now() < deadline && !(childDone && live.empty())) {
    DEBUG_EVENT ev{};
    if (!WaitForDebugEvent(&ev, 500)) continue;
    DWORD cont = DBG_CONTINUE;
    switch (ev.dwDebugEventCode) {
      case CREATE_PROCESS_DEBUG_EVENT: {
        if (ev.u.CreateProcessInfo.hFile) CloseHandle(ev.u.CreateProcessInfo.hFile);
        HANDLE h = ev.u.CreateProcessInfo.hProcess;
        live[ev.dwProcessId] = h;
        if (ev.dwProcessId != pi.dwProcessId) {
          wchar_t image[MAX_PATH * 2] = {};
          DWORD n = MAX_PATH * 2;
          QueryFullProcessImageNameW(h, 0, image, &n);
          started.push_back({image, startParamsOf(h).value_or(startParams{})});
          SuspendThread(ev.u.CreateProcessInfo.hThread);
          held.push_back(h);
        }
        break;
      }
      case EXIT_PROCESS_DEBUG_EVENT:
        if (ev.dwProcessId == pi.dwProcessId) {
          childDone = true;
          childExit = ev.u.ExitProcess.dwExitCode;
          for (HANDLE h : held) TerminateProcess(h, 0);
        }
        live.erase(ev.dwProcessId);
        break;
      case LOAD_DLL_DEBUG_EVENT:
        if (ev.u.LoadDll.hFile) CloseHandle(ev.u.LoadDll.hFile);
        break;
      case EXCEPTION_DEBUG_EVENT:
        if (ev.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT) cont = DBG_EXCEPTION_NOT_HANDLED;
        break;
    }
    ContinueDebugEvent(ev.dwProcessId, ev.dwThreadId, cont);
  }
  for (HANDLE h : held) TerminateProcess(h, 0);  // (the child did not finish in time)
  for (auto& [pid, h] : live) DebugActiveProcessStop(pid);
  CloseHandle(pi.hProcess);
  CHECK(childDone);
  CHECK_EQ(childExit, DWORD(0));
  CHECK_EQ(started.size(), size_t(1));
  wchar_t sys[MAX_PATH];
  UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  CHECK_EQ(utf8(started[0].first), utf8(std::wstring(sys, n) + L"\\rundll32.exe"));
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(started[0].second.commandLine.c_str(), &argc);
  CHECK(argv != nullptr);
  std::vector<std::string> args;
  for (int i = 0; i < argc; i++) args.push_back(utf8(argv[i]));
  LocalFree(argv);
  CHECK_EQ(args.size(), size_t(3));
  CHECK_EQ(args[1], "url.dll,FileProtocolHandler");
  CHECK_EQ(args[2], url);
  // Its window hidden, and no console of ours (detached: none, or the "detached" marker).
  CHECK(started[0].second.windowFlags & STARTF_USESHOWWINDOW);
  CHECK_EQ(started[0].second.showWindow, DWORD(SW_HIDE));
  CHECK(started[0].second.console == nullptr || started[0].second.console == INVALID_HANDLE_VALUE);
}

// ---- the data directory's file layer --------------------------------------------------------

TEST_CASE(store_files_on_windows) {
  std::string root = freshDir("store");
  // Missing parents are made; a name outside ASCII survives the round trip.
  std::string dir = root + "\\a\\Varnel \xc3\x9c" "ber\\data";
  auto [store, err] = NewStore(dir);
  CHECK_EQ(err.message(), "");
  CHECK_EQ(store.Dir(), dir);
  CHECK(fileExists(dir));
  CHECK_EQ(NewStore(dir).second.message(), "");  // exists already
  // Only the user and SYSTEM may use the new directory.
  {
    DWORD need = 0;
    GetFileSecurityW(wide(dir).c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &need);
    std::vector<BYTE> sd(need ? need : 1);
    CHECK(GetFileSecurityW(wide(dir).c_str(), DACL_SECURITY_INFORMATION, sd.data(), need, &need));
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    CHECK(GetSecurityDescriptorDacl(sd.data(), &present, &acl, &defaulted));
    CHECK(present && acl);
    CHECK_EQ(int(acl->AceCount), 2);
  }
  writeFile(root + "\\a\\file", "x");
  CHECK(NewStore(root + "\\a\\file").second.message().rfind("cannot create " + root + "\\a\\file: mkdir ", 0) == 0);

  std::string p = store.path("x.json");
  CHECK_EQ(p, dir + "\\x.json");
  nlohmann::json doc;
  auto [found, rerr] = readJSONValue(p, doc);
  CHECK(!found && !rerr);
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["b"] = 1;
  v["a"] = "\xc3\xa9";
  CHECK_EQ(writeJSONFile(p, v).message(), "");
  CHECK_EQ(readFile(p), "{\n  \"b\": 1,\n  \"a\": \"\xc3\xa9\"\n}\n");
  // Over an existing file, and the temporary name is gone afterwards.
  v["b"] = 2;
  static std::string seenTmp;
  testhooks::beforeRename = [](const std::string& tmp) { seenTmp = tmp; };
  CHECK_EQ(writeJSONFile(p, v).message(), "");
  testhooks::beforeRename = nullptr;
  CHECK(seenTmp.rfind(dir + "\\x.json.tmp", 0) == 0);
  CHECK_EQ(readFile(p), "{\n  \"b\": 2,\n  \"a\": \"\xc3\xa9\"\n}\n");
  CHECK_EQ(listDir(dir).size(), size_t(1));
  auto [found2, rerr2] = readJSONValue(p, doc);
  CHECK(found2 && !rerr2);
  CHECK_EQ(doc["b"].get<int>(), 2);
  // A file that is not JSON: its base name, then the decoder's words (never its bytes).
  writeFile(p, "{\"secret-token\": ");
  auto [found3, rerr3] = readJSONValue(p, doc);
  CHECK(!found3);
  CHECK(rerr3.message().rfind("x.json: ", 0) == 0);
  CHECK(rerr3.message().find("secret-token") == std::string::npos);
  // A write into a missing directory fails and leaves nothing behind.
  CHECK(!writeJSONFile(dir + "\\missing\\y.json", v).message().empty());

  // The default directory is %AppData%\VarnelCore.
  auto [def, derr] = DefaultStoreDir();
  CHECK(!derr);
  wchar_t appdata[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"APPDATA", appdata, MAX_PATH);
  CHECK_EQ(def, utf8(std::wstring_view(appdata, n)) + "\\VarnelCore");

  // The log file: appended to, emptied at start-up when over 4 MiB.
  writeFile(store.path("gui.log"), std::string(5 * 1024 * 1024, 'x'));
  {
    auto log = setupLogFile(store);
    CHECK(log != nullptr);
    CHECK_EQ(log->write("one\n").message(), "");
    stdLog("two");
  }
  std::string text = readFile(store.path("gui.log"));
  CHECK(text.rfind("one\n", 0) == 0);
  CHECK(text.size() < 100);
  CHECK(text.find(" two\n") != std::string::npos);
}

// ---- child modes ---------------------------------------------------------------------------

int childMode(int argc, wchar_t** argv) {
  std::string mode = utf8(argv[1]);
  if (mode == "child-enable" && argc == 5) {
    auto p = newProxyController(utf8(argv[2]));
    if (Error e = p->Enable(utf8(argv[3]))) {
      fprintf(stderr, "enable: %s\n", e.message().c_str());
      return 3;
    }
    HANDLE ev = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[4]);
    if (!ev) return 4;
    SetEvent(ev);
    Sleep(120000);  // killed long before
    return 5;
  }
  if (mode == "child-reset" && argc == 3) {
    auto p = newProxyController(utf8(argv[2]));
    if (Error e = p->Disable()) {
      fprintf(stderr, "could not remove the system proxy: %s\n", e.message().c_str());
      return 1;
    }
    printf("system proxy restored\n");
    return 0;
  }
  if (mode == "child-registered" && argc == 2) {
    auto [yes, err] = newLinkHandler()->Registered();
    return err ? 2 : (yes ? 0 : 1);
  }
  if (mode == "child-open" && argc == 3) {
    Error e = openURL(utf8(argv[2]));
    if (e) fprintf(stderr, "open: %s\n", e.message().c_str());
    return e ? 1 : 0;
  }
  fprintf(stderr, "unknown child mode\n");
  return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc >= 2 && utf8(argv[1]).rfind("child-", 0) == 0) return childMode(argc, argv);
  std::string only, skip;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = utf8(argv[i]);
    if (flag == "--only") only = utf8(argv[i + 1]);
    else if (flag == "--skip") skip = utf8(argv[i + 1]);
    else {
      fprintf(stderr, "usage: vc_windows_test [--only NAME | --skip NAME]\n");
      return 2;
    }
  }
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  int passed = 0, failed = 0;
  for (auto& c : cases()) {
    if (!only.empty() && c.name.rfind(only, 0) != 0) continue;
    if (!skip.empty() && c.name.rfind(skip, 0) == 0) continue;
    auto start = std::chrono::steady_clock::now();
    std::string why;
    try {
      c.run();
    } catch (const failure& f) {
      why = f.what;
    } catch (const std::exception& e) {
      why = std::string("exception: ") + e.what();
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (why.empty()) {
      passed++;
      printf("ok   %s (%.2fs)\n", c.name.c_str(), secs);
    } else {
      failed++;
      printf("FAIL %s (%.2fs)\n     %s\n", c.name.c_str(), secs, why.c_str());
    }
  }
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 && passed > 0 ? 0 : 1;
}
