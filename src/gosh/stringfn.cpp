// Texts: the four text tests with optional case folding, trimming, splitting, joining, substrings, reversing.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "core/utf8.h"
#include "gosh/library.h"

namespace vorsel::gosh {

using tmpl::Callable;
using tmpl::Type;
using tmpl::Value;

namespace {

using TextTest = bool (*)(std::string_view subject, std::string_view pattern);

// These tests take the subject first and the pattern second, the reverse of the order in which
// rules pass them.
bool StartsWith(std::string_view s, std::string_view p) { return s.starts_with(p); }
bool EndsWith(std::string_view s, std::string_view p) { return s.ends_with(p); }
// A short subject is tried at each start whose first and last bytes are the pattern's, without a call; a longer one
// goes to find.
[[gnu::always_inline]] inline bool Contains(std::string_view s, std::string_view p) {
  const size_t n = p.size();
  if (n == 0) return true;
  if (n > s.size()) return false;
  if (s.size() > 64) return s.find(p) != std::string_view::npos;
  const char first = p[0], last = p[n - 1];
  // Written as a sum, so no subtraction can wrap. For "ana" in "banana", position 0 fails on its
  // first byte and position 1 passes both end checks and the full comparison.
  for (size_t i = 0; i + n <= s.size(); ++i) {
    if (s[i] == first && s[i + n - 1] == last && std::memcmp(s.data() + i, p.data(), n) == 0) return true;
  }
  return false;
}
bool Equals(std::string_view s, std::string_view p) { return s == p; }

// The upper case of s; short texts are mapped into a caller's buffer so the common case does not allocate.
class Upper {
 public:
  explicit Upper(std::string_view s) {
    // An empty result means the buffer could not take the text, and the heap copy is used instead.
    if (auto n = core::ToUpperInto(buf_, s)) {
      view_ = std::string_view(buf_.data(), *n);
    } else {
      heap_ = core::ToUpper(s);
      view_ = heap_;
    }
  }
  // Valid only as long as this object. The view points into its own buffer or string, so a copied
  // or moved object would still refer to the old one.
  std::string_view View() const { return view_; }

