// The desktop client as a process on a private Linux desktop: a link opened with xdg-open
// reaches the running instance through the registered handler; -reset-proxy puts back the
// setting a crashed run left; the program's tray menu is read and clicked by a panel over D-Bus.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include <nlohmann/json.hpp>

#include "clientgui/link.h"
#include "clientgui/linkhandler_linux.h"
#include "tests/desktop-linux/session.h"
#include "tests/desktop-linux/sni_client.h"
#include "tests/e2e/proc.h"

namespace vc::gui {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace vctest;

auto* const session = ::testing::AddGlobalTestEnvironment(new desktopSession);

std::string guiBinary() { return vctest::buildDir() + "/clientgui/tolvar-gui"; }

int freePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

std::string snapshot() { return runTool({"gsettings", "list-recursively", "org.gnome.system.proxy"}); }

std::string gget(const std::string& schema, const std::string& key) {
  std::string out = runTool({"gsettings", "get", schema, key});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class DesktopProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"curl", "xdg-open", "xdg-mime"}) ASSERT_TRUE(haveTool(tool)) << tool;
    // The program's default data directory under the private home: the instance started by
    // xdg-open finds the running one there.
    data = std::string(std::getenv("XDG_CONFIG_HOME")) + "/VarnelCore";
    fs::remove_all(data);
    fs::remove(std::string(std::getenv("XDG_CONFIG_HOME")) + "/mimeapps.list");
    fs::remove_all(std::string(std::getenv("XDG_DATA_HOME")) + "/applications");
    runTool({"dconf", "reset", "-f", "/system/proxy/"});
  }
  void TearDown() override {
    gui.reset();
    sig.reset();
  }

  void startSignal() {
    token = "tok-" + std::to_string(std::random_device{}());
    std::string tokens = desktopSession::root() + "/tokens";
    writeFile(tokens, token + "\n");
    sig = std::make_unique<SignalServer>(std::vector<std::string>{"-tokens", tokens});
    ASSERT_NE(sig->port, 0) << sig->proc->dump();
  }

  std::string linkURL() {
    Link l{"laptop", "office", sig->url, "127.0.0.1:" + std::to_string(freePort()), "proxy", token, 2};
    return l.URL();
  }

  void startGui(std::vector<std::string> extra) {
    std::vector<std::string> argv = {guiBinary(), "-data", data, "-open=false", "-stun", "", "-ice-loopback-only"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    gui = std::make_unique<Child>(argv);
    auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      json rt = json::parse(readFile(data + "/runtime.json"), nullptr, false);
      if (rt.is_object() && rt.value("pid", 0) == gui->pid()) {
        addr = rt["addr"];
        apiToken = rt["token"];
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "tolvar-gui wrote no runtime record:\n" << gui->dump();
  }

  json api(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> argv = {"curl", "-s", "-m", "10", "-H", "X-Varnel-Token: " + apiToken};
    if (method == "POST") {
      argv.insert(argv.end(), {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body});
    }
    argv.push_back("http://" + addr + path);
    return json::parse(runTool(argv), nullptr, false);
  }

  json waitStatus(const std::function<bool(const json&)>& pred) {
    auto end = std::chrono::steady_clock::now() + 30s;
    json st;
    while (std::chrono::steady_clock::now() < end) {
      st = api("GET", "/api/status");
      if (st.is_object() && pred(st)) return st;
      std::this_thread::sleep_for(100ms);
    }
    return st;
  }

  std::string data, token, addr, apiToken;
  std::unique_ptr<SignalServer> sig;
  std::unique_ptr<Child> gui;
};

TEST_F(DesktopProcess, XdgOpenHandsTheLinkToTheRunningInstance) {
  startSignal();
  std::string before = snapshot();
  startGui({"-no-tray"});
  ASSERT_FALSE(addr.empty());

  // Registered from the page's switch, by the running program itself.
  json st = api("GET", "/api/status");
  ASSERT_TRUE(st.is_object()) << gui->dump();
  EXPECT_EQ(st["link_handler"]["supported"], true);
  EXPECT_EQ(st["link_handler"]["registered"], false);
  EXPECT_EQ(st["proxy"]["supported"], true);
  api("POST", "/api/linkhandler", R"({"on":true})");
  EXPECT_EQ(runTool({"xdg-mime", "query", "default", "x-scheme-handler/varnelcore"}), std::string(linkDesktopID) + "\n");
  st = waitStatus([](const json& s) { return s["link_handler"]["registered"] == true; });
  EXPECT_EQ(st["link_handler"]["registered"], true) << st.dump();
  EXPECT_FALSE(st.contains("link"));

  // No desktop named, as on a bare window manager: xdg-open takes the scheme's default handler
  // from mimeapps.list and runs its desktop entry. It only does so when it sees a display; none
  // is used on this path.
  std::string url = linkURL();
  int status = 0;
  runTool({"env", "DISPLAY=:0", "xdg-open", url}, &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  st = waitStatus([](const json& s) { return s.contains("link") && s["running"] == true; });
  ASSERT_TRUE(st.contains("link")) << st.dump() << "\n" << gui->dump();
  EXPECT_EQ(st["link"]["client_id"], "laptop");
  EXPECT_EQ(st["link"]["host_id"], "office");
  EXPECT_EQ(st["running"], true);
  json profile = json::parse(readFile(data + "/profile.json"), nullptr, false);
  EXPECT_EQ(profile["link"]["token"], token) << "the running instance saved the link";
  // auto_proxy is on by default: the desktop's proxy points at the link's listener.
  st = waitStatus([](const json& s) { return s["proxy"]["enabled"] == true; });
  EXPECT_EQ(st["proxy"]["enabled"], true) << st.dump();
  EXPECT_EQ(gget("org.gnome.system.proxy", "mode"), "'manual'");

  // Switched off from the page: the previous default (none) comes back.
  api("POST", "/api/linkhandler", R"({"on":false})");
  EXPECT_EQ(runTool({"xdg-mime", "query", "default", "x-scheme-handler/varnelcore"}), "");

  // Quit restores the proxy.
  api("POST", "/api/quit", "{}");
  EXPECT_EQ(gui->wait(20s), 0) << gui->dump();
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(fs::exists(data + "/runtime.json"));
}

TEST_F(DesktopProcess, ResetProxyAfterACrashedRun) {
  runTool({"gsettings", "set", "org.gnome.system.proxy", "mode", "'manual'"});
  runTool({"gsettings", "set", "org.gnome.system.proxy.http", "host", "'proxy.corp.example'"});
  runTool({"gsettings", "set", "org.gnome.system.proxy.http", "port", "3128"});
  runTool({"gsettings", "set", "org.gnome.system.proxy", "ignore-hosts", "['*.corp.example']"});
  std::string before = snapshot();
  fs::create_directories(data);
  {
    Child crashing({vctest::buildDir() + "/tests/desktop-linux/desktop_linux_proxy_helper", "enable",
                    data + "/proxy-backup.json", "127.0.0.1:27777"});
    ASSERT_TRUE(crashing.waitFor("enabled", 20s)) << crashing.dump();
    crashing.kill(SIGKILL);
    crashing.wait();
  }
  EXPECT_EQ(gget("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");

  Child reset({guiBinary(), "-data", data, "-reset-proxy"});
  EXPECT_EQ(reset.wait(20s), 0) << reset.dump();
  EXPECT_TRUE(reset.waitFor("system proxy restored", 5s)) << reset.dump();
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(fs::exists(data + "/proxy-backup.json"));
}

TEST_F(DesktopProcess, TrayMenuOfTheProgram) {
  startSignal();
  std::string before = snapshot();
  testWatcher panel;
  panel.start();
  startGui({});
  ASSERT_FALSE(addr.empty());
  std::string service = panel.waitRegistration(1);
  ASSERT_FALSE(service.empty()) << gui->dump();
  GDBusConnection* c = panel.conn();

  std::vector<entry> items;
  ASSERT_TRUE(eventually([&] {
    items = layout(c, service);
    return items.size() == 7 && items[0].label == "Disconnected";
  })) << gui->dump();
  EXPECT_FALSE(items[0].enabled);
  EXPECT_EQ(items[1].label, "Open window");
  EXPECT_EQ(items[2].type, "separator");
  EXPECT_EQ(items[3].label, "Connect");
  EXPECT_EQ(items[4].label, "Use as system proxy");
  EXPECT_TRUE(items[4].visible) << "GSettings is there: the proxy item shows";
  EXPECT_EQ(items[4].toggleState, 0);
  EXPECT_EQ(items[6].label, "Quit");

  // A connect from the page: the proxy switched on with auto_proxy shows as the tick. (The
  // status line and the connect title show the state seen at the moment of each change, which
  // may still be the one from before the engine runs.)
  json r = api("POST", "/api/link", json{{"text", linkURL()}}.dump());
  api("POST", "/api/connect", "{}");
  EXPECT_TRUE(eventually([&] {
    items = layout(c, service);
    return items.size() == 7 && items[4].toggleState == 1;
  })) << gui->dump() << r.dump();
  ASSERT_EQ(waitStatus([](const json& s) { return s["running"] == true; })["running"], true);
  EXPECT_EQ(gget("org.gnome.system.proxy", "mode"), "'manual'");

  // The proxy box from the panel: off, and the desktop's setting is back.
  click(c, service, items[4].id);
  EXPECT_TRUE(eventually([&] { return layout(c, service)[4].toggleState == 0; }));
  EXPECT_EQ(snapshot(), before);

  // Disconnect from the panel.
  click(c, service, items[3].id);
  json st = waitStatus([](const json& s) { return s["running"] == false; });
  EXPECT_EQ(st["running"], false);
  EXPECT_TRUE(eventually([&] { return layout(c, service)[3].label == "Connect"; }));

  // Quit from the panel ends the program.
  click(c, service, items[6].id);
  EXPECT_EQ(gui->wait(20s), 0) << gui->dump();
  EXPECT_FALSE(fs::exists(data + "/runtime.json"));
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace vc::gui
