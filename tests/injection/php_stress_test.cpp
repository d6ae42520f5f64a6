// Randomised and adversarial inputs for the PHP code-injection detector: no crash, answers consistent with
// the table, huge inputs finish.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "injection/codeinjection_php.h"
#include "injection/codeinjection_php_tables.h"

namespace vorsel::injection {
namespace {

TEST(PhpStress, RandomInputs) {
  const std::vector<std::string> fragments = {" ",      "@",    "(", ")", ";", "=", "\"",   "}",      ",", "eval",
                                              "system", "exec", "x", "1", ".", "_", "EVAL", "assert", "\t"};
  std::mt19937 rng(24);
  std::uniform_int_distribution<std::size_t> pick(0, fragments.size() - 1);
  int matches = 0;
  for (int i = 0; i < 30000; ++i) {
    std::string s;
    const int n = static_cast<int>(rng() % 10);
    for (int k = 0; k < n; ++k) s += fragments[pick(rng)];
    // The cast comes before the subtraction, so the result can go negative instead of wrapping.
    // Values run from -2 to 9, which covers no cut, a cut inside the string and a cut past its
    // end.
    const std::int64_t prefix = static_cast<std::int64_t>(rng() % 12) - 2;
    PhpResult r = IsCodeInjectionPhp(s, prefix);
    ASSERT_EQ(r.match, !r.function.empty()) << s;
    if (r.match) {
      ++matches;
      ASSERT_NE(std::find(php::phpFuncs.begin(), php::phpFuncs.end(), r.function), php::phpFuncs.end());
      // A reported call is in the examined text: the name followed (after spaces) by '('.
      std::string_view examined = s;
      // Only a prefix from 1 to size - 1 shortens the text, so zero, negative and too large values
      // leave the whole string to search.
      if (prefix > 0 && static_cast<std::size_t>(prefix) < s.size()) examined = examined.substr(0, prefix);
      ASSERT_NE(examined.find(r.function), std::string_view::npos) << s;
      ASSERT_NE(examined.find('('), std::string_view::npos) << s;
    }
  }
  // Without this, a detector that never matched would pass the loop, since the checks on names sit
  // behind r.match.
  EXPECT_GT(matches, 0);
}

TEST(PhpStress, AdversarialMegabyteInputs) {
  constexpr std::size_t kSize = 1 << 20;
  // Stops at the first whole unit that reaches kSize, so the length may run slightly over: "eval "
  // ends at 1048580 bytes.
  auto repeat = [](std::string_view unit, std::string suffix = "") {
    std::string s;
    while (s.size() < kSize) s.append(unit);
    return s + suffix;
  };
  EXPECT_FALSE(IsCodeInjectionPhp(repeat("("), 0).match);
  EXPECT_FALSE(IsCodeInjectionPhp(repeat(";"), 0).match);
  EXPECT_FALSE(IsCodeInjectionPhp(repeat(" "), 0).match);
  EXPECT_FALSE(IsCodeInjectionPhp(repeat("eval "), 0).match);
  EXPECT_FALSE(IsCodeInjectionPhp(repeat("(eval x"), 0).match);
  EXPECT_EQ(IsCodeInjectionPhp(repeat("(eval "), 0), (PhpResult{true, "eval"}));
  EXPECT_EQ(IsCodeInjectionPhp(repeat("(x", "(eval("), 0), (PhpResult{true, "eval"}));
  // The only call sits at the very end, so a cut at 1000 leaves nothing but "(x" units.
  EXPECT_FALSE(IsCodeInjectionPhp(repeat("(x", "(eval("), 1000).match);
}

}  // namespace
}  // namespace vorsel::injection
