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
#include "tests/pkg/fixture.h"

namespace vctest {

class LogSink : public LogLines {
 public:
  bool contains(const std::string& part) { return count(part) > 0; }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> l(mu);
    return lines;
  }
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
