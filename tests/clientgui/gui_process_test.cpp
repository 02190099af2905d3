// tolvar-gui as a real process, with the real signaling server, a host tolvar-client in front of
// a local web server, and the local API spoken over loopback HTTP. Every engine runs with no
// STUN server and loopback ICE candidates only.
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clientgui/link.h"
#include "tests/e2e/proc.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using namespace std::chrono_literals;
using vctest::Child;

namespace {

// Reads the whole file as bytes. A file that cannot be opened yields an empty string, which the
// JSON parse in runtime() turns into a discarded value rather than an exception.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Binding port 0 lets the kernel pick a free port, and the acceptor closes again on return. The
// port is only known to be free at that moment, so the caller binds it a little later and could in
// principle lose it to another process.
int freePort() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

std::string guiBinary() { return vctest::buildDir() + "/clientgui/tolvar-gui"; }

// ---- a small blocking HTTP client ------------------------------------------------------------

struct httpResult {
  // Stays 0 when the connection or the read of the answer failed, so a test comparing it with 200
  // or 403 fails instead of throwing.
  int status = 0;
  // Only the last value is kept when a header name appears more than once.
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  // Parses without exceptions: a body that is not JSON gives a discarded value, on which
  // is_object() is false and lookups return null.
  json doc() const { return json::parse(body, nullptr, false); }
};

// One request over a fresh connection, blocking until the whole answer is read. The address must
// be a literal IP and port, because make_address does not resolve names; the Host header can
// differ from it, which lets the tests present a name the server has to refuse.
struct httpCall {
  std::string addr;  // host:port
  http::verb method = http::verb::get;
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string host;  // Host header; addr when empty

  httpResult run() const {
    httpResult r;
    size_t colon = addr.rfind(':');
    asio::io_context ioc;
    tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address(addr.substr(0, colon)), uint16_t(std::stoi(addr.substr(colon + 1)))}, ec);
    // A refused connection returns the empty result with status 0.
    if (ec) return r;
    // Fifteen-second send and receive timeouts on the native socket, so a server that stops
    // answering makes the blocking write or read fail instead of hanging the test.
    timeval tv{15, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // 11 is HTTP/1.1.
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, host.empty() ? addr : host);
    // set() replaces any earlier value, so an entry in headers can override the Host chosen above.
    for (auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    // Sets Content-Length from the body, which the server needs to size its read and to refuse
    // bodies that are too large.
    req.prepare_payload();
    // A server may answer (413) before the whole body is sent: read the answer all the same.
    http::write(s, req, ec);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> p;
    // 64 << 20 is 64 MiB, well above the 3 MiB blob that is downloaded through the tunnel.
    p.body_limit(64 << 20);
    http::read(s, buf, p, ec);
    // A failed read, including the receive timeout, also returns status 0.
    if (ec) return r;
    auto& res = p.get();
    r.status = res.result_int();
    // Header names are lower-cased, so lookups such as headers["set-cookie"] work whatever case
    // the server writes.
    for (auto& f : res) {
      std::string name(f.name_string());
      for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = std::string(f.value());
    }
    r.body = res.body();
    return r;
  }
};

// ---- the fixture -----------------------------------------------------------------------------

// Runs a program to its end; exit code (or -1) and its output.
struct runResult {
  // -1 unless the program ended by a normal exit within the time limit.
  int exit = -1;
  std::string out;
};
// Starts the program, waits up to limit for it, and returns its exit code and collected output. A
// negative status or a death by signal both map to -1.
runResult runToEnd(std::vector<std::string> argv, std::chrono::milliseconds limit = 20000ms) {
  Child c(std::move(argv));
  int st = c.wait(limit);
  runResult r;
  r.exit = st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  // The reader thread may still be collecting the last lines.
  std::this_thread::sleep_for(100ms);
  r.out = c.dump();
  return r;
}

// The same status mapping as runToEnd, used for the statuses returned by Child::wait in the tests.
int exitCode(int st) { return st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1; }

