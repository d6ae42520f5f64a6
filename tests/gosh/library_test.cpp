// Text tests, addresses, URLs and paths, numbers, regular expressions, deep equality, lookups and the level tables.
#include <set>

#include <atomic>
#include <cctype>
#include <thread>

#include "core/quote.h"
#include "gosh/association.h"
#include "gosh/re.h"
#include "gosh/url.h"
#include "run.h"

namespace vorsel::gosh::testing {
namespace {

// Empty text passes every test but hasNull and isHostname. The three byte runs refused by isUTF8
// are an encoded surrogate, an overlong form of "/" and a code point above U+10FFFF. isHostname
// refuses empty labels, a trailing dot and underscores, but lets a label begin with a hyphen.
// Changing case keeps an invalid byte as it is.
TEST(TextTestFuncs, ByteClasses) {
  const Case cases[] = {
      {"{{isPrintable \"a\\x7f\"}} {{isPrintable \"a\\x80\"}} {{isPrintable \"a\\tb\"}} {{isASCII \"a\\tb\"}}",
       "true false false true"},
      {"{{isUTF8 \"é\"}} {{isUTF8 \"\\xed\\xa0\\x80\"}} {{isUTF8 \"\\xc0\\xaf\"}} {{isUTF8 \"\\xf4\\x90\\x80\\x80\"}}",
       "true false false false"},
      {"{{isUTF8 \"\"}} {{isASCII \"\"}} {{isPrintable \"\"}} {{isAlpha \"\"}} {{isAlphaNumeric \"\"}} {{hasNull "
       "\"\"}}",
       "true true true true true false"},
      {"{{isAlpha \"abZ\"}} {{isAlpha \"ab1\"}} {{isAlphaNumeric \"ab1\"}} {{isAlphaNumeric \"a-1\"}}",
       "true false true false"},
      {"{{hasNull \"a\\x00b\"}} {{isASCII \"é\"}}", "true false"},
      {"{{isHostname \"a-b.example.com\"}} {{isHostname \"-a.123\"}} {{isHostname \"a..b\"}} {{isHostname \"a.\"}}",
       "true true false false"},
      {"{{isHostname \"\"}} {{isHostname \".a\"}} {{isHostname \"a_b\"}}", "false false false"},
      {"{{lower \"ÀBC\"}} {{upper \"àbc\"}} {{LowerCase \"Σ\"}} {{UpperCase \"ß\"}}", "àbc ÀBC σ ß"},
      // The bytes on either side of the letters stay; a text already in the case comes back as it is.
      {"{{lower \"@AZ[`az{\"}} {{upper \"@AZ[`az{\"}} {{lower \"/a-b_9\"}} {{upper \"/A-B_9\"}}",
       "@az[`az{ @AZ[`AZ{ /a-b_9 /A-B_9"},
      {"{{lower \"A\\xffB\"}}",
       "a\xff"
       "b"},
  };
  RunCases(cases);
  // A label may hold 63 bytes and not 64.
  std::string label63(63, 'a'), label64(64, 'a');
  EXPECT_EQ(RunText("{{isHostname \"" + label63 + ".b\"}} {{isHostname \"" + label64 + "\"}}"), "true false");
  // Four labels of 63 bytes and three dots make 255. Adding one byte gives a 256-byte name whose
  // last label has 64, and that is refused.
  std::string name255 = label63 + "." + label63 + "." + label63 + "." + std::string(63, 'b');  // 255 bytes
  EXPECT_EQ(RunText("{{isHostname \"" + name255 + "\"}} {{isHostname \"" + name255 + "b\"}}"), "true false");
}

// The tests pass runs of ASCII eight bytes a step: what follows the run is judged wherever it starts and ends.
TEST(TextTestFuncs, UTF8AndASCIIAtEveryOffset) {
  struct Tail {
    const char* escaped;  // as written in the rule text
    const char* utf8;     // isUTF8 of the run followed by the tail (isASCII is false for each)
  };
  // In order: a whole two-byte character, a continuation byte on its own, a lead byte on its own,
  // an encoded surrogate, a whole three-byte character followed by "!", and a four-byte character
  // missing its last byte.
  const Tail tails[] = {{"\\xc3\\xa9", "true"},       {"\\x80", "false"},           {"\\xc3", "false"},
                        {"\\xed\\xa0\\x80", "false"}, {"\\xe2\\x82\\xac!", "true"}, {"\\xf0\\x9f\\x98", "false"}};
  // Lengths up to 19 cover no, one and two full steps of eight, with every possible remainder
  // after the first two.
  for (size_t n = 0; n <= 19; ++n) {
    const std::string run(n, 'a');
    EXPECT_EQ(RunText("{{isUTF8 \"" + run + "\"}} {{isASCII \"" + run + "\"}}"), "true true") << n;
    for (const Tail& t : tails) {
      // Nine bytes after the tail put ASCII behind a cut character and leave room for another full
      // step once the tail is passed.
      for (const std::string& after : {std::string(), std::string(9, 'b')}) {
        const std::string text = run + t.escaped + after;
        EXPECT_EQ(RunText("{{isUTF8 \"" + text + "\"}} {{isASCII \"" + text + "\"}}"), std::string(t.utf8) + " false")
            << text;
      }
    }
  }
}

// An IPv4 address written in IPv6 form counts as IPv4, while ::/0 does not contain a plain IPv4
// address. A list of networks gives a list of answers from NetworkContainsQ, and one bad entry
// fails the whole call. AddrInNetwork gives a single answer and stops at the first match, so "bad"
// after a matching network is never parsed, but after a miss it is an error. An address text that
// does not parse is false; an address of the wrong type is an error.
TEST(IPFuncs, NetworkTests) {
  const Case cases[] = {
      {"{{NetworkContainsQ \"10.0.0.0/8\" \"10.1.2.3\"}} {{NetworkContainsQ \"10.0.0.0/8\" \"11.1.2.3\"}}",
       "true false"},
      {"{{NetworkContainsQ \"10.0.0.0/8\" \"::ffff:10.1.2.3\"}} {{NetworkContainsQ \"::/0\" \"10.1.2.3\"}}",
       "true false"},
      {"{{NetworkContainsQ \"2001:db8::/32\" \"2001:db8::1\"}} {{NetworkContainsQ \"010.000.0.0/8\" \"010.1.2.3\"}}",
       "true true"},
      {"{{NetworkContainsQ (array \"10.0.0.0/8\" \"11.0.0.0/8\") \"10.1.2.3\"}}", "[true false]"},
      {"{{NetworkContainsQ (array \"10.0.0.0/8\" \"bad\" \"11.0.0.0/8\") \"10.1.2.3\"}}",
       "ERR: Unable to parse bad as CIDR address"},
      {"{{NetworkContainsQ \"10.0.0.0/33\" \"10.1.2.3\"}}", "ERR: Unable to parse 10.0.0.0/33 as CIDR address"},
      {"{{NetworkContainsQ \"10.0.0.0/8\" \"nope\"}} {{NetworkContainsQ (array \"10.0.0.0/8\") \"nope\"}}",
       "false [false]"},
      {"{{NetworkContainsQ .nets \"10.1.2.3\"}} {{NetworkContainsQ .net .ip}} {{NetworkContainsQ .nilnet .ip}}",
       "[false false true] true false"},
      {"{{NetworkContainsQ .net .noip}}", "false"},
      {"{{NetworkContainsQ 3 \"10.1.2.3\"}}", "ERR: Expected arg1 to be string, []string or objects"},
      {"{{NetworkContainsQ \"bad\" 3}}", "ERR: Expected type of string or net.IP, got int"},
      {"{{NetworkContainsQ \"10.0.0.0/8\" .missing}}", "ERR: Expected type of string or net.IP, got <nil>"},
      {"{{AddrInNetwork \"10.0.0.0/8\" \"bad\" \"10.1.2.3\"}}", "true"},
      {"{{AddrInNetwork \"11.0.0.0/8\" \"bad\" \"10.1.2.3\"}}", "ERR: Unable to parse bad as CIDR address"},
      {"{{AddrInNetwork \"11.0.0.0/8\" (array \"12.0.0.0/8\" \"10.0.0.0/8\") \"10.1.2.3\"}}", "true"},
      {"{{AddrInNetwork .nets .ip}} {{AddrInNetwork .nilnet \"11.0.0.0/8\" .ip}}", "true false"},
      {"{{AddrInNetwork \"10.0.0.0/8\"}}", "ERR: AddrInNetwork must have at least 2 args"},
      {"{{AddrInNetwork 3 \"10.1.2.3\"}}", "ERR: Expected CIDR 3 to be string, []string or objects"},
      {"{{AddrInNetwork .missing \"10.1.2.3\"}}", "ERR: Expected CIDR <nil> to be string, []string or objects"},
      {"{{AddrInNetwork \"10.0.0.0/8\" 3}}", "ERR: Expected type of string or net.IP, got int"},
      {"{{AddrIsValid \"::1\"}} {{AddrIsValid \"1.2.3\"}} {{AddrIsValid \"1.2.3.4\"}} {{AddrIsValid .ip}} "
       "{{AddrIsValid .noip}} {{AddrIsValid \"01.2.3.4\"}}",
       "true false true true false true"},
      {"{{AddrIsValid 3}}", "ERR: AddrIsValid: xpected type of string or net.IP, got int"},
  };
  RunCases(cases);
}

// RandomInteger draws from zero up to but not including its argument, so 1 can only give 0; zero
// and negative arguments also give 0 rather than an error.
TEST(NumberFuncs, RandomAndInt64) {
  const Case cases[] = {
      {"{{RandomInteger 0}} {{RandomInteger -5}} {{RandomInteger 1}} {{RandomInteger 1}}", "0 0 0 0"},
      {"{{Type (Int64 3)}} {{Int64 -3}} {{Type RandomFloat}} {{Type randFloat}}", "int64 -3 float32 float32"},
  };
  RunCases(cases);
  // With 200 even draws from three values, the chance of missing one is around 10 to the power
  // -35, so a smaller set means that a value is not being produced.
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string s = RunText("{{RandomInteger 3}}");
    ASSERT_TRUE(s == "0" || s == "1" || s == "2") << s;
    seen.insert(s);
    // Read with the subject last, this asks for $f >= 0 and $f < 1.
    EXPECT_EQ(RunText("{{$f := RandomFloat}}{{and (GreaterEqual 0.0 $f) (Less 1.0 $f)}}"), "true");
  }
  EXPECT_EQ(seen.size(), 3u);
}

// FindAllString takes a limit, where -1 means no limit. For a* over "baaac" it finds an empty
// match at the start, "aaa", and an empty match at the end; the empty match directly after "aaa"
// is not counted, which gives 3. In replacements ${2} and $k insert groups, $$ is a dollar sign, a
// group that does not exist such as $9 inserts nothing, and a lone $ stays.
TEST(RegexpFuncs, CompileMatchQuote) {
  const Case cases[] = {
      {"{{regexpmatch \"b+\" \"abbbc\"}} {{regexpmatch \"^b\" \"abc\"}} {{regexpmatch \"(?i)B\" \"abc\"}}",
       "true false true"},
      {"{{regexpmatch \"(a\" \"x\"}}", "ERR: error parsing regexp: missing closing ): `(a`"},
      {"{{regexpmatch \"a)\" \"x\"}}", "ERR: error parsing regexp: unexpected ): `a)`"},
      {"{{regexpmatch \"(?<=a)b\" \"x\"}}", "ERR: error parsing regexp: invalid or unsupported Perl syntax: `(?<`"},
      {"{{regexpcompile \"[a\"}}", "ERR: error parsing regexp: missing closing ]: `[a`"},
      {"{{regexpquotemeta \"a.b*c\\\\[x]{1}^$|(?)+\"}}", "a\\.b\\*c\\\\\\[x\\]\\{1\\}\\^\\$\\|\\(\\?\\)\\+"},
      {"{{$re := regexpcompile (regexpquotemeta \"1.5+\")}}{{$re.MatchString \"x1.5+\"}} {{$re.MatchString \"15\"}}",
       "true false"},
      {"{{$re := regexpcompile \"a(x*)\"}}{{$re.FindString \"baxxc\"}} {{$re.FindStringSubmatch \"baxc\"}} {{$re}}",
       "axx [ax x] a(x*)"},
      {"{{$re := regexpcompile \"a*\"}}{{$re.FindAllString \"baaac\" -1}} {{len ($re.FindAllString \"baaac\" -1)}}",
       "[ aaa ] 3"},
      {"{{$re := regexpcompile \"a\"}}{{$re.FindAllString \"aaaa\" 2}} {{$re.FindAllString \"b\" -1}}", "[a a] []"},
      {"{{$re := regexpcompile \"(?P<k>\\\\w+)=(\\\\d+)\"}}{{$re.ReplaceAllString \"a=1 b=2\" \"${2}:$k$$ $9.\"}}",
       "1:a$ . 2:b$ ."},
      {"{{$re := regexpcompile \"x*\"}}{{$re.ReplaceAllString \"abc\" \"-\"}}", "-a-b-c-"},
      {"{{$re := regexpcompile \"b\"}}{{$re.ReplaceAllString \"abc\" \"$\"}} {{$re.String}}", "a$c b"},
  };
  RunCases(cases);
  // A pattern past the memory limit fails to compile instead of growing.
  std::string out = RunText("{{regexpmatch \"((((((((((a{100}){100}){100}){100}){100}))))))\" \"a\"}}");
  // Five nested counts of 100 ask for 10,000,000,000 copies of "a", so the pattern has to be
  // refused while it is compiled.
  EXPECT_TRUE(out.starts_with("ERR: error parsing regexp: ")) << out;
}

TEST(RegexpFuncs, BuildingIsChargedToTheRun) {
  // A megabyte of empty matches is a million list elements: the run's budget ends it.
  std::string out =
      RunText("{{$s := printf \"%0999999d\" 0}}{{$re := regexpcompile \"x*\"}}{{$re.FindAllString $s -1}}");
  // The text has 999,999 digits and x* matches emptily at each position and at the end, which
  // makes 1,000,000 matches. The failure message is cut to 200 characters because the output could
  // be just as large.
  EXPECT_TRUE(out.starts_with("ERR: run exceeded its memory budget")) << out.substr(0, 200);
  // Joining that many pieces with a separator of almost a megabyte would need about 10 to the
  // power 12 bytes. Here any error is accepted, not just the budget message.
  out = RunText("{{$s := printf \"%0999999d\" 0}}{{join $s (StringSplit \"\" $s)}}");
  EXPECT_TRUE(out.starts_with("ERR: ")) << out.substr(0, 200);
}

// All threads ask for the same 40 patterns in the same stride, each thread starting one further
// on, so they keep meeting on entries that another thread is compiling or using.
TEST(RegexpCacheThreads, SharedAcrossThreads) {
  std::vector<std::jthread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // As 7 and 40 share no factor, every 40 iterations go through all 40 patterns once.
        std::string pat = "^p" + std::to_string((i * 7 + t) % 40) + "$";
        auto re = CompileCached(pat);
        // Removing the anchors turns "^p12$" into "p12", the one text that the pattern should
        // match in full, so a pattern handed out under the wrong key is counted as bad.
        if (!re || !re2::RE2::FullMatch(pat.substr(1, pat.size() - 2), **re)) ++bad;
      }
    });
  }
  // Destroying the jthreads joins them; the counter may only be read after that.
  threads.clear();
  EXPECT_EQ(bad.load(), 0);
}

