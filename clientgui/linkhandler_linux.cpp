// The varnelcore:// desktop entry and default handler (see linkhandler_linux.h).
#include "clientgui/linkhandler_linux.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "clientgui/store.h"

namespace vc::gui {

namespace {

constexpr const char* defaultsGroup = "Default Applications";
constexpr const char* addedGroup = "Added Associations";
constexpr const char* entryGroup = "Desktop Entry";

// Owns one GKeyFile from construction to destruction, so each early return in the functions below
// still frees it.
struct keyFile {
  GKeyFile* kf = g_key_file_new();
  ~keyFile() { g_key_file_free(kf); }
};

// Returns the GError's message, or "unknown error" when none was set, and clears the error so the
// caller has nothing left to free.
std::string takeError(GError*& e) {
  std::string m = e ? e->message : "unknown error";
  g_clear_error(&e);
  return m;
}

// Loads a key file keeping comments; a missing file gives an empty one.
Error loadKeyFile(keyFile& k, const std::string& path, bool* existed = nullptr) {
  GError* e = nullptr;
  // Set to true first, so every outcome except a missing file reports the file as existing,
  // including a read that fails for another reason.
  if (existed) *existed = true;
  // Keeping comments and translations means that saving the file later writes the user's comments
  // and localised keys back unchanged.
  auto flags = GKeyFileFlags(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS);
  if (g_key_file_load_from_file(k.kf, path.c_str(), flags, &e)) return {};
  // Only a missing file counts as empty; any other failure, such as permissions or bad syntax, is
  // returned as an error, so no caller overwrites a file it could not read.
  if (g_error_matches(e, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
    g_clear_error(&e);
    if (existed) *existed = false;
    return {};
  }
  return newError(fmt::format("cannot read {}: {}", path, takeError(e)));
}

// Writes a key file whole through a temporary file and a rename.
Error saveKeyFile(keyFile& k, const std::string& path, int mode) {
  gsize len = 0;
  gchar* data = g_key_file_to_data(k.kf, &len, nullptr);
  GError* e = nullptr;
  struct stat st{};
  // An existing file keeps its own permission bits; the mode argument applies only when the file
  // is new.
  if (::stat(path.c_str(), &st) == 0) mode = int(st.st_mode & 07777);
  // CONSISTENT writes a temporary file and renames it over the target, so readers see either the
  // old contents or the new ones whole.
  bool ok = g_file_set_contents_full(path.c_str(), data, gssize(len), G_FILE_SET_CONTENTS_CONSISTENT, mode, &e);
  g_free(data);
  if (!ok) return newError(fmt::format("cannot write {}: {}", path, takeError(e)));
  return {};
}

// Splits a ';'-separated key-file list and drops empty items: "a;;b;" gives {"a", "b"}, and ""
// gives an empty list.
std::vector<std::string> splitList(const std::string& v) {
  std::vector<std::string> out;
  size_t start = 0;
  // "<=" lets the last item, after the final ';' or with no ';' at all, be taken; start then moves
  // past the end and the loop stops.
  while (start <= v.size()) {
    size_t end = v.find(';', start);
    if (end == std::string::npos) end = v.size();
    std::string item = v.substr(start, end - start);
    if (!item.empty()) out.push_back(item);
    start = end + 1;
  }
  return out;
}

// Ends every item with ';', as desktop lists are written: {"a", "b"} gives "a;b;", and an empty
// list gives "".
std::string joinList(const std::vector<std::string>& items) {
  std::string out;
  for (auto& i : items) out += i + ";";
  return out;
}

// nullopt when the group or key is missing (the GError is dropped); otherwise the value is copied
// and its glib string freed.
std::optional<std::string> getString(keyFile& k, const char* group, const char* key) {
  GError* e = nullptr;
  gchar* v = g_key_file_get_string(k.kf, group, key, &e);
  if (!v) {
    g_clear_error(&e);
    return std::nullopt;
  }
  std::string s = v;
  g_free(v);
  return s;
}

// An XDG base directory: the variable's value when set and non-empty (it must be absolute), else
// $HOME/fallback; XDG_DATA_HOME unset with HOME=/home/u gives "/home/u/.local/share".
std::pair<std::string, Error> homeSubdir(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  if (v && *v) {
    if (v[0] != '/') return {"", newError(fmt::format("path in ${} is relative", var))};
    return {v, {}};
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return {"", newError(fmt::format("neither ${} nor $HOME are defined", var))};
  return {std::string(home) + "/" + fallback, {}};
}

Error mkdirs(const std::string& dir) {
  // Missing parents are created too, with mode 0700; directories that already exist are left as
  // they are.
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
    return newError(fmt::format("cannot create {}: {}", dir, std::strerror(errno)));
  }
  return {};
}

// Tells desktops that keep a cache of MIME handlers; optional, results ignored.
void updateDesktopDatabase(const std::string& dir) {
  gchar* tool = g_find_program_in_path("update-desktop-database");
  if (!tool) return;
  // The command line is "update-desktop-database -q <dir>"; the casts only fit glib's non-const
  // argv type.
  gchar* argv[] = {tool, const_cast<gchar*>("-q"), const_cast<gchar*>(dir.c_str()), nullptr};
  auto flags = GSpawnFlags(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL | G_SPAWN_STDIN_FROM_DEV_NULL);
  // Waits for the tool to finish; its exit status and output are discarded.
  g_spawn_sync(nullptr, argv, nullptr, flags, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  g_free(tool);
}

// The first handler named for the scheme in the user's mimeapps.list files, the
// desktop-specific ones ($XDG_CURRENT_DESKTOP, lower-cased, "-mimeapps.list") first, as
// xdg-mime and GIO look them up.
std::optional<std::string> userDefault(const std::string& configHome) {
  std::vector<std::string> files;
  // XDG_CURRENT_DESKTOP is a ':'-separated list: "ubuntu:GNOME" gives ubuntu-mimeapps.list, then
  // gnome-mimeapps.list, with mimeapps.list added last.
  if (const char* cur = std::getenv("XDG_CURRENT_DESKTOP"); cur && *cur) {
    std::string list = cur;
    size_t start = 0;
    while (start <= list.size()) {
      size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      std::string name = list.substr(start, end - start);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
      if (!name.empty()) files.push_back(configHome + "/" + name + "-mimeapps.list");
      start = end + 1;
    }
  }
  files.push_back(configHome + "/mimeapps.list");
  for (auto& f : files) {
    keyFile k;
    bool existed = false;
    // Unreadable and missing files are skipped alike, and the search goes on to the next file.
    if (loadKeyFile(k, f, &existed) || !existed) continue;
    // The first file that has the key decides, even when its value names no handler; then an empty
    // string is returned and later files are not read.
    if (auto v = getString(k, defaultsGroup, linkSchemeMIME)) {
      auto items = splitList(*v);
      return items.empty() ? std::string() : items.front();
    }
  }
  return std::nullopt;
}

}  // namespace

// Control characters (below 0x20, and DEL) are refused outright, as no quoting lets them into an
// Exec key.
std::pair<std::string, Error> desktopExecArgument(const std::string& path) {
  if (path.empty()) return {"", newError("the program path is empty")};
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) {
      return {"", newError(fmt::format("the program path cannot be used in a desktop entry: {}", path))};
    }
  }
  // The characters the Exec key reserves; one of them anywhere in the path makes the whole path
  // quoted.
  static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  bool quote = path.find_first_of(reserved) != std::string::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : path) {
    // Inside the quotes, '"', '`', '$' and '\' each take a backslash: "/opt/my app" becomes
    // "\"/opt/my app\"", and "/a $b" becomes "\"/a \$b\"".
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
    // '%' is doubled whether or not the path is quoted, because a single '%' would start a field
    // code: "/a%b" gives "/a%%b".
    if (c == '%') out += '%';
  }
  if (quote) out += '"';
  return {out, {}};
}

