// The desktop client's manager, log ring, status document, local API (guard, routes, bodies),
// command line and tray menu logic, in process.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "clientgui/cli.h"
#include "clientgui/manager.h"
#include "clientgui/server.h"
#include "clientgui/tray.h"

namespace fs = std::filesystem;
using namespace vc;
using namespace vc::gui;
using ojson = nlohmann::ordered_json;

namespace {

// Reads a whole file as bytes; a file that cannot be opened yields an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// GoogleTest's ASSERT macros only work in functions returning void, so a failed mkdtemp aborts the
// whole run instead.
fs::path tempDir() {
  std::string tmpl = (fs::temp_directory_path() / "vc-gui-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// A port on 127.0.0.1 where nothing listens (bound, read, closed).
int freePort() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// A proxy controller that works, for the switch logic; it records its calls.
class recordingProxy : public proxyController {
 public:
  Error Disable() override {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back("disable");
    enabledAt.clear();
    return {};
  }
  Error Enable(const std::string& address) override {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back("enable " + address);
    enabledAt = address;
    return {};
  }
  std::pair<proxyStatus, Error> Status(const std::string& address) override {
    std::lock_guard<std::mutex> l(mu);
    proxyStatus s;
    s.supported = true;
    s.enabled = !enabledAt.empty() && enabledAt == address;
    s.address = address;
    return {s, {}};
  }
  // Returns a copy taken under the lock, so the test can inspect it while the manager keeps
  // calling.
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> l(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<std::string> calls;
  std::string enabledAt;
};

// A manager over a store in a fresh temporary directory and a ring of 800 lines. The settings
// start as auto_connect false and auto_proxy true, as the status document below shows. The proxy
// controller defaults to the unsupported one; tests that check the proxy switch pass a
// recordingProxy instead.
struct managerFixture {
  explicit managerFixture(std::shared_ptr<proxyController> p = std::make_shared<unsupportedProxy>())
      : dir(tempDir()), proxy(std::move(p)) {
    auto [s, err] = NewStore(dir.string());
    EXPECT_FALSE(err) << err.message();
    store = s;
    logs = std::make_shared<ringLog>(800);
    mgr = std::make_unique<Manager>(store, proxy, std::make_shared<unsupportedLinkHandler>(), logs,
                                     gui::Settings{false, true},
                                     engineOptions{std::vector<std::string>{}, true});
  }
  ~managerFixture() {
    // The manager is destroyed before its store directory is removed.
    mgr.reset();
    fs::remove_all(dir);
  }
  // Counts the held lines that contain part. Since(0) returns every line the ring still holds.
  size_t logCount(const std::string& part) {
    size_t n = 0;
    for (auto& e : logs->Since(0).first)
      if (e.text.find(part) != std::string::npos) n++;
    return n;
  }
  // A link whose signaling server is a closed port: the engine runs and keeps retrying.
  Link link(int listenPort, const std::string& mode = "proxy") {
    // The signaling URL points at sigPort, where nothing listens, and the token is the fixed
    // "secret-token" that the status and import tests look for.
    return Link{"laptop", "office", strf("http://127.0.0.1:%d", sigPort), strf("127.0.0.1:%d", listenPort), mode,
                "secret-token", 2};
  }
  fs::path dir;
  // Picked once per fixture, so every link of one test names the same closed signaling port.
  int sigPort = freePort();
  std::shared_ptr<proxyController> proxy;
  Store store;
  std::shared_ptr<ringLog> logs;
  std::unique_ptr<Manager> mgr;
};

// ---- log ring --------------------------------------------------------------------------------

TEST(RingLog, KeepsTheNewest800WithRisingNumbers) {
  ringLog r(800);
  for (int i = 1; i <= 801; i++) r.Printf("line %d", i);
  auto [all, seq] = r.Since(0);
  EXPECT_EQ(seq, 801u);
  ASSERT_EQ(all.size(), 800u);
  EXPECT_EQ(all.front().seq, 2u);
  EXPECT_EQ(all.front().text, "line 2");
  EXPECT_EQ(all.back().seq, 801u);
  for (size_t i = 1; i < all.size(); i++) ASSERT_EQ(all[i].seq, all[i - 1].seq + 1);
  // After the newest number, the list is empty but the current number is still returned.
  EXPECT_TRUE(r.Since(801).first.empty());
  EXPECT_EQ(r.Since(801).second, 801u);
  // Since(799) returns the lines numbered 800 and 801.
  auto tail = r.Since(799).first;
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0].seq, 800u);
  // Older than what is held, or far ahead: everything held, or nothing.
  EXPECT_EQ(r.Since(1).first.size(), 800u);
  EXPECT_TRUE(r.Since(100000).first.empty());
  // Printf writes at level "info".
  EXPECT_EQ(all.front().level, "info");
}

TEST(RingLog, FileLinesInTheirFormatAndOrder) {
  fs::path dir = tempDir();
  // The file is opened for appending, owner-only, and handed to the ring as its LogFile.
  int fd = ::open((dir / "gui.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  {
    // A ring of 3 holds fewer lines than are written, yet the file must receive all four.
    ringLog r(3, std::make_shared<LogFile>(fd));
    r.Printf("connect: %s", "a");
    r.Add("warn", "careful");
    // The ring lives on the stack, so the shared_ptr gets a deleter that does nothing; the
    // callback's engine line goes into the same ring and file.
    coreCallback cb(std::shared_ptr<ringLog>(&r, [](ringLog*) {}));
    cb.Log("[ERROR] engine line");
    r.Printf("two\nlines");
    EXPECT_EQ(r.Since(0).first.back().text, "two\nlines");  // the ring keeps the text
  }
  std::string text = readFile(dir / "gui.log");
  // Groups: the date and time, the level padded to five characters, then the text.
  std::regex line(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) (info |warn ) (.*))");
  std::vector<std::string> texts;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    texts.push_back(m[3]);
  }
  // The newline inside an entry is written to the file as a backslash and an n, so each entry
  // stays on one line.
  EXPECT_EQ(texts, (std::vector<std::string>{"connect: a", "careful", "[ERROR] engine line", "two\\nlines"}));
  fs::remove_all(dir);
}

TEST(RingLog, ConcurrentWritersGetDistinctNumbers) {
  // The capacity exceeds the 4 × 2000 = 8000 lines written, so nothing is dropped.
  ringLog r(100000);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&] {
      for (int i = 0; i < 2000; i++) r.Printf("x");
    });
  for (auto& t : ts) t.join();
  auto [all, seq] = r.Since(0);
  EXPECT_EQ(seq, 8000u);
  ASSERT_EQ(all.size(), 8000u);
  // Numbers must run 1 to 8000 without gaps or duplicates, in the order of the held lines.
  for (size_t i = 0; i < all.size(); i++) ASSERT_EQ(all[i].seq, i + 1);
}

