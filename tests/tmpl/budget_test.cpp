// The byte budget of a run: texts and values that blow up end the run with a budget error, not the process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tmpl/budget.h"
#include "tmpl/template.h"
#include "tmpl/value.h"

namespace vorsel::tmpl {
namespace {

// Joins n copies of piece; zero or a negative n gives an empty text.
std::string Repeat(std::string_view piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

std::string Nest(int depth, std::string_view body) {
  return Repeat("{{range $.L}}", depth) + std::string(body) + Repeat("{{end}}", depth);
}

// A function that charges what it builds: a text of n bytes.
core::Result<Value> Grow(const Callable&, std::span<const Value> a) {
  size_t n = static_cast<size_t>(a[0].AsInt());
  // The charge comes before the text is built, so a refused size costs no allocation.
  if (auto st = ChargeValue(n); !st) return std::unexpected(st.error());
  return Value::String(std::string(n, 'g'));
}

// One that forgets to: the executor still counts the fresh text it returns.
core::Result<Value> Sneak(const Callable&, std::span<const Value> a) {
  return Value::String(std::string(static_cast<size_t>(a[0].AsInt()), 's'));
}

// One that only reads: a scan over n bytes.
core::Result<Value> Scan(const Callable&, std::span<const Value> a) {
  (void)ChargeWork(static_cast<size_t>(a[0].AsInt()));
  // The result of the charge is dropped, so a spent step budget can end the run only if the
  // executor notices it by itself. The "scanning" case rests on that.
  return Value::Bool(false);
}

// One that ignores a spent budget and reports an error of its own.
core::Result<Value> Stubborn(const Callable&, std::span<const Value>) {
  (void)ChargeBytes(size_t{1} << 40);
  // By now the charge of 2^40 bytes has been refused. The run must still report the memory budget
  // and not this text.
  return core::Err("something else");
}

const FuncMap& BudgetFuncs() {
  static const Callable grow{.name = "grow", .params = {Type::Int()}, .result = Type::String(), .fn = Grow};
  static const Callable sneak{.name = "sneak", .params = {Type::Int()}, .result = Type::String(), .fn = Sneak};
  static const Callable scan{.name = "scan", .params = {Type::Int()}, .result = Type::Bool(), .fn = Scan};
  static const Callable stubborn{
      .name = "stubborn", .params = {}, .shape = ResultShape::kValueError, .result = Type::String(), .fn = Stubborn};
  // The map is built once, on first use, and is never deleted, so templates parsed against it can
  // keep referring to it. The callables are static too, because the map is handed their addresses.
  static const FuncMap* m = [] {
    auto* f = new FuncMap();
    const Callable* all[] = {&grow, &sneak, &scan, &stubborn};
    f->Add(all);
    return f;
  }();
  return *m;
}

// The data that the test templates read as $. Big is below the default value cap, but html turns
// each & into the five bytes of &amp;, so one copy already grows to 3000000 bytes.
struct BudgetWorld {
  Value root = Value::NewMap();
  BudgetWorld() {
    (void)root.Map()->Set("L", Value::StringList(std::vector<std::string>{"a", "b", "c"}));
    std::vector<Value> wide(1000, Value::Int(1));
    (void)root.Map()->Set("Wide", Value::List(Type::AnyList(), std::move(wide)));
    (void)root.Map()->Set("Big", Value::String(std::string(600000, '&')));
    // Texts read out of a frozen map are borrowed: storing one elsewhere copies it.
    Value frozen = Value::NewMap();
    (void)frozen.Map()->Set("Big", Value::String(std::string(600000, 'f')));
    frozen.Freeze();
    (void)root.Map()->Set("Frozen", frozen);
  }
  // The root map is not frozen and templates can call Set on it, so links between values are cut
  // before root is destroyed.
  ~BudgetWorld() { BreakCycles(root); }
};

// Parse errors and run errors come back through the same status, so a typo in a test text also
// looks like a failed run; checking the message tells them apart. The limits go in at Parse, and
// the world is new for each call, so a Set in one case cannot reach the next.
core::Status RunText(const std::string& text, Sink& sink, const Limits& limits = {}) {
  auto t = Parse("t", text, &BudgetFuncs(), limits);
  if (!t) return std::unexpected(t.error());
  BudgetWorld w;
  return Execute(**t, w.root, sink);
}

const std::string kValueCap = "value exceeds the size limit of 1048576 bytes";

TEST(RunBudget, BlowUpsEndWithABudgetError) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // the end of the run's error
  };
  // Starting from 2 bytes, the 19th doubling makes 2^20 bytes, which is exactly the cap, and the
  // 20th is refused. Without a cap, 31 doublings would make 4 GiB.
  const std::string doubling = "{{$x := \"ab\"}}";
  const Case cases[] = {
      {"printf doubling", doubling + Repeat("{{$x = printf \"%s%s\" $x $x}}", 31), kValueCap},
      {"print doubling", doubling + Repeat("{{$x = print $x $x}}", 31), kValueCap},
      {"print of many operands", "{{$x := printf \"%999999d\" 1}}{{print $x $x $x $x $x $x}}", kValueCap},
      {"html growth", "{{$x := \"&&\"}}" + Repeat("{{$x = html $x $x}}", 31), kValueCap},
      {"js growth", "{{$x := \"<>\"}}" + Repeat("{{$x = js $x}}", 31), kValueCap},
      {"urlquery growth", "{{$x := \"%%\"}}" + Repeat("{{$x = urlquery $x $x}}", 31), kValueCap},
      {"escaping a long input", "{{html $.Big $.Big}}",
       "error calling html: value exceeds the size limit of 1048576 bytes"},
      {"nested ranges around a wide printf", Nest(8, "{{printf \"%999999d\" 1}}"), std::string(kMemoryBudgetText)},
      {"nested ranges, 12 deep", Nest(12, "{{printf \"%999999d\" 1}}"), std::string(kMemoryBudgetText)},
      {"many wide printfs", Repeat("{{printf \"%999999d\" 1}}", 170), std::string(kMemoryBudgetText)},
      {"one printf of many wide verbs", "{{printf \"" + Repeat("%999999d", 100) + "\" 1 1 1 1 1 1 1 1 1 1 1 1}}",
       kValueCap},
      {"padded elements of a list", "{{printf \"%999999v\" $.Wide}}", kValueCap},
      {"a charging function", Nest(8, "{{grow 1000000}}"), std::string(kMemoryBudgetText)},
      {"a function that does not charge", Nest(8, "{{sneak 1000000}}"), std::string(kMemoryBudgetText)},
      {"a value past the cap", "{{grow 2000000}}", "error calling grow: " + std::string(kValueCap)},
      {"scanning", Nest(12, "{{scan 1000000}}"), std::string(kStepBudgetText)},
      {"comparing long texts", "{{$x := printf \"%999999d\" 1}}" + Nest(12, "{{eq $x $x}}"),
       std::string(kStepBudgetText)},
      {"copies into a map", "{{$m := $}}" + Nest(8, "{{$m.Set \"k\" $.Frozen.Big}}"), std::string(kMemoryBudgetText)},
      {"the budget wins over a function's own error", "{{stubborn}}", std::string(kMemoryBudgetText)},
  };
  for (const Case& c : cases) {
    // Each case runs with both sinks, because the budget has to end the run whether the output is
    // dropped or kept.
    for (bool discard : {true, false}) {
      DiscardSink drop;
      TextSink keep;
      // The two sinks are different types, so one operand is cast to Sink& to give the conditional
      // a common type.
      Sink& sink = discard ? static_cast<Sink&>(drop) : keep;
      auto st = RunText(c.text, sink);
      ASSERT_FALSE(st.has_value()) << c.name;
      // Only the end is compared, since the message starts with the template name and position,
      // which differ by case.
      EXPECT_TRUE(st.error().What().ends_with(c.want)) << c.name << ": " << st.error().What();
      EXPECT_LE(keep.text.size(), kDefaultRunBytes) << c.name;
    }
  }
}

TEST(RunBudget, ErrorNamesTheCallAndItsPosition) {
  DiscardSink sink;
  auto st = RunText("{{$x := \"ab\"}}" + Repeat("{{$x = printf \"%s%s\" $x $x}}", 20), sink);
  ASSERT_FALSE(st.has_value());
  // The twentieth doubling would make 2 MiB.
  EXPECT_EQ(st.error().What(), "template: t:1:553: executing \"t\" at <printf \"%s%s\" $x $x>: error calling printf: " +
                                   std::string(kValueCap));
  st =
      RunText(Nest(2, "{{printf \"%999999d\" 1}}") + "{{printf \"%999999d\" 1}}", sink, Limits{.maxRunBytes = 5000000});
  ASSERT_FALSE(st.has_value());
  // Offset 28 is the printf inside the loops: two range actions of 13 bytes and two braces. Nine
  // passes would make 8999991 bytes, so the 5000000 run out before the last printf is reached.
  // Unlike the value cap, this message has no "error calling" part.
  EXPECT_EQ(st.error().What(),
            "template: t:1:28: executing \"t\" at <printf \"%999999d\" 1>: run exceeded its memory budget");
}

TEST(RunBudget, OutputToTheSinkIsCounted) {
  // Plain template text repeated by loops, and printed values, both count.
  TextSink sink;
  // The loops would write 729 texts of 10000 bytes, 7290000 in total, so at most ten whole texts
  // fit.
  auto st = RunText(Nest(6, std::string(10000, 't')), sink, Limits{.maxRunBytes = 100000});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().What().ends_with(kMemoryBudgetText)) << st.error().What();
  EXPECT_LE(sink.text.size(), 100000u);

