/*
 * Checks by table how FromDots turns dotted text into a 32-bit number or an error, and which host
 * texts IsPrivate counts as local.
 */
#include <gtest/gtest.h>

#include "ipv4/int.h"
#include "ipv4/networks.h"

namespace vorsel::ipv4 {
namespace {

TEST(FromDots, NumbersAndErrors) {
  struct Case {
    const char* in;
    uint32_t want;
    // Null marks a row that must succeed; otherwise want is not looked at.
    const char* err;
  };
  const Case cases[] = {
      {"10.1.2.3", 167838211, nullptr},
      {"203.0.113.7", 3405803783u, nullptr},
      {"255.255.255.255", 0xFFFFFFFFu, nullptr},
      {"0.0.0.0", 0, nullptr},
      {"::ffff:1.2.3.4", 16909060, nullptr},
      {"::1", 0, "not a IPv4 address"},
      {"2001:db8::1", 0, "not a IPv4 address"},
      {"1.2.3.4:80", 0, "wrong ipAddr format"},
      {"192.0.2.1:5000", 0, "wrong ipAddr format"},
      {"", 0, "wrong ipAddr format"},
      {"1.2.3", 0, "wrong ipAddr format"},
      {"256.1.1.1", 0, "wrong ipAddr format"},
      {" 1.2.3.4", 0, "wrong ipAddr format"},
  };
  for (const auto& c : cases) {
    auto r = FromDots(c.in);
    if (c.err == nullptr) {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().What(), c.err) << c.in;
    }
  }
}

TEST(IsPrivate, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"10.0.0.1", true},     {"127.0.0.1", true},      {"127.255.0.9", true},  {"192.168.1.1", true},
      {"172.16.0.1", true},   {"172.31.0.1", true},     {"169.254.1.1", true},  {"::ffff:10.1.1.1", true},
      {"localhost", true},    {"localhost:8080", true}, {"localhostx", true},   {"127.0.0.1:80", true},
      {"172.15.0.1", false},  {"172.32.0.1", false},    {"192.169.0.1", false}, {"169.253.1.1", false},
      {"203.0.113.7", false}, {"::1", false},           {"10.0.0.1:80", false}, {"", false},
      {"LOCALHOST", false},   {"fe80::1", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(IsPrivate(in), want) << in;
}

}  // namespace
}  // namespace vorsel::ipv4
