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
  EXPECT_EQ(std::set<std::string_view>(php::phpFuncs.begin(), php::phpFuncs.end()).size(), 24u);
  EXPECT_EQ(php::phpFuncs.front(), "ini_set");
  EXPECT_EQ(php::phpFuncs.back(), "system");
  // Every listed function is found in a call, under its own name.
  for (auto f : php::phpFuncs) {
    std::string call = std::string(f) + "(1)";
    EXPECT_EQ(IsCodeInjectionPhp(call, 0), (PhpResult{true, f})) << f;
  }
}

TEST(PhpGrab, Steps) {
  struct Case {
    std::string in;
    bool found;
    std::string text;
  };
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
  };
  for (const Case& c : cases) {
    PhpResult r = IsCodeInjectionPhp(c.in, c.prefix);
    EXPECT_EQ(r.match, c.match) << c.in << " " << c.prefix;
    EXPECT_EQ(r.function, c.function) << c.in << " " << c.prefix;
  }
}

}  // namespace
}  // namespace vorsel::injection