// The expected output joins four answers: 2 from the pair list, true from contains, true from the
// network test, and "xa/", which is "/ax" reversed.
TEST(FunctionThreads, OneTemplateManyThreads) {
  auto t = New("t", 3).Parse(
      "{{if regexpmatch \"^/a\" .p}}{{Lookup .pairs \"b\"}}{{end}}{{contains 1 \"X\" .p}}"
      "{{NetworkContainsQ \"10.0.0.0/8\" \"10.1.1.1\"}}{{call (Function \"StringReverse\") .p}}");
  ASSERT_TRUE(t) << t.error().What();
  Value data = SampleData();
  (void)data.Map()->Set("p", Value::String("/ax"));
  // Every thread reads this one value without a lock, so it is frozen before the first thread
  // starts, after the last Set.
  data.Freeze();
  std::atomic<int> bad{0};
  {
    // Declared in an inner block so that the threads are joined before the counter is read and
    // while the template and data still exist.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        for (int k = 0; k < 300; ++k) {
          tmpl::TextSink sink;
          if (!tmpl::Execute(**t, data, sink) || sink.text != "2truetruexa/") ++bad;
        }
      });
    }
  }
  EXPECT_EQ(bad.load(), 0);
}

// Types must agree as well as contents: 1 and an int64 differ, and so do an empty list and a nil
// one. A window from take equals a freshly built list with the same elements. Two regular
// expressions compiled separately are equal when their patterns are, and NaN is not equal to
// itself.
TEST(ReflectFuncs, DeepEqual) {
  const Case cases[] = {
      {"{{DeepEqual .strs (array \"a\" \"b\" \"c\")}} {{DeepEqual .strs .anys}} {{DeepEqual .empty .nilstrs}}",
       "true false false"},
      {"{{DeepEqual .missing .missing}} {{DeepEqual .missing 1}} {{DeepEqual 1 1}} {{DeepEqual 1 .i64}}",
       "true false true false"},
      {"{{DeepEqual .nan .nan}} {{DeepEqual .f 1.5}} {{DeepEqual .map .map}} {{DeepEqual .ip .ip}}",
       "false true true true"},
      {"{{DeepEqual .pair .pair}} {{DeepEqual (take 1 .strs) (array \"a\")}}", "true true"},
      {"{{DeepEqual .net (index .nets 2)}} {{DeepEqual .net (index .nets 0)}} {{DeepEqual .nilnet (index .nets 1)}}",
       "true false true"},
      {"{{DeepEqual (regexpcompile \"a\") (regexpcompile \"a\")}} {{DeepEqual (regexpcompile \"a\") (regexpcompile "
       "\"b\")}}",
       "true false"},
  };
  RunCases(cases);
}

