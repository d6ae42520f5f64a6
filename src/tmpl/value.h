// Dynamic values and types of the rule language.
//
// A `Value` is a small handle (32 bytes): a `const Type*` (null means "no value") and a payload. Every integer width
// is stored widened (int64 / uint64) and the type records the width and the name; float32 is stored as a double
// holding a float32 value. Texts of up to 16 bytes live inline; longer ones sit in a reference-counted immutable
// buffer, so copying a Value never copies text bytes. Lists, maps, records and functions are references to heap
// objects with an atomic reference count.
//
// `Type` objects are interned and immutable. Basic types are static; composite types ([]T, [N]T, map[K]V) are
// interned once under a lock; named types (agent.MapAny, agent.EnabledState, records) are built once by their owning
// package, usually through `RecordTypeBuilder`, and live for the whole process.
//
// Thread safety: Types are immutable and shared freely. A Value may be copied from many threads at once (the counts
// are atomic). Containers (lists, maps) have no lock: they are written by one thread (an init script) and then frozen
// with `Freeze`, after which writes fail with an error and any number of threads may read them.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace vorsel::tmpl {

enum class Kind : uint8_t {
  kInvalid,  // no value
  kBool,
  kInt,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUint,
  kUint8,
  kUint16,
  kUint32,
  kUint64,
  kUintptr,
  kFloat32,
  kFloat64,
  kComplex64,
  kComplex128,
  kString,
  kList,       // variable length, one element type; may be a nil list
  kArray,      // fixed length
  kMap,        // text-keyed map
  kInterface,  // the open type "interface {}" (only as an element or parameter type)
  kRecord,     // a C++ record exposed through fields and methods
  kFunc,
};

bool IsSignedKind(Kind k);
bool IsUnsignedKind(Kind k);
bool IsFloatKind(Kind k);
bool IsComplexKind(Kind k);
inline bool IsIntegerKind(Kind k) { return IsSignedKind(k) || IsUnsignedKind(k); }

class Value;
class Type;
struct Callable;

// Interned member names (fields, methods, map keys written as selectors). A name interned by a type (Intern) keeps
// its id for the process. A parsed template holds the names it mentions by reference (AcquireSymbol, released with
// the template): a name that no type declares and no live template mentions is forgotten and its id reused, so a
// daemon that loads new rule texts for months does not grow. The view SymbolName returns stays valid while the
// symbol is held.
using Symbol = uint32_t;
Symbol Intern(std::string_view name);
Symbol AcquireSymbol(std::string_view name);
void ReleaseSymbols(std::span<const Symbol> syms);
std::string_view SymbolName(Symbol s);
// Names held now, by types or by live templates (for tests and diagnostics).
size_t LiveSymbolCount();

// A field of a record (or a promoted embedded record). `get` receives the record value and returns the field's value;
// for an embedded record it returns the embedded record as a record value of type `type`.
struct FieldInfo {
  Symbol name = 0;
  const Type* type = nullptr;
  Value (*get)(const Value& self) = nullptr;
  bool embedded = false;
};

// A method: a Callable whose first argument is the receiver (its declared parameters exclude the receiver).
struct MethodInfo {
  Symbol name = 0;
  const Callable* fn = nullptr;
};

class Type {
 public:
  Kind kind() const { return kind_; }
  // The name in the rule language's notation: "int", "[]string", "[2]string", "map[string]interface {}",
  // "agent.MapAny", "*agent.WAFMsgIn".
  const std::string& Name() const { return name_; }
  const Type* Elem() const { return elem_; }   // list/array element, map value
  const Type* Key() const { return key_; }     // map key
  uint32_t Length() const { return length_; }  // array length
  bool IsNamed() const { return named_; }

  // Member lookup: a method (own, then promoted from embedded records, shallowest first), else a field (same
  // order). `path` lists the embedded records to pass through, outermost first.
  static constexpr int kMaxEmbedDepth = 4;
  struct Member {
    const MethodInfo* method = nullptr;
    const FieldInfo* field = nullptr;
    int depth = 0;  // (before path: a read of a field of the type's own takes the first 24 bytes alone)
    // A field whose value the receiver's object keeps (RecordTypeBuilder::Kept): where that value lies in it, in
    // bytes from the object's start; -1 for every other member.
    int32_t kept = -1;
    const FieldInfo* path[kMaxEmbedDepth] = {};
    // A member of a record the receiver embeds (depth 1 or more) whose object keeps that record (the value of
    // path[0]): where, as kept; -1 otherwise.
    int32_t keptEmbedded = -1;
  };
  bool Lookup(Symbol name, Member& out) const;
  std::span<const FieldInfo> Fields() const { return fields_; }
  std::span<const MethodInfo> Methods() const { return methods_; }

