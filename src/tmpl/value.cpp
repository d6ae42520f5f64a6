/*
 * Implements the runtime values of the template engine: interned symbols, type descriptors with
 * member lookup, and the Value type with its shared lists and maps. Symbols and types live in
 * process-wide tables guarded by locks, so equal names share one id and equal composite types
 * share one pointer, which comparisons rely on. A Value is a small tagged union that either holds
 * its payload inline, counts a reference to it, or borrows it from something that must outlive it;
 * storing through List or Map's Set first turns a borrowed value into an owned one. Record types
 * have to be fully built before the first lookup or use by another thread, because building takes
 * no lock and lookups cache their result. Containers can be frozen, after which the mutating calls
 * return an error, and BreakCycles frees graphs that reference counts alone would keep alive.
 */
#include "tmpl/value.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "tmpl/budget.h"

namespace vorsel::tmpl {

// The range tests here and in IsUnsignedKind depend on the order of the Kind enumerators: kInt to
// kInt64 and kUint to kUintptr must stay contiguous, and an enumerator inserted inside a range is
// classified with it.
bool IsSignedKind(Kind k) { return k >= Kind::kInt && k <= Kind::kInt64; }
bool IsUnsignedKind(Kind k) { return k >= Kind::kUint && k <= Kind::kUintptr; }
bool IsFloatKind(Kind k) { return k == Kind::kFloat32 || k == Kind::kFloat64; }
bool IsComplexKind(Kind k) { return k == Kind::kComplex64 || k == Kind::kComplex128; }

// ---------------------------------------------------------------------------------------------------------------
// Symbols.

namespace {

// Ids index `names` and `refs`; a slot whose count fell to zero is cleared and its id kept in `free` for reuse.
struct SymbolTable {
  static constexpr uint32_t kPinned = UINT32_MAX;  // declared by a type: kept for the process
  std::shared_mutex mu;
  // The keys of ids are views into these strings, so the strings must not move when the table
  // grows. A deque keeps references valid on emplace_back; a vector would move short strings and
  // leave the views dangling.
  std::deque<std::string> names;
  std::vector<uint32_t> refs;
  std::vector<Symbol> free;
  std::unordered_map<std::string_view, Symbol> ids;
  SymbolTable() {
    names.emplace_back();  // symbol 0 is the empty name
    refs.push_back(kPinned);
    ids.emplace(names.back(), 0);
  }