// Each test gets its own temporary root holding the token files, the web files and the GUI data
// directory. The start helpers fill the members that later calls depend on: startSignal sets token
// and sig, which linkURL and startHostAndWeb need, and startGui sets addr and apiToken, which
// api() needs.
class GuiProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so after the call tmpl holds the name of the directory
    // it created.
    std::string tmpl = (fs::temp_directory_path() / "vc-gui-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    // Not created here; it is passed to the GUI as -data, and only StaleRuntimeRecordIsReplaced
    // creates it first.
    data = root / "data";
    // The programs must never see the desktop of whoever runs the tests, nor their config.
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "share").c_str(), 1);
    // Children inherit this environment. Without a display or session bus, no child can reach a
    // real desktop, and with the proxy variables cleared, no child takes a proxy from the
    // environment.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    unsetenv("all_proxy");
  }
  // All four children are released before the root is removed, because the root holds their token
  // files, web files and data directory.
  void TearDown() override {
    gui.reset();
    host.reset();
    web.reset();
    sig.reset();
    fs::remove_all(root);
  }

  // The signaling server with a token for this test.
  void startSignal() {
    // A new random token per test, written both to the server's list of accepted tokens and to the
    // file the host client reads with -token-file.
    token = "tok-" + std::to_string(std::random_device{}());
    std::ofstream(root / "tokens") << token << "\n";
    std::ofstream(root / "token") << token << "\n";
    fs::permissions(root / "token", fs::perms::owner_read | fs::perms::owner_write);
    sig = std::make_unique<vctest::SignalServer>(std::vector<std::string>{"-tokens", (root / "tokens").string()});
    // Port 0 means the server never reported a listening port; its output is printed to show why.
    ASSERT_NE(sig->port, 0) << sig->proc->dump();
  }

  // A web server with one file of random bytes, and a host endpoint whose target it is.
  void startHostAndWeb(size_t blobBytes) {
    fs::create_directories(root / "www");
    // A fixed seed gives the same blob on every run. Each byte is the low 8 bits of a 64-bit draw,
    // so a corrupted or shifted download is very unlikely to compare equal.
    std::mt19937_64 rng(42);
    blob.resize(blobBytes);
    for (auto& c : blob) c = char(rng());
    std::ofstream(root / "www/blob", std::ios::binary) << blob;
    // The port is chosen first and handed to python's http.server, which binds it itself.
    webPort = freePort();
    web = std::make_unique<Child>(std::vector<std::string>{"python3", "-m", "http.server", "--bind", "127.0.0.1",
                                                           "--directory", (root / "www").string(),
                                                           std::to_string(webPort)});
    // The host client carries tunnel traffic to the web server named by -t. The empty -stun and
    // -ice-loopback-only keep its candidates on loopback, like the GUI's.
    host = std::make_unique<Child>(std::vector<std::string>{
        vctest::buildDir() + "/cmd/tolvar-client/tolvar-client", "-m", "host", "-i", "office", "-p", "laptop", "-t",
        "127.0.0.1:" + std::to_string(webPort), "-s", sig->url, "-token-file", (root / "token").string(), "-c", "2",
        "-stun", "", "-ice-loopback-only"});
    // Polls the web server for up to 10 s until /blob answers 200. When it never does, the loop
    // simply ends and the download assertion reports the failure later. The host client is not
    // waited for here; the tests wait for a live session through the status instead.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (httpCall{"127.0.0.1:" + std::to_string(webPort), http::verb::get, "/blob"}.run().status == 200) break;
      std::this_thread::sleep_for(100ms);
    }
  }

  // Builds the link a user would paste, carrying the signaling token. The listen address is where
  // the GUI opens its local listener.
  std::string linkURL(int listenPort, int count = 2) {
    vc::gui::Link l{"laptop", "office", sig->url, "127.0.0.1:" + std::to_string(listenPort), "proxy", token, count};
    return l.URL();
  }

  // -open=false keeps a browser from starting, and -no-tray skips the tray. Extra arguments go
  // after the fixed ones, so a link passed as a positional argument comes last.
  std::vector<std::string> guiArgs(std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {guiBinary(), "-data", data.string(), "-open=false", "-no-tray",
                                  "-stun",     "",      "-ice-loopback-only"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  // Starts tolvar-gui and waits for its runtime record.
  std::unique_ptr<Child> startGui(std::vector<std::string> extra = {}) {
    auto c = std::make_unique<Child>(guiArgs(std::move(extra)));
    pid_t pid = c->pid();
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto rt = runtime();
      if (rt.is_object() && rt.value("pid", 0) == pid) {
        // The API address and token that api() uses from now on.
        addr = rt["addr"];
        apiToken = rt["token"];
        return c;
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "tolvar-gui wrote no runtime record:\n" << c->dump();
    return c;
  }

  // Returns null when there is no record and a discarded value when it cannot be parsed, for
  // example while it is being written. Both fail the is_object() check in startGui.
  json runtime() {
    if (!fs::exists(data / "runtime.json")) return nullptr;
    return json::parse(readFile(data / "runtime.json"), nullptr, false);
  }

  // Every call carries the API token in the header. POST calls also declare a JSON body.
  httpResult api(http::verb method, const std::string& target, const std::string& body = "") {
    httpCall c{addr, method, target, {{"X-Varnel-Token", apiToken}}, body};
    if (method == http::verb::post) c.headers.push_back({"Content-Type", "application/json"});
    return c.run();
  }

  // Waits for a status that satisfies pred; the last status.
  json waitStatus(const std::function<bool(const json&)>& pred, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    json st;
    for (;;) {
      st = api(http::verb::get, "/api/status").doc();
      if (st.is_object() && pred(st)) return st;
      if (std::chrono::steady_clock::now() >= deadline) return st;
      std::this_thread::sleep_for(100ms);
    }
  }

  fs::path root, data;
  std::string token, addr, apiToken, blob;
  int webPort = 0;
  std::unique_ptr<vctest::SignalServer> sig;
  std::unique_ptr<Child> web, host, gui;
};

// ---- tests -----------------------------------------------------------------------------------

TEST_F(GuiProcess, ImportConnectDownloadDisconnectQuit) {
  startSignal();
  // 3 << 20 bytes is a 3 MiB blob.
  startHostAndWeb(3 << 20);
  gui = startGui();
  ASSERT_FALSE(addr.empty());
  // The GUI's local listener for this link, taken from a free port.
  int listen = freePort();

  // As the page does it: GET / for the cookie, then the API with the token in the header.
  auto page = httpCall{addr, http::verb::get, "/"}.run();
  ASSERT_EQ(page.status, 200);
  std::smatch m;
  std::string setCookie = page.headers["set-cookie"];
  // The cookie name is vc_ plus 8 hex digits and its value 32 hex digits; m[2] is the value, which
  // must equal the token from the runtime record.
  ASSERT_TRUE(std::regex_search(setCookie, m, std::regex("^(vc_[0-9a-f]{8})=([0-9a-f]{32});")));
  EXPECT_EQ(m[2].str(), apiToken);

  auto imported = api(http::verb::post, "/api/link", json{{"text", linkURL(listen)}}.dump());
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(imported.doc()["client_id"], "laptop");
  // The import answer shows the link without its token.
  EXPECT_FALSE(imported.doc().contains("token"));
  auto connected = api(http::verb::post, "/api/connect", "{}");
  ASSERT_EQ(connected.status, 200) << connected.body;
  auto t0 = std::chrono::steady_clock::now();
  // The wait allows 30 s so a slow start still yields a status to print. The 15 s bound on the
  // time to a live session is checked separately, so the assertion reports it as a measured
  // number.
  json st = waitStatus([](const json& s) { return s["running"] == true && s["sessions"]["live"].get<int>() > 0; }, 30s);
  double liveAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("connection live %.2f s after /api/connect\n", liveAfter);
  ASSERT_GT(st["sessions"]["live"].get<int>(), 0) << st.dump() << "\n" << host->dump();
  EXPECT_LT(liveAfter, 15.0);
  EXPECT_EQ(st["link"]["listen"], "127.0.0.1:" + std::to_string(listen));
  // Taken before the download, so the later check counts only the bytes of the blob.
  uint64_t inBefore = st["traffic"]["bytes_in"];

  // A download through the local listener, carried to the web server by the host.
  auto got = httpCall{"127.0.0.1:" + std::to_string(listen), http::verb::get, "/blob", {}, "",
                      "127.0.0.1:" + std::to_string(webPort)}
                 .run();
  // The request goes to the GUI's listener, but its Host header names the web server behind the
  // host client. A 200 status with identical bytes shows the whole blob came through the tunnel.
  ASSERT_EQ(got.status, 200);
  ASSERT_EQ(got.body.size(), blob.size());
  EXPECT_TRUE(got.body == blob) << "the download differs from the file";
  // The traffic counters are read through a separate status call, so the test waits up to 10 s for
  // them to reach the download's size.
  st = waitStatus([&](const json& s) { return s["traffic"]["bytes_in"].get<uint64_t>() >= inBefore + blob.size(); }, 10s);
  EXPECT_GE(st["traffic"]["bytes_in"].get<uint64_t>(), inBefore + blob.size()) << st.dump();
  EXPECT_GT(st["traffic"]["bytes_out"].get<uint64_t>(), 0u);
  EXPECT_GE(st["traffic"]["streams_total"].get<uint64_t>(), 1u);

  // The log: the connect line and the engine's own lines, in the ring and in gui.log.
  auto logs = api(http::verb::get, "/api/logs?after=0").doc();
  ASSERT_TRUE(logs["entries"].is_array());
  bool connectLine = false;
  uint64_t prev = 0;
  for (auto& e : logs["entries"]) {
    // Sequence numbers must strictly rise through the entries.
    EXPECT_GT(e["seq"].get<uint64_t>(), prev);
    prev = e["seq"];
    // rfind(prefix, 0) == 0 is a starts-with test.
    if (e["text"].get<std::string>().rfind("connect: client laptop -> host office via " + sig->url, 0) == 0)
      connectLine = true;
  }
  EXPECT_TRUE(connectLine) << logs.dump(1);
  // Asking after the last number seen may return lines written since, but none at or below it.
  auto later = api(http::verb::get, "/api/logs?after=" + std::to_string(prev)).doc();
  for (auto& e : later["entries"]) EXPECT_GT(e["seq"].get<uint64_t>(), prev);

  auto stopped = api(http::verb::post, "/api/disconnect");
  ASSERT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.doc()["running"], false);
  auto quit = api(http::verb::post, "/api/quit");
  EXPECT_EQ(quit.status, 200);
  EXPECT_EQ(quit.body, "{\"ok\":true}\n");
  // After /api/quit the process must exit 0 by itself and remove its runtime record.
  int stCode = gui->wait(20000ms);
  EXPECT_EQ(exitCode(stCode), 0) << gui->dump();
  EXPECT_FALSE(fs::exists(data / "runtime.json"));

  std::string file = readFile(data / "gui.log");
  // A date and time stamp, a level field five characters wide (for example "info " with its
  // padding), then the text.
  std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [a-z ]{5} .*)");
  std::istringstream in(file);
  size_t n = 0;
  for (std::string l; std::getline(in, l); n++) {
    // Lines of the standard log (platform components) have their own "2006/01/02" stamp.
    if (std::regex_match(l, std::regex(R"(\d{4}/\d\d/\d\d .*)"))) continue;
    EXPECT_TRUE(std::regex_match(l, line)) << l;
  }
  // A few lines are expected at the least: the connect line, the engine's own lines and the stop
  // line.
  EXPECT_GT(n, 5u);
  EXPECT_NE(file.find("info  connect: client laptop -> host office"), std::string::npos);
  EXPECT_NE(file.find("info  connection stopped"), std::string::npos);
  // Neither token may appear anywhere in the log file.
  EXPECT_EQ(file.find(apiToken), std::string::npos) << "the API token is in the log";
  EXPECT_EQ(file.find(token), std::string::npos) << "the signaling token is in the log";
}