  // Optional default text form (%v / print) for records and named types; null prints the structural form.
  using TextFn = void (*)(const Value& v, std::string& out);
  TextFn TextForm() const { return text_; }

  // --- the basic types (the most used inline: every truth, number and text a run makes asks for one) ---
  static inline const Type* Bool();
  static inline const Type* Int();
  static const Type* Int8();
  static const Type* Int16();
  static const Type* Int32();
  static const Type* Int64();
  static const Type* Uint();
  static const Type* Uint8();
  static const Type* Uint16();
  static const Type* Uint32();
  static const Type* Uint64();
  static const Type* Uintptr();
  static const Type* Float32();
  static const Type* Float64();
  static const Type* Complex64();
  static const Type* Complex128();
  static inline const Type* String();
  static inline const Type* Any();   // interface {}
  static const Type* Basic(Kind k);  // null for non-basic kinds

  // --- composite types (interned) ---
  static const Type* ListOf(const Type* elem);
  static const Type* ArrayOf(uint32_t n, const Type* elem);
  static const Type* MapOf(const Type* key, const Type* elem);
  static const Type* StringList();  // []string
  static const Type* AnyList();     // []interface {}
  static const Type* BoolList();    // []bool
  static const Type* StringPair();  // [2]string
  static const Type* AnyMap();      // map[string]interface {}

  // A named type made from a basic, list, array or map kind ("agent.EnabledState" of kind int32). Interned by name:
  // asking twice for the same name returns the first type (whose shape must match). Members may be added through
  // RecordTypeBuilder before first use.
  static const Type* Named(std::string name, Kind kind, const Type* elem = nullptr, const Type* key = nullptr,
                           uint32_t length = 0);
  // A function type by its signature text ("func(string) (*agent.IntervalSet, error)").
  static const Type* Func(const std::string& signature);

  // agent.MapAny: text -> any, with the methods Set, NewSubMap and GetSubMap.
  static const Type* MapAny();

 private:
  friend class RecordTypeBuilder;
  friend struct TypeFactory;
  Type() = default;

  Kind kind_ = Kind::kInvalid;
  bool named_ = false;
  uint32_t length_ = 0;
  const Type* elem_ = nullptr;
  const Type* key_ = nullptr;
  std::string name_;
  std::vector<FieldInfo> fields_;
  std::vector<MethodInfo> methods_;  // sorted by name
  bool hasEmbedded_ = false;
  TextFn text_ = nullptr;
  std::vector<std::pair<Symbol, int32_t>> kept_;  // RecordTypeBuilder::Kept
  bool FindMember(Symbol name, Member& out) const;
  // Every member reachable through embedded records, resolved once on first lookup (sorted by symbol).
  bool SlowLookup(Symbol name, Member& out) const;
  mutable std::once_flag flatOnce_;
  mutable std::vector<std::pair<Symbol, Member>> flat_;
};

// ---------------------------------------------------------------------------------------------------------------
// Heap objects.

// Base of every reference-counted container, record owner and closure.
class Object {
 public:
  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  virtual ~Object() = default;

  void Ref() const { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Unref() const {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) Destroy();
  }
  bool Frozen() const { return frozen_.load(std::memory_order_acquire); }
  // True when exactly one reference is held (the object was just made, or its last holder is the caller).
  bool Unshared() const { return refs_.load(std::memory_order_acquire) == 1; }
  // The references held now (only meaningful where no other thread can make new ones).
  int32_t RefCount() const { return refs_.load(std::memory_order_acquire); }
  void SetFrozen() { frozen_.store(true, std::memory_order_release); }
  // True when readers may take uncounted copies (Value::Borrow) of what the object holds: it is frozen, or its maker
  // keeps it alive, with everything it holds, until every run that reaches it has ended, and its elements are only
  // reordered in place, never replaced (the lists a request's view lends its run). Lent is set before the object is
  // shared and never cleared.
  bool Lent() const { return lent_ || Frozen(); }
  void SetLent() { lent_ = true; }

