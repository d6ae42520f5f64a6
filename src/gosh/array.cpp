// Lists: building, first and last, take and drop, reversing, and the set tests between lists.
#include <algorithm>
#include <string>

#include "gosh/library.h"
#include "tmpl/builtins.h"

namespace vorsel::gosh {

using tmpl::Callable;
using tmpl::Kind;
using tmpl::Type;
using tmpl::Value;

namespace {

// Texts count as sequences for First, Last, take and drop; the Contains tests ask for a list or
// array instead.
bool IsSequence(const Value& v) { return tmpl::IsListOrArray(v) || tmpl::IsText(v); }

core::Result<Value> ArrayFn(const Callable&, std::span<const Value> a) {
  if (a.empty()) return core::Err("Requires at least one argument");
  const Type* t = a[0].type();
  // The first argument's type becomes the list's element type, so it must have one.
  if (t == nullptr) return core::Err("Array: the first argument has no value");
  std::vector<Value> elems;
  elems.reserve(a.size());
  for (const Value& v : a) {
    // Types are compared by pointer and nothing is converted: a string after an integer is an
    // error.
    if (v.type() != t) return Errf("Expected type %s got %s", t->Name(), v.TypeName());
    elems.push_back(v);
  }
  return Value::List(Type::ListOf(t), std::move(elems));
}

core::Result<Value> EmptyQFn(const Callable&, std::span<const Value> a) {
  const Value& v = a[0];
  switch (v.kind()) {
    case Kind::kString:
    case Kind::kList:
    case Kind::kMap:
      return Value::Bool(v.Len() == 0);
    case Kind::kArray:
      // An array's length is part of its type.
      return Value::Bool(v.type()->Length() == 0);
    default:
      return Errf("can't take length of type %s", v.TypeName());
  }
}

// Element i of a list, array or text (a text's element is a byte).
Value ElementAt(const Value& v, size_t i) {
  if (tmpl::IsText(v)) return Value::Uint8(static_cast<uint8_t>(v.AsString()[i]));
  return ElementOf(v, v.Elements()[i]);
}

// A text is measured in bytes, in step with ElementAt, which indexes bytes.
size_t SequenceLen(const Value& v) { return tmpl::IsText(v) ? v.AsString().size() : v.Elements().size(); }

core::Result<Value> FirstFn(const Callable&, std::span<const Value> a) {
  const Value& v = a[0];
  if (!IsSequence(v)) return Errf("can't index item of type %s", v.TypeName());
  // An empty sequence gives no value rather than an error.
  if (SequenceLen(v) == 0) return Value();
  return ElementAt(v, 0);
}

core::Result<Value> LastFn(const Callable&, std::span<const Value> a) {
  const Value& v = a[0];
  if (!IsSequence(v)) return Errf("can't index item of type %s", v.TypeName());
  size_t n = SequenceLen(v);
  // Also keeps n - 1 from wrapping round, as n is unsigned.
  if (n == 0) return Value();
  return ElementAt(v, n - 1);
}

// Elements [from, to) of a list, array or text: a text of the same type, a list sharing the store of a list, a new
// list of an array's elements.
Value Window(const Value& v, size_t from, size_t to) {
  if (tmpl::IsText(v)) return Value::OfString(v.type(), v.AsString().substr(from, to - from));
  if (v.kind() == Kind::kArray) {
    auto e = v.Elements();
    return Value::List(Type::ListOf(v.type()->Elem()), std::vector<Value>(e.begin() + from, e.begin() + to));
  }
  // v may itself be a window, so from counts from v's own offset: from 2 in a window that starts
  // at 3 gives offset 5. No element is copied.
  return Value::ListWindow(v.type(), v.Store(), v.Offset() + static_cast<uint32_t>(from),
                           static_cast<uint32_t>(to - from));
}

// A positive n takes from the front, a negative one from the end: of five elements, 2 gives [0, 2)
// and -2 gives [3, 5).
core::Result<Value> TakeFn(const Callable&, std::span<const Value> a) {
  int64_t n = a[0].AsInt();
  const Value& v = a[1];
  if (!IsSequence(v)) return Errf("can't index item of type %s", v.TypeName());
  int64_t len = static_cast<int64_t>(SequenceLen(v));
  if (n == 0) return Window(v, 0, 0);
  // Returns v itself, so an array stays an array here, while a shorter piece of it becomes a list.
  // Past this line n lies strictly between -len and len, which keeps len + n positive.
  if (n >= len || n <= -len) return v;
  if (n > 0) return Window(v, 0, static_cast<size_t>(n));
  return Window(v, static_cast<size_t>(len + n), static_cast<size_t>(len));
}

// The mirror of TakeFn: of five elements, 2 leaves [2, 5) and -2 leaves [0, 3).
core::Result<Value> DropFn(const Callable&, std::span<const Value> a) {
  int64_t n = a[0].AsInt();
  const Value& v = a[1];
  if (!IsSequence(v)) return Errf("can't index item of type %s", v.TypeName());
  int64_t len = static_cast<int64_t>(SequenceLen(v));
  if (n == 0) return v;
  // Dropping everything gives no value, unlike taking 0, which gives an empty window. The test for
  // 0 comes first, so an empty v with n = 0 is returned as it is.
  if (n >= len || n <= -len) return Value();
  if (n > 0) return Window(v, static_cast<size_t>(n), static_cast<size_t>(len));
  return Window(v, 0, static_cast<size_t>(len + n));
}

core::Result<Value> ReverseFn(const Callable&, std::span<const Value> a) {
  const Value& v = a[0];
  switch (v.kind()) {
    case Kind::kList: {
      // Nothing to swap, so the list need not be mutable; a longer one may be refused by
      // MutableElements.
      if (v.Len() < 2) return v;
      auto elems = v.MutableElements();
      if (!elems) return std::unexpected(elems.error());
      // The list is reversed in place and v itself returned, whereas the array and text cases
      // build a new value.
      std::reverse(elems->begin(), elems->end());
      return v;
    }
    case Kind::kArray: {
      auto e = v.Elements();
      std::vector<Value> out(e.rbegin(), e.rend());
      return Value::Array(v.type(), std::move(out));
    }
    case Kind::kString: {
      std::string s(v.AsString());
      std::reverse(s.begin(), s.end());
      return Value::String(s);
    }
    default:
      return Errf("can't reverse type %s", v.TypeName());
  }
}

// Whether every element of a is in b (a comparison error counts as not found).
bool AllIn(const Value& a, const Value& b) {
  // An empty a is in anything. Each element is searched for in b separately, so the cost grows
  // with the product of the two lengths.
  for (const Value& e : a.Elements()) {
    auto r = InArray(e, b);
    if (!r || !*r) return false;
  }
  return true;
}

// Asks whether all of a is found in b, not the reverse: [1] against [1, 2] is true. When b is a
// list or array of another type than a, a as a whole is looked for as one element of b. When only
// a is a list or array, each of its elements must equal b: [2, 2] against 2 is true, [2, 3] is
// not.
core::Result<bool> ContainsAll(const Value& a, const Value& b) {
  // A missing value on either side answers true.
  if (!a.IsValid() || !b.IsValid()) return true;
  if (tmpl::IsListOrArray(b)) {
    if (a.type() != b.type()) return InArray(a, b);
    return AllIn(a, b);
  }
  if (tmpl::IsListOrArray(a)) {
    for (const Value& e : a.Elements()) {
      auto r = tmpl::BasicEqual(e, b);
      if (!r || !*r) return false;
    }
    return true;
  }
  return Errf("Expected ([]T, []T), (T, []T), ([]T,T)  got (%s,%s)", a.TypeName(), b.TypeName());
}

core::Result<bool> ContainsAny(const Value& a, const Value& b) {
  if (!a.IsValid() || !b.IsValid()) return true;
  if (tmpl::IsListOrArray(b)) {
    // Compares kinds where ContainsAll compares types, so two lists with different element types
    // are still matched element by element here.
    if (a.kind() != b.kind()) return InArray(a, b);
    for (const Value& e : a.Elements()) {
      auto r = InArray(e, b);
      // A comparison error counts as no match and the search goes on; an empty a ends in false.
      if (r && *r) return true;
    }
    return false;
  }
  // Here b is the single value, looked for in a.
  if (tmpl::IsListOrArray(a)) return InArray(b, a);
  return Errf("Expected ([]T, []T) or (T, []T) got (%s,%s)", a.TypeName(), b.TypeName());
}

core::Result<Value> ContainsAllFn(const Callable&, std::span<const Value> a) {
  return BoolValue(ContainsAll(a[0], a[1]));
}
core::Result<Value> ContainsOnlyFn(const Callable&, std::span<const Value> a) {
  // Swapped arguments: every element of the second must be in the first, so [1, 2] with [1] is
  // true.
  return BoolValue(ContainsAll(a[1], a[0]));
}
core::Result<Value> ContainsAnyFn(const Callable&, std::span<const Value> a) {
  return BoolValue(ContainsAny(a[0], a[1]));
}
core::Result<Value> ContainsNoneFn(const Callable&, std::span<const Value> a) {
  return NotValue(ContainsAny(a[0], a[1]));
}
// Inclusion both ways, so order and repeats do not matter: [1, 1, 2] and [2, 1] match. The second
// test runs only if the first came out true.
core::Result<Value> ContainsExactlyFn(const Callable&, std::span<const Value> a) {
  auto r = ContainsAll(a[0], a[1]);
  if (!r || !*r) return BoolValue(r);
  return BoolValue(ContainsAll(a[1], a[0]));
}

}  // namespace

// The handlers read a[0] and a[1] without checking the count and so rely on the parameters
// declared here; Array alone is variadic and tests for an empty call itself. The lower-case and
// capitalised forms of take and drop share one handler each.
void AddArrayFuncs(TableBuilder& b) {
  const Type* any = Type::Any();
  const Type* boolT = Type::Bool();
  b.Add(1, {"Array"}, {.params = {}, .variadic = true}, ArrayFn);
  b.Add(1, {"EmptyQ"}, {.params = {any}, .result = boolT}, EmptyQFn);
  b.Add(1, {"First"}, {.params = {any}}, FirstFn);
  b.Add(1, {"Last"}, {.params = {any}}, LastFn);
  b.Add(0, {"take"}, {.params = {Type::Int(), any}}, TakeFn);
  b.Add(1, {"Take"}, {.params = {Type::Int(), any}}, TakeFn);
  b.Add(0, {"drop"}, {.params = {Type::Int(), any}}, DropFn);
  b.Add(1, {"Drop"}, {.params = {Type::Int(), any}}, DropFn);
  b.Add(2, {"Reverse"}, {.params = {any}}, ReverseFn);
  const TableBuilder::Sig two{.params = {any, any}, .result = boolT};
  b.Add(1, {"ContainsAll"}, two, ContainsAllFn);
  b.Add(1, {"ContainsAny"}, two, ContainsAnyFn);
  b.Add(1, {"ContainsNone"}, two, ContainsNoneFn);
  b.Add(1, {"ContainsOnly"}, two, ContainsOnlyFn);
  b.Add(1, {"ContainsExactly"}, two, ContainsExactlyFn);
}

}  // namespace vorsel::gosh