xdgLinkHandler::xdgLinkHandler(std::string programPath) : program_(std::move(programPath)) {}

// Read from the environment at each call, so a changed XDG_DATA_HOME takes effect at once.
std::pair<std::string, Error> xdgLinkHandler::applicationsDir() {
  auto [data, err] = homeSubdir("XDG_DATA_HOME", ".local/share");
  if (err) return {"", err};
  return {data + "/applications", {}};
}

std::pair<std::string, Error> xdgLinkHandler::mimeappsPath() {
  auto [config, err] = userConfigDir();
  if (err) return {"", err};
  return {config + "/mimeapps.list", {}};
}

std::pair<std::string, Error> xdgLinkHandler::program() const {
  if (!program_.empty()) return {program_, {}};
  // readlink writes no terminating NUL, so the string is built from the length it returns; a
  // length of 0 or an error gives an error.
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return {"", newError(fmt::format("cannot find the program's own path: {}", std::strerror(errno)))};
  return {std::string(buf, size_t(n)), {}};
}

// Only checks that both locations can be derived from the environment; nothing is read or written.
bool xdgLinkHandler::Supported() {
  auto [apps, aerr] = applicationsDir();
  auto [mime, merr] = mimeappsPath();
  return !aerr && !merr;
}

// True only when all of these hold: this entry is the first default handler found, the entry file
// exists and lists the MIME type, and the first word of its Exec is this program. Missing or
// unreadable pieces give false with no error; only failing to find the program's own path is an
// error.
std::pair<bool, Error> xdgLinkHandler::Registered() {
  auto [apps, aerr] = applicationsDir();
  auto [config, cerr] = userConfigDir();
  if (aerr || cerr) return {false, {}};
  auto def = userDefault(config);
  // Desktop-specific lists are consulted first, so another default set there hides the line that
  // Register writes to mimeapps.list.
  if (!def || *def != linkDesktopID) return {false, {}};
  keyFile entry;
  bool existed = false;
  if (loadKeyFile(entry, apps + "/" + linkDesktopID, &existed) || !existed) return {false, {}};
  auto mimeTypes = getString(entry, entryGroup, "MimeType");
  if (!mimeTypes) return {false, {}};
  auto types = splitList(*mimeTypes);
  if (std::find(types.begin(), types.end(), linkSchemeMIME) == types.end()) return {false, {}};
  auto exec = getString(entry, entryGroup, "Exec");
  if (!exec) return {false, {}};
  auto [self, perr] = program();
  if (perr) return {false, perr};
  gint argc = 0;
  gchar** argv = nullptr;
  // Parsing undoes the quoting that desktopExecArgument added and splits "%u" off as a later word;
  // the "%%" doubling remains and is undone below.
  if (!g_shell_parse_argv(exec->c_str(), &argc, &argv, nullptr)) return {false, {}};
  std::string first = argv[0];
  g_strfreev(argv);
  std::string unescaped;
  for (size_t i = 0; i < first.size(); i++) {
    unescaped += first[i];
    // Each "%%" becomes one '%' ("/a%%b" gives "/a%b") before the exact comparison with the
    // program path.
    if (first[i] == '%' && i + 1 < first.size() && first[i + 1] == '%') i++;
  }
  return {unescaped == self, {}};
}

