// The local control API and the page server of the desktop client: a loopback HTTP server
// (Boost.Beast) that serves the page's three files and a small JSON API, every API route
// behind one guard (method, origin, per-run token).
//
// Threads: one I/O thread runs the listener and the connections; request handlers run on a
// small pool of their own, because the manager's operations may block (an engine stop takes
// seconds). Connections are capped, and each has time limits: 10 s to read a request's headers
// (this is also the keep-alive idle limit), 30 s for the body and for writing the answer.
//
// Besides the token guard, every request must name this server in its Host header (the
// listening loopback address and port, or "localhost" with that port): a page of another site
// that rebinds its own name to 127.0.0.1 is refused before it can load the page (and its
// cookie). Bodies over 1 MiB are refused with 413.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "clientgui/manager.h"
#include "base/errors.h"

namespace vc::gui {

namespace http = boost::beast::http;
using apiRequest = http::request<http::string_body>;
using apiResponse = http::response<http::string_body>;

// Limits of the server.
inline constexpr size_t maxBodyBytes = 1 << 20;      // larger bodies: 413
inline constexpr size_t decodeBodyBytes = 65536;     // what decodeBody reads of a body
inline constexpr size_t maxHeaderBytes = 16 * 1024;  // request line and header fields
inline constexpr size_t maxConnections = 64;         // open connections; more are closed at once
inline constexpr std::chrono::seconds headerTimeout{10};
inline constexpr std::chrono::seconds bodyTimeout{30};
inline constexpr std::chrono::seconds writeTimeout{30};
inline constexpr std::chrono::milliseconds quitDelay{150};

// The page's security headers.
inline constexpr std::string_view pageCSP =
    "default-src 'self'; img-src 'self'; style-src 'self'; script-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// Guard and body messages.
inline constexpr std::string_view errMethod = "method not allowed";
inline constexpr std::string_view errOrigin = "cross-origin request refused";
inline constexpr std::string_view errToken = "not logged in: open the app's page";
inline constexpr std::string_view errHost = "request refused: unknown Host";
inline constexpr std::string_view errTooLarge = "request body too large";
inline constexpr std::string_view errReadBody = "cannot read the request body";
inline constexpr std::string_view errBadJSON = "the request body is not valid JSON";

// 32 lower-case hexadecimal characters from 16 bytes of the system's secure random source.
// The program ends (exit code 1) when the source fails.
std::string randomToken();

// Constant-time comparison of a presented token with the expected one: the time depends only
// on the expected token's length.
bool tokenEqual(std::string_view presented, std::string_view expected);

// The page's files, built into the program: "index.html", "app.js", "style.css".
std::optional<std::string_view> embeddedUIFile(std::string_view name);

// Request bodies.
struct textBody {
  std::string text;
};
struct switchBody {
  std::optional<bool> on;
};
struct settingsBody {
  bool auto_connect = false;
  bool auto_proxy = false;
};
// Reads at most 65,536 bytes of body as a JSON object into target; an empty body (or null)
// leaves target unchanged. Errors: errBadJSON.
Error decodeBody(std::string_view body, textBody& target);
Error decodeBody(std::string_view body, switchBody& target);
Error decodeBody(std::string_view body, settingsBody& target);

// Checks a listen address: a loopback host (127.0.0.0/8, ::1 or "localhost") and a port.
// Returns the host to bind (localhost: 127.0.0.1) and the port.
std::pair<std::pair<std::string, uint16_t>, Error> checkLoopbackListen(std::string_view address);

class apiServer {
 public:
  explicit apiServer(Manager& mgr);
  // Closes the server and waits for its threads.
  ~apiServer();
  apiServer(const apiServer&) = delete;
  apiServer& operator=(const apiServer&) = delete;

  // Listens on a loopback address (port 0: any free port) and serves in threads of its own.
  std::pair<std::string, Error> Start(const std::string& address);
  // host:port actually listened on.
  std::string Addr() const;
  // The actions behind /api/open and /api/quit; both may run on request threads.
  void setActions(std::function<void()> open, std::function<void()> quit);

  // Closes the listener and every open connection at once; safe from any thread.
  void Close();
  // Waits for the server's threads (after Close), the delayed quit task included unless it is
  // the caller.
  void Join();

  const std::string& token() const { return token_; }
  const std::string& cookieName() const { return cookie_; }

  // The answer to one complete request (guard, routes, page files). Exposed for tests.
  apiResponse respond(const apiRequest& req);

 private:
  struct conn;
  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<void> serveConn(std::shared_ptr<conn> c);
  bool hostAllowed(std::string_view host) const;
  std::optional<apiResponse> guard(const apiRequest& req, http::verb method);
  apiResponse route(const apiRequest& req, std::string_view path);
  apiResponse page(const apiRequest& req, std::string_view path);
  void startQuit();

  Manager& mgr_;
  std::mutex actMu_;
  std::function<void()> open_;
  std::function<void()> quit_;
  std::string token_;
  std::string cookie_;
  std::string addr_;
  uint16_t port_ = 0;

  boost::asio::io_context ioc_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::thread_pool pool_{4};
  std::thread ioThread_;
  std::mutex connMu_;
  std::set<std::shared_ptr<conn>> conns_;
  bool closed_ = false;  // under connMu_
  std::mutex quitMu_;
  std::thread quitThread_;
  std::once_flag joined_;
};

}  // namespace vc::gui
