// Lookups in lists of name/value pairs and in header maps; the collection comes first and the key last, so a key
// can be piped into a lookup of a fixed collection.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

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
  // An ASCII name of ordinary length is lowered on the stack.
  std::array<char, 128> buf;
  if (key.size() <= buf.size() && HeaderMap::LowerASCII(key, buf.data())) {
    return m->Get(std::string_view(buf.data(), key.size()));
  }
  return m->Get(HeaderMap::NormalizeKey(key));
}

bool IsHeaderMap(const Value& v) { return v.type() == HeaderMapType(); }

// Whether the n bytes at p and q (at least sizeof(W) of them) are the same, read as two words W that overlap.
template <typename W>
inline bool SameEnds(const char* p, const char* q, size_t n) {
  W x0, x1, y0, y1;
  std::memcpy(&x0, p, sizeof(W));
  std::memcpy(&x1, p + n - sizeof(W), sizeof(W));
  std::memcpy(&y0, q, sizeof(W));
  std::memcpy(&y1, q + n - sizeof(W), sizeof(W));
  return ((x0 ^ y0) | (x1 ^ y1)) == 0;
}

// Whether a and b are the same bytes; texts of up to 16 (most header names and many values) are compared as two
// overlapping words, or two half words, without a call.
inline bool SameBytes(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char *p = a.data(), *q = b.data();
  if (n > 16) return std::memcmp(p, q, n) == 0;
  if (n >= 8) return SameEnds<uint64_t>(p, q, n);
  if (n >= 4) return SameEnds<uint32_t>(p, q, n);
  for (size_t i = 0; i < n; ++i)
    if (p[i] != q[i]) return false;
  return true;
}

const Type* PairsType() {
  static const Type* t = Type::ListOf(Type::StringPair());
  return t;
}

// Calls f(value) for each pair of list named key, in order, until f returns false.
template <typename F>
void EachValue(const Value& list, std::string_view key, F f) {
  for (const Value& pair : list.Elements()) {
    auto two = pair.Elements();
    if (two.size() == 2 && two[0].AsString() == key && !f(two[1])) return;
  }
}

