// Own addresses that appear while the engine runs, and the socket-level check, against the real
// interface list: the whole test process moves into a network namespace of its own (before any
// thread starts), so the addresses it adds and the connections it tries never leave it.
#include <gtest/gtest.h>

#include <sched.h>

#include <boost/asio/use_future.hpp>
#include <cstdlib>

#include "pkg/app.h"
#include "pkg/egress.h"
#include "tests/pkg/proxy/fixture.h"

using namespace vc;
using namespace vctest;
namespace ip = boost::asio::ip;

namespace {

bool inOwnNamespace = [] {
  if (unshare(CLONE_NEWNET) != 0) return false;
  return std::system("ip link set lo up") == 0;
}();

template <class T>
T run(App& app, awaitable<T> task) {
  return asio::co_spawn(app.executor(), std::move(task), asio::use_future).get();
}

struct NetnsTest : ::testing::Test {
  void SetUp() override {
    if (!inOwnNamespace) GTEST_SKIP() << "needs a network namespace of its own (root)";
  }
};

TEST_F(NetnsTest, NewInterfaceAddressRefusedWithinTheRefreshPeriod) {
  App app;
  auto log = std::make_shared<logCapture>();
  app.CoreCallback = log;
  ASSERT_FALSE(app.Launch());
  auto [p, err] = app.egress();
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(p->checkIP(ip::make_address("5.6.7.8")));
  auto added = std::chrono::steady_clock::now();
  ASSERT_EQ(std::system("ip addr add 5.6.7.8/32 dev lo"), 0);
  Error refused;
  while (std::chrono::steady_clock::now() - added < 35s) {
    auto [addrs, rerr] = run(app, p->resolve(Context(), "5.6.7.8", 443));
    if (rerr) {
      refused = rerr;
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  auto took = std::chrono::steady_clock::now() - added;
  EXPECT_EQ(refused.message(), "egress denied: 5.6.7.8 is an address of this machine");
  EXPECT_LE(took, 31s);
  std::printf("refused %.1f s after the address came up\n", std::chrono::duration<double>(took).count());
  app.Stop();
  std::system("ip addr del 5.6.7.8/32 dev lo");
}

TEST_F(NetnsTest, SocketLevelCheckCatchesAnAddressThatChangedAfterResolution) {
  App app;
  ASSERT_FALSE(app.Launch());
  auto [p, err] = app.egress();
  ASSERT_FALSE(err) << err.message();

  // A listener on every address of the namespace: a connection that got through would land here.
  destServer dest(echoHandler, "0.0.0.0");
  auto [addrs, rerr] = run(app, p->resolve(Context(), "5.6.7.9", dest.port));
  ASSERT_FALSE(rerr) << rerr.message();
  ASSERT_EQ(addrs.size(), 1u);

  ASSERT_EQ(std::system("ip addr add 5.6.7.9/32 dev lo"), 0);
  ASSERT_FALSE(p->refreshOwn());
  auto [conn, derr] = run(app, p->dialAddrs(Context(), addrs, dest.port, 5s));
  EXPECT_FALSE(conn);
  EXPECT_EQ(derr.message(), "egress denied: 5.6.7.9 is an address of this machine");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(dest.accepted, 0);

  // Without the check, the same address is reachable: the refusal above came from the hook.
  auto [plain, perr] = run(app, tcpStream::connect(app.executor(), Context(), tcp::endpoint(addrs[0], dest.port)));
  EXPECT_FALSE(perr) << perr.message();
  if (plain) plain->close();
  app.Stop();
  std::system("ip addr del 5.6.7.9/32 dev lo");
}

}  // namespace
