// The varnelcore:// desktop entry and default handler, checked with the desktop's own tools:
// xdg-mime reads the default, gio open launches the entry.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "clientgui/linkhandler_linux.h"
#include "tests/desktop-linux/session.h"

namespace vc::gui {
namespace {

namespace fs = std::filesystem;
using vctest::desktopSession;
using vctest::readFile;
using vctest::runTool;
using vctest::writeFile;

// A global gtest environment, added once for the test binary and set up before any test runs.
auto* const session = ::testing::AddGlobalTestEnvironment(new desktopSession);

// Strips the trailing newlines from xdg-mime's answer so it can be compared with a desktop ID;
// when there is no default, the result is an empty string.
std::string queryDefault() {
  std::string out = runTool({"xdg-mime", "query", "default", "x-scheme-handler/varnelcore"});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class XdgLinkHandlerTest : public ::testing::Test {
 protected:
  // Each test starts with no mimeapps lists and no applications folder, so there is no earlier
  // default. XDG_CURRENT_DESKTOP is unset, so no desktop-specific list comes into play.
  void SetUp() override {
    config = std::getenv("XDG_CONFIG_HOME");
    apps = std::string(std::getenv("XDG_DATA_HOME")) + "/applications";
    fs::remove(config + "/mimeapps.list");
    fs::remove(config + "/gnome-mimeapps.list");
    fs::remove_all(apps);
    unsetenv("XDG_CURRENT_DESKTOP");
  }
  void TearDown() override { unsetenv("XDG_CURRENT_DESKTOP"); }
  std::string entryPath() const { return apps + "/" + linkDesktopID; }
  // Another installed handler of the scheme (xdg-mime names only handlers that are installed).
  void installOther(const std::string& id) {
    // Exec=/bin/true %u gives a valid launcher that ignores the link it is given.
    writeFile(apps + "/" + id, "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %u\n"
                               "MimeType=x-scheme-handler/varnelcore;\n");
  }
  std::string config, apps;
};

// Register writes a desktop entry whose Exec is the running test binary, and sets the default in
// mimeapps.list. With no earlier handler, no previous-default key is written, and Unregister
// leaves no default. A second Register, and an Unregister with nothing registered, both return no
// error.
TEST_F(XdgLinkHandlerTest, RegisterIsSeenByXdgMimeAndUnregisterRemovesIt) {
  xdgLinkHandler h;
  EXPECT_TRUE(h.Supported());
  EXPECT_EQ(h.Registered(), (std::pair<bool, Error>{false, {}}));
  ASSERT_FALSE(h.Register());
  EXPECT_EQ(queryDefault(), linkDesktopID);
  EXPECT_TRUE(h.Registered().first);

  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string entry = readFile(entryPath());
  EXPECT_NE(entry.find("Exec=" + self + " %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/varnelcore;\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("Type=Application\n"), std::string::npos) << entry;
  EXPECT_EQ(entry.find(previousDefaultKey), std::string::npos) << "there was no earlier handler";
  EXPECT_NE(readFile(config + "/mimeapps.list").find("x-scheme-handler/varnelcore=tolvar-gui-link.desktop\n"),
            std::string::npos);

  ASSERT_FALSE(h.Register());  // again: nothing changes
  EXPECT_TRUE(h.Registered().first);

  ASSERT_FALSE(h.Unregister());
  EXPECT_EQ(queryDefault(), "");
  EXPECT_FALSE(fs::exists(entryPath()));
  EXPECT_FALSE(h.Registered().first);
  ASSERT_FALSE(h.Unregister());  // nothing registered: still fine
}

// With another handler as the default, Register stores it under previousDefaultKey in the entry,
// and a second Register keeps that value. Unregister writes that handler back while the comments,
// other sections and other types in the file survive.
TEST_F(XdgLinkHandlerTest, UnregisterBringsBackThePreviousDefaultAndKeepsTheRestOfTheFile) {
  const std::string before =
      "# the user's own choices\n"
      "[Default Applications]\n"
      "text/html=firefox.desktop\n"
      "x-scheme-handler/varnelcore=other-client.desktop\n"
      "\n"
      "[Added Associations]\n"
      "image/png=viewer.desktop;\n";
  writeFile(config + "/mimeapps.list", before);
  installOther("other-client.desktop");
  ASSERT_EQ(queryDefault(), "other-client.desktop");

  xdgLinkHandler h;
  ASSERT_FALSE(h.Register());
  EXPECT_EQ(queryDefault(), linkDesktopID);
  ASSERT_FALSE(h.Register());  // a second registration keeps the first one's memory
  EXPECT_NE(readFile(entryPath()).find(std::string(previousDefaultKey) + "=other-client.desktop"), std::string::npos);
  std::string during = readFile(config + "/mimeapps.list");
  EXPECT_NE(during.find("text/html=firefox.desktop"), std::string::npos);
  EXPECT_NE(during.find("image/png=viewer.desktop;"), std::string::npos);
  EXPECT_NE(during.find("# the user's own choices"), std::string::npos);

  ASSERT_FALSE(h.Unregister());
  EXPECT_EQ(queryDefault(), "other-client.desktop");
  std::string after = readFile(config + "/mimeapps.list");
  for (const char* line : {"# the user's own choices", "text/html=firefox.desktop",
                           "x-scheme-handler/varnelcore=other-client.desktop", "image/png=viewer.desktop;"}) {
    EXPECT_NE(after.find(line), std::string::npos) << line << "\n" << after;
  }
}

// Registered depends on the program path: for the same desktop ID, the handler built for another
// path reports false, and each registration displaces the other. A default changed with xdg-mime
// also makes it false, and Unregister then leaves that choice in place. Once XDG_CURRENT_DESKTOP
// names GNOME, gnome-mimeapps.list is consulted before the common list.
TEST_F(XdgLinkHandlerTest, RegisteredOnlyForThisProgramAsTheDefault) {
  std::string other = desktopSession::root() + "/elsewhere/tolvar-gui";
  xdgLinkHandler moved(other);
  xdgLinkHandler self;
  ASSERT_FALSE(moved.Register());
  EXPECT_TRUE(moved.Registered().first);
  EXPECT_FALSE(self.Registered().first) << "another copy of the program is registered";
  ASSERT_FALSE(self.Register());
  EXPECT_TRUE(self.Registered().first);
  EXPECT_FALSE(moved.Registered().first);

  // The user picks another handler with the desktop's tool: no longer ours, and leaving keeps it.
  installOther("other-client.desktop");
  int st = 0;
  runTool({"xdg-mime", "default", "other-client.desktop", "x-scheme-handler/varnelcore"}, &st);
  ASSERT_EQ(st, 0);
  EXPECT_FALSE(self.Registered().first);
  ASSERT_FALSE(self.Unregister());
  EXPECT_EQ(queryDefault(), "other-client.desktop");

  // A desktop's own list comes before the common one.
  ASSERT_FALSE(self.Register());
  writeFile(config + "/gnome-mimeapps.list", "[Default Applications]\nx-scheme-handler/varnelcore=gnome-client.desktop\n");
  EXPECT_TRUE(self.Registered().first);
  setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);
  EXPECT_FALSE(self.Registered().first);
}

// A path is quoted only when it holds a space, a quote or a parenthesis. Inside the quotes, $,
// backquote, double quote and backslash each get a backslash. % is doubled even without quotes. A
// newline or an empty path is an error.
TEST_F(XdgLinkHandlerTest, ExecArgumentQuoting) {
  struct Case {
    std::string path, want;
  };
  std::vector<Case> cases = {
      {"/usr/bin/tolvar-gui", "/usr/bin/tolvar-gui"},
      {"/opt/Varnel Core/tolvar-gui", "\"/opt/Varnel Core/tolvar-gui\""},
      {"/opt/a$b/`c`/\"d\"/e\\f", "\"/opt/a\\$b/\\`c\\`/\\\"d\\\"/e\\\\f\""},
      {"/opt/100%/tolvar-gui", "/opt/100%%/tolvar-gui"},
      {"/opt/it's (new)/x", "\"/opt/it's (new)/x\""},
  };
  for (auto& c : cases) {
    auto [got, err] = desktopExecArgument(c.path);
    EXPECT_FALSE(err) << c.path;
    EXPECT_EQ(got, c.want) << c.path;
  }
  EXPECT_TRUE(desktopExecArgument("/opt/a\nb").second);
  EXPECT_TRUE(desktopExecArgument("").second);
}

// A program in a folder whose name needs every quoting rule is started by the desktop's own
// launcher with the link as one argument.
TEST_F(XdgLinkHandlerTest, GioOpenStartsTheEntryWithTheLinkAsOneArgument) {
  ASSERT_TRUE(vctest::haveTool("gio"));
  // The folder name holds a space, $, double quotes and backquotes, so every escape in the Exec
  // line is exercised.
  std::string dir = desktopSession::root() + "/Varnel Core $HOME \"q\" `x`";
  fs::create_directories(dir);
  std::string out = desktopSession::root() + "/args.txt";
  std::string program = dir + "/tolvar-gui";
  // The script writes each argument in brackets, one per line, so a link that is split or expanded
  // by a shell shows up in the file.
  writeFile(program, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '" + out + "'\n");
  chmod(program.c_str(), 0755);

  xdgLinkHandler h(program);
  ASSERT_FALSE(h.Register());
  EXPECT_TRUE(h.Registered().first);
  // The link holds %20, ';' and '$(id)', and it must reach the program unchanged as a single
  // argument.
  const std::string link = "varnelcore://connect?c=a%20b&h=x;y&t=$(id)";
  int st = 0;
  runTool({"gio", "open", link}, &st);
  ASSERT_EQ(st, 0);
  std::string got;
  // gio open can return before the program has written anything, so this polls up to 200 times 50
  // ms, which is 10 s, for a non-empty file.
  for (int i = 0; i < 200 && (got = readFile(out)).empty(); i++) usleep(50000);
  EXPECT_EQ(got, "[" + link + "]\n");
  ASSERT_FALSE(h.Unregister());
}

}  // namespace
}  // namespace vc::gui
