// A small real HTTP server for tests: answers each request with what the test's handler
// returns and records every request it saw. One thread per connection; loopback only.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace vctest {

// One request as recorded: a missing Authorization or Content-Type header is stored as an empty
// string.
struct StubRequest {
  std::string method;
  std::string target;
  std::string authorization;
  std::string contentType;
  std::string body;
};

struct StubReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class StubServer {
 public:
  using Handler = std::function<StubReply(const StubRequest&)>;

  // Binds to port 0 so the system picks a free loopback port; port_ is read back after bind and
  // feeds url(). The accept thread starts last, once the socket is listening.
  explicit StubServer(Handler h) : handler_(std::move(h)), acceptor_(ioc_) {
    namespace asio = boost::asio;
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }

  // Order matters: stopping_ and the shutdown end acceptLoop, and joining it first means no thread
  // is added to threads_ after the swap below. Shutting each connection's socket then fails its
  // blocked read, so every serve() returns and can be joined.
  ~StubServer() {
    stopping_ = true;
    boost::system::error_code ec;
    // shutdown() wakes a thread blocked in accept() or read(); close() alone does not.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    acceptThread_.join();
    acceptor_.close(ec);
    std::vector<std::thread> ts;
    {
      std::lock_guard<std::mutex> l(mu_);
      for (auto& s : socks_) s->shutdown(boost::asio::socket_base::shutdown_both, ec);
      ts.swap(threads_);
    }
    for (auto& t : ts) t.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Returns a copy taken under mu_, so tests may call it while connections are still being served.
  std::vector<StubRequest> requests() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      // Shared with the serving thread and kept in socks_, so the destructor can shut it down.
      auto sock = std::make_shared<boost::asio::ip::tcp::socket>(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(*sock, ec);
      if (ec) break;
      std::lock_guard<std::mutex> l(mu_);
      socks_.push_back(sock);
      threads_.emplace_back([this, sock] { serve(sock); });
    }
  }

  // Serves requests on one connection until a read or write fails or the client does not ask for
  // keep-alive. buf lives across iterations because a read may leave bytes of the next request in
  // it.
  void serve(std::shared_ptr<boost::asio::ip::tcp::socket> sock) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(*sock, buf, req, ec);
      if (ec) return;
      StubRequest r{std::string(req.method_string()), std::string(req.target()),
                    std::string(req[http::field::authorization]), std::string(req[http::field::content_type]),
                    req.body()};
      {
        // Recorded before the handler runs, so the handler already sees this request in
        // requests().
        std::lock_guard<std::mutex> l(mu_);
        seen_.push_back(r);
      }
      StubReply rep = handler_(r);
      http::response<http::string_body> res{http::status(rep.status), req.version()};
      for (auto& [k, v] : rep.headers) res.set(k, v);
      res.body() = rep.body;
      res.keep_alive(req.keep_alive());
      // Sets Content-Length from the body.
      res.prepare_payload();
      http::write(*sock, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }

  Handler handler_;
  // Declared before acceptor_, which is built on it, so it is initialized first.
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::mutex mu_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> socks_;
  std::vector<std::thread> threads_;
  std::vector<StubRequest> seen_;
};

}  // namespace vctest