// Lookup's answer: the first value under key, "" when there is none.
core::Result<Value> LookupOf(const Value& coll, std::string_view key) {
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

core::Result<Value> LookupFn(const Callable&, std::span<const Value> a) { return LookupOf(a[0], a[1].AsString()); }

// As LookupFn (its operands' reads charged as the charging entry charges them), the answer written once both are
// read.
// A header map's lookup (the rules' usual one) is answered in place: the name's first value, or a copy of one empty
// text made once.
const Value kNoValue = Value::String("");
core::Status LookupDirect(const Callable&, std::span<const Value* const> a, Value& out) {
  const std::string_view key = a[1]->AsString();
  if (!tmpl::WorkCharged(a[0]->AsString().size() + key.size())) [[unlikely]]
    return tmpl::BudgetSpent();
  if (const Value& coll = *a[0]; IsHeaderMap(coll)) {
    const Value* vals = HeaderValues(coll, key);
    std::span<const Value> first = vals != nullptr ? vals->Elements() : std::span<const Value>();
    if (first.empty()) {
      out.AssignBorrowed(kNoValue);
    } else {
      out = ElementOf(*vals, first[0]);
    }
    return core::Ok();
  }
  core::Result<Value> r = LookupOf(*a[0], key);
  if (!r) return std::unexpected(std::move(r.error()));
  out = std::move(*r);
  return core::Ok();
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

// --- the map's own operations (a[0] is the map) ---

core::Result<Value> HeaderGetFn(const Callable&, std::span<const Value> a) {
  const Value* vals = HeaderValues(a[0], a[1].AsString());
  if (vals == nullptr || vals->Elements().empty()) return Value::String("");
  return ElementOf(*vals, vals->Elements()[0]);
}

core::Result<Value> HeaderGetAllFn(const Callable&, std::span<const Value> a) {
  const Value* vals = HeaderValues(a[0], a[1].AsString());
  if (vals == nullptr || vals->IsNilList()) return Value::List(Type::StringList(), {});
  return *vals;
}

core::Result<Value> HeaderExistsFn(const Callable&, std::span<const Value> a) {
  return Value::Bool(HeaderEntry(a[0], a[1].AsString()) != nullptr);
}

core::Result<Value> HeaderNormalizeKeyFn(const Callable&, std::span<const Value> a) {
  return Value::String(HeaderMap::NormalizeKey(a[1].AsString()));
}

// Stores values under the lower-cased key, charging the new entry and the copies of borrowed texts.
core::Result<Value> StoreHeader(const Value& map, std::string_view key, std::vector<Value> values) {
  tmpl::MapObject* m = map.Map();
  if (m == nullptr) return core::Err("assignment to entry in nil map");
  std::string k = HeaderMap::NormalizeKey(key);
  size_t n = k.size() + sizeof(Value) * (values.size() + 1);
  for (const Value& v : values) n += v.IsBorrowed() ? v.AsString().size() : 0;
  if (auto st = tmpl::ChargeBytes(n); !st) return std::unexpected(st.error());
  if (auto st = m->Set(k, Value::List(Type::StringList(), std::move(values))); !st) return std::unexpected(st.error());
  return Value::Bool(true);
}

core::Result<Value> HeaderSetFn(const Callable&, std::span<const Value> a) {
  return StoreHeader(a[0], a[1].AsString(), {a[2]});
}

core::Result<Value> HeaderAppendFn(const Callable&, std::span<const Value> a) {
  std::vector<Value> values;
  if (const Value* old = HeaderValues(a[0], a[1].AsString()); old != nullptr) {
    values.reserve(old->Elements().size() + 1);
    for (const Value& v : old->Elements()) values.push_back(v);
  }
  values.push_back(a[2]);
  return StoreHeader(a[0], a[1].AsString(), std::move(values));
}

core::Result<Value> HeaderDeleteFn(const Callable&, std::span<const Value> a) {
  tmpl::MapObject* m = a[0].Map();
  if (m == nullptr) return Value::Bool(true);
  if (auto st = m->Delete(HeaderMap::NormalizeKey(a[1].AsString())); !st) return std::unexpected(st.error());
  return Value::Bool(true);
}

}  // namespace

const Type* HeaderMapType() {
  static const Type* t = [] {
    const Type* mt = Type::Named("gosh.HeaderMap", tmpl::Kind::kMap, Type::StringList(), Type::String());
    const Type* str = Type::String();
    const Type* yes = Type::Bool();
    using tmpl::ResultShape;
    static const Callable get{.name = "Get", .params = {str}, .result = str, .fn = HeaderGetFn};
    static const Callable getAll{.name = "GetAll", .params = {str}, .result = Type::StringList(), .fn = HeaderGetAllFn};
    static const Callable exists{.name = "Exists", .params = {str}, .result = yes, .fn = HeaderExistsFn};
    static const Callable set{.name = "Set", .params = {str, str}, .result = yes, .fn = HeaderSetFn};
    static const Callable append{.name = "Append", .params = {str, str}, .result = yes, .fn = HeaderAppendFn};
    static const Callable del{.name = "Delete", .params = {str}, .result = yes, .fn = HeaderDeleteFn};
    static const Callable normalize{.name = "NormalizeKey", .params = {str}, .result = str, .fn = HeaderNormalizeKeyFn};
    return tmpl::RecordTypeBuilder(mt)
        .Method(&get)
        .Method(&getAll)
        .Method(&exists)
        .Method(&set)
        .Method(&append)
        .Method(&del)
        .Method(&normalize)
        .Build();
  }();
  return t;
}

Value HeaderMapValue(const HeaderMap& m) {
  // Names in order of first arrival, each with its values in order.
  std::vector<std::pair<std::string_view, std::vector<std::string_view>>> names;
  std::unordered_map<std::string_view, size_t> index;
  m.Each([&](std::string_view name, std::string_view value) {
    auto [it, fresh] = index.try_emplace(name, names.size());
    if (fresh) names.push_back({name, {}});
    names[it->second].second.push_back(value);
  });
  Value v = Value::NewMap(HeaderMapType());
  for (const auto& [name, values] : names) {
    (void)v.Map()->Set(name, Value::StringList(std::span<const std::string_view>(values)));
  }
  return v;
}

void ReuseLentStore(tmpl::ListStore*& store) {
  if (store != nullptr && !store->Unshared()) {
    store->Unref();
    store = nullptr;
  }
  if (store == nullptr) {
    store = new tmpl::ListStore();
    store->SetLent();
  }
}

LentHeaderMap::~LentHeaderMap() {
  if (store_ != nullptr) store_->Unref();
}

void LentHeaderMap::Make(const HeaderMap& m) {
  made_ = true;
  if (map_.IsValid() && (!map_.Map()->Unshared() || map_.Map()->Frozen())) map_ = Value();
  if (!map_.IsValid()) {
    map_ = Value::NewMap(HeaderMapType());
    grouped_ = nullptr;
  }
  // A store something else still holds is left to it and a new one made (never at the same address, then).
  const tmpl::ListStore* lastStore = store_;
  ReuseLentStore(store_);
  headers_.clear();
  if (RefilledDistinct(m, lastStore)) {
    value_ = map_.Borrow();
    return;
  }
  const auto n = static_cast<uint32_t>(headers_.size());
  if (SameNames(lastStore)) {
    // The map is the last run's, as it was made, over the same names in the same order: its keys and each name's
    // window on the store stay; only the texts on the store are this record's.
    RefillTexts(n);
    value_ = map_.Borrow();
    return;
  }
  grouped_ = nullptr;
  // Group the headers by name (in place, no allocation), the names in order of first arrival.
  order_.resize(n);
  names_.clear();
  if (n <= kFewHeaders) {
    // Few headers: each joins the name it repeats, found by a scan of the names so far; then each name's headers
    // are laid out in arrival order. Names that all differ (the usual request) are laid out as they came.
    nameOf_.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t k = 0;
      const uint32_t known = static_cast<uint32_t>(names_.size());
      while (k < known && headers_[names_[k].first].name != headers_[i].name) ++k;
      if (k == known) names_.push_back({i, i, 0});
      ++names_[k].count;
      nameOf_[i] = k;
    }
    if (names_.size() == n) {
      for (uint32_t i = 0; i < n; ++i) order_[i] = i;
    } else {
      uint32_t from = 0;
      for (Name& name : names_) {
        name.from = from;
        from += name.count;
        name.count = 0;
      }
      for (uint32_t i = 0; i < n; ++i) {
        Name& name = names_[nameOf_[i]];
        order_[name.from + name.count++] = i;
      }
    }
  } else {
    for (uint32_t i = 0; i < n; ++i) order_[i] = i;
    std::sort(order_.begin(), order_.end(), [&](uint32_t a, uint32_t b) {
      int c = headers_[a].name.compare(headers_[b].name);
      return c < 0 || (c == 0 && a < b);
    });
    for (uint32_t i = 0; i < n; ++i) {
      if (i == 0 || headers_[order_[i]].name != headers_[order_[i - 1]].name) names_.push_back({order_[i], i, 0});
      ++names_.back().count;
    }
    std::sort(names_.begin(), names_.end(), [](const Name& a, const Name& b) { return a.first < b.first; });
  }
  // Each name's values side by side on the store, in arrival order, and the name's list a window on them.
  std::vector<Value>& texts = store_->elems;
  texts.clear();
  texts.reserve(n);
  keys_.clear();
  lists_.clear();
  uint32_t at = 0;
  const Type* listType = Type::StringList();
  const Type* text = Type::String();
  for (const Name& name : names_) {
    keys_.push_back(headers_[name.first].name);
    for (uint32_t i = name.from; i < name.from + name.count; ++i) {
      texts.push_back(Value::BorrowString(text, headers_[order_[i]].value));
    }
    lists_.push_back(Value::LentWindow(listType, store_, at, name.count));
    at += name.count;
  }
  (void)map_.Map()->Refill(keys_, lists_);
  changes_ = map_.Map()->Changes();
  value_ = map_.Borrow();
  if (n <= kFewHeaders) grouped_ = map_.Map();
}