 private:
  std::array<char, 256> buf_;
  std::string heap_;
  std::string_view view_;
};

template <typename F>
core::Result<Value> Apply(const Value& subject, const F& one);

// A text test over (pattern, subject) or (flag, pattern, subject), the subject a text or a list of texts; a flag
// above 0 folds case.
template <typename A>
core::Result<Value> RunTextTest(A args, TextTest test) {
  // Makes sure that argument 0 exists before its type is read; the exact count is checked once the
  // flag is known.
  if (args.size() != 2 && args.size() != 3) return Errf("Expected at least 2 or 3 args, got %d", args.size());
  int64_t flag = 0;
  size_t at = 0;
  if (tmpl::IsExactlyInt(Arg(args, 0))) {
    flag = Arg(args, 0).AsInt();
    at = 1;
  }
  // Catches three arguments without a leading integer (3 left) and a flag with only one text after
  // it (1 left).
  if (args.size() - at != 2) return Errf("Expected at least 3 args, got %d", args.size() - at);
  const Value& pattern = Arg(args, at);
  const Value& subject = Arg(args, at + 1);
  if (!tmpl::IsExactlyString(pattern)) {
    return Errf("Expected first argument to be a string, got %s", pattern.TypeName());
  }
  bool fold = flag > 0;
  // Without folding the texts are compared in place and nothing is copied.
  if (!fold) {
    std::string_view p = pattern.AsString();
    auto one = [&](std::string_view s) { return test(s, p); };
    return Apply(subject, one);
  }
  // The pattern is mapped once, outside the lambda, while each subject is mapped as it comes. The
  // lambda holds references to p, which is fine because Apply runs it before returning.
  Upper p(pattern.AsString());
  auto one = [&](std::string_view s) {
    Upper u(s);
    return test(u.View(), p.View());
  };
  return Apply(subject, one);
}

// A text gives one bool; a list gives a list of bools in the same order and of the same length, so
// an empty list gives an empty list.
template <typename F>
core::Result<Value> Apply(const Value& subject, const F& one) {
  if (tmpl::IsExactlyString(subject)) return Value::Bool(one(subject.AsString()));
  if (tmpl::IsStringList(subject)) {
    std::vector<Value> out;
    out.reserve(subject.Len());
    for (const Value& e : subject.Elements()) out.push_back(Value::Bool(one(e.AsString())));
    return Value::List(Type::BoolList(), std::move(out));
  }
  return Errf("Expected string or []string got %s", subject.TypeName());
}

// Binds one test to the two ways of calling it. Run and Fast must agree on calls that both can
// answer.
template <TextTest Test>
struct TextTestBody {
  template <typename A>
  static core::Result<Value> Run(A a) {
    return RunTextTest(a, Test);
  }
  // The usual call: a text pattern and a text subject, no flag.
  static FastCall Fast(ArgPtrs a, Value& out) {
    static const Type* const text = Type::String();
    // Flags, lists and wrong types are not judged here but reported as kOther, so the error texts
    // are made in RunTextTest alone.
    if (a.size() != 2 || a[0]->type() != text || a[1]->type() != text) return FastCall::kOther;
    const std::string_view pattern = a[0]->AsString(), subject = a[1]->AsString();
    // The work is charged by the bytes of both texts before they are compared; on refusal out is
    // left untouched.
    if (!tmpl::WorkCharged(pattern.size() + subject.size())) [[unlikely]]
      return FastCall::kSpent;
    SetTruth(out, Test(subject, pattern));
    return FastCall::kAnswered;
  }
};
using Starts = TextTestBody<StartsWith>;
using Ends = TextTestBody<EndsWith>;
using Containing = TextTestBody<Contains>;
using Equal = TextTestBody<Equals>;

// The 1 is meant for the flag position of the text tests, where a value above 0 folds case.
core::Result<Value> IgnoreCaseFn(const Callable&, std::span<const Value>) { return Value::Int(1); }

// Compares whole decoded characters, so one byte of a multi-byte character in cut cannot match
// part of another character.
bool InCutSet(std::string_view cut, char32_t r) {
  while (!cut.empty()) {
    core::DecodedRune d = core::DecodeRune(cut);
    if (d.rune == r) return true;
    cut.remove_prefix(d.width);
  }
  return false;
}

// s without the leading and trailing characters found in cut.
std::string_view TrimSet(std::string_view s, std::string_view cut) {
  while (!s.empty()) {
    core::DecodedRune d = core::DecodeRune(s);
    if (!InCutSet(cut, d.rune)) break;
    s.remove_prefix(d.width);
  }
  while (!s.empty()) {
    core::DecodedRune d = core::DecodeLastRune(s);
    if (!InCutSet(cut, d.rune)) break;
    s.remove_suffix(d.width);
  }
  return s;
}

core::Result<Value> TrimFn(const Callable&, std::span<const Value> a) {
  if (a.size() == 1) return Value::String(core::TrimSpace(a[0].AsString()));
  // The cut set comes first and the subject second, while TrimSet takes them the other way round.
  if (a.size() == 2) return Value::String(TrimSet(a[1].AsString(), a[0].AsString()));
  return Errf("Expected 2+ args, got %d", a.size());
}

core::Result<Value> JoinFn(const Callable&, std::span<const Value> a) {
  std::string_view sep = a[0].AsString();
  auto elems = a[1].Elements();
  std::string out;
  // The guard for an empty list matters because size() - 1 would wrap round. For ", " between "a"
  // and "bc", n is 2 + 3 = 5, the exact length of the result.
  size_t n = elems.empty() ? 0 : sep.size() * (elems.size() - 1);
  for (const Value& e : elems) n += e.AsString().size();
  // Charged before the memory is reserved, so a refused join allocates nothing for its result.
  GOSH_CHARGE(n);
  out.reserve(n);
  for (size_t i = 0; i < elems.size(); ++i) {
    if (i) out.append(sep);
    out.append(elems[i].AsString());
  }
  return Value::String(out);
}

core::Result<Value> SplitFn(const Callable&, std::span<const Value> a) {
  if (a.size() < 2) return Errf("Expected 2+ args, got %d", a.size());
  // A negative count means no limit. A leading integer replaces it and is dropped from the span,
  // leaving separator and subject.
  int64_t n = -1;
  if (tmpl::IsExactlyInt(a[0])) {
    n = a[0].AsInt();
    a = a.subspan(1);
    if (a.size() < 2) return Errf("Expected 2+ args, got %d", a.size());
  }
  for (int i = 0; i < 2; ++i) {
    if (!tmpl::IsExactlyString(a[i])) return Errf("Expected string, got %s", a[i].TypeName());
  }
  std::string_view sep = a[0].AsString();
  std::string_view s = a[1].AsString();
  std::vector<Value> out;
  if (n == 0) return Value::List(Type::StringList(), std::move(out));
  // Each piece is charged as it is made: its value and its bytes. The pieces hold no more than the subject, so
  // the list is never refused for its size alone; only a run whose budget is spent ends here.
  auto piece = [&](std::string_view p) -> core::Status {
    if (auto st = tmpl::ChargeBytes(sizeof(Value) + p.size()); !st) return st;
    out.push_back(Value::String(p));
    return core::Ok();
  };
  // Stops one piece short of n, so that the unsplit rest becomes the last one: a count of 2 splits
  // "a,b,c" at "," into "a" and "b,c". A count of 1 stops at once and returns the whole subject.
  auto limitReached = [&] { return n > 0 && static_cast<int64_t>(out.size()) == n - 1; };
  // An empty separator splits into characters. It needs its own loop, as find would match at 0
  // each time and never move forward.
  if (sep.empty()) {
    while (!s.empty()) {
      if (limitReached()) break;
      size_t w = core::DecodeRune(s).width;
      if (auto st = piece(s.substr(0, w)); !st) return std::unexpected(st.error());
      s.remove_prefix(w);
    }
    // Adds the rest left over by the limit, or one empty piece for an empty subject.
    if (!s.empty() || out.empty()) {
      if (auto st = piece(s); !st) return std::unexpected(st.error());
    }
    return Value::List(Type::StringList(), std::move(out));
  }
  while (!limitReached()) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    if (auto st = piece(s.substr(0, at)); !st) return std::unexpected(st.error());
    s.remove_prefix(at + sep.size());
  }
  // The text after the last separator is added even when empty, so "a," gives "a" and "".
  if (auto st = piece(s); !st) return std::unexpected(st.error());
  return Value::List(Type::StringList(), std::move(out));
}

// The arguments are start and text, or start, end and text. Positions count bytes, so a cut can
// fall inside a multi-byte character.
core::Result<Value> SliceFn(const Callable&, std::span<const Value> a) {
  if (a.size() != 2 && a.size() != 3) return core::Err("Requires 2 or 3 arguments");
  auto start = ToInteger(a[0]);
  if (!start) return std::unexpected(start.error());
  int64_t end = 0;
  if (a.size() == 3) {
    auto e = ToInteger(a[1]);
    if (!e) return std::unexpected(e.error());
    end = *e;
  }
  auto converted = ToText(a.back());
  if (!converted) return std::unexpected(converted.error());
  const std::string& text = *converted;
  // Without an explicit end the slice runs to the end of the text, whose length is known only
  // after the conversion.
  if (a.size() == 2) end = static_cast<int64_t>(text.size());
  int64_t from = *start;
  // Comes before the range checks, so a -1 from lastindex for a missing text gives an empty result
  // instead of an error.
  if (from == -1 || end == -1) return Value::String("");
  if (from > end) return Errf("Slice [%d:%d] is invalid", from, end);
  if (end > static_cast<int64_t>(text.size())) return core::Err("Slice is greater than length");
  // With the checks above, this leaves 0 <= from <= end <= size, which the casts to size_t below
  // rely on.
  if (from < 0) return Errf("Slice [%d:%d] is invalid", from, end);
  return Value::String(std::string_view(text).substr(static_cast<size_t>(from), static_cast<size_t>(end - from)));
}

core::Result<Value> LastIndexFn(const Callable&, std::span<const Value> a) {
  std::string_view sep = a[0].AsString(), s = a[1].AsString();
  // An empty separator is found at the very end. Otherwise the result is a byte position: "/" in
  // "a/b/c" gives 3.
  if (sep.empty()) return Value::Int(static_cast<int64_t>(s.size()));
  size_t at = s.rfind(sep);
  return Value::Int(at == std::string_view::npos ? -1 : static_cast<int64_t>(at));
}

core::Result<Value> StringReverseFn(const Callable&, std::span<const Value> a) {
  std::string_view s = a[0].AsString();
  std::vector<char32_t> runes;
  // A character takes at least one byte, so this is enough for the whole text.
  runes.reserve(s.size());
  while (!s.empty()) {
    core::DecodedRune d = core::DecodeRune(s);
    runes.push_back(d.rune);
    s.remove_prefix(d.width);
  }
  std::string out;
  out.reserve(a[0].AsString().size());
  // Turns round characters, not bytes, so each one is encoded whole again; a combining mark ends
  // up before the letter it followed.
  for (auto it = runes.rbegin(); it != runes.rend(); ++it) core::AppendRune(out, *it);
  return Value::String(out);
}

}  // namespace