  // Containers list the values they hold (for freezing and cycle breaking); other objects hold none.
  virtual std::span<Value> Children() { return {}; }
  // Drops everything held (to break reference cycles when a rule set is destroyed).
  virtual void Clear() {}

 private:
  // Deletes the object; deeply nested containers are deleted one after another, never by deep recursion.
  void Destroy() const;
  mutable std::atomic<int32_t> refs_{1};
  std::atomic<bool> frozen_{false};
  bool lent_ = false;
};

// The containers (defined after Value, whose elements they hold).
class ListStore;
class MapObject;

// ---------------------------------------------------------------------------------------------------------------
// Callables.

enum class ResultShape : uint8_t {
  kValue,       // T
  kValueError,  // (T, error)
  kError,       // error
  kNothing,     // no result
};

// A native function: receives its converted arguments (a method receives its receiver first). Returning an error
// ends the rule run with "error calling NAME: TEXT". A function of shape kNothing or kError returns no value.
using NativeFn = core::Result<Value> (*)(const struct Callable& self, std::span<const Value> args);
// A native's direct entry, for a caller whose arguments already have the parameter types: the same work, charges,
// result and errors as the native, the arguments passed by address and the result written into out (left as it
// is on an error; no value for the shapes without one). out may be one of the arguments: an entry reads all of
// them before it writes out.
using DirectFn = core::Status (*)(const struct Callable& self, std::span<const Value* const> args, Value& out);

struct Callable {
  std::string name;
  // Declared parameter types, receiver excluded; Type::Any() (or null) takes any value.
  std::vector<const Type*> params;
  // For a variadic function, the element type of the trailing parameter (null/Any: any values).
  bool variadic = false;
  const Type* variadicElem = nullptr;
  ResultShape shape = ResultShape::kValue;
  const Type* result = nullptr;  // declared result type (for the function's type name); null prints "interface {}"
  NativeFn fn = nullptr;
  const void* data = nullptr;  // free for the native's own use
  DirectFn direct = nullptr;   // optional: fn's direct entry

  // The function type, e.g. "func(string, ...interface {}) string" (computed once).
  const Type* FuncType() const;

  mutable std::atomic<const Type*> typeCache{nullptr};  // filled by FuncType
};

inline const Type* Type::Bool() {
  static const Type* const t = Basic(Kind::kBool);
  return t;
}
inline const Type* Type::Int() {
  static const Type* const t = Basic(Kind::kInt);
  return t;
}
inline const Type* Type::String() {
  static const Type* const t = Basic(Kind::kString);
  return t;
}
inline const Type* Type::Any() {
  static const Type* const t = Basic(Kind::kInterface);
  return t;
}

// ---------------------------------------------------------------------------------------------------------------
// Value.

