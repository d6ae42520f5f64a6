// The budgets of a request run grow with the request: the built-in rules finish on padded, oversized and
// many-headed requests and find what they find without the padding, while work that grows faster than the request
// still ends on a budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/builtin_rules.h"
#include "agent/goshvm.h"
#include "agent/state.h"
#include "agent/wafmsg.h"
#include "core/clock.h"
#include "rule_set_fixture.h"
#include "testutil/log_capture.h"

namespace vorsel::agent {
namespace {

using ruletest::MustVM;
using ruletest::Request;

std::shared_ptr<GoshVM> Builtin() {
  RuleTexts t = BuiltinRules();
  return MustVM(t.Init, t.PreRequest);
}

std::shared_ptr<WAFMsgIn> Form(std::string body) {
  return Request("/submit", {{"Content-Type", "application/x-www-form-urlencoded"}}, std::move(body));
}

std::string Repeat(std::string_view piece, size_t n) {
  std::string s;
  s.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) s += piece;
  return s;
}

// "TYPE|LOCATION|VALUE" of each signal, values cut to 40 bytes.
std::vector<std::string> Signals(const WAFMsgIn& r) {
  std::vector<std::string> out;
  for (const SignalData& s : *r.Signals) out.push_back(s.Type + "|" + s.Location + "|" + s.Value.substr(0, 40));
  return out;
}

TEST(RunBudgetFor, GrowsWithPairsHeadersAndBytes) {
  auto small = Request("/a?x=1", {{"Host", "h"}});
  // Pairs: x=1 and the Host header (2 items); bytes: URI 6, Path 2, Query 3, the pairs 2 + 5.
  const uint64_t items = 2, bytes = 6 + 2 + 3 + 2 + 5;
  tmpl::RunBudget b = RunBudgetFor(*small);
  EXPECT_EQ(b.maxSteps, kRunBaseSteps + kRunStepsPerItem * items + kRunStepsPerByte * bytes);
  EXPECT_EQ(b.maxRunBytes, kRunBaseBytes + kRunBytesPerItem * items + kRunBytesPerByte * bytes);
  EXPECT_EQ(b.maxValueBytes, kRunBaseValueBytes + kRunValueBytesPerByte * bytes);

  auto big = Form(Repeat("a&", 100000));
  tmpl::RunBudget bb = RunBudgetFor(*big);
  EXPECT_GT(bb.maxSteps, kRunBaseSteps + kRunStepsPerItem * 100000);
  EXPECT_GT(bb.maxValueBytes, kRunBaseValueBytes + kRunValueBytesPerByte * 200000);
}

// n form parts of 373 bytes whose values look like JSON (a 106-byte name, an array of 88 empty strings): each
// expands into sub-pairs worth almost what its piece of the body may spend, so 1,000 of them spend the whole budget
// of the walk's expansions.
std::string JSONLookingParts(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    std::string num = std::to_string(i);
    s += std::string(106 - num.size(), 'k') + num + "=[" + Repeat("\"\",", 87) + "\"\"]&";
  }
  return s;
}

// The attacks of padded requests are found as they are without the padding.
TEST(PaddedRequests, BuiltinRulesFindWhatTheyFindUnpadded) {
  struct Case {
    const char* name;
    std::string padding;  // form parts before the attack
    std::string attack;   // the attack's form parts
    std::vector<std::string> want;
  };
  const std::string script = "<script>alert(1)</script>";
  const Case cases[] = {
      {"18,000 empty arguments",
       Repeat("a&", 18000),
       "c=cat /etc/passwd&k=system(1)",
       {"CMDEXE|POST|c=cat /etc/passwd", "CODEINJECTION|POST|k=system(1)"}},
      {"150,000 empty arguments",
       Repeat("a&", 150000),
       "c=cat /etc/passwd&k=system(1)",
       {"CMDEXE|POST|c=cat /etc/passwd", "CODEINJECTION|POST|k=system(1)"}},
      {"one value of 1.1 MB",
       "v=" + script + std::string(1100000, 'x') + "&",
       "c=cat /etc/passwd",
       {"XSS|POST|v=" + script + std::string(40 - 2 - script.size(), 'x'), "CMDEXE|POST|c=cat /etc/passwd"}},
      {"30,000 arguments with values", Repeat("name=value&", 30000), "q=1' or '1'='1", {"SQLI|POST|q=1' or '1'='1"}},
      {"1,000 values that look like JSON", JSONLookingParts(1000), "q=" + script, {"XSS|POST|q=" + script}},
  };
  auto vm = Builtin();
  for (const Case& c : cases) {
    std::vector<std::string> alone;
    for (bool padded : {false, true}) {
      auto r = Form(padded ? c.padding + c.attack : c.attack);
      tmpl::RunUsage usage;
      auto st = vm->PreRequest(*r, &usage);
      ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().Message();
      EXPECT_FALSE(usage.OverBudget()) << c.name;
      if (!padded) {
        alone = Signals(*r);
        continue;
      }
      EXPECT_EQ(Signals(*r), c.want) << c.name;
      // Whatever the attack alone raises, the padded request raises too.
      for (const std::string& s : alone) EXPECT_NE(std::find(c.want.begin(), c.want.end(), s), c.want.end()) << s;
    }
  }
}

