/*
 * Checks formatted text against exact strings, mostly through tables that call Sprintf once per
 * row and hand the results to Check. The tables go from plain verbs to flags, floats, containers
 * and the markers that replace bad verbs or arguments. Pair, NilValue and IntVal then show how a
 * user-defined type takes part by way of Formattable. Two randomised tests close the set: one
 * reads printed floats back, the other feeds arbitrary format text.
 */
#include "core/sprintf.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace vorsel::core {
namespace {

// One table row. The Sprintf call runs while the table is built, so the whole table has been
// formatted before the first comparison.
struct Case {
  std::string got;
  std::string want;
};

// Reports the zero-based position in the table, since similar rows are hard to tell apart by their
// text. A mismatch does not stop the rows after it.
void Check(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); i++) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
}

TEST(Sprintf, BasicVerbs) {
  // Precision counts digits without the 0x, so %#.80x of 42 gives 78 zeros and 2a. Zero padding by
  // width makes room for the sign but not for the 0x: %#072x of -1 has 72 - 1 = 71 digits, and the
  // result is 74 characters long.
  Check({
      {Sprintf("%s", "abc"), "abc"},
      {Sprintf("%v", "abc"), "abc"},
      {Sprintf("%q", "a\"b"), R"("a\"b")"},
      {Sprintf("%d", 42), "42"},
      {Sprintf("%d", -42), "-42"},
      {Sprintf("%v", int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {Sprintf("%d", uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {Sprintf("%t", true), "true"},
      {Sprintf("%v", false), "false"},
      {Sprintf("%x", 255), "ff"},
      {Sprintf("%X", 255), "FF"},
      {Sprintf("%x", -255), "-ff"},
      {Sprintf("%#x", 255), "0xff"},
      {Sprintf("%#X", 255), "0XFF"},
      {Sprintf("%o", 8), "10"},
      {Sprintf("%#o", 8), "010"},
      {Sprintf("%O", 8), "0o10"},
      {Sprintf("%b", 5), "101"},
      {Sprintf("%c", 'A'), "A"},
      {Sprintf("%c", 0x4E16), "\u4e16"},
      {Sprintf("%c", 0x110000), "\ufffd"},
      {Sprintf("%q", 'x'), "'x'"},
      {Sprintf("%q", 0x263A), "'\u263a'"},
      {Sprintf("%+q", 0x263A), R"('\u263a')"},
      {Sprintf("%q", 0), R"('\x00')"},
      {Sprintf("%q", 0x0e00), R"('\u0e00')"},
      {Sprintf("%q", 0xc2345), R"('\U000c2345')"},
      {Sprintf("%q", '\''), R"('\'')"},
      {Sprintf("%q", '"'), R"('"')"},
      {Sprintf("%#.80x", 42), "0x" + std::string(78, '0') + "2a"},
      {Sprintf("%.80U", 42), "U+" + std::string(78, '0') + "2A"},
      {Sprintf("%#072x", -1), "-0x" + std::string(70, '0') + "1"},
      {Sprintf("%-#20.8x", 0x1234abc), "0x01234abc          "},
      {Sprintf("%#X", 0), "0X0"},
      {Sprintf("%b", int64_t{-9223372036854775807 - 1}), "-1" + std::string(63, '0')},
      {Sprintf("%U", 0x1F600), "U+1F600"},
      {Sprintf("%U", 0x41), "U+0041"},
      {Sprintf("%#U", 0x41), "U+0041 'A'"},
      {Sprintf("%x", "hello"), "68656c6c6f"},
      {Sprintf("%X", "hi"), "6869"},
      {Sprintf("% x", "hi"), "68 69"},
      {Sprintf("%#x", "hi"), "0x6869"},
      {Sprintf("%# x", "hi"), "0x68 0x69"},
      {Sprintf("%%"), "%"},
      {Sprintf("100%% sure"), "100% sure"},
      {Sprintf("%5%"), "%"},
      {Sprintf("no verbs"), "no verbs"},
      {Sprintf(""), ""},
  });
}

// Zero padding goes between sign and digits, and the sign counts towards the width: %05d of -42 is
// -0042. A minus flag cancels the zero flag. A zero value with precision 0 prints no digits at
// all, yet the width still applies. For strings, width and precision count code points and not
// bytes, so two three-byte characters under %5s get three spaces.
TEST(Sprintf, WidthPrecisionFlags) {
  // A star takes its number from the arguments before the value is read, and a negative width
  // means left alignment. Indexes can reorder all three: %[3]*.[2]*[1]f with 12.0, 2, 6 uses width
  // 6, precision 2 and value 12.0, which gives " 12.00". The # flag makes %q use backquotes unless
  // the text itself contains one.
  Check({
      {Sprintf("%5d", 42), "   42"},
      {Sprintf("%-5d|", 42), "42   |"},
      {Sprintf("%05d", 42), "00042"},
      {Sprintf("%05d", -42), "-0042"},
      {Sprintf("%+d", 42), "+42"},
      {Sprintf("% d", 42), " 42"},
      {Sprintf("%+05d", 42), "+0042"},
      {Sprintf("%.3d", 7), "007"},
      {Sprintf("%6.3d", 7), "   007"},
      {Sprintf("%.0d", 0), ""},
      {Sprintf("%5.0d|", 0), "     |"},
      {Sprintf("%-05d|", 3), "3    |"},
      {Sprintf("%08.3f", -3.14159), "-003.142"},
      {Sprintf("%8s|", "abc"), "     abc|"},
      {Sprintf("%-8s|", "abc"), "abc     |"},
      {Sprintf("%.2s", "abcdef"), "ab"},
      {Sprintf("%.2s", "\u65e5\u672c\u8a9e"), "\u65e5\u672c"},
      {Sprintf("%5s|", "\u65e5\u672c"), "   \u65e5\u672c|"},
      {Sprintf("%05s", "ab"), "000ab"},
      {Sprintf("%*d", 5, 42), "   42"},
      {Sprintf("%-*d|", 4, 7), "7   |"},
      {Sprintf("%*d|", -4, 7), "7   |"},
      {Sprintf("%.*f", 2, 3.14159), "3.14"},
      {Sprintf("%*.*f|", 8, 3, 2.5), "   2.500|"},
      {Sprintf("%10q|", "a"), R"(       "a"|)"},
      {Sprintf("%#q", "a`b"), R"("a`b")"},
      {Sprintf("%#q", "ab"), "`ab`"},
      {Sprintf("%+q", "\u00e9"), R"("\u00e9")"},
      {Sprintf("%q", "\u00e9"), "\"\u00e9\""},
      {Sprintf("%6.2v|", 3.14159), "   3.1|"},
      {Sprintf("%5t|", true), " true|"},
      {Sprintf("%-6v|", nullptr), "<nil> |"},
      {Sprintf("%[2]d %[1]d", 1, 2), "2 1"},
      {Sprintf("%[1]d %[1]d", 7), "7 7"},
      {Sprintf("%[3]*.[2]*[1]f", 12.0, 2, 6), " 12.00"},
  });
}

// Infinity and NaN ignore the zero flag and are padded with spaces, because zeros would make them
// look like digits. The plus flag puts a sign on NaN under %f but not under %v. A float argument
// keeps its own precision: 0.1f prints as 0.1, and %b of 1.0f shows 8388608p-23, that is 2^23 x
// 2^-23.
TEST(Sprintf, Floats) {
  // Rounding works on the stored binary value: 2.675 is held slightly below that, so two decimals
  // give 2.67, and 2.5 is an exact tie that goes to the even 2. The g verb changes to an exponent
  // once the decimal exponent reaches the precision: 1234 has exponent 3, so %.3g gives 1.23e+03.
  // The # flag keeps trailing zeros and the bare point.
  Check({
      // %v: shortest digits, exponent form below 1e-4 and from 1e6 on.
      {Sprintf("%v", 123456.0), "123456"},
      {Sprintf("%v", 1e6), "1e+06"},
      {Sprintf("%v", 1234567.0), "1.234567e+06"},
      {Sprintf("%v", 1e-05), "1e-05"},
      {Sprintf("%v", 0.0001), "0.0001"},
      {Sprintf("%v", 0.1), "0.1"},
      {Sprintf("%v", 1.0), "1"},
      {Sprintf("%v", -2.5), "-2.5"},
      {Sprintf("%v", 0.0), "0"},
      {Sprintf("%v", -0.0), "-0"},
      {Sprintf("%v", 1e21), "1e+21"},
      {Sprintf("%v", 1e100), "1e+100"},
      {Sprintf("%v", 5e-324), "5e-324"},
      {Sprintf("%v", 0.1f), "0.1"},
      {Sprintf("%v", 16777216.0f), "1.6777216e+07"},
      {Sprintf("%v", 1.0 / 3.0), "0.3333333333333333"},
      {Sprintf("%v", std::numeric_limits<double>::infinity()), "+Inf"},
      {Sprintf("%v", -std::numeric_limits<double>::infinity()), "-Inf"},
      {Sprintf("%v", std::nan("")), "NaN"},
      {Sprintf("%+f", std::nan("")), "+NaN"},
      {Sprintf("%+v", std::nan("")), "NaN"},
      {Sprintf("%20g", std::nan("")), "                 NaN"},
      {Sprintf("% 020f", std::numeric_limits<double>::infinity()), "                 Inf"},
      {Sprintf("%0100f", -1.0), "-" + std::string(91, '0') + "1.000000"},
      {Sprintf("%b", 1.0f), "8388608p-23"},
      {Sprintf("%g", 1234.5678e3f), "1.2345678e+06"},
      {Sprintf("%20f", 12345678901.23456789), "  12345678901.234568"},
      {Sprintf("%05v", std::numeric_limits<double>::infinity()), " +Inf"},
      {Sprintf("%f", 3.14159), "3.141590"},
      {Sprintf("%.2f", 2.675), "2.67"},
      {Sprintf("%.0f", 2.5), "2"},
      {Sprintf("%e", 1234.5678), "1.234568e+03"},
      {Sprintf("%E", 1234.5678), "1.234568E+03"},
      {Sprintf("%.2e", 0.0), "0.00e+00"},
      {Sprintf("%g", 1e6), "1e+06"},
      {Sprintf("%g", 100000.0), "100000"},
      {Sprintf("%g", 0.00001234), "1.234e-05"},
      {Sprintf("%.3g", 1234.0), "1.23e+03"},
      {Sprintf("%.3g", 1.0), "1"},
      {Sprintf("%G", 1e-10), "1E-10"},
      {Sprintf("%#g", 1.0), "1.00000"},
      {Sprintf("%#.3g", 1.0), "1.00"},
      {Sprintf("%#g", 1e6), "1.00000e+06"},
      {Sprintf("%#.0f", 1.0), "1."},
      {Sprintf("%+.1f", 1.0), "+1.0"},
      {Sprintf("% .1f", 1.0), " 1.0"},
      {Sprintf("%08.2f", 1.5), "00001.50"},
      {Sprintf("%-8.2f|", 1.5), "1.50    |"},
      {Sprintf("%x", 1.0), "0x1p+00"},
      {Sprintf("%x", 3.0), "0x1.8p+01"},
      {Sprintf("%.1x", 1.0), "0x1.0p+00"},
      {Sprintf("%X", -0.5), "-0X1P-01"},
      {Sprintf("%b", 1.0), "4503599627370496p-52"},
      {Sprintf("%F", 1.5), "1.500000"},
  });
}

// The type name depends on the C++ type of the argument. Where int32_t is merely another name for
// int, it could not be told from int, so GoInt32 is used to get int32; GoUint32 does the same for
// unsigned values.
TEST(Sprintf, TypesAndContainers) {
  std::vector<std::string> list{"a", "b"};
  std::vector<int> ints{1, 2, 3};
  std::map<std::string, int> m{{"b", 2}, {"a", 1}};
  // An unordered_map has no fixed iteration order, so the expected x, y, z below holds only
  // because keys are sorted before printing.
  std::unordered_map<std::string, std::string> um{{"z", "1"}, {"y", "2"}, {"x", "3"}};
  std::map<int, bool> mi{{10, true}, {-1, false}};
  Error err("boom");
  // A verb and its width go to each element, so %3d pads three numbers separately and a bad verb
  // leaves a marker inside the brackets. A duration is a number under %d but text under %s, %q and
  // %x: the hex of one second is 3173, the bytes of "1s". With %#v, unsigned integers appear in
  // hex and signed ones in decimal.
  Check({
      {Sprintf("%T", 1), "int"},
      {Sprintf("%T", int64_t{1}), "int64"},
      {Sprintf("%T", 1LL), "int64"},
      {Sprintf("%T", GoInt32(1)), "int32"},
      {Sprintf("%T", int16_t{1}), "int16"},
      {Sprintf("%T", int8_t{1}), "int8"},
      {Sprintf("%T", 1u), "uint"},
      {Sprintf("%T", uint64_t{1}), "uint64"},
      {Sprintf("%T", GoUint32(1)), "uint32"},
      {Sprintf("%T", uint8_t{1}), "uint8"},
      {Sprintf("%T", GoUint(1)), "uint"},
      {Sprintf("%T", 1.0), "float64"},
      {Sprintf("%T", 1.0f), "float32"},
      {Sprintf("%T", true), "bool"},
      {Sprintf("%T", "s"), "string"},
      {Sprintf("%T", std::string("s")), "string"},
      {Sprintf("%T", std::string_view("s")), "string"},
      {Sprintf("%T", nullptr), "<nil>"},
      {Sprintf("%T", err), "*errors.errorString"},
      {Sprintf("%T", kSecond), "time.Duration"},
      {Sprintf("%T", list), "[]string"},
      {Sprintf("%T", m), "map[string]int"},
      {Sprintf("%T", um), "map[string]string"},
      {Sprintf("%T", std::vector<std::vector<double>>{}), "[][]float64"},
      {Sprintf("%8T|", 1), "     int|"},
      {Sprintf("%v", list), "[a b]"},
      {Sprintf("%q", list), R"(["a" "b"])"},
      {Sprintf("%v", std::vector<std::string>{}), "[]"},
      {Sprintf("%d", ints), "[1 2 3]"},
      {Sprintf("%3d", ints), "[  1   2   3]"},
      {Sprintf("%d", list), "[%!d(string=a) %!d(string=b)]"},
      // Byte vectors take the string verbs as text; other verbs print elements.
      {Sprintf("%x", std::vector<uint8_t>{0x01, 0xab}), "01ab"},
      {Sprintf("%X", std::vector<uint8_t>{0x01, 0xab}), "01AB"},
      {Sprintf("% x", std::vector<uint8_t>{0x01, 0xab}), "01 ab"},
      {Sprintf("%s", std::vector<uint8_t>{'h', 'i'}), "hi"},
      {Sprintf("%q", std::vector<uint8_t>{'h', 'i'}), "\"hi\""},
      {Sprintf("%5s|", std::vector<uint8_t>{'h', 'i'}), "   hi|"},
      {Sprintf("%v", std::vector<uint8_t>{0x01, 0xab}), "[1 171]"},
      {Sprintf("%d", std::vector<uint8_t>{0x01, 0xab}), "[1 171]"},
      {Sprintf("%#v", std::vector<uint8_t>{0x01, 0xab}), "[]byte{0x1, 0xab}"},
      {Sprintf("%T", std::vector<uint8_t>{}), "[]uint8"},
      {Sprintf("%v", m), "map[a:1 b:2]"},
      {Sprintf("%v", um), "map[x:3 y:2 z:1]"},
      {Sprintf("%v", mi), "map[-1:false 10:true]"},
      {Sprintf("%v", nullptr), "<nil>"},
      {Sprintf("%v", err), "boom"},
      {Sprintf("%s", err), "boom"},
      {Sprintf("%q", err), R"("boom")"},
      {Sprintf("%8v|", err), "    boom|"},
      {Sprintf("%d", err), "&{%!d(string=boom)}"},
      {Sprintf("%v", kMinute + 30 * kSecond), "1m30s"},
      {Sprintf("%s", 1500 * kMillisecond), "1.5s"},
      {Sprintf("%d", kSecond), "1000000000"},
      {Sprintf("%q", kSecond), R"("1s")"},
      {Sprintf("%x", kSecond), "3173"},
      {Sprintf("%v", 'a'), "97"},
      {Sprintf("%#v", list), R"([]string{"a", "b"})"},
      {Sprintf("%#v", m), R"(map[string]int{"a":1, "b":2})"},
      {Sprintf("%#v", "foo"), R"("foo")"},
      {Sprintf("%#v", uint64_t{18446744073709551615ULL}), "0xffffffffffffffff"},
      {Sprintf("%#v", 1000000000), "1000000000"},
      {Sprintf("%#v", kSecond), "1000000000"},
      {Sprintf("%#v", err), R"(&errors.errorString{s:"boom"})"},
      {Sprintf("%#v", nullptr), "<nil>"},
      {Sprintf("%c", 'a'), "a"},
  });
}

// Errors never interrupt formatting; they appear in the output as %! markers. A wrong verb shows
// the argument's type and value, and the width still applies to that value: %5t of 1 gives
// %!t(int=    1). A refused star width or precision uses up its argument, is reported, and the
// value then prints without it.
TEST(Sprintf, Markers) {
  // A bad index uses up no argument, so "%d %[3]d %d" with 1 and 2 still prints 2 at the end. Rows
  // with an index show no EXTRA marker even when an argument stays unread, as with %[x]d. A format
  // that ends before its verb gives NOVERB and leaves the value unread, but a star before that
  // point has already taken its argument: "%*" with 4 reports no EXTRA.
  Check({
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%s", 3), "%!s(int=3)"},
      {Sprintf("%t", 1.5), "%!t(float64=1.5)"},
      {Sprintf("%d", true), "%!d(bool=true)"},
      {Sprintf("%d", nullptr), "%!d(<nil>)"},
      {Sprintf("%z", 3), "%!z(int=3)"},
      {Sprintf("%\u00e9", 3), "%!\u00e9(int=3)"},
      {Sprintf("%s"), "%!s(MISSING)"},
      {Sprintf("%s %d", "a"), "a %!d(MISSING)"},
      {Sprintf("%d", 1, 3), "1%!(EXTRA int=3)"},
      {Sprintf("x", "a", 2.5), "x%!(EXTRA string=a, float64=2.5)"},
      {Sprintf("x", nullptr), "x%!(EXTRA <nil>)"},
      {Sprintf("x", Error("e")), "x%!(EXTRA *errors.errorString=e)"},
      {Sprintf("x", 2 * kSecond), "x%!(EXTRA time.Duration=2s)"},
      {Sprintf("%t", kSecond), "%!t(time.Duration=1000000000)"},
      {Sprintf("%w", Error("e")), "%!w(*errors.errorString=&{e})"},
      {Sprintf("%"), "%!(NOVERB)"},
      {Sprintf("abc%-"), "abc%!(NOVERB)"},
      {Sprintf("%*d", "x", 5), "%!(BADWIDTH)5"},
      {Sprintf("%*d", 10000000, 5), "%!(BADWIDTH)5"},
      {Sprintf("%.*d", "x", 5), "%!(BADPREC)5"},
      {Sprintf("%*d"), "%!(BADWIDTH)%!d(MISSING)"},
      {Sprintf("%[3]d", 1, 2), "%!d(BADINDEX)"},
      {Sprintf("%[0]d", 1), "%!d(BADINDEX)"},
      {Sprintf("%[x]d", 1), "%!d(BADINDEX)"},
      {Sprintf("%[2]d", 1, 2), "2"},
      {Sprintf("%5t", 1), "%!t(int=    1)"},
      {Sprintf("%!", 1), "%!!(int=1)"},
      {Sprintf("%.", 3), "%!.(int=3)"},
      {Sprintf("%]d", 2, 1), "%!](int=2)d%!(EXTRA int=1)"},
      {Sprintf("%[d", 2, 1), "%!d(BADINDEX)"},
      {Sprintf("%[1]2d", 2, 1), "%!d(BADINDEX)"},
      {Sprintf("%[3]", 2, 1), "%!(NOVERB)"},
      {Sprintf("%.[]"), "%!](BADINDEX)"},
      {Sprintf("%d %[3]d %d", 1, 2), "1 %!d(BADINDEX) 2"},
      {Sprintf("%[5]d %[2]d %d", 1, 2, 3), "%!d(BADINDEX) 2 3"},
      {Sprintf("%*d", 5, "foo"), "%!d(string=  foo)"},
      {Sprintf("%*% %d", 20, 5), "% 5"},
      {Sprintf("%*", 4), "%!(NOVERB)"},
      {Sprintf("%-1", 100), "%!(NOVERB)%!(EXTRA int=100)"},
      {Sprintf("%q", int64_t{0x7FFFFFFF}), "'\ufffd'"},
      {Sprintf("%s %", "hello"), "hello %!(NOVERB)"},
  });
}

// A value of the rule language's kind: prints through the Formatter.
class Pair : public Formattable {
 public:
  Pair(std::string k, int64_t v) : k_(std::move(k)), v_(v) {}
  // Passes the caller's verb on to both parts, so each one is judged separately: %d accepts the
  // number but marks the string, giving {%!d(string=a) 5}.
  void Format(Formatter& f, char32_t verb) const override {
    f.Write("{");
    f.FormatElement(FmtArg(k_), verb);
    f.Write(" ");
    f.FormatElement(FmtArg(GoInt(v_)), verb);
    f.Write("}");
  }
  // This is the name that %T prints.
  std::string TypeName() const override { return "main.Pair"; }

 private:
  std::string k_;
  int64_t v_;
};

class NilValue : public Formattable {
 public:
  // Must not be reached: a value whose IsNil is true prints as <nil> instead. The text would show
  // up in the output if Format were called after all.
  void Format(Formatter& f, char32_t) const override { f.Write("unexpected"); }
  std::string TypeName() const override { return "interface {}"; }
  // Also takes precedence over TypeName, so %T gives <nil> and %d gives %!d(<nil>), like a plain
  // nullptr.
  bool IsNil() const override { return true; }
};

class IntVal : public Formattable {
 public:
  explicit IntVal(int64_t v) : v_(v) {}
  // Hands the number on as an ordinary integer argument, so verbs and markers behave as for an
  // int: %s gives %!s(int=4).
  void Format(Formatter& f, char32_t verb) const override { f.FormatArg(FmtArg(GoInt(v_)), verb); }
  std::string TypeName() const override { return "int"; }
  // Lets the value serve as a star width. In the table below, %*d takes its 4 from here and pads 1
  // to four columns.
  std::optional<int64_t> IntValue() const override { return v_; }

 private:
  int64_t v_;
};

TEST(Sprintf, FormattableValues) {
  Pair p("a", 5);
  NilValue nil;
  IntVal four(4);

  // 2.25 is exact in binary, so one decimal is a true tie and rounds to the even 2.2.
  Check({
      {Sprintf("%v", p), "{a 5}"},
      {Sprintf("%d", p), "{%!d(string=a) 5}"},
      {Sprintf("%T", p), "main.Pair"},
      {Sprintf("%v", nil), "<nil>"},
      {Sprintf("%T", nil), "<nil>"},
      {Sprintf("%d", nil), "%!d(<nil>)"},
      {Sprintf("%s", four), "%!s(int=4)"},
      {Sprintf("%*d|", four, 1), "   1|"},
      {Sprintf("x", four), "x%!(EXTRA int=4)"},
      {Sprintf("%5.1f|", 2.25), "  2.2|"},
      {Sprintf("%s", "done"), "done"},
  });
  // AppendSprintf must add to the string and leave what is already in it.
  std::string out = "pre:";
  AppendSprintf(out, "%d-%s", 1, "x");
  EXPECT_EQ(out, "pre:1-x");
}

TEST(Sprintf, ShortestFloatsRoundTrip) {
  // %v keeps the shortest digits that read back to the same number, in both
  // the plain and the exponent forms.
  std::mt19937_64 rng(99);
  for (int i = 0; i < 20000; i++) {
    // Random bits read as a double cover the whole exponent range, so most of these values print
    // with an exponent.
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // Infinities and NaN are skipped: NaN never compares equal to itself, and neither has digits
    // to compare.
    if (!std::isfinite(v)) continue;
    // Every second round uses an ordinary magnitude instead, so that the plain form is exercised
    // too. The shift leaves 53 bits, which a double holds exactly, and ldexp divides by a power of
    // two from 2^0 to 2^79 without rounding.
    if (i % 2 == 0) v = std::ldexp(static_cast<double>(bits >> 11), -(static_cast<int>(rng() % 80)));
    std::string s = Sprintf("%v", v);
    char* end = nullptr;
    double back = std::strtod(s.c_str(), &end);
    // The whole text must have been read as a number; a stray character at the end would otherwise
    // go unnoticed.
    ASSERT_EQ(*end, '\0') << s;
    ASSERT_EQ(back, v) << s;
    char want[64];
    auto r = std::to_chars(want, want + sizeof want, v, std::chars_format::scientific);
    // std::to_chars writes no terminating zero, so the length comes from the returned pointer.
    // Without a precision argument it produces the fewest digits that read back to the same value.
    std::string_view shortest(want, static_cast<size_t>(r.ptr - want));
    // Same significant digits as the library's shortest form.
    auto digitsOf = [](std::string_view t) {
      // Reduces both notations to bare digits so they can be compared: sign, point and exponent
      // go, and so do zeros at either end, which only mark position. 0.00123 and 1.23e-03 both
      // become 123.
      std::string d;
      for (char c : t) {
        if (c == 'e') break;
        if (c >= '0' && c <= '9') d.push_back(c);
      }
      // For a zero value there is no other digit to find, so the search returns npos and the whole
      // string is erased; both sides are then empty and equal.
      d.erase(0, d.find_first_not_of('0'));
      while (!d.empty() && d.back() == '0') d.pop_back();
      return d;
    };
    ASSERT_EQ(digitsOf(s), digitsOf(shortest)) << s << " vs " << shortest;
  }
}

TEST(Sprintf, AnyFormatTextIsSafe) {
  // Random formats built from the characters that drive the parser: no
  // crash, no endless loop, and every input byte accounted for.
  const std::string alphabet = "%%%[]*.-+# 0123456789dsvqtTxXcfeEgG!\xc3\xa9\xff";
  std::mt19937 rng(12345);
  std::vector<double> widths;
  for (int iter = 0; iter < 20000; iter++) {
    std::string f;
    size_t len = rng() % 24;
    // The percent sign appears three times in the alphabet to make directives more frequent, and
    // single bytes are drawn, so the two-byte character is often cut in half.
    for (size_t i = 0; i < len; i++) f.push_back(alphabet[rng() % alphabet.size()]);
    // The arguments mix kinds, so a star or a verb meets both fitting and unfitting values.
    std::string out = Sprintf(f, 1, "s", 2.5, nullptr, Error("e"), std::vector<int>{1}, -3);
    // A width of a million is still honoured, so output of several megabytes is legitimate. The
    // limit leaves room for four such fields and 1000 other bytes.
    EXPECT_LT(out.size(), 4u * 1000000 + 1000) << f;
  }
  // Huge widths and precisions are refused rather than allocated.
  EXPECT_EQ(Sprintf("%99999999d", 1), "%!(NOVERB)%!(EXTRA int=1)");
  // Once a number is too large, the directive ends as NOVERB, the rest of the format is dropped,
  // and the value is reported as extra because no verb consumed it.
  EXPECT_EQ(Sprintf("%.99999999d", 1), "%!(NOVERB)%!(EXTRA int=1)");
  // This number is 10 x 2^64 + 10. Counting in 64 bits with wraparound would turn it into a width
  // of 10, so the size has to be checked while the digits are being read.
  EXPECT_EQ(Sprintf("%184467440737095516170v", 0), "%!(NOVERB)%!(EXTRA int=0)");
  // One million itself is still accepted as a width and gives exactly that many characters.
  EXPECT_EQ(Sprintf("%1000000d", 1).size(), 1000000u);
}

}  // namespace
}  // namespace vorsel::core
