/*
 * Runs short template texts against sample data and holds the printed output against the expected
 * text, for functions that cut, reverse, build, search and compare lists. Tables of pairs go
 * through RunCases; RunText is called directly where a case needs its own data or only part of the
 * output is fixed. Output that begins with ERR: is a run that ended in an error, so error wording
 * is part of what these tests pin down. The functions take their subject as the last argument,
 * which explains expectations that look reversed at first reading.
 */
#include "run.h"

namespace vorsel::gosh::testing {
namespace {

// A negative count works from the end, and a count past the length takes everything: take 5 of [a
// b c] is the whole list, take -2 is [b c]. The two functions differ when nothing is left: take 0
// gives an empty []string, drop 3 gives no value. Cutting a named text keeps its type, while
// cutting the fixed pair yields a []string.
TEST(ArrayFuncs, TakeAndDrop) {
  const Case cases[] = {
      {"{{take 0 .strs}}", "[]"},
      {"{{Type (take 0 .strs)}}", "[]string"},
      {"{{take 5 .strs}}", "[a b c]"},
      {"{{take 2 .strs}}", "[a b]"},
      {"{{take -2 .strs}}", "[b c]"},
      {"{{take -3 .strs}}", "[a b c]"},
      {"{{drop -2 .strs}}", "[a]"},
      {"{{drop 3 .strs}}", "<no value>"},
      {"{{drop -3 .strs}}", "<no value>"},
      {"{{drop 0 .strs}}", "[a b c]"},
      {"{{drop 1 .strs}}", "[b c]"},
      {"{{take 2 \"hello\"}}|{{drop 2 \"hello\"}}|{{take -1 \"hello\"}}", "he|llo|o"},
      {"{{Type (Take 1 .name)}} {{Take 1 .name}}", "gosh.TestName h"},
      {"{{Take 1 .pair}} {{Type (Take 1 .pair)}}", "[k] []string"},
      {"{{Drop 1 .pair}}", "[v]"},
      {"{{take 1 .map}}", "ERR: can't index item of type agent.MapAny"},
      {"{{take 1 .missing}}", "ERR: can't index item of type <nil>"},
      {"{{drop 1 3}}", "ERR: can't index item of type int"},
  };
  RunCases(cases);
}

TEST(ArrayFuncs, TakeSharesTheListAndReverseWritesIt) {
  // Reversing a window of the list reorders those elements of the list passed in.
  EXPECT_EQ(RunText("{{$w := take 2 .strs}}{{Reverse $w}} {{.strs}}"), "[b a] [b a c]");
  // The list starts as [a b c] again here, so the reversal made by the run above did not carry
  // over into this one.
  EXPECT_EQ(RunText("{{Reverse .strs}} {{.strs}}"), "[c b a] [c b a]");
  EXPECT_EQ(RunText("{{Reverse .mixed}}"), "[3 <nil> a]");
  // A fixed pair is copied before it is reversed, unlike a list: the second print still shows [k
  // v].
  EXPECT_EQ(RunText("{{Reverse .pair}} {{.pair}}"), "[v k] [k v]");
  EXPECT_EQ(RunText("{{Reverse .empty}}"), "[]");
  EXPECT_EQ(RunText("{{Reverse \"ab\"}}"), "ba");
  // Reverse gives back a plain string even for a named text type, where Take keeps the name.
  EXPECT_EQ(RunText("{{Type (Reverse .name)}}"), "string");
  // Bytes reversed, so a two-byte character comes out broken; StringReverse keeps it whole.
  EXPECT_EQ(RunText("{{Reverse .two}}"), "\xA9\xC3");
  EXPECT_EQ(RunText("{{StringReverse \"aé\"}}"), "éa");
  // The slice cuts a two-byte character after its first byte; StringReverse turns that stray byte
  // into U+FFFD, whose UTF-8 form is EF BF BD.
  EXPECT_EQ(RunText("{{StringReverse (slice 0 1 .two)}}"), "\xEF\xBF\xBD");
  EXPECT_EQ(RunText("{{Reverse 3}}"), "ERR: can't reverse type int");
  EXPECT_EQ(RunText("{{Reverse .missing}}"), "ERR: can't reverse type <nil>");
}

// The four runs share one frozen value, so their order matters: reading .strs after the two
// refused calls shows that neither had moved an element before failing. A window made by take is
// refused too, as it shares the frozen list's elements. An empty list has nothing to write and
// passes.
TEST(ArrayFuncs, ReverseRefusesAFrozenList) {
  Value data = SampleData();
  data.Freeze();
  EXPECT_EQ(RunText("{{Reverse .strs}}", 3, data), "ERR: cannot modify a frozen list");
  EXPECT_EQ(RunText("{{Reverse (take 2 .strs)}}", 3, data), "ERR: cannot modify a frozen list");
  EXPECT_EQ(RunText("{{.strs}}", 3, data), "[a b c]");
  EXPECT_EQ(RunText("{{Reverse .empty}}", 3, data), "[]");
}

TEST(ArrayFuncs, FirstLastEmpty) {
  // First of a text is its first byte as a number, so "hi" gives 104 and not "h". An empty list or
  // text gives no value, but a map or a missing field is an error. EmptyQ goes by length and not
  // by truth, which is why 0 is an error.
  const Case cases[] = {
      {"{{First .strs}} {{Last .strs}}", "a c"},
      {"{{First \"hi\"}} {{Type (First \"hi\")}}", "104 uint8"},
      {"{{First .empty}}|{{Last \"\"}}", "<no value>|<no value>"},
      {"{{First .map}}", "ERR: can't index item of type agent.MapAny"},
      {"{{Last .missing}}", "ERR: can't index item of type <nil>"},
      {"{{Last .pair}}", "v"},
      {"{{EmptyQ .empty}} {{EmptyQ .strs}} {{EmptyQ \"\"}} {{EmptyQ .map}} {{EmptyQ .nilstrs}} {{EmptyQ .pair}}",
       "true false true true true false"},
      {"{{EmptyQ 0}}", "ERR: can't take length of type int"},
      {"{{EmptyQ .missing}}", "ERR: can't take length of type <nil>"},
  };
  RunCases(cases);
}

// The first argument fixes the element type and later ones are not converted to it: after an
// int64, the plain constant 3 is refused as an int.
TEST(ArrayFuncs, ArrayBuildsAListOfTheFirstType) {
  const Case cases[] = {
      {"{{Array \"x\" \"y\"}} {{Type (Array \"x\" \"y\")}}", "[x y] []string"},
      {"{{Type (Array 1)}}", "[]int"},
      {"{{Type (Array .pair .pair)}}", "[][2]string"},
      {"{{Array \"x\" 1}}", "ERR: Expected type string got int"},
      {"{{Array .i64 3}}", "ERR: Expected type int64 got int"},
      {"{{Array}}", "ERR: Requires at least one argument"},
  };
  RunCases(cases);
  // A missing first item leaves no type to build from, so this must fail; only the prefix is
  // checked, and the full output is printed if the check fails.
  EXPECT_TRUE(RunText("{{Array .missing}}").starts_with("ERR: ")) << RunText("{{Array .missing}}");
  EXPECT_TRUE(RunText("{{Array \"a\" .missing}}").starts_with("ERR: Expected type string got <nil>"));
}

// The first argument holds the items looked for and the second is the list searched. No items at
// all makes ContainsAll true and ContainsAny false, while a missing field on either side gives
// true. A single value stands for a list of one, so ContainsAll .strs "a" asks whether a, b and c
// all equal "a". ContainsExactly ignores order.
TEST(ArrayFuncs, SetTests) {
  const Case cases[] = {
      {"{{ContainsAll (array \"a\" \"b\") .strs}}", "true"},
      {"{{ContainsAll (array \"a\" \"z\") .strs}}", "false"},
      {"{{ContainsAll .empty .strs}} {{ContainsAny .empty .strs}}", "true false"},
      {"{{ContainsAll .missing .strs}} {{ContainsAll .strs .missing}} {{ContainsAny .missing 1}}", "true true true"},
      // Exact types differ: the list is one item, which Equal cannot compare.
      {"{{ContainsAll .strs .anys}}", "ERR: invalid type for comparison"},
      {"{{ContainsAny .strs .anys}}", "true"},
      {"{{ContainsAll .strs .empty}}", "false"},
      {"{{ContainsAll \"b\" .strs}} {{ContainsAll \"z\" .strs}}", "true false"},
      {"{{ContainsAll .strs \"a\"}} {{ContainsAll (array \"a\" \"a\") \"a\"}}", "false true"},
      {"{{ContainsAll 1 2}}", "ERR: Expected ([]T, []T), (T, []T), ([]T,T)  got (int,int)"},
      {"{{ContainsAny 1 2}}", "ERR: Expected ([]T, []T) or (T, []T) got (int,int)"},
      {"{{ContainsAny .strs \"c\"}} {{ContainsAny .strs \"z\"}}", "true false"},
      {"{{ContainsAny .strs 1}}", "ERR: incompatible types for comparison"},
      {"{{ContainsAny 1 .strs}}", "ERR: incompatible types for comparison"},
      {"{{ContainsAny .ints .strs}}", "false"},
      {"{{ContainsNone (array \"x\") .strs}} {{ContainsNone .strs .strs}}", "true false"},
      {"{{ContainsOnly .strs (array \"a\")}} {{ContainsOnly (array \"a\") .strs}}", "true false"},
      {"{{ContainsExactly .strs (array \"c\" \"b\" \"a\")}} {{ContainsExactly .strs (array \"a\")}}", "true false"},
      {"{{ContainsExactly (array \"a\") .strs}}", "false"},
      {"{{ContainsAny .u5 .ints}}", "false"},
      {"{{ContainsAll 3 .ints}} {{ContainsAll .u5 .ints}}", "true false"},
  };
  RunCases(cases);
}

// Less 10 3 asks whether 3 is less than 10, since the last argument is the one being judged.
// Signed and unsigned numbers compare by value: Less .u5 -1 is true, where wrapping -1 to unsigned
// would make it huge and the answer false. Numbers against texts are an error rather than unequal,
// and lists cannot be compared at all.
TEST(CompareFuncs, SubjectLast) {
  const Case cases[] = {
      {"{{Less 10 3}} {{Less 3 10}} {{Less 3 3}}", "true false false"},
      {"{{Less .u5 -1}}", "true"},
      {"{{Less -1 .u5}}", "false"},
      {"{{Greater 1 2}} {{Greater 2 1}} {{GreaterEqual 2 2}} {{LessEqual 2 2}} {{LessEqual 2 3}}",
       "true false true true false"},
      {"{{Equal 3 .u5}} {{Equal 5 .u5}} {{Equal -1 .u64}} {{NotEqual 5 .u5}} {{NotEqual 1 .u5}}",
       "false true false false true"},
      {"{{Equal 3 \"3\"}}", "ERR: incompatible types for comparison"},
      {"{{Less true false}}", "ERR: invalid type for comparison"},
      {"{{Equal true true}} {{Equal true false}}", "true false"},
      {"{{Equal .strs .strs}}", "ERR: invalid type for comparison"},
      {"{{Equal .missing 1}}", "ERR: invalid type for comparison"},
      {"{{Less \"b\" \"a\"}} {{Less \"a\" \"ab\"}} {{Less \"ab\" \"a\"}}", "true false true"},
      {"{{Equal 2 .state}} {{Less 3 .state}}", "true true"},
      {"{{Equal 1.5 .f}} {{Less 2.0 .f}}", "true true"},
      // A NaN: the negations come out true.
      {"{{Less 1.0 .nan}} {{LessEqual 1.0 .nan}} {{Equal .nan .nan}} {{Greater 1.0 .nan}} {{GreaterEqual 1.0 .nan}}",
       "false false false true true"},
      {"{{Less .i32 .i64}}", "false"},
      {"{{Less .i64 .i32}}", "true"},
  };
  RunCases(cases);
}

// An empty list gives true for none and for all, and false for any. A lone bool counts as a list
// of one, but numbers are not read as truth values. The last case works because contains over a
// list yields one bool per element.
TEST(BooleanFuncs, TruthLists) {
  const Case cases[] = {
      {"{{NoneTrueQ .nobools}} {{AnyTrueQ .nobools}} {{AllTrueQ .nobools}}", "true false true"},
      {"{{NoneTrueQ .bools}} {{AnyTrueQ .bools}} {{AllTrueQ .bools}}", "false true false"},
      {"{{NoneTrueQ .falses}} {{AnyTrueQ .falses}}", "true false"},
      {"{{NoneTrueQ true}} {{AnyTrueQ true}} {{AllTrueQ false}}", "false true false"},
      {"{{AllTrueQ 1}}", "ERR: Not a bool or []bool type: int"},
      {"{{AnyTrueQ .missing}}", "ERR: Not a bool or []bool type: <nil>"},
      {"{{AnyTrueQ (contains \"b\" .strs)}}", "true"},
  };
  RunCases(cases);
}

}  // namespace
}  // namespace vorsel::gosh::testing