Error xdgLinkHandler::Register() {
  auto [self, perr] = program();
  if (perr) return perr;
  auto [arg, qerr] = desktopExecArgument(self);
  if (qerr) return qerr;
  auto [apps, aerr] = applicationsDir();
  if (aerr) return aerr;
  auto [mimeapps, merr] = mimeappsPath();
  if (merr) return merr;
  std::string entryPath = apps + "/" + linkDesktopID;

  keyFile defaults;
  // A missing mimeapps.list starts empty; an unreadable one stops registration here, before
  // anything is written.
  if (auto err = loadKeyFile(defaults, mimeapps)) return err;
  auto current = getString(defaults, defaultsGroup, linkSchemeMIME);

  // The handler to restore later: what the user had, or what an earlier registration kept.
  std::optional<std::string> previous;
  keyFile old;
  bool hadEntry = false;
  // An old entry that cannot be read is treated as absent, so nothing it remembered is used.
  if (loadKeyFile(old, entryPath, &hadEntry)) hadEntry = false;
  // When ours is already the default, re-registering must not record itself as the earlier
  // handler, so the value kept by the earlier registration is carried over instead.
  bool oursNow = current && !splitList(*current).empty() && splitList(*current).front() == linkDesktopID;
  if (oursNow) {
    if (hadEntry) previous = getString(old, entryGroup, previousDefaultKey);
  } else if (current && !current->empty()) {
    // Otherwise the whole current value, all of its items, is remembered; a missing or empty line
    // leaves nothing to restore.
    previous = current;
  }

  if (auto err = mkdirs(apps)) return err;
  keyFile entry;
  g_key_file_set_string(entry.kf, entryGroup, "Type", "Application");
  g_key_file_set_string(entry.kf, entryGroup, "Version", "1.0");
  g_key_file_set_string(entry.kf, entryGroup, "Name", "Varnel Core");
  g_key_file_set_string(entry.kf, entryGroup, "Comment", "Open Varnel Core connection links");
  // "%u" is the field code for one URL, so the link reaches the program as a single argument after
  // its path.
  g_key_file_set_string(entry.kf, entryGroup, "Exec", (arg + " %u").c_str());
  g_key_file_set_string(entry.kf, entryGroup, "Terminal", "false");
  // NoDisplay keeps the entry out of application menus while it still handles the scheme.
  g_key_file_set_string(entry.kf, entryGroup, "NoDisplay", "true");
  g_key_file_set_string(entry.kf, entryGroup, "MimeType", (std::string(linkSchemeMIME) + ";").c_str());
  if (previous) g_key_file_set_string(entry.kf, entryGroup, previousDefaultKey, previous->c_str());
  // The entry is written before the default; if saving the default then fails, the entry stays,
  // but Registered reports false.
  if (auto err = saveKeyFile(entry, entryPath, 0644)) return err;

  // The same line `xdg-mime default` writes: "x-scheme-handler/varnelcore=<entry>".
  auto slash = mimeapps.rfind('/');
  // The path ends in "/mimeapps.list", so the part before its last '/' is the config directory,
  // created here if missing.
  if (auto err = mkdirs(mimeapps.substr(0, slash))) return err;
  // The whole value is replaced by our entry alone; any other handlers listed on that line are
  // dropped.
  g_key_file_set_string(defaults.kf, defaultsGroup, linkSchemeMIME, linkDesktopID);
  if (auto err = saveKeyFile(defaults, mimeapps, 0644)) return err;
  updateDesktopDatabase(apps);
  return {};
}

