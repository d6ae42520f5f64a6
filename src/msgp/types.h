// Value types of the MessagePack layer: the wire type classes, the instant
// (Time) written as extension type 5, and Number, which holds an integer or a
// float in the form it was read and remembers which.
//
// Thread safety: plain values; copy freely.
#pragma once

#include <bit>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace vorsel::msgp {

// The wire type of an item, by its lead byte.
enum class Type : uint8_t { kInvalid, kStr, kBin, kMap, kArray, kFloat64, kFloat32, kBool, kInt, kUint, kNil, kExt };

// The class of the item that begins with lead. Positive fixints count as kInt
// (they are valid for signed and unsigned fields alike; see the readers).
Type TypeOf(uint8_t lead);

// "str", "bin", "map", "array", "float64", "float32", "bool", "int", "uint",
// "nil", "ext" (and "invalid" for 0xc1).
std::string_view TypeName(Type t);

// The extension type under which instants travel.
inline constexpr int8_t kTimeExtension = 5;

// An instant: seconds since the Unix epoch and nanoseconds within that second
// (0..999999999). The default value is the zero instant, the start of year 1,
// which is written with the seconds -62135596800.
struct Time {
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  int64_t Sec = kZeroUnixSeconds;
  int32_t Nsec = 0;

  // Normalises nsec into 0..999999999, carrying whole seconds into sec.
  static Time Unix(int64_t sec, int64_t nsec);
  bool IsZero() const { return Sec == kZeroUnixSeconds && Nsec == 0; }
  // Conversions from and to the system clock (whose range, about 1678..2262,
  // excludes the zero instant: ToSystem saturates at the range's ends).
  static Time FromSystem(std::chrono::system_clock::time_point t);
  std::chrono::system_clock::time_point ToSystem() const;
  friend bool operator==(const Time&, const Time&) = default;
};

// How a reader treats the 4-byte nanoseconds of an instant.
enum class NanosRule : uint8_t {
  kUnsigned,  // read as unsigned 32-bit; 10^9 and above carry into the seconds
  kSigned,    // read as signed 32-bit; values outside 0..999999999 carry (negative ones borrow)
};

// A number of any kind. Reading fills it with the kind of form found; a signed
// zero is remembered as kZero, which writes as the single byte 00.
class Number {
 public:
  enum class Kind : uint8_t { kZero, kInt, kUint, kFloat32, kFloat64 };

  Number() = default;
  static Number Int(int64_t v) { return v == 0 ? Number() : Number(Kind::kInt, static_cast<uint64_t>(v)); }
  static Number Uint(uint64_t v) { return Number(Kind::kUint, v); }
  static Number Float32(float v) { return Number(Kind::kFloat32, std::bit_cast<uint32_t>(v)); }
  static Number Float64(double v) { return Number(Kind::kFloat64, std::bit_cast<uint64_t>(v)); }

  Kind GetKind() const { return kind_; }
  uint64_t Bits() const { return bits_; }
  int64_t IntValue() const { return static_cast<int64_t>(bits_); }
  uint64_t UintValue() const { return bits_; }
  float Float32Value() const { return std::bit_cast<float>(static_cast<uint32_t>(bits_)); }
  double Float64Value() const { return std::bit_cast<double>(bits_); }

  // The number as a signed 64-bit integer: signed kinds give their value,
  // unsigned ones the signed value of the same 64 bits (2^64-1 gives -1), and
  // floats are truncated toward zero and saturated to the int64 range (NaN 0).
  int64_t ToInt64() const;
  // The number for a 32-bit field: integers give their low 32 bits read as
  // signed (2^32+200 gives 200); floats are truncated and saturated to the
  // int32 range (NaN 0).
  int32_t ToInt32() const;

  friend bool operator==(const Number&, const Number&) = default;

 private:
  Number(Kind k, uint64_t bits) : kind_(k), bits_(bits) {}
  Kind kind_ = Kind::kZero;
  uint64_t bits_ = 0;
};

}  // namespace vorsel::msgp