bool LentHeaderMap::RefilledDistinct(const HeaderMap& m, const tmpl::ListStore* lastStore) {
  // The last Make's map, store and grouping as SameNames asks, its names all distinct: each header is then its own
  // name's, the map's key and the store's text at the header's own position.
  const tmpl::MapObject* map = map_.Map();
  std::vector<tmpl::Value>& texts = store_->elems;
  const size_t was = nameOf_.size();
  bool same = grouped_ != nullptr && grouped_ == map && lastStore == store_ && map->Changes() == changes_ &&
              names_.size() == was && texts.size() == was;
  // One pass collects the headers and, while their names are the last map's, refills the texts.
  m.Each([&](std::string_view name, std::string_view value) {
    const size_t i = headers_.size();
    headers_.push_back({name, value});
    if (!same) return;
    if (i < was && SameBytes(name, map->KeyAt(i))) {
      BorrowTextAt(&texts[i], value);
    } else {
      same = false;
    }
  });
  return same && headers_.size() == was;
}

void LentHeaderMap::RefillTexts(uint32_t n) {
  std::vector<Value>& texts = store_->elems;
  texts.resize(n);
  for (uint32_t i = 0; i < n; ++i) BorrowTextAt(&texts[i], headers_[order_[i]].value);
}

bool LentHeaderMap::SameNames(const tmpl::ListStore* lastStore) const {
  // The map and the store those of the last Make, the map unchanged since, and as many headers (grouped by a scan,
  // which leaves each header's name in nameOf_)...
  const tmpl::MapObject* map = map_.Map();
  if (grouped_ == nullptr || grouped_ != map || lastStore != store_ || map->Changes() != changes_ ||
      headers_.size() != nameOf_.size()) {
    return false;
  }
  // ...each with the name of its group.
  for (size_t i = 0; i < headers_.size(); ++i) {
    if (!SameBytes(headers_[i].name, map->KeyAt(nameOf_[i]))) return false;
  }
  return true;
}

