// A name resolver with a fixed table, standing in for a name server in tests.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/egress.h"

namespace vctest {

struct stubResolver : vc::hostResolver {
  std::mutex mu;
  std::map<std::string, std::vector<boost::asio::ip::address>> names;
  std::atomic<int> calls{0};
  std::atomic<bool> hang{false};  // wait for the caller's context instead of answering

  vc::awaitable<std::pair<std::vector<boost::asio::ip::address>, vc::Error>> LookupNetIP(
      vc::Context ctx, std::string network, std::string host) override {
    calls++;
    if (hang) {
      co_await ctx.wait();
      co_return std::pair{std::vector<boost::asio::ip::address>{}, ctx.err()};
    }
    std::lock_guard<std::mutex> l(mu);
    auto it = names.find(host);
    if (it == names.end())
      co_return std::pair{std::vector<boost::asio::ip::address>{}, vc::errorf("lookup %s: no such host", host)};
    co_return std::pair{it->second, vc::Error()};
  }
};

}  // namespace vctest
