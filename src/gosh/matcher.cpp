/*
 * Tests texts against prepared sets of patterns and looks up IPv4 addresses in sorted number
 * lists, for native code and for rules. The constructors build a matcher once, Wrap stores it in a
 * counted record under its own type, and the shared MatchOne method finds it again by that type
 * and asks it. An IPv4 matcher is instead a list value of numbers whose methods take the list as
 * receiver and search it by halving, so the list must be ascending first. A bad regexp or glob
 * shows up as an error at construction, not while matching.
 */
#include "gosh/matcher.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "core/sprintf.h"
#include "gosh/library.h"
#include "ipv4/int.h"
#include "tmpl/budget.h"

namespace vorsel::gosh {

using tmpl::Callable;
using tmpl::ResultShape;
using tmpl::Type;
using tmpl::Value;

namespace {

// The texts of a []string value (views into its elements).
std::vector<std::string_view> Texts(const Value& list) {
  // The views stay valid only while the list lives and its elements are left alone.
  std::vector<std::string_view> out;
  auto elems = list.Elements();
  out.reserve(elems.size());
  for (const Value& e : elems) out.push_back(e.AsString());
  return out;
}

// This order has to agree with the string_view order used for the copied list and in MatchOne, or
// the binary search would miss entries.
bool TextLess(const Value& a, const Value& b) { return a.AsString() < b.AsString(); }

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// The matchers.

HashEqualityMatcher::HashEqualityMatcher(std::span<const std::string_view> haystack) {
  parts_.reserve(haystack.size());
  for (std::string_view s : haystack) parts_.emplace(s);
}

EqualityMatcher::EqualityMatcher(const Value& list) : parts_(list.Owned()) {
  // A list of none or one is already sorted, whether frozen or not.
  if (parts_.Len() < 2) return;
  auto elems = parts_.MutableElements();
  if (!elems) {
    // A frozen list is shared by request runs: sort a private copy instead.
    auto texts = Texts(parts_);
    std::sort(texts.begin(), texts.end());
    // The texts are views into parts_; the new list is complete before the assignment lets go of
    // the old one.
    parts_ = Value::StringList(texts);
    return;
  }
  std::sort(elems->begin(), elems->end(), TextLess);
}

bool EqualityMatcher::MatchOne(std::string_view s) const {
  // The search needs the order the constructor set up. With {"a", "c"}, "b" lands on "c" and fails
  // the equality test, and "d" lands on the end, which must be ruled out before it is read.
  auto elems = parts_.Elements();
  auto it = std::lower_bound(elems.begin(), elems.end(), s,
                             [](const Value& v, std::string_view x) { return v.AsString() < x; });
  return it != elems.end() && it->AsString() == s;
}

SubstringMatcher::SubstringMatcher(const Value& list) : parts_(list.Owned()) {}

bool SubstringMatcher::MatchOne(std::string_view s) const {
  // An empty list matches nothing, and an empty part is found in every text.
  for (const Value& part : parts_.Elements()) {
    if (s.find(part.AsString()) != std::string_view::npos) return true;
  }
  return false;
}

// Defined here, where re2.h makes RE2 a complete type, because destroying the owned expressions
// needs it.
RegexpMatcher::RegexpMatcher(RegexpMatcher&&) noexcept = default;
RegexpMatcher& RegexpMatcher::operator=(RegexpMatcher&&) noexcept = default;
RegexpMatcher::~RegexpMatcher() = default;

bool RegexpMatcher::MatchOne(std::string_view s) const {
  for (const auto& re : parts_) {
    // PartialMatch accepts a hit anywhere in the text; a pattern that must cover all of it has to
    // carry its own anchors.
    if (RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), *re)) return true;
  }
  return false;
}

bool GlobMatcher::MatchOne(std::string_view s) const {
  for (const Glob& g : parts_) {
    if (g.Match(s)) return true;
  }
  return false;
}

HashEqualityMatcher NewHashEqualityMatcher(std::span<const std::string_view> haystack) {
  return HashEqualityMatcher(haystack);
}
EqualityMatcher NewEqualityMatcher(const Value& haystack) { return EqualityMatcher(haystack); }
SubstringMatcher NewSubstringMatcher(const Value& pat) { return SubstringMatcher(pat); }

