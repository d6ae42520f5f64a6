/*
 * Checks address ranges and what is built on them: fixed network lists, membership, CIDR parsing,
 * the choice of a client address from a header value, and the split of an IPv4 range into CIDR
 * blocks. Networks are turned into text before they are compared, so order and duplicates count
 * and a failure prints readably. The tests share no state; the set of networks passed to the
 * header lookup decides which addresses it steps over as local.
 */
#include "agent/networks.h"

#include <gtest/gtest.h>

namespace vorsel::agent {
namespace {

std::vector<std::string> Strings(const std::vector<core::IPNet>& nets) {
  std::vector<std::string> out;
  for (const auto& n : nets) out.push_back(n.String());
  return out;
}

// The parse result is used unchecked, so the argument must be a valid address; bad text would not
// show up as an ordinary failed expectation.
core::IP IP(std::string_view s) { return *core::ParseIP(s); }

TEST(NetworkLists, Contents) {
  EXPECT_EQ(Strings(AllNetworks()), (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
  EXPECT_EQ(Strings(PrivateNetworks()),
            (std::vector<std::string>{"127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7"}));
  EXPECT_TRUE(NoNetworks().empty());
}

TEST(IPNetworks, ContainsKeepsFamiliesApart) {
  IPNetworks all(AllNetworks());
  EXPECT_TRUE(all.Contains(IP("1.2.3.4")));
  EXPECT_TRUE(all.Contains(IP("::ffff:1.2.3.4")));
  EXPECT_TRUE(all.Contains(IP("2001:db8::1")));
  IPNetworks v6only(std::vector<core::IPNet>{core::ParseCIDR("::/0")->net});
  EXPECT_FALSE(v6only.Contains(IP("1.2.3.4")));
  IPNetworks empty;
  EXPECT_FALSE(empty.Contains(IP("1.2.3.4")));
  EXPECT_FALSE(empty.Contains(IP("::1")));
}

TEST(IPNetworks, AddCIDRAndParseCIDR) {
  IPNetworks n;
  EXPECT_TRUE(n.AddCIDR("10.0.0.0/8").has_value());
  // An IPv4 prefix ends at 32, so 33 is refused, and the failed add must leave the one stored
  // network as it was.
  auto bad = n.AddCIDR("10.0.0.0/33");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().What(), "invalid CIDR address: 10.0.0.0/33");
  EXPECT_EQ(n.Networks.size(), 1u);

  const std::vector<std::string> texts = {"10.0.0.0/8", "192.168.0.0/16", "nope", "1.0.0.0/8"};
  ParsedCIDRs p = ParseCIDR(texts);
  EXPECT_EQ(Strings(p.networks), (std::vector<std::string>{"10.0.0.0/8", "192.168.0.0/16"}));
  ASSERT_TRUE(p.error.has_value());
  EXPECT_EQ(p.error->What(), "invalid CIDR address: nope");
}

TEST(ClientIPFromHeaderValue, PrivateLocalNetworks) {
  IPNetworks local(PrivateNetworks());
  struct Case {
    const char* header;
    const char* want;
  } cases[] = {
      {"203.0.113.7, 10.0.0.2", "203.0.113.7"},
      {"10.0.0.1,10.0.0.2", "10.0.0.1"},
      {"203.0.113.7, word, 10.0.0.2", "10.0.0.2"},
      {"10.0.0.2, word", ""},
      {"  198.51.100.4  ", "198.51.100.4"},
      {"::ffff:10.0.0.9", "::ffff:10.0.0.9"},
      {"", ""},
      {",", ""},
      {"1.1.1.1, 203.0.113.7, 10.0.0.2, 192.168.1.1", "203.0.113.7"},
      {"1.2.3.4:80", ""},
      {"[2001:db8::1]", ""},
      {"2001:db8::1, fc00::1", "2001:db8::1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClientIPFromHeaderValue(local, c.header), c.want) << c.header;
  }
}

TEST(ClientIPFromHeaderValue, AllNetworksGiveLeftMost) {
  IPNetworks all(AllNetworks());
  EXPECT_EQ(ClientIPFromHeaderValue(all, "1.1.1.1, 2.2.2.2"), "1.1.1.1");
  EXPECT_EQ(ClientIPFromHeaderValue(all, "2001:db8::1, 10.0.0.1"), "2001:db8::1");
  EXPECT_EQ(ClientIPFromHeaderValue(all, "1.1.1.1, x, 2.2.2.2, 3.3.3.3"), "2.2.2.2");
  EXPECT_EQ(ClientIPFromHeaderValue(all, "1.1.1.1, x"), "");
  IPNetworks none;
  // With no local networks the right-most address already ends the search.
  EXPECT_EQ(ClientIPFromHeaderValue(none, "1.1.1.1, 2.2.2.2"), "2.2.2.2");
}

TEST(Range2CIDRs, Boundaries) {
  struct Case {
    const char* start;
    const char* end;
    std::vector<std::string> want;
  } cases[] = {
      {"10.0.0.1", "10.0.0.6", {"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/31", "10.0.0.6/32"}},
      {"1.2.3.4",
       "1.2.4.10",
       {"1.2.3.4/30", "1.2.3.8/29", "1.2.3.16/28", "1.2.3.32/27", "1.2.3.64/26", "1.2.3.128/25", "1.2.4.0/29",
        "1.2.4.8/31", "1.2.4.10/32"}},
      {"0.0.0.0", "255.255.255.255", {"0.0.0.0/0"}},
      {"255.255.255.254", "255.255.255.255", {"255.255.255.254/31"}},
      {"255.255.255.255", "255.255.255.255", {"255.255.255.255/32"}},
      {"0.0.0.0", "0.0.0.0", {"0.0.0.0/32"}},
      {"9.9.9.9", "9.9.9.9", {"9.9.9.9/32"}},
      {"128.0.0.0", "255.255.255.255", {"128.0.0.0/1"}},
      {"0.0.0.1",
       "255.255.255.254",
       {"0.0.0.1/32",         "0.0.0.2/31",         "0.0.0.4/30",         "0.0.0.8/29",         "0.0.0.16/28",
        "0.0.0.32/27",        "0.0.0.64/26",        "0.0.0.128/25",       "0.0.1.0/24",         "0.0.2.0/23",
        "0.0.4.0/22",         "0.0.8.0/21",         "0.0.16.0/20",        "0.0.32.0/19",        "0.0.64.0/18",
        "0.0.128.0/17",       "0.1.0.0/16",         "0.2.0.0/15",         "0.4.0.0/14",         "0.8.0.0/13",
        "0.16.0.0/12",        "0.32.0.0/11",        "0.64.0.0/10",        "0.128.0.0/9",        "1.0.0.0/8",
        "2.0.0.0/7",          "4.0.0.0/6",          "8.0.0.0/5",          "16.0.0.0/4",         "32.0.0.0/3",
        "64.0.0.0/2",         "128.0.0.0/2",        "192.0.0.0/3",        "224.0.0.0/4",        "240.0.0.0/5",
        "248.0.0.0/6",        "252.0.0.0/7",        "254.0.0.0/8",        "255.0.0.0/9",        "255.128.0.0/10",
        "255.192.0.0/11",     "255.224.0.0/12",     "255.240.0.0/13",     "255.248.0.0/14",     "255.252.0.0/15",
        "255.254.0.0/16",     "255.255.0.0/17",     "255.255.128.0/18",   "255.255.192.0/19",   "255.255.224.0/20",
        "255.255.240.0/21",   "255.255.248.0/22",   "255.255.252.0/23",   "255.255.254.0/24",   "255.255.255.0/25",
        "255.255.255.128/26", "255.255.255.192/27", "255.255.255.224/28", "255.255.255.240/29", "255.255.255.248/30",
        "255.255.255.252/31", "255.255.255.254/32"}},
      {"10.0.0.6", "10.0.0.1", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Strings(Range2CIDRs(IP(c.start), IP(c.end))), c.want) << c.start << " - " << c.end;
  }
}

}  // namespace
}  // namespace vorsel::agent