TEST(URLFuncs, Parts) {
  const Case cases[] = {
      {"{{URLHost \"http://u:p@Example.com:8080/a%20b?q=1#f\"}}", "Example.com:8080"},
      {"{{URLScheme \"HTTPS://x/\"}} {{URLPath \"http://x/a%20b/c?q\"}}", "https /a b/c"},
      {"[{{URLHost \"http://x/%zz\"}}][{{URLScheme \"http://x/%zz\"}}][{{URLPath \"http://x/%zz\"}}]", "[][][]"},
      {"[{{URLPath \"/a#%\"}}] [{{URLPath \"/a#%41\"}}]", "[] [/a]"},
      {"{{URLHost \"http://[::1]:80/x\"}} [{{URLHost \"http://[::1]:8a/x\"}}] [{{URLHost \"http://[::1/\"}}]",
       "[::1]:80 [] []"},
      {"{{URLHost \"http://host:port/\"}} [{{URLHost \"http://a b/\"}}] [{{URLHost \"http://a%41/\"}}]",
       "host:port [] [aA]"},
      {"[{{URLPath \":x\"}}] [{{URLPath \"a:b/c\"}}] {{URLPath \"a/b:c\"}} {{URLPath \"*\"}}", "[] [] a/b:c *"},
      {"[{{URLPath \"mailto:a@b\"}}] [{{URLHost \"mailto:a@b\"}}] {{URLScheme \"mailto:a@b\"}}", "[] [] mailto"},
      {"[{{URLPath \"http://host\"}}] {{URLHost \"//h/p\"}} {{URLPath \"//h/p\"}}", "[] h /p"},
      {"[{{URLPath \"1a:b\"}}] {{URLPath \"1a/b:c\"}} {{URLScheme \"a+b-c.d:x\"}}", "[] 1a/b:c a+b-c.d"},
  };
  RunCases(cases);
}

