// The GNOME system proxy controller against real GSettings: dconf on a private session bus,
// checked from outside with the gsettings tool.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "clientgui/proxy_linux.h"
#include "tests/e2e/proc.h"
#include "tests/desktop-linux/session.h"

namespace vc::gui {
namespace {

using vctest::desktopSession;
using vctest::runTool;

// The session is registered as a global environment during static initialisation. Its SetUp
// therefore runs before any test, setting the home, XDG folders and bus address that gsettings,
// dconf and the controller all read.
auto* const session = ::testing::AddGlobalTestEnvironment(new desktopSession);

// This is the root schema. The http, https and socks groups are its children, named by appending a
// dot and the child name, e.g. "org.gnome.system.proxy.https".
const std::string schema = "org.gnome.system.proxy";

// Sets one key through the gsettings tool, the way another desktop program would write it. An
// empty child means the root schema. Values are GVariant text, so strings carry their own quotes
// ("'manual'") while ports are bare numbers.
void gset(const std::string& child, const std::string& key, const std::string& value) {
  int st = 0;
  std::string s = child.empty() ? schema : schema + "." + child;
  runTool({"gsettings", "set", s, key, value}, &st);
  ASSERT_EQ(st, 0) << "gsettings set " << s << " " << key << " " << value;
}

// Reads a key back as GVariant text such as "'manual'" or "27777". Trailing newlines are stripped
// so the result compares directly with a literal. The exit status is not read, so a failed read
// shows up as a mismatch.
std::string gget(const std::string& child, const std::string& key) {
  std::string out = runTool({"gsettings", "get", child.empty() ? schema : schema + "." + child, key});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Every value of the schema and its children, as the desktop sees them.
std::string snapshot() { return runTool({"gsettings", "list-recursively", schema}); }

class GnomeProxyTest : public ::testing::Test {
 protected:
  // Resetting the whole dconf folder returns every key of the schema to its default, so no test
  // sees values left by another. The backup lives in a folder named after the test, so the
  // empty-folder check at the end of a test counts only that test's files.
  void SetUp() override {
    // Every key of the schema and its children lives under this dconf path.
    int st = 0;
    runTool({"dconf", "reset", "-f", "/system/proxy/"}, &st);
    ASSERT_EQ(st, 0);
    dir = desktopSession::root() + "/data-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(dir);
    backup = dir + "/proxy-backup.json";
  }
  // A user's own, unusual setting: every managed value away from its default.
  void setForeign() {
    // autoconfig-url is set separately because the settings aggregate below carries only the mode,
    // three endpoints and the bypass list. The tests expect Enable to leave it alone.
    gset("", "autoconfig-url", "'http://wpad.example/wpad.dat'");
    gnomeProxySettings foreign{"auto",
                               {"proxy.corp.example", 3128},
                               {"secure.corp.example", 8443},
                               {"", 1080},
                               {"*.corp.example", "10.0.0.0/8"}};
    // write returns an error value that tests false on success. The https read-back then confirms
    // the value really reached dconf before any snapshot is taken.
    ASSERT_FALSE(gnomeProxy(backup).write(foreign));
    ASSERT_EQ(gget("https", "host"), "'secure.corp.example'");
  }
  std::string dir, backup;
};

TEST_F(GnomeProxyTest, AvailableWithDconfAndTheSchema) { EXPECT_TRUE(gnomeProxy::available()); }

// The recursive listing taken before any change must match, text for text, the listing after two
// Enables and one Disable.
TEST_F(GnomeProxyTest, EnableTwiceThenDisableRestoresEveryValue) {
  setForeign();
  std::string before = snapshot();
  gnomeProxy p(backup);

  ASSERT_FALSE(p.Enable("127.0.0.1:27777"));
  EXPECT_EQ(gget("", "mode"), "'manual'");
  for (const char* c : {"http", "https", "socks"}) {
    EXPECT_EQ(gget(c, "host"), "'127.0.0.1'") << c;
    EXPECT_EQ(gget(c, "port"), "27777") << c;
  }
  // A bypass list that is not empty is kept as the user had it, and autoconfig-url is not one of
  // the values Enable touches.
  EXPECT_EQ(gget("", "ignore-hosts"), "['*.corp.example', '10.0.0.0/8']");
  EXPECT_EQ(gget("", "autoconfig-url"), "'http://wpad.example/wpad.dat'");

  // The backup is flat JSON, with separate host and port keys for each protocol. It holds
  // setForeign's values exactly, including the empty socks host with port 1080.
  auto saved = nlohmann::json::parse(vctest::readFile(backup));
  EXPECT_EQ(saved, nlohmann::json::parse(R"({"mode":"auto","http_host":"proxy.corp.example","http_port":3128,
      "https_host":"secure.corp.example","https_port":8443,"socks_host":"","socks_port":1080,
      "ignore_hosts":["*.corp.example","10.0.0.0/8"]})"));
  // Masking with perms::all keeps only the permission bits. Only owner read and write may remain,
  // i.e. 0600.
  EXPECT_EQ((std::filesystem::status(backup).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Going by the helper's print order, the fields are supported, enabled, mine and leftover, then
  // the address asked about and a detail text.
  auto [st, err] = p.Status("127.0.0.1:27777");
  ASSERT_FALSE(err);
  EXPECT_EQ(st, (proxyStatus{true, true, true, false, "127.0.0.1:27777", ""}));

  // Onto another address: the backup still holds the setting from before the first change.
  ASSERT_FALSE(p.Enable("[::1]:28888"));
  EXPECT_EQ(gget("socks", "host"), "'::1'");
  EXPECT_EQ(nlohmann::json::parse(vctest::readFile(backup)), saved);
  // Asked about the first address while the proxy points elsewhere and a backup exists, the result
  // is "mine" and "leftover" but not enabled. The detail lists all three current endpoints, with
  // the IPv6 host back in brackets.
  auto [old, oerr] = p.Status("127.0.0.1:27777");
  EXPECT_EQ(old, (proxyStatus{true, false, true, true, "127.0.0.1:27777",
                              "another proxy is set: http=[::1]:28888;https=[::1]:28888;socks=[::1]:28888"}));

  // Disable restores from the backup, then deletes it, and must leave no other file in the test's
  // folder.
  ASSERT_FALSE(p.Disable());
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(std::filesystem::exists(backup));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 0) << "temporary files left";
}

TEST_F(GnomeProxyTest, EmptyBypassListGetsTheLocalNetworks) {
  // "@as []" gives the empty array a type, which an empty GVariant array literal lacks. Enable
  // must then fill in the three local entries, and Disable must put the empty list back.
  gset("", "ignore-hosts", "@as []");
  std::string before = snapshot();
  gnomeProxy p(backup);
  ASSERT_FALSE(p.Enable("127.0.0.1:27777"));
  EXPECT_EQ(gget("", "ignore-hosts"), "['localhost', '127.0.0.0/8', '::1']");
  ASSERT_FALSE(p.Disable());
  EXPECT_EQ(gget("", "ignore-hosts"), "@as []");
  EXPECT_EQ(snapshot(), before);
}

// Each case sets the mode and one endpoint for all three protocols, then creates or removes the
// backup, and compares the whole status.
TEST_F(GnomeProxyTest, StatusTable) {
  struct Case {
    const char* name;
    std::string mode, host;
    int port;
    bool withBackup;
    std::string ask;
    proxyStatus want;
  };
  const std::string userProxy = "http=192.168.1.1:8080;https=192.168.1.1:8080;socks=192.168.1.1:8080";
  // The cases pin down several rules. Hosts compare without case, and ports compare as whole
  // numbers, so 2777 never matches 27777. A backup with the proxy off, or pointing elsewhere, is a
  // leftover. An empty ask matches nothing. Automatic mode is not reported as another proxy.
  std::vector<Case> cases = {
      {"user proxy, no backup", "manual", "192.168.1.1", 8080, false, "127.0.0.1:27777",
       {true, false, false, false, "127.0.0.1:27777", "another proxy is set: " + userProxy}},
      {"ours, backup", "manual", "127.0.0.1", 27777, true, "127.0.0.1:27777",
       {true, true, true, false, "127.0.0.1:27777", ""}},
      {"host in another case", "manual", "LOCALHOST", 27777, false, "localhost:27777",
       {true, true, false, false, "localhost:27777", ""}},
      {"port is a number, not a prefix", "manual", "127.0.0.1", 27777, false, "127.0.0.1:2777",
       {true, false, false, false, "127.0.0.1:2777",
        "another proxy is set: http=127.0.0.1:27777;https=127.0.0.1:27777;socks=127.0.0.1:27777"}},
      {"leftover: backup, proxy off", "none", "127.0.0.1", 27777, true, "127.0.0.1:27777",
       {true, false, true, true, "127.0.0.1:27777", ""}},
      {"leftover: backup, other address", "manual", "127.0.0.1", 27777, true, "127.0.0.1:30000",
       {true, false, true, true, "127.0.0.1:30000",
        "another proxy is set: http=127.0.0.1:27777;https=127.0.0.1:27777;socks=127.0.0.1:27777"}},
      {"no address asked", "manual", "127.0.0.1", 27777, false, "",
       {true, false, false, false, "",
        "another proxy is set: http=127.0.0.1:27777;https=127.0.0.1:27777;socks=127.0.0.1:27777"}},
      {"automatic configuration", "auto", "192.168.1.1", 8080, false, "127.0.0.1:27777",
       {true, false, false, false, "127.0.0.1:27777", ""}},
  };
  gnomeProxy p(backup);
  // The current setting is read once and copied for each case, so only the mode and endpoints vary
  // and other keys keep their values.
  auto [base, berr] = p.read();
  ASSERT_FALSE(berr);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    gnomeProxySettings s = base;
    s.mode = c.mode;
    s.http = s.https = s.socks = proxyEndpoint{c.host, c.port};
    ASSERT_FALSE(p.write(s));
    // An earlier case may have left a backup, so it is removed every time and each case controls
    // whether one exists.
    std::filesystem::remove(backup);
    // This backup records an all-off setting in the valid shape; here it serves to mark that a
    // backup is present.
    if (c.withBackup) vctest::writeFile(backup, R"({"mode":"none","http_host":"","http_port":0,"https_host":"",
        "https_port":0,"socks_host":"","socks_port":0,"ignore_hosts":[]})");
    auto [st, err] = p.Status(c.ask);
    ASSERT_FALSE(err);
    EXPECT_EQ(st, c.want) << st.detail;
  }
}

TEST_F(GnomeProxyTest, DisableWithoutBackupSwitchesOffOnlyOurLeftover) {
  gnomeProxy p(backup);
  // Left on the links' default port by a run that died: switched off, addresses kept.
  gset("", "mode", "'manual'");
  // Only the http endpoint is set; https and socks stay at their reset defaults, and that is still
  // enough for the setting to count as the leftover.
  gset("http", "host", "'127.0.0.1'");
  gset("http", "port", "27777");
  ASSERT_FALSE(p.Disable());
  EXPECT_EQ(gget("", "mode"), "'none'");
  EXPECT_EQ(gget("http", "host"), "'127.0.0.1'");
  EXPECT_EQ(gget("http", "port"), "27777");

  // The user's own proxy stays as it is.
  gset("", "mode", "'manual'");
  gset("http", "host", "'192.168.1.1'");
  gset("http", "port", "8080");
  std::string before = snapshot();
  ASSERT_FALSE(p.Disable());
  EXPECT_EQ(snapshot(), before);
}

// The backup here is not valid JSON. Status still reports the proxy as enabled and mine. Disable
// switches the mode off and deletes the file instead of restoring from it.
TEST_F(GnomeProxyTest, BrokenBackupIsDroppedAfterTheLeftoverIsOff) {
  vctest::writeFile(backup, "{\"mode\": ");
  gset("", "mode", "'manual'");
  gset("socks", "host", "'127.0.0.1'");
  gset("socks", "port", "27777");
  gnomeProxy p(backup);
  auto [st, err] = p.Status("127.0.0.1:27777");
  EXPECT_TRUE(st.enabled && st.mine);
  ASSERT_FALSE(p.Disable());
  EXPECT_EQ(gget("", "mode"), "'none'");
  EXPECT_FALSE(std::filesystem::exists(backup));
  // The next switch-on saves the real setting again.
  ASSERT_FALSE(p.Enable("127.0.0.1:27777"));
  // After SetUp's reset and the Disable above, the mode is none, and that is what the fresh backup
  // must record.
  EXPECT_EQ(nlohmann::json::parse(vctest::readFile(backup))["mode"], "none");
  ASSERT_FALSE(p.Disable());
}

// Each malformed address is refused with a message quoting it, and neither dconf nor the backup
// file may change. The bad inputs are: no port, port 0, port 65536, IPv6 without brackets,
// brackets without a port, a non-digit port, and an empty host.
TEST_F(GnomeProxyTest, BadAddressesAreRefusedBeforeAnythingChanges) {
  std::string before = snapshot();
  gnomeProxy p(backup);
  EXPECT_EQ(p.Enable("").message(), "no local proxy address");
  for (std::string bad : {"127.0.0.1", "127.0.0.1:0", "127.0.0.1:65536", "::1:27777", "[::1]", "host:12x", ":27777"}) {
    EXPECT_EQ(p.Enable(bad).message(), "the local proxy address is not host:port: " + bad);
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(std::filesystem::exists(backup));
}

// Four threads share one controller, each enabling its own port from 27777 to 27780. A thread
// disables on rounds where i + t is odd, and every round also calls Status. No call may fail. A
// final Disable must bring back the user's setting exactly, so no interleaving may leave a proxied
// setting in the backup.
TEST_F(GnomeProxyTest, ConcurrentSwitchesEndInTheUsersSetting) {
  setForeign();
  std::string before = snapshot();
  gnomeProxy p(backup);
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 5; i++) {
        if (p.Enable("127.0.0.1:" + std::to_string(27777 + t))) failures++;
        if ((i + t) % 2 && p.Disable()) failures++;
        p.Status("127.0.0.1:27777");
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures, 0);
  ASSERT_FALSE(p.Disable());
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(std::filesystem::exists(backup));
}

// The helper runs as a separate executable, so a SIGKILL can end a run with no cleanup at all. Its
// path comes from the build folder named in VC_BUILD_DIR.
std::string helperPath() { return std::string(std::getenv("VC_BUILD_DIR")) + "/tests/desktop-linux/desktop_linux_proxy_helper"; }

// The child enables the proxy and is killed before it can disable. That leaves the proxy on and
// the backup on disk. A new controller in this process must then treat the setting as ours and
// restore the user's values.
TEST_F(GnomeProxyTest, CrashedRunIsRestoredByTheNextDisable) {
  setForeign();
  std::string before = snapshot();
  {
    vctest::Child child({helperPath(), "enable", backup, "127.0.0.1:27777"});
    ASSERT_TRUE(child.waitFor("enabled", std::chrono::seconds(20))) << child.dump();
    child.kill(SIGKILL);
    child.wait();
  }
  EXPECT_EQ(gget("", "mode"), "'manual'");
  EXPECT_EQ(gget("https", "host"), "'127.0.0.1'");
  ASSERT_TRUE(std::filesystem::exists(backup));

  gnomeProxy p(backup);
  auto [st, err] = p.Status("127.0.0.1:27777");
  EXPECT_EQ(st, (proxyStatus{true, true, true, false, "127.0.0.1:27777", ""}));
  ASSERT_FALSE(p.Disable());
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(std::filesystem::exists(backup));
}

// Each case runs the helper under env, so the changed variables reach only that child and not this
// process. Without the schema, or with the memory backend that stores nothing beyond the process,
// both Status and Enable must answer proxyUnsupportedText, and no backup may appear.
TEST_F(GnomeProxyTest, UnsupportedWithoutTheSchemaOrWithoutAStoringBackend) {
  // A desktop without the schema: an empty schema folder and no system data folders.
  std::string empty = dir + "/no-schemas";
  std::filesystem::create_directories(empty);
  struct Case {
    const char* name;
    std::vector<std::string> env;
  };
  std::vector<Case> cases = {
      {"no schema", {"XDG_DATA_DIRS=" + empty, "GSETTINGS_SCHEMA_DIR=" + empty}},
      {"memory backend", {"GSETTINGS_BACKEND=memory"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {"env"};
    argv.insert(argv.end(), c.env.begin(), c.env.end());
    argv.insert(argv.end(), {helperPath(), "status", backup, "127.0.0.1:27777"});
    std::string out = runTool(argv);
    // The helper prints the status and the Enable result on separate lines, so each expected line
    // is searched for rather than compared with the whole output.
    EXPECT_NE(out.find("supported=0 enabled=0 mine=0 leftover=0 detail=" + std::string(proxyUnsupportedText)),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("enable=" + std::string(proxyUnsupportedText)), std::string::npos) << out;
  }
  EXPECT_FALSE(std::filesystem::exists(backup));
}

}  // namespace
}  // namespace vc::gui
