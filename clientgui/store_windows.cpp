// The data directory's file layer on Windows: the per-user configuration directory
// (%AppData%), directory creation, the shared JSON reader and atomic writer, and the log
// file. Paths are UTF-8 in the program and UTF-16 towards Windows.
//
// Owner-only protection: directories this program creates get an access list that grants
// full access to the current user and SYSTEM only (protected from inheritance); the files
// inside inherit it. Inside %AppData% that is what the profile has anyway.
#include <windows.h>
// After windows.h.
#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "clientgui/store.h"
#include "clientgui/text_windows.h"

namespace vc::gui {

namespace testhooks {
void (*beforeRename)(const std::string& tmpPath) = nullptr;
}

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

namespace {

// "<op> <path>: <system text>", as the POSIX layer words it.
Error sysError(std::string_view op, std::string_view path, DWORD code) {
  return newError(std::string(op) + " " + std::string(path) + ": " + winErrorText(code));
}

std::filesystem::path fsPath(std::string_view s) { return std::filesystem::path(wide(s)); }
std::string fsText(const std::filesystem::path& p) { return utf8(p.native()); }

std::string baseName(const std::string& path) { return fsText(fsPath(path).filename()); }

std::string dirName(const std::string& path) {
  auto parent = fsPath(path).parent_path();
  return parent.empty() ? std::string(".") : fsText(parent);
}

// The text of a JSON library error without its "[json.exception...] " tag and without any
// echo of the input ("; last read: ...").
std::string jsonText(const std::exception& e) {
  std::string_view t = e.what();
  if (t.starts_with("[json.exception.")) {
    size_t end = t.find("] ");
    if (end != std::string_view::npos) t.remove_prefix(end + 2);
  }
  size_t echo = t.find("; last read:");
  if (echo != std::string_view::npos) t = t.substr(0, echo);
  return std::string(t);
}

// Security attributes for a new directory that only the current user and SYSTEM can use.
// Returns false when they cannot be built (the directory then gets the default security).
class ownerOnly {
 public:
  ownerOnly() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD len = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &len);
    std::vector<unsigned char> buf(len ? len : 1);
    bool ok = len && GetTokenInformation(token, TokenUser, buf.data(), len, &len);
    CloseHandle(token);
    if (!ok) return;
    wchar_t* sid = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) return;
    std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")(A;OICI;FA;;;SY)";
    LocalFree(sid);
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_, nullptr)) return;
    sa_.nLength = sizeof sa_;
    sa_.lpSecurityDescriptor = sd_;
    sa_.bInheritHandle = FALSE;
  }
  ~ownerOnly() {
    if (sd_) LocalFree(sd_);
  }
  ownerOnly(const ownerOnly&) = delete;
  ownerOnly& operator=(const ownerOnly&) = delete;
  SECURITY_ATTRIBUTES* get() { return sd_ ? &sa_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES sa_{};
};

bool isDir(const std::wstring& p) {
  DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Creates dir and every missing parent, owner-only; existing directories are left as they
// are.
Error mkdirAll(const std::string& dir, ownerOnly& sec) {
  std::wstring w = wide(dir);
  if (isDir(w)) return {};
  if (GetFileAttributesW(w.c_str()) != INVALID_FILE_ATTRIBUTES) return sysError("mkdir", dir, ERROR_DIRECTORY);
  std::filesystem::path p = fsPath(dir);
  // "a\b\" names the same directory as "a\b".
  while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  auto parent = p.parent_path();
  if (!parent.empty() && parent != p && parent.has_relative_path()) {
    if (Error err = mkdirAll(fsText(parent), sec)) return err;
  }
  if (!CreateDirectoryW(w.c_str(), sec.get())) {
    DWORD code = GetLastError();
    // Made by someone else meanwhile: fine when it is a directory.
    if (code == ERROR_ALREADY_EXISTS && isDir(w)) return {};
    return sysError("mkdir", dir, code);
  }
  return {};
}

std::string randomDigits() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(rng() % 10000000000ULL);
}

Error writeAllHandle(HANDLE h, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    DWORD chunk = DWORD(std::min<size_t>(data.size(), 1 << 20)), n = 0;
    if (!WriteFile(h, data.data(), chunk, &n, nullptr)) return sysError("write", path, GetLastError());
    data.remove_prefix(n);
  }
  return {};
}

Error writeAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    int n = _write(fd, data.data(), unsigned(std::min<size_t>(data.size(), 1 << 20)));
    if (n < 0) return newError("write " + std::string(logFileName) + ": " + std::strerror(errno));
    data.remove_prefix(size_t(n));
  }
  return {};
}

