// openURL on Linux: xdg-open started detached with the URL as one argument, not waited for.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "clientgui/platform.h"
#include "tests/desktop-linux/session.h"

namespace vc::gui {
namespace {

namespace fs = std::filesystem;
using vctest::readFile;
using vctest::writeFile;

class OpenURLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vc-open-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    oldPath = std::getenv("PATH");
    for (const char* v : {"XDG_CURRENT_DESKTOP", "DISPLAY", "WAYLAND_DISPLAY", "BROWSER", "KDE_FULL_SESSION",
                          "GNOME_DESKTOP_SESSION_ID", "DESKTOP_SESSION", "DBUS_SESSION_BUS_ADDRESS"}) {
      unsetenv(v);
    }
  }
  void TearDown() override {
    setenv("PATH", oldPath.c_str(), 1);
    unsetenv("BROWSER");
    fs::remove_all(dir);
  }
  // A program that writes its arguments, one per line in brackets, its parent and its session.
  std::string recorder(const std::string& name, const std::string& out) {
    std::string path = dir + "/" + name;
    writeFile(path, "#!/bin/sh\n{ for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; "
                    "echo \"ppid=$(ps -o ppid= -p $$ | tr -d ' ')\"; echo \"sid=$(ps -o sid= -p $$ | tr -d ' ')\"; "
                    "} > '" + out + ".tmp'; mv '" + out + ".tmp' '" + out + "'\n");
    chmod(path.c_str(), 0755);
    return path;
  }
  std::string waitFile(const std::string& path) {
    for (int i = 0; i < 400; i++) {
      if (fs::exists(path)) return readFile(path);
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return "";
  }
  std::string dir, oldPath;
};

const std::string awkwardURL = "http://127.0.0.1:4321/?a=1&b=$(touch /tmp/x)`id`;c='d' \"e\"";

TEST_F(OpenURLTest, StartsXdgOpenDetachedWithTheURLAsOneArgument) {
  std::string out = dir + "/args";
  recorder("xdg-open", out);
  setenv("PATH", (dir + ":" + oldPath).c_str(), 1);
  auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(openURL(awkwardURL));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  std::string got = waitFile(out);
  EXPECT_EQ(got.substr(0, got.find("ppid=")), "[" + awkwardURL + "]\n");
  // Its own session, and not our child: nothing for us to reap.
  EXPECT_EQ(got.find("ppid=" + std::to_string(getpid()) + "\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("sid=" + std::to_string(getsid(0)) + "\n"), std::string::npos) << got;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "a child was left to reap";
}

// The real xdg-open on a system with no desktop named and no display hands the URL to $BROWSER.
TEST_F(OpenURLTest, RealXdgOpenReachesTheBrowser) {
  ASSERT_TRUE(vctest::haveTool("xdg-open"));
  std::string out = dir + "/browser-args";
  setenv("BROWSER", recorder("browser", out).c_str(), 1);
  const std::string url = "http://127.0.0.1:4321/?token=a b&x=$(id)";
  ASSERT_FALSE(openURL(url));
  std::string got = waitFile(out);
  EXPECT_EQ(got.substr(0, got.find("ppid=")), "[" + url + "]\n");
}

TEST_F(OpenURLTest, MissingOpenerIsAnError) {
  setenv("PATH", dir.c_str(), 1);
  Error err = openURL("http://127.0.0.1:1/");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("cannot start xdg-open: ", 0), 0u) << err.message();
}

}  // namespace
}  // namespace vc::gui
