// Reductions of a truth value or a list of truth values.
#include "gosh/library.h"

namespace vorsel::gosh {

using tmpl::Callable;
using tmpl::Type;
using tmpl::Value;

namespace {

// Selects which of the two running answers in Truths is returned, and whether it is negated.
enum class Reduce { kNone, kAny, kAll };

// A lone bool is treated like a list of one: kAny and kAll hand it back, kNone negates it.
// Anything that is neither a bool nor a bool list is an error naming its type.
core::Result<Value> Truths(const Value& v, Reduce how) {
  if (tmpl::IsExactlyBool(v)) return Value::Bool(how == Reduce::kNone ? !v.AsBool() : v.AsBool());
  if (!tmpl::IsBoolList(v)) return Errf("Not a bool or []bool type: %s", v.TypeName());
  // These starting values settle the empty list: none true gives true, any true gives false, all
  // true gives true.
  bool any = false, all = true;
  for (const Value& e : v.Elements()) {
    any = any || e.AsBool();
    all = all && e.AsBool();
  }
  // For the list true, false the loop ends with any true and all false, so kNone gives false, kAny
  // true and kAll false.
  switch (how) {
    case Reduce::kNone:
      return Value::Bool(!any);
    case Reduce::kAny:
      return Value::Bool(any);
    case Reduce::kAll:
      break;
  }
  return Value::Bool(all);
}

core::Result<Value> NoneTrueFn(const Callable&, std::span<const Value> a) { return Truths(a[0], Reduce::kNone); }
core::Result<Value> AnyTrueFn(const Callable&, std::span<const Value> a) { return Truths(a[0], Reduce::kAny); }
core::Result<Value> AllTrueFn(const Callable&, std::span<const Value> a) { return Truths(a[0], Reduce::kAll); }

}  // namespace

void AddBooleanFuncs(TableBuilder& b) {
  // The parameter is open to any type because a bool and a bool list are both accepted; Truths
  // tells them apart at run time.
  const TableBuilder::Sig one{.params = {Type::Any()}, .result = Type::Bool()};
  b.Add(1, {"NoneTrueQ"}, one, NoneTrueFn);
  b.Add(1, {"AnyTrueQ"}, one, AnyTrueFn);
  b.Add(1, {"AllTrueQ"}, one, AllTrueFn);
}

}  // namespace vorsel::gosh
