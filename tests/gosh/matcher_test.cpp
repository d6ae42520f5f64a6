/*
 * Checks the matchers, the IPv4 lookup functions and the frozen state of their values, for the
 * most part as a rule would use them. A test builds a data map, RunRule parses and executes a
 * short template over it, and the printed text or the whole error text is compared. Where sharing
 * or a bare error message matters, the constructor is called directly from C++ instead. Lists are
 * shared between the data map and the matchers, so several tests depend on the order in which a
 * list is built, changed, frozen and read.
 */
#include "gosh/matcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/quote.h"
#include "gosh/ipdecision.h"
#include "matcher_test_util.h"

namespace vorsel::gosh {
namespace {

using tmpl::Value;

using testing::RunRule;

Value Data(std::vector<std::string> list) {
  Value m = Value::NewMap();
  (void)m.Map()->Set("list", Value::StringList(std::span<const std::string>(list)));
  return m;
}

// Copies the texts out, so the result stays as it was when the list is changed later.
std::vector<std::string> ListTexts(const Value& list) {
  std::vector<std::string> out;
  for (const Value& e : list.Elements()) out.emplace_back(e.AsString());
  return out;
}

TEST(Matchers, MatchOneThroughRules) {
  struct Case {
    const char* ctor;
    std::vector<std::string> words;
    std::vector<std::pair<const char*, bool>> probes;
  } cases[] = {
      {"NewHashMatcher", {"a", "b", "a"}, {{"a", true}, {"b", true}, {"A", false}, {"", false}, {"ab", false}}},
      {"NewEqualityMatcher", {"b", "a"}, {{"a", true}, {"A", false}, {"b", true}, {"c", false}}},
      {"NewSubstringMatcher", {"admin", "/etc"}, {{"/x/admin/y", true}, {"/etc/passwd", true}, {"/adm", false}}},
      {"NewSubstringMatcher", {"zz", ""}, {{"", true}, {"anything", true}}},
      {"NewRegexpMatcher", {"^/a", "b+c$"}, {{"/abc", true}, {"xbbc", true}, {"x/a", false}, {"bcx", false}}},
      {"NewGlobMatcher", {"*.php", "/admin/*"}, {{"/x/y.php", true}, {"/admin/a/b", true}, {"/php", false}}},
      {"NewAhoCorasickMatcher", {"he", "she", "his", "hers"}, {{"ushers", true}, {"HERS", false}, {"", false}}},
      {"NewAhoCorasickMatcher", {}, {{"", false}, {"x", false}}},
      // Words that all hold '.': input is tested for it first, and a word may start before the first one.
      {"NewAhoCorasickMatcher",
       {"/..", "%5c..%5c"},
       {{"/a/b", false}, {"x.y", false}, {"a/b/../c", true}, {"q%5c..%5c", true}, {"a.%5c..%5c", true}}},
      {"NewHashMatcher", {}, {{"", false}}},
  };
  for (const auto& c : cases) {
    for (const auto& [probe, want] : c.probes) {
      // Quote turns the probe into a template string literal. For the probe "a" the text becomes
      // {{ $m := NewHashMatcher .list }}{{ $m.MatchOne "a" }}, so the matcher is built anew for
      // each probe and no state passes between them.
      std::string text = std::string("{{ $m := ") + c.ctor + " .list }}{{ $m.MatchOne " + core::Quote(probe) + " }}";
      EXPECT_EQ(RunRule(text, Data(c.words)), want ? "true" : "false") << c.ctor << " " << probe;
    }
  }
}

// Rules can print these names with %T, so they are part of the visible behaviour. The matchers
// built from a list show as pointers, while IPV4Matcher and IPDecision show as plain values.
TEST(Matchers, TypeNamesAsRulesPrintThem) {
  struct Case {
    const char* expr;
    const char* type;
  } cases[] = {
      {"NewHashMatcher .list", "*gosh.HashEqualityMatcher"},
      {"NewEqualityMatcher .list", "*gosh.EqualityMatcher"},
      {"NewSubstringMatcher .list", "*gosh.SubstringMatcher"},
      {"NewRegexpMatcher .list", "*gosh.RegexpMatcher"},
      {"NewGlobMatcher .list", "*gosh.globMatcher"},
      {"NewAhoCorasickMatcher .list", "*gosh.AhoCorasickMatcher"},
      {"NewIPV4Matcher 1 2", "gosh.IPV4Matcher"},
      {"NewIPDecision", "gosh.IPDecision"},
  };
  for (const auto& c : cases) {
    // The single word "a" is valid both as a regexp and as a glob, so one data map serves every
    // list constructor.
    EXPECT_EQ(RunRule(std::string("{{ printf \"%T\" (") + c.expr + ") }}", Data({"a"})), c.type);
  }
}

TEST(Matchers, EqualityMatcherSortsTheCallersList) {
  // Kept in a variable because the rule's effect on the list is read back through the same map
  // afterwards.
  Value data = Data({"b", "a", "c"});
  EXPECT_EQ(RunRule("{{ $m := NewEqualityMatcher .list }}{{ $m.MatchOne \"a\" }}", data), "true");
  EXPECT_EQ(ListTexts(*data.Map()->Get("list")), (std::vector<std::string>{"a", "b", "c"}));
  // The matcher shares the list: a later change to it is seen.
  Value list = *data.Map()->Get("list");
  // The list is already a, b, c here. Writing "0" over "a" leaves it in ascending order, so a
  // lookup that relies on the order still works on the changed list.
  EqualityMatcher m = NewEqualityMatcher(list);
  (*list.MutableElements())[0] = Value::String("0");
  EXPECT_TRUE(m.MatchOne("0"));
  EXPECT_FALSE(m.MatchOne("a"));
}

// Sorting in place would write to a frozen list, so the constructor has to leave the caller's
// order b, a alone and still find both words.
TEST(Matchers, EqualityMatcherOverAFrozenListSortsACopy) {
  std::vector<std::string> words = {"b", "a"};
  Value list = Value::StringList(std::span<const std::string>(words));
  list.Freeze();
  EqualityMatcher m = NewEqualityMatcher(list);
  EXPECT_EQ(ListTexts(list), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(m.MatchOne("a"));
  EXPECT_TRUE(m.MatchOne("b"));
  EXPECT_FALSE(m.MatchOne("c"));
}

TEST(Matchers, SubstringMatcherSharesTheList) {
  std::vector<std::string> words = {"x"};
  Value list = Value::StringList(std::span<const std::string>(words));
  SubstringMatcher m = NewSubstringMatcher(list);
  // "abc" holds no "x". Once the shared element becomes "b" the same matcher finds it, without
  // being built again.
  EXPECT_FALSE(m.MatchOne("abc"));
  (*list.MutableElements())[0] = Value::String("b");
  EXPECT_TRUE(m.MatchOne("abc"));
}

// The number in the message is the zero-based place of the first bad pattern: in {"a", "("} the
// second one fails, so it says 1. Through a rule the message gets the template's position prefix,
// while a direct call returns it bare.
TEST(Matchers, ConstructorErrors) {
  EXPECT_EQ(RunRule("{{ NewRegexpMatcher .list }}", Data({"a", "("})),
            "ERROR: template: t:1:3: executing \"t\" at <NewRegexpMatcher .li...>: error calling NewRegexpMatcher: "
            "unable to compile regexp 1 \"(\": error parsing regexp: missing closing ): `(`");
  struct Case {
    std::vector<std::string_view> patterns;
    const char* error;
  } cases[] = {
      {{"\"\\"},
       "unable to compile regexp 0 \"\\\"\\\\\": error parsing regexp: trailing backslash at end of expression: ``"},
      {{"ok", "a)"}, "unable to compile regexp 1 \"a)\": error parsing regexp: unexpected ): `a)`"},
      {{"[z-a]"}, "unable to compile regexp 0 \"[z-a]\": error parsing regexp: invalid character class range: `z-a`"},
      {{"x**"}, "unable to compile regexp 0 \"x**\": error parsing regexp: invalid nested repetition operator: `**`"},
  };
  // The pattern is quoted in the message, so the two characters quote and backslash of the first
  // case appear with a backslash before each.
  for (const auto& c : cases) {
    auto m = NewRegexpMatcher(c.patterns);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().What(), c.error);
  }
  // "*" is valid and "a[b" is not, so the error names index 1 and the constructor yields no
  // matcher at all, not one with the good patterns.
  auto glob = NewGlobMatcher(std::vector<std::string_view>{"*", "a[b", "c"});
  ASSERT_FALSE(glob);
  EXPECT_EQ(glob.error().What(), "unable to compile glob 1 \"a[b\": unterminated character class");
}

TEST(Matchers, RegexpMemoryLimit) {
  // An expression whose program would outgrow the memory limit is refused when it is compiled.
  std::string big;
  // The text is only 960 bytes and each count of 100 is modest, but together they ask for 12,000
  // copies of the letter class. It is the compiled size that trips the limit, not the length of
  // the pattern.
  for (int i = 0; i < 120; ++i) big += "\\pL{100}";
  auto m = NewRegexpMatcher(std::vector<std::string_view>{big});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().What(),
            "unable to compile regexp 0 " + core::Quote(big) + ": error parsing regexp: expression too large");
}

TEST(IPV4Matcher, IP2Long) {
  EXPECT_EQ(IP2Long("10.0.0.1").value(), 0x0A000001u);
  EXPECT_EQ(IP2Long("255.255.255.255").value(), 0xFFFFFFFFu);
  EXPECT_EQ(IP2Long("::ffff:10.0.0.1").value(), 0x0A000001u);
  EXPECT_EQ(IP2Long("bogus").error().What(), "wrong ipAddr format");
  EXPECT_EQ(IP2Long("").error().What(), "wrong ipAddr format");
  EXPECT_EQ(IP2Long("2001:db8::1").error().What(), "not a IPv4 address");
}

TEST(IPV4Matcher, SingleAndRangeLookups) {
  const uint32_t a = 0x0A000000, b = 0x0A000100;  // 10.0.0.0, 10.0.1.0
  Value two = IPV4MatcherValue(std::vector<uint32_t>{a, b});
  Value odd = IPV4MatcherValue(std::vector<uint32_t>{a, b, 0x0A000200});
  Value data = Value::NewMap();
  (void)data.Map()->Set("two", two);
  (void)data.Map()->Set("odd", odd);
  struct Case {
    const char* expr;
    const char* want;
  } cases[] = {
      {".two.MatchInRange \"10.0.0.0\"", "true"},
      {".two.MatchInRange \"10.0.0.255\"", "true"},
      {".two.MatchInRange \"10.0.1.0\"", "false"},
      {".two.MatchInRange \"9.255.255.255\"", "false"},
      {".two.MatchInRange \"::1\"", "false"},
      {".two.MatchInRange \"bogus\"", "false"},
      {".two.Match \"10.0.1.0\"", "true"},
      {".two.Match \"10.0.0.1\"", "false"},
      {".two.Match \"::ffff:10.0.1.0\"", "true"},
      {".two.Match \"2001:db8::1\"", "false"},
      {".odd.MatchInRange \"10.0.2.0\"", "false"},
      {".odd.MatchInRange \"10.0.0.7\"", "true"},
      {".two.Len", "2"},
      {".two.Less 0 1", "true"},
      {".two.Less 1 0", "false"},
  };
  for (const auto& c : cases) EXPECT_EQ(RunRule(std::string("{{ ") + c.expr + " }}", data), c.want) << c.expr;
  EXPECT_EQ(
      RunRule("{{ $m := NewIPV4Matcher 167772416 167772160 }}{{ $m.Swap 0 1 }}{{ $m }} {{ $m.Match \"10.0.0.0\" }}"),
      "<no value>[167772160 167772416] true");
  // With two entries the valid indexes are 0 and 1. A bad index ends the run with an error that
  // the template reports.
  EXPECT_EQ(RunRule("{{ .two.Swap 0 2 }}", data),
            "ERROR: template: t:1:7: executing \"t\" at <.two.Swap>: error calling Swap: runtime error: index out of "
            "range [2] with length 2");
  EXPECT_EQ(RunRule("{{ (NewIPV4Matcher).Len }}"), "0");
  // The C++ functions take the same list of numbers: a + 5 lies in the range from a up to b, and
  // an empty list matches nothing, not even 0.
  EXPECT_TRUE(IPV4MatchRange(std::vector<uint32_t>{a, b}, a + 5));
  EXPECT_FALSE(IPV4MatchSingle(std::vector<uint32_t>{}, 0));
}

TEST(FrozenObjects, WritesEndTheRun) {
  Value cfg = Value::NewMap();
  (void)cfg.Map()->Set("ips", IPV4MatcherValue(std::vector<uint32_t>{2, 1}));
  (void)cfg.Map()->Set("dec", IPDecisionValue(NewIPDecision()));
  // Before the freeze the init script may write.
  EXPECT_EQ(RunRule("{{ .ips.Swap 0 1 }}{{ .ips }}{{ .dec.Add \"a\" 100 }}", cfg), "<no value>[1 2]true");
  // Freezing the outer map also freezes the values stored in it, so both the IP list and the
  // decision refuse writes from here on.
  cfg.Freeze();
  EXPECT_EQ(RunRule("{{ .ips.Swap 0 1 }}", cfg),
            "ERROR: template: t:1:7: executing \"t\" at <.ips.Swap>: error calling Swap: cannot modify a frozen list");
  EXPECT_EQ(RunRule("{{ .dec.Add \"b\" 100 }}", cfg),
            "ERROR: template: t:1:7: executing \"t\" at <.dec.Add>: error calling Add: cannot modify a frozen map");
  // Reads still work after the freeze, and the length of 1 shows that the refused Add of "b" left
  // no entry behind.
  EXPECT_EQ(RunRule("{{ .dec.Match \"a\" 99 }} {{ .dec.Length }} {{ .ips.Match \"0.0.0.1\" }}", cfg), "true 1 true");
}

}  // namespace
}  // namespace vorsel::gosh
