/*
 * Checks that HexDecode accepts digit pairs in either case and gives no value for malformed text,
 * and that it reverses testutil::Hex for all 256 byte values.
 */
#include "crypto/hex.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testutil/hex.h"

namespace vorsel::crypto {
namespace {

TEST(HexTest, Decode) {
  struct {
    std::string_view in;
    // An empty string and nullopt are different results: empty input decodes successfully to no
    // bytes, while a refusal has no value.
    std::optional<std::string> want;
  } cases[] = {
      {"", std::string()},    {"00ff7f80", std::string("\x00\xff\x7f\x80", 4)}, {"AbCdEf", std::string("\xab\xcd\xef")},
      {"abc", std::nullopt},   // odd length
      {"0g", std::nullopt},    // not a digit
      {"0 1f", std::nullopt},  // white space is no digit
      {"-1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(HexDecode(c.in), c.want) << c.in;
}

TEST(HexTest, RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  const std::string hex = testutil::Hex(all);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  EXPECT_EQ(hex.substr(hex.size() - 4), "feff");
  EXPECT_EQ(HexDecode(hex), all);
}

}  // namespace
}  // namespace vorsel::crypto
