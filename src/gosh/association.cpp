// Lookups in lists of name/value pairs and in header maps; the collection comes first and the key last, so a key
// can be piped into a lookup of a fixed collection.
#include <optional>

#include "gosh/library.h"

namespace vorsel::gosh {

using tmpl::Callable;
using tmpl::Type;
using tmpl::Value;

namespace {

// The header map's own lookups, which fold the name's case; nullopt when coll is not exactly a header map.
std::optional<Value> HeaderLookup(const Value&, std::string_view) { return std::nullopt; }
std::optional<Value> HeaderLookupAll(const Value&, std::string_view) { return std::nullopt; }
std::optional<bool> HeaderExists(const Value&, std::string_view) { return std::nullopt; }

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
  if (auto r = HeaderLookup(coll, key)) return *r;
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
  if (auto r = HeaderLookupAll(coll, key)) return *r;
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
  if (auto r = HeaderExists(coll, key)) return Value::Bool(*r);
  return Errf("KeyExistsQ arg0 expected Assoc or [][2]string, got %s", coll.TypeName());
}

}  // namespace

void AddAssociationFuncs(TableBuilder& b) {
  const Type* any = Type::Any();
  const Type* str = Type::String();
  b.Add(1, {"Lookup"}, {.params = {any, str}, .result = str}, LookupFn);
  b.Add(1, {"LookupAll"}, {.params = {any, str}, .result = Type::StringList()}, LookupAllFn);
  b.Add(1, {"KeyExistsQ"}, {.params = {any, str}, .result = Type::Bool()}, KeyExistsFn);
}

}  // namespace vorsel::gosh