std::mutex stdLogMu;
std::shared_ptr<LogFile> stdLogFile;

}  // namespace

std::pair<std::string, Error> DefaultStoreDir() {
  auto [base, err] = userConfigDir();
  if (err) return {std::string(), wrapText("cannot find the user config directory: " + err.message(), err)};
  return {fsText(fsPath(base) / fsPath(storeDirName)), {}};
}

std::pair<std::string, Error> userConfigDir() {
  wchar_t buf[32768];
  DWORD n = GetEnvironmentVariableW(L"APPDATA", buf, DWORD(sizeof buf / sizeof buf[0]));
  if (n == 0 || n >= sizeof buf / sizeof buf[0]) return {std::string(), newError("%AppData% is not defined")};
  return {utf8(std::wstring_view(buf, n)), {}};
}

std::pair<Store, Error> NewStore(std::string_view dirArg) {
  std::string dir(dirArg);
  if (dir.empty()) {
    auto [d, err] = DefaultStoreDir();
    if (err) return {Store{}, err};
    dir = std::move(d);
  }
  ownerOnly sec;
  if (Error err = mkdirAll(dir, sec)) return {Store{}, wrapText("cannot create " + dir + ": " + err.message(), err)};
  return {Store(std::move(dir)), {}};
}

std::string Store::path(std::string_view name) const { return fsText(fsPath(dir_) / fsPath(name)); }

void Store::ClearRuntime() const { DeleteFileW(wide(path(runtimeFile)).c_str()); }

Error jsonDecodeError(const std::string& path, const std::exception& e) {
  Error cause = newError(jsonText(e));
  return wrapText(baseName(path) + ": " + cause.message(), cause);
}

std::pair<bool, Error> readJSONValue(const std::string& path, nlohmann::json& out) {
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {false, {}};
    return {false, sysError("open", path, code)};
  }
  std::string data;
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      DWORD code = GetLastError();
      CloseHandle(h);
      return {false, sysError("read", path, code)};
    }
    if (n == 0) break;
    data.append(buf, n);
  }
  CloseHandle(h);
  try {
    out = nlohmann::json::parse(data);
  } catch (const nlohmann::json::exception& e) {
    return {false, jsonDecodeError(path, e)};
  }
  return {true, {}};
}

Error writeJSONFile(const std::string& path, const nlohmann::ordered_json& value) {
  std::string data;
  try {
    data = value.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return newError(jsonText(e));
  }
  data += '\n';

  const std::string dir = dirName(path);
  const std::string base = baseName(path);
  std::string tmp;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; attempt++) {
    tmp = fsText(fsPath(dir) / fsPath(base + ".tmp" + randomDigits()));
    // CREATE_NEW is exclusive: concurrent writers never share a temporary file.
    h = CreateFileW(wide(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
      return sysError("open", tmp, GetLastError());
  }
  if (h == INVALID_HANDLE_VALUE) return sysError("open", tmp, ERROR_FILE_EXISTS);

  // Every way out from here removes the temporary name (a successful rename leaves none).
  auto fail = [&](Error err) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    DeleteFileW(wide(tmp).c_str());
    return err;
  };
  if (Error err = writeAllHandle(h, data, tmp)) return fail(err);
  if (!FlushFileBuffers(h)) return fail(sysError("sync", tmp, GetLastError()));
  BOOL closed = CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
  if (!closed) return fail(sysError("close", tmp, GetLastError()));
  if (testhooks::beforeRename) testhooks::beforeRename(tmp);
  if (!MoveFileExW(wide(tmp).c_str(), wide(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail(sysError("rename", tmp, GetLastError()));
  return {};
}

LogFile::~LogFile() {
  if (fd_ >= 0) _close(fd_);
}

Error LogFile::write(std::string_view text) { return writeAllFd(fd_, text); }

std::shared_ptr<LogFile> setupLogFile(const Store& store) {
  std::wstring p = wide(store.path(logFileName));
  int fd = _wopen(p.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd < 0) return nullptr;
  if (_filelengthi64(fd) > logFileLimit) {
    // Appending writes continue at the new end, which is the start. Should that fail, the
    // old content stays and the log goes on after it.
    (void)_chsize_s(fd, 0);
  }
  auto f = std::make_shared<LogFile>(fd);
  std::lock_guard lock(stdLogMu);
  stdLogFile = f;
  return f;
}

void stdLog(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_s(&tm, &now);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line += text;
  if (line.back() != '\n') line += '\n';

  std::shared_ptr<LogFile> f;
  {
    std::lock_guard lock(stdLogMu);
    f = stdLogFile;
  }
  (void)writeAllFd(2, line);
  if (f) (void)f->write(line);
}

}  // namespace vc::gui