// JSON and XML bodies that a walk limit stops: what follows the stop is still inspected, as the body pair.
TEST(PaddedRequests, StoppedBodyWalksStillShowTheRest) {
  const std::string script = "<script>alert(1)</script>";
  std::string deep = "{\"a\":\"x\",\"b\":" + std::string(30, '[') + std::string(30, ']') + ",\"q\":\"" + script + "\"}";
  std::string deepXML = Repeat("<e>", 30) + script + Repeat("</e>", 30);
  struct Case {
    const char* name;
    const char* type;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"json past its depth", "application/json", deep, "XSS|POST|jsonbody=" + deep.substr(0, 31)},
      {"xml past its depth", "text/xml", deepXML, "XSS|POST|xmlbody=" + deepXML.substr(0, 32)},
  };
  auto vm = Builtin();
  for (const Case& c : cases) {
    auto r = Request("/api", {{"Content-Type", c.type}}, c.body);
    ASSERT_TRUE(vm->PreRequest(*r).has_value()) << c.name;
    EXPECT_EQ(Signals(*r), std::vector<std::string>{c.want}) << c.name;
  }
}

// Functions whose result is a small multiple of their input are never refused for a text the record holds.
TEST(PaddedRequests, LibraryCallsWorkOnLargeRecordTexts) {
  struct Case {
    const char* name;
    std::string pre;
    std::string query;  // of the URI
    std::string body;   // a text/plain body (not walked)
    int32_t want;       // the decision the rule leaves
  };
  const std::string big(600000, 'x');
  const std::string lt(600000, '<');
  const auto len = [](const char* call) { return std::string("{{ $.SetResponse (len (") + call + ")) }}"; };
  const Case cases[] = {
      {"lower", "{{ if contains \"union select\" (lower $.PostBody) }}{{ $.SetResponse 406 }}{{ end }}", "",
       big + "UNION SELECT", 406},
      {"upper", "{{ if contains \"UNION SELECT\" (upper $.PostBody) }}{{ $.SetResponse 406 }}{{ end }}", "",
       big + "union select", 406},
      {"StringSplit of a 32 KB query", len("StringSplit \"&\" $.Query"), Repeat("a&", 16000), "", 16001},
      {"StringSplit of a 600 KB query", len("StringSplit \"&\" $.Query"), Repeat("a&", 300000), "", 300001},
      {"StringSplit into characters", len("StringSplit \"\" $.PostBody"), "", big, 600000},
      {"regexpquotemeta", len("regexpquotemeta $.PostBody"), "", std::string(600000, '.'), 1200000},
      {"printf of record texts", len("printf \"%s=%s\" $.PostBody $.PostBody"), "", big, 1200001},
      {"html", len("html $.PostBody"), "", lt, 2400000},
      {"js", len("js $.PostBody"), "", lt, 3600000},
      {"urlquery", len("urlquery $.PostBody"), "", lt, 1800000},
  };
  for (const Case& c : cases) {
    auto vm = MustVM("", c.pre);
    auto r = Request("/p" + (c.query.empty() ? "" : "?" + c.query), {{"Content-Type", "text/plain"}}, c.body);
    tmpl::RunUsage usage;
    auto st = vm->PreRequest(*r, &usage);
    ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().Message();
    EXPECT_EQ(r->WAFResponse, c.want) << c.name;
    EXPECT_FALSE(usage.OverBudget()) << c.name;
  }
}

// The built-in rules use at most a tenth of what a record adds to the budgets, on the densest records the agent
// accepts: both grow linearly with the record, so the share holds at any size.
TEST(PaddedRequests, BuiltinRulesUseATenthOfTheBudget) {
  Pairs manyHeaders;
  for (int i = 0; i < 20000; ++i) manyHeaders.Append("x-h" + std::to_string(i), "v");
  Pairs fewHeaders = {{"Host", "shop.test"}, {"User-Agent", "Mozilla/5.0"}, {"Referer", "https://shop.test/"}};
  std::string json = "{\"a\":[" + Repeat("\"\",", 50000) + "\"\"]}";
  struct Case {
    const char* name;
    std::shared_ptr<WAFMsgIn> r;
  };
  const Case cases[] = {
      {"empty form arguments", Form(Repeat("a&", 200000))},
      {"short form arguments", Form(Repeat("k=v&", 100000))},
      {"empty query arguments", Request("/p?" + Repeat("a&", 100000), fewHeaders)},
      {"tiny headers", Request("/", manyHeaders)},
      {"one large value", Form("v=" + std::string(1000000, 'x'))},
      {"a json array of empty strings", Request("/api", {{"Content-Type", "application/json"}}, json)},
  };
  auto vm = Builtin();
  for (const Case& c : cases) {
    tmpl::RunBudget b = RunBudgetFor(*c.r);
    tmpl::RunUsage usage;
    auto st = vm->PreRequest(*c.r, &usage);
    ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().Message();
    EXPECT_LE(usage.steps * 10, b.maxSteps - kRunBaseSteps) << c.name;
    EXPECT_LE(usage.bytes * 10, b.maxRunBytes - kRunBaseBytes) << c.name;
  }
}

