// The desktop client's per-user data directory: the saved connection ("profile.json"),
// the user's settings ("settings.json"), the record that lets a second start find the
// running instance ("runtime.json"), the proxy backup ("proxy-backup.json") and the log
// file ("gui.log").
//
// Every JSON file is written whole to an exclusive temporary file in the same directory,
// made owner-only, synced and renamed over the target; a crash leaves either the old or
// the new complete file. A missing file means that nothing was saved yet.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "clientgui/link.h"
#include "base/errors.h"

namespace vc::gui {

inline constexpr std::string_view storeDirName = "VarnelCore";
inline constexpr std::string_view profileFile = "profile.json";
inline constexpr std::string_view settingsFile = "settings.json";
inline constexpr std::string_view runtimeFile = "runtime.json";
inline constexpr std::string_view proxyBackupFile = "proxy-backup.json";
inline constexpr std::string_view logFileName = "gui.log";
// The log file is emptied at start-up when it is larger than this.
inline constexpr int64_t logFileLimit = 4 * 1024 * 1024;

// The user's two settings.
struct Settings {
  bool AutoConnect = false;  // "auto_connect"
  bool AutoProxy = false;    // "auto_proxy"
  friend bool operator==(const Settings&, const Settings&) = default;
};
void to_json(nlohmann::json& j, const Settings& s);
void to_json(nlohmann::ordered_json& j, const Settings& s);
void from_json(const nlohmann::json& j, Settings& s);

// Where the running instance can be reached.
struct runtimeInfo {
  int64_t pid = 0;    // "pid"
  std::string addr;   // "addr": host:port of the local web server
  std::string token;  // "token": the local API token (secret)
  friend bool operator==(const runtimeInfo&, const runtimeInfo&) = default;
};
void to_json(nlohmann::ordered_json& j, const runtimeInfo& r);
void from_json(const nlohmann::json& j, runtimeInfo& r);

// The platform's per-user configuration directory joined with "VarnelCore".
// Failure: "cannot find the user config directory: %w".
std::pair<std::string, Error> DefaultStoreDir();

// The platform's per-user configuration directory (store_linux.cpp / store_windows.cpp).
std::pair<std::string, Error> userConfigDir();

class Store {
 public:
  Store() = default;
  const std::string& Dir() const { return dir_; }
  // The directory joined with a file name.
  std::string path(std::string_view name) const;

  // The saved link, normalised (the file is not rewritten), or none when nothing was saved.
  std::pair<std::optional<Link>, Error> LoadProfile() const;
  // Writes the link as it is; callers normalise it first.
  Error SaveProfile(const Link& link) const;

  // Never fails: a missing, unreadable or broken file gives auto_connect off, auto_proxy on.
  Settings LoadSettings() const;
  Error SaveSettings(const Settings& settings) const;

  Error SaveRuntime(int64_t pid, std::string_view addr, std::string_view token) const;
  // Found only when the file was read and both addr and token are set.
  std::optional<runtimeInfo> LoadRuntime() const;
  // Deletes "runtime.json", ignoring any error.
  void ClearRuntime() const;

 private:
  friend std::pair<Store, Error> NewStore(std::string_view dir);
  explicit Store(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

// Opens (creating it, with missing parents, owner-only) the data directory; an empty dir
// means DefaultStoreDir(). Failure: "cannot create %s: %w".
std::pair<Store, Error> NewStore(std::string_view dir);

// The shared JSON reader. A missing file: not found and no error. Another read failure:
// the platform's error. Bad JSON, or a value that decode() refuses (it throws a
// nlohmann::json exception): "<base name>: <decoder's error>". Decoder messages never
// echo the file's bytes.
std::pair<bool, Error> readJSONValue(const std::string& path, nlohmann::json& out);
Error jsonDecodeError(const std::string& path, const std::exception& e);

template <class T>
std::pair<bool, Error> readJSONFile(const std::string& path, T& target) {
  nlohmann::json doc;
  auto [found, err] = readJSONValue(path, doc);
  if (!found || err) return {false, err};
  try {
    // A top-level null leaves the target as it is.
    if (!doc.is_null()) from_json(doc, target);
  } catch (const nlohmann::json::exception& e) {
    return {false, jsonDecodeError(path, e)};
  }
  return {true, {}};
}

// The shared atomic writer: the value as JSON with two-space indentation and a final
// newline, through a temporary file "<base>.tmp<digits>" with permissions 0600, synced,
// renamed over the target, and the directory synced. No temporary file is left behind
// on any way out.
Error writeJSONFile(const std::string& path, const nlohmann::ordered_json& value);

namespace testhooks {
// Test hook: called by writeJSONFile once the temporary file is complete and closed, just
// before the rename. Unset in the product.
extern void (*beforeRename)(const std::string& tmpPath);
}  // namespace testhooks

// The log file, opened for appending; shared by the log ring and the standard log.
class LogFile {
 public:
  explicit LogFile(int fd) : fd_(fd) {}
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  // Appends text with one write call per attempt (lines from several threads do not mix).
  Error write(std::string_view text);

 private:
  int fd_;
};

// Opens "gui.log" for appending (created with permissions 0600), empties it when it is
// larger than 4 MiB, and points the standard log (stdLog) at standard error and the file.
// Returns nullptr when the file cannot be opened: the program then runs without it.
std::shared_ptr<LogFile> setupLogFile(const Store& store);

// The process's standard log, where platform components write their own complaints: one
// line prefixed with the local date and time ("2006/01/02 15:04:05 "), to standard error
// and to the log file once setupLogFile has run.
void stdLog(std::string_view text);

}  // namespace vc::gui
