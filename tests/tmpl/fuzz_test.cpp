/*
 * Feeds the template engine inputs that could crash it: random mixes of syntax pieces, texts
 * nested very deeply, and a run that builds a very long chain of maps. Each test builds its data,
 * parses with Parse and, when that yields a template, runs it with Execute into a sink. An error
 * at either stage is a normal result in the random test, while the other two state which parses
 * must succeed.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tmpl/template.h"
#include "tmpl/value.h"

namespace vorsel::tmpl {
namespace {

// Garbage and deeply nested texts must give errors (or run), never crash. Run under ASan/UBSan.
TEST(TemplateRandomStress, GarbageNeverCrashes) {
  const std::vector<std::string> fragments = {"{{",     "}}",
                                              "{{-",    " -}}",
                                              "if",     "else",
                                              "end",    "range",
                                              "with",   "$x",
                                              ":=",     "=",
                                              "|",      "(",
                                              ")",      ".",
                                              ".A",     ".B.C",
                                              "$",      "\"s\"",
                                              "`r`",    "'c'",
                                              "1",      "-2",
                                              "0x1f",   "1e3",
                                              "nil",    "true",
                                              "and",    "or",
                                              "not",    "index",
                                              "len",    "printf",
                                              "print",  "println",
                                              "call",   "eq",
                                              "lt",     "html",
                                              "js",     "urlquery",
                                              " ",      "\n",
                                              "/*",     "*/",
                                              "break",  "continue",
                                              ",",      "\\",
                                              "\"",     "'",
                                              "\xff",   "\xe2\x82",
                                              "define", "template",
                                              "{{/*",   "9999999999999999999999"};
  // The fixed seed gives the same texts on every run, so a failing iteration can be repeated.
  std::mt19937 rng(12345);
  Value data = Value::NewMap();
  (void)data.Map()->Set("A", Value::StringList(std::vector<std::string>{"x", "y"}));
  Value sub = Value::NewMap();
  (void)sub.Map()->Set("C", Value::Int(1));
  (void)data.Map()->Set("B", sub);
  (void)data.Map()->Set("Self", data);
  int parsed = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    std::string text;
    int n = 1 + static_cast<int>(rng() % 24);
    for (int i = 0; i < n; ++i) text += fragments[rng() % fragments.size()];
    // About one text in four also gets eight bytes of any value, which may include NUL and broken
    // UTF-8.
    if (rng() % 4 == 0) {
      // Random bytes too.
      for (int i = 0; i < 8; ++i) text.push_back(static_cast<char>(rng() % 256));
    }
    auto t = Parse("fuzz", text, nullptr);
    if (!t) {
      // Errors must begin with the name handed to Parse, here "fuzz"; run errors are held to the
      // same form below.
      EXPECT_TRUE(t.error().What().starts_with("template: fuzz")) << t.error().What();
      continue;
    }
    ++parsed;
    TextSink sink;
    auto st = Execute(**t, data, sink);
    if (!st) {
      EXPECT_TRUE(st.error().What().starts_with("template: fuzz")) << st.error().What();
    }
  }
  // Keeps the test meaningful: if nearly every text were rejected, Execute would hardly be
  // exercised.
  EXPECT_GT(parsed, 100);
  // The map holds itself under "Self", so its reference count cannot fall to zero until that cycle
  // is cut.
  BreakCycles(data);
}

TEST(TemplateRandomStress, DeepNesting) {
  struct Case {
    std::string text;
    bool parses;
  };
  auto rep = [](const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
  };
  // Depth is refused, length is not: 100000 nested ifs or parentheses must fail, yet 100000
  // chained fields parse, as do 50 nested withs and 40 parentheses. A stray "}}" outside an action
  // is plain text.
  const Case cases[] = {
      {rep("{{if 1}}", 100000) + rep("{{end}}", 100000), false},
      {"{{" + rep("(", 100000) + "1" + rep(")", 100000) + "}}", false},
      {rep("{{range .A}}", 5000), false},
      {rep("{{with 1}}", 50) + rep("{{end}}", 50), true},
      {"{{" + rep("(", 40) + "1" + rep(")", 40) + "}}", true},
      {"{{.A" + rep(".B", 100000) + "}}", true},
      {rep("{{", 50000), false},
      {rep("}}", 50000), true},
  };
  Value data = Value::NewMap();
  (void)data.Map()->Set("A", Value::StringList(std::vector<std::string>{"x"}));
  for (const Case& c : cases) {
    auto t = Parse("deep", c.text, nullptr);
    // Only the start of the text is printed, as the first case alone is 1.5 million bytes.
    EXPECT_EQ(t.has_value(), c.parses) << c.text.substr(0, 40);
    if (t) {
      TextSink sink;
      (void)Execute(**t, data, sink);
    }
  }
}

}  // namespace
}  // namespace vorsel::tmpl

namespace vorsel::tmpl {
namespace {

// A rule can build maps nested a million deep; dropping them must not recurse a million frames.
TEST(TemplateRandomStress, DeepStructuresAreFreedIteratively) {
  // The limits go in through Parse; Execute takes none of its own.
  Limits roomy;
  roomy.maxRunBytes = uint64_t{1} << 30;  // 200000 maps are more than a run may build by default
  roomy.maxSteps = 10000000;
  // Each pass stores a new map under "x" in the current one and steps into it, so the item count
  // sets the depth and the item values are unused.
  auto t = Parse("nest", "{{$m := $}}{{range $.Items}}{{$m = $m.NewSubMap \"x\"}}{{end}}", nullptr, roomy);
  ASSERT_TRUE(t.has_value()) << t.error().What();
  Value root = Value::NewMap();
  std::vector<Value> items(200000, Value::Int(1));
  (void)root.Map()->Set("Items", Value::List(Type::AnyList(), std::move(items)));
  DiscardSink sink;
  auto st = Execute(**t, root, sink);
  ASSERT_TRUE(st.has_value()) << st.error().What();
  int depth = 0;
  // The root is not counted, and the walk ends at the innermost map, which has no "x".
  for (const Value* m = root.Map()->Get("x"); m != nullptr && m->Map() != nullptr; m = m->Map()->Get("x")) ++depth;
  // The freeing itself happens after this check, when root goes out of scope and the whole chain
  // is dropped with it.
  EXPECT_EQ(depth, 200000);
}

}  // namespace
}  // namespace vorsel::tmpl
