// Shared helpers of the ICE agent's tests: waiting, a configuration with short timers, and
// telling two agents about each other.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "rtc/ice/agent.h"
#include "tests/rtc/ice/io_fixture.h"

namespace agenttest {

using namespace std::chrono_literals;

inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5000ms) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Checks paced at 10 ms, a 100 ms first retransmission and nomination wait.
inline vc::rtc::ice::AgentConfig fastConfig(icetest::IO& io, bool controlling) {
  vc::rtc::ice::AgentConfig cfg;
  cfg.executor = io.ex();
  cfg.controlling = controlling;
  cfg.ta = 10ms;
  cfg.checkRto = 100ms;
  cfg.nominationWait = 100ms;
  return cfg;
}

// Tells each agent (the `agent` member of a and b) the other's credentials, then its local
// candidates and the end of them.
template <class A, class B>
void introduce(A& a, B& b) {
  auto [ua, pa] = a.agent->localCredentials();
  auto [ub, pb] = b.agent->localCredentials();
  ASSERT_FALSE(a.agent->setRemoteCredentials(ub, pb));
  ASSERT_FALSE(b.agent->setRemoteCredentials(ua, pa));
  for (const auto& c : b.agent->localCandidates()) ASSERT_FALSE(a.agent->addRemoteCandidate(c));
  for (const auto& c : a.agent->localCandidates()) ASSERT_FALSE(b.agent->addRemoteCandidate(c));
  a.agent->remoteGatheringDone();
  b.agent->remoteGatheringDone();
}

template <class S>
bool connected(S& s) {
  return s.agent->state() == vc::rtc::ice::AgentState::Connected && s.agent->selectedPair().has_value();
}

}  // namespace agenttest
