// Number, boolean and duration parsing, and duration text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/duration.h"
#include "core/parse.h"

namespace vorsel::core {
namespace {

// Turns a result into text so that values and errors share one table column. A Duration is shown
// as its nanosecond count, which keeps rounding visible and does not depend on Duration::String.
template <typename T>
std::string Show(const Result<T>& r) {
  if (!r) return "error: " + r.error().What();
  if constexpr (std::is_same_v<T, Duration>) {
    return std::to_string(r->Nanoseconds());
  } else {
    return std::to_string(*r);
  }
}

// Bounds follow bits: 8 admits -128 to 127, so 128 is out of range. Overflow wins over a later bad
// character: 99999999999999999999x reports a range error although x is no digit. Spaces,
// underscores and the 0x prefix are syntax errors, while leading zeros and a single sign are
// accepted.
TEST(Parse, Integers) {
  struct {
    std::string in;
    int bits;
    std::string want;
  } cases[] = {
      {"0", 64, "0"},
      {"-0", 64, "0"},
      {"+42", 64, "42"},
      {"-42", 64, "-42"},
      {"007", 64, "7"},
      {"9223372036854775807", 64, "9223372036854775807"},
      {"-9223372036854775808", 64, "-9223372036854775808"},
      {"9223372036854775808", 64, R"(error: strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", 64, R"(error: strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      {"127", 8, "127"},
      {"-128", 8, "-128"},
      {"128", 8, R"(error: strconv.ParseInt: parsing "128": value out of range)"},
      {"2147483648", 32, R"(error: strconv.ParseInt: parsing "2147483648": value out of range)"},
      {"99999999999999999999x", 64, R"(error: strconv.ParseInt: parsing "99999999999999999999x": value out of range)"},
      {"", 64, R"(error: strconv.ParseInt: parsing "": invalid syntax)"},
      {"-", 64, R"(error: strconv.ParseInt: parsing "-": invalid syntax)"},
      {"+", 64, R"(error: strconv.ParseInt: parsing "+": invalid syntax)"},
      {" 1", 64, R"(error: strconv.ParseInt: parsing " 1": invalid syntax)"},
      {"1 ", 64, R"(error: strconv.ParseInt: parsing "1 ": invalid syntax)"},
      {"12a", 64, R"(error: strconv.ParseInt: parsing "12a": invalid syntax)"},
      {"1_000", 64, R"(error: strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"0x10", 64, R"(error: strconv.ParseInt: parsing "0x10": invalid syntax)"},
      {"--1", 64, R"(error: strconv.ParseInt: parsing "--1": invalid syntax)"},
      {"1\n", 64, R"(error: strconv.ParseInt: parsing "1\n": invalid syntax)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(ParseInt(c.in, c.bits)), c.want) << c.in;

  // Unsigned input takes no sign at all: even +1 is a syntax error, and -1 counts as bad syntax
  // rather than as out of range.
  struct {
    std::string in;
    int bits;
    std::string want;
  } ucases[] = {
      {"18446744073709551615", 64, "18446744073709551615"},
      {"18446744073709551616", 64, R"(error: strconv.ParseUint: parsing "18446744073709551616": value out of range)"},
      {"255", 8, "255"},
      {"256", 8, R"(error: strconv.ParseUint: parsing "256": value out of range)"},
      {"+1", 64, R"(error: strconv.ParseUint: parsing "+1": invalid syntax)"},
      {"-1", 64, R"(error: strconv.ParseUint: parsing "-1": invalid syntax)"},
      {"", 64, R"(error: strconv.ParseUint: parsing "": invalid syntax)"},
  };
  for (const auto& c : ucases) EXPECT_EQ(Show(ParseUint(c.in, c.bits)), c.want) << c.in;

  // Atoi puts its own name in the message, not that of ParseInt.
  EXPECT_EQ(Show(Atoi("-12")), "-12");
  EXPECT_EQ(Show(Atoi("x")), R"(error: strconv.Atoi: parsing "x": invalid syntax)");
  EXPECT_EQ(ClassifyNumError(ParseInt("x").error()), NumErrorKind::kSyntax);
  // The digits of 300 are well formed, but the value is above the 8-bit maximum of 127, so the
  // kind is range and not syntax.
  EXPECT_EQ(ClassifyNumError(ParseInt("300", 8).error()), NumErrorKind::kRange);
  EXPECT_EQ(ClassifyNumError(Error("other")), NumErrorKind::kNone);
  // The kind is the error's code, not its text.
  EXPECT_EQ(ClassifyNumError(Error("strconv.Atoi: parsing \"x\": invalid syntax")), NumErrorKind::kNone);
  EXPECT_TRUE(ParseUint("-1").error().IsSyntax());
  EXPECT_TRUE(ParseInt("99999999999999999999").error().IsRange());
  EXPECT_TRUE(ParseFloat("1e999").error().IsRange());
  EXPECT_TRUE(ParseBool("maybe").error().IsSyntax());
}

TEST(Parse, Booleans) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), Result<bool>(true)) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(f), Result<bool>(false)) << f;
  // Letter case must be uniform or capitalised: TRUE, true and True pass above, while tRUE and
  // TRue fail here. Surrounding spaces are not trimmed.
  for (const char* bad : {"", "yes", "tRUE", "TRue", " true", "true ", "2", "on"}) {
    auto r = ParseBool(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().What(), std::string("strconv.ParseBool: parsing \"") + bad + "\": invalid syntax");
  }
}

// Hex input needs a p exponent: 0x1.8p1 is 1.5 x 2 = 3, while 0x1.8 alone is refused. An
// underscore may sit between digits or right after the 0x prefix, so 1__0, _1 and 1_ fail. A value
// too small becomes 0 without an error, as 1e-400 shows, but one too large is a range error.
TEST(Parse, Floats) {
  struct {
    std::string in;
    double want;
  } ok[] = {
      {"1", 1},         {"+1.5", 1.5},
      {"-0.25", -0.25}, {".5", 0.5},
      {"5.", 5},        {"1e3", 1000},
      {"1E-2", 0.01},   {"1_000.5", 1000.5},
      {"0x1p-2", 0.25}, {"0x1.8p1", 3},
      {"-0X_1p4", -16}, {"1e-400", 0},
      {"0.1", 0.1},     {"1.7976931348623157e308", 1.7976931348623157e308},
  };
  for (const auto& c : ok) {
    auto r = ParseFloat(c.in);
    // Stops here on failure, because the next line reads the value out of the result.
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().What();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  EXPECT_TRUE(std::isinf(*ParseFloat("inf")));
  EXPECT_TRUE(std::isinf(*ParseFloat("-Infinity")));
  // std::isinf does not tell the sign, so the negative case is checked by comparison.
  EXPECT_LT(*ParseFloat("-INF"), 0);
  EXPECT_TRUE(std::isnan(*ParseFloat("NaN")));
  // At 32 bits the value is rounded to float and then widened, so it equals 0.1f and differs from
  // the double 0.1.
  EXPECT_EQ(*ParseFloat("0.1", 32), static_cast<double>(0.1f));
  // A sign is allowed on inf but not on nan, and the word must end the text, so infx and nan(1)
  // fail.
  for (const char* bad : {"",   "x",  "1x",    "1e",   "1e+",  "e1", ".",  "-",  "0x1",   "0x1.8", "1__0",
                          "_1", "1_", "1.2.3", "+nan", "infx", " 1", "1 ", "0x", "1e1.5", "nan(1)"}) {
    auto r = ParseFloat(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().What(), std::string("strconv.ParseFloat: parsing \"") + bad + "\": invalid syntax");
  }
  EXPECT_EQ(ParseFloat("1e400").error().What(), R"(strconv.ParseFloat: parsing "1e400": value out of range)");
  EXPECT_EQ(ParseFloat("-1e400").error().What(), R"(strconv.ParseFloat: parsing "-1e400": value out of range)");
  // 1e39 fits a double but is above the largest float, about 3.4e38, so the range check has to
  // follow the bits argument.
  EXPECT_EQ(ParseFloat("1e39", 32).error().What(), R"(strconv.ParseFloat: parsing "1e39": value out of range)");
}

// Below one second the text uses a single unit with a fraction: 1500 ns is 1.5 microseconds. Once
// hours or minutes appear, the smaller units follow even when zero, as in 1h0m0s. The lowest int64
// is a case of its own because its magnitude is one above the maximum, so it cannot be negated in
// that type.
TEST(Duration, Text) {
  struct {
    int64_t ns;
    std::string want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1100, "1.1\u00b5s"},
      {1500, "1.5\u00b5s"},
      {2200000, "2.2ms"},
      {250000000, "250ms"},
      {1500000000, "1.5s"},
      {3300000000, "3.3s"},
      {15000000000, "15s"},
      {90000000000, "1m30s"},
      {245000000000, "4m5s"},
      {245001000000, "4m5.001s"},
      {3600000000000, "1h0m0s"},
      {18367001000000, "5h6m7.001s"},
      {480000000001, "8m0.000000001s"},
      {-2000000000, "-2s"},
      {-1500, "-1.5\u00b5s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Duration(c.ns).String(), c.want) << c.ns;
    if (c.ns != 0) {
      // The text must read back to the exact count, down to the last nanosecond at both limits.
      // Zero is left out of this step.
      auto back = ParseDuration(c.want);
      ASSERT_TRUE(back.has_value()) << c.want;
      EXPECT_EQ(back->Nanoseconds(), c.ns) << c.want;
    }
  }
  EXPECT_EQ(DurationString(kHour + 2 * kMinute + 3500 * kMillisecond), "1h2m3.5s");
  EXPECT_EQ(Duration(std::chrono::milliseconds(300)), 300 * kMillisecond);
  EXPECT_DOUBLE_EQ((90 * kSecond).Minutes(), 1.5);
}

// Parts are added up in whatever order they come: 10.5s4m is 10.5 + 240 = 250.5 s. A lone 0 needs
// no unit, with or without a sign, but 00 does.
TEST(Duration, Parse) {
  // The total is checked as well as the parts: 9223372036854ms775us808ns adds up to one nanosecond
  // above the maximum and fails, while the same magnitude with a minus sign is accepted. The
  // fraction 0.3333333333333333333h is slightly less than a third of an hour, yet comes out
  // rounded to 1200000000000 ns. The micro sign U+00B5 and the Greek letter U+03BC both mean
  // microseconds.
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"0", "0"},
      {"-0", "0"},
      {"+0", "0"},
      {"5s", "5000000000"},
      {"-2s", "-2000000000"},
      {"+5s", "5000000000"},
      {"300ms", "300000000"},
      {"1.5\u00b5s", "1500"},
      {"1.5\u03bcs", "1500"},
      {"1.5us", "1500"},
      {"10ns", "10"},
      {"5.s", "5000000000"},
      {".5s", "500000000"},
      {"1.004s", "1004000000"},
      {"100.00100s", "100001000000"},
      {"1h2m3.5s", "3723500000000"},
      {"3h30m", "12600000000000"},
      {"10.5s4m", "250500000000"},
      {"-2m3.4s", "-123400000000"},
      {"1h2m3s4ms5us6ns", "3723004005006"},
      {"0.3333333333333333333h", "1200000000000"},
      {"9007199254740993ns", "9007199254740993"},
      {"9223372036854775807ns", "9223372036854775807"},
      {"9223372036854775.807us", "9223372036854775807"},
      {"-9223372036854775808ns", "-9223372036854775808"},
      {"0.830103483285477580700h", "2988372539827"},
      {"", R"(error: time: invalid duration "")"},
      {"3", R"(error: time: missing unit in duration "3")"},
      {"00", R"(error: time: missing unit in duration "00")"},
      {"1.5", R"(error: time: missing unit in duration "1.5")"},
      {"-", R"(error: time: invalid duration "-")"},
      {"s", R"(error: time: invalid duration "s")"},
      {".", R"(error: time: invalid duration ".")"},
      {"-.", R"(error: time: invalid duration "-.")"},
      {".s", R"(error: time: invalid duration ".s")"},
      {"+.s", R"(error: time: invalid duration "+.s")"},
      {"1d", R"(error: time: unknown unit "d" in duration "1d")"},
      {"2 s", R"(error: time: unknown unit " s" in duration "2 s")"},
      {"1s ", R"(error: time: unknown unit "s " in duration "1s ")"},
      {" 1s", R"(error: time: invalid duration " 1s")"},
      {"1\u00b5x", R"(error: time: unknown unit "\xc2\xb5x" in duration "1\xc2\xb5x")"},
      {"\x85\x85", R"(error: time: invalid duration "\x85\x85")"},
      {"hello \xff"
       "ff world",
       R"(error: time: invalid duration "hello \xffff world")"},
      {"\ufffd", R"(error: time: invalid duration "\xef\xbf\xbd")"},
      {"a\"b", R"(error: time: invalid duration "a\"b")"},
      {"9223372036854775808ns", R"(error: time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775810ns", R"(error: time: invalid duration "9223372036854775810ns")"},
      {"-9223372036854775809ns", R"(error: time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854776us", R"(error: time: invalid duration "9223372036854776us")"},
      {"3000000h", R"(error: time: invalid duration "3000000h")"},
      {"9223372036854775.808us", R"(error: time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(error: time: invalid duration "9223372036854ms775us808ns")"},
      {"99999999999999999999999s", R"(error: time: invalid duration "99999999999999999999999s")"},
  };
  // Duration errors quote bytes outside ASCII one at a time, so U+00B5 appears as \xc2\xb5, and
  // the byte ff followed by the letters ff reads \xffff.
  for (const auto& c : cases) EXPECT_EQ(Show(ParseDuration(c.in)), c.want) << c.in;
}

}  // namespace
}  // namespace vorsel::core
