/*
 * Compares JSON text with literal expected strings, from single strings and numbers up to whole
 * documents. JsonText and FloatText turn the append functions into values a table can compare.
 * Marshal and MarshalIndent then serialise JsonValue trees, and JsonWriter builds a document call
 * by call, with its result or first error read from Finish.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace vorsel::core {
namespace {

std::string JsonText(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

// Folds a false return into the word "unsupported", so refusals and printed numbers fit the same
// comparison. NaN and infinity take that path.
std::string FloatText(double v, int bits = 64) {
  std::string out;
  if (!AppendJsonFloat(out, v, bits)) return "unsupported";
  return out;
}

TEST(Json, StringEscaping) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"h\u00e9llo \U0001F600", "\"h\u00e9llo \U0001F600\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\ufffd", "\"\ufffd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonText(c.in), c.want) << c.want;
}

// In this table 1e-6 and 1e20 are still plain, while 1e-7 and 1e21 switch to an exponent. With
// bits 32 the digits need only identify a float: 0.1f widened to double is about 0.100000001, yet
// prints 0.1.
TEST(Json, Floats) {
  struct {
    double v;
    int bits;
    std::string want;
  } cases[] = {
      {0, 64, "0"},
      {1, 64, "1"},
      {-2.5, 64, "-2.5"},
      {0.1, 64, "0.1"},
      {123456789, 64, "123456789"},
      {1e20, 64, "100000000000000000000"},
      {1e21, 64, "1e+21"},
      {1.5e300, 64, "1.5e+300"},
      {0.000001, 64, "0.000001"},
      {0.0000001, 64, "1e-7"},
      {1.234e-10, 64, "1.234e-10"},
      {5e-324, 64, "5e-324"},
      {0.1f, 32, "0.1"},
      {16777216.0f, 32, "16777216"},
      {1e21f, 32, "1e+21"},
  };
  for (const auto& c : cases) EXPECT_EQ(FloatText(c.v, c.bits), c.want) << c.want;
  EXPECT_EQ(FloatText(std::nan("")), "unsupported");
  EXPECT_EQ(FloatText(std::numeric_limits<double>::infinity()), "unsupported");
}

TEST(Json, MarshalCompactAndIndented) {
  // A JsonRecord keeps its fields in the order given, a JsonObject is written with sorted keys (z,
  // a, m comes out as a, m, z), and raw JSON is re-spaced to match the style around it.
  JsonValue v = JsonRecord{
      {"name", "agent"},
      {"count", 3},
      {"ratio", 0.5},
      {"tags", JsonArray{"b", "a"}},
      {"empty", JsonArray{}},
      {"none", nullptr},
      {"map", JsonObject{{"z", true}, {"a", false}, {"m", JsonObject{}}}},
      {"raw", JsonValue::Raw(R"({"k": [1, 2], "s": "x y"})")},
  };
  EXPECT_EQ(*Marshal(v), R"({"name":"agent","count":3,"ratio":0.5,"tags":["b","a"],"empty":[],"none":null,)"
                         R"("map":{"a":false,"m":{},"z":true},"raw":{"k":[1,2],"s":"x y"}})");
  EXPECT_EQ(*MarshalIndent(v, "", "  "),
            "{\n"
            "  \"name\": \"agent\",\n"
            "  \"count\": 3,\n"
            "  \"ratio\": 0.5,\n"
            "  \"tags\": [\n"
            "    \"b\",\n"
            "    \"a\"\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"none\": null,\n"
            "  \"map\": {\n"
            "    \"a\": false,\n"
            "    \"m\": {},\n"
            "    \"z\": true\n"
            "  },\n"
            "  \"raw\": {\n"
            "    \"k\": [\n"
            "      1,\n"
            "      2\n"
            "    ],\n"
            "    \"s\": \"x y\"\n"
            "  }\n"
            "}");
  // The prefix starts each line except the first and comes before the indent.
  EXPECT_EQ(*MarshalIndent(JsonArray{1, JsonObject{{"a", 1}}}, ">", "\t"), "[\n>\t1,\n>\t{\n>\t\t\"a\": 1\n>\t}\n>]");
  EXPECT_EQ(*MarshalIndent(JsonObject{}, "", "  "), "{}");
  EXPECT_EQ(*Marshal(JsonValue(uint64_t{18446744073709551615ULL})), "18446744073709551615");
  // The lowest int64 is written as a subtraction because 9223372036854775808 does not fit the type
  // before the minus applies.
  EXPECT_EQ(*Marshal(JsonValue(int64_t{-9223372036854775807 - 1})), "-9223372036854775808");
}

TEST(Json, Errors) {
  auto nan = Marshal(JsonArray{1, std::nan("")});
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().What(), "json: unsupported value: NaN");
  auto inf = Marshal(JsonValue(-std::numeric_limits<double>::infinity()));
  EXPECT_EQ(inf.error().What(), "json: unsupported value: -Inf");
  for (const char* bad : {"", "{", "}", "[1", "\"abc", "{\"a\":1]"}) {
    EXPECT_FALSE(Marshal(JsonValue::Raw(bad)).has_value()) << bad;
  }
  JsonWriter w;
  w.BeginObject();
  EXPECT_EQ(w.Finish().error().What(), "json: unfinished document");
  // The misplaced key does not stop the calls after it; the error is held back until Finish
  // reports it.
  JsonWriter k;
  k.BeginArray();
  k.Key("a");
  k.Int(1);
  k.EndArray();
  EXPECT_EQ(k.Finish().error().What(), "json: key outside an object");
}

TEST(Json, Writer) {
  JsonWriter w;
  w.BeginObject();
  w.Key("a<b");
  w.Int(-1);
  w.Key("list");
  w.BeginArray();
  w.Uint(2);
  w.Float(1e-7);
  w.Bool(true);
  w.Null();
  w.String("x");
  w.EndArray();
  w.EndObject();
  EXPECT_EQ(*w.Finish(), R"({"a\u003cb":-1,"list":[2,1e-7,true,null,"x"]})");
}

}  // namespace
}  // namespace vorsel::core