  TextSink values;
  st = RunText(Nest(6, "{{$.Wide}}"), values, Limits{.maxRunBytes = 100000});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().What().ends_with(kMemoryBudgetText)) << st.error().What();
  EXPECT_LE(values.text.size(), 100000u);
}

TEST(RunBudget, LimitsAreExactAndConfigurable) {
  Limits small{.maxValueBytes = 10};
  struct Case {
    std::string text;
    bool ok;
  };
  // The cap is inclusive: a value of 10 bytes passes and one of 11 fails. Escaped texts are
  // measured after escaping, so "<<" counts as 8 bytes and "<<<" as 12.
  const Case cases[] = {
      {"{{printf \"%10d\" 1}}", true},
      {"{{printf \"%11d\" 1}}", false},
      {"{{printf \"%.9f\" 1.0}}", false},  // 1.000000000 is 11 bytes
      {"{{print \"12345\" \"67890\"}}", true},
      {"{{print \"12345\" \"678901\"}}", false},
      {"{{println \"12345\" \"678\"}}", true},  // with the blank and the newline: 10
      {"{{html \"<<\"}}", true},                // &lt;&lt;
      {"{{html \"<<<\"}}", false},
      {"{{grow 10}}", true},
      {"{{grow 11}}", false},
  };
  for (const Case& c : cases) {
    TextSink sink;
    auto st = RunText(c.text, sink, small);
    EXPECT_EQ(st.has_value(), c.ok) << c.text << ": " << (st ? "" : st.error().What());
    // The error may be read only when the run failed. The message must quote the configured limit
    // and not the default.
    if (!c.ok && !st) {
      EXPECT_TRUE(st.error().What().ends_with("value exceeds the size limit of 10 bytes")) << st.error().What();
    }
  }
}

