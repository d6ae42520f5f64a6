/*
 * These tests pin the percent-decoder and the query-string reader built around it. Table rows give
 * an input and its exact result, so a malformed escape must show up both as unchanged text and as
 * a failure mark. The decoder is checked through its copying, reusing and in-place forms. The
 * query-string tests follow a source from chopping into pieces, through splitting a piece at its
 * first "=", to iteration with Next().
 */
#include "injection/urldecode.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "injection/querystring.h"

namespace vorsel::injection {
namespace {

struct DecodeCase {
  std::string in;
  std::string out;
  bool ok;
};

TEST(UrldecodeTest, Table) {
  // Decoding is a single pass and a bad escape does not stop it: in "%%41" the first "%" stays,
  // "%41" still becomes "A", and ok is false. "%2541" gives "%41", not "A". The row with a NUL
  // passes a length of 3, since a plain literal would end at its first byte.
  const std::vector<DecodeCase> cases = {
      {"", "", true},          {"abc", "abc", true},    {"q=a+b%20c", "q=a b c", true},
      {"%41%4", "A%4", false}, {"%zz", "%zz", false},   {"%", "%", false},
      {"a%", "a%", false},     {"a%4", "a%4", false},   {"%%41", "%A", false},
      {"%2B", "+", true},      {"%25", "%", true},      {"%2541", "%41", true},
      {"%4a%4A", "JJ", true},  {"%4g1", "%4g1", false}, {"%00%ff%FF", std::string("\0\xff\xff", 3), true},
      {"+%2b+", " + ", true},
  };
  for (const auto& c : cases) {
    auto [decoded, ok] = UrldecodeString(c.in);
    EXPECT_EQ(decoded, c.out) << c.in;
    EXPECT_EQ(ok, c.ok) << c.in;
    // Into a text that held something else, longer or shorter.
    for (std::string into : {std::string("left over from an earlier and longer text"), std::string("z")}) {
      EXPECT_EQ(UrldecodeInto(into, c.in), c.ok) << c.in;
      EXPECT_EQ(into, c.out) << c.in;
    }
  }
}

TEST(UrldecodeTest, DecodesInPlaceAndLeavesTail) {
  std::string buf = "x%41y";
  auto [span, ok] = Urldecode(std::span<char>(buf.data(), buf.size()));
  EXPECT_TRUE(ok);
  // The result is a view into buf, so it is valid only while buf lives and is not reallocated.
  EXPECT_EQ(span.data(), buf.data());
  EXPECT_EQ(std::string(span.data(), span.size()), "xAy");
  EXPECT_EQ(buf.size(), 5u);  // the buffer itself is not resized

  std::string orig = "%41";
  auto [copy, ok2] = UrldecodeString(orig);
  EXPECT_EQ(orig, "%41");
  EXPECT_EQ(copy, "A");
  EXPECT_TRUE(ok2);
}

TEST(QuerystringTest, Chop) {
  // A piece containing ";" is listed whole first, then its non-empty parts: ";x" gives ";x" and
  // "x", while ";;" has no parts and gives only itself.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {}},
      {"&&&", {}},
      {";;", {";;"}},
      {"a=1;b=2", {"a=1;b=2", "a=1", "b=2"}},
      {"&a&&b&", {"a", "b"}},
      {"a;;b&c", {"a;;b", "a", "b", "c"}},
      {";x", {";x", "x"}},
  };
  for (const auto& [in, want] : cases) {
    auto got = QuerystringChop(in);
    std::vector<std::string> g(got.begin(), got.end());
    EXPECT_EQ(g, want) << in;
  }
}

// A piece split into a name and value that held earlier texts gives what a
// fresh split gives: nothing of the earlier texts stays, a piece without "="
// included.
TEST(QuerystringTest, SplitIntoTextsInUse) {
  const char* pieces[] = {"a=1", "k", "=v", "a=", "%zz=%4", "na+me=va%20lue=x", "%41"};
  for (const char* piece : pieces) {
    const QuerystringPair want = QuerystringSplit(piece);
    std::string key = "an earlier name, long enough to be stored apart";
    std::string value = "an earlier value, long enough to be stored apart";
    EXPECT_EQ(QuerystringSplitInto(piece, key, value), want.flag) << piece;
    EXPECT_EQ(key, want.key) << piece;
    EXPECT_EQ(value, want.value) << piece;
  }
  // The loop only compares the two split functions with each other, so fixed values are needed to
  // catch a mistake they share.
  const QuerystringPair bad = QuerystringSplit("%zz=%4");
  EXPECT_EQ(bad.key, "%zz");
  EXPECT_EQ(bad.value, "%4");
  EXPECT_EQ(bad.flag, kQueryFlagBadKey | kQueryFlagBadValue);
  const QuerystringPair bare = QuerystringSplit("k%41");
  EXPECT_EQ(bare.key, "kA");
  EXPECT_EQ(bare.value, "");
  EXPECT_EQ(bare.flag, 0);
}

struct PairCase {
  std::string key;
  std::string value;
  int flag;
  // EXPECT_EQ on the vectors below needs this, and it compares the flag too.
  bool operator==(const PairCase&) const = default;
};

// Next() comes before each read, because Key, Value and Flag hold the current pair.
std::vector<PairCase> AllPairs(const std::string& source) {
  Querystring q = NewQuerystring(source);
  std::vector<PairCase> out;
  while (q.Next()) out.push_back({q.Key, q.Value, q.Flag});
  return out;
}

TEST(QuerystringTest, Pairs) {
  const std::vector<std::pair<std::string, std::vector<PairCase>>> cases = {
      {"", {}},
      {"&&&", {}},
      {"a", {{"a", "", 0}}},
      {"=x", {{"", "x", 0}}},
      {"a=", {{"a", "", 0}}},
      {"a==b", {{"a", "=b", 0}}},
      {"a=1;b=2&c", {{"a", "1;b=2", 0}, {"a", "1", 0}, {"b", "2", 0}, {"c", "", 0}}},
      {"q=a+b%20c", {{"q", "a b c", 0}}},
      {"a%zz=1%", {{"a%zz", "1%", 3}}},
      {"a%zz", {{"a%zz", "", 1}}},
      {"a=%zz", {{"a", "%zz", 2}}},
      {"a%3Db=c", {{"a=b", "c", 0}}},
      {"a+b=c+d", {{"a b", "c d", 0}}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(AllPairs(in), want) << in;
}

TEST(QuerystringTest, LenAndNextAfterEnd) {
  Querystring q("a=1&b=2");
  EXPECT_EQ(q.Len(), 2u);
  EXPECT_EQ(q.Key, "");
  EXPECT_EQ(q.Flag, 0);
  ASSERT_TRUE(q.Next());
  ASSERT_TRUE(q.Next());
  EXPECT_FALSE(q.Next());
  EXPECT_FALSE(q.Next());
  EXPECT_EQ(q.Len(), 2u);
  // A failed Next() leaves the last pair in place, so callers must go by its return value.
  EXPECT_EQ(q.Key, "b");
  EXPECT_EQ(q.Value, "2");

  Querystring empty("");
  EXPECT_EQ(empty.Len(), 0u);
  EXPECT_FALSE(empty.Next());
}

TEST(QuerystringTest, OwnsItsSourceAcrossMoves) {
  std::string src = "k=v";
  Querystring q(src);
  // Changing src here would spoil the result if q merely referred to the caller's text.
  src.assign("zzz");
  Querystring moved = std::move(q);
  ASSERT_TRUE(moved.Next());
  EXPECT_EQ(moved.Key, "k");
  EXPECT_EQ(moved.Value, "v");
}

}  // namespace
}  // namespace vorsel::injection
