// In-process engines for the end-to-end tests: an App with loopback-only ICE, no STUN server and
// its log lines kept with their arrival times.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/app.h"
#include "pkg/session.h"
#include "tests/e2e/proc.h"

namespace vctest {

class Sink : public vc::CoreCallback {
 public:
  // Stores each line with its arrival time under mu. When echo is set, it also prints the line to
  // stderr, prefixed with tag.
  int64_t Log(const std::string& text) override {
    std::lock_guard<std::mutex> l(mu);
    lines.push_back({Clock::now(), text});
    if (echo) std::fprintf(stderr, "[%s] %s\n", tag.c_str(), text.c_str());
    return 0;
  }
  // Keeps only the status text; the code is dropped.
  int64_t OnEmitStatus(int64_t code, const std::string& text) override {
    std::lock_guard<std::mutex> l(mu);
    statuses.push_back(text);
    return 0;
  }
  // Counts lines that contain part anywhere, not occurrences: a line holding part twice counts
  // once.
  size_t count(const std::string& part) {
    std::lock_guard<std::mutex> l(mu);
    size_t n = 0;
    for (auto& x : lines)
      if (x.text.find(part) != std::string::npos) n++;
    return n;
  }
  std::vector<Line> matching(const std::string& part) {
    std::lock_guard<std::mutex> l(mu);
    std::vector<Line> out;
    for (auto& x : lines)
      if (x.text.find(part) != std::string::npos) out.push_back(x);
    return out;
  }
  // Polls every 10 ms and returns the n-th matching line, counting from 1. With n = 2 it waits for
  // a second match and returns it. It returns nullopt once limit has passed with fewer than n
  // matches.
  std::optional<Line> waitFor(const std::string& part, std::chrono::milliseconds limit, size_t n = 1) {
    auto end = Clock::now() + limit;
    for (;;) {
      auto m = matching(part);
      if (m.size() >= n) return m[n - 1];
      if (Clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::string dump() {
    std::lock_guard<std::mutex> l(mu);
    std::string s;
    for (auto& x : lines) s += x.text + "\n";
    return s;
  }
  std::mutex mu;
  std::vector<Line> lines;
  std::vector<std::string> statuses;
  // Read once, when the Sink is built.
  bool echo = std::getenv("VC_E2E_ECHO") != nullptr;
  std::string tag;
};

// Gives the engine a new Sink, log level 4, an empty STUN list and loopback-only ICE. It returns
// the sink so the test can read the log.
inline std::shared_ptr<Sink> loopbackEngine(vc::App& a, const std::string& tag) {
  auto sink = std::make_shared<Sink>();
  sink->tag = tag;
  a.CoreCallback = sink;
  a.LogLevel = 4;
  a.STUNURLs = std::vector<std::string>{};
  a.iceLoopbackOnly = true;
  return sink;
}

// The number of the engine's endpoints whose current session is connected and not closed.
inline size_t connectedSessions(vc::App& a) {
  size_t n = 0;
  for (auto& c : a.configsSnapshot()) {
    auto s = c->st.cur.load();
    // A session still open but marked degraded is not counted.
    if (s && s->isConnected() && !s->ctx.done() && !s->degraded.load()) n++;
  }
  return n;
}

// Polls cond every 10 ms and returns true once it holds. It checks once more after the deadline,
// so a condition met during the last sleep still passes.
template <class F>
bool within(F cond, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

inline std::string peerBinary() { return buildDir() + "/tests/e2e/vc-e2e-peer"; }

}  // namespace vctest