namespace {

// The compiler's complaint in the rule language's words: "missing closing ): `(`".
std::string RegexpErrorText(const RE2& re) {
  // The cases that break quote the offending fragment, so "a**" gives "invalid nested repetition
  // operator: `**`". A pattern that is too large gets its text alone, and the codes not listed
  // fall back on the library's own message.
  const char* what = nullptr;
  switch (re.error_code()) {
    case RE2::ErrorBadEscape:
      what = "invalid escape sequence";
      break;
    case RE2::ErrorBadCharClass:
      what = "invalid character class";
      break;
    case RE2::ErrorBadCharRange:
      what = "invalid character class range";
      break;
    case RE2::ErrorMissingBracket:
      what = "missing closing ]";
      break;
    case RE2::ErrorMissingParen:
      what = "missing closing )";
      break;
    case RE2::ErrorUnexpectedParen:
      what = "unexpected )";
      break;
    case RE2::ErrorTrailingBackslash:
      what = "trailing backslash at end of expression";
      break;
    case RE2::ErrorRepeatArgument:
      what = "missing argument to repetition operator";
      break;
    case RE2::ErrorRepeatSize:
      what = "invalid repeat count";
      break;
    case RE2::ErrorRepeatOp:
      what = "invalid nested repetition operator";
      break;
    case RE2::ErrorBadPerlOp:
      what = "invalid or unsupported Perl syntax";
      break;
    case RE2::ErrorBadUTF8:
      what = "invalid UTF-8";
      break;
    case RE2::ErrorBadNamedCapture:
      what = "invalid named capture";
      break;
    case RE2::ErrorPatternTooLarge:
      return "expression too large";
    default:
      return re.error();
  }
  return std::string(what) + ": `" + re.error_arg() + "`";
}

}  // namespace

core::Result<std::unique_ptr<re2::RE2>> CompileRegexp(std::string_view pattern) {
  RE2::Options opts;
  // The caller gets the error as a value, so RE2 need not log it as well. The memory limit covers
  // the compiled program and the search caches; a pattern whose program does not fit fails here as
  // "expression too large".
  opts.set_log_errors(false);
  opts.set_max_mem(kRegexpMaxMem);
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) return core::Err("error parsing regexp: " + RegexpErrorText(*re));
  return re;
}

// All or nothing: the first pattern that fails ends the build, and the error gives its position
// counted from 0, its quoted text and the reason. With {"a", "("} the message starts with "unable
// to compile regexp 1". The patterns keep their order, which is the order MatchOne tries them in.
core::Result<RegexpMatcher> NewRegexpMatcher(std::span<const std::string_view> patterns) {
  RegexpMatcher m;
  m.parts_.reserve(patterns.size());
  for (size_t i = 0; i < patterns.size(); ++i) {
    auto re = CompileRegexp(patterns[i]);
    if (!re) {
      return core::Err(
          core::Sprintf("unable to compile regexp %d %q: %s", static_cast<int>(i), patterns[i], re.error().What()));
    }
    m.parts_.push_back(std::move(*re));
  }
  return m;
}

// Built like the regexp matcher, with the same position and text in the error.
core::Result<GlobMatcher> NewGlobMatcher(std::span<const std::string_view> patterns) {
  GlobMatcher m;
  m.parts_.reserve(patterns.size());
  for (size_t i = 0; i < patterns.size(); ++i) {
    auto g = Glob::Compile(patterns[i]);
    if (!g) {
      return core::Err(
          core::Sprintf("unable to compile glob %d %q: %s", static_cast<int>(i), patterns[i], g.error().What()));
    }
    m.parts_.push_back(std::move(*g));
  }
  return m;
}

AhoCorasickMatcher NewAhoCorasickMatcher(std::span<const std::string_view> substrings) {
  return AhoCorasickMatcher(ac::Matcher::Compile(substrings));
}

// ---------------------------------------------------------------------------------------------------------------
// IPv4 lookups.

core::Result<uint32_t> IP2Long(std::string_view ipAddr) { return ipv4::FromDots(ipAddr); }

