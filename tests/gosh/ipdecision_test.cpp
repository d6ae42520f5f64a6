/*
 * Exercises a table of texts with expiry times, first through its C++ methods, then from template
 * rules, then through the two entry points of its Match method. A text matches while the time
 * asked about is below its stored time. Copies and the template value made from a decision share
 * one map, so an Add or a freeze through one handle is seen through the others.
 */
#include "gosh/ipdecision.h"

#include <gtest/gtest.h>

#include "matcher_test_util.h"

namespace vorsel::gosh {
namespace {

using testing::RunRule;
using tmpl::Value;

TEST(IPDecision, AddMatchLength) {
  IPDecision d = NewIPDecision();
  EXPECT_EQ(d.Length(), 0u);
  EXPECT_FALSE(d.Match("a", 0));
  EXPECT_TRUE(d.Add("a", 100).value());
  EXPECT_TRUE(d.Match("a", 99));
  EXPECT_FALSE(d.Match("a", 100));  // expired at its time
  EXPECT_FALSE(d.Match("A", 0));    // texts compare exactly
  EXPECT_EQ(d.Length(), 1u);
  EXPECT_TRUE(d.Add("a", 200).value());  // replaces
  EXPECT_TRUE(d.Match("a", 150));
  EXPECT_EQ(d.Length(), 1u);
  IPDecision copy = d;  // copies share the map
  ASSERT_TRUE(copy.Add("10.0.0.1", -5));
  EXPECT_EQ(d.Length(), 2u);
  // Negative times get no special meaning: -6 is before the expiry -5 and matches, -5 is not.
  EXPECT_TRUE(d.Match("10.0.0.1", -6));
  EXPECT_FALSE(d.Match("10.0.0.1", -5));
}

TEST(IPDecision, ThroughRules) {
  EXPECT_EQ(RunRule("{{ $d := NewIPDecision }}{{ $d.Add \"1.2.3.4\" 100 }} {{ $d.Match \"1.2.3.4\" 99 }} "
                    "{{ $d.Match \"1.2.3.4\" 100 }} {{ $d.Length }} {{ $d.Map }} {{ $d }}"),
            "true true false 1 map[1.2.3.4:100] {map[1.2.3.4:100]}");
  // The times are 64-bit: a computed default integer must be converted first.
  Value data = Value::NewMap();
  // An int stored in the data is not converted to int64 when passed to Match; literals in the rule
  // above are.
  ASSERT_TRUE(data.Map()->Set("now", Value::Int(5)));
  EXPECT_EQ(RunRule("{{ $d := NewIPDecision }}{{ $d.Match \"x\" .now }}", data),
            "ERROR: template: t:1:41: executing \"t\" at <.now>: wrong type for value; expected int64; got int");
}

TEST(IPDecision, FrozenMapRefusesAdd) {
  IPDecision d;
  ASSERT_TRUE(d.Add("a", 1));
  Value v = IPDecisionValue(d);
  // Freezing the template value also freezes d, because both refer to the same map; the length
  // check further down shows that the refused Add left nothing behind.
  v.Freeze();
  auto r = d.Add("b", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "cannot modify a frozen map");
  EXPECT_EQ(AsIPDecision(v)->Length(), 1u);
  // A value of another kind gives a null pointer, so callers have to test the result before using
  // it.
  EXPECT_EQ(AsIPDecision(Value::Int(1)), nullptr);
}

// Match's direct entry answers as its native: decisions that hold the text or not, times before, at and after the
// expiry, and receivers that are no decision.
TEST(IPDecision, MatchDirectEntryAnswersAsTheNative) {
  IPDecision d;
  ASSERT_TRUE(d.Add("1.2.3.4", 100));
  ASSERT_TRUE(d.Add("::1", -5));
  tmpl::Type::Member m;
  ASSERT_TRUE(IPDecisionType()->Lookup(tmpl::Intern("Match"), m));
  ASSERT_NE(m.method, nullptr);
  const tmpl::Callable& fn = *m.method->fn;
  ASSERT_NE(fn.direct, nullptr);
  // The last two receivers are an int and an invalid value; even for these both entries must
  // succeed and give the same answer.
  const Value receivers[] = {IPDecisionValue(d), IPDecisionValue(NewIPDecision()), Value::Int(1), Value()};
  const std::pair<const char*, int64_t> asks[] = {{"1.2.3.4", 99}, {"1.2.3.4", 100}, {"1.2.3.4", 101}, {"::1", -6},
                                                  {"::1", -5},     {"1.2.3.5", 0},   {"", 0}};
  for (size_t r = 0; r < std::size(receivers); ++r) {
    for (const auto& [ip, now] : asks) {
      const Value args[] = {receivers[r], Value::String(ip), Value::Int64(now)};
      auto native = fn.fn(fn, std::span<const Value>(args));
      ASSERT_TRUE(native.has_value());
      // The direct entry takes pointers to its arguments and writes into a slot, where the native
      // takes a span of values and returns one.
      const Value* byAddress[] = {&args[0], &args[1], &args[2]};
      // Filled with a text first, so an entry that forgot to write its answer would show up as a
      // type mismatch.
      Value direct = Value::String("before");
      ASSERT_TRUE(fn.direct(fn, std::span<const Value* const>(byAddress), direct).has_value());
      EXPECT_EQ(direct.type(), native->type()) << "receiver " << r << " " << ip << " " << now;
      EXPECT_EQ(direct.AsBool(), native->AsBool()) << "receiver " << r << " " << ip << " " << now;
    }
  }
}

}  // namespace
}  // namespace vorsel::gosh