// ---- status ----------------------------------------------------------------------------------

TEST(StatusDocument, EngineFiguresFromStats) {
  // Six connections in mixed states. The figures traced: sessions with Connected set number 3, one
  // of them also recovering; attempts 2+3+1+4+1+0 = 11; connects 1+2+0+0+1+0 = 4.
  vc::Stats s;
  s.Running = true;
  s.BytesIn = 1000;
  s.BytesOut = 2000;
  s.ActiveStreams = 3;
  s.StreamsTotal = 9;
  s.LiveSessions = 2;
  auto conn = [](std::string state, uint64_t attempts, uint64_t connects, std::optional<std::pair<bool, bool>> sess) {
    ConnectionStats c;
    c.State = std::move(state);
    c.Attempts = attempts;
    c.Connects = connects;
    if (sess) {
      c.Session = SessionStats{};
      c.Session->Connected = sess->first;
      c.Session->Recovering = sess->second;
    }
    return c;
  };
  s.Connections = {conn("connected", 2, 1, std::pair{true, false}), conn("recovering", 3, 2, std::pair{true, true}),
                   conn("connecting", 1, 0, std::pair{false, false}), conn("backoff", 4, 0, std::nullopt),
                   conn("connected", 1, 1, std::pair{true, false}), conn("", 0, 0, std::nullopt)};
  Status st;
  // A set since means a connect has happened, unlike the never case below.
  st.since = Time::now();
  fillEngineStatus(st, s, Time::now());
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.traffic.bytes_in, 1000u);
  EXPECT_EQ(st.traffic.bytes_out, 2000u);
  EXPECT_EQ(st.traffic.active_streams, 3);
  EXPECT_EQ(st.traffic.streams_total, 9u);
  // live comes from LiveSessions, not from counting the connections.
  EXPECT_EQ(st.sessions.live, 2);
  EXPECT_EQ(st.sessions.connected, 3);  // the recovering one counts as connected too
  EXPECT_EQ(st.sessions.recovering, 1);
  EXPECT_EQ(st.sessions.connecting, 1);
  EXPECT_EQ(st.sessions.attempts, 11u);
  EXPECT_EQ(st.sessions.connects, 4u);
  // States are counted by name, and the connection with an empty state does not appear in the map.
  EXPECT_EQ(st.sessions.states,
            (std::map<std::string, int64_t>{{"connected", 2}, {"recovering", 1}, {"connecting", 1}, {"backoff", 1}}));
  EXPECT_TRUE(st.error.empty());
}

// A stopped engine with no error of its own gets notRunningText only once more than 3 s have
// passed since the connect: nothing at 2 s, the text at 3.1 s. An error already set is kept as it
// is.
TEST(StatusDocument, NotRunningErrorOnlyAfterThreeSeconds) {
  vc::Stats stopped;
  Time t0 = Time::now();
  struct {
    Duration after;
    std::string err;
    std::string want;
  } cases[] = {
      {std::chrono::seconds(2), "", ""},
      {std::chrono::milliseconds(3100), "", std::string(notRunningText)},
      {std::chrono::seconds(10), "listen tcp: busy", "listen tcp: busy"},
  };
  for (auto& c : cases) {
    Status st;
    st.since = t0;
    st.error = c.err;
    fillEngineStatus(st, stopped, t0.add(c.after));
    EXPECT_EQ(st.error, c.want) << durationText(c.after);
  }
  // since is left at its default, so even an hour later no error is shown.
  Status never;  // no connect yet
  fillEngineStatus(never, stopped, t0.add(std::chrono::hours(1)));
  EXPECT_TRUE(never.error.empty());
}

TEST(StatusDocument, NoLinkNoInstance) {
  managerFixture f;
  // With no link, the keys come in a fixed order and "link" is absent. The ordered JSON keeps
  // insertion order, which the key list below checks.
  ojson j = f.mgr->Status();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "running", "since", "uptime_seconds", "sessions", "traffic",
                                            "proxy", "link_handler", "settings", "data_dir"}));
  EXPECT_EQ(j["version"], "dev");
  // The unset since is printed as the zero time, and the uptime is 0.
  EXPECT_EQ(j["since"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["uptime_seconds"], 0);
  EXPECT_EQ(j["sessions"].dump(),
            R"({"live":0,"connected":0,"recovering":0,"connecting":0,"attempts":0,"connects":0,"states":{}})");
  EXPECT_EQ(j["traffic"].dump(), R"({"bytes_in":0,"bytes_out":0,"active_streams":0,"streams_total":0})");
  EXPECT_EQ(j["proxy"].dump(), std::string(R"({"supported":false,"enabled":false,"mine":false,"leftover":false,)") +
                                   R"("detail":"the system proxy cannot be set on this platform"})");
  EXPECT_EQ(j["link_handler"].dump(),
            R"({"supported":false,"registered":false,"detail":"registering varnelcore:// links is not supported on this platform"})");
  EXPECT_EQ(j["settings"].dump(), R"({"auto_connect":false,"auto_proxy":true})");
  EXPECT_EQ(j["data_dir"], f.dir.string());
}

// ---- manager ---------------------------------------------------------------------------------

TEST(ManagerTest, ImportExportAndLinkErrors) {
  managerFixture f;
  // Before an import, export and the proxy switch both fail with noLinkText, and the link handler
  // reports that it is unsupported.
  auto [url, err] = f.mgr->ExportLink();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), noLinkText);
  EXPECT_EQ(f.mgr->ProxyToggle(true).message(), noLinkText);
  EXPECT_EQ(f.mgr->SetLinkHandler(true).message(), linkHandlerUnsupportedText);

  Link l = f.link(27777);
  // An import saves the profile. The export returns exactly the imported link, token included,
  // while the status document never shows the token.
  auto [imported, ierr] = f.mgr->Import(l.URL());
  ASSERT_FALSE(ierr) << ierr.message();
  auto [exported, eerr] = f.mgr->ExportLink();
  ASSERT_FALSE(eerr);
  EXPECT_EQ(exported, l.URL());
  EXPECT_NE(exported.find("t=secret-token"), std::string::npos);
  auto saved = f.store.LoadProfile();
  ASSERT_TRUE(saved.first);
  EXPECT_EQ(*saved.first, imported);
  // The status shows the link without its token.
  std::string doc = ojson(f.mgr->Status()).dump();
  EXPECT_EQ(doc.find("secret-token"), std::string::npos);
  EXPECT_NE(doc.find(R"("link":{"client_id":"laptop")"), std::string::npos);

  // A failed import leaves the saved profile as it was.
  auto [bad, berr] = f.mgr->Import("not a link");
  EXPECT_TRUE(berr);
  EXPECT_EQ(*f.store.LoadProfile().first, imported);  // nothing lost
}

