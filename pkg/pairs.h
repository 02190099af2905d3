// Pair counters: every connection between one client base id and one host base id that an
// instance runs shares one pairState, whatever session currently carries it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace vc {

class Config;

// The base ids of the host side and the client side of a pair.
struct pairKey {
  std::string host;
  std::string client;
  friend bool operator==(const pairKey& a, const pairKey& b) { return a.host == b.host && a.client == b.client; }
  friend bool operator<(const pairKey& a, const pairKey& b) {
    return a.host != b.host ? a.host < b.host : a.client < b.client;
  }
};

// The key of an endpoint: both ends of a pair, and all its connections, compute the same one.
pairKey pairKeyOf(const Config& c);

// Counters of one pair; every move is one atomic operation (two for streamOpened).
struct pairState {
  explicit pairState(pairKey k) : key(std::move(k)) {}
  const pairKey key;

  std::atomic<int64_t> active{0};
  std::atomic<uint64_t> streamsTotal{0};
  std::atomic<uint64_t> bytesIn{0};
  std::atomic<uint64_t> bytesOut{0};
  std::atomic<int64_t> proxyActive{0};
  std::atomic<uint64_t> denied{0};
  std::atomic<uint64_t> dialErrors{0};
  std::atomic<uint64_t> rejected{0};
  std::atomic<int64_t> rejectedLog{0};   // Unix ns of the last "stream refused" line; 0 before
  std::atomic<uint64_t> rejectedAt{0};   // rejected at that line

  void streamOpened() {
    active.fetch_add(1);
    streamsTotal.fetch_add(1);
  }
  void streamClosed() { active.fetch_sub(1); }
  void addIn(uint64_t n) {
    if (n > 0) bytesIn.fetch_add(n);
  }
  void addOut(uint64_t n) {
    if (n > 0) bytesOut.fetch_add(n);
  }
  int64_t proxyActiveAdd(int64_t delta) { return proxyActive.fetch_add(delta) + delta; }
  void noteDenied() { denied.fetch_add(1); }
  void noteDialError() { dialErrors.fetch_add(1); }
  void noteRejected() { rejected.fetch_add(1); }
};

}  // namespace vc