class Value {
 public:
  Value() noexcept { std::memset(&u_, 0, sizeof(u_)); }
  Value(const Value& o) noexcept {
    CopyBits(o);
    if (Counted()) RefPayload();
  }
  Value(Value&& o) noexcept {
    CopyBits(o);
    o.type_ = nullptr;
    o.rep_ = Rep::kNone;
  }
  Value& operator=(const Value& o) noexcept {
    if (this != &o) {
      if (o.Counted()) o.RefPayload();
      if (Counted()) {
        ReplaceCounted(o, nullptr);
      } else {
        CopyBits(o);
      }
    }
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      if (Counted()) {
        ReplaceCounted(o, &o);
      } else {
        CopyBits(o);
        o.type_ = nullptr;
        o.rep_ = Rep::kNone;
      }
    }
    return *this;
  }
  ~Value() {
    if (rep_ > Rep::kViewStr && !borrowed_) UnrefPayload();
  }
  void Swap(Value& o) noexcept;

  // --- construction ---
  static Value Bool(bool b) { return Scalar(Type::Bool(), static_cast<int64_t>(b)); }
  static Value Int(int64_t i) { return Scalar(Type::Int(), i); }  // the native int
  static Value Int64(int64_t i) { return Scalar(Type::Int64(), i); }
  static Value Int32(int32_t i) { return Scalar(Type::Int32(), i); }
  static Value Uint64(uint64_t u) { return ScalarU(Type::Uint64(), u); }
  static Value Uint32(uint32_t u) { return ScalarU(Type::Uint32(), u); }
  static Value Uint8(uint8_t u) { return ScalarU(Type::Uint8(), u); }
  static Value Float64(double f) { return Real(Type::Float64(), f); }
  static Value Float32(float f) { return Real(Type::Float32(), f); }
  // Any integer, float, bool or complex type (including named ones); the value is truncated to the type's width.
  static Value OfInt(const Type* t, int64_t i);
  static Value OfUint(const Type* t, uint64_t u);
  static Value OfFloat(const Type* t, double f);
  static Value OfComplex(const Type* t, double re, double im);
  // A text (copied once into a shared buffer when longer than 16 bytes).
  static Value String(std::string_view s) { return OfString(Type::String(), s); }
  static Value OfString(const Type* t, std::string_view s);
  // A text of n bytes that fill(char*) writes in place (a made text without a copy of it after).
  template <typename Fill>
  static Value StringOfSize(size_t n, Fill&& fill);
  // A text that borrows `s` without copying: valid only while the bytes live (a field of the record a run reads).
  // Containers copy borrowed texts when they store them (see Owned).
  static Value BorrowString(const Type* t, std::string_view s);

  // A list of `listType` (kind kList) holding the elements; a nil list when `nil` is set.
  static Value List(const Type* listType, std::vector<Value> elems);
  static Value NilList(const Type* listType);
  static Value StringList(std::span<const std::string> items);
  static Value StringList(std::span<const std::string_view> items);
  // A fixed array of `arrayType`; elems.size() must equal its length (missing ones are zero, extra ones dropped).
  static Value Array(const Type* arrayType, std::vector<Value> elems);
  // A window [off, off+len) on an existing store (shares elements; used by take/drop).
  static Value ListWindow(const Type* listType, ListStore* store, uint32_t off, uint32_t len);
  // The same window borrowed (no reference taken): valid while the store lives, as Borrow() of a ListWindow.
  static Value LentWindow(const Type* listType, ListStore* store, uint32_t off, uint32_t len);
  // A new empty map of `mapType` (kind kMap; MapAny by default), or a nil map.
  static Value NewMap(const Type* mapType = Type::MapAny());
  static Value NilMap(const Type* mapType);
  // A record: `ptr` is the C++ object, `owner` (may be null) keeps it alive and is referenced by the value.
  static Value Record(const Type* t, const void* ptr, Object* owner = nullptr);
  // The same record borrowed (the owner is not counted): valid while the owner lives, as Borrow() of a Record.
  static Value LentRecord(const Type* t, const void* ptr, Object* owner);
  // A record owned by the value: the object is moved into a heap holder.
  template <typename T>
  static Value MakeRecord(const Type* t, T obj);
  // A function value.
  static Value Func(const Callable* fn, Object* owner = nullptr);
  // The zero value of a type: false, 0, "", a nil list or map, an array of zero elements, no value for others.
  static Value Zero(const Type* t);

  // --- inspection ---
  bool IsValid() const { return type_ != nullptr; }
  const Type* type() const { return type_; }
  Kind kind() const { return type_ ? type_->kind() : Kind::kInvalid; }
  // The type name, "<nil>" for no value.
  std::string_view TypeName() const;

  bool AsBool() const { return u_.i != 0; }
  int64_t AsInt() const { return u_.i; }
  uint64_t AsUint() const { return u_.u; }
  double AsFloat() const { return u_.f[0]; }
  double Imag() const { return u_.f[1]; }
  // Text of a kString value (empty for other kinds).
  std::string_view AsString() const;

  // Lists and arrays: elements (empty for nil lists). A nil list is a valid list value with no store.
  bool IsNilList() const { return (kind() == Kind::kList || kind() == Kind::kArray) && u_.ref.obj == nullptr; }
  uint32_t Len() const;  // text bytes, list/array elements, map entries; 0 otherwise
  std::span<const Value> Elements() const;
  // Element x of a list or array whose store is lent (Object::Lent), to be borrowed; null when the value is no such
  // list or x is out of its range.
  const Value* LentElement(size_t x) const;
  // The elements LentElement reads: those of a list or array whose store is lent, within the window and the array's
  // length; empty for any other value.
  std::span<const Value> LentElements() const;
  // Writable elements of a list (shared with every list on the same store); fails when the store is frozen.
  // Store only owned values into it (Value::Owned), and only reorder the elements of a lent store (Object::Lent).
  core::Result<std::span<Value>> MutableElements() const;
  ListStore* Store() const;
  uint32_t Offset() const { return rep_ == Rep::kList ? u_.ref.off : 0; }

  // Maps: the object (null for a nil map or other kinds).
  MapObject* Map() const;

  // Records: the C++ object (null for other kinds).
  const void* RecordPtr() const { return rep_ == Rep::kRecord ? u_.rec.ptr : nullptr; }
  template <typename T>
  const T* As() const {
    return static_cast<const T*>(RecordPtr());
  }
  Object* Owner() const { return (rep_ == Rep::kRecord || rep_ == Rep::kFunc) ? u_.rec.owner : nullptr; }

  const Callable* Function() const { return rep_ == Rep::kFunc ? u_.fn.fn : nullptr; }

  // The same value with borrowed text copied into a buffer of its own, and a borrowed container counted again.
  // Containers call it when they store a value; a native that keeps a Value beyond its call must too.
  Value Owned() const;
  // A copy that holds no reference: texts become views, containers, records and functions are not counted. Valid
  // only while the original stays alive. The executor borrows what it reads out of frozen containers (the rule
  // set's configuration, alive for the whole run), so shared counts are not touched by every request thread.
  Value Borrow() const;
  // *this = o.Borrow(), without the temporary.
  void AssignBorrowed(const Value& o) noexcept;
  // AssignBorrowed of a value that is not this one (an element of a container into a variable of a run).
  void BorrowFrom(const Value& o) noexcept;
  bool IsBorrowed() const { return borrowed_ || rep_ == Rep::kViewStr; }
  // True when the value holds a reference it drops when destroyed.
  bool Counted() const { return rep_ > Rep::kViewStr && !borrowed_; }
  // The same payload under another type of the same representation (a plain text as a named text type).
  Value WithType(const Type* t) const {
    Value v(*this);
    v.type_ = t;
    return v;
  }
  // Same type and payload identity (texts and scalars by value; containers by object and window).
  bool Identical(const Value& o) const;

  // Marks every container reachable from this value as frozen (cycle-safe), and the owners of the records reached
  // (an owner lists what it holds through Children).
  void Freeze() const;

  // The heap bytes this value holds that no other value shares, for run accounting: a text buffer held only here,
  // and for a list or map held only here its element slots, entries and unshared texts (one level deep).
  size_t UnsharedBytes() const;

 private:
  // Representations that own a reference come after kViewStr.
  enum class Rep : uint8_t { kNone, kScalar, kSmall, kViewStr, kHeapStr, kList, kMap, kRecord, kFunc };
  struct StrBuf {
    std::atomic<int32_t> refs;
    uint32_t len;
    char data[1];
  };
  // A text of type t of n bytes (more than fit in the value) on a buffer of its own, its bytes not yet written.
  static Value HeapString(const Type* t, size_t n);
  static Value Scalar(const Type* t, int64_t i) {
    Value v;
    v.type_ = t;
    v.rep_ = Rep::kScalar;
    v.u_.i = i;
    return v;
  }
  static Value ScalarU(const Type* t, uint64_t u) {
    Value v;
    v.type_ = t;
    v.rep_ = Rep::kScalar;
    v.u_.u = u;
    return v;
  }
  static Value Real(const Type* t, double f) {
    Value v;
    v.type_ = t;
    v.rep_ = Rep::kScalar;
    v.u_.f[0] = f;
    return v;
  }
  void RefPayload() const noexcept;
  void UnrefPayload() noexcept;
  // The assignments into a value that holds a reference: o's handle into this one (and o emptied when it is
  // moved, moved == &o), then the reference this one held given back. o is read first because it may live inside
  // what this value held (an element of a list held only here).
  void ReplaceCounted(const Value& o, Value* moved) noexcept;
  // Every byte of o's handle (type, representation and payload) into this one, as two 16-byte moves; the caller
  // settles the references.
  [[gnu::always_inline]] void CopyBits(const Value& o) noexcept {
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&o), sizeof(Value));
  }

  const Type* type_ = nullptr;
  Rep rep_ = Rep::kNone;
  uint8_t small_ = 0;      // inline text length
  bool borrowed_ = false;  // holds no reference (see Borrow)
  uint32_t len_ = 0;       // heap/borrowed text length, list window length
  union Payload {
    int64_t i;
    uint64_t u;
    double f[2];
    char sso[16];
    struct {
      StrBuf* buf;  // null for borrowed text
      const char* ptr;
    } str;
    struct {
      Object* obj;
      uint32_t off;
    } ref;
    struct {
      const void* ptr;
      Object* owner;
    } rec;
    struct {
      const Callable* fn;
      Object* owner;
    } fn;
  } u_;
};