// Paths are worked out as text: a/../b/c is cleaned to b/c before its directory b is taken, and
// ".." cannot climb above the root. In pathmatch a star does not cross a slash, and "?" takes a
// whole character, not a byte. A malformed pattern is an error only when matching gets as far as
// the bad part: "x[" against "a" fails on the x and is simply false.
TEST(URLFuncs, Paths) {
  const Case cases[] = {
      {"{{PathBase \"/a/b/\"}} {{PathBase \"\"}} {{PathBase \"/\"}} {{PathBase \"//\"}} {{PathBase \"x\"}}",
       "b . / / x"},
      {"{{PathDirectory \"/a/b\"}} {{PathDirectory \"/a\"}} {{PathDirectory \"a\"}} {{PathDirectory \"a/../b/c\"}}",
       "/a / . b"},
      {"[{{PathExtention \"/a.d/b\"}}] {{PathExtention \"/a/b.tar.gz\"}} {{PathExtention \"x.\"}}", "[] .gz ."},
      {"{{NormalizePath \"\"}} {{NormalizePath \"//a/./b/../c/\"}} {{NormalizePath \"/../a\"}} "
       "{{NormalizePath \"../../a/..\"}} {{NormalizePath \"a/..\"}} {{NormalizePath \"/\"}}",
       ". /a/c /a ../.. . /"},
      {"{{pathmatch \"*.php\" \"index.php\"}} {{pathmatch \"*.php\" \"a/index.php\"}} {{PathMatchQ \"a/*\" \"a/b\"}}",
       "true false true"},
      {"{{pathmatch \"?b\" \"éb\"}} {{pathmatch \"[a-c]x\" \"bx\"}} {{pathmatch \"[^a-c]x\" \"bx\"}} "
       "{{pathmatch \"\\\\*\" \"*\"}} {{pathmatch \"a*b*c\" \"aXbYbc\"}}",
       "true true false true true"},
      {"{{pathmatch \"[\" \"a\"}}", "ERR: syntax error in pattern"},
      {"{{pathmatch \"a\\\\\" \"ab\"}}", "ERR: syntax error in pattern"},
      {"{{pathmatch \"a\\\\\" \"a\"}}", "false"},
      {"{{pathmatch \"[]a]\" \"a\"}}", "ERR: syntax error in pattern"},
      {"{{pathmatch \"x[\" \"a\"}}", "false"},
  };
  RunCases(cases);
  // No exponential backtracking.
  std::string name(2000, 'a');
  // The name has no b, so the match must fail, and a matcher that retried all eight stars at every
  // length would take far too long over 2000 bytes.
  EXPECT_EQ(RunText("{{pathmatch \"*a*a*a*a*a*a*a*b\" \"" + name + "\"}}"), "false");
}

// Lookup gives the first value of a name and LookupAll gives them all in the order added. An
// absent name reads as empty text, just like a header with an empty value, so only KeyExistsQ
// tells them apart. The length counts names: three headers make 2.
TEST(AssociationFuncs, HeaderMaps) {
  HeaderMap h;
  h.Append("User-Agent", "ua1");
  h.Append("user-agent", "ua2");
  h.Append("X-Empty", "");
  Value data = SampleData();
  (void)data.Map()->Set("h", HeaderMapValue(h));
  EXPECT_EQ(RunText("{{Lookup .h \"USER-AGENT\"}} {{\"user-agent\" | Lookup .h}} [{{Lookup .h \"nope\"}}]", 3, data),
            "ua1 ua1 []");
  EXPECT_EQ(
      RunText("{{LookupAll .h \"User-Agent\"}} {{LookupAll .h \"nope\"}} {{Type (LookupAll .h \"nope\")}}", 3, data),
      "[ua1 ua2] [] []string");
  EXPECT_EQ(RunText("{{KeyExistsQ .h \"x-empty\"}} {{KeyExistsQ .h \"X-EMPTY\"}} {{KeyExistsQ .h \"no\"}}", 3, data),
            "true true false");
  EXPECT_EQ(RunText("{{Type .h}} {{EmptyQ .h}} {{len .h}}", 3, data), "gosh.HeaderMap false 2");
  EXPECT_EQ(RunText("{{AddrIsPrivate \"10.1.2.3\"}} {{AddrIsPrivate \"8.8.8.8\"}}"), "true false");

  // Names looked up in their Unicode lower case, and names too long to be lowered on the stack.
  HeaderMap names;
  names.Append("\xc3\x9cml\xc3\xa4ut-Name", "umlaut");
  // The name is 142 bytes long; its upper-case form must find it, and the same form with one more
  // X must not.
  const std::string longName = "X-" + std::string(140, 'n');
  names.Append(longName, "long");
  (void)data.Map()->Set("n", HeaderMapValue(names));
  std::string upperLong = longName;
  for (char& c : upperLong) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(RunText("{{Lookup .n \"\xc3\x9cML\xc3\x84UT-NAME\"}} {{Lookup .n \"" + upperLong + "\"}} [{{Lookup .n \"" +
                        upperLong + "X\"}}]",
                    3, data),
            "umlaut long []");
}

