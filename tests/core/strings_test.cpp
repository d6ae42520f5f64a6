#include "core/strings.h"

#include <gtest/gtest.h>

#include "core/hex.h"
#include "core/percent.h"

namespace vorsel::core {
namespace {

using namespace std::string_literals;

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

// AssignText leaves what assign leaves, from every length to every other
// (in and out of the short form, growing and shrinking) and from a text
// inside the string itself; the storage is kept when it is large enough.
TEST(Strings, AssignTextAsAssign) {
  const std::string texts[] = {"", "a", std::string(15, 'b'), std::string(16, 'c'), std::string(100, 'd'), "e\0f"s};
  for (const std::string& before : texts) {
    for (const std::string& text : texts) {
      std::string s = before;
      AssignText(s, text);
      EXPECT_EQ(s, text) << before.size() << " -> " << text.size();
      EXPECT_EQ(s.c_str()[s.size()], '\0');
    }
  }
  std::string big(200, 'x');
  const char* storage = big.data();
  AssignText(big, "short");
  EXPECT_EQ(big, "short");
  EXPECT_EQ(big.data(), storage);  // no new storage for a text that fits
  std::string self = "0123456789abcdefghij";
  AssignText(self, std::string_view(self).substr(4, 10));
  EXPECT_EQ(self, "456789abcd");
  AssignText(self, std::string_view(self));
  EXPECT_EQ(self, "456789abcd");
  AssignText(self, std::string_view());
  EXPECT_EQ(self, "");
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
  // A text with no bytes behind it (an absent field): nothing is moved.
  size_t bad = 0;
  char none[1] = {'x'};
  EXPECT_EQ(PercentDecode(std::string_view(), none, true, &bad), 0u);
  EXPECT_EQ(none[0], 'x');
  EXPECT_EQ(bad, std::string_view::npos);
}

// Escapes, pluses and bad escapes at every offset of texts longer than the
// steps the decoder takes, in place and into a buffer of its own, against a
// byte-at-a-time decoding.
TEST(Strings, PercentDecodeAtEveryOffset) {
  auto reference = [](std::string_view in, bool plus, size_t& bad) {
    std::string out;
    bad = std::string_view::npos;
    for (size_t i = 0; i < in.size(); i++) {
      if (in[i] == '+' && plus) {
        out.push_back(' ');
      } else if (in[i] == '%' && i + 2 < in.size() && HexDigitValue(in[i + 1]) >= 0 && HexDigitValue(in[i + 2]) >= 0) {
        out.push_back(static_cast<char>(HexDigitValue(in[i + 1]) << 4 | HexDigitValue(in[i + 2])));
        i += 2;
      } else {
        if (in[i] == '%' && bad == std::string_view::npos) bad = i;
        out.push_back(in[i]);
      }
    }
    return out;
  };
  const std::string_view pieces[] = {"%41", "+", "%zz", "%4", "%", "%e9", "%2B", "%%41", "%00"};
  for (std::string_view piece : pieces) {
    for (size_t len = 0; len <= 40; len++) {
      for (size_t at = 0; at <= len; at++) {
        std::string in = std::string(len, 'a');
        in.insert(at, piece);
        in[0] = in[0] == 'a' ? 'b' : in[0];  // not one repeated byte only
        for (bool plus : {false, true}) {
          size_t wantBad = 0;
          const std::string want = reference(in, plus, wantBad);
          std::string buf = in;
          size_t bad = 0;
          buf.resize(PercentDecode(buf, buf.data(), plus, &bad));
          ASSERT_EQ(buf, want) << in << " plus " << plus;
          ASSERT_EQ(bad, wantBad) << in << " plus " << plus;
          std::string out(in.size(), '\0');
          out.resize(PercentDecode(in, out.data(), plus, nullptr));
          ASSERT_EQ(out, want) << in << " plus " << plus;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vorsel::core