static_assert(sizeof(Value) == 32);

// ---------------------------------------------------------------------------------------------------------------
// Containers.

// Backing store of a list: lists share it as (store, offset, length) windows.
class ListStore final : public Object {
 public:
  std::vector<Value> elems;
  std::span<Value> Children() override;
  void Clear() override;
};

// A text-keyed map (MapAny, header maps, map[string]T). Entries are kept in insertion order with a hash index, so
// lookups are O(1) and iteration can be sorted on demand.
class MapObject final : public Object {
 public:
  MapObject();
  ~MapObject() override;

  // The value under key, or null.
  const Value* Get(std::string_view key) const;
  // Get, tried first at position at (a hint kept from an earlier lookup of the same key, perhaps in another map);
  // at is left at the key's position, npos when it is not in the map.
  const Value* GetNear(std::string_view key, size_t& at) const {
    if (at < keys_.size() && SameKey(keys_[at], key)) [[likely]]
      return &values_[at];
    at = Find(key);
    return at == std::string::npos ? nullptr : &values_[at];
  }
  // Stores value under key (replacing any). Fails when the map is frozen.
  core::Status Set(std::string_view key, Value value);
  // Removes key; fails when frozen.
  core::Status Delete(std::string_view key);
  // Replaces every entry by keys[i] -> values[i] in that order (keys distinct, as many as values), reusing the
  // storage the map has: key texts, slots and index keep their capacity, so a map refilled with entries like its
  // last ones allocates nothing. Values are stored as given: borrowed ones stay uncounted, and their maker keeps
  // what they borrow alive while the map holds them. Fails when frozen.
  core::Status Refill(std::span<const std::string_view> keys, std::span<const Value> values);
  size_t Size() const { return keys_.size(); }
  // Counts the changes made through Set, Delete, Refill and Clear: a holder that remembers it knows whether the
  // entries are still those it left (the values' own contents aside).
  uint64_t Changes() const { return changes_; }
  // Keys in byte order (allocates the vector).
  std::vector<std::string_view> SortedKeys() const;
  // Entries in insertion order.
  std::string_view KeyAt(size_t i) const { return keys_[i]; }
  const Value& ValueAt(size_t i) const;

