/*
 * Keeps the client's per-user JSON files and log file on POSIX systems, plus the JSON field
 * readers that the from_json overloads use. Store methods build a path under the directory that
 * NewStore created. Loads go through readJSONFile, which calls readJSONValue and then a from_json
 * overload here; saves go through writeJSONFile, which writes a temporary file and renames it over
 * the target. The from_json overloads throw nlohmann type errors, which readJSONFile turns into an
 * error naming the file. stdLog copies lines to the log file only after setupLogFile has stored it
 * in the shared pointer guarded by stdLogMu.
 */
#include "clientgui/store.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>

#include "base/text.h"

namespace vc::gui {

// The file layer (directory creation, the JSON reader and atomic writer, the log file) is
// POSIX code below; Windows has its own in store_windows.cpp. The rest of this file is the
// same everywhere.
#ifndef _WIN32
namespace testhooks {
// Checked on every writeJSONFile call, so a test can set or clear it between writes.
void (*beforeRename)(const std::string& tmpPath) = nullptr;
}
#endif

namespace {

#ifndef _WIN32
// Callers must pass the errno value they saved before any later call could change it.
Error sysError(std::string_view op, std::string_view path, int code) {
  return newError(strf("%s %s: %s", op, path, std::strerror(code)));
}

std::string baseName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// A bare name such as "runtime.json" has an empty parent and becomes ".", so the temporary file
// and the directory sync still target the current directory.
std::string dirName(const std::string& path) {
  auto parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// Creates dir and every missing parent with permissions 0700; existing directories are
// left as they are.
Error mkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", dir, ENOTDIR);
  }
  std::filesystem::path p(dir);
  // "a/b/" names the same directory as "a/b".
  while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  // For "/a/b/" the trailing slash is stripped first, so the recursion goes to "/a" and not
  // "/a/b". It stops at "/", whose parent is itself.
  auto parent = p.parent_path();
  if (!parent.empty() && parent != p) {
    if (Error err = mkdirAll(parent.string())) return err;
  }
  // The umask can still narrow 0700.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int code = errno;
    // Made by someone else meanwhile: fine when it is a directory.
    if (code == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", dir, code);
  }
  return {};
}

// Gives up to ten decimal digits from a generator seeded once per thread; writeJSONFile's O_EXCL
// retry handles collisions.
std::string randomDigits() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(rng() % 10000000000ULL);
}

// Loops because write may store fewer bytes than asked. EINTR retries the same bytes; any other
// error stops, with part of the data possibly written.
Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path, errno);
    }
    data.remove_prefix(size_t(n));
  }
  return {};
}

// Makes a rename in dir durable. File systems that cannot sync a directory are accepted.
Error syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sysError("open", dir, errno);
  int rc = ::fsync(fd);
  // Saved before close so that close cannot overwrite the fsync error.
  int code = errno;
  ::close(fd);
  // The rename has already happened, so this error reports lost durability while the new file is
  // in place.
  if (rc != 0 && code != EINVAL && code != ENOTSUP) return sysError("sync", dir, code);
  return {};
}

// stdLog copies the pointer under the lock and writes outside it, so a LogFile stays alive through
// a write even if setupLogFile replaces it.
std::mutex stdLogMu;
std::shared_ptr<LogFile> stdLogFile;
#endif  // !_WIN32

[[noreturn]] void typeError(const nlohmann::json& j, const std::string& what) {
  throw nlohmann::json::type_error::create(302, what, &j);
}

void requireObject(const nlohmann::json& j) {
  if (!j.is_object()) typeError(j, std::string("want an object, found ") + j.type_name());
}

// A field of an object, or nullptr when it is absent or null.
const nlohmann::json* field(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

// Leaves out untouched when the key is absent or null, so callers preset defaults; any
// non-boolean, including 0 or 1, throws.
void readBool(const nlohmann::json& j, const char* key, bool& out) {
  if (auto* v = field(j, key)) {
    if (!v->is_boolean()) typeError(j, strf("%q must be a boolean, found %s", key, v->type_name()));
    out = v->get<bool>();
  }
}

void readString(const nlohmann::json& j, const char* key, std::string& out) {
  if (auto* v = field(j, key)) {
    if (!v->is_string()) typeError(j, strf("%q must be a string, found %s", key, v->type_name()));
    out = v->get<std::string>();
  }
}

// The profile file: one object whose key "link" holds the saved link.
struct profileDoc {
  std::optional<Link> link;
};

// An object without "link" leaves p.link empty, which LoadProfile reports as nothing saved.
void from_json(const nlohmann::json& j, profileDoc& p) {
  requireObject(j);
  if (auto* v = field(j, "link")) {
    Link l;
    vc::gui::from_json(*v, l);
    p.link = std::move(l);
  }
}

}  // namespace

