/*
 * Checks a CSV reader that gives one record per Read, or all of them through ReadAll. The result
 * of Read has two layers: the outer one carries a parse error, and the inner one is empty when the
 * input ends before a record. The tests therefore check the outer layer before they look at the
 * inner one.
 */
#include "core/csv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorsel::core {
namespace {

using Record = std::vector<std::string>;

// One Read takes just the first record and leaves the rest of the input. Blank lines before it are
// skipped, a space after a comma stays in the field, a trailing comma adds an empty field, and
// \r\n inside quotes becomes \n.
TEST(CsvReader, FirstRecord) {
  struct Case {
    std::string in;
    Record want;
  } cases[] = {
      {"a,b,c", {"a", "b", "c"}},
      {"X-A: 1, X-B: 2", {"X-A: 1", " X-B: 2"}},
      {"\"X-A: a,b\",X-B: c", {"X-A: a,b", "X-B: c"}},
      {"\"say \"\"hi\"\"\",x", {"say \"hi\"", "x"}},
      {"\"two\nlines\",x\nnext,record", {"two\nlines", "x"}},
      {"\n\n\r\nfirst\nsecond", {"first"}},
      {"a,", {"a", ""}},
      {",", {"", ""}},
      {"a\r\nb", {"a"}},
      {"\"q\r\nr\"", {"q\nr"}},
      {"\"\"", {""}},
  };
  for (const auto& c : cases) {
    CsvReader r(c.in);
    auto rec = r.Read();
    ASSERT_TRUE(rec.has_value()) << c.in << ": " << rec.error().What();
    ASSERT_TRUE(rec->has_value()) << c.in;
    EXPECT_EQ(**rec, c.want) << c.in;
  }
}

TEST(CsvReader, EndOfInput) {
  for (const char* in : {"", "\n", "\n\r\n\n"}) {
    CsvReader r(in);
    auto rec = r.Read();
    ASSERT_TRUE(rec.has_value()) << in;
    EXPECT_FALSE(rec->has_value()) << in;
  }
}

// Columns count from 1. An unclosed quote is reported just past the end: "open with its quote is 5
// bytes, hence column 6. If the record began on an earlier line, that line is named too.
TEST(CsvReader, Errors) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"ab\"c", "parse error on line 1, column 3: bare \" in non-quoted-field"},
      {" \"a\"", "parse error on line 1, column 2: bare \" in non-quoted-field"},
      {"\"a\"b", "parse error on line 1, column 4: extraneous or missing \" in quoted-field"},
      {"\"open", "parse error on line 1, column 6: extraneous or missing \" in quoted-field"},
      {"\"open\nmore", "record on line 1; parse error on line 2, column 5: extraneous or missing \" in quoted-field"},
  };
  for (const auto& c : cases) {
    CsvReader r(c.in);
    auto rec = r.Read();
    ASSERT_FALSE(rec.has_value()) << c.in;
    EXPECT_EQ(rec.error().What(), c.want) << c.in;
  }
}

TEST(CsvReader, ReadAllChecksFieldCount) {
  CsvReader r("a,b\nc,d\n");
  auto all = r.ReadAll();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, (std::vector<Record>{{"a", "b"}, {"c", "d"}}));

  CsvReader bad("a,b\nc\n");
  auto e = bad.ReadAll();
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().What(), "record on line 2: wrong number of fields");

  CsvReader loose("a,b\nc\n");
  // A negative count turns the check off.
  loose.SetFieldsPerRecord(-1);
  EXPECT_TRUE(loose.ReadAll().has_value());
}

}  // namespace
}  // namespace vorsel::core
