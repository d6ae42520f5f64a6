/*
 * Checks parsing, printing and matching of IP addresses and CIDR networks. An IPv4 address and its
 * IPv4-mapped IPv6 form count as the same address and print in dotted form. ParseCIDR returns both
 * the address as written and the network with the host bits cleared, and Contains finds a match
 * only within one address family.
 */
#include "core/ip.h"

#include <gtest/gtest.h>

#include <string>

namespace vorsel::core {
namespace {

TEST(IP, ParseAndPrint) {
  struct {
    std::string in;
    std::string want;  // empty: not an address
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"::FFFF:0a01:0203", "10.1.2.3"},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:db8::1", "2001:db8::1"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"fe80::", "fe80::"},
      {"::1.2.3.4", "::102:304"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"", ""},
      {"1.2.3", ""},
      {"1.2.3.4.5", ""},
      {"256.1.1.1", ""},
      {"01.2.3.4", ""},
      {"1.2.3.04", ""},
      {"1..2.3", ""},
      {"1.2.3.", ""},
      {"1.2.3.4 ", ""},
      {" 1.2.3.4", ""},
      {"1.2.3.4:80", ""},
      {"-1.2.3.4", ""},
      {":::", ""},
      {"1::2::3", ""},
      {"12345::1", ""},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"1:2:3:4:5:6:7", ""},
      {"1:2:3:4:5:6:7:8::", ""},
      {"::1%eth0", ""},
      {"fe80::1%", ""},
      {"1:2:3:4:5:6:7:1.2.3.4", ""},
      {"::1.2.3", ""},
      {"g::1", ""},
      {"1:", ""},
      {":1", ""},
      {"localhost", ""},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.in);
    if (c.want.empty()) {
      // The message is evaluated only if the expectation fails, so ip is not dereferenced for a
      // text that was refused as wanted.
      EXPECT_FALSE(ip.has_value()) << c.in << " -> " << ip->String();
    } else {
      ASSERT_TRUE(ip.has_value()) << c.in;
      EXPECT_EQ(ip->String(), c.want) << c.in;
    }
  }
  auto v4 = ParseIP("10.1.2.3");
  EXPECT_TRUE(v4->Is4());
  EXPECT_EQ(*ParseIP("::ffff:10.1.2.3"), *v4);
  EXPECT_EQ(*v4, IP::V4(10, 1, 2, 3));
  EXPECT_EQ((std::array<uint8_t, 4>{10, 1, 2, 3}), *v4->To4());
  // Only IPv4 addresses, mapped ones included, have a four-byte form; ::1 gives an empty result.
  EXPECT_FALSE(ParseIP("::1")->To4().has_value());
  EXPECT_TRUE(ParseIP("::1")->IsLoopback());
  EXPECT_TRUE(ParseIP("127.9.9.9")->IsLoopback());
  EXPECT_TRUE(ParseIP("0.0.0.0")->IsUnspecified());
  EXPECT_TRUE(ParseIP("::")->IsUnspecified());
}

TEST(IP, CIDRContains) {
  // The address keeps its host bits, while the network keeps just the first 8 bits and so becomes
  // 10.0.0.0.
  auto net = ParseCIDR("10.1.2.3/8");
  ASSERT_TRUE(net.has_value());
  EXPECT_EQ(net->ip.String(), "10.1.2.3");
  EXPECT_EQ(net->net.String(), "10.0.0.0/8");
  EXPECT_TRUE(net->net.Is4());
  EXPECT_EQ(net->net.PrefixLength(), 8);

  struct {
    std::string cidr, ip;
    bool want;
  } cases[] = {
      {"10.0.0.0/8", "10.255.0.1", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/8", "::ffff:10.9.9.9", true},  // IPv4-mapped form of a member
      {"10.0.0.0/8", "::a09:909", false},       // IPv4-compatible form is IPv6
      {"192.168.1.0/24", "192.168.1.255", true},
      {"192.168.1.0/24", "192.168.2.0", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"2001:db8::/32", "10.0.0.1", false},
      {"::/0", "::1", true},
      {"::/0", "1.2.3.4", false},
      {"::ffff:10.0.0.0/104", "10.2.3.4", true},  // mapped network holds IPv4 addresses
      {"::ffff:10.0.0.0/104", "11.2.3.4", false},
      {"::ffff:0:0/96", "203.0.113.9", true},
      {"::1/128", "::1", true},
      {"::1/128", "::2", false},
  };
  for (const auto& c : cases) {
    auto n = ParseCIDR(c.cidr);
    ASSERT_TRUE(n.has_value()) << c.cidr;
    auto ip = ParseIP(c.ip);
    ASSERT_TRUE(ip.has_value()) << c.ip;
    EXPECT_EQ(n->net.Contains(*ip), c.want) << c.cidr << " " << c.ip;
  }
}

TEST(IP, CIDRText) {
  struct {
    std::string in, want;
  } cases[] = {
      {"192.168.1.77/24", "192.168.1.0/24"},
      {"192.168.1.77/023", "192.168.0.0/23"},
      {"2001:db8:1:2::5/64", "2001:db8:1:2::/64"},
      {"::ffff:10.1.2.3/120", "10.1.2.0/24"},
      {"::ffff:0:0/96", "0.0.0.0/0"},
      {"1.2.3.4/0", "0.0.0.0/0"},
      {"::/0", "::/0"},
  };
  for (const auto& c : cases) {
    auto n = ParseCIDR(c.in);
    ASSERT_TRUE(n.has_value()) << c.in;
    EXPECT_EQ(n->net.String(), c.want) << c.in;
  }
  // The length must be plain digits within the family's range, at most 32 or 128, with nothing
  // after it; a zone is refused too. The error repeats the whole input.
  for (const char* bad : {"", "10.0.0.0", "10.0.0.0/", "10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/8x", "10.0.0/8",
                          "::/129", "x/8", "10.0.0.0/ 8", "10.0.0.0/8/8", "::1%lo/128", "10.0.0.0/99999999999"}) {
    auto n = ParseCIDR(bad);
    ASSERT_FALSE(n.has_value()) << bad;
    EXPECT_EQ(n.error().What(), std::string("invalid CIDR address: ") + bad);
  }
  // The length counts IPv4 bits here, so 16 keeps 10.1 and clears the other two bytes.
  EXPECT_EQ(IPNet::FromPrefix(*ParseIP("10.1.2.3"), 16, true).String(), "10.1.0.0/16");
  EXPECT_EQ(IPNet::FromPrefix(*ParseIP("10.1.2.3"), 16, true).Network(), *ParseIP("10.1.0.0"));
}

}  // namespace
}  // namespace vorsel::core
