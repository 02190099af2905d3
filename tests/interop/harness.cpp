/*
 * Runs third-party WebRTC peers for interop tests and exposes them as `Peer` objects. The peers
 * are a pion program that speaks one JSON object per line on its stdin and stdout, and headless
 * Chromium, which loads a page from a loopback HTTP server and talks by long poll and POST. Each
 * incoming object goes through `Peer::deliver`. Objects with a "type" are signaling messages and
 * go to the handler that `link` installs, where a `Wire` forwards them to the other peer. All
 * other objects land in the `EventLog`, where tests wait for them. The start functions wait for a
 * "ready" event, and destructors kill each child's whole process group.
 */
#include "tests/interop/harness.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/process/v2.hpp>
#include <openssl/evp.h>

namespace vc::interop {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace bp = boost::process::v2;

// ---- EventLog -----------------------------------------------------------------------------

void EventLog::push(json ev) {
  {
    // `all_` and `used_` grow together under the lock, so index i in one always matches index i in
    // the other; waiters are woken only after the lock is released.
    std::lock_guard lk(mu_);
    all_.push_back(std::move(ev));
    used_.push_back(false);
  }
  cv_.notify_all();
}

// Returns the earliest unused event that matches and marks it used, so two waits never get the
// same event. Any "error" event in the log ends the wait with nullopt, but only once the scan has
// found no match.
std::optional<json> EventLog::waitFor(const std::function<bool(const json&)>& pred,
                                      std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lk(mu_);
  for (;;) {
    for (size_t i = 0; i < all_.size(); i++) {
      if (!used_[i] && pred(all_[i])) {
        used_[i] = true;
        return all_[i];
      }
    }
    // This looks at every event, consumed or not, so one error in the log makes every later wait
    // fail fast instead of waiting out its time-out.
    for (const auto& ev : all_) {
      if (ev.value("event", "") == "error") return std::nullopt;
    }
    // Any wake-up, including a spurious one, goes back to a full rescan before the deadline is
    // checked again.
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) {
      // One last look: the event may have come with the time-out.
      for (size_t i = 0; i < all_.size(); i++) {
        if (!used_[i] && pred(all_[i])) {
          used_[i] = true;
          return all_[i];
        }
      }
      return std::nullopt;
    }
  }
}

std::optional<json> EventLog::waitEvent(const std::string& event, const std::string& label,
                                        std::chrono::milliseconds timeout) {
  return waitFor(
      [&](const json& ev) {
        // An empty label accepts an event of that name with any label or none.
        return ev.value("event", "") == event && (label.empty() || ev.value("label", "") == label);
      },
      timeout);
}

std::vector<std::string> EventLog::errors() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& ev : all_) {
    // When an error event has no "message", the whole event is shown instead.
    if (ev.value("event", "") == "error") out.push_back(ev.value("message", ev.dump()));
  }
  return out;
}

std::string EventLog::dump() const {
  std::lock_guard lk(mu_);
  std::string out = "events of " + name_ + ":\n";
  for (const auto& ev : all_) {
    json shown = ev;
    // Long payloads only make the log unreadable.
    if (shown.contains("data_b64") && shown["data_b64"].get<std::string>().size() > 96) {
      shown["data_b64"] = shown["data_b64"].get<std::string>().substr(0, 96) + "...";
    }
    out += "  " + shown.dump() + "\n";
  }
  return out;
}

// ---- Peer ---------------------------------------------------------------------------------

void Peer::onSignal(std::function<void(const json&)> fn) {
  // Messages that arrived before any handler was set were kept in `early_`. They are replayed
  // here, in order of arrival, outside the lock.
  std::vector<json> early;
  {
    std::lock_guard lk(mu_);
    signal_ = std::move(fn);
    early.swap(early_);
  }
  for (const auto& m : early) signal_(m);
}

std::string Peer::descriptions() const {
  std::lock_guard lk(mu_);
  std::string out;
  for (const auto& d : descriptions_) out += "---- " + name() + " ----\n" + d;
  return out;
}

