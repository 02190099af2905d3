// A private desktop session for the tests of the Linux desktop layer: a temporary home with
// its own XDG folders, and a D-Bus session bus of its own (dbus-daemon) on which GSettings
// uses dconf (its service is started by that bus). The real user's settings are never seen.
//
// GLib reads these variables once per process, so the session is set up before the first
// test (a global test environment) and shared by every test of the executable.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vctest {

// Runs a program (no shell) and returns its standard output; the exit status in *status.
inline std::string runTool(const std::vector<std::string>& argv, int* status = nullptr) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0 || poll(&p, 1, left) <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (status) *status = st;
  return out;
}

inline bool haveTool(const std::string& name) {
  int st = 0;
  runTool({"sh", "-c", "command -v \"$0\" >/dev/null", name}, &st);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

class desktopSession : public ::testing::Environment {
 public:
  static desktopSession*& current() {
    static desktopSession* s = nullptr;
    return s;
  }
  static const std::string& root() { return current()->root_; }

  void SetUp() override {
    current() = this;
    for (const char* tool : {"dbus-daemon", "gsettings", "dconf", "xdg-mime"}) {
      ASSERT_TRUE(haveTool(tool)) << tool << " is needed for these tests (packages dbus-daemon, libglib2.0-bin, dconf-cli, xdg-utils)";
    }
    char tmpl[] = "/tmp/vc-desktop-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    for (const char* d : {"home", "config", "data", "cache", "runtime"}) {
      std::filesystem::create_directories(root_ + "/" + d);
    }
    chmod((root_ + "/runtime").c_str(), 0700);
    setenv("HOME", (root_ + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root_ + "/cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root_ + "/runtime").c_str(), 1);
    setenv("XDG_DATA_DIRS", "/usr/local/share:/usr/share", 1);
    setenv("XDG_CONFIG_DIRS", (root_ + "/etc-xdg").c_str(), 1);
    setenv("GSETTINGS_BACKEND", "dconf", 1);
    // No desktop named: xdg-utils take their generic path (xdg-mime, desktop entries).
    for (const char* v : {"XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                          "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID", "DCONF_PROFILE", "GSETTINGS_SCHEMA_DIR",
                          "BROWSER", "DBUS_SESSION_BUS_ADDRESS"}) {
      unsetenv(v);
    }
    startBus();
  }

  void TearDown() override {
    if (bus_ > 0) {
      kill(bus_, SIGTERM);
      int st;
      waitpid(bus_, &st, 0);
      bus_ = 0;
    }
    // dconf-service leaves with its bus; give it a moment before the folder goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

 private:
  void startBus() {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    bus_ = fork();
    if (bus_ == 0) {
      dup2(fds[1], 1);
      execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string line;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[512];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, size_t(n));
    }
    close(fds[0]);
    ASSERT_NE(line.find('\n'), std::string::npos) << "dbus-daemon printed no address";
    line.resize(line.find('\n'));
    setenv("DBUS_SESSION_BUS_ADDRESS", line.c_str(), 1);
    // The process's shared bus connection (dconf uses it) must survive the end of the bus at
    // tear-down; by default GLib ends the process when it closes.
    // GLib holds the shared connection only weakly: it is kept here for the whole run.
    shared_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(shared_, nullptr);
    g_dbus_connection_set_exit_on_close(shared_, FALSE);
  }

  std::string root_;
  pid_t bus_ = 0;
  GDBusConnection* shared_ = nullptr;
};

inline std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

}  // namespace vctest