// The direct entries of the case mappings and of Lookup answer as the natives do (the same error, or a text of the
// same type and bytes), over every kind of operand they take, the answer written over a slot that held a value, and
// for a case mapping over the slot of its own operand.
const tmpl::Callable& LibraryFunc(std::string_view name) {
  // Names are unique across the levels, so the first hit is the only one.
  for (int level = 0; level < kLevels; ++level) {
    for (const tmpl::Callable* c : Level(level)) {
      if (c->name == name) return *c;
    }
  }
  ADD_FAILURE() << name;
  // Static, because the function returns a reference that has to stay valid after the failure has
  // been recorded.
  static const tmpl::Callable none;
  return none;
}

// Works out the native answer first, then calls the direct entry on its own copies of the
// arguments and compares success, error text, type and bytes. With overOperand the answer is
// written over the first argument, so an entry that clears its output before it has finished
// reading its input gives a wrong text.
void ExpectDirectAsNative(std::string_view name, std::span<const Value> args, bool overOperand) {
  const tmpl::Callable& fn = LibraryFunc(name);
  ASSERT_NE(fn.direct, nullptr) << name;
  const core::Result<Value> native = fn.fn(fn, args);
  // Copied so that writing over an operand does not alter the caller's array, which is still read
  // for the failure message.
  std::vector<Value> own(args.begin(), args.end());
  std::vector<const Value*> byAddress;
  // These pointers lead into own, so it must not grow from here on.
  for (const Value& v : own) byAddress.push_back(&v);
  // Forty characters already in the slot make leftovers of an earlier value visible in the
  // comparison.
  Value slot = Value::String(std::string(40, 's'));
  Value& out = overOperand ? own[0] : slot;
  const core::Status st = fn.direct(fn, std::span<const Value* const>(byAddress), out);
  const std::string what = std::string(name) + " " + std::string(args.back().AsString());
  // If just one of the two entries failed, reading the other's error or value below would be
  // invalid, so the check must end the function here.
  ASSERT_EQ(st.has_value(), native.has_value()) << what;
  if (!st) {
    EXPECT_EQ(st.error().What(), native.error().What()) << what;
    return;
  }
  EXPECT_EQ(out.type(), native->type()) << what;
  EXPECT_EQ(out.AsString(), native->AsString()) << what;
}

// The texts include an empty one, ones already in the wanted case, bytes next to the letter
// ranges, letters outside ASCII, an invalid byte and one of 42 bytes. Each goes through four case
// mappings, once into a separate slot and once over the operand itself.
TEST(LibraryDirectEntries, CaseMappingsAndLookupAnswerAsTheNatives) {
  const std::string texts[] = {"",
                               "abc",
                               "ABC",
                               "/a-b_9",
                               "@AZ[`az{",
                               "\xc3\x80"
                               "BC",
                               "\xce\xa3",
                               "A\xff"
                               "B",
                               "X-Real-IP",
                               std::string(40, 'x') + "AB"};
  for (const std::string& t : texts) {
    for (const char* name : {"lower", "upper", "LowerCase", "UpperCase"}) {
      const Value arg[] = {Value::String(t)};
      ExpectDirectAsNative(name, arg, false);
      ExpectDirectAsNative(name, arg, true);
    }
  }
  HeaderMap h;
  h.Append("User-Agent", "ua1");
  h.Append("user-agent", "ua2");
  h.Append("X-Empty", "");
  h.Append("X-Real-IP", std::string(40, 'v'));
  // Declared before the collections, since the map it lends has to stay valid while they are used.
  LentHeaderMap holder;
  // The first four can be searched: a made header map, a lent one, an empty one and a pair list.
  // The text and the plain map are refused by Lookup, so for these the error messages are
  // compared.
  const Value collections[] = {
      HeaderMapValue(h),  holder.Get(h), Value::NewMap(HeaderMapType()), SampleData().Map()->Get("pairs")->Owned(),
      Value::String("x"), SampleData()};
  for (const Value& coll : collections) {
    for (const char* key : {"USER-AGENT", "user-agent", "x-empty", "X-Real-IP", "nope", "", "a", "A"}) {
      const Value args[] = {coll, Value::String(key)};
      ExpectDirectAsNative("Lookup", args, false);
    }
  }
}

// Lookup lowers its key a word at a time: at every length around the word sizes, the letters and only the letters
// (not '@' and '[', which sit next to 'A' and 'Z' and would lower to '`' and '{'), ASCII only.
TEST(AssociationFuncs, LookupLowersKeysOfEveryLength) {
  // The stem has 29 bytes and every prefix of it is tried, so the key ends at each place within a
  // word; "@", "[", "`" and "{" stand next to letters.
  const std::string stem = "X-Ab@[Zz`{09_Long-Header-Name";
  for (size_t n = 1; n <= stem.size(); ++n) {
    const std::string name = stem.substr(0, n);
    std::string upper = name, overLowered = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (char& c : overLowered) {
      // Setting bit 0x20 turns "@" into "`" and "[" into "{", which is what a careless lowering of
      // whole words would do.
      if (c == '@' || c == '[') c = static_cast<char>(c | 0x20);
    }
    HeaderMap h;
    h.Append(name, "right");
    // Prefixes shorter than five bytes contain neither sign, so both names are the same and a
    // second header would only add a value to the first.
    if (overLowered != name) h.Append(overLowered, "wrong");
    Value data = SampleData();
    (void)data.Map()->Set("h", HeaderMapValue(h));
    std::string missing = upper;
    // "~" does not occur in the stem, so this key differs from the stored name in its last byte
    // alone.
    missing.back() = '~';
    EXPECT_EQ(RunText("{{Lookup .h " + core::Quote(upper) + "}} [{{Lookup .h " + core::Quote(missing) + "}}]", 3, data),
              "right []")
        << name;
  }
}