  std::span<Value> Children() override;
  void Clear() override;

 private:
  size_t Find(std::string_view key) const;  // index or npos
  // a == b without a call: a word at a time (the last one overlapping), keys under 8 bytes as two halves that
  // overlap.
  static bool SameKey(const std::string& a, std::string_view b) {
    const size_t n = b.size();
    if (a.size() != n) return false;
    const char* p = a.data();
    const char* q = b.data();
    if (n < 8) {
      if (n < 4) return n == 0 || (p[0] == q[0] && p[n / 2] == q[n / 2] && p[n - 1] == q[n - 1]);
      uint32_t x[2], y[2];
      std::memcpy(&x[0], p, 4);
      std::memcpy(&x[1], p + n - 4, 4);
      std::memcpy(&y[0], q, 4);
      std::memcpy(&y[1], q + n - 4, 4);
      return x[0] == y[0] && x[1] == y[1];
    }
    auto word = [](const char* s) {
      uint64_t w;
      std::memcpy(&w, s, 8);
      return w;
    };
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (word(p + i) != word(q + i)) return false;
    }
    return word(p + n - 8) == word(q + n - 8);
  }
  void Rehash();
  std::vector<std::string> keys_;
  std::vector<Value> values_;
  std::vector<uint32_t> index_;  // open addressing over keys_, 0 = empty, else position + 1
  uint64_t changes_ = 0;
};

inline ListStore* Value::Store() const { return rep_ == Rep::kList ? static_cast<ListStore*>(u_.ref.obj) : nullptr; }

inline std::string_view Value::AsString() const {
  switch (rep_) {
    case Rep::kSmall:
      return {u_.sso, small_};
    case Rep::kHeapStr:
    case Rep::kViewStr:
      return {u_.str.ptr, len_};
    default:
      return {};
  }
}

inline std::span<const Value> Value::Elements() const {
  if (rep_ != Rep::kList || u_.ref.obj == nullptr) return {};
  auto* s = static_cast<ListStore*>(u_.ref.obj);
  size_t size = s->elems.size();
  if (u_.ref.off >= size) return {};
  return std::span<const Value>(s->elems).subspan(u_.ref.off, std::min<size_t>(len_, size - u_.ref.off));
}