// Non-objects become error events, which end pending waits. SDP messages are also kept for
// `descriptions()` before being handed on.
void Peer::deliver(const json& m) {
  if (!m.is_object()) {
    events_.push(json{{"event", "error"}, {"message", "not an object: " + m.dump()}});
    return;
  }
  if (m.contains("type")) {
    std::function<void(const json&)> fn;
    {
      std::lock_guard lk(mu_);
      if (m.contains("sdp")) {
        descriptions_.push_back(m.value("type", "") + ":\n" + m.value("sdp", ""));
      }
      if (!signal_) {
        early_.push_back(m);
        return;
      }
      // The handler is copied under the lock and called after it is released, so `Wire::pass` can
      // send to the other peer without holding this peer's lock.
      fn = signal_;
    }
    fn(m);
    return;
  }
  events_.push(m);
}

namespace {

// The address field of a "candidate:" line (foundation component protocol priority address
// port typ ...), or "" when the line is too short.
std::string candidateAddress(const std::string& line) {
  std::istringstream in(line);
  std::string f[5];
  for (auto& x : f) {
    if (!(in >> x)) return "";
  }
  return f[4];
}

}  // namespace

void Wire::pass(Peer& to, const json& m) {
  // Every candidate whose address is not 127.x or ::1 is recorded, including lines too short to
  // hold an address (addr ""). This happens even after the wire is cut.
  if (m.value("type", "") == "candidate" && m.contains("candidate") && m["candidate"].is_string()) {
    std::string line = m["candidate"].get<std::string>();
    std::string addr = candidateAddress(line);
    if (!line.empty() && addr.rfind("127.", 0) != 0 && addr != "::1") {
      std::lock_guard lk(seenMu_);
      outside_.push_back(line);
    }
  }
  // Passes take the lock shared, so they can run concurrently. `cut()` takes it exclusively, so
  // once `cut()` returns, no later message is forwarded.
  std::shared_lock lk(mu_);
  if (!cut_) to.send(m);
}

std::vector<std::string> Wire::outsideCandidates() const {
  std::lock_guard lk(seenMu_);
  return outside_;
}

void Wire::cut() {
  std::unique_lock lk(mu_);
  cut_ = true;
}

// Both handlers share one wire, so cutting it silences both directions. The peers are captured by
// reference and must outlive their handlers.
std::shared_ptr<Wire> link(Peer& a, Peer& b) {
  auto w = std::make_shared<Wire>();
  a.onSignal([w, &b](const json& m) { w->pass(b, m); });
  b.onSignal([w, &a](const json& m) { w->pass(a, m); });
  return w;
}

// ---- helpers ------------------------------------------------------------------------------

std::string sha256Hex(const std::vector<uint8_t>& data) {
  // Produces the 64 lowercase hex characters of the SHA-256 digest.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; i++) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::string base64(const std::vector<uint8_t>& data) {
  // EVP_EncodeBlock writes 4 characters per started 3-byte group plus a NUL. For 5 bytes:
  // 4*((5+2)/3) = 8 characters, plus 1 for the NUL, and then `out` is resized to n = 8.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                          static_cast<int>(data.size()));
  out.resize(n);
  return out;
}