// The ordered overload writes auto_connect before auto_proxy; the plain json type stores its keys
// sorted.
void to_json(nlohmann::json& j, const Settings& s) {
  j = {{"auto_connect", s.AutoConnect}, {"auto_proxy", s.AutoProxy}};
}
void to_json(nlohmann::ordered_json& j, const Settings& s) {
  j = nlohmann::ordered_json::object();
  j["auto_connect"] = s.AutoConnect;
  j["auto_proxy"] = s.AutoProxy;
}
// Keys that are not present keep whatever s held before the call.
void from_json(const nlohmann::json& j, Settings& s) {
  requireObject(j);
  readBool(j, "auto_connect", s.AutoConnect);
  readBool(j, "auto_proxy", s.AutoProxy);
}

void to_json(nlohmann::ordered_json& j, const runtimeInfo& r) {
  j = nlohmann::ordered_json::object();
  j["pid"] = r.pid;
  j["addr"] = r.addr;
  j["token"] = r.token;
}
void from_json(const nlohmann::json& j, runtimeInfo& r) {
  requireObject(j);
  if (auto* v = field(j, "pid")) {
    // Unsigned values above INT64_MAX are refused because they do not fit in int64_t, for example
    // 18446744073709551615. A float such as 12.5 fails is_number_integer.
    if (!v->is_number_integer() || (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)))
      typeError(j, strf("%q must be an integer, found %s", "pid", v->type_name()));
    r.pid = v->get<int64_t>();
  }
  readString(j, "addr", r.addr);
  readString(j, "token", r.token);
}

#ifndef _WIN32
std::pair<std::string, Error> DefaultStoreDir() {
  auto [base, err] = userConfigDir();
  if (err) return {std::string(), errorf("cannot find the user config directory: %w", err)};
  return {(std::filesystem::path(base) / storeDirName).string(), {}};
}

std::pair<Store, Error> NewStore(std::string_view dirArg) {
  std::string dir(dirArg);
  if (dir.empty()) {
    auto [d, err] = DefaultStoreDir();
    if (err) return {Store{}, err};
    dir = std::move(d);
  }
  // Creating the directory here means later writes only create files inside it.
  if (Error err = mkdirAll(dir)) return {Store{}, errorf("cannot create %s: %w", dir, err)};
  return {Store(std::move(dir)), {}};
}
#endif  // !_WIN32

#ifndef _WIN32
std::string Store::path(std::string_view name) const { return (std::filesystem::path(dir_) / name).string(); }
#endif

std::pair<std::optional<Link>, Error> Store::LoadProfile() const {
  profileDoc doc;
  auto [found, err] = readJSONFile(path(profileFile), doc);
  if (err) return {std::nullopt, err};
  // A file holding only null, or an object without "link", counts as nothing saved, the same as a
  // missing file.
  if (!found || !doc.link) return {std::nullopt, {}};
  Link l = std::move(*doc.link);
  // Only the copy in memory is normalised, and a link that fails normalisation is an error, not an
  // empty result.
  if (Error nerr = l.normalize()) return {std::nullopt, errorf("the saved profile is not usable: %w", nerr)};
  return {std::move(l), {}};
}

Error Store::SaveProfile(const Link& link) const {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["link"] = link;
  return writeJSONFile(path(profileFile), doc);
}

Settings Store::LoadSettings() const {
  Settings s;
  auto [found, err] = readJSONFile(path(settingsFile), s);
  // Any read or decode error gives this fallback, even when some fields were already decoded. A
  // valid file that omits "auto_proxy" gets the member default false, not this fallback's true.
  if (!found || err) return Settings{.AutoConnect = false, .AutoProxy = true};
  return s;
}