TEST_F(GuiProcess, SecondInstanceHandsOver) {
  startSignal();
  gui = startGui();
  ASSERT_FALSE(addr.empty());
  std::string firstAddr = addr;
  pid_t firstPid = gui->pid();

  // Without a link: the first is asked to open its page; the second ends at once.
  auto t0 = std::chrono::steady_clock::now();
  // A second instance on the same data directory, with no link, must end with 0 within 10 s, and
  // the runtime record must still name the first process.
  auto plain = runToEnd(guiArgs());
  EXPECT_EQ(plain.exit, 0) << plain.out;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(runtime()["pid"], firstPid);

  // A bad link ends with exit code 1 before any hand-over.
  auto bad = runToEnd(guiArgs({"varnelcore://connect?i=x"}));
  // The link carries only i=x. The second instance must fail with 1 and print something, while the
  // first keeps its record and no profile is saved.
  EXPECT_EQ(bad.exit, 1) << bad.out;
  EXPECT_FALSE(bad.out.empty());
  EXPECT_EQ(runtime()["pid"], firstPid);
  EXPECT_FALSE(fs::exists(data / "profile.json"));

  // With a link: the first imports, saves and connects it.
  int listen = freePort();
  // A link count of 1 this time. The second instance hands the link over and exits 0. The first
  // then runs it, saves it to profile.json with this listen address, and keeps serving on its
  // original address.
  auto withLink = runToEnd(guiArgs({linkURL(listen, 1)}));
  EXPECT_EQ(withLink.exit, 0) << withLink.out;
  json st = waitStatus([](const json& s) { return s["running"] == true; }, 10s);
  EXPECT_EQ(st["running"], true) << st.dump();
  EXPECT_EQ(st["link"]["listen"], "127.0.0.1:" + std::to_string(listen));
  json profile = json::parse(readFile(data / "profile.json"), nullptr, false);
  EXPECT_EQ(profile["link"]["listen"], "127.0.0.1:" + std::to_string(listen));
  EXPECT_EQ(runtime()["addr"], firstAddr);

  // SIGTERM must end the first instance with 0 and remove its runtime record.
  gui->kill(SIGTERM);
  EXPECT_EQ(exitCode(gui->wait(20000ms)), 0) << gui->dump();
  EXPECT_FALSE(fs::exists(data / "runtime.json"));
}