  // Called with mu held exclusively.
  Symbol Add(std::string_view name, uint32_t count) {
    auto it = ids.find(name);
    if (it != ids.end()) {
      uint32_t& r = refs[it->second];
      // Pinning overrides a running count and is permanent, so a name first acquired for a run and
      // later declared by a type keeps its id. An ordinary acquire of a pinned name changes
      // nothing.
      if (count == kPinned) {
        r = kPinned;
      } else if (r != kPinned) {
        ++r;
      }
      return it->second;
    }
    Symbol id;
    if (!free.empty()) {
      id = free.back();
      free.pop_back();
      // Reusing a slot is sound because ReleaseSymbols removed its old view from ids before
      // clearing the text. The new view is taken from names[id] below, not from the caller's
      // argument, which may be short-lived.
      names[id] = std::string(name);
      refs[id] = count;
    } else {
      id = static_cast<Symbol>(names.size());
      names.emplace_back(name);
      refs.push_back(count);
    }
    ids.emplace(names[id], id);
    return id;
  }
};

SymbolTable& Symbols() {
  // Allocated once and not destroyed, so values and types with static storage can still use
  // symbols while the process exits.
  static SymbolTable* t = new SymbolTable();
  return *t;
}

Symbol Lookup(SymbolTable& t, std::string_view name, bool pinned) {
  // A name already pinned needs no write, so it is served under the shared lock. Everything else
  // changes a count or adds an entry and goes on to the exclusive lock, where Add searches again
  // because another thread may have added the name between the two locks.
  if (pinned) {
    std::shared_lock lock(t.mu);
    auto it = t.ids.find(name);
    if (it != t.ids.end() && t.refs[it->second] == SymbolTable::kPinned) return it->second;
  }
  std::unique_lock lock(t.mu);
  return t.Add(name, pinned ? SymbolTable::kPinned : 1);
}

}  // namespace

Symbol Intern(std::string_view name) { return Lookup(Symbols(), name, true); }

// Each call adds one reference that must be given back through ReleaseSymbols, unless the name is
// pinned, in which case both calls leave the count alone.
Symbol AcquireSymbol(std::string_view name) { return Lookup(Symbols(), name, false); }

void ReleaseSymbols(std::span<const Symbol> syms) {
  if (syms.empty()) return;
  SymbolTable& t = Symbols();
  std::unique_lock lock(t.mu);
  for (Symbol s : syms) {
    // Unknown ids, pinned ids and slots already at zero are skipped. Without the zero test the
    // count would wrap and the id could enter the free list twice, giving two names one symbol.
    if (s >= t.refs.size() || t.refs[s] == SymbolTable::kPinned || t.refs[s] == 0) continue;
    if (--t.refs[s] > 0) continue;
    // The entry has to go before the text is cleared, since its key is a view of that text.
    t.ids.erase(t.names[s]);
    // Swapping with an empty string gives the old buffer back, where clear() could keep its
    // capacity in an idle slot.
    std::string().swap(t.names[s]);
    t.free.push_back(s);
  }
}

// The view points into the table and outlives the lock. For a pinned symbol it stays good; for an
// acquired one it holds only while the caller keeps its reference. A released slot or an id out of
// range reads as empty text.
std::string_view SymbolName(Symbol s) {
  SymbolTable& t = Symbols();
  std::shared_lock lock(t.mu);
  if (s >= t.names.size()) return {};
  return t.names[s];
}

size_t LiveSymbolCount() {
  SymbolTable& t = Symbols();
  std::shared_lock lock(t.mu);
  // Symbol 0 is entered by the constructor and pinned, so the count is at least 1.
  return t.ids.size();
}

// ---------------------------------------------------------------------------------------------------------------
// Types.

struct TypeFactory {
  static Type* Make(Kind k, std::string name, const Type* elem = nullptr, const Type* key = nullptr, uint32_t len = 0,
                    bool named = false) {
    Type* t = new Type();
    t->kind_ = k;
    t->name_ = std::move(name);
    t->elem_ = elem;
    t->key_ = key;
    t->length_ = len;
    t->named_ = named;
    return t;
  }
};

namespace {

struct BasicTypes {
  // Indexed by Kind, with kFunc as the highest index. Kinds that need more than a name, such as
  // lists, maps and records, are not set below, so Type::Basic returns null for them.
  const Type* t[static_cast<int>(Kind::kFunc) + 1] = {};
  BasicTypes() {
    auto set = [&](Kind k, const char* n) { t[static_cast<int>(k)] = TypeFactory::Make(k, n); };
    set(Kind::kBool, "bool");
    set(Kind::kInt, "int");
    set(Kind::kInt8, "int8");
    set(Kind::kInt16, "int16");
    set(Kind::kInt32, "int32");
    set(Kind::kInt64, "int64");
    set(Kind::kUint, "uint");
    set(Kind::kUint8, "uint8");
    set(Kind::kUint16, "uint16");
    set(Kind::kUint32, "uint32");
    set(Kind::kUint64, "uint64");
    set(Kind::kUintptr, "uintptr");
    set(Kind::kFloat32, "float32");
    set(Kind::kFloat64, "float64");
    set(Kind::kComplex64, "complex64");
    set(Kind::kComplex128, "complex128");
    set(Kind::kString, "string");
    set(Kind::kInterface, "interface {}");
  }
};

const BasicTypes& Basics() {
  static const BasicTypes* b = new BasicTypes();
  return *b;
}

struct CompositeTypes {
  std::mutex mu;
  // Keyed by kind, element, key and length. Elements are interned pointers themselves, so
  // comparing the pointers compares the whole structure.
  std::map<std::tuple<int, const Type*, const Type*, uint32_t>, const Type*> composite;
  // Holds both named types and function signatures; the first registration of a name stays for the
  // process.
  std::unordered_map<std::string, const Type*> named;
};

CompositeTypes& Composites() {
  static CompositeTypes* c = new CompositeTypes();
  return *c;
}

// Returns the one Type for this shape, so two types are equal exactly when their pointers are. A
// missing element type becomes Any and a missing map key type becomes String before the lookup,
// which makes the defaulted and the spelled-out forms share an entry. An array of 2 strings is
// named "[2]string", a map from string to that "map[string][2]string".
const Type* InternComposite(Kind k, const Type* elem, const Type* key, uint32_t len) {
  if (elem == nullptr) elem = Type::Any();
  if (k == Kind::kMap && key == nullptr) key = Type::String();
  CompositeTypes& c = Composites();
  std::lock_guard lock(c.mu);
  auto id = std::make_tuple(static_cast<int>(k), elem, key, len);
  auto it = c.composite.find(id);
  if (it != c.composite.end()) return it->second;
  std::string name;
  switch (k) {
    case Kind::kList:
      name = "[]" + elem->Name();
      break;
    case Kind::kArray:
      name = "[" + std::to_string(len) + "]" + elem->Name();
      break;
    case Kind::kMap:
      name = "map[" + key->Name() + "]" + elem->Name();
      break;
    default:
      name = "?";
  }
  const Type* t = TypeFactory::Make(k, std::move(name), elem, key, len);
  c.composite.emplace(id, t);
  return t;
}

}  // namespace

const Type* Type::Basic(Kind k) { return Basics().t[static_cast<int>(k)]; }
const Type* Type::Int8() { return Basic(Kind::kInt8); }
const Type* Type::Int16() { return Basic(Kind::kInt16); }
const Type* Type::Int32() { return Basic(Kind::kInt32); }
const Type* Type::Int64() { return Basic(Kind::kInt64); }
const Type* Type::Uint() { return Basic(Kind::kUint); }
const Type* Type::Uint8() { return Basic(Kind::kUint8); }
const Type* Type::Uint16() { return Basic(Kind::kUint16); }
const Type* Type::Uint32() { return Basic(Kind::kUint32); }
const Type* Type::Uint64() { return Basic(Kind::kUint64); }
const Type* Type::Uintptr() { return Basic(Kind::kUintptr); }
const Type* Type::Float32() { return Basic(Kind::kFloat32); }
const Type* Type::Float64() { return Basic(Kind::kFloat64); }
const Type* Type::Complex64() { return Basic(Kind::kComplex64); }
const Type* Type::Complex128() { return Basic(Kind::kComplex128); }

const Type* Type::ListOf(const Type* elem) { return InternComposite(Kind::kList, elem, nullptr, 0); }
const Type* Type::ArrayOf(uint32_t n, const Type* elem) { return InternComposite(Kind::kArray, elem, nullptr, n); }
const Type* Type::MapOf(const Type* key, const Type* elem) { return InternComposite(Kind::kMap, elem, key, 0); }
const Type* Type::StringList() {
  // The function-local static means that the table's mutex is taken for the first call and skipped
  // afterwards; the other fixed types below work the same way.
  static const Type* t = ListOf(String());
  return t;
}
const Type* Type::AnyList() {
  static const Type* t = ListOf(Any());
  return t;
}
const Type* Type::BoolList() {
  static const Type* t = ListOf(Bool());
  return t;
}
const Type* Type::StringPair() {
  static const Type* t = ArrayOf(2, String());
  return t;
}
const Type* Type::AnyMap() {
  static const Type* t = MapOf(String(), Any());
  return t;
}

// When the name exists already, that type is returned and the kind, element, key and length passed
// here are ignored. A named list is a different pointer from ListOf with the same element, so
// DeepEqual treats values of the two as unequal.
const Type* Type::Named(std::string name, Kind kind, const Type* elem, const Type* key, uint32_t length) {
  CompositeTypes& c = Composites();
  std::lock_guard lock(c.mu);
  auto it = c.named.find(name);
  if (it != c.named.end()) return it->second;
  if ((kind == Kind::kList || kind == Kind::kArray || kind == Kind::kMap) && elem == nullptr) elem = Any();
  if (kind == Kind::kMap && key == nullptr) key = String();
  const Type* t = TypeFactory::Make(kind, name, elem, key, length, true);
  c.named.emplace(std::move(name), t);
  return t;
}

const Type* Type::Func(const std::string& signature) {
  CompositeTypes& c = Composites();
  std::lock_guard lock(c.mu);
  std::string k = "\x01" + signature;  // keeps function signatures apart from named types
  auto it = c.named.find(k);
  if (it != c.named.end()) return it->second;
  const Type* t = TypeFactory::Make(Kind::kFunc, signature);
  c.named.emplace(std::move(k), t);
  return t;
}

// Adds to FindMember's answer the offsets registered with Kept on this type. kept is for the found
// field itself, keptEmbedded for the embedded field through which the member is reached; -1 means
// that none was registered. Methods get no kept offset.
bool Type::Lookup(Symbol name, Member& out) const {
  const bool found = FindMember(name, out);
  out.kept = -1;
  out.keptEmbedded = -1;
  if (!found) return false;
  for (const auto& [s, at] : kept_) {
    if (s == name && out.field != nullptr) out.kept = at;
    if (out.depth >= 1 && s == out.path[0]->name) out.keptEmbedded = at;
  }
  return true;
}

bool Type::FindMember(Symbol name, Member& out) const {
  if (hasEmbedded_) {
    // Types with embedded records resolve all reachable names once and then answer by binary
    // search. Members point into the fields_ and methods_ vectors, so neither this type nor the
    // ones it embeds may be extended after the first lookup: the cache would miss the new names
    // and its pointers could dangle.
    std::call_once(flatOnce_, [this] {
      std::vector<Symbol> names;
      std::vector<std::pair<const Type*, int>> stack{{this, 0}};
      while (!stack.empty()) {
        auto [t, depth] = stack.back();
        stack.pop_back();
        for (const MethodInfo& m : t->methods_) names.push_back(m.name);
        for (const FieldInfo& f : t->fields_) {
          names.push_back(f.name);
          // The depth bound matches the one in SlowLookup and also ends the walk when a type
          // embeds itself.
          if (f.embedded && f.type && depth + 1 < kMaxEmbedDepth) stack.push_back({f.type, depth + 1});
        }
      }
      // Sorting orders by symbol id, not by spelling, and flat_ inherits that order, which the
      // lower_bound below needs. Removing duplicates leaves each name to SlowLookup, which decides
      // the member that wins when several records declare it.
      std::sort(names.begin(), names.end());
      names.erase(std::unique(names.begin(), names.end()), names.end());
      for (Symbol s : names) {
        Member m;
        if (SlowLookup(s, m)) flat_.emplace_back(s, m);
      }
    });
    auto it = std::lower_bound(flat_.begin(), flat_.end(), name,
                               [](const std::pair<Symbol, Member>& e, Symbol s) { return e.first < s; });
    if (it == flat_.end() || it->first != name) return false;
    out = it->second;
    return true;
  }
  return SlowLookup(name, out);
}

// Finds a member without the cache. Methods win over fields even when the field is shallower: with
// a field X on this type and a method X on an embedded record, the method is returned. Within one
// pass the shallowest match wins, and at equal depth the one declared first.
bool Type::SlowLookup(Symbol name, Member& out) const {
  if (!hasEmbedded_) {  // the common case: own members only
    auto it = std::lower_bound(methods_.begin(), methods_.end(), name,
                               [](const MethodInfo& m, Symbol s) { return m.name < s; });
    if (it != methods_.end() && it->name == name) {
      out.method = &*it;
      out.field = nullptr;
      out.depth = 0;
      return true;
    }
    for (const FieldInfo& f : fields_) {
      if (f.name == name) {
        out.method = nullptr;
        out.field = &f;
        out.depth = 0;
        return true;
      }
    }
    return false;
  }
  // Breadth-first over embedded records: depth 0 is this type.
  struct Level {
    const Type* t;
    // path[i] is the embedded field that leads from depth i to depth i + 1, so the first depth
    // entries are the steps to take from the outer record to reach t.
    const FieldInfo* path[kMaxEmbedDepth];
    int depth;
  };
  Level queue[16];
  int head = 0, tail = 0;
  queue[tail++] = Level{this, {}, 0};
  // Methods first at every depth, then fields.
  for (int pass = 0; pass < 2; ++pass) {
    // The second pass starts again from the root, which is still in queue[0], and rebuilds the
    // rest of the queue.
    head = 0;
    tail = 1;
    while (head < tail) {
      // The reference stays valid while entries are appended below because the queue is a fixed
      // array.
      const Level& lv = queue[head++];
      if (pass == 0) {
        auto it = std::lower_bound(lv.t->methods_.begin(), lv.t->methods_.end(), name,
                                   [](const MethodInfo& m, Symbol s) { return m.name < s; });
        if (it != lv.t->methods_.end() && it->name == name) {
          out.method = &*it;
          out.field = nullptr;
          out.depth = lv.depth;
          std::copy(lv.path, lv.path + lv.depth, out.path);
          return true;
        }
      } else {
        for (const FieldInfo& f : lv.t->fields_) {
          if (f.name == name) {
            out.method = nullptr;
            out.field = &f;
            out.depth = lv.depth;
            std::copy(lv.path, lv.path + lv.depth, out.path);
            return true;
          }
        }
      }
      if (lv.depth + 1 >= kMaxEmbedDepth) continue;
      for (const FieldInfo& f : lv.t->fields_) {
        // The queue holds at most 16 records counting this type; embedded records beyond that are
        // not searched.
        if (!f.embedded || f.type == nullptr || tail >= 16) continue;
        Level next{f.type, {}, lv.depth + 1};
        std::copy(lv.path, lv.path + lv.depth, next.path);
        next.path[lv.depth] = &f;
        queue[tail++] = next;
      }
    }
  }
  return false;
}

// ---------------------------------------------------------------------------------------------------------------
// Record builder.

RecordTypeBuilder::RecordTypeBuilder(std::string name) {
  // Named returns an existing type for a known name, so building the same name twice appends the
  // fields to the same Type. The builder writes without a lock, so the type must not be visible to
  // other threads until building is done.
  type_ = const_cast<Type*>(Type::Named(std::move(name), Kind::kRecord));
}

// Extends a type that already exists, which is how MapAny puts methods on a named map type.
RecordTypeBuilder::RecordTypeBuilder(const Type* existing) : type_(const_cast<Type*>(existing)) {}

RecordTypeBuilder& RecordTypeBuilder::Field(std::string_view name, const Type* type, Value (*get)(const Value&)) {
  type_->fields_.push_back(FieldInfo{Intern(name), type, get, false});
  return *this;
}

RecordTypeBuilder& RecordTypeBuilder::Embedded(std::string_view name, const Type* type, Value (*get)(const Value&)) {
  type_->fields_.push_back(FieldInfo{Intern(name), type, get, true});
  type_->hasEmbedded_ = true;
  return *this;
}

RecordTypeBuilder& RecordTypeBuilder::Method(const Callable* fn) {
  MethodInfo m{Intern(fn->name), fn};
  // methods_ stays sorted by symbol id for the binary searches in SlowLookup. The ids are pinned
  // by Intern, so they are not reused and the order cannot go stale. A method with the same name
  // replaces the earlier one.
  auto it = std::lower_bound(type_->methods_.begin(), type_->methods_.end(), m.name,
                             [](const MethodInfo& a, Symbol s) { return a.name < s; });
  if (it != type_->methods_.end() && it->name == m.name) {
    *it = m;
  } else {
    type_->methods_.insert(it, m);
  }
  return *this;
}

RecordTypeBuilder& RecordTypeBuilder::Kept(std::string_view name, size_t offset) {
  type_->kept_.emplace_back(Intern(name), static_cast<int32_t>(offset));
  return *this;
}

RecordTypeBuilder& RecordTypeBuilder::Text(Type::TextFn fn) {
  type_->text_ = fn;
  return *this;
}

const Type* RecordTypeBuilder::Build() { return type_; }

// ---------------------------------------------------------------------------------------------------------------
// Callable.

const Type* Callable::FuncType() const {
  // Two threads may both miss the cache and build the text, which is harmless: Type::Func interns
  // by signature, so both get and store the same pointer. The acquire load pairs with the release
  // store below, so a reader that sees the pointer sees the finished Type.
  const Type* t = typeCache.load(std::memory_order_acquire);
  if (t != nullptr) return t;
  auto nameOf = [](const Type* p) -> std::string { return p ? p->Name() : std::string("interface {}"); };
  // With one string parameter, a variadic part of any type and a value plus error of type int, the
  // text becomes "func(string, ...interface {}) (int, error)". A method's receiver is not among
  // params and so does not appear.
  std::string sig = "func(";
  for (size_t i = 0; i < params.size(); ++i) {
    if (i) sig += ", ";
    sig += nameOf(params[i]);
  }
  if (variadic) {
    if (!params.empty()) sig += ", ";
    sig += "..." + nameOf(variadicElem);
  }
  sig += ")";
  switch (shape) {
    case ResultShape::kValue:
      sig += " " + nameOf(result);
      break;
    case ResultShape::kValueError:
      sig += " (" + nameOf(result) + ", error)";
      break;
    case ResultShape::kError:
      sig += " error";
      break;
    case ResultShape::kNothing:
      break;
  }
  t = Type::Func(sig);
  typeCache.store(t, std::memory_order_release);
  return t;
}

// ---------------------------------------------------------------------------------------------------------------
// Containers.

void Object::Destroy() const {
  thread_local int depth = 0;
  thread_local std::vector<const Object*> pending;
  // Deleting a container destroys its elements, which may call Destroy again. A long chain of
  // nested lists would recurse once per link and exhaust the stack, so from the 33rd nested call
  // on the object is queued for the outermost call instead.
  if (depth >= 32) {
    try {
      pending.push_back(this);
      return;
    } catch (...) {
      // No memory to defer: delete it here.
    }
  }
  ++depth;
  delete this;
  // Only the outermost call drains the queue. Each delete here can nest up to the limit again and
  // queue more objects, so the loop runs until nothing is pending.
  if (depth == 1) {
    while (!pending.empty()) {
      const Object* o = pending.back();
      pending.pop_back();
      delete o;
    }
  }
  --depth;
}

std::span<Value> ListStore::Children() { return elems; }
void ListStore::Clear() {
  // The store is already empty when the old elements are destroyed at the end of the scope, so a
  // release that leads back to this store finds a consistent vector.
  std::vector<Value> dead;
  dead.swap(elems);
}

MapObject::MapObject() = default;
MapObject::~MapObject() = default;

namespace {
// Keys are short names: eight bytes a step (the last step overlapping the one before), each step mixed by a
// multiply and a shift, then a final mix so that every bit reaches the low bits the table masks.
inline size_t HashKey(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  // The length goes into the seed because the short-key step does not always tell lengths apart:
  // "a" and "aa" both feed it three times the byte 'a'.
  uint64_t h = 0x9e3779b97f4a7c15ull ^ n;
  auto step = [&h](uint64_t w) {
    h = (h ^ w) * 0xbf58476d1ce4e5b9ull;
    h ^= h >> 29;
  };
  if (n >= 8) {
    uint64_t w;
    size_t i = 0;
    // The strict comparison leaves the final 1 to 8 bytes for the overlapping read. A 10-byte key
    // reads bytes 0 to 7 and then 2 to 9; an 8-byte key skips the loop and reads one word.
    for (; i + 8 < n; i += 8) {
      std::memcpy(&w, p + i, 8);
      step(w);
    }
    std::memcpy(&w, p + n - 8, 8);
    step(w);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    step((uint64_t{a} << 32) | b);
  } else if (n > 0) {
    // First, middle and last byte cover all the bytes of a key of 1 to 3: for length 2 the middle
    // is the last byte, for length 1 all three are the same.
    step((uint64_t{static_cast<unsigned char>(p[0])} << 16) | (uint64_t{static_cast<unsigned char>(p[n / 2])} << 8) |
         static_cast<unsigned char>(p[n - 1]));
  }
  h ^= h >> 30;
  h *= 0x94d049bb133111ebull;
  h ^= h >> 31;
  return static_cast<size_t>(h);
}
}  // namespace

size_t MapObject::Find(std::string_view key) const {
  // Maps with fewer than eight keys have no index and are scanned in order.
  if (index_.empty()) {
    for (size_t i = 0; i < keys_.size(); ++i)
      if (keys_[i] == key) return i;
    return std::string::npos;
  }
  // The index has a power-of-two size, so the mask replaces a division. A slot holds position + 1
  // and 0 means empty. Rehash and Set keep at least half of the slots empty, which guarantees that
  // the probe for an absent key ends.
  size_t mask = index_.size() - 1;
  for (size_t h = HashKey(key) & mask;; h = (h + 1) & mask) {
    uint32_t slot = index_[h];
    if (slot == 0) return std::string::npos;
    if (keys_[slot - 1] == key) return slot - 1;
  }
}

// Rebuilds the index from keys_, or drops it below eight keys. It must follow any change of
// positions, since the slots store positions and not keys. Eight keys give 16 slots, nine give 32.
void MapObject::Rehash() {
  if (keys_.size() < 8) {
    index_.clear();
    return;
  }
  size_t cap = 16;
  while (cap < keys_.size() * 2) cap *= 2;
  index_.assign(cap, 0);
  size_t mask = cap - 1;
  for (size_t i = 0; i < keys_.size(); ++i) {
    size_t h = HashKey(keys_[i]) & mask;
    while (index_[h] != 0) h = (h + 1) & mask;
    index_[h] = static_cast<uint32_t>(i + 1);
  }
}

// The pointer refers into values_ and is good until the map is next changed. Null means that the
// key is absent, which differs from a key holding an invalid Value.
const Value* MapObject::Get(std::string_view key) const {
  size_t i = Find(key);
  return i == std::string::npos ? nullptr : &values_[i];
}

const Value& MapObject::ValueAt(size_t i) const { return values_[i]; }

// Replaces in place or appends, so keys keep their insertion order and a replaced key keeps its
// position.
core::Status MapObject::Set(std::string_view key, Value value) {
  if (Frozen()) return core::Err("cannot modify a frozen map");
  ++changes_;
  size_t i = Find(key);
  if (i != std::string::npos) {
    // Owned copies viewed text and takes a reference to a borrowed object, because the entry may
    // outlive whatever lent it.
    values_[i] = value.Owned();
    return core::Ok();
  }
  keys_.emplace_back(key);
  values_.push_back(value.Owned());
  // The new key is already counted here. The eighth key creates the index; with 16 slots the ninth
  // makes 18 > 16 and doubles it. Otherwise the key is just put into the first empty slot of its
  // probe run.
  if (keys_.size() >= 8 && (index_.empty() || keys_.size() * 2 > index_.size())) {
    Rehash();
  } else if (!index_.empty()) {
    size_t mask = index_.size() - 1;
    size_t h = HashKey(keys_.back()) & mask;
    while (index_[h] != 0) h = (h + 1) & mask;
    index_[h] = static_cast<uint32_t>(keys_.size());
  }
  return core::Ok();
}

core::Status MapObject::Delete(std::string_view key) {
  if (Frozen()) return core::Err("cannot modify a frozen map");
  ++changes_;
  size_t i = Find(key);
  if (i == std::string::npos) return core::Ok();
  keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(i));
  values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(i));
  // Erasing shifts every later key down by one, so the positions in the index are wrong until it
  // is rebuilt. This makes a delete linear in the size of the map.
  Rehash();
  return core::Ok();
}