Error xdgLinkHandler::Unregister() {
  auto [apps, aerr] = applicationsDir();
  if (aerr) return aerr;
  auto [mimeapps, merr] = mimeappsPath();
  if (merr) return merr;
  std::string entryPath = apps + "/" + linkDesktopID;

  keyFile entry;
  bool hadEntry = false;
  std::optional<std::string> previous;
  // The remembered handler is read before anything changes; a missing or unreadable entry leaves
  // nothing to restore.
  if (!loadKeyFile(entry, entryPath, &hadEntry) && hadEntry) previous = getString(entry, entryGroup, previousDefaultKey);

  keyFile defaults;
  bool hadDefaults = false;
  if (auto err = loadKeyFile(defaults, mimeapps, &hadDefaults)) return err;
  // Without a mimeapps.list there is no default to undo, and only the entry file is removed.
  if (hadDefaults) {
    bool changed = false;
    if (auto cur = getString(defaults, defaultsGroup, linkSchemeMIME)) {
      auto items = splitList(*cur);
      // The default line has three cases: ours first (restored or removed), ours later in the list
      // (dropped from it), or not there (left untouched).
      if (!items.empty() && items.front() == linkDesktopID) {
        // Ours is the default: the earlier handler comes back, or the line goes.
        if (previous && !previous->empty()) {
          g_key_file_set_string(defaults.kf, defaultsGroup, linkSchemeMIME, previous->c_str());
        } else {
          g_key_file_remove_key(defaults.kf, defaultsGroup, linkSchemeMIME, nullptr);
        }
        changed = true;
      } else if (std::find(items.begin(), items.end(), linkDesktopID) != items.end()) {
        items.erase(std::remove(items.begin(), items.end(), std::string(linkDesktopID)), items.end());
        g_key_file_set_string(defaults.kf, defaultsGroup, linkSchemeMIME, joinList(items).c_str());
        changed = true;
      }
    }
    // Added Associations are cleaned the same way, with the key removed when ours was its only
    // item.
    if (auto added = getString(defaults, addedGroup, linkSchemeMIME)) {
      auto items = splitList(*added);
      if (std::find(items.begin(), items.end(), linkDesktopID) != items.end()) {
        items.erase(std::remove(items.begin(), items.end(), std::string(linkDesktopID)), items.end());
        if (items.empty()) {
          g_key_file_remove_key(defaults.kf, addedGroup, linkSchemeMIME, nullptr);
        } else {
          g_key_file_set_string(defaults.kf, addedGroup, linkSchemeMIME, joinList(items).c_str());
        }
        changed = true;
      }
    }
    // The file is rewritten only when something changed, so a mimeapps.list without our entry
    // keeps its bytes.
    if (changed) {
      if (auto err = saveKeyFile(defaults, mimeapps, 0644)) return err;
    }
  }
  // A missing entry counts as removed; the entry is deleted even when the defaults held nothing of
  // ours.
  if (::unlink(entryPath.c_str()) != 0 && errno != ENOENT) {
    return newError(fmt::format("cannot remove {}: {}", entryPath, std::strerror(errno)));
  }
  updateDesktopDatabase(apps);
  return {};
}

}  // namespace vc::gui
