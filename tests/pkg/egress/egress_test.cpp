/*
 * Checks the egress policy that an App builds from its proxy settings: refusal of built-in special
 * networks, of the machine's own addresses and of a configured deny list; port rules; name
 * resolution with family filtering and ordering; the socket-level control hook; and dialing. Two
 * tcpStream behaviours are also checked: read deadlines and executor rebinding. Each EgressTest
 * owns an App whose resolver is a stub, so lookups return only the names a test installs and their
 * calls are counted. policy() must be called again after any setting change, because a policy
 * reads the settings when it is built. Coroutines are driven from the test thread by run().
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/use_future.hpp>

#include "pkg/app.h"
#include "pkg/egress.h"
#include "tests/pkg/egress/resolver_stub.h"
#include "tests/pkg/proxy/fixture.h"

using namespace vc;
using namespace vctest;
namespace ip = boost::asio::ip;

namespace {

// Spawns the task on the app's executor and blocks the test thread on the future until the
// coroutine finishes; an exception escaping the coroutine is rethrown by get().
template <class T>
T run(App& app, awaitable<T> task) {
  return asio::co_spawn(app.executor(), std::move(task), asio::use_future).get();
}

// An empty Error gives "" here, so tables can write "" for "allowed" and compare every outcome as
// a string.
std::string msg(const Error& e) { return e.message(); }

// Fixture whose App resolves through the stub; the App is rebuilt for each test, so settings
// changed in one test never leak into another.
struct EgressTest : ::testing::Test {
  App app;
  // The stub answers from its names map, counts calls in calls, and stalls when hang is set; tests
  // use calls to prove a host was refused before any lookup.
  std::shared_ptr<stubResolver> resolver = std::make_shared<stubResolver>();

  // Set before any policy is built so that every policy from this fixture resolves through the
  // stub.
  EgressTest() { app.proxyResolver = resolver; }

  // Builds a policy from the current App settings. On a build failure it records a test failure
  // and returns the null policy untouched. Otherwise it pins the own-address source to `own`,
  // captured by value so the list outlives this call, and loads it at once.
  std::shared_ptr<egressPolicy> policy(std::vector<ip::address> own = {}) {
    auto [p, err] = app.newEgressPolicy();
    EXPECT_FALSE(err) << err.message();
    if (!p) return p;
    // Replacing the source before refreshOwn makes the own set exactly `own`; a default empty list
    // means no own addresses at all.
    p->interfaceAddrs = [own] { return std::pair{own, Error()}; };
    EXPECT_FALSE(p->refreshOwn());
    return p;
  }
  // Runs p.resolve and turns each address into text, so results compare as readable strings; the
  // address list may be empty when an error is returned.
  std::pair<std::vector<std::string>, Error> resolve(egressPolicy& p, const std::string& host, uint16_t port) {
    auto [addrs, err] = run(app, p.resolve(Context(), host, port));
    std::vector<std::string> out;
    for (auto& a : addrs) out.push_back(a.to_string());
    return {out, err};
  }
};

// Every built-in prefix, in list order, with one address inside it that must be refused with a
// message naming that prefix.
TEST_F(EgressTest, BuiltInNetworksRefused) {
  auto p = policy();
  struct {
    const char* addr;
    const char* prefix;
  } cases[] = {
      {"0.1.2.3", "0.0.0.0/8"},           {"10.200.0.1", "10.0.0.0/8"},
      {"100.127.255.254", "100.64.0.0/10"}, {"127.0.0.1", "127.0.0.0/8"},
      {"169.254.169.254", "169.254.0.0/16"}, {"172.31.255.255", "172.16.0.0/12"},
      {"192.0.0.9", "192.0.0.0/24"},      {"192.0.2.7", "192.0.2.0/24"},
      {"192.88.99.1", "192.88.99.0/24"},  {"192.168.1.1", "192.168.0.0/16"},
      {"198.19.0.1", "198.18.0.0/15"},    {"198.51.100.20", "198.51.100.0/24"},
      {"203.0.113.9", "203.0.113.0/24"},  {"239.255.255.250", "224.0.0.0/4"},
      {"255.255.255.255", "240.0.0.0/4"}, {"::", "::/128"},
      {"::1", "::1/128"},                 {"::127.0.0.1", "::/96"},
      {"::ffff:0:0", "::ffff:0.0.0.0/96"},  {"::ffff:0:7f00:1", "::ffff:0:0:0/96"},
      {"64:ff9b::808:808", "64:ff9b::/96"},
      {"64:ff9b:1::1", "64:ff9b:1::/48"}, {"100::1", "100::/64"},
      {"2001::1", "2001::/32"},           {"2001:db8:1::1", "2001:db8::/32"},
      {"2002:c000:204::1", "2002::/16"},  {"fd12::1", "fc00::/7"},
      {"fe80::1", "fe80::/10"},           {"fec0::1", "fec0::/10"},
      {"ff02::1", "ff00::/8"},
  };
  // Ties the table to the list: adding, removing or reordering a built-in prefix fails here until
  // this table is changed to match.
  ASSERT_EQ(std::size(cases), builtinDenyPrefixes().size());
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_EQ(builtinDenyPrefixes()[i].String(), cases[i].prefix);
    // checkIP returns an empty Error for an allowed address and an errEgressDenied error
    // otherwise.
    Error err = p->checkIP(ip::make_address(cases[i].addr));
    EXPECT_TRUE(is(err, errEgressDenied())) << cases[i].addr;
    std::string want = strf("egress denied: %s is in %s", cases[i].addr, cases[i].prefix);
    // A mapped address is checked as the IPv4 address it carries.
    if (std::string(cases[i].prefix) == "::ffff:0.0.0.0/96") want = "egress denied: 0.0.0.0 is in 0.0.0.0/8";
    EXPECT_EQ(msg(err), want);
  }
  // Neighbours just outside the networks pass.
  for (const char* a : {"100.63.255.255", "100.128.0.0", "172.32.0.0", "198.20.0.0", "1.1.1.1",
                        "2001:1::1", "2606:4700::1", "64:ff9b:2::1", "100:0:0:1::1"}) {
    EXPECT_FALSE(p->checkIP(ip::make_address(a))) << a;
  }
}

// IPv4 destinations written as IPv6: compatible (::a.b.c.d), mapped (::ffff:a.b.c.d) and
// translated (::ffff:0:a.b.c.d) forms are refused, loopback and private ones included, also when
// loopback destinations are allowed (only 127.0.0.0/8 and ::1 themselves are loopback).
TEST_F(EgressTest, IPv4InIPv6FormsRefused) {
  struct {
    const char* addr;
    const char* err;
  } cases[] = {
      {"::127.0.0.1", "egress denied: ::127.0.0.1 is in ::/96"},
      {"::10.0.0.1", "egress denied: ::10.0.0.1 is in ::/96"},
      {"::192.0.2.1", "egress denied: ::192.0.2.1 is in ::/96"},
      {"::ffff:127.0.0.1", "egress denied: 127.0.0.1 is in 127.0.0.0/8"},
      {"::ffff:169.254.169.254", "egress denied: 169.254.169.254 is in 169.254.0.0/16"},
      {"::ffff:0:127.0.0.1", "egress denied: ::ffff:0:7f00:1 is in ::ffff:0:0:0/96"},
      {"::ffff:0:10.0.0.1", "egress denied: ::ffff:0:a00:1 is in ::ffff:0:0:0/96"},
  };
  // The loopback setting is read when a policy is built, so a fresh policy is made for each value.
  for (bool loopback : {false, true}) {
    app.proxyAllowLoopback = loopback;
    auto p = policy();
    for (auto& c : cases) {
      if (loopback && std::string(c.addr) == "::ffff:127.0.0.1") {
        EXPECT_FALSE(p->checkIP(ip::make_address(c.addr)));  // unmapped, it is 127.0.0.1 itself
        continue;
      }
      // The same address goes through three paths: checkIP, resolve of a bracketed literal, and
      // the control hook. All three must give the identical message.
      EXPECT_EQ(msg(p->checkIP(ip::make_address(c.addr))), c.err) << c.addr << " loopback " << loopback;
      auto [addrs, err] = resolve(*p, std::string("[") + c.addr + "]", 80);
      EXPECT_EQ(msg(err), c.err) << c.addr;
      EXPECT_EQ(msg(p->control("tcp6", strf("[%s]:80", c.addr), -1)), c.err) << c.addr;
    }
  }
  // The raw mapped form is inside its entry too, for any path that checks it unnormalised.
  const auto& list = builtinDenyPrefixes();
  // Finds the entry by its text form, so this test does not depend on the entry's position in the
  // list.
  auto mapped = std::find_if(list.begin(), list.end(), [](const Prefix& x) { return x.String() == "::ffff:0.0.0.0/96"; });
  ASSERT_NE(mapped, list.end());
  EXPECT_TRUE(mapped->contains(ip::make_address("::ffff:192.0.2.1")));
  EXPECT_FALSE(mapped->contains(ip::make_address("2606:4700::1")));
}

// Literal hosts are normalised before checking. A mapped address is checked and returned as its
// IPv4 address, and a zone index is dropped from the reported address.
TEST_F(EgressTest, MappedAndZonedAddressesNormalised) {
  auto p = policy();
  EXPECT_EQ(msg(p->checkIP(ip::make_address("::ffff:10.0.0.1"))), "egress denied: 10.0.0.1 is in 10.0.0.0/8");
  auto [addrs, err] = resolve(*p, "[::ffff:10.0.0.1]", 80);
  EXPECT_EQ(msg(err), "egress denied: 10.0.0.1 is in 10.0.0.0/8");
  auto [ok, err2] = resolve(*p, "::ffff:1.2.3.4", 80);
  EXPECT_FALSE(err2);
  EXPECT_EQ(ok, std::vector<std::string>{"1.2.3.4"});
  EXPECT_EQ(msg(p->checkIP(ip::make_address("fe80::1%1"))), "egress denied: fe80::1 is in fe80::/10");
  // No call was made: IP literals never reach the resolver.
  EXPECT_EQ(resolver->calls, 0);
}

TEST_F(EgressTest, OwnAddresses) {
  std::vector<ip::address> own = {ip::make_address("1.2.3.4"), ip::make_address("::ffff:5.6.7.8"),
                                  ip::make_address("2606:4700::9")};
  auto p = policy(own);
  EXPECT_EQ(msg(p->checkIP(ip::make_address("1.2.3.4"))), "egress denied: 1.2.3.4 is an address of this machine");
  EXPECT_EQ(msg(p->checkIP(ip::make_address("5.6.7.8"))), "egress denied: 5.6.7.8 is an address of this machine");
  EXPECT_EQ(msg(p->checkIP(ip::make_address("2606:4700::9"))),
            "egress denied: 2606:4700::9 is an address of this machine");
  // The own check comes before the built-in list.
  p->interfaceAddrs = [] { return std::pair{std::vector<ip::address>{ip::make_address("127.0.0.1")}, Error()}; };
  // refreshOwn reads the source; the own set that checks use is the one the last refresh loaded.
  ASSERT_FALSE(p->refreshOwn());
  resolver->names["me.test"] = {ip::make_address("127.0.0.1")};
  EXPECT_EQ(msg(resolve(*p, "me.test", 80).second), "egress denied: 127.0.0.1 is an address of this machine");
  p->interfaceAddrs = [] { return std::pair{std::vector<ip::address>{}, Error()}; };
  ASSERT_FALSE(p->refreshOwn());
  EXPECT_EQ(msg(resolve(*p, "me.test", 80).second), "egress denied: 127.0.0.1 is in 127.0.0.0/8");
  EXPECT_FALSE(p->checkIP(ip::make_address("1.2.3.4")));
}

// runOwnRefresh re-reads interface addresses every 20 ms. A new address becomes refused without
// any explicit refreshOwn call. A failing read is reported through the callback and leaves the
// last good set in place.
TEST_F(EgressTest, OwnRefreshPicksUpNewAddressesAndKeepsTheSetOnFailure) {
  auto p = policy();
  // Guards current, fail and errors: the source and the error callback run on the executor's
  // thread while the test thread changes and reads them.
  std::mutex mu;
  std::vector<ip::address> current;
  bool fail = false;
  p->interfaceAddrs = [&] {
    std::lock_guard<std::mutex> l(mu);
    if (fail) return std::pair{std::vector<ip::address>{}, newError("netlink broke")};
    return std::pair{current, Error()};
  };
  std::vector<std::string> errors;
  // A cancellable context, so the refresh loop can be ended at the close of the test.
  Context ctx = Context::withCancel(Context());
  auto fut = asio::co_spawn(app.executor(),
                            p->runOwnRefresh(ctx, [&](const Error& e) {
                              std::lock_guard<std::mutex> l(mu);
                              errors.push_back(e.message());
                            }, 20ms),
                            asio::use_future);
  // Polls up to 300 times at 10 ms intervals, about 3 s in total, then evaluates once more for the
  // returned result.
  auto waitUntil = [&](auto cond) {
    for (int i = 0; i < 300 && !cond(); i++) std::this_thread::sleep_for(10ms);
    return cond();
  };
  EXPECT_FALSE(p->checkIP(ip::make_address("9.9.9.9")));
  {
    std::lock_guard<std::mutex> l(mu);
    current = {ip::make_address("9.9.9.9")};
  }
  EXPECT_TRUE(waitUntil([&] { return bool(p->checkIP(ip::make_address("9.9.9.9"))); }));
  {
    std::lock_guard<std::mutex> l(mu);
    fail = true;
  }
  EXPECT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> l(mu);
    return !errors.empty();
  }));
  EXPECT_EQ(errors.front(), "netlink broke");
  EXPECT_TRUE(p->checkIP(ip::make_address("9.9.9.9")));  // the previous set stays
  // Cancelling must end runOwnRefresh. The 5 s wait fails the test if the loop ignores the
  // cancellation.
  ctx.cancel();
  EXPECT_EQ(fut.wait_for(5s), std::future_status::ready);
}

TEST_F(EgressTest, DenyList) {
  app.ProxyDenyNets = {" 8.8.8.8 ", "", "2606:4700::/32"};
  auto [p, err] = app.newEgressPolicy();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(msg(p->checkIP(ip::make_address("8.8.8.8"))), "egress denied: 8.8.8.8 is in the deny list (8.8.8.8/32)");
  EXPECT_FALSE(p->checkIP(ip::make_address("8.8.8.9")));
  EXPECT_EQ(msg(p->checkIP(ip::make_address("2606:4700::1111"))),
            "egress denied: 2606:4700::1111 is in the deny list (2606:4700::/32)");

  // A single unparsable entry fails the whole build: no policy is returned, and the error quotes
  // the entry.
  app.ProxyDenyNets = {"10.0.0.0/8", "example.com"};
  auto [bad, berr] = app.newEgressPolicy();
  EXPECT_FALSE(bad);
  EXPECT_EQ(msg(berr), "proxy deny list: \"example.com\" is neither a CIDR nor an IP address");
}

TEST(ParsePorts, Table) {
  struct {
    const char* in;
    std::vector<portRange> want;
    const char* err;
  } cases[] = {
      {"", {}, ""},
      {" , ,", {}, ""},
      {"25", {{25, 25}}, ""},
      {" 80 , 443-445 ,,8080", {{80, 80}, {443, 445}, {8080, 8080}}, ""},
      {"0-65535", {{0, 65535}}, ""},
      {"1 - 2", {{1, 2}}, ""},
      {"65536", {}, "bad port \"65536\""},
      {"80,x", {}, "bad port \"x\""},
      {"-5", {}, "bad port \"-5\""},
      {"+80", {}, "bad port \"+80\""},
      {"90-80", {}, "bad port range \"90-80\""},
      {"80-", {}, "bad port range \"80-\""},
      {"80-70000", {}, "bad port range \"80-70000\""},
      {"none", {}, "bad port \"none\""},
  };
  // Items are comma-separated, with whitespace trimmed around items and around the dash; empty
  // items are skipped and ranges are inclusive. "-5" is reported as a bad port, not a range, and
  // "none" is refused by parsePorts itself.
  for (auto& c : cases) {
    auto [got, err] = parsePorts(c.in);
    EXPECT_EQ(err.message(), c.err) << c.in;
    EXPECT_EQ(got, c.want) << c.in;
  }
}

TEST_F(EgressTest, PortsAndSettings) {
  // The default settings deny port 25. Port 0 is refused with its own message, separate from the
  // deny list.
  auto p = policy();
  resolver->names["public.test"] = {ip::make_address("1.2.3.4")};
  auto [a, err] = resolve(*p, "public.test", 25);
  EXPECT_EQ(msg(err), "egress denied: port 25 is denied");
  EXPECT_EQ(resolver->calls, 0);  // refused before any lookup
  EXPECT_EQ(msg(p->checkPort(0)), "egress denied: port 0");
  EXPECT_FALSE(p->checkPort(8080));

  // Setting "none" as the denied ports clears the default deny list. The allow list then admits
  // only 80 and 443, so 25 is refused as not allowed.
  app.ProxyDenyPorts = "none";
  app.ProxyAllowPorts = "80,443";
  p = policy();
  EXPECT_EQ(msg(p->checkPort(8080)), "egress denied: port 8080 is not in the allowed ports");
  EXPECT_FALSE(p->checkPort(443));
  EXPECT_FALSE(p->checkPort(80));
  EXPECT_EQ(msg(p->checkPort(25)), "egress denied: port 25 is not in the allowed ports");

  // An empty allow list restricts nothing: with no denied ports either, port 25 passes.
  app.ProxyDenyPorts = "none";
  app.ProxyAllowPorts = "";
  p = policy();
  EXPECT_FALSE(p->checkPort(25));

  // 443 is in both lists, while 8443 is only allowed.
  app.ProxyDenyPorts = "1-1024";
  app.ProxyAllowPorts = "443,8443";
  p = policy();
  EXPECT_EQ(msg(p->checkPort(443)), "egress denied: port 443 is denied");  // denial wins
  EXPECT_FALSE(p->checkPort(8443));

  struct {
    std::string family, deny, allow, err;
  } bad[] = {
      {"5", "", "", "proxy family \"5\": want any, 4 or 6"},
      {" ipv4", "", "", "proxy family \" ipv4\": want any, 4 or 6"},
      {"", "80-70", "", "proxy denied ports: bad port range \"80-70\""},
      {"", "", "99999", "proxy allowed ports: bad port \"99999\""},
      {"", "", "none", "proxy allowed ports: bad port \"none\""},
  };
  // Each case sets all three settings, so only the named one is wrong. Its error is prefixed with
  // the setting's name.
  for (auto& c : bad) {
    app.ProxyFamily = c.family;
    app.ProxyDenyPorts = c.deny;
    app.ProxyAllowPorts = c.allow;
    auto [np, nerr] = app.newEgressPolicy();
    EXPECT_FALSE(np);
    EXPECT_EQ(msg(nerr), c.err);
  }
  // The family setting is trimmed, and an empty value means "any".
  for (auto [in, want] : {std::pair{"", "any"}, {" 4 ", "4"}, {"6", "6"}, {"any", "any"}}) {
    app.ProxyFamily = in;
    app.ProxyDenyPorts = "";
    app.ProxyAllowPorts = "";
    auto [np, nerr] = app.newEgressPolicy();
    ASSERT_FALSE(nerr) << in;
    EXPECT_EQ(np->family, want);
  }
}

// Resolution puts IPv6 addresses first and IPv4 after, each group in resolver order. Refused
// addresses are dropped while others remain. When all addresses are refused, a denial is returned;
// when none fits the family, the error is errNoUsableAddress.
TEST_F(EgressTest, ResolutionOrderFamiliesAndSkips) {
  resolver->names["mixed.test"] = {ip::make_address("1.2.3.4"), ip::make_address("10.0.0.5"),
                                   ip::make_address("2606:4700::1"), ip::make_address("5.6.7.8"),
                                   ip::make_address("2606:4700::2")};
  resolver->names["v6only.test"] = {ip::make_address("2606:4700::1")};
  resolver->names["private.test"] = {ip::make_address("10.0.0.5"), ip::make_address("192.168.1.1")};
  resolver->names["mapped.test"] = {ip::make_address("::ffff:1.2.3.4")};

  auto p = policy();
  auto [all, err] = resolve(*p, "mixed.test", 443);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(all, (std::vector<std::string>{"2606:4700::1", "2606:4700::2", "1.2.3.4", "5.6.7.8"}));
  EXPECT_EQ(msg(resolve(*p, "private.test", 443).second), "egress denied: 10.0.0.5 is in 10.0.0.0/8");
  EXPECT_EQ(msg(resolve(*p, "[2606:4700::7]", 443).second), "");

  app.ProxyFamily = "4";
  p = policy();
  EXPECT_EQ(resolve(*p, "mixed.test", 443).first, (std::vector<std::string>{"1.2.3.4", "5.6.7.8"}));
  Error e4 = resolve(*p, "v6only.test", 443).second;
  EXPECT_TRUE(is(e4, errNoUsableAddress()));
  EXPECT_EQ(msg(e4), "no usable address: no IPv4 address for \"v6only.test\"");
  // Under family 4 a mapped answer counts as IPv4 and is returned unmapped.
  EXPECT_EQ(resolve(*p, "mapped.test", 443).first, std::vector<std::string>{"1.2.3.4"});

  app.ProxyFamily = "6";
  p = policy();
  EXPECT_EQ(resolve(*p, "mixed.test", 443).first, (std::vector<std::string>{"2606:4700::1", "2606:4700::2"}));
  // Under family 6 the mapped answer and an IPv4 literal both yield "no usable address" rather
  // than a denial.
  EXPECT_EQ(msg(resolve(*p, "mapped.test", 443).second), "no usable address: no IPv6 address for \"mapped.test\"");
  EXPECT_EQ(msg(resolve(*p, "1.2.3.4", 443).second), "no usable address: no IPv6 address for \"1.2.3.4\"");

  app.ProxyFamily = "any";
  p = policy();
  resolver->names["empty.test"] = {};
  // With family "any", an empty answer uses the wording "no IP address".
  EXPECT_EQ(msg(resolve(*p, "empty.test", 443).second), "no usable address: no IP address for \"empty.test\"");
}

TEST_F(EgressTest, LookupFailuresAndTimeLimit) {
  auto p = policy();
  Error err = resolve(*p, "missing.test", 80).second;
  EXPECT_EQ(msg(err), "resolving \"missing.test\": lookup missing.test: no such host");
  // A lookup failure is a resolveError and not a denial, so callers can tell the two kinds of
  // error apart.
  EXPECT_TRUE(as<resolveError>(err));
  EXPECT_FALSE(is(err, errEgressDenied()));

  // A host of brackets only names nothing: refused without asking the resolver.
  for (const char* brackets : {"[", "[]", "]["}) {
    EXPECT_EQ(msg(resolve(*p, brackets, 80).second), strf("resolving %q: empty host", brackets)) << brackets;
  }
  // Only missing.test reached the resolver; the bracket-only hosts were refused before any lookup.
  EXPECT_EQ(resolver->calls, 1);

  // With the stub stalling, resolve gives up on its own. The bounds expect the limit at about 5 s,
  // and the error reports a timeout.
  resolver->hang = true;
  auto start = std::chrono::steady_clock::now();
  err = resolve(*p, "slow.test", 80).second;
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(msg(err), "resolving \"slow.test\": context deadline exceeded");
  EXPECT_TRUE(err.timeout());
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 8s);
}

// The control hook parses a literal host:port. A name, a missing port or a port above 65535 is
// refused as unparsable. Once parsed, the address and port go through the same checks as checkIP
// and checkPort.
TEST_F(EgressTest, SocketLevelCheck) {
  auto p = policy({ip::make_address("1.2.3.4")});
  struct {
    const char* addr;
    const char* err;
  } cases[] = {
      {"10.0.0.1:80", "egress denied: 10.0.0.1 is in 10.0.0.0/8"},
      {"[::1]:80", "egress denied: ::1 is in ::1/128"},
      {"[::ffff:127.0.0.1]:80", "egress denied: 127.0.0.1 is in 127.0.0.0/8"},
      {"1.2.3.4:443", "egress denied: 1.2.3.4 is an address of this machine"},
      {"5.6.7.8:25", "egress denied: port 25 is denied"},
      {"5.6.7.8:0", "egress denied: port 0"},
      {"5.6.7.8:443", ""},
      {"example.com:80", "egress denied: unparsable address \"example.com:80\""},
      {"5.6.7.8", "egress denied: unparsable address \"5.6.7.8\""},
      {"5.6.7.8:99999", "egress denied: unparsable address \"5.6.7.8:99999\""},
  };
  // The rows pass "tcp4" even for IPv6 text, and the mapped loopback row is still normalised to
  // 127.0.0.1.
  for (auto& c : cases) EXPECT_EQ(msg(p->control("tcp4", c.addr, -1)), c.err) << c.addr;

  // Through the real dialer: nothing reaches a listener on a refused address.
  destServer dest(echoHandler);
  // Loopback is not allowed in this fixture's default settings, so the dial is refused by the hook
  // before any connection is made.
  auto [conn, err] = run(app, p->dialContext(Context(), "tcp", strf("127.0.0.1:%d", dest.port)));
  EXPECT_FALSE(conn);
  EXPECT_EQ(msg(err), "egress denied: 127.0.0.1 is in 127.0.0.0/8");
  std::this_thread::sleep_for(100ms);
  // After a short grace period the listener has still accepted nothing, so the refusal happened
  // before connect.
  EXPECT_EQ(dest.accepted, 0);
}

TEST_F(EgressTest, DialTriesAddressesInOrder) {
  app.proxyAllowLoopback = true;
  auto p = policy();
  destServer dest(echoHandler);
  // ::1 comes first and refuses (nothing listens there on this port); 127.0.0.1 answers.
  resolver->names["both.test"] = {ip::make_address("127.0.0.1"), ip::make_address("::1")};
  auto [conn, err] = run(app, p->dial(Context(), "both.test", dest.port, 5s));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(conn->remoteAddr().text, strf("127.0.0.1:%d", dest.port));
  std::string ping = "ping";
  // write returns an Error, which is empty on success; read returns the byte count in n and the
  // error in err.
  EXPECT_FALSE(run(app, conn->write(std::span<const uint8_t>((const uint8_t*)ping.data(), ping.size()))));
  std::vector<uint8_t> buf(16);
  auto r = run(app, conn->read(buf));
  EXPECT_EQ(std::string((char*)buf.data(), r.n), "ping");
  conn->close();



  // A refusal by the socket-level check stops the walk.
  int before = dest.accepted;
  auto [c3, e3] = run(app, p->dialAddrs(Context(), {ip::make_address("10.0.0.1"), ip::make_address("127.0.0.1")},
                                        dest.port, 5s));
  EXPECT_FALSE(c3);
  EXPECT_EQ(msg(e3), "egress denied: 10.0.0.1 is in 10.0.0.0/8");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(dest.accepted, before);
}

TEST_F(EgressTest, DialConnectionRefusedCarriesTheSystemError) {
  app.proxyAllowLoopback = true;
  auto p = policy();
  uint16_t port;
  {
    asio::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  auto [conn, err] = run(app, p->dial(Context(), "127.0.0.1", port, 5s));
  ASSERT_TRUE(err);
  // The connection refusal comes back as a netError that carries the system error code.
  auto* ne = as<netError>(err);
  ASSERT_TRUE(ne) << err.message();
  EXPECT_EQ(ne->code.value(), ECONNREFUSED);
  // The message has the form "dial tcp host:port: reason".
  EXPECT_EQ(msg(err), strf("dial tcp 127.0.0.1:%d: connection refused", port));
}

TEST(EgressApp, PolicyOfTheRun) {
  App app;
  // Before Launch there is no run, so egress() returns no policy and an error.
  auto [p0, e0] = app.egress();
  EXPECT_FALSE(p0);
  EXPECT_EQ(msg(e0), "app is not running");

  app.ProxyFamily = "4";
  ASSERT_FALSE(app.Launch());
  auto [p1, e1] = app.egress();
  ASSERT_FALSE(e1) << e1.message();
  EXPECT_EQ(p1->family, "4");
  EXPECT_EQ(app.egress().first, p1);  // built once per run
  app.ProxyFamily = "6";              // settings changed during a run do not take effect
  EXPECT_EQ(app.egress().first->family, "4");
  app.Stop();

  ASSERT_FALSE(app.Launch());
  EXPECT_EQ(app.egress().first->family, "6");  // the next run builds from its own settings
  app.Stop();
}

// With a proxy host configured, Launch builds the policy. A bad setting fails the start, prefixed
// "proxy target:", and the app is left stopped.
TEST(EgressApp, StartFailsOnAMalformedSettingWithAProxyHost) {
  App app;
  auto log = std::make_shared<logCapture>();
  app.CoreCallback = log;
  app.ProxyDenyPorts = "25-x";
  app.SetConfig("host", "box", "laptop", "proxy", "", "http://127.0.0.1:9", 1, "client");
  Error err = app.Launch();
  EXPECT_EQ(msg(err), "proxy target: proxy denied ports: bad port range \"25-x\"");
  EXPECT_FALSE(app.isRunning());
}

// With no proxy host, Launch does not build the policy. egress() then builds it on request, and a
// failed build is not stored, so each call repeats the same error.
TEST(EgressApp, FailedBuildStoresNothing) {
  App app;
  app.ProxyFamily = "x";
  ASSERT_FALSE(app.Launch());  // no proxy host: the start does not build the policy
  EXPECT_EQ(msg(app.egress().second), "proxy family \"x\": want any, 4 or 6");
  EXPECT_EQ(msg(app.egress().second), "proxy family \"x\": want any, 4 or 6");
  app.Stop();
}

}  // namespace

// A read deadline pushed later while the read waits (as the idle time-out is on every read)
// fires at the last deadline, not the first; one moved earlier fires at once; a cleared one
// never fires.
TEST(TcpStreamDeadline, MovedLaterEarlierAndCleared) {
  App app;
  asio::io_context ioc;
  tcp::acceptor acc(ioc, tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  // connect returns once the handshake completes from the listen backlog; the blocking accept on
  // the test thread then picks up that connection without local ever running.
  auto [conn, err] = run(app, tcpStream::connect(app.executor(), Context(), acc.local_endpoint()));
  ASSERT_FALSE(err) << err.message();
  tcp::socket peer = acc.accept();
  std::vector<uint8_t> buf(16);
  using clock = std::chrono::steady_clock;

  // Later: 100 ms, then pushed to 600 ms in steps while the read waits.
  auto t0 = clock::now();
  // The deadline starts at 100 ms. Every 50 ms it is moved 100 ms later, each time before the
  // current deadline fires, ending at t0+600ms after about 250 ms. The read must time out near 600
  // ms.
  conn->setReadDeadline(t0 + 100ms);
  auto pending = asio::co_spawn(app.executor(), conn->read(buf), asio::use_future);
  for (int i = 1; i <= 5; i++) {
    std::this_thread::sleep_for(50ms);
    conn->setReadDeadline(t0 + 100ms + i * 100ms);
  }
  auto r = pending.get();
  auto took = clock::now() - t0;
  EXPECT_TRUE(r.err && r.err.timeout()) << (r.err ? r.err.message() : "no error");
  EXPECT_GE(took, 590ms);
  EXPECT_LT(took, 1500ms);

  // Earlier: 10 s, then 50 ms.
  t0 = clock::now();
  conn->setReadDeadline(t0 + 10s);
  pending = asio::co_spawn(app.executor(), conn->read(buf), asio::use_future);
  std::this_thread::sleep_for(20ms);
  // The read started with a 10 s deadline. Moving it to 50 ms from now must wake the waiting read,
  // well within 2 s.
  conn->setReadDeadline(clock::now() + 50ms);
  r = pending.get();
  EXPECT_TRUE(r.err && r.err.timeout());
  EXPECT_LT(clock::now() - t0, 2s);

  // Cleared: the read waits for data past the old deadline and then gets it.
  conn->setReadDeadline(clock::now() + 100ms);
  // The read starts after the deadline is cleared. It waits 300 ms, past the old 100 ms deadline,
  // and then receives the single byte.
  conn->setReadDeadline(std::nullopt);
  pending = asio::co_spawn(app.executor(), conn->read(buf), asio::use_future);
  std::this_thread::sleep_for(300ms);
  asio::write(peer, asio::buffer("x", 1));
  r = pending.get();
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.n, 1u);
  conn->close();
}

// A connection moved to another executor is served by that one's thread alone: with the
// first executor stopped, reads and writes still complete, and their completions run on the
// second. Moving to where it is already is nothing; a closed connection cannot move.
TEST(TcpStreamRebind, ServedByTheNewExecutorAlone) {
  // A single-threaded io_context kept alive by a work guard. Members start in declaration order,
  // so the thread runs only after ioc and guard exist. stop() releases the guard, stops the
  // context and joins; the destructor calls it, so threads end even when an ASSERT returns early.
  struct Runner {
    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{ioc.get_executor()};
    std::thread t{[this] { ioc.run(); }};
    void stop() {
      guard.reset();
      ioc.stop();
      if (t.joinable()) t.join();
    }
    ~Runner() { stop(); }
  };
  Runner first, second;
  // Hosts the acceptor only and is never run; accept here is synchronous.
  asio::io_context local;
  tcp::acceptor acc(local, tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  auto [conn, err] =
      asio::co_spawn(first.ioc, tcpStream::connect(first.ioc.get_executor(), Context(), acc.local_endpoint()),
                     asio::use_future)
          .get();
  ASSERT_FALSE(err) << err.message();
  tcp::socket peer = acc.accept();

  // Rebinding to the executor the connection already uses returns no error.
  EXPECT_FALSE(conn->rebind(first.ioc.get_executor()));
  ASSERT_FALSE(conn->rebind(second.ioc.get_executor()));
  // With first stopped, any operation still tied to it would never complete; the 5 s wait below
  // turns such a hang into a failure.
  first.stop();

  std::vector<uint8_t> buf(16);
  conn->setReadDeadline(std::chrono::steady_clock::now() + 5s);
  // The coroutine reports whether the read's completion resumed on second's thread.
  auto pending = asio::co_spawn(
      second.ioc,
      [&]() -> awaitable<std::pair<ioResult, bool>> {
        ioResult r = co_await conn->read(buf);
        co_return std::pair{r, second.ioc.get_executor().running_in_this_thread()};
      },
      asio::use_future);
  // Lets the read be pending before data arrives, so the completion comes from a real wait.
  std::this_thread::sleep_for(50ms);
  asio::write(peer, asio::buffer("ping", 4));
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready) << "the read waits on the stopped executor";
  auto [r, onSecond] = pending.get();
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + long(r.n)), "ping");
  EXPECT_TRUE(onSecond);

  // Echoes the received bytes through a write on second; the peer must read them back unchanged.
  Error werr = asio::co_spawn(second.ioc, conn->write(std::span<const uint8_t>(buf.data(), r.n)), asio::use_future).get();
  ASSERT_FALSE(werr) << werr.message();
  char back[4];
  asio::read(peer, asio::buffer(back, 4));
  EXPECT_EQ(std::string(back, 4), "ping");

  conn->close();
  // Once closed, the connection refuses to move and returns errStreamClosed.
  EXPECT_EQ(conn->rebind(first.ioc.get_executor()), errStreamClosed());
}