// Replaces the whole content pairwise, ignoring the surplus of the longer span, and reuses the
// existing strings and slots. Duplicate keys are not merged: both stay as entries, and Find
// returns the first.
core::Status MapObject::Refill(std::span<const std::string_view> keys, std::span<const Value> values) {
  if (Frozen()) return core::Err("cannot modify a frozen map");
  ++changes_;
  const size_t n = std::min(keys.size(), values.size());
  // The index stays as it is when every key is the one already at its position (the header names of one request
  // after another's, often).
  bool moved = keys_.size() != n;
  keys_.resize(n);
  values_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    if (keys_[i] != keys[i]) {
      keys_[i].assign(keys[i]);
      moved = true;
    }
    // Unlike Set, this does not call Owned, so a borrowed value stays borrowed and its lender must
    // outlive the entry.
    values_[i] = values[i];
  }
  if (moved) Rehash();
  return core::Ok();
}

std::vector<std::string_view> MapObject::SortedKeys() const {
  // The result holds views into keys_, so it must not be used after the map changes.
  std::vector<std::string_view> out(keys_.begin(), keys_.end());
  std::sort(out.begin(), out.end());
  return out;
}

std::span<Value> MapObject::Children() { return values_; }

// Does not look at the frozen flag, which lets BreakCycles empty frozen maps too. The values are
// destroyed last, after the map is already consistent and empty.
void MapObject::Clear() {
  ++changes_;
  std::vector<Value> dead;
  dead.swap(values_);
  keys_.clear();
  index_.clear();
}

