// Deep equality of two values.
#include <string>

#include "gosh/library.h"
#include "tmpl/format.h"

namespace vorsel::gosh {

using tmpl::Callable;
using tmpl::Kind;
using tmpl::Type;
using tmpl::Value;

namespace {

// Shares the nesting limit of printing, and also ends the walk through a value that contains
// itself.
constexpr int kMaxDepth = tmpl::kMaxPrintDepth;

core::Result<bool> Deep(const Value& a, const Value& b, int depth);

// Records: the same object, or equal field by field (embedded records included); a record without fields that has a
// text form (an address, a network, a compiled expression) compares by that form, one with neither by identity.
core::Result<bool> DeepRecord(const Value& a, const Value& b, int depth) {
  if (a.RecordPtr() == b.RecordPtr()) return true;
  if (a.RecordPtr() == nullptr || b.RecordPtr() == nullptr) return false;
  auto fields = a.type()->Fields();
  if (fields.empty()) {
    // Both values have the same type here, since Deep checked it, so one text function serves
    // both.
    Type::TextFn text = a.type()->TextForm();
    if (text == nullptr) return false;
    std::string ta, tb;
    text(a, ta);
    text(b, tb);
    return ta == tb;
  }
  for (const tmpl::FieldInfo& f : fields) {
    auto r = Deep(f.get(a), f.get(b), depth + 1);
    // Passes on an error as well as a false, so the first difference ends the walk and a deeper
    // error after it is not seen.
    if (!r || !*r) return r;
  }
  return true;
}

core::Result<bool> Deep(const Value& a, const Value& b, int depth) {
  if (depth > kMaxDepth) return core::Err("DeepEqual: values nested too deeply");
  // Types are compared by pointer and nothing is converted, so equal numbers of two different
  // types are unequal.
  if (a.type() != b.type()) return false;
  switch (a.kind()) {
    case Kind::kInvalid:
      return true;
    case Kind::kString:
      return a.AsString() == b.AsString();
    case Kind::kList:
    case Kind::kArray: {
      // A nil list and an empty list are different, although both have no elements.
      if (a.IsNilList() != b.IsNilList()) return false;
      auto ea = a.Elements(), eb = b.Elements();
      if (ea.size() != eb.size()) return false;
      // Same storage, offset and length means the same elements, so the walk is skipped. A list
      // holding a NaN therefore equals itself, although the NaN alone does not.
      if (a.Store() == b.Store() && a.Offset() == b.Offset()) return true;
      for (size_t i = 0; i < ea.size(); ++i) {
        auto r = Deep(ea[i], eb[i], depth + 1);
        if (!r || !*r) return r;
      }
      return true;
    }
    case Kind::kMap: {
      tmpl::MapObject *ma = a.Map(), *mb = b.Map();
      if (ma == mb) return true;
      // A nil map differs from an empty one. With equal sizes, finding each key of ma in mb is
      // enough, as mb has no room for further keys.
      if (ma == nullptr || mb == nullptr || ma->Size() != mb->Size()) return false;
      for (size_t i = 0; i < ma->Size(); ++i) {
        const Value* other = mb->Get(ma->KeyAt(i));
        if (other == nullptr) return false;
        auto r = Deep(ma->ValueAt(i), *other, depth + 1);
        if (!r || !*r) return r;
      }
      return true;
    }
    case Kind::kRecord:
      return DeepRecord(a, b, depth);
    case Kind::kFunc:
      // Functions are equal only when both are nil; even the same function does not equal itself.
      return a.Function() == nullptr && b.Function() == nullptr;
    case Kind::kBool:
      return a.AsBool() == b.AsBool();
    default:
      break;
  }
  if (tmpl::IsFloatKind(a.kind()) || tmpl::IsComplexKind(a.kind())) {
    // Plain floating-point comparison: NaN differs from itself, and 0 equals -0.
    return a.AsFloat() == b.AsFloat() && a.Imag() == b.Imag();
  }
  return a.AsUint() == b.AsUint();
}

core::Result<Value> DeepEqualFn(const Callable&, std::span<const Value> a) { return BoolValue(Deep(a[0], a[1], 0)); }

}  // namespace

void AddReflectFuncs(TableBuilder& b) {
  b.Add(2, {"DeepEqual"}, {.params = {Type::Any(), Type::Any()}, .result = Type::Bool()}, DeepEqualFn);
}

}  // namespace vorsel::gosh
