// Random and hostile inputs: every parser and text routine returns, and the
// text routines keep their invariants.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/duration.h"
#include "core/ip.h"
#include "core/json.h"
#include "core/parse.h"
#include "core/quote.h"
#include "core/utf8.h"

namespace vorsel::core {
namespace {

// Yields 0 to 31 bytes. About a quarter are arbitrary, which produces broken UTF-8 and control
// bytes; the others come from alphabet, so that inputs often look nearly valid. The alphabet must
// not be empty, since its size is the divisor.
std::string RandomText(std::mt19937& rng, const std::string& alphabet) {
  std::string s;
  size_t len = rng() % 32;
  for (size_t i = 0; i < len; i++) {
    if (rng() % 4 == 0) {
      s.push_back(static_cast<char>(rng() & 0xFF));
    } else {
      s.push_back(alphabet[rng() % alphabet.size()]);
    }
  }
  return s;
}

TEST(Robustness, ParsersAcceptAnyText) {
  // The fixed seed gives the same inputs on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  const std::string numeric = "0123456789+-._eEpPxXabcfinsuhm:/%\xc2\xb5 ";
  for (int i = 0; i < 50000; i++) {
    std::string s = RandomText(rng, numeric);
    (void)ParseInt(s, 1 + static_cast<int>(rng() % 64));
    (void)ParseUint(s, static_cast<int>(rng() % 65));
    (void)ParseBool(s);
    (void)ParseFloat(s, rng() % 2 ? 32 : 64);
    auto d = ParseDuration(s);
    if (d) {
      // Whatever parses prints back as text that parses to the same value.
      auto again = ParseDuration(d->String());
      ASSERT_TRUE(again.has_value()) << Quote(s);
      EXPECT_EQ(*again, *d) << Quote(s);
    }
    auto ip = ParseIP(s);
    if (ip) {
      // An address need not print as it was typed, but the printed form must parse to the same
      // address.
      EXPECT_EQ(ParseIP(ip->String()), ip) << Quote(s);
    }
    (void)ParseCIDR(s);
  }
}

TEST(Robustness, TextRoutinesKeepInvariants) {
  std::mt19937 rng(11);
  const std::string text = "aZ \t\n\"\\<>&\xce\xa3\xc4\xb0\xe2\x80\xa8\xf0\x9f\x98\x80";
  for (int i = 0; i < 50000; i++) {
    std::string s = RandomText(rng, text);
    size_t pos = 0;
    size_t runes = 0;
    while (pos < s.size()) {
      DecodedRune d = DecodeRune(std::string_view(s).substr(pos));
      // A width of at least 1, even for a malformed byte, is what lets this loop end.
      ASSERT_GE(d.width, 1u);
      pos += d.width;
      runes++;
    }
    // RuneCount must step over malformed bytes just as DecodeRune does.
    EXPECT_EQ(runes, RuneCount(s));
    std::string lower = ToLower(s);
    // Lower-casing must neither repair malformed bytes nor damage good text.
    EXPECT_EQ(ValidString(lower), ValidString(s)) << Quote(s);
    (void)ToUpper(s);
    std::string q = Quote(s);
    // Quoting must yield valid UTF-8 even when the input is malformed.
    EXPECT_TRUE(ValidString(q)) << q;
    EXPECT_TRUE(ValidString(QuoteToASCII(s)));
    std::string j;
    AppendJsonString(j, s);
    EXPECT_TRUE(ValidString(j)) << j;
    std::string_view t = TrimSpace(s);
    EXPECT_LE(t.size(), s.size());
  }
}

}  // namespace
}  // namespace vorsel::core