TEST(ManagerTest, ReconnectStopsTheFirstInstanceQuietly) {
  // The recording proxy lets the test count how often the manager enabled the system proxy.
  auto proxy = std::make_shared<recordingProxy>();
  managerFixture f(proxy);
  int p1 = freePort(), p2 = freePort();
  ASSERT_FALSE(f.mgr->Connect(f.link(p1)));
  // A second Connect replaces the running instance without logging a stop.
  ASSERT_FALSE(f.mgr->Connect(f.link(p2)));
  EXPECT_EQ(f.logCount("connect: client laptop -> host office via http://127.0.0.1:"), 2u);
  EXPECT_EQ(f.logCount("connection stopped"), 0u);
  // The local proxy line names the second port and the link's count of 2.
  EXPECT_NE(f.logCount(strf("local proxy 127.0.0.1:%d, 2 connections", p2)), 0u);
  // Only the second listener is open: the first instance is gone.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The engine starts in the background, so the test polls the status for up to 10 s.
  while (!f.mgr->Status().running && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Status st = f.mgr->Status();
  EXPECT_TRUE(st.running);
  // The recording proxy reports enabled only for the address last enabled, so this shows that the
  // manager enabled the second listen address.
  EXPECT_TRUE(st.proxy.enabled);
  EXPECT_EQ(st.link->Listen, strf("127.0.0.1:%d", p2));
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc);
  boost::system::error_code ec;
  a.open(boost::asio::ip::tcp::v4());
  // Binding the first port succeeds only if the first instance no longer holds it.
  a.bind({boost::asio::ip::make_address("127.0.0.1"), uint16_t(p1)}, ec);
  EXPECT_FALSE(ec) << "the first instance still listens";
  a.close();

  // Stop logs one stop line and one restore line and keeps the link. The second address must have
  // been enabled exactly once.
  f.mgr->Stop();
  EXPECT_EQ(f.logCount("connection stopped"), 1u);
  EXPECT_EQ(f.logCount("system proxy restored"), 1u);
  st = f.mgr->Status();
  EXPECT_FALSE(st.running);
  EXPECT_FALSE(st.proxy.enabled);
  EXPECT_TRUE(st.link.has_value());  // the link stays
  auto calls = proxy->snapshot();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), strf("enable 127.0.0.1:%d", p2)), 1);
}

TEST(ManagerTest, EngineThatFailsAtOnceShowsItsErrorAndRestoresTheProxy) {
  auto proxy = std::make_shared<recordingProxy>();
  managerFixture f(proxy);
  // The listen address is taken: the engine's launch fails.
  boost::asio::io_context ioc;
  // The acceptor holds the port for the whole test, so the engine cannot listen there.
  boost::asio::ip::tcp::acceptor busy(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  int port = busy.local_endpoint().port();
  // Connect itself returns no error; the failure shows up later in the status.
  ASSERT_FALSE(f.mgr->Connect(f.link(port)));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits up to 10 s for the engine's error to reach the status.
  while (f.mgr->Status().error.empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Status st = f.mgr->Status();
  EXPECT_FALSE(st.running);
  EXPECT_FALSE(st.error.empty());
  // The engine's own error must be shown, not the generic not-running text.
  EXPECT_NE(st.error, notRunningText);
  EXPECT_EQ(f.logCount("connect failed: "), 1u);
  // Enabled at connect, restored after the failure, in that order.
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The disable may land after the error appears, so the test waits up to 5 s for it.
  while (proxy->Status("127.0.0.1:" + std::to_string(port)).first.enabled && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto calls = proxy->snapshot();
  ASSERT_GE(calls.size(), 2u);
  // The first call enables the listen address and the last one disables it.
  EXPECT_EQ(calls.front(), strf("enable 127.0.0.1:%d", port));
  EXPECT_EQ(calls.back(), "disable");
}

TEST(ManagerTest, LocalModeNeverSwitchesTheProxy) {
  auto proxy = std::make_shared<recordingProxy>();
  managerFixture f(proxy);
  // In "local" mode the manager logs a local service and never calls Enable.
  ASSERT_FALSE(f.mgr->Connect(f.link(freePort(), "local")));
  for (auto& c : proxy->snapshot()) EXPECT_EQ(c.rfind("enable", 0), std::string::npos) << c;
  EXPECT_NE(f.logCount("local service"), 0u);
  f.mgr->Shutdown();
}

TEST(ManagerTest, ConcurrentConnectsAndStopsLeaveAtMostOneInstance) {
  managerFixture f;
  // Three threads each connect three times, rotating through the three ports and stopping after
  // their second connect, so connects and stops from different threads overlap.
  int ports[] = {freePort(), freePort(), freePort()};
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; i++) {
    ts.emplace_back([&, i] {
      for (int k = 0; k < 3; k++) {
        (void)f.mgr->Connect(f.link(ports[(i + k) % 3]));
        if (k == 1) f.mgr->Stop();
      }
    });
  }
  for (auto& t : ts) t.join();
  // Exactly one listener of the three is open now (the last connect's) or none.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int open = 0;
  for (int p : ports) {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), uint16_t(p)}, ec);
    if (!ec) open++;
  }
  // At most one of the three ports accepts a connection.
  EXPECT_LE(open, 1);
  // After Stop, none of the ports may accept.
  f.mgr->Stop();
  for (int p : ports) {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), uint16_t(p)}, ec);
    EXPECT_TRUE(ec) << "port " << p << " still listens after Stop";
  }
}