TEST(RunBudget, OrdinaryRunsAreUntouchedAndEachRunStartsAfresh) {
  // A run that spends most of the budget (each text is made, then written), many times over: every run has its own.
  const std::string text = Repeat("{{grow 1000000}}", 8) + "{{printf \"%s-%d\" \"ok\" 7}}";
  for (int i = 0; i < 3; ++i) {
    TextSink sink;
    auto st = RunText(text, sink);
    ASSERT_TRUE(st.has_value()) << st.error().What();
    EXPECT_TRUE(sink.text.ends_with("ok-7"));
  }
}

// Here the budget goes to Execute, while Parse keeps its default limits. A parse error returns
// before usage is written.
core::Status RunBudgeted(const std::string& text, const RunBudget& budget, RunUsage& usage) {
  auto t = Parse("t", text, &BudgetFuncs());
  if (!t) return std::unexpected(t.error());
  BudgetWorld w;
  DiscardSink sink;
  return Execute(**t, w.root, sink, budget, &usage);
}

TEST(RunBudget, CallerSizedBudgetsReplaceTheTemplatesAndUsageTellsWhatEndedTheRun) {
  using Spent = RunUsage::Spent;
  const RunBudget roomy{.maxSteps = 100000000, .maxRunBytes = uint64_t{1} << 32, .maxValueBytes = size_t{8} << 20};
  struct Case {
    const char* name;
    std::string text;
    RunBudget budget;
    Spent want;
  };
  // An empty budget means the defaults. The small ones are set below what the text needs: 500
  // steps for 1000 iterations, 20000 steps for 27 times 1000, and 5000 bytes for ten texts of
  // 1000.
  const Case cases[] = {
      {"an ordinary run", "{{range $.Wide}}{{.}}{{end}}", {}, Spent::kNone},
      {"steps of a small budget", "{{range $.Wide}}{{.}}{{end}}", {.maxSteps = 500}, Spent::kSteps},
      {"steps of nested loops", Nest(3, "{{range $.Wide}}{{end}}"), {.maxSteps = 20000}, Spent::kSteps},
      {"bytes of a small budget", Repeat("{{grow 1000}}", 10), {.maxRunBytes = 5000}, Spent::kMemory},
      {"one value past the cap", "{{grow 2000000}}", {}, Spent::kValue},
      {"printf past the cap", "{{printf \"%2000000d\" 1}}", {}, Spent::kValue},
      {"a larger cap", "{{grow 2000000}}{{printf \"%2000000d\" 1}}", roomy, Spent::kNone},
      {"more bytes", Repeat("{{grow 1000000}}", 40), roomy, Spent::kNone},
      {"more steps", Nest(2, "{{range $.Wide}}{{end}}"), roomy, Spent::kNone},
      {"an error that is no budget", "{{index $.L 7}}", {}, Spent::kNone},
  };
  for (const Case& c : cases) {
    RunUsage usage;
    auto st = RunBudgeted(c.text, c.budget, usage);
    EXPECT_EQ(usage.spent, c.want) << c.name;
    EXPECT_EQ(usage.OverBudget(), c.want != Spent::kNone) << c.name;
    // The status is not checked for kNone, because the index case fails as well, without spending
    // a budget.
    if (c.want != Spent::kNone) {
      EXPECT_FALSE(st.has_value()) << c.name;
    }
    EXPECT_GT(usage.steps, 0u) << c.name;
    // A run that was cut off must also report no more than it was allowed.
    EXPECT_LE(usage.steps, c.budget.maxSteps) << c.name;
    EXPECT_LE(usage.bytes, c.budget.maxRunBytes) << c.name;
  }
  // What a run used: one step per node and iteration, one per 64 bytes made.
  RunUsage usage;
  ASSERT_TRUE(RunBudgeted("{{grow 6400}}", {}, usage).has_value());
  // The text is counted once: neither its return from grow nor its writing to a DiscardSink adds
  // to the 6400 bytes.
  EXPECT_EQ(usage.bytes, 6400u);
  // 6400 bytes at 64 per step give 100 steps; the margin of ten is for the nodes.
  EXPECT_GE(usage.steps, 100u);
  EXPECT_LE(usage.steps, 110u);
}

TEST(RunBudget, OutsideARunNothingIsCounted) {
  EXPECT_TRUE(ChargeBytes(size_t{1} << 40).has_value());
  EXPECT_TRUE(ChargeWork(size_t{1} << 40).has_value());
  EXPECT_EQ(MaxValueBytes(), kDefaultValueBytes);
  // The cap on a single value still applies outside a run, unlike the totals.
  EXPECT_FALSE(ChargeValue(kDefaultValueBytes + 1).has_value());
  // A native called directly works as it does in a run.
  auto r = Grow(*FindBuiltin("print"), std::vector<Value>{Value::Int(5)});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->AsString(), "ggggg");
}

}  // namespace
}  // namespace vorsel::tmpl
