// The client's TCP listeners: one per listen address, shared by every endpoint with that
// address. Each accepted connection is carried on a live session of its address (App's
// acceptLoop and handleTCPConnection, listener.cpp).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "base/errors.h"
#include "base/sync.h"
#include "pkg/egress.h"

namespace vc {

// "use of closed network connection": an accept on a listener that has been closed.
const Error& errListenerClosed();

// A listening TCP socket. accept() may run on one task while close() is called from another.
class tcpListener {
 public:
  // Listens on "host:port" ("[v6]:port"; an empty host means every interface; a name is
  // resolved and its first address used). Port 0 picks a free port.
  static std::pair<std::shared_ptr<tcpListener>, Error> listen(asio::any_io_executor ex, const std::string& address);

  // The next connection; errListenerClosed() once closed.
  awaitable<std::pair<std::shared_ptr<tcpStream>, Error>> accept();
  // Stops listening; a pending accept ends with errListenerClosed().
  Error close();
  // The bound address ("127.0.0.1:27777").
  std::string addr() const { return addr_; }
  uint16_t port() const { return port_; }

  explicit tcpListener(boost::asio::ip::tcp::acceptor acc);

 private:
  std::mutex mu_;
  boost::asio::ip::tcp::acceptor acc_;
  bool closed_ = false;
  std::string addr_;
  uint16_t port_ = 0;
};

class App;

// The pause of an accept loop after failures that only freed descriptors or memory cure
// (EMFILE, ENFILE, ENOBUFS, ENOMEM): the connection stays queued in the kernel, so accepting
// again at once would spin. The pause starts at acceptPauseMin and doubles up to
// acceptPauseMax; a run of such failures is logged twice at most: a warning when it starts,
// and one line with its count when an accept works again.
class acceptBackoff {
 public:
  acceptBackoff(const App& app, std::string what) : app_(app), what_(std::move(what)) {}
  static bool resourceExhausted(const boost::system::error_code& ec);
  static bool resourceExhausted(const Error& err);
  // Notes one such failure; the pause to take before the next accept.
  Duration failed(const Error& err);
  // Notes an accept that worked: ends a run of failures.
  void succeeded();
  int64_t failures() const { return failures_; }

 private:
  const App& app_;
  std::string what_;
  int64_t failures_ = 0;
  Duration next_{0};
  SteadyTime since_;
};

inline constexpr Duration acceptPauseMin = 100ms;
inline constexpr Duration acceptPauseMax = 1s;

// Number of tries, and the pause between them, to open a stream for one accepted connection.
inline constexpr int streamOpenAttempts = 5;
inline constexpr Duration streamOpenRetryPause = 200ms;
// Pause after an accept that failed with a time-out.
inline constexpr Duration acceptRetryPause = 50ms;

}  // namespace vc