// ---------------------------------------------------------------------------------------------------------------
// Value.

void Value::Swap(Value& o) noexcept {
  // Exchanges the fields as they are, with no change to any reference count, since each reference
  // simply moves along with its payload.
  std::swap(type_, o.type_);
  std::swap(rep_, o.rep_);
  std::swap(small_, o.small_);
  std::swap(borrowed_, o.borrowed_);
  std::swap(len_, o.len_);
  std::swap(u_, o.u_);
}

void Value::RefPayload() const noexcept {
  switch (rep_) {
    case Rep::kHeapStr:
      // Relaxed order is enough for taking a reference, because the caller already reaches the
      // buffer through a live one.
      u_.str.buf->refs.fetch_add(1, std::memory_order_relaxed);
      break;
    case Rep::kList:
    case Rep::kMap:
      if (u_.ref.obj) u_.ref.obj->Ref();
      break;
    // Records and functions share this case, so the rec and fn payloads must keep their owner
    // pointers at the same place. A null owner means that the object's lifetime is managed
    // elsewhere.
    case Rep::kRecord:
    case Rep::kFunc:
      if (u_.rec.owner) u_.rec.owner->Ref();
      break;
    default:
      break;
  }
}

void Value::UnrefPayload() noexcept {
  switch (rep_) {
    case Rep::kHeapStr:
      // The release half publishes this thread's use of the buffer and the acquire half lets the
      // last holder see everyone else's before it frees the memory.
      if (u_.str.buf->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        u_.str.buf->~StrBuf();
        ::operator delete(u_.str.buf);
      }
      break;
    case Rep::kList:
    case Rep::kMap:
      if (u_.ref.obj) u_.ref.obj->Unref();
      break;
    case Rep::kRecord:
    case Rep::kFunc:
      if (u_.rec.owner) u_.rec.owner->Unref();
      break;
    default:
      break;
  }
  // Marks the payload as gone, so a later release of the same Value does nothing.
  rep_ = Rep::kNone;
}