TEST_F(GuiProcess, StaleRuntimeRecordIsReplaced) {
  fs::create_directories(data);
  // The record names pid 1 and a port where nothing listens, so handing over to it cannot work.
  // The GUI must replace it within 10 s and serve the API on a new address.
  int closed = freePort();
  std::ofstream(data / "runtime.json")
      << json{{"pid", 1}, {"addr", "127.0.0.1:" + std::to_string(closed)}, {"token", "0123"}}.dump();
  auto t0 = std::chrono::steady_clock::now();
  gui = startGui();
  ASSERT_FALSE(addr.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_NE(addr, "127.0.0.1:" + std::to_string(closed));
  EXPECT_EQ(api(http::verb::get, "/api/ping").status, 200);
  // SIGINT must also end the process with exit code 0.
  gui->kill(SIGINT);
  EXPECT_EQ(exitCode(gui->wait(20000ms)), 0) << gui->dump();
}

TEST_F(GuiProcess, SignalsRunTheQuitAction) {
  startSignal();
  // Both signals get the same check, each with a fresh GUI on the same data directory.
  for (int sigNo : {SIGTERM, SIGINT}) {
    // A connection that is running (its host never answers) must not hold the exit up.
    gui = startGui({"-link", linkURL(freePort(), 4)});
    ASSERT_FALSE(addr.empty());
    json st = waitStatus([](const json& s) { return s["running"] == true; }, 10s);
    ASSERT_EQ(st["running"], true);
    auto t0 = std::chrono::steady_clock::now();
    // The process must exit 0 within 10 s, remove its record, and log both the named signal and
    // the stop of the connection.
    gui->kill(sigNo);
    int code = gui->wait(20000ms);
    EXPECT_EQ(exitCode(code), 0) << strsignal(sigNo) << "\n" << gui->dump();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_FALSE(fs::exists(data / "runtime.json"));
    std::string file = readFile(data / "gui.log");
    EXPECT_NE(file.find(sigNo == SIGTERM ? "received SIGTERM, quitting" : "received SIGINT, quitting"),
              std::string::npos);
    EXPECT_NE(file.find("connection stopped"), std::string::npos);
    // gui.log is deleted so the next round's searches see only that round's lines.
    gui.reset();
    fs::remove(data / "gui.log");
  }
}

TEST_F(GuiProcess, GuardOverTheWire) {
  gui = startGui();
  ASSERT_FALSE(addr.empty());
  // The GUI's API port, reused below to build Host headers on a foreign name.
  std::string port = addr.substr(addr.rfind(':') + 1);
  // The page hands out the cookie; the cookie alone then passes.
  auto page = httpCall{addr, http::verb::get, "/"}.run();
  // The "name=value" part of Set-Cookie, before its first attribute.
  std::string cookie = page.headers["set-cookie"].substr(0, page.headers["set-cookie"].find(';'));
  // find() == 0 means the policy starts with default-src 'self'.
  EXPECT_EQ(page.headers["content-security-policy"].find("default-src 'self'"), 0u);
  // The cookie alone, with no token header, is enough for the API.
  EXPECT_EQ(httpCall({addr, http::verb::get, "/api/status", {{"Cookie", cookie}}}).run().status, 200);
  // Each row runs on its own connection with the status it must get. The foreign-host row
  // overrides only the Host header, and the oversized row sends 1 MiB plus one byte.
  struct row {
    std::string name;
    httpCall call;
    int status;
  } rows[] = {
      {"no token", {addr, http::verb::get, "/api/status"}, 403},
      {"wrong token", {addr, http::verb::get, "/api/status", {{"X-Varnel-Token", std::string(32, '0')}}}, 403},
      {"header token", {addr, http::verb::get, "/api/status", {{"X-Varnel-Token", apiToken}}}, 200},
      {"foreign origin",
       {addr, http::verb::get, "/api/status", {{"X-Varnel-Token", apiToken}, {"Origin", "http://example.com"}}},
       403},
      {"foreign host", {addr, http::verb::get, "/", {}, "", "attacker.example:" + port}, 403},
      {"bad json",
       {addr, http::verb::post, "/api/link", {{"X-Varnel-Token", apiToken}, {"Content-Type", "application/json"}}, "{"},
       400},
      {"wrong method", {addr, http::verb::delete_, "/api/status", {{"X-Varnel-Token", apiToken}}}, 405},
      {"oversized body",
       {addr, http::verb::post, "/api/link", {{"X-Varnel-Token", apiToken}}, std::string((1 << 20) + 1, 'x')},
       413},
  };
  for (auto& r : rows) {
    auto res = r.call.run();
    EXPECT_EQ(res.status, r.status) << r.name << ": " << res.body;
  }
  // The server still serves after all of that.
  EXPECT_EQ(api(http::verb::get, "/api/ping").status, 200);

  // A connection that sends nothing is closed after the header time limit.
  asio::io_context ioc;
  // A raw connection that sends nothing. recv returns 0 when the server closes it, and -1 after
  // the 25 s receive timeout if the server never does.
  tcp::socket idle(ioc);
  size_t colon = addr.rfind(':');
  idle.connect({asio::ip::make_address(addr.substr(0, colon)), uint16_t(std::stoi(addr.substr(colon + 1)))});
  timeval tv{25, 0};
  setsockopt(idle.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto t0 = std::chrono::steady_clock::now();
  char c;
  ssize_t n = ::recv(idle.native_handle(), &c, 1, 0);
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(n, 0) << "the idle connection was not closed";
  // The close must come after more than 8 s and in under 20 s.
  EXPECT_GT(waited, 8.0);
  EXPECT_LT(waited, 20.0);

  // Asks the GUI to quit over the API, then checks that it exits 0.
  EXPECT_EQ(api(http::verb::post, "/api/quit").status, 200);
  EXPECT_EQ(exitCode(gui->wait(20000ms)), 0) << gui->dump();
}

TEST_F(GuiProcess, CommandLine) {
  // Each row gives arguments, the expected exit code and text the output must contain. With "-open
  // false", the word "false" is taken as a positional argument rather than as the flag's value,
  // and the run ends with exit 1. A listen address that is not loopback is refused with exit 1.
  struct row {
    std::vector<std::string> args;
    int exit;
    std::string output;
  } rows[] = {
      {{"-version"}, 0, "tolvar-gui dev"},
      {{"-h"}, 0, "-ice-loopback-only"},
      {{"-no-such-flag"}, 2, "flag provided but not defined: -no-such-flag"},
      {{"-open", "false"}, 1, ""},
      {{"-reset-proxy"}, 0, "system proxy restored"},
      {{"-listen", "0.0.0.0:0", "-open=false", "-no-tray"}, 1, "cannot start the local web UI on 0.0.0.0:0: "},
  };
  // A path that does not exist yet, passed as -data to every run.
  fs::path fresh = root / "fresh";
  for (auto& r : rows) {
    std::vector<std::string> argv = {guiBinary(), "-data", fresh.string()};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    // For -version, the argument vector is rebuilt with the flag first. Below, the run must print
    // exactly the version line and leave the data directory uncreated.
    if (r.args.front() == "-version") argv = {guiBinary(), "-version", "-data", fresh.string()};
    auto res = runToEnd(argv);
    EXPECT_EQ(res.exit, r.exit) << ::testing::PrintToString(r.args) << "\n" << res.out;
    // An empty expected text always passes here, because find("") returns 0.
    EXPECT_NE(res.out.find(r.output), std::string::npos) << ::testing::PrintToString(r.args) << "\n" << res.out;
    if (r.args.front() == "-version") {
      EXPECT_EQ(res.out, "tolvar-gui dev\n");
      EXPECT_FALSE(fs::exists(fresh)) << "-version created the data directory";
    }
  }
  // No row may leave a runtime record behind.
  EXPECT_FALSE(fs::exists(fresh / "runtime.json"));
}

}  // namespace
