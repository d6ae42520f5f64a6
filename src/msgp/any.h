// Any: a MessagePack value of any type, for maps of arbitrary values (the rule
// set's configuration map, for one).
//
// An Any holds one of: nil, bool, int64 (signed forms), uint64 (unsigned
// forms), float32, float64, text (str forms), bytes (Bin, bin forms), a list
// (AnyArray), a map with text keys (AnyMap), an instant (Time, extension type 5
// with 12 data bytes) or any other extension (Ext: its type and raw data).
//
// Reading (ReadAny) accepts every well-formed value; map keys must be str or
// bin items (else the type error naming "str" as wanted); nesting deeper than
// kMaxAnyDepth fails with the kTooDeep error instead of exhausting the stack;
// a repeated map key keeps its last value. Writing (AppendAny) uses the forms
// of append.h: int64 in its smallest signed form, uint64 in its smallest
// unsigned form, bytes as bin8/16/32, maps in key order. AnySize is an upper
// bound of the written size.
//
// Thread safety: plain values; concurrent reads of one Any are safe.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "msgp/error.h"
#include "msgp/reader.h"
#include "msgp/types.h"

namespace vorsel::msgp {

class Any;
using AnyArray = std::vector<Any>;
using AnyMap = std::map<std::string, Any, std::less<>>;

// Raw bytes (the bin forms), kept apart from text.
struct Bin {
  std::string data;
  friend bool operator==(const Bin&, const Bin&) = default;
};

// An extension value other than the instant.
struct Ext {
  int8_t type = 0;
  std::string data;
  friend bool operator==(const Ext&, const Ext&) = default;
};

inline constexpr int kMaxAnyDepth = 256;

class Any {
 public:
  using Value = std::variant<std::monostate, bool, int64_t, uint64_t, float, double, std::string, Bin, AnyArray, AnyMap,
                             Ext, Time>;

  Any() = default;
  Any(std::nullptr_t) {}
  Any(bool b) : v_(b) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, char>) Any(T i) : v_(static_cast<int64_t>(i)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Any(T u) : v_(static_cast<uint64_t>(u)) {}
  Any(float f) : v_(f) {}
  Any(double d) : v_(d) {}
  Any(std::string s) : v_(std::move(s)) {}
  Any(std::string_view s) : v_(std::string(s)) {}
  Any(const char* s) : v_(std::string(s)) {}
  Any(Bin b) : v_(std::move(b)) {}
  Any(AnyArray a) : v_(std::move(a)) {}
  Any(AnyMap m) : v_(std::move(m)) {}
  Any(Ext e) : v_(std::move(e)) {}
  Any(Time t) : v_(t) {}

  bool IsNil() const { return std::holds_alternative<std::monostate>(v_); }
  template <typename T>
  bool Is() const {
    return std::holds_alternative<T>(v_);
  }
  // A pointer to the held value when it is a T, else null.
  template <typename T>
  const T* Get() const {
    return std::get_if<T>(&v_);
  }
  template <typename T>
  T* Get() {
    return std::get_if<T>(&v_);
  }
  const Value& value() const { return v_; }
  Value& value() { return v_; }

  friend bool operator==(const Any& a, const Any& b) { return a.v_ == b.v_; }

 private:
  Value v_;
};

// Reads one value of any type into out. nanos: how an instant's nanoseconds are read.
Status ReadAny(Reader& r, Any& out, NanosRule nanos = NanosRule::kUnsigned);
// Reads a map of text to any type into out (emptied first).
Status ReadAnyMap(Reader& r, AnyMap& out, NanosRule nanos = NanosRule::kUnsigned);

void AppendAny(std::string& b, const Any& v);
void AppendAnyMap(std::string& b, const AnyMap& m);

// Upper bounds of the written sizes.
size_t AnySize(const Any& v);
size_t AnyMapSize(const AnyMap& m);

}  // namespace vorsel::msgp
