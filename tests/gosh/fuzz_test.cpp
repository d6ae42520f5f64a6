// Every registered function called with random arguments of every value kind: a wrong argument is an error of the
// run, never a crash (run under the sanitizers).
#include <random>

#include "gosh/association.h"
#include "run.h"

namespace vorsel::gosh::testing {
namespace {

// The test has no expected outputs: a fault shows as a crash or a sanitizer report, and error
// results are accepted. Texts are built as source and parsed, so arguments also pass through the
// parser and the evaluator.
TEST(FunctionFuzz, RandomArgumentsNeverCrash) {
  const char* pool[] = {".strs",
                        ".empty",
                        ".nilstrs",
                        ".anys",
                        ".mixed",
                        ".ints",
                        ".bools",
                        ".pair",
                        ".pairs",
                        ".bytes",
                        ".u5",
                        ".u64",
                        ".i32",
                        ".i64",
                        ".f",
                        ".nan",
                        ".state",
                        ".name",
                        ".two",
                        ".long",
                        ".map",
                        ".ip",
                        ".noip",
                        ".net",
                        ".nilnet",
                        ".nets",
                        ".missing",
                        "1",
                        "-1",
                        "0",
                        "3",
                        "1.5",
                        "true",
                        "\"\"",
                        "\"a,b\"",
                        "\"10.0.0.0/8\"",
                        "\"(a\"",
                        "\"[\"",
                        "\"http://h:1/p\"",
                        "nil",
                        "(array \"a\")",
                        "(Function \"Reverse\")",
                        "IgnoreCase",
                        "\"%s%d\""};
  std::vector<std::string> names;
  for (int level = 0; level < kLevels; ++level)
    for (const tmpl::Callable* c : Level(level)) names.push_back(c->name);
  // Added by hand, because the loop above takes in only the names that the level tables list.
  names.push_back("Function");
  // A fixed seed makes every run draw the same calls, so a failure can be repeated.
  std::mt19937 rng(12345);
  int ran = 0;
  for (int round = 0; round < 40; ++round) {
    for (const std::string& name : names) {
      std::string text = "{{" + name;
      // Between zero and four arguments, so calls with too few and too many are drawn as well.
      int n = static_cast<int>(rng() % 5);
      for (int i = 0; i < n; ++i) text += std::string(" ") + pool[rng() % std::size(pool)];
      text += "}}";
      // Built anew for each call, since functions such as Reverse write into the lists they are
      // given.
      Value data = SampleData();
      HeaderMap h;
      h.Append("A", "1");
      (void)data.Map()->Set("h", HeaderMapValue(h));
      // About half the calls see frozen data, which sends writing functions down their refusal
      // path.
      if (rng() % 2) data.Freeze();
      // The second run below reuses this data, changes included; its substr strips the braces, so
      // "{{take 1}}" becomes "take 1".
      std::string out = RunText(text, 3, data);
      (void)out;
      // A second call on what the first returned.
      RunText("{{$x := " + text.substr(2, text.size() - 4) + "}}{{" + name + " $x}}{{Type $x}}{{printf \"%v\" $x}}", 3,
              data);
      tmpl::BreakCycles(data);
      ++ran;
    }
  }
  // Forty rounds pass this bound only with 26 or more names (26 * 40 = 1040), so empty level
  // tables cannot make the test pass.
  EXPECT_GT(ran, 1000);
}

}  // namespace
}  // namespace vorsel::gosh::testing
