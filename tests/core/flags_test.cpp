/*
 * Checks a command-line parser whose flags write straight into variables owned by the test. Three
 * FlagValue classes adapt a string, a long and a bool; Fixture registers one of each and gathers
 * in out whatever the flag set prints. Parsing changes the bound variables, so each table case
 * starts from a new Fixture. A failed parse both returns an error and prints the usage text.
 */
#include "core/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorsel::core {
namespace {

// Like the two classes after it, this keeps a pointer it does not own, so the variable must
// outlive the flag set.
class StringValue : public FlagValue {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  std::string String() const override { return *p_; }
  Status Set(std::string_view t) override {
    *p_ = std::string(t);
    return Ok();
  }

 private:
  std::string* p_;
};

class IntValue : public FlagValue {
 public:
  explicit IntValue(long* p) : p_(p) {}
  std::string String() const override { return std::to_string(*p_); }
  // The target is written only after the whole text has passed, so a refused text leaves the old
  // value. Digits build up from the left: for "42", v is 4 and then 4 * 10 + 2. Without the check
  // for empty text the loop would accept it as 0.
  Status Set(std::string_view t) override {
    if (t.empty()) return Err("invalid syntax");
    long v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return Err("invalid syntax");
      v = v * 10 + (c - '0');
    }
    *p_ = v;
    return Ok();
  }

 private:
  long* p_;
};

class BoolValue : public FlagValue {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  std::string String() const override { return *p_ ? "true" : "false"; }
  Status Set(std::string_view t) override {
    if (t == "true" || t == "1") {
      *p_ = true;
    } else if (t == "false" || t == "0") {
      *p_ = false;
    } else {
      return Err("invalid syntax");
    }
    return Ok();
  }
  // Lets the flag stand without a value. With "-bee", "false" the flag becomes true and "false" is
  // left as the first plain argument; only "-bee=false" switches it off.
  bool IsBoolFlag() const override { return true; }

 private:
  bool* p_;
};

// The flag set holds pointers to these members and a callback on this object, so a Fixture has to
// stay where it was built.
struct Fixture {
  std::string name = "dflt";
  long n = 0;
  bool b = false;
  std::string out;
  FlagSet fs{"prog"};
  Fixture() {
    fs.SetOutput([this](std::string_view s) { out += s; });
    // The word in backquotes names the value in the usage text, which shows "-name word".
    fs.Var(std::make_unique<StringValue>(&name), "name", "the `word` to use");
    fs.Var(std::make_unique<IntValue>(&n), "n", "a number");
    fs.Var(std::make_unique<BoolValue>(&b), "bee", "a switch");
  }
  Status Parse(std::vector<std::string> args) { return fs.Parse(args); }
};

// A flag that needs a value takes the next argument even if it starts with a dash, as "-x-" shows.
// When a flag is repeated the last one wins. Parsing stops at "--", which is dropped, or at a
// plain word or a lone "-", which stay in the remaining arguments.
TEST(FlagSet, Forms) {
  struct Case {
    std::vector<std::string> args;
    std::string name;
    long n;
    bool b;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-name=x", "-n", "5"}, "x", 5, false, {}},
      {{"--name", "-x-", "--n=7", "-bee"}, "-x-", 7, true, {}},
      {{"-bee", "false", "-n", "2"}, "dflt", 0, true, {"false", "-n", "2"}},
      {{"-bee=false"}, "dflt", 0, false, {}},
      {{"-n=2", "-n=3"}, "dflt", 3, false, {}},
      {{"-n=2", "--", "-n=3"}, "dflt", 2, false, {"-n=3"}},
      {{"-", "-n=3"}, "dflt", 0, false, {"-", "-n=3"}},
      {{"word", "-n=3"}, "dflt", 0, false, {"word", "-n=3"}},
      {{"-name="}, "", 0, false, {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto st = f.Parse(c.args);
    ASSERT_TRUE(st.has_value()) << st.error().What();
    EXPECT_EQ(f.name, c.name);
    EXPECT_EQ(f.n, c.n);
    EXPECT_EQ(f.b, c.b);
    EXPECT_EQ(f.fs.Args(), c.rest);
    EXPECT_EQ(f.out, "");
  }
}

// Flags are listed by name, not in the order Fixture defines them. The defaults 0 and false are
// left out, so only name shows one.
const char* kUsage =
    "Usage of prog:\n"
    "  -bee\n    \ta switch\n"
    "  -n\ta number\n"
    "  -name word\n    \tthe word to use (default dflt)\n";

// An unknown flag has its own code, apart from the other usage errors. Asking for help is an error
// value too, but prints the usage with no line before it.
TEST(FlagSet, Failures) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
    std::string line;  // written before the usage
    ErrorCode code;
  } cases[] = {
      {{"-nosuch"},
       "flag provided but not defined: -nosuch",
       "flag provided but not defined: -nosuch\n",
       ErrorCode::kUndefinedFlag},
      {{"-n=x"},
       "invalid value \"x\" for flag -n: invalid syntax",
       "invalid value \"x\" for flag -n: invalid syntax\n",
       ErrorCode::kUsage},
      {{"-bee=maybe"},
       "invalid boolean value \"maybe\" for -bee: invalid syntax",
       "invalid boolean value \"maybe\" for -bee: invalid syntax\n",
       ErrorCode::kUsage},
      {{"-n"}, "flag needs an argument: -n", "flag needs an argument: -n\n", ErrorCode::kUsage},
      {{"---n"}, "bad flag syntax: ---n", "bad flag syntax: ---n\n", ErrorCode::kUsage},
      {{"-=x"}, "bad flag syntax: -=x", "bad flag syntax: -=x\n", ErrorCode::kUsage},
      {{"-h"}, "flag: help requested", "", ErrorCode::kHelpRequested},
      {{"--help"}, "flag: help requested", "", ErrorCode::kHelpRequested},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto st = f.Parse(c.args);
    ASSERT_FALSE(st.has_value()) << c.args[0];
    EXPECT_EQ(st.error().What(), c.err);
    EXPECT_EQ(st.error().Code(), c.code) << c.args[0];
    EXPECT_EQ(f.out, c.line + kUsage);
  }
}

TEST(FlagSet, CustomUsageAndShownDefaults) {
  Fixture f;
  f.n = 0;
  // The custom function replaces only the usage text; the error line is still written before it.
  f.fs.SetUsage([&] { f.fs.Write("custom\n"); });
  EXPECT_FALSE(f.Parse({"-x"}).has_value());
  EXPECT_EQ(f.out, "flag provided but not defined: -x\ncustom\n");
  // The shown default is the value when the flag was defined.
  f.name = "changed";
  EXPECT_EQ(f.fs.Lookup("name")->defValue, "dflt");
}

}  // namespace
}  // namespace vorsel::core