TEST(ManagerTest, SettingsAndProxySwitch) {
  auto proxy = std::make_shared<recordingProxy>();
  managerFixture f(proxy);
  // remember gives the manager a link, which ProxyToggle needs.
  f.mgr->remember(f.link(27777));
  // Turning the switch on or off enables or disables the proxy and also saves auto_proxy with the
  // new value.
  ASSERT_FALSE(f.mgr->ProxyToggle(true));
  EXPECT_TRUE(f.mgr->Status().proxy.enabled);
  EXPECT_EQ(f.store.LoadSettings(), (gui::Settings{false, true}));
  ASSERT_FALSE(f.mgr->ProxyToggle(false));
  EXPECT_FALSE(f.mgr->Status().proxy.enabled);
  EXPECT_EQ(f.store.LoadSettings(), (gui::Settings{false, false}));
  ASSERT_FALSE(f.mgr->SetSettings(true, false));
  EXPECT_EQ(f.mgr->Settings(), (gui::Settings{true, false}));
  // A settings file that cannot be written: the values still change in memory.
  fs::permissions(f.dir, fs::perms::owner_read | fs::perms::owner_exec);
  Error err = f.mgr->SetSettings(false, true);
  fs::permissions(f.dir, fs::perms::owner_all);
  // The root user is not stopped by file permissions, so the error is checked only for other
  // users. The values change in memory either way.
  if (::geteuid() != 0) {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind("cannot save the settings: ", 0), 0u) << err.message();
  }
  EXPECT_EQ(f.mgr->Settings(), (gui::Settings{false, true}));
}

// ---- API -------------------------------------------------------------------------------------

struct apiFixture : managerFixture {
  // The server starts on a port the system picks, and addr holds the real address. Requests are
  // passed straight to respond(), with no socket involved.
  apiFixture() : server(*mgr) {
    auto [a, err] = server.Start("127.0.0.1:0");
    EXPECT_FALSE(err) << err.message();
    addr = a;
  }
  apiResponse call(http::verb method, const std::string& target, std::vector<std::pair<std::string, std::string>> headers,
                   std::string body = "") {
    apiRequest req{method, target, 11};
    // Every request gets Host set to the server's own address unless a row replaces it.
    req.set(http::field::host, addr);
    for (auto& [k, v] : headers) {
      // A Host entry with an empty value removes the Host header altogether, which is the only way
      // the table can send a request without one.
      if (k == "Host" && v.empty()) {
        req.erase(http::field::host);
      } else {
        req.set(k, v);
      }
    }
    req.body() = body;
    req.prepare_payload();
    return server.respond(req);
  }
  apiResponse authed(http::verb method, const std::string& target, std::string body = "") {
    return call(method, target, {{"X-Varnel-Token", server.token()}}, std::move(body));
  }
  // Returns an empty string when the body is not a JSON object or has no "error" key.
  static std::string errorOf(const apiResponse& r) {
    auto j = nlohmann::json::parse(r.body(), nullptr, false);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "";
  }
  apiServer server;
  std::string addr;
};

TEST(APIGuard, Table) {
  apiFixture f;
  std::string tok = f.server.token();
  std::string other = tok;
  // A token of the same length that differs only in its first character.
  other[0] = other[0] == 'a' ? 'b' : 'a';
  std::string port = f.addr.substr(f.addr.rfind(':') + 1);
  // The server's own cookie name paired with the right token.
  std::string cookie = f.server.cookieName() + "=" + tok;
  struct row {
    std::string name;
    http::verb method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string error;
  } rows[] = {
      {"no token", http::verb::get, "/api/ping", {}, 403, std::string(errToken)},
      {"wrong token", http::verb::get, "/api/ping", {{"X-Varnel-Token", other}}, 403, std::string(errToken)},
      {"shorter token", http::verb::get, "/api/ping", {{"X-Varnel-Token", tok.substr(1)}}, 403, std::string(errToken)},
      {"longer token", http::verb::get, "/api/ping", {{"X-Varnel-Token", tok + "0"}}, 403, std::string(errToken)},
      {"token in header", http::verb::get, "/api/ping", {{"X-Varnel-Token", tok}}, 200, ""},
      {"token in cookie", http::verb::get, "/api/ping", {{"Cookie", "vc_old=zzz; " + cookie + "; x=1"}}, 200, ""},
      {"cookie of another name", http::verb::get, "/api/ping", {{"Cookie", "vc_00000000=" + tok}}, 403,
       std::string(errToken)},
      {"token in query", http::verb::get, "/api/ping?t=" + tok, {}, 200, ""},
      {"wrong header beats right cookie", http::verb::get, "/api/ping", {{"X-Varnel-Token", other}, {"Cookie", cookie}},
       403, std::string(errToken)},
      {"wrong method before token", http::verb::get, "/api/connect", {}, 405, std::string(errMethod)},
      {"foreign origin", http::verb::get, "/api/ping", {{"X-Varnel-Token", tok}, {"Origin", "http://evil.example"}}, 403,
       std::string(errOrigin)},
      {"origin null", http::verb::get, "/api/ping", {{"X-Varnel-Token", tok}, {"Origin", "null"}}, 403,
       std::string(errOrigin)},
      {"origin of another port", http::verb::get, "/api/ping",
       {{"X-Varnel-Token", tok}, {"Origin", "http://127.0.0.1:1"}}, 403, std::string(errOrigin)},
      {"own origin", http::verb::get, "/api/ping", {{"X-Varnel-Token", tok}, {"Origin", "http://" + f.addr}}, 200, ""},
      {"localhost host and origin", http::verb::get, "/api/ping",
       {{"X-Varnel-Token", tok}, {"Host", "localhost:" + port}, {"Origin", "http://localhost:" + port}}, 200, ""},
      {"foreign host", http::verb::get, "/api/ping", {{"X-Varnel-Token", tok}, {"Host", "evil.example:" + port}}, 403,
       std::string(errHost)},
      {"rebound name", http::verb::get, "/api/ping",
       {{"X-Varnel-Token", tok}, {"Host", "evil.example:" + port}, {"Origin", "http://evil.example:" + port}}, 403,
       std::string(errHost)},
      {"host of another port", http::verb::get, "/api/ping", {{"X-Varnel-Token", tok}, {"Host", "127.0.0.1:1"}}, 403,
       std::string(errHost)},
      {"no host", http::verb::get, "/api/ping", {{"X-Varnel-Token", tok}, {"Host", ""}}, 403, std::string(errHost)},
  };
  for (auto& r : rows) {
    // Every answer, refusal or not, must be JSON with no-store and a final newline. A 405 must
    // also name POST in Allow.
    auto res = f.call(r.method, r.target, r.headers);
    EXPECT_EQ(res.result_int(), unsigned(r.status)) << r.name << ": " << res.body();
    EXPECT_EQ(f.errorOf(res), r.error) << r.name;
    if (r.status == 405) {
      EXPECT_EQ(res[http::field::allow], "POST") << r.name;
    }
    EXPECT_EQ(res[http::field::content_type], "application/json; charset=utf-8") << r.name;
    EXPECT_EQ(res[http::field::cache_control], "no-store") << r.name;
    EXPECT_EQ(res.body().back(), '\n') << r.name;
  }
  // The page too is refused under a foreign name, so its cookie never reaches that site.
  auto page = f.call(http::verb::get, "/", {{"Host", "evil.example:" + port}});
  // The page is refused under a foreign name, and no cookie is set.
  EXPECT_EQ(page.result_int(), 403u);
  EXPECT_EQ(page[http::field::set_cookie], "");
}

