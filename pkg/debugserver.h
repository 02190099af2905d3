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

#include "pkg/base/errors.h"
#include "pkg/base/sync.h"

namespace vc {

class App;

class DebugServer : public std::enable_shared_from_this<DebugServer> {
 public:
  // Listens on all interfaces at port (0: any free port).
  static std::pair<std::shared_ptr<DebugServer>, Error> listen(App* app, const asio::any_io_executor& ex,
                                                               uint16_t port);
  // Serves until close(); returns an error only when serving failed for another reason.
  awaitable<Error> serve();
  // Closes the listener and every open connection at once. Safe from any thread.
  void close();
  uint16_t port() const { return port_; }

  // The response body and content type for a request target (exposed for tests).
  std::pair<std::string, std::string> render(const std::string& target, int& status) const;

 private:
  DebugServer(App* app, asio::strand<asio::any_io_executor> strand);
  awaitable<void> handle(std::shared_ptr<asio::ip::tcp::socket> sock);

  App* app_;
  asio::strand<asio::any_io_executor> strand_;
  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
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