void AddStringFuncs(TableBuilder& b) {
  const Type* str = Type::String();
  // No parameters are declared, so RunTextTest checks number and types itself. The result is Any
  // because a list subject gives a list of bools.
  const TableBuilder::Sig test{.params = {}, .result = Type::Any(), .variadic = true};
  b.AddBoth<Starts>(0, {"hasprefix"}, test);
  b.AddBoth<Starts>(1, {"StringStartsQ"}, test);
  b.AddBoth<Ends>(0, {"hassuffix"}, test);
  b.AddBoth<Ends>(1, {"StringEndsQ"}, test);
  b.AddBoth<Containing>(0, {"contains"}, test);
  b.AddBoth<Containing>(1, {"StringContainsQ"}, test);
  b.AddBoth<Equal>(1, {"StringEqualsQ"}, test);
  b.Add(1, {"IgnoreCase"}, {.params = {}, .result = Type::Int(), .shape = tmpl::ResultShape::kValue}, IgnoreCaseFn);
  // The element type is declared as text here, which is why TrimFn reads its arguments without
  // checking them, unlike SplitFn.
  const TableBuilder::Sig trim{.params = {}, .result = str, .variadic = true, .variadicElem = str};
  b.Add(0, {"trim", "trimspace"}, trim, TrimFn);
  b.Add(1, {"StringTrim"}, trim, TrimFn);
  const TableBuilder::Sig join{.params = {str, Type::StringList()}, .result = str, .shape = tmpl::ResultShape::kValue};
  b.Add(0, {"join"}, join, JoinFn);
  b.Add(1, {"StringJoin"}, join, JoinFn);
  b.Add(1, {"StringSplit"}, {.params = {}, .result = Type::StringList(), .variadic = true}, SplitFn);
  b.Add(0, {"slice"}, {.params = {}, .result = str, .variadic = true}, SliceFn);
  b.Add(0, {"lastindex"}, {.params = {str, str}, .result = Type::Int(), .shape = tmpl::ResultShape::kValue},
        LastIndexFn);
  b.Add(2, {"StringReverse"}, {.params = {str}, .result = str, .shape = tmpl::ResultShape::kValue}, StringReverseFn);
}

}  // namespace vorsel::gosh