Error Store::SaveSettings(const Settings& settings) const {
  return writeJSONFile(path(settingsFile), nlohmann::ordered_json(settings));
}

Error Store::SaveRuntime(int64_t pid, std::string_view addr, std::string_view token) const {
  runtimeInfo r{pid, std::string(addr), std::string(token)};
  return writeJSONFile(path(runtimeFile), nlohmann::ordered_json(r));
}

std::optional<runtimeInfo> Store::LoadRuntime() const {
  runtimeInfo r;
  auto [found, err] = readJSONFile(path(runtimeFile), r);
  // An empty addr or token, as from {"pid": 7}, is treated as no running instance.
  if (!found || err || r.addr.empty() || r.token.empty()) return std::nullopt;
  return r;
}

#ifndef _WIN32
// The unlink result is dropped, so a missing file is not an error.
void Store::ClearRuntime() const { ::unlink(path(runtimeFile).c_str()); }

Error jsonDecodeError(const std::string& path, const std::exception& e) {
  return errorf("%s: %w", baseName(path), newError(jsonErrorText(e)));
}

// Reads the whole file in 16 KiB chunks before parsing, so an empty file reaches the parser and
// comes back as a decode error, not as not found.
std::pair<bool, Error> readJSONValue(const std::string& path, nlohmann::json& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {false, {}};
    return {false, sysError("open", path, errno)};
  }
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      ::close(fd);
      return {false, sysError("read", path, code)};
    }
    if (n == 0) break;
    data.append(buf, size_t(n));
  }
  ::close(fd);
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
    // dump can throw, for example on strings that are not valid UTF-8.
    data = value.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return newError(jsonErrorText(e));
  }
  data += '\n';

  const std::string dir = dirName(path);
  const std::string base = baseName(path);
  std::string tmp;
  int fd = -1;
  // Each attempt uses a fresh random suffix. Only EEXIST retries, and after 100 collisions it
  // fails with EEXIST.
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    tmp = (std::filesystem::path(dir) / (base + ".tmp" + randomDigits())).string();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return sysError("open", tmp, errno);
  }
  if (fd < 0) return sysError("open", tmp, EEXIST);

  // Every way out from here removes the temporary name (a successful rename leaves none).
  auto fail = [&](Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  // Sets exactly 0600, because the mode given to open was reduced by the umask.
  if (::fchmod(fd, 0600) != 0) return fail(sysError("chmod", tmp, errno));
  if (Error err = writeAll(fd, data, tmp)) return fail(err);
  if (::fsync(fd) != 0) return fail(sysError("sync", tmp, errno));
  int rc = ::close(fd);
  // Cleared before the result is checked, so fail does not close the descriptor a second time.
  fd = -1;
  if (rc != 0) return fail(sysError("close", tmp, errno));
  if (testhooks::beforeRename) testhooks::beforeRename(tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(sysError("rename", tmp, errno));
  return syncDir(dir);
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Errors name the log by its base name, not its full path.
Error LogFile::write(std::string_view text) { return writeAll(fd_, text, std::string(logFileName)); }

std::shared_ptr<LogFile> setupLogFile(const Store& store) {
  std::string p = store.path(logFileName);
  int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  struct stat st {};
  // The size is checked only here, so the file can grow past the limit while the program runs.
  if (::fstat(fd, &st) == 0 && st.st_size > logFileLimit) {
    // Appending writes continue at the new end, which is the start.
    // Should that fail, the old content stays and the log goes on after it.
    int rc = ::ftruncate(fd, 0);
    (void)rc;
  }
  auto f = std::make_shared<LogFile>(fd);
  std::lock_guard lock(stdLogMu);
  stdLogFile = f;
  return f;
}

void stdLog(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line += text;
  // Adds a newline only when the text lacks one, so every record ends with a newline.
  if (line.back() != '\n') line += '\n';

  std::shared_ptr<LogFile> f;
  {
    std::lock_guard lock(stdLogMu);
    f = stdLogFile;
  }
  (void)writeAll(STDERR_FILENO, line, "stderr");
  if (f) (void)f->write(line);
}

#endif  // !_WIN32

}  // namespace vc::gui
