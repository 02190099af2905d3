// The optional debug HTTP listener of an engine instance: build version, statistics, live
// task counts and the process's memory and thread figures, for a person debugging a running
// engine.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include <boost/asio.hpp>

#include "base/errors.h"
#include "base/sync.h"

namespace vc {

class App;

// What one debug listener allows: its figures are for a person at the machine, so it binds
// loopback unless told otherwise, and no client can hold it (or the engine's descriptors).
struct DebugServerLimits {
  // Reading one request (from the connection's start, or from the previous response) and
  // writing its response; a connection idle or slow beyond it is closed.
  Duration requestTimeout = std::chrono::seconds(10);
  // Connections served at once; one accepted beyond them is closed at once.
  size_t maxConnections = 16;
};

// The address the debug listener binds when none is given.
inline constexpr const char* defaultDebugAddr = "127.0.0.1";

class DebugServer : public std::enable_shared_from_this<DebugServer> {
 public:
  // Listens on the IP address host ("" means 127.0.0.1) at port (0: any free port).
  static std::pair<std::shared_ptr<DebugServer>, Error> listen(App* app, const asio::any_io_executor& ex,
                                                               const std::string& host, uint16_t port,
                                                               DebugServerLimits limits = {});
  // "host:port" of host and port as listen takes them ("[::1]:6060" for IPv6).
  static std::string addrText(const std::string& host, uint16_t port);
  // Serves until close(); returns an error only when serving failed for another reason.
  awaitable<Error> serve();
  // Closes the listener and every open connection at once. Safe from any thread.
  void close();
  uint16_t port() const { return port_; }
  // The bound address ("127.0.0.1:6060").
  std::string addr() const { return addr_; }
  // Connections open now (tests).
  size_t openConnections();

  // The response body and content type for a request target (exposed for tests).
  std::pair<std::string, std::string> render(const std::string& target, int& status) const;

 private:
  DebugServer(App* app, asio::strand<asio::any_io_executor> strand, DebugServerLimits limits);
  awaitable<Error> acceptLoop();  // on strand_
  awaitable<void> handle(std::shared_ptr<asio::ip::tcp::socket> sock);

  App* app_;
  asio::strand<asio::any_io_executor> strand_;
  DebugServerLimits limits_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer pause_;  // the accept loop's pause after descriptor exhaustion
  uint16_t port_ = 0;
  std::string addr_;
  bool closed_ = false;  // strand only
  std::set<std::shared_ptr<asio::ip::tcp::socket>> conns_;  // strand only
};

// Process figures from /proc: resident and peak resident memory in bytes, thread count.
struct ProcessFigures {
  uint64_t rssBytes = 0;
  uint64_t peakRssBytes = 0;
  uint64_t threads = 0;
  uint64_t heapInUseBytes = 0;
};
ProcessFigures readProcessFigures();

// The engine's statistics snapshot as an indented JSON document.
std::string statsDocument(App& app);

}  // namespace vc