inline const Value* Value::LentElement(size_t x) const {
  if (rep_ != Rep::kList || u_.ref.obj == nullptr) return nullptr;
  const auto* s = static_cast<const ListStore*>(u_.ref.obj);
  const size_t i = size_t{u_.ref.off} + x;
  if (x >= len_ || i >= s->elems.size() || !s->Lent()) return nullptr;
  if (type_->kind() == Kind::kArray && x >= type_->Length()) return nullptr;
  return &s->elems[i];
}

inline std::span<const Value> Value::LentElements() const {
  if (rep_ != Rep::kList || u_.ref.obj == nullptr) return {};
  const auto* s = static_cast<const ListStore*>(u_.ref.obj);
  const size_t size = s->elems.size(), off = u_.ref.off;
  if (off >= size || !s->Lent()) return {};
  size_t n = std::min<size_t>(len_, size - off);
  if (type_->kind() == Kind::kArray) n = std::min<size_t>(n, type_->Length());
  return {s->elems.data() + off, n};
}

inline void Value::AssignBorrowed(const Value& o) noexcept {
  if (this != &o) BorrowFrom(o);
}

inline void Value::BorrowFrom(const Value& o) noexcept {
  if (Counted()) {
    ReplaceCounted(o, nullptr);
  } else {
    CopyBits(o);
  }
  // Texts and scalars hold no reference: their handle is copied as it is.
  if (rep_ == Rep::kHeapStr) {
    rep_ = Rep::kViewStr;
    borrowed_ = false;
    u_.str.buf = nullptr;
  } else if (rep_ > Rep::kViewStr) {
    borrowed_ = true;
  }
}

// Inline: the run's view makes one of each per text and pair of a request.
inline Value Value::BorrowString(const Type* t, std::string_view s) {
  Value v;
  v.type_ = t;
  const size_t n = s.size();
  if (n <= sizeof(v.u_.sso)) {
    // Copied as two words (or halves) that overlap, no call: the bytes past the text stay zero.
    v.rep_ = Rep::kSmall;
    v.small_ = static_cast<uint8_t>(n);
    const char* p = s.data();
    char* d = v.u_.sso;
    if (n >= 8) {
      uint64_t head, tail;
      std::memcpy(&head, p, 8);
      std::memcpy(&tail, p + n - 8, 8);
      std::memcpy(d + n - 8, &tail, 8);
      std::memcpy(d, &head, 8);
    } else if (n >= 4) {
      uint32_t head, tail;
      std::memcpy(&head, p, 4);
      std::memcpy(&tail, p + n - 4, 4);
      std::memcpy(d + n - 4, &tail, 4);
      std::memcpy(d, &head, 4);
    } else if (n > 0) {
      d[0] = p[0];
      d[n / 2] = p[n / 2];
      d[n - 1] = p[n - 1];
    }
    return v;
  }
  if (n > UINT32_MAX) return OfString(t, s);  // refused there
  v.rep_ = Rep::kViewStr;
  v.len_ = static_cast<uint32_t>(s.size());
  v.u_.str.buf = nullptr;
  v.u_.str.ptr = s.data();
  return v;
}

inline Value Value::LentWindow(const Type* listType, ListStore* store, uint32_t off, uint32_t len) {
  if (store == nullptr) return NilList(listType);
  if (static_cast<uint64_t>(off) + len > store->elems.size()) throw std::out_of_range("list window");
  Value v;
  v.type_ = listType;
  v.rep_ = Rep::kList;
  v.borrowed_ = true;
  v.u_.ref.obj = store;
  v.u_.ref.off = off;
  v.len_ = len;
  return v;
}

inline Value Value::Borrow() const {
  Value v;
  v.type_ = type_;
  v.rep_ = rep_;
  v.small_ = small_;
  v.len_ = len_;
  v.u_ = u_;
  if (rep_ == Rep::kHeapStr) {
    v.rep_ = Rep::kViewStr;
    v.u_.str.buf = nullptr;
  } else if (rep_ > Rep::kViewStr) {
    v.borrowed_ = true;
  }
  return v;
}
inline MapObject* Value::Map() const { return rep_ == Rep::kMap ? static_cast<MapObject*>(u_.ref.obj) : nullptr; }

namespace detail {
template <typename T>
class RecordHolder final : public Object {
 public:
  explicit RecordHolder(T v) : value(std::move(v)) {}
  T value;
};
}  // namespace detail

