#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tmpl/budget.h"
#include "tmpl/builtins.h"
#include "tmpl/format.h"
#include "tmpl/template.h"
#include "tmpl/value.h"

namespace vorsel::tmpl {
namespace {

// printf answers every format and set of operands with the bytes of the general formatter, whichever way it takes
// (formats of text and %s with a plain text for each are written directly), charges the text it made, and refuses
// a text past the per-value cap with the same error.
TEST(Printf, AnswersAsTheFormatterWrites) {
  const Callable* printf = FindBuiltin("printf");
  ASSERT_NE(printf, nullptr);
  const Type* named = Type::Named("tmpltest.Word", Kind::kString);
  const std::string big(700000, 'b');
  struct Case {
    std::string format;
    std::vector<Value> args;
    std::string want;  // the exact text, or the error
  } cases[] = {
      {"%s=%s", {Value::String("id"), Value::String("1' or '1'='1")}, "id=1' or '1'='1"},
      {"%s:%s", {Value::String("User-Agent"), Value::String("")}, "User-Agent:"},
      {"%s=%s...",
       {Value::String(std::string(20, 'k')), Value::String("\xff\xfe")},
       std::string(20, 'k') + "=\xff\xfe..."},
      {"%s", {Value::String("a%sb")}, "a%sb"},
      {"plain", {}, "plain"},
      // Results that just fit in a value, and one byte past (made on a buffer of their own).
      {"%s=%s", {Value::String("abcdefg"), Value::String("01234567")}, "abcdefg=01234567"},
      {"%s=%s", {Value::String("abcdefgh"), Value::String("01234567")}, "abcdefgh=01234567"},
      {"[%s]", {Value::String(std::string(14, 'z'))}, "[" + std::string(14, 'z') + "]"},
      {"[%s]", {Value::String(std::string(15, 'z'))}, "[" + std::string(15, 'z') + "]"},
      {"", {}, ""},
      // Pieces of the format of 16 and 17 bytes, before, between and after the verbs.
      {"0123456789abcdef%s0123456789abcdefg%s0123456789abcdef",
       {Value::String("x"), Value::String("")},
       "0123456789abcdefx0123456789abcdefg0123456789abcdef"},
      // More verbs than the scan keeps places for: the last ones are found again.
      {"%s%s%s%s%s%s%s%s-%s.%s!",
       {Value::String("0"), Value::String("1"), Value::String("2"), Value::String("3"), Value::String("4"),
        Value::String("5"), Value::String("6"), Value::String("7"), Value::String("8"), Value::String("9")},
       "01234567-8.9!"},
      {"%s%s", {Value::String("x")}, "x%!s(MISSING)"},
      {"%s", {Value::String("x"), Value::String("y")}, "x%!(EXTRA string=y)"},
      {"%s", {Value::OfString(named, "word")}, "word"},
      {"%s=%s", {Value::String("n"), Value::Int(7)}, "n=%!s(int=7)"},
      {"%5s|%-3s|", {Value::String("ab"), Value::String("c")}, "   ab|c  |"},
      {"%q", {Value::String("a\"b")}, "\"a\\\"b\""},
      {"100%%s", {}, "100%s"},
      {"%s%", {Value::String("x")}, "x%!(NOVERB)"},
      {"%s%s", {Value::String(big), Value::String(big)}, "value exceeds the size limit of 1048576 bytes"},
      {"%s", {Value::String(std::string(1048576, 'c'))}, std::string(1048576, 'c')},
  };
  for (const Case& c : cases) {
    std::vector<Value> args{Value::String(c.format)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    detail::RunMeter meter;
    meter.SetMaxSteps(1000000);
    detail::ScopedMeter scope(&meter);
    auto r = InvokeNative(*printf, args);
    std::string got = r.has_value() ? std::string(r->AsString()) : r.error().What();
    EXPECT_EQ(got.size(), c.want.size()) << c.format;
    EXPECT_TRUE(got == c.want) << c.format << ": " << got.substr(0, 80);
    // The general formatter, for the same operands.
    std::string general;
    bool within = AppendPrintf(general, c.format, std::span<const Value>(c.args), MaxValueBytes());
    if (r.has_value()) {
      EXPECT_TRUE(within) << c.format;
      EXPECT_TRUE(general == got) << c.format;
      EXPECT_EQ(meter.bytes, got.size()) << c.format;  // the text made, charged once
    } else {
      EXPECT_FALSE(within) << c.format;
    }
  }
}

}  // namespace
}  // namespace vorsel::tmpl
