// What the signaling server tests share: one HTTP exchange on a fresh connection, and a
// server instance in the test's own process on an io_context and thread of its own, with
// its mailboxes and control plane in Redis when given a URL.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/signaling-server/server.h"
#include "cmd/signaling-server/store.h"

namespace vctest {

struct SigReply {
  int status = 0;
  std::string body;
  std::string retryAfter;
  std::string version;  // X-Agent-State-Version
};

// One request on a fresh connection (blocking); status -1 when the exchange failed.
inline SigReply sigCall(uint16_t port, boost::beast::http::verb method, const std::string& target,
                        const std::string& body = "", const std::string& token = "") {
  namespace http = boost::beast::http;
  using tcp = boost::asio::ip::tcp;
  try {
    boost::asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
    if (!body.empty()) req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    http::write(s, req);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    return SigReply{int(res.result_int()), res.body(), std::string(res[http::field::retry_after]),
                    std::string(res["X-Agent-State-Version"])};
  } catch (const std::exception& e) {
    return SigReply{-1, e.what(), "", ""};
  }
}

class SigInstance {
 public:
  SigInstance(vcsig::Options o, const std::string& redisURL, const std::string& prefix) {
    using namespace std::chrono_literals;
    o.listen = "127.0.0.1:0";
    o.redisURL = redisURL;
    o.redisPrefix = prefix;
    o.logLine = [this](const std::string& l) {
      std::lock_guard<std::mutex> g(mu);
      logs.push_back(l);
    };
    srv = std::make_unique<vcsig::Server>(ioc, std::move(o));
    EXPECT_EQ(srv->start(), "");
    port = srv->port();
    thread = std::thread([this] { ioc.run(); });
    // A Redis store connects in the background: the test starts once it is up.
    for (int i = 0; i < 500 && !stats().storeReady; i++) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(stats().storeReady);
  }
  ~SigInstance() {
    boost::asio::post(ioc, [this] { srv->shutdown(); });
    thread.join();
  }
  vcsig::Stats stats() {
    std::promise<vcsig::Stats> p;
    boost::asio::post(ioc, [&] { p.set_value(srv->stats()); });
    return p.get_future().get();
  }
  bool waitFor(std::function<bool(const vcsig::Stats&)> cond,
               std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (cond(stats())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Log lines that hold text.
  size_t logged(const std::string& text) {
    std::lock_guard<std::mutex> g(mu);
    size_t n = 0;
    for (const auto& l : logs) n += l.find(text) != std::string::npos;
    return n;
  }

  boost::asio::io_context ioc{1};
  std::unique_ptr<vcsig::Server> srv;
  std::thread thread;
  uint16_t port = 0;
  std::mutex mu;
  std::vector<std::string> logs;
};

}  // namespace vctest