namespace {

// The lookups over any ascending sequence: get(i) is the value at i.
template <typename Get>
size_t LowerBound(size_t n, uint32_t x, Get get) {
  // The answer stays between lo and hi, and the half-open span shrinks on each step, so the loop
  // ends. With no value at or above x it returns n, which the callers test before reading. Taking
  // half the distance avoids overflowing lo + hi.
  size_t lo = 0, hi = n;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (get(mid) < x) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Duplicates do no harm, since the search stops at the first of equal values.
template <typename Get>
bool MatchSingle(size_t n, uint32_t x, Get get) {
  size_t i = LowerBound(n, x, get);
  return i < n && get(i) == x;
}

// The values are read as pairs, a start at an even index and its end at the odd one after it. With
// {10, 20, 30, 40}, 15 lands on index 1 and lies between 10 and 20, so it matches; 25 lands on
// index 2, below the start 30, and 40 equals the end at index 3, so neither does.
template <typename Get>
bool MatchRange(size_t n, uint32_t x, Get get) {
  size_t i = LowerBound(n, x, get);
  if (i >= n) return false;
  if (i % 2 == 1) return x >= get(i - 1) && x < get(i);
  // Index i is a start here: a smaller x lies before the pair, so only an x equal to the start
  // goes on.
  if (x < get(i)) return false;
  // A last start without an end matches nothing.
  return i + 1 < n && x < get(i + 1);
}

}  // namespace

// The list must be ascending; nothing here checks or sorts it.
bool IPV4MatchSingle(std::span<const uint32_t> list, uint32_t x) {
  return MatchSingle(list.size(), x, [&](size_t i) { return list[i]; });
}

bool IPV4MatchRange(std::span<const uint32_t> list, uint32_t x) {
  return MatchRange(list.size(), x, [&](size_t i) { return list[i]; });
}

// ---------------------------------------------------------------------------------------------------------------
// Rule-language values.

namespace {

// The receiver's answer over the text (false for a receiver that is no matcher), the text's bytes charged first.
core::Result<bool> MatchOneOf(const Value& receiver, const Value& text) {
  const Matcher* m = AsMatcher(receiver);
  // The bytes are charged even when the receiver turns out to be no matcher, and a spent budget is
  // an error, not a false answer.
  if (auto st = tmpl::ChargeWork(text.AsString().size()); !st) return std::unexpected(st.error());
  return m != nullptr && m->MatchOne(text.AsString());
}

core::Result<Value> MatchOneFn(const Callable&, std::span<const Value> args) {
  core::Result<bool> r = MatchOneOf(args[0], args[1]);
  if (!r) return std::unexpected(r.error());
  return Value::Bool(*r);
}

// As MatchOneFn, with the text read once and the answer written in place.
[[gnu::flatten]] core::Status MatchOneDirect(const Callable&, std::span<const Value* const> args, Value& out) {
  const std::string_view text = args[1]->AsString();
  if (!tmpl::WorkCharged(text.size())) [[unlikely]]
    return tmpl::BudgetSpent();
  const Value& receiver = *args[0];
  // Wrap stored this pointer as a Matcher pointer, so it has to be read back as one before the
  // cast down to the concrete class. Null is kept out of the first branch; AsMatcher passes it on
  // and the answer is false.
  const void* record = receiver.RecordPtr();
  bool hit;
  if (receiver.type() == AhoCorasickMatcherType() && record != nullptr) {
    // The rules' usual matcher, asked without the virtual call.
    hit = static_cast<const AhoCorasickMatcher*>(static_cast<const Matcher*>(record))->MatchOne(text);
  } else {
    const Matcher* m = AsMatcher(receiver);
    hit = m != nullptr && m->MatchOne(text);
  }
  SetTruth(out, hit);
  return core::Ok();
}

// One Callable serves the six matcher types, as MatchOneFn and MatchOneDirect pick the matcher by
// the receiver's type.
const Callable* MatchOneMethod() {
  static const Callable c{.name = "MatchOne",
                          .params = {Type::String()},
                          .result = Type::Bool(),
                          .fn = MatchOneFn,
                          .direct = MatchOneDirect};
  return &c;
}

const Type* MatcherRecordType(const char* name) {
  return tmpl::RecordTypeBuilder(name).Method(MatchOneMethod()).Build();
}

// Moves m into a holder that owns it and goes with the last reference. The pointer must be
// converted to Matcher before it becomes untyped, as AsMatcher reads it back as exactly that.
template <typename M>
Value Wrap(const Type* t, M m) {
  auto* h = new tmpl::detail::RecordHolder<M>(std::move(m));
  Value v = Value::Record(t, static_cast<const Matcher*>(&h->value), h);
  h->Unref();  // the value holds the only reference now
  return v;
}

// --- gosh.IPV4Matcher methods (the receiver is the list) ---

auto ElemAt(std::span<const Value> elems) {
  // Copies the span, not the elements, so the list has to outlive the returned function.
  return [elems](size_t i) { return static_cast<uint32_t>(elems[i].AsUint()); };
}

core::Result<Value> IPV4Match(const Callable&, std::span<const Value> args) {
  // A text that cannot be read as an IPv4 address answers false instead of failing the rule.
  auto x = IP2Long(args[1].AsString());
  if (!x) return Value::Bool(false);
  auto elems = args[0].Elements();
  return Value::Bool(MatchSingle(elems.size(), *x, ElemAt(elems)));
}

core::Result<Value> IPV4MatchInRange(const Callable&, std::span<const Value> args) {
  auto x = IP2Long(args[1].AsString());
  if (!x) return Value::Bool(false);
  auto elems = args[0].Elements();
  return Value::Bool(MatchRange(elems.size(), *x, ElemAt(elems)));
}

core::Result<Value> IPV4Len(const Callable&, std::span<const Value> args) {
  return Value::Int(static_cast<int64_t>(args[0].Len()));
}

// Accepts 0 to n - 1. An index of 3 in a list of 3 gives "index out of range [3] with length 3".
core::Status CheckIndex(int64_t i, size_t n) {
  if (i < 0 || static_cast<uint64_t>(i) >= n) {
    return core::Err(
        core::Sprintf("runtime error: index out of range [%d] with length %d", i, static_cast<int64_t>(n)));
  }
  return core::Ok();
}

core::Result<Value> IPV4Less(const Callable&, std::span<const Value> args) {
  auto elems = args[0].Elements();
  const int64_t i = args[1].AsInt(), j = args[2].AsInt();
  if (auto st = CheckIndex(i, elems.size()); !st) return std::unexpected(st.error());
  if (auto st = CheckIndex(j, elems.size()); !st) return std::unexpected(st.error());
  return Value::Bool(elems[static_cast<size_t>(i)].AsUint() < elems[static_cast<size_t>(j)].AsUint());
}

core::Result<Value> IPV4Swap(const Callable&, std::span<const Value> args) {
  // A list that may not be changed is refused first, and both indexes are checked before the
  // exchange, so a failed call leaves the list as it was.
  auto elems = args[0].MutableElements();
  if (!elems) return std::unexpected(elems.error());
  const int64_t i = args[1].AsInt(), j = args[2].AsInt();
  if (auto st = CheckIndex(i, elems->size()); !st) return std::unexpected(st.error());
  if (auto st = CheckIndex(j, elems->size()); !st) return std::unexpected(st.error());
  (*elems)[static_cast<size_t>(i)].Swap((*elems)[static_cast<size_t>(j)]);
  return Value();
}

// --- constructors ---

core::Result<Value> NewHashMatcherImpl(const Callable&, std::span<const Value> args) {
  auto texts = Texts(args[0]);
  return Wrap(HashEqualityMatcherType(), NewHashEqualityMatcher(texts));
}

core::Result<Value> NewEqualityMatcherImpl(const Callable&, std::span<const Value> args) {
  return Wrap(EqualityMatcherType(), NewEqualityMatcher(args[0]));
}

core::Result<Value> NewSubstringMatcherImpl(const Callable&, std::span<const Value> args) {
  return Wrap(SubstringMatcherType(), NewSubstringMatcher(args[0]));
}

core::Result<Value> NewRegexpMatcherImpl(const Callable&, std::span<const Value> args) {
  auto texts = Texts(args[0]);
  auto m = NewRegexpMatcher(texts);
  if (!m) return std::unexpected(m.error());
  return Wrap(RegexpMatcherType(), std::move(*m));
}

core::Result<Value> NewGlobMatcherImpl(const Callable&, std::span<const Value> args) {
  auto texts = Texts(args[0]);
  auto m = NewGlobMatcher(texts);
  if (!m) return std::unexpected(m.error());
  return Wrap(GlobMatcherType(), std::move(*m));
}

core::Result<Value> NewAhoCorasickMatcherImpl(const Callable&, std::span<const Value> args) {
  auto texts = Texts(args[0]);
  return Wrap(AhoCorasickMatcherType(), NewAhoCorasickMatcher(texts));
}

core::Result<Value> NewIPV4MatcherImpl(const Callable&, std::span<const Value> args) {
  // Without arguments the result is a nil list of the type; otherwise the numbers keep the order
  // given. Nothing sorts them, so a rule passes them ascending or orders them through Len, Less
  // and Swap before it calls Match or MatchInRange.
  if (args.empty()) return Value::NilList(IPV4MatcherType());
  std::vector<Value> elems;
  elems.reserve(args.size());
  for (const Value& a : args) elems.push_back(Value::Uint32(static_cast<uint32_t>(a.AsUint())));
  return Value::List(IPV4MatcherType(), std::move(elems));
}

// The constructors made here share one parameter, a []string, and differ in shape: those for
// regexps and globs use kValueError, because a pattern may fail to compile.
Callable ListConstructor(const char* name, ResultShape shape, const Type* result, tmpl::NativeFn fn) {
  return Callable{.name = name, .params = {Type::StringList()}, .shape = shape, .result = result, .fn = fn};
}

}  // namespace

// Built once, on first use, and kept, like the matcher types after it. AsMatcher compares types by
// address, so a second Type of the same name would not be recognised.
const Type* HashEqualityMatcherType() {
  static const Type* t = MatcherRecordType("*gosh.HashEqualityMatcher");
  return t;
}
const Type* EqualityMatcherType() {
  static const Type* t = MatcherRecordType("*gosh.EqualityMatcher");
  return t;
}
const Type* SubstringMatcherType() {
  static const Type* t = MatcherRecordType("*gosh.SubstringMatcher");
  return t;
}
const Type* RegexpMatcherType() {
  static const Type* t = MatcherRecordType("*gosh.RegexpMatcher");
  return t;
}
const Type* GlobMatcherType() {
  static const Type* t = MatcherRecordType("*gosh.globMatcher");
  return t;
}
const Type* AhoCorasickMatcherType() {
  static const Type* t = MatcherRecordType("*gosh.AhoCorasickMatcher");
  return t;
}
// The declared result of NewGlobMatcher; the values it returns carry GlobMatcherType.
const Type* MatcherInterfaceType() {
  static const Type* t = Type::Named("gosh.Matcher", tmpl::Kind::kInterface);
  return t;
}

const Type* IPV4MatcherType() {
  // The Callables are static since the builder takes their addresses. The methods sit on the list
  // type itself, so args[0] in each of them is the list.
  static const Type* t = [] {
    const Type* lt = Type::Named("gosh.IPV4Matcher", tmpl::Kind::kList, Type::Uint32());
    static const Callable match{.name = "Match", .params = {Type::String()}, .result = Type::Bool(), .fn = IPV4Match};
    static const Callable inRange{
        .name = "MatchInRange", .params = {Type::String()}, .result = Type::Bool(), .fn = IPV4MatchInRange};
    static const Callable len{.name = "Len", .params = {}, .result = Type::Int(), .fn = IPV4Len};
    static const Callable less{
        .name = "Less", .params = {Type::Int(), Type::Int()}, .result = Type::Bool(), .fn = IPV4Less};
    static const Callable swap{
        .name = "Swap", .params = {Type::Int(), Type::Int()}, .shape = ResultShape::kNothing, .fn = IPV4Swap};
    return tmpl::RecordTypeBuilder(lt).Method(&match).Method(&inRange).Method(&len).Method(&less).Method(&swap).Build();
  }();
  return t;
}

// The matcher held by v, or null for other values. The kind test turns away non-records,
// gosh.IPV4Matcher among them, before the types are compared; a record of another type, such as
// gosh.IPDecision, runs through the table to null. A new matcher type has to be added to the
// table, or its MatchOne answers false.
const Matcher* AsMatcher(const Value& v) {
  const Type* t = v.type();
  if (t == nullptr || t->kind() != tmpl::Kind::kRecord) return nullptr;
  static const std::array<const Type*, 6> kTypes = {AhoCorasickMatcherType(), HashEqualityMatcherType(),
                                                    EqualityMatcherType(),    SubstringMatcherType(),
                                                    RegexpMatcherType(),      GlobMatcherType()};
  for (const Type* m : kTypes) {
    if (t == m) return static_cast<const Matcher*>(v.RecordPtr());
  }
  return nullptr;
}

// The overloads take the matcher by value and move it on, because a RegexpMatcher owns its
// expressions through unique pointers and cannot be copied.
Value MatcherValue(HashEqualityMatcher m) { return Wrap(HashEqualityMatcherType(), std::move(m)); }
Value MatcherValue(EqualityMatcher m) { return Wrap(EqualityMatcherType(), std::move(m)); }
Value MatcherValue(SubstringMatcher m) { return Wrap(SubstringMatcherType(), std::move(m)); }
Value MatcherValue(RegexpMatcher m) { return Wrap(RegexpMatcherType(), std::move(m)); }
Value MatcherValue(GlobMatcher m) { return Wrap(GlobMatcherType(), std::move(m)); }
Value MatcherValue(AhoCorasickMatcher m) { return Wrap(AhoCorasickMatcherType(), std::move(m)); }

// The addresses must be ascending for the lookups to work. An empty span gives an empty list,
// where NewIPV4Matcher without arguments gives a nil one.
Value IPV4MatcherValue(std::span<const uint32_t> addrs) {
  std::vector<Value> elems;
  elems.reserve(addrs.size());
  for (uint32_t a : addrs) elems.push_back(Value::Uint32(a));
  return Value::List(IPV4MatcherType(), std::move(elems));
}

const Callable* NewHashMatcherFunc() {
  static const Callable c =
      ListConstructor("NewHashMatcher", ResultShape::kValue, HashEqualityMatcherType(), NewHashMatcherImpl);
  return &c;
}
const Callable* NewEqualityMatcherFunc() {
  static const Callable c =
      ListConstructor("NewEqualityMatcher", ResultShape::kValue, EqualityMatcherType(), NewEqualityMatcherImpl);
  return &c;
}
const Callable* NewSubstringMatcherFunc() {
  static const Callable c =
      ListConstructor("NewSubstringMatcher", ResultShape::kValue, SubstringMatcherType(), NewSubstringMatcherImpl);
  return &c;
}
const Callable* NewRegexpMatcherFunc() {
  static const Callable c =
      ListConstructor("NewRegexpMatcher", ResultShape::kValueError, RegexpMatcherType(), NewRegexpMatcherImpl);
  return &c;
}
const Callable* NewAhoCorasickMatcherFunc() {
  static const Callable c = ListConstructor("NewAhoCorasickMatcher", ResultShape::kValueError, AhoCorasickMatcherType(),
                                            NewAhoCorasickMatcherImpl);
  return &c;
}
// Declared to give the interface type, not GlobMatcherType; MatchOne still finds the matcher,
// since AsMatcher looks at the value's own type.
const Callable* NewGlobMatcherFunc() {
  static const Callable c =
      ListConstructor("NewGlobMatcher", ResultShape::kValueError, MatcherInterfaceType(), NewGlobMatcherImpl);
  return &c;
}
// Takes uint32 numbers, whereas Match and MatchInRange on its result take address texts.
const Callable* NewIPV4MatcherFunc() {
  static const Callable c{.name = "NewIPV4Matcher",
                          .params = {},
                          .variadic = true,
                          .variadicElem = Type::Uint32(),
                          .shape = ResultShape::kValue,
                          .result = IPV4MatcherType(),
                          .fn = NewIPV4MatcherImpl};
  return &c;
}

}  // namespace vorsel::gosh