template <typename Fill>
Value Value::StringOfSize(size_t n, Fill&& fill) {
  if (n <= sizeof(Payload::sso)) {
    char small[sizeof(Payload::sso)];
    fill(small);
    return String(std::string_view(small, n));
  }
  Value v = HeapString(Type::String(), n);
  fill(v.u_.str.buf->data);
  return v;
}

template <typename T>
Value Value::MakeRecord(const Type* t, T obj) {
  auto* h = new detail::RecordHolder<T>(std::move(obj));
  Value v = Record(t, &h->value, h);
  h->Unref();  // the value holds the only reference now
  return v;
}

// ---------------------------------------------------------------------------------------------------------------
// Exact-type tests. "Exactly" means the type itself: a named type of the same kind does not qualify.

inline bool IsExactly(const Value& v, const Type* t) { return v.type() == t; }
inline bool IsExactlyInt(const Value& v) { return v.type() == Type::Int(); }
inline bool IsExactlyInt64(const Value& v) { return v.type() == Type::Int64(); }
inline bool IsExactlyBool(const Value& v) { return v.type() == Type::Bool(); }
inline bool IsExactlyString(const Value& v) { return v.type() == Type::String(); }
inline bool IsExactlyFloat64(const Value& v) { return v.type() == Type::Float64(); }
inline bool IsStringList(const Value& v) { return v.type() == Type::StringList(); }
inline bool IsBoolList(const Value& v) { return v.type() == Type::BoolList(); }
inline bool IsByteList(const Value& v) { return v.type() == Type::ListOf(Type::Uint8()); }
inline bool IsMapAny(const Value& v) { return v.type() == Type::MapAny(); }
// Kind tests (named types included).
inline bool IsText(const Value& v) { return v.kind() == Kind::kString; }
inline bool IsListOrArray(const Value& v) { return v.kind() == Kind::kList || v.kind() == Kind::kArray; }

// Deep equality of two values (same types, elements and entries); containers nested deeper than maxDepth (cycles
// included) end the comparison with an error.
core::Result<bool> DeepEqual(const Value& a, const Value& b, int maxDepth = 32);

// Truth as `if` sees it: no value, false, 0, "", empty lists/arrays/maps and nil functions are false; records true.
bool IsTrue(const Value& v);

// Breaks reference cycles: clears every container reachable from v (frozen ones included) except those that a holder
// outside the graph still references, and what they reach, so another thread that still holds part of the graph reads
// it whole. Call when the owner of a graph that rules could have made cyclic (a rule set's configuration map) is
// destroyed; a cyclic graph that is still held elsewhere at that moment is left to its holders.
void BreakCycles(const Value& v);

// ---------------------------------------------------------------------------------------------------------------
// Record registration. One builder per record type, run once (usually from a function-local static):
//
//   static const Type* t = RecordTypeBuilder("agent.Detection")
//       .Field("Match", Type::Bool(), [](const Value& s) { return Value::Bool(s.As<Detection>()->Match); })
//       .Method(&kDetectionString)
//       .Build();
class RecordTypeBuilder {
 public:
  // A record type named `name` ("*agent.WAFMsgIn", "agent.Detection").
  explicit RecordTypeBuilder(std::string name);
  // Adds members to an existing named type (MapAny's methods, a named list's methods). Must run before any
  // template can see the type.
  explicit RecordTypeBuilder(const Type* existing);
  RecordTypeBuilder& Field(std::string_view name, const Type* type, Value (*get)(const Value& self));
  // An embedded record whose members are promoted; `get` yields it as a record value of type `type`.
  RecordTypeBuilder& Embedded(std::string_view name, const Type* type, Value (*get)(const Value& self));
  // A method (the Callable's name is the member name; it must outlive the type).
  RecordTypeBuilder& Method(const Callable* fn);
  // A field of the type (its own or promoted from a record it embeds) whose value each record object of it keeps at
  // offset bytes from its start once made: a Value that, while it holds one, is what the field's getter gives, taken
  // as it is (the getter fills it; whatever changes the field empties it). A read of the field takes it from there
  // without the getter.
  RecordTypeBuilder& Kept(std::string_view name, size_t offset);
  RecordTypeBuilder& Text(Type::TextFn fn);
  const Type* Build();

 private:
  Type* type_;
};

}  // namespace vorsel::tmpl
