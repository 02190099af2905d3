// Loopback throughput of the agent's data path against the bare UDPConns under it, side by side
// in one run: 1,200-byte datagrams in batches of 64, at most kWindow datagrams in flight so that
// loopback never drops. Then the cost of idle connected agents (default settings) on the virtual
// network: process CPU and timer wake-ups per agent. Prints figures; never fails on speed.
//
//   rtc_ice_agent_bench [datagrams per round, default 200000] [rounds, default 3] [idle pairs, default 100]
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "rtc/ice/agent.h"
#include "rtc/ice/udp_conn.h"
#include "rtc/ice/vnet.h"
#include "tests/rtc/ice/io_fixture.h"

using namespace icetest;
using boost::asio::ip::make_address;
using vc::rtc::ice::Agent;
using vc::rtc::ice::AgentCallbacks;
using vc::rtc::ice::AgentConfig;
using vc::rtc::ice::AgentState;
using vc::rtc::ice::UDPConn;

namespace {

// Each datagram carries 1,200 bytes and each send call carries 64 of them. The sender never lets
// more than 1,024 datagrams, which is 16 batches, be sent and not yet counted as received.
constexpr size_t kSize = 1200;
constexpr size_t kBatch = 64;
constexpr size_t kWindow = 1024;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::shared_ptr<UDPConn> open(IO& io) {
  std::shared_ptr<UDPConn> c;
  vc::Error e = UDPConn::listen(io.ex(), Endpoint(make_address("127.0.0.1"), 0), c);
  if (e) {
    std::fprintf(stderr, "listen: %s\n", e.message().c_str());
    std::exit(1);
  }
  return c;
}

// Sends count datagrams with send(batch) while the receiver's counter trails by at most kWindow;
// returns the seconds until all arrived (or the last arrival after a stall).
size_t stalls = 0;  // windows that never filled: datagrams lost on the way

// The sender waits while the datagrams in flight plus the next batch would exceed the window. For
// example, with 1,024 sent and 0 received, 1,024 + 64 > 1,024, so it yields. The returned time
// includes the final wait of up to 2 s for the last arrivals.
template <class SendFn>
double pump(size_t count, std::atomic<size_t>& received, SendFn send) {
  std::vector<std::vector<uint8_t>> batch(kBatch, std::vector<uint8_t>(kSize, 0x5a));
  auto t0 = std::chrono::steady_clock::now();
  size_t sent = 0;
  while (sent < count) {
    // The one-second stall limit restarts for every batch, so each batch gets its own second.
    auto stallEnd = std::chrono::steady_clock::now() + 1s;
    while (sent - received.load() + kBatch > kWindow && std::chrono::steady_clock::now() < stallEnd) std::this_thread::yield();
    // A whole second passed without room in the window. The datagrams still outstanding are
    // written off by marking them received, so that the window opens again and the run goes on.
    if (std::chrono::steady_clock::now() >= stallEnd) {  // lost datagrams; go on
      stalls++;
      received.store(sent);
    }
    send(batch);
    sent += kBatch;
  }
  auto end = std::chrono::steady_clock::now() + 2s;
  while (received.load() < sent && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  return seconds(std::chrono::steady_clock::now() - t0);
}

// The receive chain keeps one asyncReceive outstanding. Each completion counts the batch's
// datagrams and re-arms the receive with the same batch object. An error, such as the one after
// close, ends the chain.
double bare(IO& io, size_t count) {
  auto tx = open(io), rx = open(io);
  std::atomic<size_t> received{0};
  std::function<void(PacketBatch)> next = [&](PacketBatch b) {
    rx->asyncReceive(std::move(b), [&](vc::Error e, PacketBatch b) {
      if (e) return;
      received += b.size();
      next(std::move(b));
    });
  };
  // An empty batch starts the first receive.
  next(PacketBatch());
  Endpoint to = rx->localAddr();
  double s = pump(count, received, [&](const std::vector<std::vector<uint8_t>>& batch) {
    PacketBatch b;
    for (const auto& d : batch) b.add(to, d);
    // No completion handler is passed. Sending is paced only by pump's window on the receiver's
    // counter.
    tx->asyncSend(std::move(b), nullptr);
  });
  tx->close();
  rx->close();
  // Handlers that are still queued capture received and next by reference. This pause gives them
  // time to run before those locals go away.
  std::this_thread::sleep_for(20ms);
  return s;
}

// a is the controlling agent. Each agent gets the other's credentials and its first local
// candidate, which is the host candidate of its only socket. Here each onData call counts one
// datagram, whereas the bare run counts by batch size.
double agents(IO& io, size_t count) {
  std::atomic<size_t> received{0};
  AgentConfig ca, cb;
  ca.executor = cb.executor = io.ex();
  ca.controlling = true;
  ca.conns.push_back(open(io));
  cb.conns.push_back(open(io));
  AgentCallbacks rxcb;
  rxcb.onData = [&](std::span<const uint8_t>) { received++; };
  auto a = Agent::create(std::move(ca), {});
  auto b = Agent::create(std::move(cb), std::move(rxcb));
  auto [ua, pa] = a->localCredentials();
  auto [ub, pb] = b->localCredentials();
  a->setRemoteCredentials(ub, pb);
  b->setRemoteCredentials(ua, pa);
  a->addRemoteCandidate(b->localCandidates()[0]);
  b->addRemoteCandidate(a->localCandidates()[0]);
  auto end = std::chrono::steady_clock::now() + 5s;
  while ((a->state() != AgentState::Connected || b->state() != AgentState::Connected) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  if (a->state() != AgentState::Connected) {
    std::fprintf(stderr, "agents did not connect\n");
    std::exit(1);
  }
  double s = pump(count, received, [&](const std::vector<std::vector<uint8_t>>& batch) { a->send(batch); });
  a->close();
  b->close();
  std::this_thread::sleep_for(20ms);
  return s;
}

// Adds user and system time for the whole process, so every thread's work is included. Seconds and
// microseconds are summed separately and then combined.
double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Each pair gets two hosts at consecutive addresses above one base, 2i+1 and 2i+2, each with a 10
// ms link delay.
void idle(IO& io, size_t pairs) {
  namespace vnet = vc::rtc::ice::vnet;
  auto net = vnet::Network::create(io.ex());
  std::vector<std::shared_ptr<Agent>> agents;
  for (size_t i = 0; i < pairs; i++) {
    std::shared_ptr<Agent> side[2];
    for (int k = 0; k < 2; k++) {
      auto host = net->addHost(boost::asio::ip::make_address_v4(uint32_t(0xC6336400 + 2 * i + k + 1)), {.delay = 10ms});
      std::shared_ptr<PacketConn> c;
      host->listenUDP(Endpoint(host->ip(), 0), io.ex(), c);
      AgentConfig cfg;
      cfg.executor = io.ex();
      cfg.controlling = k == 0;
      cfg.conns.push_back(c);
      side[k] = Agent::create(std::move(cfg), {});
    }
    // Each side learns the other's credentials and its first candidate, then hears that remote
    // gathering is done. Both sides are collected for the measurement.
    for (int k = 0; k < 2; k++) {
      auto [u, p] = side[1 - k]->localCredentials();
      side[k]->setRemoteCredentials(u, p);
      side[k]->addRemoteCandidate(side[1 - k]->localCandidates()[0]);
      side[k]->remoteGatheringDone();
      agents.push_back(side[k]);
    }
  }
  auto end = std::chrono::steady_clock::now() + 30s;
  auto allConnected = [&] {
    for (auto& a : agents)
      if (a->state() != AgentState::Connected) return false;
    return true;
  };
  while (!allConnected() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  if (!allConnected()) {
    std::printf("idle: not all %zu agents connected\n", agents.size());
    return;
  }
  std::this_thread::sleep_for(1s);  // checks under way end
  uint64_t w0 = 0, w1 = 0;
  for (auto& a : agents) w0 += a->stats().wakeups;
  double c0 = cpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(10s);
  double secs = seconds(std::chrono::steady_clock::now() - t0), cpu = cpuSeconds() - c0;
  for (auto& a : agents) w1 += a->stats().wakeups;
  size_t stillUp = 0;
  for (auto& a : agents) stillUp += a->state() == AgentState::Connected;
  // cpu * 1000 / agents gives milliseconds per agent over secs, and * 60 / secs turns that into a
  // per-minute rate. For example, 0.2 s of CPU over 10 s across 200 agents gives 1 ms per agent,
  // which is 6 ms per minute.
  std::printf("idle: %zu connected agents, %.1f ms CPU per agent per minute, %.2f timer wake-ups per agent per second, %zu still connected\n",
              agents.size(), cpu * 1000 / agents.size() * 60 / secs, double(w1 - w0) / agents.size() / secs, stillUp);
  for (auto& a : agents) a->close();
  net->close();
}

}  // namespace

int main(int argc, char** argv) {
  size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  size_t idlePairs = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 100;
  // pump sends whole batches, so count is rounded up to a multiple of 64. For example, 200,001
  // becomes 200,064.
  count = (count + kBatch - 1) / kBatch * kBatch;
  IO io(2);
  // Payload megabytes per round: 200,000 datagrams of 1,200 bytes make 240 MB. The ratio sb / sa
  // is the agent's throughput as a fraction of the bare socket's.
  double mb = double(count) * kSize / 1e6;
  for (int r = 0; r < rounds; r++) {
    // stalls is a global counter, so it is reset before each run and saved between the two runs.
    stalls = 0;
    double sb = bare(io, count);
    size_t bareStalls = stalls;
    stalls = 0;
    double sa = agents(io, count);
    std::printf("round %d: bare UDPConn %.0f MB/s, agent %.0f MB/s, agent/bare %.2f (stalls after loss: %zu, %zu)\n",
                r + 1, mb / sb, mb / sa, sb / sa, bareStalls, stalls);
  }
  if (idlePairs) idle(io, idlePairs);
  return 0;
}
