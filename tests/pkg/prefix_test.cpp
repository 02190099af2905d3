/*
 * Tests that parsePrefixes normalises what it accepts and rejects a whole list on the first bad
 * entry, and that a parsed prefix matches addresses by family. On success, blank entries are
 * dropped and the rest keep their input order. On failure the message quotes the bad entry and no
 * prefixes come back.
 */
#include <gtest/gtest.h>

#include "pkg/egress.h"

using namespace vc;
namespace ip = boost::asio::ip;

TEST(ParsePrefixes, Accepted) {
  struct {
    std::vector<std::string> in;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {}},
      {{"", "  ", "\t"}, {}},
      {{" 192.0.2.7 "}, {"192.0.2.7/32"}},
      {{"::ffff:192.0.2.7"}, {"192.0.2.7/32"}},
      {{"2001:db8::1"}, {"2001:db8::1/128"}},
      {{"10.1.2.3/8"}, {"10.0.0.0/8"}},
      {{"fd00::1/8"}, {"fd00::/8"}},
      {{"0.0.0.0/0", "::/0"}, {"0.0.0.0/0", "::/0"}},
      {{"10.0.0.0/8", "", "192.168.1.0/24"}, {"10.0.0.0/8", "192.168.1.0/24"}},
  };
  for (auto& c : cases) {
    auto [got, err] = parsePrefixes(c.in);
    ASSERT_FALSE(err) << err.message();
    std::vector<std::string> texts;
    for (auto& p : got) texts.push_back(p.String());
    EXPECT_EQ(texts, c.want);
  }
}

// The quoted text in each message is the entry after trimming, as " example.com " shows. A valid
// entry before the bad one is not returned either. Prefix lengths past the family's width, an
// empty or negative length and a zone suffix are all refused.
TEST(ParsePrefixes, Refused) {
  struct {
    std::vector<std::string> in;
    const char* want;
  } cases[] = {
      {{"10.0.0.0/33"}, "\"10.0.0.0/33\" is neither a CIDR nor an IP address"},
      {{"10.0.0.0/8", " example.com "}, "\"example.com\" is neither a CIDR nor an IP address"},
      {{"2001:db8::/129"}, "\"2001:db8::/129\" is neither a CIDR nor an IP address"},
      {{"10.0.0.0/"}, "\"10.0.0.0/\" is neither a CIDR nor an IP address"},
      {{"10.0.0.0/-1"}, "\"10.0.0.0/-1\" is neither a CIDR nor an IP address"},
      {{"fe80::1%eth0"}, "\"fe80::1%eth0\" is neither a CIDR nor an IP address"},
  };
  for (auto& c : cases) {
    auto [got, err] = parsePrefixes(c.in);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_TRUE(got.empty());
  }
}

TEST(Prefix, Contains) {
  // The list keeps input order, so index 0 is the IPv4 prefix and index 1 the IPv6 one.
  auto [list, err] = parsePrefixes({"10.0.0.0/8", "2001:db8::/32"});
  ASSERT_FALSE(err);
  EXPECT_TRUE(list[0].contains(ip::make_address("10.1.2.3")));
  EXPECT_FALSE(list[0].contains(ip::make_address("11.0.0.1")));
  EXPECT_FALSE(list[0].contains(ip::make_address("::ffff:10.1.2.3")));  // family differs; callers unmap
  EXPECT_TRUE(list[0].contains(unmapAddress(ip::make_address("::ffff:10.1.2.3"))));
  EXPECT_TRUE(list[1].contains(ip::make_address("2001:db8:1::5")));
  EXPECT_FALSE(list[1].contains(ip::make_address("2001:db9::5")));
}