// A header map lent by one holder, refilled for list after list of headers (twice over, so every list also follows
// a longer and a shorter one), reads as the map HeaderMapValue makes of the same headers: its names in the same
// order, values, printing, ranging, lookups and methods; and what a run did to it (reordered a name's values, set,
// deleted, appended) is gone at the next refill.
TEST(AssociationFuncs, LentHeaderMapsReadAsMadeOnes) {
  using List = std::vector<std::pair<std::string, std::string>>;
  const std::string longText(40, 'v');  // past the inline size of a text
  // The lists cover many different names, names given twice (H0 holds 0 and 12) and 45 headers
  // spread over 17 names.
  List many, twice, crowd;
  for (int i = 0; i < 20; ++i) many.push_back({"X-Name-Number-" + std::to_string(i), longText + std::to_string(i)});
  for (int i = 0; i < 24; ++i) twice.push_back({"H" + std::to_string(i % 12), std::to_string(i)});
  // More headers than are grouped by a scan (they are sorted), names repeated out of order.
  for (int i = 0; i < 45; ++i) crowd.push_back({"H" + std::to_string((i * 7) % 17), std::to_string(i)});
  const List lists[] = {
      {{"Accept", "a"}, {"X-A", "x"}, {"ACCEPT", "b"}, {"x-a", longText}, {"Accept", "c"}},
      many,
      {},
      {{"\xc3\x9cml\xc3\xa4ut-Name", ""}, {"accept", longText}},
      twice,
      {{"X-A", "only"}},
      crowd,
      many,
  };
  // The first part only reads the map, in each way a rule can. The second part reverses one name's
  // values in place, sets, deletes and appends, then prints the result. These changes are what the
  // next refill has to clear away.
  const std::string text =
      R"({{printf "%v" .h}}|{{len .h}}|{{range $k, $v := .h}}{{$k}}={{$v}};{{end}}|{{Lookup .h "ACCEPT"}})"
      R"(|{{LookupAll .h "x-a"}}|{{.h.accept}}|{{index .h "x-a"}}|{{.h.GetAll "Accept"}}|{{.h.Exists "h3"}})"
      R"(|{{$r := Reverse (index .h "accept")}}{{index .h "accept"}}{{$_ := .h.Set "x-a" "set"}})"
      R"({{$_ = .h.Delete "h3"}}{{$_ = .h.Append "accept" "more"}}{{printf "%v" .h}})";
  LentHeaderMap holder;
  for (int round = 0; round < 2; ++round) {
    for (const List& list : lists) {
      HeaderMap m;
      for (const auto& [k, v] : list) m.Append(k, v);
      // Reset has to come before Get for each new list; without it Get goes on returning the map
      // of the last run, as the final check of this loop relies on.
      holder.Reset();
      Value lent = holder.Get(m);
      Value made = HeaderMapValue(m);
      ASSERT_TRUE(lent.IsBorrowed());
      EXPECT_EQ(lent.type(), made.type());
      ASSERT_EQ(lent.Map()->Size(), made.Map()->Size());
      // Keys are compared by position, because the order of names decides how the map prints and
      // ranges.
      for (size_t i = 0; i < made.Map()->Size(); ++i) EXPECT_EQ(lent.Map()->KeyAt(i), made.Map()->KeyAt(i)) << i;
      auto same = tmpl::DeepEqual(lent, made);
      ASSERT_TRUE(same.has_value());
      EXPECT_TRUE(*same);
      std::string want, got;
      // Each map goes into sample data of its own and runs the same text, so a change made by one
      // run cannot reach the other. The made map supplies the expected output.
      for (auto [value, out] : {std::pair{made, &want}, std::pair{lent, &got}}) {
        Value data = SampleData();
        (void)data.Map()->Set("h", value);
        *out = RunText(text, 3, data);
      }
      EXPECT_EQ(got, want) << round << " " << list.size();
      EXPECT_EQ(holder.Get(m).Map(), lent.Map());  // once per run: the same map, with what the run did to it
    }
  }
}

