#include "core/strings.h"

#include <gtest/gtest.h>

#include "core/hex.h"
#include "core/percent.h"

namespace vorsel::core {
namespace {

TEST(Strings, SplitKeepsEmptyParts) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(Split("", ','), V{""});
  EXPECT_EQ(Split("a", ','), V{"a"});
  EXPECT_EQ(Split("a,,b,", ','), (V{"a", "", "b", ""}));
  EXPECT_TRUE(EqualFoldASCII("UTF-8", "utf-8"));
  EXPECT_FALSE(EqualFoldASCII("utf-8", "utf-80"));
  EXPECT_FALSE(EqualFoldASCII("\xc3\x89", "\xc3\xa9"));  // ASCII only
  EXPECT_EQ(HexDigitValue('F'), 15);
  EXPECT_EQ(HexDigitValue('g'), -1);
}

TEST(Strings, PercentDecode) {
  struct Case {
    std::string_view in;
    bool plus;
    std::string_view out;
    size_t bad;
  } cases[] = {
      {"a%41%4a+b", false, "aAJ+b", std::string_view::npos},
      {"a%41%4a+b", true, "aAJ b", std::string_view::npos},
      {"%zz%4", true, "%zz%4", 0},
      {"ok%2", false, "ok%2", 2},
      {"%%41", false, "%A", 0},
      {"", false, "", std::string_view::npos},
  };
  for (const auto& c : cases) {
    std::string buf(c.in);
    size_t bad = 0;
    buf.resize(PercentDecode(buf, buf.data(), c.plus, &bad));  // in place
    EXPECT_EQ(buf, c.out) << c.in;
    EXPECT_EQ(bad, c.bad) << c.in;
    EXPECT_EQ(PercentDecoded(c.in, c.plus), c.out) << c.in;
  }
}

}  // namespace
}  // namespace vorsel::core
