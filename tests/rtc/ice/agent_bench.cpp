// Loopback throughput of the agent's data path against the bare UDPConns under it, side by side
// in one run: 1,200-byte datagrams in batches of 64, at most kWindow datagrams in flight so that
// loopback never drops. Prints figures and the ratio; never fails on speed.
//
//   rtc_ice_agent_bench [datagrams per round, default 200000] [rounds, default 3]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "rtc/ice/agent.h"
#include "rtc/ice/udp_conn.h"
#include "tests/rtc/ice/io_fixture.h"

using namespace icetest;
using boost::asio::ip::make_address;
using vc::rtc::ice::Agent;
using vc::rtc::ice::AgentCallbacks;
using vc::rtc::ice::AgentConfig;
using vc::rtc::ice::AgentState;
using vc::rtc::ice::UDPConn;

namespace {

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

template <class SendFn>
double pump(size_t count, std::atomic<size_t>& received, SendFn send) {
  std::vector<std::vector<uint8_t>> batch(kBatch, std::vector<uint8_t>(kSize, 0x5a));
  auto t0 = std::chrono::steady_clock::now();
  size_t sent = 0;
  while (sent < count) {
    auto stallEnd = std::chrono::steady_clock::now() + 1s;
    while (sent - received.load() + kBatch > kWindow && std::chrono::steady_clock::now() < stallEnd) std::this_thread::yield();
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
  next(PacketBatch());
  Endpoint to = rx->localAddr();
  double s = pump(count, received, [&](const std::vector<std::vector<uint8_t>>& batch) {
    PacketBatch b;
    for (const auto& d : batch) b.add(to, d);
    tx->asyncSend(std::move(b), nullptr);
  });
  tx->close();
  rx->close();
  std::this_thread::sleep_for(20ms);
  return s;
}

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

}  // namespace

int main(int argc, char** argv) {
  size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  count = (count + kBatch - 1) / kBatch * kBatch;
  IO io(2);
  double mb = double(count) * kSize / 1e6;
  for (int r = 0; r < rounds; r++) {
    stalls = 0;
    double sb = bare(io, count);
    size_t bareStalls = stalls;
    stalls = 0;
    double sa = agents(io, count);
    std::printf("round %d: bare UDPConn %.0f MB/s, agent %.0f MB/s, agent/bare %.2f (stalls after loss: %zu, %zu)\n",
                r + 1, mb / sb, mb / sa, sb / sa, bareStalls, stalls);
  }
  return 0;
}