std::vector<uint8_t> unbase64(const std::string& text) {
  // EVP_DecodeBlock returns 3 bytes for every 4 characters, padding included. A 4-character text
  // ending in one '=' gives n = 3 and pad = 1, so 2 bytes. Text it rejects gives an empty result.
  std::vector<uint8_t> out(3 * text.size() / 4 + 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t pad = 0;
  if (text.size() >= 1 && text[text.size() - 1] == '=') pad++;
  if (text.size() >= 2 && text[text.size() - 2] == '=') pad++;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::filesystem::path sourceDir() {
  // A set, non-empty VC_SOURCE_DIR overrides the path fixed at build time.
  if (const char* s = std::getenv("VC_SOURCE_DIR"); s && *s) return s;
  return VC_INTEROP_SOURCE_DIR;
}

namespace {

// Starts a child in a process group of its own, so that it and its helpers end together,
// and ends it should this test program die without cleaning up.
struct OwnGroup {
  // This runs in the child between fork and exec. setpgid(0,0) makes the child the leader of a new
  // group whose id is its pid, which `endGroup` relies on for kill(-pid). PR_SET_PDEATHSIG kills
  // the child when this process dies.
  template <class Launcher>
  bp::error_code on_exec_setup(Launcher&, const std::filesystem::path&, const char* const*) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    return {};
  }
};

// Ends a process group this harness started: SIGTERM, then SIGKILL after grace.
void endGroup(std::optional<bp::process>& c, std::chrono::milliseconds grace) {
  // Sends SIGTERM to the group and polls every 20 ms for up to `grace`, then sends SIGKILL and
  // reaps the leader. Resetting `c` makes a second call do nothing.
  if (!c) return;
  pid_t pid = c->id();
  bp::error_code ec;
  if (c->running(ec)) {
    ::kill(-pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline && c->running(ec)) std::this_thread::sleep_for(20ms);
    if (c->running(ec)) {
      ::kill(-pid, SIGKILL);
      c->wait(ec);
    }
  }
  // Helpers of the group that outlived their leader.
  ::kill(-pid, SIGKILL);
  c.reset();
}

}  // namespace

// ---- pion ---------------------------------------------------------------------------------

std::filesystem::path pionPeerPath() {
  // This may be empty when the peer program was not built; `start` reports that case.
  std::filesystem::path p = VC_PIONPEER_PATH;
  return p;
}

namespace {

class PionPeer : public Peer {
 public:
  PionPeer() : Peer("pion") {}

  // The child's stdin and stdout are the two pipes, and its stderr is inherited. The reader thread
  // starts only once the child exists.
  bool start(std::string* whyNot) {
    auto exe = pionPeerPath();
    std::error_code ec;
    if (exe.empty() || !std::filesystem::exists(exe, ec)) {
      *whyNot = "pion peer program not built (Go or the Debian pion sources missing at configure time)";
      return false;
    }
    try {
      child_.emplace(ioc_, exe, std::vector<std::string>{"-lifetime", "10m"},
                     bp::process_stdio{in_, out_, {}}, OwnGroup{});
    } catch (const std::exception& e) {
      *whyNot = std::string("cannot start the pion peer: ") + e.what();
      return false;
    }
    reader_ = std::thread([this] { readLoop(); });
    return true;
  }

  // Closing stdin after "quit" gives the child end of input. The group is ended before the join,
  // so the blocking read in `readLoop` sees end of file and the thread can finish.
  ~PionPeer() override {
    {
      std::lock_guard lk(writeMu_);
      if (in_.is_open()) {
        write(json{{"cmd", "quit"}});
        bp::error_code ec;
        in_.close(ec);
      }
    }
    endGroup(child_, 3s);
    if (reader_.joinable()) reader_.join();
  }

  // One lock per line keeps lines from concurrent senders from interleaving on the pipe.
  void send(const json& m) override {
    std::lock_guard lk(writeMu_);
    write(m);
  }

 private:
  void write(const json& m) {
    std::string line = m.dump() + "\n";
    bp::error_code ec;
    asio::write(in_, asio::buffer(line), ec);
  }

  void readLoop() {
    std::string pending;
    for (;;) {
      bp::error_code ec;
      // read_until can read past the newline. n counts up to and including the '\n', so the line
      // drops its last byte and the surplus stays in `pending` for the next call. Any read error,
      // end of file included, stops the loop.
      size_t n = asio::read_until(out_, asio::dynamic_buffer(pending), '\n', ec);
      if (ec) return;
      std::string line = pending.substr(0, n - 1);
      pending.erase(0, n);
      if (line.empty()) continue;
      json m;
      try {
        m = json::parse(line);
      } catch (const std::exception& e) {
        // A line that is not JSON becomes an error event, which also ends any pending wait.
        events().push(json{{"event", "error"}, {"message", "bad line from pion: " + line}});
        continue;
      }
      deliver(m);
    }
  }

  // `ioc_` is never run; the pipes are used only through blocking calls.
  asio::io_context ioc_;
  asio::writable_pipe in_{ioc_};
  asio::readable_pipe out_{ioc_};
  std::optional<bp::process> child_;
  std::mutex writeMu_;
  std::thread reader_;
};

}  // namespace

// The middle field is true when `start` failed, that is, the program is missing or could not be
// launched. It is false when the peer launched but sent no "ready" within 20 s.
Started startPion() {
  auto p = std::make_unique<PionPeer>();
  std::string why;
  if (!p->start(&why)) return {nullptr, true, why};
  if (!p->events().waitEvent("ready", "", 20s)) return {nullptr, false, "the pion peer did not start"};
  return {std::move(p), false, ""};
}

// ---- Chromium -----------------------------------------------------------------------------

std::filesystem::path chromiumPath() {
  // Tries "chromium" and then "chromium-browser", each across every PATH entry in order, and
  // returns the first executable match or an empty path. An empty entry yields a path relative to
  // the working directory. An unset PATH falls back to /usr/bin:/bin.
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (const char* name : {"chromium", "chromium-browser"}) {
    size_t start = 0;
    while (start <= dirs.size()) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      std::filesystem::path p = std::filesystem::path(dirs.substr(start, end - start)) / name;
      if (::access(p.c_str(), X_OK) == 0) return p;
      start = end + 1;
    }
  }
  return {};
}

