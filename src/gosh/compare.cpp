// Comparisons of basic values, subject last: `Less a b` is true when b is below a.
#include "gosh/library.h"
#include "tmpl/builtins.h"

namespace vorsel::gosh {

using tmpl::Callable;
using tmpl::Type;
using tmpl::Value;

namespace {

// b < a (b is classified first).
core::Result<bool> SubjectLess(const Value& a, const Value& b) { return tmpl::BasicLess(b, a); }

// b <= a.
core::Result<bool> SubjectLessEqual(const Value& a, const Value& b) {
  // An error or a true answer ends the test here. Equality is tried only when b is not below a, so
  // a failed first comparison is reported as it came.
  auto r = SubjectLess(a, b);
  if (!r || *r) return r;
  return tmpl::BasicEqual(b, a);
}

core::Result<Value> EqualFn(const Callable&, std::span<const Value> a) {
  return BoolValue(tmpl::BasicEqual(a[0], a[1]));
}
core::Result<Value> NotEqualFn(const Callable&, std::span<const Value> a) {
  return NotValue(tmpl::BasicEqual(a[1], a[0]));
}
// The subject is a[1]: with arguments 5 and 3 the question is whether 3 is below 5, which is true.
core::Result<Value> LessFn(const Callable&, std::span<const Value> a) { return BoolValue(SubjectLess(a[0], a[1])); }
core::Result<Value> LessEqualFn(const Callable&, std::span<const Value> a) {
  return BoolValue(SubjectLessEqual(a[0], a[1]));
}
// Greater is the negation of less-or-equal. With arguments 3 and 5, 5 is neither below nor equal
// to 3, so the inner answer is false and the result true.
core::Result<Value> GreaterFn(const Callable&, std::span<const Value> a) {
  return NotValue(SubjectLessEqual(a[0], a[1]));
}
core::Result<Value> GreaterEqualFn(const Callable&, std::span<const Value> a) {
  return NotValue(SubjectLess(a[0], a[1]));
}

}  // namespace

// Stops at the first equal element or the first comparison that fails, so an error ahead of a
// match is returned instead of the match. An empty list gives false.
core::Result<bool> InArray(const Value& item, const Value& list) {
  for (const Value& e : list.Elements()) {
    auto r = tmpl::BasicEqual(e, item);
    if (!r || *r) return r;
  }
  return false;
}

void AddCompareFuncs(TableBuilder& b) {
  // Both operands are open to any type, so a pair that cannot be compared is reported by the
  // comparison during the run.
  const TableBuilder::Sig two{.params = {Type::Any(), Type::Any()}, .result = Type::Bool()};
  b.Add(1, {"Equal"}, two, EqualFn);
  b.Add(1, {"NotEqual"}, two, NotEqualFn);
  b.Add(1, {"Less"}, two, LessFn);
  b.Add(1, {"LessEqual"}, two, LessEqualFn);
  b.Add(1, {"Greater"}, two, GreaterFn);
  b.Add(1, {"GreaterEqual"}, two, GreaterEqualFn);
}

}  // namespace vorsel::gosh