void Value::ReplaceCounted(const Value& o, Value* moved) noexcept {
  // The old payload is parked in held and released last. The new value may sit inside the
  // container that the old one keeps alive, as when a list variable is assigned one of its own
  // elements, and releasing first would destroy it before its bits are read.
  Value held;
  held.CopyBits(*this);
  CopyBits(o);
  if (moved) {
    moved->type_ = nullptr;
    moved->rep_ = Rep::kNone;
  }
}  // held gives its reference back here

// Converts to the target type the way a fixed-width cast does, without range errors: 200 as int8
// becomes 200 - 256 = -56, and any nonzero value becomes true for a bool. Other kinds go on to
// OfUint or OfFloat.
Value Value::OfInt(const Type* t, int64_t i) {
  switch (t->kind()) {
    case Kind::kInt8:
      i = static_cast<int8_t>(i);
      break;
    case Kind::kInt16:
      i = static_cast<int16_t>(i);
      break;
    case Kind::kInt32:
      i = static_cast<int32_t>(i);
      break;
    case Kind::kBool:
      i = i != 0;
      break;
    default:
      // OfUint sends signed and bool kinds back to OfInt. The two do not loop, since each kind is
      // handled on one side only. For uint8, -1 arrives there as the largest 64-bit value and is
      // cut to 255.
      if (IsUnsignedKind(t->kind())) return OfUint(t, static_cast<uint64_t>(i));
      if (IsFloatKind(t->kind()) || IsComplexKind(t->kind())) return OfFloat(t, static_cast<double>(i));
      break;
  }
  return Scalar(t, i);
}

Value Value::OfUint(const Type* t, uint64_t u) {
  switch (t->kind()) {
    case Kind::kUint8:
      u = static_cast<uint8_t>(u);
      break;
    case Kind::kUint16:
      u = static_cast<uint16_t>(u);
      break;
    case Kind::kUint32:
      u = static_cast<uint32_t>(u);
      break;
    default:
      if (IsSignedKind(t->kind()) || t->kind() == Kind::kBool) return OfInt(t, static_cast<int64_t>(u));
      if (IsFloatKind(t->kind()) || IsComplexKind(t->kind())) return OfFloat(t, static_cast<double>(u));
      break;
  }
  return ScalarU(t, u);
}

Value Value::OfFloat(const Type* t, double f) {
  // Rounding through float keeps a 32-bit type from holding digits it cannot represent, so equal
  // float32 values compare equal later.
  if (t->kind() == Kind::kFloat32 || t->kind() == Kind::kComplex64) f = static_cast<float>(f);
  Value v = Real(t, f);
  // The second word is set for real numbers as well because Identical and DeepEqual read it as the
  // imaginary part.
  v.u_.f[1] = 0;
  return v;
}

Value Value::OfComplex(const Type* t, double re, double im) {
  if (t->kind() == Kind::kComplex64) {
    re = static_cast<float>(re);
    im = static_cast<float>(im);
  }
  Value v = Real(t, re);
  v.u_.f[1] = im;
  return v;
}

Value Value::OfString(const Type* t, std::string_view s) {
  // Text that fits the payload is stored inline with its length in small_, which needs no
  // allocation and no reference count.
  if (s.size() <= sizeof(Payload::sso)) {
    Value v;
    v.type_ = t;
    v.rep_ = Rep::kSmall;
    v.small_ = static_cast<uint8_t>(s.size());
    if (!s.empty()) std::memcpy(v.u_.sso, s.data(), s.size());
    return v;
  }
  Value h = HeapString(t, s.size());
  std::memcpy(h.u_.str.buf->data, s.data(), s.size());
  return h;
}

