// Randomised and adversarial inputs for the HTML5 tokenizer and the XSS detector: no crash, every scan ends
// with tokens inside the input, the benign-value shortcut agrees with the full detector.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "injection/html5.h"
#include "injection/xss.h"
#include "injection/xss_internal.h"

namespace vorsel::injection {
namespace {

using namespace std::string_literals;

// Fragments that steer the tokenizer and the detector into their interesting states.
const std::vector<std::string>& XssFragments() {
  static const std::vector<std::string> fragments = {
      "<",
      ">",
      "/",
      "=",
      "\"",
      "'",
      "`",
      " ",
      "\t",
      "\n",
      "\f",
      "\v",
      "\r",
      "\0"s,
      "&#x",
      "&#",
      ";",
      "-",
      "--",
      "!",
      "<!--",
      "-->",
      "--!>",
      "<!",
      "</",
      "<?",
      "<%",
      "%>",
      "?",
      "[CDATA[",
      "]]>",
      "DOCTYPE",
      "doctype html",
      "script",
      "svg",
      "xsl",
      "x:script",
      "on",
      "onload",
      "onerror",
      "onclick",
      "href",
      "src",
      "style",
      "type",
      "object",
      "data",
      "head",
      "link",
      "html",
      "meta",
      "http-equiv",
      "refresh",
      "charset",
      "utf-7",
      "attributename",
      "xlink:href",
      "javascript:",
      "java",
      "url(",
      ")",
      "(",
      "\\",
      "\\65",
      "expression",
      "@import",
      "/*/",
      ".png",
      ".css",
      "xml version=\"1.0\"",
      "xml",
      "import",
      "ENTITY",
      "SYSTEM",
      "&#x3C",
      "a",
      "b",
      "1",
      "0A",
      "65",
      "\xc5\xbf",
      "\xff",
      "\xc3",
      "\xe2\x84\xaa",
      "x",
      "alert(1)",
  };
  return fragments;
}

std::string RandomXssInput(std::mt19937& rng, std::size_t maxFragments) {
  std::uniform_int_distribution<std::size_t> count(0, maxFragments);
  std::uniform_int_distribution<std::size_t> pick(0, XssFragments().size() - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string s;
  const std::size_t n = count(rng);
  for (std::size_t i = 0; i < n; ++i) {
    if (rng() % 8 == 0) {
      s += static_cast<char>(byte(rng));
    } else {
      s += XssFragments()[pick(rng)];
    }
  }
  return s;
}

// Runs one scan and checks its invariants: it ends, every token lies inside the input, and a finished scan
// stays finished.
void CheckScan(std::string_view input, int flags) {
  H5 z(input, flags);
  const char* begin = input.data();
  const char* end = input.data() + input.size();
  std::size_t tokens = 0;
  while (H5Next(z) == 1) {
    ++tokens;
    ASSERT_LE(tokens, 2 * input.size() + 2) << "scan does not end: " << z.TokenString();
    ASSERT_GE(z.tokenType, 0);
    ASSERT_LT(z.tokenType, 10);
    ASSERT_NE(z.tokenType, TagData);
    if (!z.token.empty()) {
      ASSERT_GE(z.token.data(), begin);
      ASSERT_LE(z.token.data() + z.token.size(), end);
    }
  }
  ASSERT_EQ(H5Next(z), 0);
}

TEST(XssStress, RandomInputsKeepTheirInvariants) {
  std::mt19937 rng(20261216);
  for (int i = 0; i < 20000; ++i) {
    const std::string s = RandomXssInput(rng, 24);
    for (int flags = 0; flags <= 4; ++flags) {
      CheckScan(s, flags);
      if (HasFatalFailure()) {
        ADD_FAILURE() << "input: " << testing::PrintToString(s) << " flags " << flags;
        return;
      }
    }
    // The shortcut for values without '<' and '=' must never change the answer.
    ASSERT_EQ(IsXSS(s), xss::IsXSSFull(s)) << testing::PrintToString(s);
  }
}

TEST(XssStress, ShortcutAgreesWithFullDetectorOnValuesWithoutTagBytes) {
  // Values made only of fragments without '<' are where the shortcut acts; try many of them, with and without '='.
  std::vector<std::string> fragments;
  for (const std::string& p : XssFragments()) {
    if (p.find('<') == std::string::npos) fragments.push_back(p);
  }
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, fragments.size() - 1);
  int found = 0;
  for (int i = 0; i < 30000; ++i) {
    std::string s;
    const int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) s += fragments[pick(rng)];
    const bool full = xss::IsXSSFull(s);
    found += full;
    ASSERT_EQ(IsXSS(s), full) << testing::PrintToString(s);
    if (s.find('=') == std::string::npos) {
      ASSERT_FALSE(full) << testing::PrintToString(s);
    }
  }
  EXPECT_GT(found, 0);  // the generator reaches findings, so the comparison is not vacuous
}

// Inputs of 1 MiB built to hit long scans: each must finish (the tokenizer's loop keeps the stack flat).
TEST(XssStress, AdversarialMegabyteInputs) {
  constexpr std::size_t kSize = 1 << 20;
  auto repeat = [](std::string_view unit, std::string prefix = "", std::string suffix = "") {
    std::string s = std::move(prefix);
    while (s.size() < kSize) s.append(unit);
    return s + suffix;
  };
  struct Case {
    std::string name;
    std::string input;
    bool xss;
  };
  const std::vector<Case> cases = {
      {"slashes", repeat("/"), false},
      {"slashes in a tag", repeat("/", "<a "), false},
      {"slashes then a handler", repeat("/", "<a ", " onclick=alert(1)>"), true},
      {"comment openers", repeat("<!--"), false},
      {"dashes in a comment", repeat("-", "<!--"), false},
      {"dash-NUL runs in a comment", repeat("-\0\0\0\0\0\0\0"s, "<!--"), false},
      {"entity-encoded href", repeat("&#x0A;", "<a href=", "javascript:x>"), true},
      {"entity-encoded benign href", repeat("&#x41;", "<a href=", ">"), false},
      {"long decimal entities", repeat("&#0000000000", "<a href=", ">"), false},
      {"long attribute name", repeat("a", "<b "), false},
      {"long ON attribute name", repeat("a", "<b on"), false},
      {"long NUL tag name", repeat("\0"s, "<s"), false},
      {"many url(", repeat("url(", "<div style=", ">"), true},
      {"many safe urls", repeat("url(x.png)", "<div style=", ">"), false},
      {"long CSS escapes", repeat("\\41 ", "<div style=", ">"), false},
      {"style text", repeat("a ", "<style>"), false},
      {"unclosed quote", repeat("x", "<a b=\""), false},
      {"open-paren runs", repeat("("), false},
      {"many tags", repeat("<b>"), false},
      {"many less-thans", repeat("<"), false},
      {"many equals", repeat("a="), false},
      {"many DOCTYPE openers", repeat("<!DOCTYPE html>"), false},
      {"expression letters with NULs", repeat("e\0x\0p\0r\0e\0s\0s\0i\0o\0"s, "<style>"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsXSS(c.input), c.xss) << c.name;
    for (int flags = 0; flags <= 4; ++flags) CheckScan(c.input, flags);
  }
}

}  // namespace
}  // namespace vorsel::injection