// Runs one after another over headers of the same names (the usual traffic) read each run's own values: after a run
// that only read the map, after one that changed it, with names repeated, in other cases, in another order, with one
// name changed, and while something still holds the last run's map.
TEST(AssociationFuncs, LentHeaderMapsOfTheSameNamesReadAsMadeOnes) {
  using List = std::vector<std::pair<std::string, std::string>>;
  const std::string longText(40, 'v');  // past the inline size of a text
  const std::string reads =
      R"({{printf "%v" .h}}|{{len .h}}|{{range $k, $v := .h}}{{$k}}={{$v}};{{end}}|{{Lookup .h "ACCEPT"}})"
      R"(|{{LookupAll .h "x-a"}}|{{.h.accept}}|{{index .h "x-a"}}|{{.h.GetAll "Accept"}}|{{.h.Exists "x-b"}})";
  // After the reads, a name's values replaced (the names stay) or a name deleted.
  const std::string changes[] = {reads, reads + R"({{$_ := .h.Set "x-a" "set"}}{{printf "%v" .h}})",
                                 reads + R"({{$_ := .h.Delete "accept"}}{{printf "%v" .h}})"};
  // One run in the sequence. The rows depend on their order, since each one tests what the holder
  // does with the state the row before it left behind.
  struct Run {
    List headers;
    int change;  // what the run does to the map after reading it: changes[change]
    int keep;    // something holds past the run: 1 the map, 2 the values of "accept"
  };
  // The second row repeats the names of the first with new values. The third sets x-a, and the
  // fourth, with the same headers, must show no trace of that. Later rows change the order, swap
  // one name, or drop and add headers, and two empty lists follow each other.
  const Run runs[] = {
      {{{"Accept", "a"}, {"X-A", "x"}, {"ACCEPT", "b"}, {"x-a", longText}}, 0, 0},
      {{{"Accept", longText}, {"X-A", "y"}, {"ACCEPT", "c"}, {"x-a", "z"}}, 0, 0},
      {{{"accept", "1"}, {"x-a", "2"}, {"Accept", "3"}, {"X-a", "4"}}, 1, false},
      {{{"accept", "1"}, {"x-a", "2"}, {"Accept", "3"}, {"X-a", "4"}}, 0, 0},
      {{{"accept", "1"}, {"x-a", "2"}, {"Accept", "3"}, {"X-a", "4"}}, 2, false},
      {{{"Accept", "5"}, {"X-A", "6"}, {"ACCEPT", "7"}, {"x-a", "8"}}, 0, 0},
      {{{"Accept", "9"}, {"X-A", "10"}, {"ACCEPT", longText}, {"x-a", "11"}}, 0, 1},
      {{{"Accept", "12"}, {"X-A", "13"}, {"ACCEPT", "14"}, {"x-a", "15"}}, 0, 2},
      {{{"Accept", "31"}, {"X-A", "32"}, {"ACCEPT", "33"}, {"x-a", "34"}}, 0, 0},
      {{{"X-A", "16"}, {"Accept", "17"}, {"ACCEPT", "18"}, {"x-a", "19"}}, 0, 0},
      {{{"X-A", "20"}, {"Accept", "21"}, {"X-B", "22"}, {"x-a", "23"}}, 0, 0},
      {{{"X-A", "24"}, {"Accept", "25"}, {"X-B", "26"}, {"x-a", "27"}}, 0, 0},
      {{{"X-A", "28"}, {"Accept", "29"}, {"X-B", "30"}}, 0, 0},
      {{}, 0, 0},
      {{}, 0, 0},
      {{{"X-A", longText}}, 0, 0},
      // Names that all differ (most requests): refilled in place run after run, until a run changes the map, keeps
      // it, has a name of its own, fewer or more headers, or a name twice.
      {{{"Host", "h1"}, {"User-Agent", longText}, {"Accept", "a1"}}, 0, 0},
      {{{"Host", "h2"}, {"User-Agent", "u2"}, {"Accept", longText}}, 0, 0},
      {{{"Host", "h3"}, {"User-Agent", "u3"}, {"Accept", "a3"}}, 1, 0},
      {{{"Host", "h4"}, {"User-Agent", "u4"}, {"Accept", "a4"}}, 0, 0},
      {{{"Host", "h5"}, {"User-Agent", "u5"}, {"Accept", "a5"}}, 0, 1},
      {{{"Host", "h6"}, {"User-Agent", "u6"}, {"Accept", "a6"}}, 0, 2},
      {{{"Host", "h7"}, {"User-Agent", "u7"}, {"Accept", "a7"}}, 2, 0},
      {{{"Host", "h8"}, {"User-Agent", "u8"}, {"Accept", "a8"}}, 0, 0},
      {{{"Host", "h9"}, {"X-B", "u9"}, {"Accept", "a9"}}, 0, 0},
      {{{"Host", "h10"}, {"X-B", "u10"}, {"Accept", "a10"}}, 0, 0},
      {{{"Host", "h11"}, {"X-B", "u11"}}, 0, 0},
      {{{"Host", "h12"}, {"X-B", "u12"}, {"Accept", "a12"}, {"X-A", longText}}, 0, 0},
      {{{"Host", "h13"}, {"X-B", "u13"}, {"Accept", "a13"}, {"X-A", "x13"}}, 0, 0},
      {{{"Host", "h14"}, {"X-B", "u14"}, {"Accept", "a14"}, {"accept", "x14"}}, 0, 0},
      {{{"Host", "h15"}, {"X-B", "u15"}, {"Accept", "a15"}, {"X-A", "x15"}}, 0, 0},
  };
  LentHeaderMap holder;
  // Outlives a single pass on purpose: a value kept by one run is still held while the next run
  // resets and refills the holder.
  Value kept;
  std::string keptText;
  for (int round = 0; round < 2; ++round) {
    for (const Run& r : runs) {
      HeaderMap m;
      for (const auto& [k, v] : r.headers) m.Append(k, v);
      // The value kept from the last run may still refer to the old map at this point, so the
      // holder must not refill that map in place.
      holder.Reset();
      Value lent = holder.Get(m);
      Value made = HeaderMapValue(m);
      ASSERT_EQ(lent.Map()->Size(), made.Map()->Size());
      for (size_t i = 0; i < made.Map()->Size(); ++i) EXPECT_EQ(lent.Map()->KeyAt(i), made.Map()->KeyAt(i)) << i;
      auto same = tmpl::DeepEqual(lent, made);
      ASSERT_TRUE(same.has_value());
      EXPECT_TRUE(*same) << round << " " << r.headers.size();
      std::string want, got;
      for (auto [value, out] : {std::pair{made, &want}, std::pair{lent, &got}}) {
        Value data = SampleData();
        (void)data.Map()->Set("h", value);
        *out = RunText(changes[r.change], 3, data);
      }
      EXPECT_EQ(got, want) << round << " " << r.headers.size();
      // Checked after the current run has refilled and changed its own map, when any sharing with
      // the kept value would already have done its damage.
      if (kept.IsValid()) {
        // What was held past its run is not the next run's (which read its own above) and keeps what it had: the
        // map its names, a name's values their texts.
        const char* show = kept.kind() == tmpl::Kind::kMap ? "{{range $k, $v := .}}{{$k}};{{end}}" : "{{.}}";
        if (kept.kind() == tmpl::Kind::kMap) {
          // A different address shows that the holder took another map instead of reusing the one
          // still held.
          EXPECT_NE(kept.Map(), lent.Map());
        }
        EXPECT_EQ(RunText(show, 3, kept), keptText);
        // Letting go here limits each hold to a single following run, so that later rows can be
        // refilled in place again.
        kept = Value();
      }
      if (r.keep != 0) {
        // Owned is needed because the lent map is borrowed from the holder. Rows with keep 2 must
        // contain an Accept header, as the result of Get is used directly.
        kept = r.keep == 1 ? lent.Owned() : lent.Map()->Get("accept")->Owned();
        // The text is recorded now, before the next refill, so that it shows what the value held
        // at the time it was kept.
        keptText = RunText(r.keep == 1 ? "{{range $k, $v := .}}{{$k}};{{end}}" : "{{.}}", 3, kept);
      }
    }
  }
}