// Allocates header and text as one block, which is why the size starts at the offset of data. The
// bytes are left unset, and the caller must fill all n of them before the text is read. The
// returned Value holds the single initial reference.
Value Value::HeapString(const Type* t, size_t n) {
  if (n > UINT32_MAX) throw std::length_error("text too long");
  void* mem = ::operator new(offsetof(StrBuf, data) + n);
  StrBuf* b = new (mem) StrBuf;
  b->refs.store(1, std::memory_order_relaxed);
  b->len = static_cast<uint32_t>(n);
  Value v;
  v.type_ = t;
  v.rep_ = Rep::kHeapStr;
  v.len_ = b->len;
  v.u_.str.buf = b;
  v.u_.str.ptr = b->data;
  return v;
}

std::string_view Value::TypeName() const {
  if (type_ == nullptr) return "<nil>";
  return type_->Name();
}

Value Value::List(const Type* listType, std::vector<Value> elems) {
  if (elems.size() > UINT32_MAX) throw std::length_error("list too long");
  auto* store = new ListStore();
  store->elems = std::move(elems);
  // The store can outlive the values it was built from, so borrowed elements are turned into owned
  // ones here.
  for (Value& e : store->elems) {
    if (e.IsBorrowed()) e = e.Owned();
  }
  Value v;
  v.type_ = listType;
  v.rep_ = Rep::kList;
  v.u_.ref.obj = store;  // takes the initial reference
  v.u_.ref.off = 0;
  v.len_ = static_cast<uint32_t>(store->elems.size());
  return v;
}

// A nil list keeps its type but has no store. It has length 0 like an empty list, yet DeepEqual
// tells the two apart.
Value Value::NilList(const Type* listType) {
  Value v;
  v.type_ = listType;
  v.rep_ = Rep::kList;
  v.u_.ref.obj = nullptr;
  v.u_.ref.off = 0;
  v.len_ = 0;
  return v;
}

Value Value::StringList(std::span<const std::string> items) {
  std::vector<Value> e;
  e.reserve(items.size());
  for (const auto& s : items) e.push_back(String(s));
  return List(Type::StringList(), std::move(e));
}

Value Value::StringList(std::span<const std::string_view> items) {
  std::vector<Value> e;
  e.reserve(items.size());
  for (const auto& s : items) e.push_back(String(s));
  return List(Type::StringList(), std::move(e));
}

Value Value::Array(const Type* arrayType, std::vector<Value> elems) {
  // Forces the element count to the type's length: for an array of 2, one given element is padded
  // with a zero value and a third one is dropped.
  elems.resize(arrayType->Length(), Zero(arrayType->Elem()));
  return List(arrayType, std::move(elems));
}

// Shares the store with its other holders, so writes through one window are seen through every
// overlapping one.
Value Value::ListWindow(const Type* listType, ListStore* store, uint32_t off, uint32_t len) {
  if (store == nullptr) return NilList(listType);
  // The sum is taken in 64 bits; in 32 bits an offset of 4294967295 with length 1 would wrap to 0
  // and pass the check.
  if (static_cast<uint64_t>(off) + len > store->elems.size()) throw std::out_of_range("list window");
  store->Ref();
  Value v;
  v.type_ = listType;
  v.rep_ = Rep::kList;
  v.u_.ref.obj = store;
  v.u_.ref.off = off;
  v.len_ = len;
  return v;
}

Value Value::NewMap(const Type* mapType) {
  Value v;
  v.type_ = mapType;
  v.rep_ = Rep::kMap;
  v.u_.ref.obj = new MapObject();
  return v;
}

Value Value::NilMap(const Type* mapType) {
  Value v;
  v.type_ = mapType;
  v.rep_ = Rep::kMap;
  v.u_.ref.obj = nullptr;
  return v;
}

// Takes a reference to the owner, which keeps the pointed-to record alive. Without an owner the
// caller must keep the record alive for as long as the Value and its copies are used.
Value Value::Record(const Type* t, const void* ptr, Object* owner) {
  Value v;
  v.type_ = t;
  v.rep_ = Rep::kRecord;
  v.u_.rec.ptr = ptr;
  v.u_.rec.owner = owner;
  if (owner) owner->Ref();
  return v;
}

Value Value::LentRecord(const Type* t, const void* ptr, Object* owner) {
  Value v;
  v.type_ = t;
  v.rep_ = Rep::kRecord;
  // No reference is taken, so the Value is marked as borrowed and must not outlive the owner
  // unless Owned is called first. With no owner there is nothing to count and the flag stays off.
  v.borrowed_ = owner != nullptr;
  v.u_.rec.ptr = ptr;
  v.u_.rec.owner = owner;
  return v;
}

Value Value::Func(const Callable* fn, Object* owner) {
  Value v;
  if (fn == nullptr) return v;
  v.type_ = fn->FuncType();
  v.rep_ = Rep::kFunc;
  v.u_.fn.fn = fn;
  v.u_.fn.owner = owner;
  if (owner) owner->Ref();
  return v;
}

// Builds the zero value of a type. Lists and maps become typed nil values, arrays are filled to
// their length, and records, functions and interfaces give an invalid Value without a type, as
// does a null type.
Value Value::Zero(const Type* t) {
  if (t == nullptr) return Value();
  Kind k = t->kind();
  if (k == Kind::kBool || IsIntegerKind(k)) return OfInt(t, 0);
  if (IsFloatKind(k) || IsComplexKind(k)) return OfComplex(t, 0, 0);
  switch (k) {
    case Kind::kString:
      return OfString(t, {});
    case Kind::kList:
      return NilList(t);
    case Kind::kArray: {
      std::vector<Value> e(t->Length(), Zero(t->Elem()));
      return List(t, std::move(e));
    }
    case Kind::kMap:
      return NilMap(t);
    default:
      return Value();
  }
}

// Text is measured in bytes. A nil map counts as empty, and kinds without a length give 0.
uint32_t Value::Len() const {
  switch (rep_) {
    case Rep::kSmall:
      return small_;
    case Rep::kHeapStr:
    case Rep::kViewStr:
    case Rep::kList:
      return len_;
    case Rep::kMap:
      return u_.ref.obj ? static_cast<uint32_t>(static_cast<MapObject*>(u_.ref.obj)->Size()) : 0;
    default:
      return 0;
  }
}

// Gives a writable view of this window. A nil list or a value that is not a list yields an empty
// span and no error; a frozen store is an error.
core::Result<std::span<Value>> Value::MutableElements() const {
  if (rep_ != Rep::kList || u_.ref.obj == nullptr) return std::span<Value>();
  auto* s = static_cast<ListStore*>(u_.ref.obj);
  if (s->Frozen()) return core::Err("cannot modify a frozen list");
  size_t size = s->elems.size();
  if (u_.ref.off >= size) return std::span<Value>();
  // The store may have shrunk since the window was made, for example through Clear, so the length
  // is cut to what is left: offset 2 and length 5 over 4 elements gives 2.
  return std::span<Value>(s->elems).subspan(u_.ref.off, std::min<size_t>(len_, size - u_.ref.off));
}

