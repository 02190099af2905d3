// Pieces shared by the host-automation tests: the real signaling server (with its report store
// and agent state) on a loopback port that can be stopped and started again on the same port,
// a small blocking HTTP client, and in-process engines with loopback-only ICE.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/signaling-server/server.h"
#include "tests/e2e/engine.h"

namespace vctest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// varnel-signal in this process, on its own thread.
class Signal {
 public:
  explicit Signal(vcsig::Options o, uint16_t port = 0) : opts_(std::move(o)) { start(port); }
  ~Signal() { stop(); }

  void start(uint16_t port) {
    opts_.listen = "127.0.0.1:" + std::to_string(port);
    opts_.logLine = [this](const std::string& l) {
      std::lock_guard<std::mutex> g(mu);
      logs.push_back(l);
    };
    ioc = std::make_unique<asio::io_context>(1);
    srv = std::make_unique<vcsig::Server>(*ioc, opts_);
    std::string err = srv->start();
    ASSERT_EQ(err, "");
    port_ = srv->port();
    thread = std::thread([this] { ioc->run(); });
  }
  void stop() {
    if (!srv) return;
    asio::post(*ioc, [this] { srv->shutdown(); });
    thread.join();
    srv.reset();
    ioc.reset();
  }
  // Runs fn on the server's thread and returns its result.
  template <class F>
  auto onServer(F fn) {
    std::promise<decltype(fn())> p;
    asio::post(*ioc, [&] { p.set_value(fn()); });
    return p.get_future().get();
  }
  uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::mutex mu;
  std::vector<std::string> logs;
  std::unique_ptr<asio::io_context> ioc;
  std::unique_ptr<vcsig::Server> srv;
  std::thread thread;

 private:
  vcsig::Options opts_;
  uint16_t port_ = 0;
};

struct Reply {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
};

// One blocking HTTP/1.1 exchange with 127.0.0.1:port.
inline Reply httpDo(uint16_t port, bhttp::verb method, const std::string& target, const std::string& token = "",
                    const std::string& body = "") {
  asio::io_context ioc;
  beast::tcp_stream s(ioc);
  s.expires_after(std::chrono::seconds(70));
  s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  bhttp::request<bhttp::string_body> req{method, target, 11};
  req.set(bhttp::field::host, "127.0.0.1");
  if (!token.empty()) req.set(bhttp::field::authorization, "Bearer " + token);
  if (!body.empty()) {
    req.set(bhttp::field::content_type, "application/json");
    req.body() = body;
  }
  req.prepare_payload();
  bhttp::write(s, req);
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> p;
  p.body_limit(64 << 20);
  bhttp::read(s, buf, p);
  Reply r;
  r.status = p.get().result_int();
  r.body = p.get().body();
  for (auto& f : p.get()) r.headers[std::string(f.name_string())] = std::string(f.value());
  return r;
}

inline void writeFile(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    o << text;
  }
  std::rename(tmp.c_str(), path.c_str());
}

inline std::string tempDir() {
  char tmpl[] = "/tmp/vc-agent-XXXXXX";
  char* d = mkdtemp(tmpl);
  return d ? std::string(d) : std::string("/tmp");
}

// A free loopback TCP port (closed again at once).
inline uint16_t freePort() {
  asio::io_context ioc;
  asio::ip::tcp::acceptor a(ioc, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

}  // namespace vctest
