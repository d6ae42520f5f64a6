/*
 * Checks the PHP call detector from the inside out: the table of function names, the step that
 * reads one name, and the complete search over a text. The table tests build their inputs from
 * php::phpFuncs, so a newly added name is tried after the delimiters without further code, but the
 * fixed count of 24 has to follow the table. The step and the search are compared with
 * hand-written cases.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "injection/codeinjection_php.h"
#include "injection/codeinjection_php_tables.h"

namespace vorsel::injection {
namespace {

TEST(PhpTables, Functions) {
  EXPECT_EQ(php::phpFuncs.size(), 24u);
  // A set drops duplicates, so an equal size proves that the names are distinct.
  EXPECT_EQ(std::set<std::string_view>(php::phpFuncs.begin(), php::phpFuncs.end()).size(), 24u);
  EXPECT_EQ(php::phpFuncs.front(), "ini_set");
  EXPECT_EQ(php::phpFuncs.back(), "system");
  // Every listed function is found in a call, under its own name.
  for (auto f : php::phpFuncs) {
    std::string call = std::string(f) + "(1)";
    EXPECT_EQ(IsCodeInjectionPhp(call, 0), (PhpResult{true, f})) << f;
  }
}

// Every listed function after each delimiter, with spaces and an '@' before it and spaces before its '(', is
// found; the same name with a byte more on either side, in upper case, or cut short is not.
TEST(PhpTables, EveryFunctionAfterEveryDelimiter) {
  for (auto f : php::phpFuncs) {
    const std::string name(f);
    for (char d : std::string(";=\"(}")) {
      const std::string lead = std::string("x") + d;
      EXPECT_EQ(IsCodeInjectionPhp(lead + " @" + name + "  (1)", 0), (PhpResult{true, f})) << lead << name;
      EXPECT_EQ(IsCodeInjectionPhp(lead + "_" + name + "(1)", 0), PhpResult{}) << lead << name;
      EXPECT_EQ(IsCodeInjectionPhp(lead + name + "1(1)", 0), PhpResult{}) << lead << name;
      std::string upper = name;
      // Needs a lower-case first letter: 's' - 'a' + 'A' is 'S'.
      upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
      EXPECT_EQ(IsCodeInjectionPhp(lead + upper + "(1)", 0), PhpResult{}) << lead << upper;
      // Relies on no listed name being another one without its last byte; such a pair would match
      // here.
      EXPECT_EQ(IsCodeInjectionPhp(lead + name.substr(0, name.size() - 1) + "(1)", 0), PhpResult{}) << lead << name;
    }
  }
}

TEST(PhpGrab, Steps) {
  struct Case {
    std::string in;
    bool found;
    std::string text;
  };
  // On failure the text is what is left to read. One '@' is dropped, so "@@eval(x)" leaves
  // "@eval(x)"; in "eval x(" the name is given up because x stands before the '(', which leaves
  // "x(". Only spaces are skipped, so a tab blocks the call.
  const std::vector<Case> cases = {
      {"", false, ""},
      {"   ", false, ""},
      {"eval", false, ""},
      {"@eval", false, ""},
      {"eval(", true, "eval"},
      {"  @eval  (x", true, "eval"},
      {"@@eval(x)", false, "@eval(x)"},
      {"foo(x)", false, "(x)"},
      {"(x)", false, "(x)"},
      {"eval ", false, ""},
      {"eval x(", false, "x("},
      {"eval\t(", false, "\t("},
      {"EVAL(", false, "("},
      {"file.exec(", false, "("},
  };
  for (const Case& c : cases) {
    php::Grab g = php::grabFunction(c.in);
    EXPECT_EQ(g.found, c.found) << c.in;
    EXPECT_EQ(g.text, c.text) << c.in;
  }
}

TEST(PhpDetector, Table) {
  struct Case {
    std::string in;
    long long prefix;
    bool match;
    std::string function;
  };
  // The prefix counts bytes from the start. For "system(1)", 7 keeps "system(" and matches, while
  // 6 keeps only "system"; 0, -5 and 100 examine it all. In "x;system(1)" the two leading bytes
  // move the smallest matching prefix to 9.
  const std::vector<Case> cases = {
      {"", 0, false, ""},
      {"system($x)", 0, true, "system"},
      {"@eval ($x)", 0, true, "eval"},
      {"x=1;eval($y)", 0, true, "eval"},
      {"x(system(1))", 0, true, "system"},
      {"EVAL(x)", 0, false, ""},
      {"eval x(", 0, false, ""},
      {"a,system(1)", 0, false, ""},
      {"eval", 0, false, ""},
      {"a b system(1)", 0, false, ""},
      {"a\"exec(1)", 0, true, "exec"},
      {"}passthru (1)", 0, true, "passthru"},
      {"x;", 0, false, ""},
      {"x;;;;", 0, false, ""},
      {"x;;;eval(", 0, true, "eval"},
      {"aaaa system(1)", 4, false, ""},
      {"aaaa system(1)", 0, false, ""},
      {"aaaa;system(1)", 4, false, ""},
      {"aaaa;system(1)", 0, true, "system"},
      {"system(1)", 7, true, "system"},
      {"system(1)", 6, false, ""},
      {"system(1)", 9, true, "system"},
      {"system(1)", 100, true, "system"},
      {"system(1)", -5, true, "system"},
      {"name=John Smith&price=10.50", 0, false, ""},
      // A listed name before a '(' that the walk from the front never starts a name at.
      {"(x) eval(1)", 0, false, ""},
      {"a,b eval (1)", 0, false, ""},
      {"x;eval\t(1)", 0, false, ""},
      {"x;eval  (1)", 0, true, "eval"},
      {"x;@system(1)", 0, true, "system"},
      {"ab;exec (", 0, true, "exec"},
      {"(((system(", 0, true, "system"},
      {"x;" + std::string(40, 'a') + "(1)", 0, false, ""},
      {"Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0", 0, false, ""},
      {"x;system(1)", 3, false, ""},
      {"x;system(1)", 9, true, "system"},
  };
  for (const Case& c : cases) {
    PhpResult r = IsCodeInjectionPhp(c.in, c.prefix);
    EXPECT_EQ(r.match, c.match) << c.in << " " << c.prefix;
    EXPECT_EQ(r.function, c.function) << c.in << " " << c.prefix;
  }
}

}  // namespace
}  // namespace vorsel::injection