bool LentHeaderMap::Changed() const {
  // Entries set, appended or deleted since the map was made.
  if (map_.Map()->Changes() != changes_ || store_->elems.size() != headers_.size()) return true;
  // The texts on the store, each still the header's own (a rule may reorder a name's values in place): the same
  // bytes, or (a short text kept inline) the same text. A name's lone value has nothing to trade places with (and
  // when every name has one, nothing moved).
  if (names_.size() == headers_.size()) return false;
  size_t at = 0;
  for (const Name& name : names_) {
    if (name.count == 1) {
      ++at;
      continue;
    }
    for (uint32_t i = name.from; i < name.from + name.count; ++i) {
      std::string_view was = headers_[order_[i]].value;
      std::string_view now = store_->elems[at++].AsString();
      if (now.size() != was.size() || (now.data() != was.data() && !SameBytes(now, was))) return true;
    }
  }
  return false;
}

void LentHeaderMap::WriteBackMade(HeaderMap& m) const {
  if (!Changed()) return;
  const tmpl::MapObject* map = map_.Map();
  // One buffer for every text, then the headers as views into it.
  size_t bytes = 0, count = 0;
  for (size_t i = 0; i < map->Size(); ++i) {
    const Value& values = map->ValueAt(i);
    if (!tmpl::IsStringList(values)) continue;
    bytes += map->KeyAt(i).size();
    for (const Value& v : values.Elements()) bytes += v.AsString().size();
    count += values.Elements().size();
  }
  auto buffer = std::make_shared<std::string>();
  buffer->reserve(bytes);
  struct Header {
    std::string_view Name, Value;
  };
  std::vector<Header> list;
  list.reserve(count);
  auto keep = [&](std::string_view text) {
    size_t from = buffer->size();
    buffer->append(text);
    return std::string_view(*buffer).substr(from, text.size());
  };
  for (size_t i = 0; i < map->Size(); ++i) {
    const Value& values = map->ValueAt(i);
    if (!tmpl::IsStringList(values)) continue;
    std::string_view name = keep(map->KeyAt(i));
    for (const Value& v : values.Elements()) list.push_back({name, keep(v.AsString())});
  }
  m.AssignBorrowed(list, std::shared_ptr<const void>(std::move(buffer)));
}

void AddAssociationFuncs(TableBuilder& b) {
  const Type* any = Type::Any();
  const Type* str = Type::String();
  b.Add(1, {"Lookup"}, {.params = {any, str}, .result = str}, LookupFn, LookupDirect);
  b.Add(1, {"LookupAll"}, {.params = {any, str}, .result = Type::StringList()}, LookupAllFn);
  b.Add(1, {"KeyExistsQ"}, {.params = {any, str}, .result = Type::Bool()}, KeyExistsFn);
}

}  // namespace vorsel::gosh