namespace {

// The page's HTTP server on loopback: GET / (the page), GET /poll (messages for the page,
// long poll), POST /event (one message from the page).
class PageServer {
 public:
  PageServer(std::string page, std::function<void(const json&)> onEvent)
      : page_(std::move(page)), onEvent_(std::move(onEvent)), acceptor_(ioc_) {
    // Port 0 lets the system pick a free loopback port, which `port()` reads back. The server runs
    // its own io_context on its own thread.
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    asio::co_spawn(ioc_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }

  ~PageServer() {
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

  uint16_t port() const { return acceptor_.local_endpoint().port(); }

  void push(const json& m) {
    std::lock_guard lk(mu_);
    outbox_.push_back(m);
  }

  // From now on polls answer 410 so the page stops.
  void finish() {
    std::lock_guard lk(mu_);
    over_ = true;
  }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(ioc_, serve(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> serve(asio::ip::tcp::socket sock) {
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(sock, buf, req, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      http::response<http::string_body> res;
      res.version(req.version());
      res.keep_alive(req.keep_alive());
      res.set(http::field::cache_control, "no-store");
      std::string target(req.target());
      if (req.method() == http::verb::get && target == "/") {
        res.result(http::status::ok);
        res.set(http::field::content_type, "text/html; charset=utf-8");
        res.body() = page_;
      } else if (req.method() == http::verb::get && target == "/poll") {
        json msgs = json::array();
        bool over = false;
        auto deadline = std::chrono::steady_clock::now() + 1s;
        asio::steady_timer t(ioc_);
        for (;;) {
          {
            std::lock_guard lk(mu_);
            over = over_;
            while (!outbox_.empty()) {
              msgs.push_back(std::move(outbox_.front()));
              outbox_.pop_front();
            }
          }
          if (over || !msgs.empty() || std::chrono::steady_clock::now() >= deadline) break;
          t.expires_after(5ms);
          co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        if (over) {
          res.result(http::status::gone);
        } else {
          res.result(http::status::ok);
          res.set(http::field::content_type, "application/json");
          res.body() = msgs.dump();
        }
      } else if (req.method() == http::verb::post && target == "/event") {
        json m;
        try {
          m = json::parse(req.body());
        } catch (const std::exception&) {
          // A body that is not JSON is passed on as an error event, so waiters stop instead of
          // timing out.
          m = json{{"event", "error"}, {"message", "bad event from the page: " + req.body()}};
        }
        onEvent_(m);
        res.result(http::status::ok);
        res.set(http::field::content_type, "application/json");
        res.body() = "{}";
      } else {
        res.result(http::status::not_found);
      }
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(sock, res, asio::as_tuple(asio::use_awaitable));
      // The connection is served until a write fails or the client asks not to keep it alive.
      if (wec || !res.keep_alive()) co_return;
    }
  }

  std::string page_;
  std::function<void(const json&)> onEvent_;
  asio::io_context ioc_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::deque<json> outbox_;
  bool over_ = false;
};

class ChromiumPeer : public Peer {
 public:
  ChromiumPeer() : Peer("chromium") {}

  bool start(std::string* whyNot) {
    auto exe = chromiumPath();
    if (exe.empty()) {
      // Only a missing browser sets `missing_`, which separates absence from failures to start.
      missing_ = true;
      *whyNot = "chromium is not installed";
      return false;
    }
    std::ifstream f(sourceDir() / "tests/interop/page/peer.html");
    if (!f) {
      *whyNot = "page tests/interop/page/peer.html not found under " + sourceDir().string();
      return false;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    server_ = std::make_unique<PageServer>(ss.str(), [this](const json& m) { deliver(m); });

    char tmpl[] = "/tmp/vc-interop-chromium-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      *whyNot = "cannot make a temporary directory";
      return false;
    }
    profile_ = tmpl;
    logPath_ = profile_ / "chromium.log";
    std::string url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/";
    std::vector<std::string> args{
        "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--disable-default-apps", "--disable-extensions", "--disable-dev-shm-usage",
        "--no-default-browser-check", "--metrics-recording-only",
        "--user-data-dir=" + profile_.string(), "--allow-loopback-in-peer-connection",
        // Host candidates carry real addresses (no mDNS names), so that only loopback ones
        // can be picked out and passed on.
        "--disable-features=WebRtcHideLocalIpsWithMdns", "--enable-logging=stderr", "--v=0",
        url};
    // The child writes stdout and stderr to this file. The parent's copy is closed once the child
    // has it, or on failure.
    FILE* log = std::fopen(logPath_.c_str(), "w");
    if (!log) {
      *whyNot = "cannot write " + logPath_.string();
      return false;
    }
    try {
      child_.emplace(ioc_, exe, args, bp::process_stdio{nullptr, log, log}, OwnGroup{});
      std::fclose(log);
    } catch (const std::exception& e) {
      std::fclose(log);
      *whyNot = std::string("cannot start chromium: ") + e.what();
      return false;
    }
    return true;
  }

  ~ChromiumPeer() override {
    // `finish()` comes first so the page's polls get 410 while the browser is shut down over a 5 s
    // grace. Only then are the server and the temporary profile removed.
    if (server_) server_->finish();
    endGroup(child_, 5s);
    server_.reset();
    std::error_code ec;
    if (!profile_.empty()) std::filesystem::remove_all(profile_, ec);
  }

  // Messages wait in the outbox until the page's next poll picks them up.
  void send(const json& m) override { server_->push(m); }
  bool missing() const { return missing_; }

  // Returns the last 4000 bytes of the browser log, for failure reports.
  std::string logTail() const {
    std::ifstream f(logPath_);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (all.size() > 4000) all = all.substr(all.size() - 4000);
    return all;
  }

 private:
  std::unique_ptr<PageServer> server_;
  std::filesystem::path profile_;
  std::filesystem::path logPath_;
  asio::io_context ioc_;
  std::optional<bp::process> child_;
  bool missing_ = false;
};

}  // namespace

Started startChromium() {
  auto p = std::make_unique<ChromiumPeer>();
  std::string why;
  // `missing()` is true only when the browser is absent. Page and temporary-directory failures
  // report false.
  if (!p->start(&why)) return {nullptr, p->missing(), why};
  // A cold start of the browser on a busy machine takes a while.
  if (!p->events().waitEvent("ready", "", 60s)) {
    return {nullptr, false, "chromium started but the page never reported; browser log:\n" + p->logTail()};
  }
  return {std::move(p), false, ""};
}

}  // namespace vc::interop