// Keys in a pair list are matched exactly, unlike header names: "b" is found and "B" is not. An
// absent key gives empty text from Lookup and an empty []string from LookupAll. A plain map, a
// list of texts or a missing field is refused with an error that names the type received.
TEST(AssociationFuncs, PairLists) {
  const Case cases[] = {
      {"{{Lookup .pairs \"a\"}} [{{Lookup .pairs \"z\"}}] {{\"b\" | Lookup .pairs}}", "1 [] 2"},
      {"{{LookupAll .pairs \"a\"}} {{LookupAll .pairs \"z\"}} {{Type (LookupAll .pairs \"z\")}}", "[1 3] [] []string"},
      {"{{KeyExistsQ .pairs \"A\"}} {{KeyExistsQ .pairs \"B\"}}", "true false"},
      {"{{Lookup .map \"a\"}}", "ERR: Lookup arg0 expected StringMultiMap or [][2]string, got agent.MapAny"},
      {"{{LookupAll .strs \"a\"}}", "ERR: LookupAll arg0 expected Assoc or [][2]string, got []string"},
      {"{{KeyExistsQ .missing \"a\"}}", "ERR: KeyExistsQ arg0 expected Assoc or [][2]string, got <nil>"},
  };
  RunCases(cases);
}

// A name may be registered on one level only. The counts are exact, 92 functions in all, so
// adding, removing or moving one means changing the numbers here. Levels outside the tables, -1
// and 4, give an empty list.
TEST(Registration, LevelsAndCounts) {
  std::set<std::string> names;
  size_t counts[kLevels] = {};
  for (int level = 0; level < kLevels; ++level) {
    for (const tmpl::Callable* c : Level(level)) {
      EXPECT_TRUE(names.insert(c->name).second) << "twice: " << c->name;
      ++counts[level];
    }
  }
  EXPECT_EQ(counts[0], 38u);
  EXPECT_EQ(counts[1], 47u);
  EXPECT_EQ(counts[2], 7u);
  EXPECT_EQ(counts[3], 0u);
  EXPECT_TRUE(Level(-1).empty());
  EXPECT_TRUE(Level(4).empty());
}

// Most matcher constructors are available from level 0, but NewGlobMatcher is unknown at level 1
// and works at level 2. A function above the template's level is reported when the text is parsed,
// before anything runs.
TEST(Registration, MatcherConstructorsByLevel) {
  EXPECT_EQ(RunText("{{$m := NewHashMatcher .strs}}{{$m.MatchOne \"b\"}} {{$m.MatchOne \"z\"}}", 0), "true false");
  EXPECT_EQ(RunText("{{(NewSubstringMatcher (array \"ett\")).MatchOne \"settings\"}}", 0), "true");
  EXPECT_EQ(RunText("{{(NewAhoCorasickMatcher (array \"he\")).MatchOne \"she\"}}", 0), "true");
  EXPECT_EQ(RunText("{{(NewRegexpMatcher (array \"^a+$\")).MatchOne \"aaa\"}}", 0), "true");
  EXPECT_EQ(RunText("{{(NewEqualityMatcher (array \"b\" \"a\")).MatchOne \"a\"}}", 0), "true");
  EXPECT_EQ(RunText("{{(NewIPDecision).Length}}", 0), "0");
  EXPECT_EQ(RunText("{{printf \"%T\" (NewIPV4Matcher 1 2)}}", 0), "gosh.IPV4Matcher");
  EXPECT_EQ(RunText("{{(NewGlobMatcher (array \"*.php\")).MatchOne \"a.php\"}}", 2), "true");
  EXPECT_EQ(RunText("{{NewGlobMatcher .strs}}", 1), "PARSE: template: t:1: function \"NewGlobMatcher\" not defined");
  EXPECT_EQ(RunText("{{AddrIsPrivate \"10.0.0.1\"}}", 1),
            "PARSE: template: t:1: function \"AddrIsPrivate\" not defined");
}

// A template sees the functions of its own level and those below: Reverse is unknown at 1 and
// known at 2, and a level past the last one, such as 99, sees them all. At -1 even take is
// unknown, yet call and Function still work there.
TEST(Registration, GatingByLevel) {
  EXPECT_EQ(RunText("{{Reverse .strs}}", 1), "PARSE: template: t:1: function \"Reverse\" not defined");
  EXPECT_EQ(RunText("{{Take 1 .strs}}", 0), "PARSE: template: t:1: function \"Take\" not defined");
  EXPECT_EQ(RunText("{{take 1 .strs}}", -1), "PARSE: template: t:1: function \"take\" not defined");
  EXPECT_EQ(RunText("{{Reverse .strs}}", 2), "[c b a]");
  EXPECT_EQ(RunText("{{Reverse .strs}}", 99), "[c b a]");
  // Function reaches every level, whatever the template's.
  EXPECT_EQ(RunText("{{call (Function \"Reverse\") .strs}}", 0), "[c b a]");
  EXPECT_EQ(RunText("{{call (Function \"StringReverse\") \"ab\"}}", -1), "ba");
  // An unknown name gives no value instead of an error, and Function does not find itself. The
  // error comes only when such a result is called, as with "nope" below.
  EXPECT_EQ(RunText("{{Function \"injectscan\"}}", 0), "<no value>");
  EXPECT_EQ(RunText("{{Function \"Function\"}}", 0), "<no value>");
  std::string out = RunText("{{call (Function \"nope\") 1}}", 0);
  EXPECT_TRUE(out.starts_with("ERR: ")) << out;
  EXPECT_FALSE(FunctionLookup("Reverse").IsValid() == false);
  // Names are looked up in their exact letter case.
  EXPECT_FALSE(FunctionLookup("reverse").IsValid());
}

}  // namespace
}  // namespace vorsel::gosh::testing
