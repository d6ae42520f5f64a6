// Lookups in lists of name/value pairs and in header maps; the collection comes first and the key last, so a key
// can be piped into a lookup of a fixed collection.
#include <optional>

#include "gosh/association.h"
#include "gosh/library.h"

namespace vorsel::gosh {

using tmpl::Callable;
using tmpl::Type;
using tmpl::Value;

namespace {

// The values of a header (a list of texts), looked up with the name lower-cased; null when there is none.
const Value* HeaderEntry(const Value& coll, std::string_view key);

const Value* HeaderValues(const Value& coll, std::string_view key) {
  const Value* v = HeaderEntry(coll, key);
  return v != nullptr && tmpl::IsStringList(*v) ? v : nullptr;
}

const Value* HeaderEntry(const Value& coll, std::string_view key) {
  tmpl::MapObject* m = coll.Map();
  if (m == nullptr) return nullptr;
  bool lower = true;
  for (char c : key) {
    if ((c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80) {
      lower = false;
      break;
    }
  }
  if (lower) return m->Get(key);
  return m->Get(HeaderMap::NormalizeKey(key));
}

bool IsHeaderMap(const Value& v) { return v.type() == HeaderMapType(); }

const Type* PairsType() { return Type::ListOf(Type::StringPair()); }

// Calls f(value) for each pair of list named key, in order, until f returns false.
template <typename F>
void EachValue(const Value& list, std::string_view key, F f) {
  for (const Value& pair : list.Elements()) {
    auto two = pair.Elements();
    if (two.size() == 2 && two[0].AsString() == key && !f(two[1])) return;
  }
}

core::Result<Value> LookupFn(const Callable&, std::span<const Value> a) {
  const Value& coll = a[0];
  std::string_view key = a[1].AsString();
  if (coll.type() == PairsType()) {
    Value found = Value::String("");
    EachValue(coll, key, [&](const Value& v) {
      found = ElementOf(coll, v);
      return false;
    });
    return found;
  }
  if (IsHeaderMap(coll)) {
    const Value* vals = HeaderValues(coll, key);
    if (vals == nullptr || vals->Elements().empty()) return Value::String("");
    return ElementOf(*vals, vals->Elements()[0]);
  }
  return Errf("Lookup arg0 expected StringMultiMap or [][2]string, got %s", coll.TypeName());
}

core::Result<Value> LookupAllFn(const Callable&, std::span<const Value> a) {
  const Value& coll = a[0];
  std::string_view key = a[1].AsString();
  if (coll.type() == PairsType()) {
    std::vector<Value> out;
    EachValue(coll, key, [&](const Value& v) {
      out.push_back(v);
      return true;
    });
    return Value::List(Type::StringList(), std::move(out));
  }
  if (IsHeaderMap(coll)) {
    const Value* vals = HeaderValues(coll, key);
    if (vals == nullptr || vals->IsNilList()) return Value::List(Type::StringList(), {});
    return *vals;
  }
  return Errf("LookupAll arg0 expected Assoc or [][2]string, got %s", coll.TypeName());
}

core::Result<Value> KeyExistsFn(const Callable&, std::span<const Value> a) {
  const Value& coll = a[0];
  std::string_view key = a[1].AsString();
  if (coll.type() == PairsType()) {
    bool found = false;
    EachValue(coll, key, [&](const Value&) {
      found = true;
      return false;
    });
    return Value::Bool(found);
  }
  if (IsHeaderMap(coll)) {
    const Value* vals = HeaderValues(coll, key);
    return Value::Bool(vals != nullptr && !vals->Elements().empty());
  }
  return Errf("KeyExistsQ arg0 expected Assoc or [][2]string, got %s", coll.TypeName());
}

}  // namespace

const Type* HeaderMapType() {
  static const Type* t = Type::Named("gosh.HeaderMap", tmpl::Kind::kMap, Type::StringList(), Type::String());
  return t;
}

Value HeaderMapValue(const HeaderMap& m) {
  Value v = Value::NewMap(HeaderMapType());
  for (std::string_view k : m.Keys()) {
    std::vector<std::string_view> vals = m.GetAll(k);
    (void)v.Map()->Set(k, Value::StringList(std::span<const std::string_view>(vals)));
  }
  return v;
}

void AddAssociationFuncs(TableBuilder& b) {
  const Type* any = Type::Any();
  const Type* str = Type::String();
  b.Add(1, {"Lookup"}, {.params = {any, str}, .result = str}, LookupFn);
  b.Add(1, {"LookupAll"}, {.params = {any, str}, .result = Type::StringList()}, LookupAllFn);
  b.Add(1, {"KeyExistsQ"}, {.params = {any, str}, .result = Type::Bool()}, KeyExistsFn);
}

}  // namespace vorsel::gosh