TEST(PaddedRequests, WorkThatGrowsFasterThanTheRequestStillEnds) {
  struct Case {
    const char* name;
    std::string pre;
    tmpl::RunUsage::Spent want;
  };
  using Spent = tmpl::RunUsage::Spent;
  const Case cases[] = {
      {"a loop over the request inside a loop over it",
       "{{ range $.PostArgs }}{{ range $.PostArgs }}{{ index . 0 }}{{ end }}{{ end }}", Spent::kSteps},
      {"a value that doubles", "{{ $x := $.PostBody }}{{ range $.PostArgs }}{{ $x = printf \"%s%s\" $x $x }}{{ end }}",
       Spent::kValue},
      {"a scan of the body in a loop over its arguments",
       "{{ range $.PostArgs }}{{ if contains \"<x>\" $.PostBody }}{{ end }}{{ end }}", Spent::kSteps},
      {"a detector over the body in a loop over its arguments",
       "{{ range $.PostArgs }}{{ if injectscan $.PostBody }}{{ end }}{{ end }}", Spent::kSteps},
      {"a matcher over the body in a loop over its arguments",
       "{{ $m := NewAhoCorasickMatcher (array \"<x>\") }}{{ range $.PostArgs }}{{ if $m.MatchOne $.PostBody }}{{ end }}"
       "{{ end }}",
       Spent::kSteps},
      {"a value that keeps growing by the body",
       "{{ $x := \"\" }}{{ range $.PostArgs }}{{ $x = printf \"%s%s\" $x $.PostBody }}{{ end }}", Spent::kMemory},
  };
  // 5,000 empty arguments; for the scans, one value of 300 KB before 1,000 of them.
  auto small = Form(Repeat("a&", 5000));
  auto wide = Form("v=" + std::string(300000, 'x') + "&" + Repeat("a&", 1000));
  for (const Case& c : cases) {
    auto& r = std::string_view(c.name).find("over its arguments") != std::string_view::npos ? wide : small;
    auto vm = MustVM("", c.pre);
    if (!vm) continue;
    tmpl::RunUsage usage;
    auto st = vm->PreRequest(*r, &usage);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(usage.spent, c.want) << c.name << ": " << st.error().Message();
    EXPECT_EQ(r->WAFResponse, 200) << c.name;
  }
}

// A run that ends on a budget is counted and logged, at most once per interval, with the script's name.
TEST(PaddedRequests, RunsEndingOnABudgetAreCountedAndLogged) {
  core::FakeClock clock;
  scriptengine::Metrics metrics = scriptengine::Metrics::New();
  auto vm = NewGoshVM("",
                      "{{ if $.Query }}{{ index $.QueryArgs 9 }}{{ end }}{{ range $.PostArgs }}{{ range $.PostArgs "
                      "}}{{ end }}{{ end }}",
                      "", metrics, ruletest::TestVersion(), clock);
  ASSERT_TRUE(vm.has_value()) << vm.error().Message();
  auto nested = Form(Repeat("a&", 5000));
  testutil::LogCapture log;
  auto run = [&](WAFMsgIn& r) { return (*vm)->PreRequest(r).has_value(); };
  EXPECT_FALSE(run(*nested));
  EXPECT_FALSE(run(*nested));
  EXPECT_FALSE(run(*nested));
  // A run that fails for another reason is no budget's.
  auto other = Request("/p?a=1", {});
  EXPECT_FALSE(run(*other));
  EXPECT_EQ(metrics.Agent->Counter(std::string(kRunBudgetMetric)), 3);
  const std::string head = "Rule script prerequest ended on its budget (";
  const std::string tail = " more since the last report): template: prerequest:1:";
  std::vector<std::string> lines = log.Messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(head + "0" + tail)) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("run exceeded its step budget")) << lines[0];

  clock.Advance(kRunBudgetLogInterval - core::Duration(1));
  EXPECT_FALSE(run(*nested));
  EXPECT_EQ(log.Messages().size(), 1u);
  clock.Advance(core::Duration(1));
  EXPECT_FALSE(run(*nested));
  lines = log.Messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with(head + "3" + tail)) << lines[1];
  EXPECT_EQ(metrics.Agent->Counter(std::string(kRunBudgetMetric)), 5);
}

}  // namespace
}  // namespace vorsel::agent