// Returns a value that stands on its own. Viewed text is copied, and a borrowed object gets a
// counted reference. Anything already owned is copied as usual.
Value Value::Owned() const {
  if (rep_ == Rep::kViewStr) return OfString(type_, AsString());
  if (!borrowed_) return *this;
  Value v(*this);
  v.borrowed_ = false;
  v.RefPayload();
  return v;
}

namespace {
size_t UnsharedText(const Value& v);
}  // namespace

// Estimates the bytes that would be freed with this value. Anything another holder still refers to
// counts as 0, as do inline text and scalars, which live in the Value itself.
size_t Value::UnsharedBytes() const {
  if (borrowed_) return 0;
  switch (rep_) {
    case Rep::kHeapStr:
      return u_.str.buf->refs.load(std::memory_order_acquire) == 1 ? len_ : 0;
    case Rep::kList: {
      auto* s = static_cast<ListStore*>(u_.ref.obj);
      if (s == nullptr || !s->Unshared()) return 0;
      // Counts the whole store even when this value is a smaller window of it. Nested lists and
      // maps add just their slot, while unshared heap text in an element adds its length, so the
      // cost is one pass without recursion.
      size_t n = s->elems.size() * sizeof(Value);
      for (const Value& e : s->elems) n += UnsharedText(e);
      return n;
    }
    case Rep::kMap: {
      auto* m = static_cast<MapObject*>(u_.ref.obj);
      if (m == nullptr || !m->Unshared()) return 0;
      size_t n = 0;
      for (size_t i = 0; i < m->Size(); ++i) {
        n += sizeof(std::string) + sizeof(Value) + m->KeyAt(i).size() + UnsharedText(m->ValueAt(i));
      }
      return n;
    }
    default:
      return 0;
  }
}

namespace {
size_t UnsharedText(const Value& v) { return v.kind() == Kind::kString ? v.UnsharedBytes() : 0; }
}  // namespace

// Asks whether two values are the same thing, not whether their contents match: lists must share
// store, offset and length, maps their object, records their address. Text is the exception and is
// compared by content, whatever its representation.
bool Value::Identical(const Value& o) const {
  if (type_ != o.type_) return false;
  switch (rep_) {
    case Rep::kNone:
      return o.rep_ == Rep::kNone;
    case Rep::kScalar:
      // The first word is compared by its bits, so a NaN is identical to the same NaN while 0.0
      // and -0.0 differ; DeepEqual answers the opposite in both cases.
      return u_.u == o.u_.u && u_.f[1] == o.u_.f[1];
    case Rep::kSmall:
    case Rep::kHeapStr:
    case Rep::kViewStr:
      return AsString() == o.AsString();
    case Rep::kList:
      return o.rep_ == rep_ && u_.ref.obj == o.u_.ref.obj && u_.ref.off == o.u_.ref.off && len_ == o.len_;
    case Rep::kMap:
      return o.rep_ == rep_ && u_.ref.obj == o.u_.ref.obj;
    case Rep::kRecord:
      return o.rep_ == rep_ && u_.rec.ptr == o.u_.rec.ptr;
    case Rep::kFunc:
      return o.rep_ == rep_ && u_.fn.fn == o.u_.fn.fn && u_.fn.owner == o.u_.fn.owner;
  }
  return false;
}

namespace {
Object* ContainerOf(const Value& v) {
  if (ListStore* s = v.Store()) return s;
  if (MapObject* m = v.Map()) return m;
  // A record's owner carries the frozen flag of the object it holds (matchers, interval sets).
  if (v.kind() == Kind::kRecord) return v.Owner();
  return nullptr;
}
}  // namespace

void Value::Freeze() const {
  std::vector<Object*> stack;
  if (Object* o = ContainerOf(*this)) stack.push_back(o);
  while (!stack.empty()) {
    Object* o = stack.back();
    stack.pop_back();
    if (o->Frozen()) continue;
    // The flag is set before the children are visited, so a container that reaches itself is met
    // as frozen and the loop ends. An already frozen container is skipped with all it holds. The
    // explicit stack keeps deep nesting off the call stack.
    o->SetFrozen();
    for (const Value& c : o->Children()) {
      if (Object* k = ContainerOf(c); k && !k->Frozen()) stack.push_back(k);
    }
  }
}

void BreakCycles(const Value& v) {
  // Gather the containers reachable from v, holding each (one reference of
  // ours), and count the references they hold to one another.
  std::vector<Value> held;
  // Each container is entered once, so exactly one reference in held belongs to this function. The
  // graph must not change during the call: the later passes look up every child here with at(),
  // which throws for a container not seen in this walk.
  std::unordered_map<Object*, size_t> index;  // container -> position in held
  std::vector<Value> stack{v};
  while (!stack.empty()) {
    Value cur = std::move(stack.back());
    stack.pop_back();
    Object* o = ContainerOf(cur);
    if (o == nullptr || index.contains(o)) continue;
    index.emplace(o, held.size());
    for (const Value& c : o->Children()) {
      if (ContainerOf(c)) stack.push_back(c);
    }
    held.push_back(std::move(cur));
  }
  std::vector<int64_t> internal(held.size(), 0);
  for (const Value& h : held) {
    for (const Value& c : ContainerOf(h)->Children()) {
      Object* k = ContainerOf(c);
      // A borrowed child holds no reference, so counting it would make the container look less
      // used from outside than it is.
      if (k != nullptr && !c.IsBorrowed()) ++internal[index.at(k)];
    }
  }
  // A container with a reference from outside the graph (beyond ours and the
  // caller's v) is still in use elsewhere, on another thread perhaps: it and
  // everything it reaches stay as they are. No new outside reference can
  // appear meanwhile, since one is only ever copied from another.
  Object* root = ContainerOf(v);
  std::vector<bool> live(held.size(), false);
  std::vector<size_t> pending;
  for (size_t i = 0; i < held.size(); ++i) {
    Object* o = ContainerOf(held[i]);
    // For a list that contains itself and is held only by v, the count is 3: v, the element and
    // our copy in held. Less 1 internal, 1 for held and 1 for v leaves 0, so it is garbage. One
    // more holder elsewhere leaves 1 and keeps it.
    int64_t outside = o->RefCount() - internal[i] - 1 - (o == root ? 1 : 0);
    if (outside > 0 && !live[i]) {
      live[i] = true;
      pending.push_back(i);
    }
  }
  // Spreads liveness to everything reachable from a container in use, since clearing a child would
  // change what that outside holder sees.
  while (!pending.empty()) {
    size_t i = pending.back();
    pending.pop_back();
    for (const Value& c : ContainerOf(held[i])->Children()) {
      Object* k = ContainerOf(c);
      if (k == nullptr) continue;
      size_t j = index.at(k);
      if (!live[j]) {
        live[j] = true;
        pending.push_back(j);
      }
    }
  }
  for (size_t i = 0; i < held.size(); ++i) {
    // Clearing drops the references inside the cycle. held still keeps every container alive
    // during the loop, so none is destroyed while another is being cleared. The container of v is
    // emptied as well if nobody else uses it, so v must be finished with.
    if (!live[i]) ContainerOf(held[i])->Clear();
  }
}

