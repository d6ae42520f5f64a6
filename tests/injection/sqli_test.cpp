/*
 * Tests SQL detection layer by layer: lookup tables, byte-span helpers, tokenizer, folding, and
 * the verdict with its fingerprint. Text is cut into typed tokens, folding drops or merges them
 * down to a few, and the one-letter type codes of what remains form the fingerprint, which has to
 * be in a table and pass some exceptions to count as a match. SqliState holds the tokens, flags
 * and counters of a run, and Reset comes before tokenizing or folding by hand. TokenizeAll and
 * FoldAll turn tokens into strings, so the case tables can list them as text.
 */
#include "injection/sqli.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/utf8.h"
#include "injection/sqli_tables.h"
#include "injection/strspn.h"

namespace vorsel::injection {
namespace {

using TokenList = std::vector<std::string>;

// Every token of the input, as "code text".
TokenList TokenizeAll(std::string_view s, int flags = flagQuoteNone | flagSQLAnsi, bool* reparse = nullptr) {
  SqliState st;
  st.Reset(s, flags);
  TokenList out;
  // Tokenize fills the slot that Current points to, so it must be set first. One slot serves for
  // the whole input, which is why each token is turned into a string before the next call.
  st.Current = &st.Tokens[0];
  while (st.Tokenize()) out.push_back(st.Current->String());
  // Read after the loop, because the flag is raised while tokens are read, for example at a '#'.
  if (reparse != nullptr) *reparse = st.ReparseAsMySQL;
  return out;
}

// The folded tokens, as "code text".
TokenList FoldAll(std::string_view s, int flags = flagQuoteNone | flagSQLAnsi) {
  SqliState st;
  st.Reset(s, flags);
  int n = st.Fold();
  TokenList out;
  // Only the first n slots belong to the result; Reset does not clear the others.
  for (int i = 0; i < n; ++i) out.push_back(st.Tokens[i].String());
  return out;
}

// ---------------------------------------------------------------------------------------------------------------

TEST(SqliTablesTest, Counts) {
  EXPECT_EQ(std::size(sqli_tables::kCharMap), 256u);
  EXPECT_EQ(KeywordCount(), 1012u);
  EXPECT_EQ(SqlFingerprints().size(), 938u);
  EXPECT_EQ(LowqFingerprints().size(), 7u);
  EXPECT_EQ(std::size(sqli_tables::kSpecialForms), 22u);
  EXPECT_EQ(std::size(sqli_tables::kSpecialFunctions), 11u);
  EXPECT_EQ(std::size(kTokenTypes), 30u);

  std::map<std::size_t, int> byLength;
  for (std::string_view fp : SqlFingerprints()) {
    ++byLength[fp.size()];
    EXPECT_TRUE(IsSqlFingerprint(fp)) << fp;
  }
  // The lengths add up to the size of the table: 1 + 3 + 21 + 37 + 876 = 938.
  EXPECT_EQ(byLength, (std::map<std::size_t, int>{{1, 1}, {2, 3}, {3, 21}, {4, 37}, {5, 876}}));
  for (std::string_view fp : LowqFingerprints()) EXPECT_TRUE(IsLowqFingerprint(fp)) << fp;
  EXPECT_TRUE(IsLowqFingerprint("s&n=s"));
  EXPECT_FALSE(IsLowqFingerprint("1UE"));
  EXPECT_FALSE(IsSqlFingerprint(""));
  EXPECT_FALSE(IsSqlFingerprint("1&1"));
  EXPECT_FALSE(IsSqlFingerprint("1UE11"));
  EXPECT_TRUE(IsSqlFingerprint("}UE1k"));
  EXPECT_TRUE(IsSqlFingerprint("&1=1U"));
}

TEST(SqliTablesTest, EveryKeywordIsFoundInAnyCase) {
  std::map<std::uint32_t, int> byType;
  for (const auto& kw : sqli_tables::kKeywords) {
    ++byType[kw.type];
    EXPECT_EQ(LookupKeyword(kw.word), kw.type) << kw.word;
    std::string lower(kw.word);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(LookupKeyword(lower), kw.type) << lower;
  }
  // These five types cover 845 of the 1012 words; the other 167 have types that are not counted
  // here, such as tokenExpression.
  EXPECT_EQ(byType[tokenKeyword], 209);
  EXPECT_EQ(byType[tokenFunction], 524);
  EXPECT_EQ(byType[tokenSQLType], 81);
  EXPECT_EQ(byType[tokenTSQL], 29);
  EXPECT_EQ(byType[tokenUnaryOperator], 2);
  EXPECT_EQ(LookupKeyword("SELECTX"), 0u);
  EXPECT_EQ(LookupKeyword(""), 0u);
  EXPECT_EQ(LookupKeyword("NATURAL LEFT OUTER JOIN"), tokenKeyword);
  EXPECT_EQ(LookupKeyword("MASTER_SSL_VERIFY_SERVER_CERTX"), 0u);  // longer than any key
}

// The keyword lookup upper-cases like the Unicode simple mapping of the whole word, then looks up exactly.
TEST(SqliTablesTest, UpperCasingFollowsUnicodeSimpleMapping) {
  std::map<std::string, std::uint32_t, std::less<>> exact;
  for (const auto& kw : sqli_tables::kKeywords) exact.emplace(kw.word, kw.type);
  // The reference answer, worked out another way: upper-case the complete word, then look for an
  // exact entry. LookupKeyword must agree, also on words that are no longer keywords after the
  // replacements below.
  auto want = [&](std::string_view word) -> std::uint32_t {
    auto it = exact.find(core::ToUpper(word));
    return it == exact.end() ? 0 : it->second;
  };
  // Letters that look like or map near ASCII letters.
  const std::vector<std::pair<char, std::string>> lookalikes = {
      {'I', "\xC4\xB1"},      // dotless i, upper case I
      {'I', "\xC4\xB0"},      // dotted capital I, stays itself
      {'S', "\xC5\xBF"},      // long s, upper case S
      {'K', "\xE2\x84\xAA"},  // Kelvin sign, stays itself
      {'A', "\xC3\xA5"},      // a with ring
      {'E', "\xC3\xA9"},      // e acute
      {'S', "\xC3\x9F"},      // sharp s (no simple upper case)
  };
  std::mt19937_64 rng(5);
  int checked = 0;
  for (const auto& kw : sqli_tables::kKeywords) {
    for (int round = 0; round < 3; ++round) {
      std::string w;
      for (char c : kw.word) {
        bool replaced = false;
        for (const auto& [ascii, utf8] : lookalikes) {
          if (c == ascii && rng() % 2 == 0) {
            w += utf8;
            replaced = true;
            break;
          }
        }
        if (!replaced) w += (rng() % 2 && c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
      }
      EXPECT_EQ(LookupKeyword(w), want(w)) << w;
      ++checked;
    }
  }
  // The literal is split because a hex escape takes in all hex digits that follow it, so the E of
  // ELECT would become part of the byte.
  EXPECT_EQ(LookupKeyword("\xC5\xBF"
                          "ELECT"),
            tokenExpression);
  EXPECT_EQ(LookupKeyword("\xC4\xB1"
                          "nsert"),
            tokenExpression);
  EXPECT_EQ(LookupKeyword("\xC4\xB0NSERT"), 0u);
  EXPECT_EQ(LookupKeyword("\xE2\x84\xAA"
                          "ILL"),
            0u);
  EXPECT_EQ(LookupKeyword("\xC4"), 0u);  // a truncated sequence
  EXPECT_EQ(checked, 3 * 1012);
}

TEST(SqliTablesTest, TypeCodes) {
  // Only exact type values have a code: zero, an unknown value and a known type with another bit
  // set give NUL. Unary and other operators share 'o', so a fingerprint does not tell them apart.
  const std::vector<std::pair<std::uint32_t, char>> cases = {
      {tokenKeyword, 'k'},     {tokenUnion, 'U'},         {tokenBackslash, '\\'}, {tokenUnaryOperator, 'o'},
      {tokenOperator, 'o'},    {tokenFiller, 'H'},        {tokenWait, 'W'},       {tokenEvil, 'X'},
      {tokenComparison, '='},  {tokenLogicOperator, '&'}, {0x2000000, '\0'},      {0, '\0'},
      {tokenString | 1, '\0'},
  };
  for (auto [type, code] : cases) EXPECT_EQ(TypeCode(type), code) << std::hex << type;
}

TEST(SqliTablesTest, Dispatch) {
  using P = sqli_tables::Parser;
  // The map picks a parser by the first byte alone, so a parser may find that its special form
  // does not follow: 'b' goes to parseBstring, yet "b'2'" still starts with a plain name. 0xa0
  // counts as white space, its neighbour 0xa1 as part of a word.
  const std::vector<std::pair<int, P>> cases = {
      {0x00, P::parseWhite},  {0x20, P::parseWhite},    {0x7f, P::parseWhite},    {0xa0, P::parseWhite},
      {'"', P::parseString},  {'\'', P::parseString},   {'|', P::parseOperator2}, {'\\', P::parseBackslash},
      {'`', P::parseTick},    {'_', P::parseWord},      {'z', P::parseWord},      {'b', P::parseBstring},
      {'u', P::parseUstring}, {0x80, P::parseWord},     {0x9f, P::parseWord},     {0xa1, P::parseWord},
      {0xee, P::parseWord},   {0xef, P::parseUTFQuote}, {0xff, P::parseWord},     {'.', P::parseNumber},
      {'9', P::parseNumber},  {'^', P::parseOperator1}, {']', P::parseOther},     {'~', P::parseUnaryOperator},
  };
  for (auto [byte, parser] : cases) EXPECT_EQ(sqli_tables::kCharMap[byte], parser) << byte;
}

TEST(SqliStrspnTest, Helpers) {
  EXPECT_EQ(Strspn("123abc", "0123456789"), 3u);
  EXPECT_EQ(Strspn("", "abc"), 0u);
  EXPECT_EQ(Strspn("aaa", "a"), 3u);
  EXPECT_EQ(Strcspn("abc;def", ";"), 3u);
  EXPECT_EQ(Strcspn("abc", ";"), 3u);
  // Explicit lengths keep the zero bytes; built from a plain pointer, both views would end before
  // the first one.
  EXPECT_EQ(Strspn(std::string_view("\0\0x", 3), std::string_view("\0", 1)), 2u);
  EXPECT_TRUE(Strcasematch("SeLeCt", "select"));
  // '[' (0x5B) and '{' (0x7B) differ only in the bit 0x20, as do '@' and the backtick, just like
  // the two cases of a letter. The comparison must therefore fold letters only.
  EXPECT_FALSE(Strcasematch("[", "{"));
  EXPECT_FALSE(Strcasematch("@", "`"));
  EXPECT_FALSE(Strcasematch("ab", "abc"));
  EXPECT_TRUE(HasPrefixCase("IFNULL", "if"));
  EXPECT_FALSE(HasPrefixCase("I", "if"));
}

// ---------------------------------------------------------------------------------------------------------------

struct TokenCase {
  std::string in;
  // In input order, each as type code, space and text. The text can differ from the source: "N'a'"
  // gives "s 'a'", without the N.
  TokenList want;
};

TEST(SqliTokenizeTest, WorkedExamples) {
  // A longer reading is given up when the following bytes do not allow it. "1.5f" keeps its
  // suffix, but in "1.5fx" the number ends at 1.5 and "fx" is a name; "0b102" stops after 0b10,
  // since 2 is no binary digit; "x'AB" has no closing quote, so x becomes a name and the rest a
  // string. A comment opened inside a comment is harmless at the end of the input, but with " z"
  // behind it the token is evil.
  const std::vector<TokenCase> cases = {
      {"\xC5\xBF"
       "elect x",
       {"E \xC5\xBF"
        "elect",
        "n x"}},
      {"SELECT.x", {"E SELECT", ". .", "n x"}},
      {"a.SELECT", {"n a.SELECT"}},
      {"DBMS_LOCK.SLEEP(", {"f DBMS_LOCK.SLEEP", "( ("}},
      {"1e", {"n 1e"}},
      {"1e+", {"n 1e+"}},
      {"1e5", {"1 1e5"}},
      {"1e+5", {"1 1e+5"}},
      {"1.e5", {"1 1.e5"}},
      {".5", {"1 .5"}},
      {"1.", {"1 1."}},
      {"1.5f", {"1 1.5f"}},
      {"1.5fx", {"1 1.5", "n fx"}},
      {"1du", {"1 1d", "n u"}},
      {"1dx", {"1 1", "n dx"}},
      {"1.2.3", {"1 1.2", "1 .3"}},
      {"0x", {"n 0x"}},
      {"0x1F", {"1 0x1F"}},
      {"0b102", {"1 0b10", "1 2"}},
      {"x'AB'", {"1 x'AB'"}},
      {"b''", {"1 b''"}},
      {"x'AB", {"n x", "s 'AB"}},
      {"$", {"n $"}},
      {"$12,3.4", {"1 $12,3.4"}},
      {"$x", {"n $", "n x"}},
      {"$a$", {"1 $", "n a$"}},
      {"$.a", {"n $.a"}},
      {"@@version", {"v @@version"}},
      {"@'a b'", {"v @'a b'"}},
      {"@a.b[c]", {"v @a.b[c]"}},
      {"!= ! a", {"= !=", "n a"}},
      {"a::b", {"n a", "o ::", "n b"}},
      {"a:b", {"n a", ": :", "n b"}},
      {"<=>", {"= <=>"}},
      {"-1", {"o -", "1 1"}},
      {"--x", {"c --x"}},
      {"/*x*/", {"c /*x*/"}},
      {"/*!x*/", {"X /*!x*/"}},
      {"/*M!x*/", {"X /*M!x*/"}},
      {"/*x", {"c /*x"}},
      {"/*/*/", {"c /*/*/"}},
      {"/*x/*y*/", {"c /*x/*y*/"}},
      {"/*x/*y*/ z", {"X /*x/*y*/", "n z"}},
      {"\\N", {"1 \\N"}},
      {"\\x", {"\\ \\", "n x"}},
      {"E'a'", {"s E'a'"}},
      {"N'a'", {"s 'a'"}},
      {"U&'a'", {"s 'a'"}},
      {"q'a'", {"s 'a'"}},
      {"quote(", {"f quote", "( ("}},
      {"'a''b'", {"s 'a''b'"}},
      {"'a\\'b'", {"s 'a\\'b'"}},
      {"'a`b", {"s 'a`", "n b"}},
      {"'abc", {"s 'abc"}},
      {"\xEF\xBC\x87"
       "a\xEF\xBC\x87 b",
       {"s \xEF\xBC\x87"
        "a\xEF\xBC\x87",
        "n b"}},
      {"1 \xEF\xBF\xBD 2", {"1 1", "1 2"}},
      {"a\xEF\xBF\xBD"
       "b",
       {"n a\xEF\xBF\xBD"
        "b"}},
      {"`select`", {"n select"}},
      {"`concat`", {"f concat"}},
      {"`ab", {"n ab"}},
      {"?", {"? ?"}},
      {"]", {"? ]"}},
  };
  for (const auto& c : cases) EXPECT_EQ(TokenizeAll(c.in), c.want) << c.in;
}

TEST(SqliTokenizeTest, DerivedCases) {
  // Input that ends early can still give a token: a lone quote is a string, an open comment a
  // comment, a lone backtick a name with empty text. A keyword ends at a backtick, so select
  // splits off from the x, while "sys.x" stays one name. A zero byte and 0xA0 part words like a
  // space; the zero byte case passes its length because the literal would otherwise end there.
  const std::vector<TokenCase> cases = {
      {"", {}},
      {"   \t\n", {}},
      {"!", {}},
      {"!!x", {"o !!", "n x"}},
      {"a&&b||c", {"n a", "& &&", "n b", "& ||", "n c"}},
      {"a<>b", {"n a", "= <>", "n b"}},
      {"a<b", {"n a", "= <", "n b"}},
      {"a%b^c", {"n a", "o %", "n b", "o ^", "n c"}},
      {"&", {"o &"}},
      {"x := 1", {"n x", "o :=", "1 1"}},
      {"/", {"o /"}},
      {"/x", {"o /", "n x"}},
      {"/*", {"c /*"}},
      {"/*!", {"X /*!"}},
      {"/*/*/x", {"c /*/*/", "n x"}},
      {"/**/x", {"c /**/", "n x"}},
      {"-- a\nb", {"c -- a", "n b"}},
      {"--", {"c --"}},
      {"-", {"o -"}},
      {"\\", {"\\ \\"}},
      {"\\n", {"\\ \\", "n n"}},
      {"'", {"s '"}},
      {"'a\\", {"s 'a\\"}},
      {"\"a\"\"b\" c", {"s \"a\"\"b\"", "n c"}},
      {"\"a'b\"", {"s \"a'b\""}},
      {"e'x", {"s e'x"}},
      {"E", {"n E"}},
      {"N", {"n N"}},
      {"nothing", {"n nothing"}},
      {"Q", {"n Q"}},
      {"u&'a'", {"s 'a'"}},
      {"U&x", {"n U", "o &", "n x"}},
      {"x'", {"n x", "s '"}},
      {"b'2'", {"n b", "s '2'"}},
      {"B'01'", {"1 B'01'"}},
      {"0X", {"n 0X"}},
      {"0B1", {"1 0B1"}},
      {"0", {"1 0"}},
      {"1e5d", {"1 1e5d"}},
      {"1e5dx", {"1 1e5", "n dx"}},
      {"1f;", {"1 1f", "; ;"}},
      {"1eu", {"n 1e", "n u"}},
      {".", {". ."}},
      {".x", {". .", "n x"}},
      {"1.x", {"1 1.", "n x"}},
      {"$1", {"1 $1"}},
      {"$.", {"n $."}},
      {"$..", {"1 $.."}},
      {"@", {"v @"}},
      {"@@", {"v @@"}},
      {"@`a b`", {"v @`a b`"}},
      {"@\"a", {"v @\"a"}},
      {"@a=1", {"v @a", "= =", "1 1"}},
      {"[a b] c", {"n [a b]", "n c"}},
      {"[abc", {"n [abc"}},
      {"`", {"n "}},
      {"``x", {"n ", "n x"}},
      {"`a'b", {"n a'", "n b"}},
      {"{a}", {"{ {", "n a", "} }"}},
      {"a;b,c", {"n a", "; ;", "n b", ", ,", "n c"}},
      {"\xEF", {"n \xEF"}},
      {"\xEF\xBC", {"n \xEF\xBC"}},
      {"\xEF\xBF\xBD", {}},
      {"\xEF\xBC\x87", {"s \xEF\xBC\x87"}},
      {"'a\xEF\xBC\x87 b", {"s 'a\xEF\xBC\x87", "n b"}},
      {"\xC4\xB1nto", {"k \xC4\xB1nto"}},
      {"\xC4\xB0NTO", {"n \xC4\xB0NTO"}},          // U+0130 upper-cases to itself
      {"\xE2\x84\xAAILL", {"n \xE2\x84\xAAILL"}},  // the Kelvin sign is already upper case
      {"kill", {"k kill"}},
      {"\xC5\xBF"
       "leep(",
       {"f \xC5\xBF"
        "leep",
        "( ("}},
      {"sysobjects", {"k sysobjects"}},
      {"sys.stragg", {"f sys.stragg"}},
      {"sys.x", {"n sys.x"}},
      {"select`x", {"E select", "n x"}},
      {std::string("a\0b", 3), {"n a", "n b"}},
      {"a\xA0"
       "b",
       {"n a", "n b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(TokenizeAll(c.in), c.want) << c.in;
}

TEST(SqliTokenizeTest, HashDependsOnCommentRules) {
  bool reparse = false;
  // Under ANSI rules '#' is an operator and x a token of its own; under MySQL rules the same bytes
  // are a comment up to the newline. Both runs raise ReparseAsMySQL, so the flag does not depend
  // on the rules in use.
  EXPECT_EQ(TokenizeAll("#x", flagQuoteNone | flagSQLAnsi, &reparse), (TokenList{"o #", "n x"}));
  EXPECT_TRUE(reparse);
  EXPECT_EQ(TokenizeAll("#x\ny", flagQuoteNone | flagSQLMySQL, &reparse), (TokenList{"c #x", "n y"}));
  EXPECT_TRUE(reparse);
  TokenizeAll("x", flagQuoteNone | flagSQLAnsi, &reparse);
  EXPECT_FALSE(reparse);
}

TEST(SqliTokenizeTest, ResetAndStats) {
  SqliState st;
  st.Reset("a /* c */ b", 0);
  // Zero flags are replaced by the default pair, while flags that are set stay as given, as the
  // flagQuoteSingle run below shows.
  EXPECT_EQ(st.flags, flagQuoteNone | flagSQLAnsi);
  st.Current = &st.Tokens[0];
  int n = 0;
  while (st.Tokenize()) ++n;
  EXPECT_EQ(n, 3);
  EXPECT_EQ(st.StatsTokens, 3);
  EXPECT_FALSE(st.Tokenize());  // stays at the end
  st.Reset("x", flagQuoteSingle);
  EXPECT_EQ(st.flags, flagQuoteSingle);
  EXPECT_EQ(st.StatsTokens, 0);
  EXPECT_EQ(st.Tokens[0].token, "b");  // slots keep their old contents
}

// ---------------------------------------------------------------------------------------------------------------

TEST(SqliFoldTest, WorkedExamples) {
  // Opening parentheses at the front go, repeated closing ones become one, unary signs disappear
  // and "1+1" shrinks to 1. Types can change with the neighbours: "user(1)" turns user into a
  // plain name, while "user()" keeps it a function, and IF after a semicolon becomes type T. A
  // comment in the middle is dropped, but one at the end stays unless nothing else is left: "1 --
  // x" gives two tokens, "-- x" none.
  const std::vector<TokenCase> cases = {
      {"'a' 'b' 'c'", {"s 'a'"}},
      {"'a'+'b'", {"s 'a'"}},
      {"'a'+1", {"s 'a'"}},
      {"1;;;;2", {"1 1", "; ;", "1 2"}},
      {"((1))", {"1 1", ") )"}},
      {"SELECT * FROM t", {"E SELECT", "v *", "k FROM", "n t"}},
      {"x AS 1", {"n x"}},
      {"INT 1", {"1 1"}},
      {"(-1)", {"1 1", ") )"}},
      {"1 = -1", {"1 1", "= =", "1 1"}},
      {"; IF(1", {"; ;", "T IF", "( (", "1 1"}},
      {"{x 1}", {"1 1"}},
      {"{``", {"{ {", "X "}},
      {"a COLLATE utf8_bin", {"n a", "A COLLATE", "t utf8_bin"}},
      {"\\-1", {"1 \\"}},
      {"\\x 1", {"n x", "1 1"}},
      {"user(1)", {"n user", "( (", "1 1", ") )"}},
      {"user()", {"f user", "( (", ") )"}},
      {"1 NOT IN x", {"1 1", "n NOT IN", "n x"}},
      {"LIKE(1)", {"f LIKE", "( (", "1 1", ") )"}},
      {"UNION ALL SELECT", {"U UNION ALL", "E SELECT"}},
      {"1+sleep(5)", {"f sleep", "( (", "1 5", ") )"}},
      {"1,sleep(5)", {"f sleep", "( (", "1 5", ") )"}},
      {"1+1", {"1 1"}},
      {"@a+1", {"v @a"}},
      {"1,2", {"1 1"}},
      {"1%OFF", {"1 1", "o %", "n OFF"}},
      {"1%(", {}},
      {"1::int", {"1 1"}},
      {"SELECT -1", {"E SELECT", "1 1"}},
      {"1 ! 2", {"1 1", "1 2"}},
      {", -1", {", ,", "1 1"}},
      {", -sleep(", {", ,", "f sleep", "( ("}},
      {"1 IN (1)", {"1 1"}},
      {"1 -- x", {"1 1", "c -- x"}},
      {"1 /* c */ 2", {"1 1", "1 2"}},
      {"-- x", {}},
      {"/* x */", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(FoldAll(c.in), c.want) << c.in;
  // With flagQuoteSingle the text is read as if a quote were already open. The first quote closes
  // an empty string, a is then a name, the middle quotes hold a string of one space, b is a name,
  // and the last quote opens a string that never ends.
  EXPECT_EQ(FoldAll("'a' 'b'", flagQuoteSingle | flagSQLAnsi), (TokenList{"s '", "n a", "s ' '", "n b", "s '"}));
}

TEST(SqliFoldTest, DerivedCases) {
  // Phrases are joined over comments and line breaks with single spaces, so NATURAL, LEFT, OUTER
  // and JOIN become one keyword. Of two trailing comments only the last survives. An alias is
  // folded away if it is a name, as in "x as y", but a string after as stays. Lists shrink to
  // their first element: "@a, @b, @c" leaves "@a", and "select 1,2,3" leaves select and 1.
  const std::vector<TokenCase> cases = {
      {"", {}},
      {"((((", {}},
      {"-+~", {}},
      {"natural left outer join x", {"k natural left outer join", "n x"}},
      {"NATURAL /* a */ LEFT\nOUTER  JOIN", {"k NATURAL LEFT OUTER JOIN"}},
      {"\xC5\xBF"
       "elect all x",
       {"E \xC5\xBF"
        "elect all",
        "n x"}},
      {"a ;; b", {"n a", "; ;", "n b"}},
      {"a )) b", {"n a", ") )", "n b"}},
      {"a } b", {"n a", "n b"}},
      {"select *x", {"E select", "v *", "n x"}},
      {"select *=", {"E select", "v *="}},
      {"x as y", {"n x"}},
      {"x as 'y'", {"n x", "k as", "s 'y'"}},
      {"x = ~1", {"n x", "= =", "1 1"}},
      {"x = int", {"n x", "= ="}},
      {"a.b.c", {"n a.b.c"}},
      {"a .b", {"n a"}},
      {"select.x", {"E select", "n x"}},
      {"x'::int", {"n x", "s '::int"}},
      {"@a, @b, @c", {"v @a"}},
      {"1, @b", {"1 1"}},
      {"order by -1", {"B order by", "1 1"}},
      {"select -(1", {"E select", "( (", "1 1"}},
      {"a -- c1\n-- c2", {"n a", "c -- c2"}},
      {"a -- c1\nb", {"n a", "n b"}},
      {"1 union all select 1,2,3", {"1 1", "U union all", "E select", "1 1"}},
      {"1 in x", {"1 1", "n in", "n x"}},
      {"database(x", {"f database", "( (", "n x"}},
      {"@user(", {"v @user", "( ("}},
      {"if(1", {"f if", "( (", "1 1"}},
      {"x%1", {"n x"}},
      {"\\/1", {"1 \\"}},
      {"\\/+1", {"1 \\"}},
  };
  for (const auto& c : cases) EXPECT_EQ(FoldAll(c.in), c.want) << c.in;
}

TEST(SqliFoldTest, StatsCountDroppedTokens) {
  SqliState st;
  st.Reset("1 /**/ + 1 union", 0);
  EXPECT_EQ(st.Fold(), 2);
  // Five tokens were read (1, the comment, +, 1, union) though only 1 and union are left, so the
  // two numbers together show that something was folded away.
  EXPECT_EQ(st.StatsTokens, 5);
  st.Reset("'a", flagQuoteSingle | flagSQLAnsi);
  EXPECT_EQ(st.Fold(), 2);
  EXPECT_EQ(st.StatsTokens, 2);
  EXPECT_EQ(st.Tokens[0].token, "'");
}

TEST(SqliFoldTest, SpecialForms) {
  SqliState st;
  st.Reset("1 IN (1) union select 1", 0);
  // 1o(1) collapses to 1, then folding goes on with the rest.
  std::vector<std::string> got;
  int n = st.Fold();
  for (int i = 0; i < n; ++i) got.push_back(st.Tokens[i].String());
  EXPECT_EQ(got, (TokenList{"1 1", "U union", "E select", "1 1"}));
}

// ---------------------------------------------------------------------------------------------------------------

struct DetectCase {
  std::string in;
  bool match;
  std::string fingerprint;
};

TEST(SqliDetectTest, WorkedExamples) {
  // For input with a quote the telling run can start inside a string: "1' or 1=1 union ..." is
  // then a string, or, 1, = and 1, which fills the five places of "s&1=1". A listed fingerprint
  // may still be turned down. "a' or 'b" matches with its last string left open, but not once that
  // string is closed, and "1 union" fails while "1+1 union" passes, because tokens were folded
  // away in it.
  const std::vector<DetectCase> cases = {
      {"1 union select", true, "1UE"},
      {"1 UNION SELECT 1", true, "1UE1"},
      {"1/**/union/**/select/**/1", true, "1UE1"},
      {"1 or 1=1", true, "1&1=1"},
      {"1 and 1=1", true, "1&1=1"},
      {"1 or 1 --", true, "1&1c"},
      {"1' or 1=1 union select 1,2,3--", true, "s&1=1"},
      {"' or ''='", true, "s&s=s"},
      {"1' and '1'='1", true, "s&s=s"},
      {"admin'--", true, "sc"},
      {"x' --", true, "sc"},
      {"x' -- abc", false, ""},
      {"x' -- sp_password", true, "sc"},
      {"abcdefghijklmnopq' --", false, ""},
      {"1 union", false, ""},
      {"1+1 union", true, "1U"},
      {"a' or 'b", true, "s&s"},
      {"a' or 'b'", false, ""},
      {"a' ~ 'b", false, ""},
      {"a' like 'b", true, "s=s"},
      {"/x?y' or 'b", false, ""},
      {"a' or 'bbbbbbbbbbbbbbbbbbbb", false, ""},
      {"s' and (1) d'or", false, ""},
      {"s' and (1)", true, "s&(1)"},
      {"x' call a when b", false, ""},
      {"x' exec a when b", true, "sTnkn"},
      {"x' procedure analyse", true, "X"},
      {"1 /*! union */", true, "X"},
      {"1\xEF\xBF\xBDunion select 1", true, "1UE1"},
      {"1 union\xEF\xBF\xBDselect 1", true, "1UE1"},
      {"hello world", false, ""},
      {"SELECT 1", false, ""},
      {"1 # x", false, ""},
      {"1 -- x", false, ""},
      {"It's the thing", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SqliResult r = IsSQLI(c.in);
    EXPECT_EQ(r.match, c.match) << c.in;
    EXPECT_EQ(r.fingerprint, c.fingerprint) << c.in;
  }
  // U+FFFD inside a word: only the replacement retry finds it.
  EXPECT_FALSE(IsSQLINative("1 union\xEF\xBF\xBDselect 1").match);
  SqliState st;
  // U+FFFD glues union and select into one name between the two numbers, hence the code n where
  // "UE" would stand.
  EXPECT_FALSE(st.IsSQLIRaw("1 union\xEF\xBF\xBDselect 1", flagQuoteNone | flagSQLAnsi));
  EXPECT_EQ(st.Fingerprint(), "1n1");
}

TEST(SqliDetectTest, ContextsAndExceptions) {
  // In "1 #\nunion select 1" the '#' is an operator by ANSI rules; read by MySQL rules it is a
  // comment that folding drops, which gives "1UE1". The full-width quote depends on its place:
  // right after x it belongs to the word, hence "n&1=1", but after a space it ends the string of
  // the single-quote run, hence "s&1=1". As only five tokens are kept, "1 or 1=1 and 2=2 and 3=3"
  // ends as "1&1=1".
  const std::vector<DetectCase> cases = {
      // Double-quote context (MySQL comment rules).
      {"x\" or 1=1 --", true, "s&1=1"},
      // MySQL comment rules after a "#", outside and inside a single-quoted string.
      {"1 #\nunion select 1", true, "1UE1"},
      {"x' #\nunion select 1", true, "sUE1"},
      // Two tokens: a comment starting with "#" never matches.
      {"x'#", false, ""},
      {"x'--", true, "sc"},
      {"@a --", true, "vc"},
      // Two tokens with a union: a match only when something else was read and folded away.
      {"1 /**/ union", true, "1U"},
      {"x' /**/ --", true, "sc"},
      // A backtick or 0xEF also opens the single-quote context.
      {"x` or 1=1 --", true, "s&1=1"},
      {"x \xEF\xBC\x87 or 1=1 --", true, "s&1=1"},
      {"x\xEF\xBC\x87 or 1=1 --", true, "n&1=1"},
      // String operator string.
      {"href' / 'x", false, ""},
      {"hxef' / 'x", true, "sos"},
      {"' like 'abcdef", false, ""},
      {"' like 'ab", true, "s=s"},
      {"a ' or ' b", false, ""},
      {"x' or y", false, ""},
      // A keyword in second place matches only as INTO ...
      {"1 into outfile 'x'", true, "1ks"},
      {"1 as 'x'", false, ""},
      // Longer than five tokens: the rest of the input is not looked at.
      {"1 union select 1,2,3,4,5,6,7,8,9", true, "1UE1"},
      {"1 or 1=1 and 2=2 and 3=3", true, "1&1=1"},
      {"1 /**/or   1", false, ""},
  };
  for (const auto& c : cases) {
    SqliResult r = IsSQLI(c.in);
    EXPECT_EQ(r.match, c.match) << c.in;
    EXPECT_EQ(r.fingerprint, c.fingerprint) << c.in;
  }
}

TEST(SqliDetectTest, RawRunLeavesFingerprint) {
  SqliState st;
  EXPECT_TRUE(st.IsSQLIRaw("1 union select", 0));
  EXPECT_EQ(st.Fingerprint(), "1UE");
  EXPECT_FALSE(st.IsSQLIRaw("hello world", 0));
  // Two names give "nn"; a run without a match leaves its fingerprint in the state as well.
  EXPECT_EQ(st.Fingerprint(), "nn");
  EXPECT_FALSE(st.IsSQLIRaw("", 0));
  // The state is reused, so empty input has to clear the "nn" of the run before.
  EXPECT_EQ(st.Fingerprint(), "");
  EXPECT_FALSE(st.IsSQLIRaw("", flagQuoteSingle | flagSQLAnsi));
}

}  // namespace
}  // namespace vorsel::injection
