// Runs rule texts through real templates with the library's tables, over a data map of sample values.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gosh/gosh.h"
#include "gosh/ip.h"
#include "tmpl/template.h"
#include "tmpl/value.h"

namespace vorsel::gosh::testing {

using tmpl::Type;
using tmpl::Value;

// The list is taken by value, so the span points at live strings for the whole call.
inline Value Strs(std::vector<std::string> s) { return Value::StringList(std::span<const std::string>(s)); }

// Builds a list of two-string arrays and not a map, so order and repeated keys survive. The sample
// "pairs" needs this: it holds "a" twice, and "A" beside it.
inline Value Pairs(std::vector<std::pair<std::string, std::string>> pairs) {
  std::vector<Value> out;
  for (auto& [k, v] : pairs) out.push_back(Value::Array(Type::StringPair(), {Value::String(k), Value::String(v)}));
  return Value::List(Type::ListOf(Type::StringPair()), std::move(out));
}

// The sample data every case may read as $.name.
inline Value SampleData() {
  // A new map is built on each call, so a case that changes its data can't affect the next one.
  // The key "missing" is left unset on purpose of the cases that read an absent value.
  Value m = Value::NewMap();
  auto set = [&](const char* k, Value v) { (void)m.Map()->Set(k, std::move(v)); };
  set("strs", Strs({"a", "b", "c"}));
  set("empty", Strs({}));
  set("nilstrs", Value::NilList(Type::StringList()));
  set("anys", Value::List(Type::AnyList(), {Value::String("a"), Value::String("b"), Value::String("c")}));
  set("mixed", Value::List(Type::AnyList(), {Value::String("a"), Value(), Value::Int(3)}));
  set("ints", Value::List(Type::ListOf(Type::Int()), {Value::Int(1), Value::Int(2), Value::Int(3)}));
  set("bools", Value::List(Type::BoolList(), {Value::Bool(false), Value::Bool(true)}));
  set("falses", Value::List(Type::BoolList(), {Value::Bool(false), Value::Bool(false)}));
  set("nobools", Value::List(Type::BoolList(), {}));
  set("pair", Value::Array(Type::StringPair(), {Value::String("k"), Value::String("v")}));
  set("pairs", Pairs({{"a", "1"}, {"b", "2"}, {"a", "3"}, {"A", "4"}}));
  set("bytes", Value::List(Type::ListOf(Type::Uint8()), {Value::Uint8('h'), Value::Uint8('i')}));
  set("u5", Value::OfUint(Type::Uint(), 5));
  set("u64", Value::Uint64(UINT64_MAX));
  set("i32", Value::Int32(-7));
  set("i64", Value::Int64(9));
  set("f", Value::Float64(1.5));
  set("nan", Value::Float64(std::numeric_limits<double>::quiet_NaN()));
  set("state", Value::OfInt(Type::Named("agent.EnabledState", tmpl::Kind::kInt32), 2));
  set("name", Value::OfString(Type::Named("gosh.TestName", tmpl::Kind::kString), "héllo"));
  set("two", Value::String("é"));
  set("long", Value::String(std::string(40, 'x') + "AB"));
  set("map", Value::NewMap());
  set("ip", IPValue(core::ParseIP("10.1.2.3")));
  set("noip", IPValue(std::nullopt));
  auto net = [](const char* s) { return IPNetValue(*ParseNet(s)); };
  set("net", net("10.0.0.0/8"));
  set("nilnet", Value::Record(IPNetType(), nullptr));
  set("nets", Value::List(Type::ListOf(IPNetType()),
                          {net("192.168.0.0/16"), Value::Record(IPNetType(), nullptr), net("10.0.0.0/8")}));
  return m;
}

// The output of text at level, or "ERR: " and the function's error text (the template's own prefix dropped), or
// "PARSE: " and the parse error.
inline std::string RunText(std::string_view text, int64_t level = 3, Value data = SampleData()) {
  // Default arguments are evaluated at each call, so a caller that passes no data gets its own
  // sample map. Pass a map explicitly when its state must be looked at or kept between runs.
  auto t = New("t", level).Parse(text);
  if (!t) return "PARSE: " + t.error().What();
  tmpl::TextSink sink;
  auto st = tmpl::Execute(**t, data, sink);
  if (!st) {
    const std::string& e = st.error().What();
    // For "... error calling slice: Requires 2 or 3 arguments" the search for the colon starts at
    // this phrase, because the position prefix before it holds colons too. What follows the
    // function's name is returned: "ERR: Requires 2 or 3 arguments".
    size_t at = e.find("error calling ");
    if (at != std::string::npos) {
      size_t colon = e.find(": ", at);
      return "ERR: " + e.substr(colon + 2);
    }
    // Errors that did not come from a function call are cut after the ">: " that closes the quoted
    // expression. Without that mark the whole text is kept.
    size_t gt = e.find(">: ");
    return "ERR: " + (gt == std::string::npos ? e : e.substr(gt + 3));
  }
  return sink.text;
}

// Holds plain pointers, so the texts must outlive the case; the tables use string literals.
struct Case {
  const char* text;
  const char* want;
};

// EXPECT_EQ lets the remaining cases run after a failure, and the template text is printed to tell
// which one failed. Each case runs at the default level.
inline void RunCases(std::span<const Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(RunText(c.text), c.want) << c.text;
}

}  // namespace vorsel::gosh::testing