// Compares contents, with an error once nesting goes below maxDepth, which also ends a comparison
// of cyclic containers. At maxDepth 0 two lists can still be compared by length, but comparing
// their first elements fails.
core::Result<bool> DeepEqual(const Value& a, const Value& b, int maxDepth) {
  if (maxDepth < 0) return core::Err("comparison nested too deeply");
  if (a.type() != b.type()) return false;
  switch (a.kind()) {
    case Kind::kInvalid:
      return true;
    case Kind::kString:
      return a.AsString() == b.AsString();
    case Kind::kList:
    case Kind::kArray: {
      if (a.IsNilList() != b.IsNilList()) return false;
      auto ea = a.Elements(), eb = b.Elements();
      if (ea.size() != eb.size()) return false;
      // Lengths are equal at this point, so the same store and offset mean the same elements. The
      // shortcut skips them, so a list holding NaN equals itself although NaN does not equal NaN.
      if (a.Store() == b.Store() && a.Offset() == b.Offset()) return true;
      for (size_t i = 0; i < ea.size(); ++i) {
        auto r = DeepEqual(ea[i], eb[i], maxDepth - 1);
        // Passes on both an error and a plain false, so the first difference ends the comparison.
        if (!r || !*r) return r;
      }
      return true;
    }
    case Kind::kMap: {
      MapObject *ma = a.Map(), *mb = b.Map();
      if ((ma == nullptr) != (mb == nullptr)) return false;
      if (ma == mb) return true;
      if (ma->Size() != mb->Size()) return false;
      // Sizes match and keys are unique in maps filled through Set, so finding every key of ma in
      // mb is enough; insertion order plays no part.
      for (size_t i = 0; i < ma->Size(); ++i) {
        const Value* other = mb->Get(ma->KeyAt(i));
        if (other == nullptr) return false;
        auto r = DeepEqual(ma->ValueAt(i), *other, maxDepth - 1);
        if (!r || !*r) return r;
      }
      return true;
    }
    case Kind::kRecord:
      return a.RecordPtr() == b.RecordPtr();
    case Kind::kFunc:
      // Functions are equal only when both are nil; even a function compared with itself gives
      // false.
      return a.Function() == nullptr && b.Function() == nullptr;
    default:
      if (IsFloatKind(a.kind()) || IsComplexKind(a.kind())) return a.AsFloat() == b.AsFloat() && a.Imag() == b.Imag();
      return a.AsUint() == b.AsUint();
  }
}

// Decides conditions: nil, zero, false and empty values are false. An array goes by the length in
// its type, whatever its elements are, and NaN is true because it differs from 0.
bool IsTrue(const Value& v) {
  Kind k = v.kind();
  switch (k) {
    case Kind::kInvalid:
      return false;
    case Kind::kBool:
      return v.AsBool();
    case Kind::kString:
    case Kind::kList:
    case Kind::kMap:
      return v.Len() > 0;
    case Kind::kArray:
      return v.type()->Length() > 0;
    case Kind::kRecord:
      return v.RecordPtr() != nullptr;
    case Kind::kFunc:
      return v.Function() != nullptr;
    default:
      break;
  }
  if (IsSignedKind(k)) return v.AsInt() != 0;
  if (IsUnsignedKind(k)) return v.AsUint() != 0;
  if (IsFloatKind(k)) return v.AsFloat() != 0;
  if (IsComplexKind(k)) return v.AsFloat() != 0 || v.Imag() != 0;
  return true;
}

// ---------------------------------------------------------------------------------------------------------------
// agent.MapAny and its methods.

namespace {

MapObject* Receiver(const Value& v) { return v.Map(); }

// Charges a new entry's key and slots, and the copy that storing a borrowed text makes.
core::Status ChargeEntry(const MapObject& m, std::string_view key, const Value& v) {
  // Owned text is shared by the entry and costs nothing more, whereas borrowed text may have to be
  // copied. A new key "abc" with an integer costs 3 bytes plus one string and one Value slot;
  // replacing that integer costs 0.
  size_t n = IsText(v) && v.IsBorrowed() ? v.AsString().size() : 0;
  if (m.Get(key) == nullptr) n += key.size() + sizeof(std::string) + sizeof(Value);
  return ChargeBytes(n);
}

core::Result<Value> MapAnySet(const Callable&, std::span<const Value> args) {
  // args[0] is the receiver, so the declared parameters start at args[1]. The count and the types
  // are not checked here; the caller must have matched them to params.
  MapObject* m = Receiver(args[0]);
  if (m == nullptr) return core::Err("assignment to entry in nil map");
  // The charge comes before the change, so a refused budget leaves the map as it was.
  if (auto st = ChargeEntry(*m, args[1].AsString(), args[2]); !st) return std::unexpected(st.error());
  if (auto st = m->Set(args[1].AsString(), args[2]); !st) return std::unexpected(st.error());
  return args[2];
}

// Stores a fresh map under the key, replacing any earlier entry, and returns a Value that shares
// it, so later writes through the result show up in the parent.
core::Result<Value> MapAnyNewSubMap(const Callable&, std::span<const Value> args) {
  MapObject* m = Receiver(args[0]);
  if (m == nullptr) return core::Err("assignment to entry in nil map");
  if (auto st = ChargeEntry(*m, args[1].AsString(), Value()); !st) return std::unexpected(st.error());
  if (auto st = ChargeBytes(sizeof(MapObject)); !st) return std::unexpected(st.error());
  Value sub = Value::NewMap(Type::MapAny());
  if (auto st = m->Set(args[1].AsString(), sub); !st) return std::unexpected(st.error());
  return sub;
}

core::Result<Value> MapAnyGetSubMap(const Callable&, std::span<const Value> args) {
  MapObject* m = Receiver(args[0]);
  // A nil receiver, a missing key and an entry of another type all give a nil map instead of an
  // error. Calls can therefore be chained through absent levels, while Set on the result still
  // fails.
  if (m == nullptr) return Value::NilMap(Type::MapAny());
  const Value* v = m->Get(args[1].AsString());
  if (v == nullptr || !IsMapAny(*v)) return Value::NilMap(Type::MapAny());
  return *v;
}

}  // namespace

const Type* Type::MapAny() {
  // The initializer runs once and other callers wait for it, so no thread gets the type from here
  // before its methods are in place. The Callables are static because the type keeps plain
  // pointers to them.
  static const Type* t = [] {
    const Type* mt = Named("agent.MapAny", Kind::kMap, Any(), String());
    static const Callable set{
        .name = "Set", .params = {String(), Any()}, .shape = ResultShape::kValue, .result = Any(), .fn = MapAnySet};
    static const Callable newSub{
        .name = "NewSubMap", .params = {String()}, .shape = ResultShape::kValue, .result = mt, .fn = MapAnyNewSubMap};
    static const Callable getSub{
        .name = "GetSubMap", .params = {String()}, .shape = ResultShape::kValue, .result = mt, .fn = MapAnyGetSubMap};
    return RecordTypeBuilder(mt).Method(&set).Method(&newSub).Method(&getSub).Build();
  }();
  return t;
}

}  // namespace vorsel::tmpl