TEST(APIRoutes, PageFiles) {
  apiFixture f;
  auto page = f.call(http::verb::get, "/", {});
  EXPECT_EQ(page.result_int(), 200u);
  // The cookie carries the API token, with Path=/ and SameSite=Strict.
  EXPECT_EQ(page[http::field::set_cookie], f.server.cookieName() + "=" + f.server.token() + "; Path=/; SameSite=Strict");
  EXPECT_TRUE(std::regex_match(f.server.cookieName(), std::regex("vc_[0-9a-f]{8}")));
  EXPECT_TRUE(std::regex_match(f.server.token(), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(page[http::field::cache_control], "no-store");
  EXPECT_EQ(page["Content-Security-Policy"], pageCSP);
  EXPECT_EQ(page["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(page["Referrer-Policy"], "no-referrer");
  // No Last-Modified header is sent.
  EXPECT_EQ(page[http::field::last_modified], "");
  EXPECT_EQ(page.body(), std::string(*embeddedUIFile("index.html")));

  // /index.html redirects to "./" and sets the cookie as well.
  auto redirect = f.call(http::verb::get, "/index.html", {});
  EXPECT_EQ(redirect.result_int(), 301u);
  EXPECT_EQ(redirect[http::field::location], "./");
  EXPECT_NE(redirect[http::field::set_cookie], "");

  // A POST for a page file is served like a GET.
  auto js = f.call(http::verb::post, "/app.js", {});
  EXPECT_EQ(js.result_int(), 200u);
  EXPECT_EQ(js[http::field::content_type], "text/javascript; charset=utf-8");
  EXPECT_EQ(js.body(), std::string(*embeddedUIFile("app.js")));
  EXPECT_EQ(f.call(http::verb::get, "/style.css", {})[http::field::content_type], "text/css; charset=utf-8");

  // Unknown paths get a plain 404 body, even with a valid token.
  for (std::string p : {"/favicon.ico", "/api/nothing", "/ui/app.js", "/app.js/x"}) {
    auto nf = f.call(http::verb::get, p, {{"X-Varnel-Token", f.server.token()}});
    EXPECT_EQ(nf.result_int(), 404u) << p;
    EXPECT_EQ(nf.body(), "404 page not found\n") << p;
  }
  // The built-in files are the ones in the source tree.
  const char* src = std::getenv("VC_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  for (std::string name : {"index.html", "app.js", "style.css"})
    EXPECT_TRUE(std::string(*embeddedUIFile(name)) == readFile(fs::path(src) / "clientgui/ui" / name))
        << name << " differs from the built-in copy";
}

TEST(APIRoutes, BodiesAndFailures) {
  apiFixture f;
  using V = http::verb;
  struct row {
    V method;
    std::string target;
    std::string body;
    int status;
    std::string error;
  } rows[] = {
      {V::post, "/api/proxy", "", 400, "missing on"},
      {V::post, "/api/proxy", "{}", 400, "missing on"},
      {V::post, "/api/proxy", R"({"on":null})", 400, "missing on"},
      {V::post, "/api/proxy", R"({"on":"yes"})", 400, std::string(errBadJSON)},
      {V::post, "/api/proxy", R"({"on":true})", 400, std::string(noLinkText)},
      {V::post, "/api/linkhandler", R"({"on":true})", 400, std::string(linkHandlerUnsupportedText)},
      {V::post, "/api/link", "{not json", 400, std::string(errBadJSON)},
      {V::post, "/api/link", "[1]", 400, std::string(errBadJSON)},
      {V::post, "/api/link", R"({"text":5})", 400, std::string(errBadJSON)},
      {V::post, "/api/link", R"({"text":"hello"})", 400, ""},  // the parser's own message
      {V::post, "/api/connect", "{}", 400, "no connection is set up yet: paste the connection link from the panel"},
      {V::post, "/api/connect", "", 400, "no connection is set up yet: paste the connection link from the panel"},
      {V::get, "/api/export", "", 400, std::string(noLinkText)},
      {V::get, "/api/logs?after=abc", "", 400, "bad after"},
      {V::get, "/api/logs?after=-1", "", 400, "bad after"},
      {V::get, "/api/logs?after=99999999999999999999999", "", 400, "bad after"},
      {V::get, "/api/logs?after=", "", 200, ""},
      {V::get, "/api/logs", "", 200, ""},
      {V::post, "/api/settings", R"({"auto_connect":"x"})", 400, std::string(errBadJSON)},
      {V::post, "/api/settings", R"({"auto_connect":true})", 200, ""},
      {V::post, "/api/disconnect", "garbage is ignored", 200, ""},
      {V::post, "/api/open", "", 200, ""},
  };
  for (auto& r : rows) {
    auto res = f.authed(r.method, r.target, r.body);
    EXPECT_EQ(res.result_int(), unsigned(r.status)) << r.target << " " << r.body << ": " << res.body();
    // An empty expected error means the message itself is not checked.
    if (!r.error.empty()) {
      EXPECT_EQ(f.errorOf(res), r.error) << r.target << " " << r.body;
    }
  }
  // A key left out of the settings counts as false.
  EXPECT_EQ(f.mgr->Settings(), (gui::Settings{true, false}));
  // A body longer than 64 KiB is cut there, so it no longer is JSON.
  std::string big = R"({"text":")" + std::string(70000, 'a') + R"("})";
  EXPECT_EQ(f.errorOf(f.authed(V::post, "/api/link", big)), errBadJSON);

  // Logs: after= means 0; only newer lines.
  auto all = nlohmann::json::parse(f.authed(V::get, "/api/logs?after=").body());
  // Fewer lines than the ring holds have been written so far, so the number of entries equals the
  // newest number.
  uint64_t seq = all["seq"];
  EXPECT_EQ(all["entries"].size(), seq);
  f.mgr->logs().Printf("one more");
  // Exactly the new line comes back, numbered seq + 1, with a timestamp in RFC 3339 form.
  auto newer = nlohmann::json::parse(f.authed(V::get, strf("/api/logs?after=%d", seq)).body());
  ASSERT_EQ(newer["entries"].size(), 1u);
  EXPECT_EQ(newer["entries"][0]["text"], "one more");
  EXPECT_EQ(newer["entries"][0]["seq"], seq + 1);
  EXPECT_TRUE(parseRFC3339(newer["entries"][0]["at"].get<std::string>()).has_value());
  // Past the newest number, the entries are an empty array, not null.
  auto none = nlohmann::json::parse(f.authed(V::get, strf("/api/logs?after=%d", seq + 1)).body());
  EXPECT_TRUE(none["entries"].is_array());
  EXPECT_TRUE(none["entries"].empty());

  // Import answers with the view: no token.
  Link l{"laptop", "office", "http://127.0.0.1:9", "127.0.0.1:27777", "proxy", "secret-token", 2};
  auto imp = f.authed(V::post, "/api/link", ojson{{"text", l.URL()}}.dump());
  ASSERT_EQ(imp.result_int(), 200u) << imp.body();
  // The view lists its fields in this order, without the token.
  EXPECT_EQ(imp.body(),
            R"({"client_id":"laptop","host_id":"office","sig_url":"http://127.0.0.1:9","listen":"127.0.0.1:27777","mode":"proxy","count":2})"
            "\n");
  auto exp = nlohmann::json::parse(f.authed(V::get, "/api/export").body());
  EXPECT_EQ(exp["link"], l.URL());
  auto ping = nlohmann::json::parse(f.authed(V::get, "/api/ping").body());
  EXPECT_EQ(ping.dump(), R"({"app":"varnelcore-gui","version":"dev"})");
}

TEST(APIRoutes, QuitAnswersFirstThenRunsTheActionOnce) {
  apiFixture f;
  std::atomic<int> quits{0};
  std::atomic<int> opens{0};
  // The first action is for open, the second for quit.
  f.server.setActions([&] { opens++; }, [&] { quits++; });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(f.authed(http::verb::post, "/api/quit").body(), "{\"ok\":true}\n");
  // A second quit also gets 200, and the quit action has not run yet.
  EXPECT_EQ(f.authed(http::verb::post, "/api/quit").result_int(), 200u);
  EXPECT_EQ(quits.load(), 0);
  EXPECT_EQ(f.authed(http::verb::post, "/api/open").body(), "{\"ok\":true}\n");
  // Open runs its action before it answers.
  EXPECT_EQ(opens.load(), 1);
  while (quits.load() == 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The quit action runs no sooner than quitDelay after the first request.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, quitDelay);
  // A further 300 ms shows that two quit requests still run the action once.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(quits.load(), 1);
}

TEST(APIServerStart, OnlyLoopbackAddresses) {
  struct row {
    std::string addr;
    bool ok;
  } rows[] = {{"127.0.0.1:0", true}, {"localhost:0", true},   {"[::1]:0", true},       {"127.0.0.2:0", true},
              {"0.0.0.0:8080", false}, {":8080", false},      {"[::]:0", false},       {"example.com:80", false},
              {"10.0.0.1:0", false},   {"127.0.0.1", false},  {"127.0.0.1:99999", false}, {"", false}};
  for (auto& r : rows) {
    auto [hp, err] = checkLoopbackListen(r.addr);
    EXPECT_EQ(!err, r.ok) << r.addr << ": " << err.message();
  }
  managerFixture m;
  apiServer s(*m.mgr);
  // Start refuses a listen address that checkLoopbackListen refuses.
  auto [addr, err] = s.Start("0.0.0.0:0");
  EXPECT_TRUE(err);
  apiServer l(*m.mgr);
  auto [laddr, lerr] = l.Start("localhost:0");
  ASSERT_FALSE(lerr) << lerr.message();
  EXPECT_EQ(laddr.rfind("127.0.0.1:", 0), 0u) << laddr;
}

TEST(DecodeBody, Table) {
  textBody t{"keep"};
  // An empty body and "null" leave the target unchanged without an error.
  EXPECT_FALSE(decodeBody("", t));
  EXPECT_EQ(t.text, "keep");
  EXPECT_FALSE(decodeBody("null", t));
  EXPECT_EQ(t.text, "keep");
  // Unknown keys are ignored.
  EXPECT_FALSE(decodeBody(R"({"text":"x","other":[1,2]})", t));
  EXPECT_EQ(t.text, "x");
  // Broken JSON, a non-object value, a wrong field type and a string with an invalid UTF-8 byte
  // all give errBadJSON.
  for (std::string bad : {"{", "5", "\"s\"", R"({"text":true})", "{\"text\":\"\xff\"}"}) {
    textBody b;
    Error err = decodeBody(bad, b);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.message(), errBadJSON);
  }
  switchBody s;
  // A false "on" still counts as present.
  EXPECT_FALSE(decodeBody(R"({"on":false})", s));
  ASSERT_TRUE(s.on.has_value());
  EXPECT_FALSE(*s.on);
  settingsBody st;
  // A key left out decodes as false.
  EXPECT_FALSE(decodeBody(R"({"auto_proxy":true})", st));
  EXPECT_FALSE(st.auto_connect);
  EXPECT_TRUE(st.auto_proxy);
}

TEST(Tokens, RandomAndComparedWhole) {
  std::string a = randomToken(), b = randomToken();
  EXPECT_NE(a, b);
  EXPECT_TRUE(tokenEqual(a, a));
  // Tokens must match in both length and content: a 31-character prefix, one extra character, and
  // an empty string all fail.
  EXPECT_FALSE(tokenEqual(b, a));
  EXPECT_FALSE(tokenEqual(a.substr(0, 31), a));
  EXPECT_FALSE(tokenEqual(a + "x", a));
  EXPECT_FALSE(tokenEqual("", a));
}

// ---- command line ----------------------------------------------------------------------------

TEST(CommandLine, Table) {
  struct row {
    std::vector<std::string> args;
    bool ok;
    std::function<void(const guiOptions&)> check;
  } rows[] = {
      {{}, true,
       [](const guiOptions& o) {
         EXPECT_EQ(o.listen, "127.0.0.1:0");
         EXPECT_TRUE(o.open);
         EXPECT_FALSE(o.connect);
         EXPECT_FALSE(o.stun.has_value());
       }},
      {{"-open", "false"}, true,
       [](const guiOptions& o) {
         EXPECT_TRUE(o.open);
         EXPECT_EQ(o.positional, std::vector<std::string>{"false"});
       }},
      {{"--open=false", "-no-tray", "--listen", "127.0.0.1:5000", "-data=/x"}, true,
       [](const guiOptions& o) {
         EXPECT_FALSE(o.open);
         EXPECT_TRUE(o.noTray);
         EXPECT_EQ(o.listen, "127.0.0.1:5000");
         EXPECT_EQ(o.data, "/x");
       }},
      {{"-stun", "", "-ice-loopback-only", "varnelcore://x", "-connect"}, true,
       [](const guiOptions& o) {
         ASSERT_TRUE(o.stun.has_value());
         EXPECT_TRUE(o.stun->empty());
         EXPECT_TRUE(o.iceLoopbackOnly);
         EXPECT_FALSE(o.connect);  // after the first positional argument
         EXPECT_EQ(o.positional, (std::vector<std::string>{"varnelcore://x", "-connect"}));
       }},
      {{"-stun=stun:127.0.0.1:3478, stun:[::1]:3478"}, true,
       [](const guiOptions& o) {
         EXPECT_EQ(*o.stun, (std::vector<std::string>{"stun:127.0.0.1:3478", "stun:[::1]:3478"}));
       }},
      {{"--", "-link"}, true, [](const guiOptions& o) { EXPECT_EQ(o.positional, std::vector<std::string>{"-link"}); }},
      {{"-h"}, true, [](const guiOptions& o) { EXPECT_TRUE(o.help); }},
      {{"-nope"}, false, nullptr},
      {{"-open=maybe"}, false, nullptr},
      {{"-listen"}, false, nullptr},
      {{"---x"}, false, nullptr},
  };
  for (auto& r : rows) {
    guiOptions o;
    Error err = parseCommandLine(r.args, o);
    EXPECT_EQ(!err, r.ok) << ::testing::PrintToString(r.args) << ": " << err.message();
    if (r.ok && r.check) r.check(o);
  }
  std::string u = usageText();
  // The usage text lists each flag with its type, or ends the line after a boolean flag, and shows
  // the defaults.
  for (std::string flag : {"-listen string", "-open\n", "-link string", "-connect\n", "-no-tray\n", "-data string",
                           "-reset-proxy\n", "-version\n", "-stun string", "-ice-loopback-only\n"})
    EXPECT_NE(u.find(flag), std::string::npos) << flag;
  EXPECT_NE(u.find("(default \"127.0.0.1:0\")"), std::string::npos);
  EXPECT_NE(u.find("Open the web UI in the browser on start (default true)"), std::string::npos);
}

// ---- tray --------------------------------------------------------------------------------------

// A tray facility that records what the menu does with it.
class recordingTray : public trayFacility {
 public:
  struct item : trayItem {
    std::string title, tooltip;
    bool checkbox = false, checked = false, disabled = false, hidden = false;
    std::function<void()> click;
    std::mutex titleMu;  // the manager's notifier sets titles from its own thread
    void Disable() override { disabled = true; }
    void SetTitle(const std::string& t) override {
      std::lock_guard<std::mutex> l(titleMu);
      title = t;
    }
    std::string Title() {
      std::lock_guard<std::mutex> l(titleMu);
      return title;
    }
    void Check() override { checked = true; }
    void Uncheck() override { checked = false; }
    void Hide() override { hidden = true; }
    void Show() override { hidden = false; }
    void OnClick(std::function<void()> f) override { click = std::move(f); }
  };
  Error Run(std::function<void()> onReady, std::function<void()> onExit) override {
    onReady();
    onExit();
    return {};
  }
  void Quit() override {}
  void SetIcon(const std::string& ico) override { icon = ico; }
  void SetTooltip(const std::string& t) override { tooltip = t; }
  std::shared_ptr<trayItem> AddMenuItem(const std::string& title, const std::string& tip) override {
    auto i = std::make_shared<item>();
    i->title = title;
    i->tooltip = tip;
    items.push_back(i);
    return i;
  }
  std::shared_ptr<trayItem> AddMenuItemCheckbox(const std::string& title, const std::string& tip, bool c) override {
    auto i = std::make_shared<item>();
    i->title = title;
    i->tooltip = tip;
    i->checkbox = true;
    i->checked = c;
    items.push_back(i);
    return i;
  }
  void AddSeparator() override { items.push_back(nullptr); }
  void OnDoubleClick(std::function<void()> f) override { dbl = std::move(f); }
  // What the menu last set as the icon and tooltip; the icon is checked in MenuAndClicks.
  std::string icon, tooltip;
  std::vector<std::shared_ptr<item>> items;
  std::function<void()> dbl;
};

TEST(Tray, StateTexts) {
  auto st = [](bool running, int64_t live, std::string err) {
    Status s;
    s.running = running;
    s.sessions.live = live;
    s.error = std::move(err);
    return s;
  };
  // 40 characters still fit; 45 are cut to 39 characters plus an ellipsis.
  std::string e40(40, 'e'), e45(45, 'f');
  EXPECT_EQ(trayStateText(st(false, 0, e45)), "Error: " + std::string(39, 'f') + "…");
  EXPECT_EQ(trayStateText(st(false, 0, e40)), "Error: " + e40);
  // While running, any error is ignored. With no live session the text says connecting; with 3
  // live sessions it counts them.
  EXPECT_EQ(trayStateText(st(true, 0, "ignored while running")), "Connecting…");
  EXPECT_EQ(trayStateText(st(true, 3, "")), "Connected · 3 sessions");
  EXPECT_EQ(trayStateText(st(false, 0, "")), "Disconnected");
}

TEST(Tray, MenuAndClicks) {
  managerFixture f;
  recordingTray tray;
  int opens = 0, quits = 0;
  trayUI ui(*f.mgr, tray, [&] { opens++; }, [&] { quits++; });
  ui.ready();
  // Seven entries, two of them separators, shown as "-" by title().
  ASSERT_EQ(tray.items.size(), 7u);
  auto title = [&](size_t i) { return tray.items[i] ? tray.items[i]->Title() : std::string("-"); };
  EXPECT_EQ(title(0), "Disconnected");  // refreshed once
  EXPECT_TRUE(tray.items[0]->disabled);
  EXPECT_EQ(tray.items[0]->tooltip, "Connection status");
  EXPECT_EQ(title(1), "Open window");
  EXPECT_EQ(title(2), "-");
  EXPECT_EQ(title(3), "Connect");
  EXPECT_EQ(title(4), "Use as system proxy");
  EXPECT_TRUE(tray.items[4]->checkbox);
  // The fixture's unsupported proxy controller leaves the switch hidden.
  EXPECT_TRUE(tray.items[4]->hidden);  // the platform cannot set a proxy
  EXPECT_EQ(title(5), "-");
  EXPECT_EQ(title(6), "Quit");
  EXPECT_EQ(tray.tooltip, "Varnel Core — Disconnected");
  EXPECT_EQ(tray.icon.substr(0, 6), std::string("\0\0\1\0\1\0", 6));

  // Connect without a saved link: a log line, and the page opens.
  tray.items[3]->click();
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(f.logCount("connect from tray: no saved connection; open the window and paste the link"), 1u);
  // The proxy switch without a link: its message, and the page opens.
  tray.items[4]->click();
  EXPECT_EQ(f.logCount(std::string("system proxy: ") + std::string(noLinkText)), 1u);
  EXPECT_EQ(opens, 2);
  // The Open item and a double-click each open the page, bringing the count to 4.
  tray.items[1]->click();
  tray.dbl();
  EXPECT_EQ(opens, 4);
  tray.items[6]->click();
  EXPECT_EQ(quits, 1);

  // With a saved link the item connects; the menu follows the manager's changes.
  ASSERT_FALSE(f.mgr->Import(f.link(freePort()).URL()).second);
  tray.items[3]->click();
  EXPECT_EQ(f.logCount("connect: client laptop"), 1u);
  // The menu follows the engine by itself: once it runs, the item offers to disconnect.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The title changes through the manager's change notifier, on its own thread, so the test waits
  // up to 10 s.
  while (title(3) != "Disconnect" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(title(3), "Disconnect");
  EXPECT_EQ(title(0), "Connecting…");
  // The stop takes effect before the click returns, so the title is already back to Connect.
  tray.items[3]->click();  // running: stops
  EXPECT_EQ(title(3), "Connect");
  EXPECT_EQ(f.logCount("connection stopped"), 1u);
  // Detaches the callback before ui and tray, which are declared after the fixture and so
  // destroyed before it, go away.
  f.mgr->SetOnChange(nullptr);
}

TEST(Tray, HostWithoutFacilityLogsAndReturns) {
  managerFixture f;
  // With no tray facility, StartTray logs the reason and returns at once, and the host counts as
  // finished.
  trayHost host(*f.mgr, nullptr);
  host.StartTray([] {}, [] {});
  EXPECT_TRUE(host.finished());
  EXPECT_EQ(f.logCount("tray icon unavailable ("), 1u);
}

}  // namespace

// The engine's status callback returns at once even while a listener is busy (a listener may
// read the engine's status, which must not happen inside the engine's callback); pokes during
// a run fold into one more run; after stop nothing runs.
TEST(ChangeNotifier, PokesReturnAtOnceAndFold) {
  std::mutex gate;
  std::atomic<int> runs{0};
  // The listener takes gate, so holding gate blocks any run in progress.
  auto n = std::make_shared<changeNotifier>([&] {
    std::lock_guard<std::mutex> l(gate);
    runs++;
  });
  auto logs = std::make_shared<ringLog>(10);
  // Status events go through the callback to the notifier, which runs the listener.
  coreCallback cb(logs, n);
  {
    std::lock_guard<std::mutex> l(gate);  // the listener blocks
    auto t0 = std::chrono::steady_clock::now();
    // A hundred status events, alternating codes 1 and 2, while the listener is blocked; together
    // they must take under 500 ms.
    for (int i = 0; i < 100; i++) cb.OnEmitStatus(i % 2 ? 2 : 1, i % 2 ? "Disconnected" : "Connected");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  }
  // Once gate is released, the test waits for the first run, then allows 100 ms for a possible
  // second.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (runs < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GE(runs.load(), 1);
  EXPECT_LE(runs.load(), 2);  // a hundred pokes, at most one run and one more
  // After stop, a further event must start no run.
  n->stop();
  int before = runs;
  cb.OnEmitStatus(1, "Connected");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(runs.load(), before);
}
