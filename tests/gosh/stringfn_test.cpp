/*
 * Runs the text, conversion, assertion and logging functions through real templates and compares
 * what they print. Most tests are tables of a rule text and its expected output or error, handed
 * to RunCases, which gives each case fresh sample data. Tests that need a built subject, a
 * container inside itself or a captured log call RunText directly. The expected error texts are
 * matched word for word, so rewording a message in the library breaks these tables.
 */
#include "core/log.h"
#include "run.h"

namespace vorsel::gosh::testing {
namespace {

TEST(StringFuncs, TextTests) {
  // A leading integer is the case flag: 1, which IgnoreCase also yields, folds case, while 0, -1
  // or no flag compares exactly. A list of strings as the subject gives one bool for each element,
  // so "b" in a, b, c gives [false true false]. A list of type any is refused even when it holds
  // only strings.
  const Case cases[] = {
      {"{{contains 1 \"AB\" \"xaby\"}} {{contains 0 \"AB\" \"xaby\"}} {{contains \"ab\" \"xaby\"}}", "true false true"},
      {"{{contains IgnoreCase \"é\" \"HÉ\"}}", "true"},
      {"{{contains -1 \"A\" \"a\"}}", "false"},
      {"{{contains \"\" \"\"}} {{hasprefix \"\" \"x\"}}", "true true"},
      {"{{contains \"a\" \"b\" \"c\"}}", "ERR: Expected at least 3 args, got 3"},
      {"{{contains \"a\"}}", "ERR: Expected at least 2 or 3 args, got 1"},
      {"{{contains 1 2 \"a\" \"b\"}}", "ERR: Expected at least 2 or 3 args, got 4"},
      {"{{contains 1 \"a\"}}", "ERR: Expected at least 3 args, got 1"},
      {"{{contains 1.5 \"a\"}}", "ERR: Expected first argument to be a string, got float64"},
      {"{{contains .name \"a\"}}", "ERR: Expected first argument to be a string, got gosh.TestName"},
      {"{{contains \"a\" 3}}", "ERR: Expected string or []string got int"},
      {"{{contains \"a\" .anys}}", "ERR: Expected string or []string got []interface {}"},
      {"{{contains \"a\" .missing}}", "ERR: Expected string or []string got <nil>"},
      {"{{contains \"b\" .strs}} {{Type (contains \"b\" .strs)}}", "[false true false] []bool"},
      {"{{hasprefix 1 \"A\" .strs}}", "[true false false]"},
      {"{{hasprefix \"he\" \"hello\"}} {{hassuffix \"lo\" \"hello\"}} {{hassuffix \"he\" \"hello\"}}",
       "true true false"},
      {"{{StringStartsQ 1 \"xx\" .long}} {{StringEndsQ 1 \"ab\" .long}} {{StringContainsQ 1 \"XA\" .long}}",
       "true true true"},
      {"{{StringEqualsQ \"a\" \"a\"}} {{StringEqualsQ \"a\" \"A\"}} {{StringEqualsQ IgnoreCase \"a\" \"A\"}}",
       "true false true"},
      {"{{IgnoreCase}} {{Type IgnoreCase}}", "1 int"},
  };
  RunCases(cases);
  // A subject longer than the fold buffer.
  std::string big(1000, 'a');
  // The subject is 1000 times "a" followed by "ab", 1002 bytes in all. "AAB" matches only in its
  // last three bytes, so the search must fold and read right to the end.
  EXPECT_EQ(RunText("{{contains 1 \"AAB\" (printf \"%s%s\" \"" + big + "\" \"ab\")}}"), "true");
}

// contains tries a short subject at each start whose first and last bytes agree with the pattern: a pattern or a
// near miss (ends right, a middle byte wrong) anywhere in subjects around that limit, against find.
TEST(StringFuncs, ContainsAtEveryOffset) {
  const std::string patterns[] = {"q", "qq", "q/q", "file:///", "qwertyuiq"};
  for (const std::string& pattern : patterns) {
    std::string miss = pattern;
    // Only a middle byte is changed, so "q/q" becomes "q#q" and its first and last bytes still
    // agree. Patterns of one or two bytes have no such middle byte and stay as they are, which
    // makes the second piece the same as the first.
    if (miss.size() > 2) miss[miss.size() / 2] = '#';
    // The lengths lie close around 8, 16 and 64, and start at an empty subject.
    for (size_t n : {0u, 1u, 2u, 3u, 7u, 8u, 9u, 15u, 16u, 17u, 62u, 63u, 64u, 65u, 66u, 80u}) {
      for (size_t at = 0; at <= n; ++at) {
        // The cast gives both pointers the type const std::string*; without it the braced list has
        // two element types and its type can't be deduced.
        for (const std::string* piece : {&pattern, static_cast<const std::string*>(&miss)}) {
          std::string subject(n, 'x');
          if (at + piece->size() <= n) subject.replace(at, piece->size(), *piece);
          // The expectation comes from std::string::find and not from the piece that was placed,
          // so it holds for near misses, unplaced pieces and unchanged short patterns alike.
          const bool want = subject.find(pattern) != std::string::npos;
          // The texts are pasted in without escaping, which works because no pattern holds a quote
          // or a backslash. ASSERT stops at the first mismatch, so a broken search doesn't print
          // thousands of failures.
          ASSERT_EQ(RunText("{{contains \"" + pattern + "\" \"" + subject + "\"}}"), want ? "true" : "false")
              << pattern << " in " << subject;
        }
      }
    }
  }
}

TEST(StringFuncs, TrimJoinSplit) {
  // With two arguments trim takes the first as a set of characters, so "xy" strips "xxhixy" to
  // "hi". The optional count of StringSplit limits the pieces: 2 leaves "b,c" whole, 0 gives none
  // and -1 gives all. An empty separator splits into characters, and a byte that is not valid
  // UTF-8 becomes a piece of its own. Splitting an empty text still gives one piece.
  const Case cases[] = {
      {"[{{trim \" \\t hi\\u00a0 \"}}]", "[hi]"},
      {"{{trim \"xy\" \"xxhixy\"}} {{trimspace \"xy\" \"yhiy\"}} {{StringTrim \"é\" \"éhé\"}}", "hi hi h"},
      {"{{trim}}", "ERR: Expected 2+ args, got 0"},
      {"{{trim \"a\" \"b\" \"c\"}}", "ERR: Expected 2+ args, got 3"},
      {"{{join \",\" .strs}}|{{StringJoin \"--\" .empty}}|{{join \",\" .nilstrs}}", "a,b,c||"},
      {"{{StringSplit 2 \",\" \"a,b,c\"}}", "[a b,c]"},
      {"{{StringSplit 0 \",\" \"a,b,c\"}} {{len (StringSplit 0 \",\" \"a\")}}", "[] 0"},
      {"{{StringSplit \",\" \"a,b,c\"}} {{StringSplit -1 \",\" \"a,,\"}}", "[a b c] [a  ]"},
      {"{{len (StringSplit \",\" \"\")}} {{len (StringSplit \"\" \"\")}}", "1 1"},
      {"{{StringSplit \"\" \"aé\\xffb\"}} {{len (StringSplit \"\" \"aé\\xffb\")}}", "[a é \xff b] 4"},
      {"{{StringSplit 2 \"\" \"abc\"}}", "[a bc]"},
      {"{{StringSplit \",\" \"abc\"}}", "[abc]"},
      {"{{StringSplit \",\" 3}}", "ERR: Expected string, got int"},
      {"{{StringSplit 3 \",\"}}", "ERR: Expected 2+ args, got 1"},
      {"{{StringSplit \",\"}}", "ERR: Expected 2+ args, got 1"},
      {"{{StringSplit .name \",\"}}", "ERR: Expected string, got gosh.TestName"},
      {"{{StringSplit \",\" \"a,b\" \"ignored\"}}", "[a b]"},
  };
  RunCases(cases);
}

// The counts follow from the input: 40,000 zeros split at "0" give 40,001 empty pieces, and
// 600,000 zeros split at "00" give 300,001. Quoting a text with one dot adds one backslash, hence
// 600,001.
TEST(StringFuncs, LargeTextsAreChargedForWhatIsMade) {
  // Under the default budget of a run (a per-value cap of 1 MiB): the results are no larger than the cap, so none
  // is refused for what its input might have become.
  const Case cases[] = {
      {"{{$s := printf \"%040000d\" 0}}{{len (StringSplit \"0\" $s)}}", "40001"},
      {"{{$s := printf \"%0600000d\" 0}}{{len (StringSplit \"00\" $s)}}", "300001"},
      {"{{$s := printf \"%0600000d\" 0}}{{len (lower $s)}} {{len (upper $s)}}", "600000 600000"},
      {"{{$s := printf \"%0600000s\" \"A\"}}{{len (lower $s)}} {{len (upper (lower $s))}}", "600000 600000"},
      {"{{$s := printf \"%0600000s\" \"x\"}}{{len (regexpquotemeta $s)}}", "600000"},
      {"{{$s := printf \"%0600000s\" \".\"}}{{len (regexpquotemeta $s)}}", "600001"},
  };
  RunCases(cases);
  // A result past the cap is still refused.
  std::string out = RunText("{{$s := printf \"%0600000s\" \".\"}}{{regexpquotemeta (printf \"%s%s\" $s $s)}}");
  // Two copies make 1,200,000 bytes, more than the 1,048,576 of the cap. Only the kind of outcome
  // is checked, and the failure message is cut to 200 bytes because a wrong success would print
  // the whole text.
  EXPECT_TRUE(out.starts_with("ERR: ")) << out.substr(0, 200);
}

TEST(StringFuncs, SliceAndLastIndex) {
  // One number is a start that runs to the end; two are a start and an end that is left out, so 1
  // 3 of "hello" gives "el". A bound of -1 gives an empty text, while other bad bounds are errors.
  // A subject that is not a string is printed first and then cut: the list a, b, c prints as "[a b
  // c]", whose first three bytes are "[a ".
  const Case cases[] = {
      {"{{slice 2 \"hello\"}} {{slice 1 3 \"hello\"}} [{{slice -1 \"hello\"}}] [{{slice 0 -1 \"x\"}}]", "llo el [] []"},
      {"{{slice 3 1 \"hello\"}}", "ERR: Slice [3:1] is invalid"},
      {"{{slice 0 9 \"hello\"}}", "ERR: Slice is greater than length"},
      {"{{slice -2 3 \"hello\"}}", "ERR: Slice [-2:3] is invalid"},
      {"{{slice 0 2 12345}}", "12"},
      {"{{slice \"1\" \"3\" \"hello\"}}", "el"},
      {"{{slice 1}}", "ERR: Requires 2 or 3 arguments"},
      {"{{slice 1.5 \"abc\"}}", "ERR: Unable to convert float64 to integer"},
      {"{{slice \"x\" \"abc\"}}", "ERR: Unable to convert \"x\" to integer"},
      {"{{slice 0 2 .bytes}}", "hi"},
      {"{{slice 0 3 .strs}}", "[a "},
      {"{{lastindex \"/\" \"/a/b\"}} {{lastindex \"z\" \"abc\"}} {{lastindex \"\" \"abc\"}}", "2 -1 3"},
  };
  RunCases(cases);
}

TEST(AssertFuncs, ConversionsAndAssertions) {
  // Integer texts may have a sign but no spaces or underscores, and 9223372036854775808 is one
  // more than an int64 can hold. A plain int32 converts, yet the named type agent.EnabledState
  // over int32 does not: the type decides, not the kind beneath it. Values that array can't format
  // as %s keep printf's mark, such as %!s(int=1).
  const Case cases[] = {
      {"{{integer \"+42\"}} {{integer \"-7\"}} {{integer 3}} {{integer .i64}} {{integer .i32}} {{integer .u5}}",
       "42 -7 3 9 -7 5"},
      {"{{integer .u64}}", "ERR: Unable to convert uint64 to integer"},
      {"{{integer \" 42\"}}", "ERR: Unable to convert \" 42\" to integer"},
      {"{{integer \"1_000\"}}", "ERR: Unable to convert \"1_000\" to integer"},
      {"{{integer \"9223372036854775808\"}}", "ERR: Unable to convert \"9223372036854775808\" to integer"},
      {"{{integer 1.5}}", "ERR: Unable to convert float64 to integer"},
      {"{{integer .state}}", "ERR: Unable to convert agent.EnabledState to integer"},
      {"{{integer .missing}}", "ERR: Unable to convert <nil> to integer"},
      {"{{integer true}}", "ERR: Unable to convert bool to integer"},
      {"{{assert true}} {{assert \"m\" true}}", "true true"},
      {"{{assert}}", "ERR: Got too many arguments"},
      {"{{assert \"a\" true 1}}", "ERR: Got too many arguments"},
      {"{{assert false}}", "ERR: Assertion failed"},
      {"{{assert \"no luck\" false}}", "ERR: no luck"},
      {"{{assert 1}}", "ERR: Expected boolean value"},
      {"{{assert 1 true}}", "ERR: Expected message for arg 0"},
      {"{{assert \"m\" 1}}", "ERR: Expected boolean value"},
      {"[{{discard .strs}}]", "[]"},
      {"{{Type 1}} {{Type .pairs}} {{Type .missing}} {{Type .map}} {{Type .nets}} {{Type .u5}}",
       "int [][2]string <nil> agent.MapAny []*net.IPNet uint"},
      {"{{Type (regexpcompile \"a\")}} {{Type 1.5}} {{Type .anys}}", "*regexp.Regexp float64 []interface {}"},
      {"{{string 3}} {{String .strs}} {{String .bytes}} {{String .missing}} {{String 1.5}} {{String .name}}",
       "3 [a b c] hi <nil> 1.5 héllo"},
      {"{{array \"a\" 1 true .missing .strs .bytes}}", "[a %!s(int=1) %!s(bool=true) %!s(<nil>) [a b c] hi]"},
      {"{{len (array)}} {{Type (array 1)}}", "0 []string"},
      // A complex number is marked whole, under its own type.
      {"{{array 2i 1.5i}} {{printf \"%s|%d|%v|%.1f\" 2i 2i 2i 2i}} {{printf \"[%6.2f]\" 1.5i}}",
       "[%!s(complex128=(0+2i)) %!s(complex128=(0+1.5i))] "
       "%!s(complex128=(0+2i))|%!d(complex128=(0+2i))|(0+2i)|(0.0+2.0i) [(  0.00 +1.50i)]"},
      {"{{String .ip}} {{array .net}} {{String .noip}}", "10.1.2.3 [10.0.0.0/8] <nil>"},
  };
  RunCases(cases);
}

TEST(AssertFuncs, ContainerThatHoldsItselfPrintsAMarker) {
  // Needs its own variable, because the map is put inside itself before the rules run and that
  // same data must serve all of them.
  Value data = SampleData();
  (void)data.Map()->Get("map")->Map()->Set("me", *data.Map()->Get("map"));
  std::string s = RunText("{{String .map}}", 3, data);
  // Printing has to stop at the repeated map with "..." instead of descending forever. The size
  // bound catches a marker that comes only after many levels.
  EXPECT_NE(s.find("..."), std::string::npos);
  EXPECT_LT(s.size(), 1000u);
  EXPECT_NE(RunText("{{array .map}}", 3, data).find("..."), std::string::npos);
  EXPECT_NE(RunText("{{printf \"%v\" .map}}", 3, data).find("..."), std::string::npos);
  // Comparing the map with itself must also come to an end, although each side contains itself.
  std::string deep = RunText("{{DeepEqual .map .map}}", 3, data);
  EXPECT_EQ(deep, "true");
  // The map holds a reference to itself, so the cycle is cut at the end. Rules that need the cycle
  // must run before this.
  tmpl::BreakCycles(data);
}

TEST(AssertFuncs, SharedListsPrintWithinTheValueCap) {
  // 2^25 leaves reached through shared lists: formatting stops at the per-value cap.
  std::string text = "{{$l := array \"x\"}}";
  // Each round makes one list that holds the previous one twice, so the leaves double while only
  // one list is added. 25 rounds give 33,554,432 leaves from 26 lists: cheap to build, but far
  // over the cap once written out.
  for (int i = 0; i < 25; ++i) text += "{{$l = Array $l $l}}";
  // Each of these four rules makes the nested list into text by a different route, and each route
  // must obey the cap by itself.
  EXPECT_TRUE(RunText(text + "{{String $l}}").starts_with("ERR: value exceeds the size limit"));
  EXPECT_TRUE(RunText(text + "{{array $l}}").starts_with("ERR: value exceeds the size limit"));
  EXPECT_TRUE(RunText(text + "{{slice 0 1 $l}}").starts_with("ERR: value exceeds the size limit"));
  EXPECT_TRUE(RunText(text + "{{log \"%v\" $l}}").starts_with("ERR: value exceeds the size limit"));
}

// Swaps the sink of the default logger for one in memory. That logger is shared by the whole
// process, so the old sink is saved before the swap and put back in TearDown, which runs even when
// a test fails.
class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = core::DefaultLogger().Sink();
    core::DefaultLogger().SetSink(sink_);
  }
  void TearDown() override { core::DefaultLogger().SetSink(old_); }
  std::shared_ptr<core::MemoryLogSink> sink_ = std::make_shared<core::MemoryLogSink>();
  std::shared_ptr<core::LogSink> old_;
};

TEST_F(LogCapture, LogAndDebugWriteOneLineEach) {
  // log adds nothing to the output, whereas debug passes its last argument through, so it can be
  // put into a pipeline without changing the result.
  EXPECT_EQ(RunText("[{{log \"n=%d %s\" 3 \"x\"}}]"), "[]");
  EXPECT_EQ(RunText("{{debug \"dbg\" 7}}"), "7");
  EXPECT_EQ(RunText("{{log \"a\\nb\\r\\n%s\" \"c\\n2021/01/01 00:00:00.000000 forged\"}}"), "");
  EXPECT_EQ(RunText("{{log \"ends\\n\"}}"), "");
  // Line breaks inside a message are written as the two characters backslash and n, whether they
  // stand in the format or in an argument; one at the end is dropped.
  EXPECT_EQ(sink_->Messages(),
            (std::vector<std::string>{"n=3 x", "dbg", "a\\nb\\r\\nc\\n2021/01/01 00:00:00.000000 forged", "ends"}));
  // The single line break is the one that ends the entry, so text from an argument can't begin an
  // entry of its own.
  for (const std::string& e : sink_->Entries()) EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), 1) << e;
}

}  // namespace
}  // namespace vorsel::gosh::testing
