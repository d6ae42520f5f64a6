// Quoting, UTF-8, case mapping and white space.
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/quote.h"
#include "core/utf8.h"

namespace vorsel::core {
namespace {

// Each input goes through both functions: Quote keeps printable runes as they are, while
// QuoteToASCII also escapes everything outside ASCII. Bytes that are not valid UTF-8 come out as
// \x escapes one by one, so the original bytes stay readable in the result.
TEST(Quote, Escapes) {
  struct {
    std::string in, quoted, ascii;
  } cases[] = {
      {"", R"("")", R"("")"},
      {"abc", R"("abc")", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")", R"("\a\b\f\r\n\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")", R"("\x00\x01\x1f\x7f")"},
      {"abc\xff"
       "def",
       R"("abc\xffdef")", R"("abc\xffdef")"},
      {"\xc3", R"("\xc3")", R"("\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")", R"("\xed\xa0\x80")"},  // a surrogate is invalid
      {"\u263a", "\"\u263a\"", R"("\u263a")"},
      {"\u00e9t\u00e9", "\"\u00e9t\u00e9\"", R"("\u00e9t\u00e9")"},
      {"\U0010ffff", R"("\U0010ffff")", R"("\U0010ffff")"},
      {"\u00a0", R"("\u00a0")", R"("\u00a0")"},  // no-break space is not printable
      {"\u200b", R"("\u200b")", R"("\u200b")"},
      {"\ufeff", R"("\ufeff")", R"("\ufeff")"},
      {"\U0001F600", "\"\U0001F600\"", R"("\U0001f600")"},
      {"\ufffd", "\"\ufffd\"", R"("\ufffd")"},
      {"'", R"("'")", R"("'")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.quoted) << c.quoted;
    EXPECT_EQ(QuoteToASCII(c.in), c.ascii) << c.ascii;
  }
}

TEST(Quote, RunesAndBackquote) {
  EXPECT_EQ(QuoteRune('a'), "'a'");
  // Only the delimiter in use is escaped: the single quote here, but not the double quote in the
  // next check.
  EXPECT_EQ(QuoteRune('\''), R"('\'')");
  EXPECT_EQ(QuoteRune('"'), R"('"')");
  EXPECT_EQ(QuoteRune(0x263a), "'\u263a'");
  EXPECT_EQ(QuoteRuneToASCII(0x263a), R"('\u263a')");
  // Surrogates and values above 0x10FFFF are no valid runes, so U+FFFD is quoted in their place.
  EXPECT_EQ(QuoteRune(0xD800), "'\ufffd'");
  EXPECT_EQ(QuoteRune(0x110000), "'\ufffd'");
  // A tab is the one control character accepted here; a backquote, a newline, DEL, an invalid byte
  // and U+FEFF each rule the form out.
  EXPECT_TRUE(CanBackquote("abc\tdef"));
  EXPECT_TRUE(CanBackquote("\u263a"));
  EXPECT_FALSE(CanBackquote("a`b"));
  EXPECT_FALSE(CanBackquote("a\nb"));
  EXPECT_FALSE(CanBackquote("\x7f"));
  EXPECT_FALSE(CanBackquote("\xff"));
  EXPECT_FALSE(CanBackquote("\ufeff"));
}

// Width tells apart results that share the rune kRuneError: 0 for empty input, 1 for an invalid
// sequence. A loop that steps by width therefore moves one byte past bad input and tries again,
// and stops only at the end. A properly encoded U+FFFD reports its real width of 3.
TEST(Utf8, Decode) {
  struct {
    std::string in;
    char32_t rune;
    size_t width;
  } cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {"\u00e9x", 0xe9, 2},
      {"\u20ac", 0x20ac, 3},
      {"\U0001F600", 0x1F600, 4},
      {"\U0010FFFF", 0x10FFFF, 4},
      {"\ufffd", 0xfffd, 3},
      {"\x80", kRuneError, 1},              // lone continuation
      {"\xc0\x80", kRuneError, 1},          // overlong NUL
      {"\xc1\xbf", kRuneError, 1},          // overlong
      {"\xe0\x80\xaf", kRuneError, 1},      // overlong
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xf5\x80\x80\x80", kRuneError, 1},
      {"\xe2\x82", kRuneError, 1},  // truncated
      {"\xe2\x82x", kRuneError, 1},
      {"\xff", kRuneError, 1},
  };
  for (const auto& c : cases) {
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << Quote(c.in);
    EXPECT_EQ(d.width, c.width) << Quote(c.in);
  }
  EXPECT_EQ(DecodeLastRune("ab\u20ac").rune, 0x20acu);
  EXPECT_EQ(DecodeLastRune("ab\u20ac").width, 3u);
  // The continuation byte does not belong to the 'a' before it, so it counts alone as one invalid
  // byte.
  EXPECT_EQ(DecodeLastRune("a\x82").width, 1u);
  EXPECT_EQ(DecodeLastRune("\xe2\x82").rune, kRuneError);
}

TEST(Utf8, ValidityEncodingCount) {
  EXPECT_TRUE(ValidString(""));
  EXPECT_TRUE(ValidString("h\u00e9llo \U0001F600"));
  EXPECT_FALSE(ValidString("h\xffllo"));
  // These bytes would encode the surrogate U+DFFF, which UTF-8 does not allow.
  EXPECT_FALSE(ValidString("\xed\xbf\xbf"));
  EXPECT_FALSE(ValidString("\xe2\x82"));
  EXPECT_EQ(EncodeRune('a'), "a");
  EXPECT_EQ(EncodeRune(0xe9), "\u00e9");
  EXPECT_EQ(EncodeRune(0x1F600), "\U0001F600");
  EXPECT_EQ(EncodeRune(0xD800), "\ufffd");
  EXPECT_EQ(EncodeRune(0x110000), "\ufffd");
  // Runes of 1 and 2 bytes, one invalid byte counted as a rune, and a rune of 4 bytes: 8 bytes, 4
  // runes.
  EXPECT_EQ(RuneCount("a\u00e9\xff\U0001F600"), 4u);
  EXPECT_EQ(RuneLen(0x1F600), 4u);
}

// Mapping goes rune by rune without regard to neighbours or language. The byte length may still
// change: U+212A takes 3 bytes and lowers to the single byte 'k'. Invalid bytes pass through
// unchanged and do not stop the letters around them from being mapped.
TEST(Utf8, CaseMapping) {
  struct {
    std::string in, lower, upper;
  } cases[] = {
      {"Hello, World", "hello, world", "HELLO, WORLD"},
      {"\u03a3\u03b1\u03c2", "\u03c3\u03b1\u03c2", "\u03a3\u0391\u03a3"},  // Σας: no final-sigma context
      {"\u0130stanbul", "istanbul", "\u0130STANBUL"},                      // İ lowers to plain i
      {"\u0131", "\u0131", "I"},                                           // dotless ı uppers to I
      {"\u1e9e", "\u00df", "\u1e9e"},                                      // capital sharp s
      {"stra\u00dfe", "stra\u00dfe", "STRA\u00dfE"},                       // ß has no simple upper form
      {"\u00c9COLE \u00e9cole", "\u00e9cole \u00e9cole", "\u00c9COLE \u00c9COLE"},
      {"\u0414\u043e\u043c", "\u0434\u043e\u043c", "\u0414\u041e\u041c"},
      {"\u01c5", "\u01c6", "\u01c4"},                    // title-case digraph
      {"\u212a", "k", "\u212a"},                         // Kelvin sign
      {"\uff21\uff41", "\uff41\uff41", "\uff21\uff21"},  // full-width letters
      {"\U00010400\U00010428", "\U00010428\U00010428", "\U00010400\U00010400"},
      {"A\xff"
       "B\xc3",
       "a\xff"
       "b\xc3",
       "A\xff"
       "B\xc3"},  // invalid bytes kept
      {"\xed\xa0\x80Z", "\xed\xa0\x80z", "\xed\xa0\x80Z"},
      {"123 !?", "123 !?", "123 !?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.lower) << Quote(c.in);
    EXPECT_EQ(ToUpper(c.in), c.upper) << Quote(c.in);
    // The fixed-buffer form writes the same bytes into a buffer of exactly their size and fails one byte short.
    std::string buf(c.upper.size(), '*');
    EXPECT_EQ(ToUpperInto(buf, c.in), c.upper.size()) << Quote(c.in);
    EXPECT_EQ(buf, c.upper) << Quote(c.in);
    // No case has an empty upper form, so size() - 1 cannot wrap around. One byte too few must
    // give nullopt, not a shortened text.
    EXPECT_EQ(ToUpperInto(std::span(buf).first(buf.size() - 1), c.in), std::nullopt) << Quote(c.in);
  }
  // Empty input needs no room, so an empty buffer is a success with 0 bytes written, distinct from
  // nullopt.
  EXPECT_EQ(ToUpperInto({}, ""), 0u);
  std::string wide(8, '*');
  // The input is 4 bytes, two for each letter, and the result is 2. The return value is the length
  // written, and the six bytes after it keep their '*'.
  EXPECT_EQ(ToUpperInto(wide, "\u0131\u017f"), 2u);  // dotless i and long s upper to ASCII, shrinking
  EXPECT_EQ(wide, "IS******");
  EXPECT_EQ(ToLowerRune(0x130), U'i');
  // The upper form would be the two letters SS, which a function returning one rune cannot give,
  // so the rune comes back unchanged.
  EXPECT_EQ(ToUpperRune(0xdf), 0xdfu);
}

TEST(Utf8, WhiteSpace) {
  for (char32_t r :
       {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', char32_t{0x85}, char32_t{0xa0}, char32_t{0x1680}, char32_t{0x2000},
        char32_t{0x200a}, char32_t{0x2028}, char32_t{0x2029}, char32_t{0x202f}, char32_t{0x205f}, char32_t{0x3000}}) {
    // The cast prints the code point as a hex number; a char32_t cannot be streamed to a narrow
    // stream in C++20.
    EXPECT_TRUE(IsSpace(r)) << std::hex << static_cast<uint32_t>(r);
  }
  // Near misses: a control character just below the space, zero-width characters that look like
  // spacing, and values that are not valid runes at all.
  for (char32_t r : {U'a', U'0', char32_t{0}, char32_t{0x1c}, char32_t{0x200b}, char32_t{0x180e}, char32_t{0xfeff},
                     char32_t{0xD800}, char32_t{0x110000}}) {
    EXPECT_FALSE(IsSpace(r)) << std::hex << static_cast<uint32_t>(r);
  }
  struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  \t\n", ""},
      {" a b ", "a b"},
      {"\u3000\u00a0x\u2029\u0085", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},
      {"\xff x \xff", "\xff x \xff"},
      {" \xff ", "\xff"},
      {"x", "x"},
  };
  // Trimming removes whole runes, not bytes: in the U+3000 case, 5 bytes go from each side of the
  // x. An invalid byte is not white space, so it ends the trimming and is kept, along with any
  // spaces on its inner side.
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
  EXPECT_EQ(TrimLeftSpace("  a "), "a ");
  EXPECT_EQ(TrimRightSpace("  a "), "  a");
}

}  // namespace
}  // namespace vorsel::core
