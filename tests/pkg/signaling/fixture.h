// Shared pieces of the signaling tests: an engine instance whose log lines are kept, a way to
// run a coroutine on it, and the real signaling server on a loopback port.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/signaling-server/server.h"
#include "pkg/app.h"

namespace vctest {

class LogSink : public vc::CoreCallback {
 public:
  int64_t Log(const std::string& text) override {
    std::lock_guard<std::mutex> l(mu);
    lines.push_back(text);
    return 0;
  }
  int64_t OnEmitStatus(int64_t, const std::string&) override { return 0; }
  bool contains(const std::string& part) {
    std::lock_guard<std::mutex> l(mu);
    for (auto& s : lines)
      if (s.find(part) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> l(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

inline std::shared_ptr<LogSink> attachLog(vc::App& a, int level = 4) {
  auto sink = std::make_shared<LogSink>();
  a.CoreCallback = sink;
  a.LogLevel = level;
  // Sessions made by these tests get peer connections: no STUN server, loopback ICE only.
  a.STUNURLs = std::vector<std::string>{};
  a.iceLoopbackOnly = true;
  return sink;
}

template <class T>
T runOn(vc::App& a, vc::awaitable<T> aw) {
  return boost::asio::co_spawn(a.executor(), std::move(aw), boost::asio::use_future).get();
}

// Polls cond every 10 ms for up to limit.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// The signaling server on its own thread, on an ephemeral loopback port.
class SigServer {
 public:
  explicit SigServer(vcsig::Options o = {}) {
    o.listen = "127.0.0.1:0";
    o.logLine = [this](const std::string& l) {
      std::lock_guard<std::mutex> g(mu);
      logs.push_back(l);
    };
    srv = std::make_unique<vcsig::Server>(ioc, std::move(o));
    std::string err = srv->start();
    EXPECT_EQ(err, "");
    thread = std::thread([this] { ioc.run(); });
  }
  ~SigServer() {
    boost::asio::post(ioc, [this] { srv->shutdown(); });
    thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(srv->port()); }
  vcsig::Stats stats() {
    std::promise<vcsig::Stats> p;
    boost::asio::post(ioc, [&] { p.set_value(srv->stats()); });
    return p.get_future().get();
  }

  boost::asio::io_context ioc{1};
  std::unique_ptr<vcsig::Server> srv;
  std::thread thread;
  std::mutex mu;
  std::vector<std::string> logs;
};

}  // namespace vctest
