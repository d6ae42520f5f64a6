// A parsed tree's memory: trees built on one thread and run and dropped on others, trees larger than the arena's
// largest chunk, and trees given up part-built by a parse error.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tmpl/ast.h"
#include "tmpl/template.h"
#include "tmpl/value.h"

namespace vorsel::tmpl {
namespace {

std::string TreeOutput(const Template& t, const Value& data = Value()) {
  TextSink out;
  auto st = Execute(t, data, out);
  EXPECT_TRUE(st) << (st ? "" : st.error().What());
  return out.text;
}

// Each template parsed on its own thread and run there, then run and dropped on the main thread; and the other way
// round (the last owner drops it on a thread of its own).
TEST(TreeMemory, TreesMoveBetweenThreads) {
  const std::string text =
      R"({{range $i, $p := .}}{{$k := index $p 0}}{{$v := index $p 1}}{{if or (eq $k "a") (gt (len $v) 2)}})"
      R"({{printf "%s=%s;" $k $v}}{{else}}-{{end}}{{end}})";
  auto pair = [](const char* k, const char* v) {
    return Value::List(Type::StringList(), {Value::String(k), Value::String(v)});
  };
  const Value data = Value::List(Type::ListOf(Type::StringList()), {pair("a", "1"), pair("bb", "xyz"), pair("c", "")});
  const std::string want = "a=1;bb=xyz;-";
  std::vector<std::shared_ptr<const Template>> parsed(4);
  std::vector<std::string> got(4);
  {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < parsed.size(); ++i) {
      threads.emplace_back([&, i] {
        auto t = Parse("moved" + std::to_string(i), text, nullptr);
        ASSERT_TRUE(t) << t.error().What();
        parsed[i] = *t;
        got[i] = TreeOutput(*parsed[i], data);
      });
    }
    for (auto& th : threads) th.join();
  }
  for (size_t i = 0; i < parsed.size(); ++i) {
    ASSERT_NE(parsed[i], nullptr);
    EXPECT_EQ(got[i], want);
    EXPECT_EQ(TreeOutput(*parsed[i], data), want);
  }
  parsed.clear();  // dropped here, on another thread than the one that built each

  auto t = Parse("here", text, nullptr);
  ASSERT_TRUE(t) << t.error().What();
  std::shared_ptr<const Template> here = *t;
  std::string there;
  std::thread drop([&there, &data, held = std::move(here)]() mutable {
    there = TreeOutput(*held, data);
    held.reset();
  });
  drop.join();
  EXPECT_EQ(there, want);
}

// A list, a command's operands and a printf's arguments past what one chunk holds (the arena's oversized chunks),
// and many chunks: the output as written.
TEST(TreeMemory, TreesLargerThanAChunk) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  std::vector<Case> cases;
  {
    // 40,000 actions in one list: its array alone is 320,000 bytes.
    std::string text, want;
    for (int i = 0; i < 40000; ++i) {
      text += "{{" + std::to_string(i % 10) + "}}";
      want += std::to_string(i % 10);
    }
    cases.push_back({"long list", text, want});
  }
  {
    // One printf of 6,000 operands, each a nested call.
    std::string text = R"({{printf ")", args, want;
    for (int i = 0; i < 6000; ++i) {
      text += "%d";
      args += " (len \"" + std::string(static_cast<size_t>(i % 7), 'x') + "\")";
      want += std::to_string(i % 7);
    }
    text += "\"" + args + "}}";
    cases.push_back({"wide call", text, want});
  }
  {
    // 3,000 ifs, each its own small tree: many chunks of both regions.
    std::string text, want;
    for (int i = 0; i < 3000; ++i) {
      text += "{{$v := " + std::to_string(i) + "}}{{if and (gt $v 10) (lt $v 20)}}<{{$v}}>{{else if eq $v 5}}!{{end}}";
    }
    want = "!";
    for (int i = 11; i < 20; ++i) want += "<" + std::to_string(i) + ">";
    cases.push_back({"many branches", text, want});
  }
  for (const Case& c : cases) {
    auto t = Parse(c.name, c.text, nullptr);
    ASSERT_TRUE(t) << c.name << ": " << t.error().What();
    EXPECT_EQ(TreeOutput(**t), c.want) << c.name;
  }
}

// A control's variables give their slots to later ones once out of scope, never while they can still be read: in an
// else branch, in an else-if chain, beside variables a nested control declared, in the next of two sibling controls.
TEST(TreeMemory, SlotsTakenOverOnlyOutOfScope) {
  struct Case {
    const char* text;
    std::string want;
  };
  const Case cases[] = {
      {"{{if $x := 0}}{{else}}{{$y := 7}}{{$x}}{{$y}}{{end}}", "07"},
      {"{{if $a := 0}}{{else if $b := 2}}{{$c := 3}}{{$a}}{{$b}}{{$c}}{{end}}", "023"},
      {"{{range $i, $v := .}}{{if true}}{{$t := $i}}{{end}}{{$u := $v}}{{$i}}{{$u}};{{end}}", "0a;1b;"},
      {"{{range $i, $v := .}}{{with $n := $i}}{{$n}}{{end}}{{$m := $v}}{{with $q := \"q\"}}{{$m}}{{$q}}{{end}}{{end}}",
       "aq1bq"},
      {"{{$o := \"o\"}}{{with $w := \"w\"}}{{$w}}{{end}}{{with $z := \"z\"}}{{$o}}{{$z}}{{end}}{{$o}}", "wozo"},
      {"{{range $i := .}}{{$x := $i}}{{end}}{{range $j, $e := .}}{{$y := $e}}{{$j}}{{$y}}{{end}}", "0a1b"},
  };
  const Value data = Value::List(Type::StringList(), {Value::String("a"), Value::String("b")});
  for (const Case& c : cases) {
    auto t = Parse("slots", c.text, nullptr);
    ASSERT_TRUE(t) << c.text << ": " << t.error().What();
    EXPECT_EQ(TreeOutput(**t, data), c.want) << c.text;
  }
}

// A parse that fails after it built much of a tree gives all of it up (the sanitizers' leak check sees the rest)
// with the error at its place; the next parse on the same thread builds its own tree.
TEST(TreeMemory, PartTreesGivenUp) {
  struct Case {
    const char* name;
    std::string text;
    std::string err;
  };
  std::string body;
  for (int i = 0; i < 2000; ++i) body += "{{if eq 1 1}}{{printf \"%d\" (len \"abc\")}}{{end}}";
  const std::vector<Case> cases = {
      {"unclosed", body + "{{if true}}{{range .}}", "template: unclosed:1: unexpected EOF"},
      {"bad operand", body + "{{printf \"%d\" (len \"a\"}}", "template: bad operand:1: unclosed left paren"},
      {"undefined", body + "{{with $x := 1}}{{$y}}{{end}}", "template: undefined:1: undefined variable \"$y\""},
  };
  for (const Case& c : cases) {
    auto t = Parse(c.name, c.text, nullptr);
    ASSERT_FALSE(t) << c.name;
    EXPECT_EQ(t.error().What(), c.err) << c.name;
    auto ok = Parse("after", body, nullptr);
    ASSERT_TRUE(ok) << ok.error().What();
    EXPECT_EQ(TreeOutput(**ok).size(), 2000u) << c.name;
  }
}

}  // namespace
}  // namespace vorsel::tmpl
