/*
 * Sorts MessagePack lead bytes into type classes and converts the layer's value types to plain C++
 * ones. Time::Unix is where seconds and nanoseconds are normalised, and FromSystem relies on it
 * for instants before the epoch. Number's two conversions choose by the stored kind: integers
 * reinterpret their bits, while floats go through SaturatingTrunc. Out-of-range floats and
 * instants end at a limit, whereas integers wrap.
 */
#include "msgp/types.h"

#include <cmath>
#include <limits>

namespace vorsel::msgp {

// The range tests depend on their order, as each checks only an upper bound: 0x93 fails the first
// two and is an array. The switch then sees only 0xc0..0xdf.
Type TypeOf(uint8_t b) {
  if (b <= 0x7f) return Type::kInt;
  if (b <= 0x8f) return Type::kMap;
  if (b <= 0x9f) return Type::kArray;
  if (b <= 0xbf) return Type::kStr;
  if (b >= 0xe0) return Type::kInt;
  switch (b) {
    case 0xc0:
      return Type::kNil;
    case 0xc2:
    case 0xc3:
      return Type::kBool;
    case 0xc4:
    case 0xc5:
    case 0xc6:
      return Type::kBin;
    case 0xc7:
    case 0xc8:
    case 0xc9:
    case 0xd4:
    case 0xd5:
    case 0xd6:
    case 0xd7:
    case 0xd8:
      return Type::kExt;
    case 0xca:
      return Type::kFloat32;
    case 0xcb:
      return Type::kFloat64;
    case 0xcc:
    case 0xcd:
    case 0xce:
    case 0xcf:
      return Type::kUint;
    case 0xd0:
    case 0xd1:
    case 0xd2:
    case 0xd3:
      return Type::kInt;
    case 0xd9:
    case 0xda:
    case 0xdb:
      return Type::kStr;
    case 0xdc:
    case 0xdd:
      return Type::kArray;
    case 0xde:
    case 0xdf:
      return Type::kMap;
    default:
      return Type::kInvalid;  // 0xc1
  }
}

std::string_view TypeName(Type t) {
  switch (t) {
    case Type::kStr:
      return "str";
    case Type::kBin:
      return "bin";
    case Type::kMap:
      return "map";
    case Type::kArray:
      return "array";
    case Type::kFloat64:
      return "float64";
    case Type::kFloat32:
      return "float32";
    case Type::kBool:
      return "bool";
    case Type::kInt:
      return "int";
    case Type::kUint:
      return "uint";
    case Type::kNil:
      return "nil";
    case Type::kExt:
      return "ext";
    case Type::kInvalid:
      break;
  }
  return "invalid";
}

Time Time::Unix(int64_t sec, int64_t nsec) {
  constexpr int64_t kBillion = 1000000000;
  if (nsec < 0 || nsec >= kBillion) {
    // Division truncates toward zero, so a negative nsec can leave a negative remainder, which
    // borrows one second: -1 gives carry 0, then nsec 999999999 and carry -1.
    int64_t carry = nsec / kBillion;
    nsec -= carry * kBillion;
    if (nsec < 0) {
      nsec += kBillion;
      --carry;
    }
    // Wraps like two's-complement arithmetic instead of overflowing.
    sec = static_cast<int64_t>(static_cast<uint64_t>(sec) + static_cast<uint64_t>(carry));
  }
  Time t;
  t.Sec = sec;
  t.Nsec = static_cast<int32_t>(nsec);
  return t;
}

Time Time::FromSystem(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Before the epoch the remainder is negative or zero, and Unix borrows for it: -1 ns becomes Sec
  // -1, Nsec 999999999.
  int64_t sec = ns / 1000000000;
  return Unix(sec, ns - sec * 1000000000);
}

std::chrono::system_clock::time_point Time::ToSystem() const {
  using std::chrono::nanoseconds;
  // One second below the quotient, 9223372035, so that Sec * 1000000000 + Nsec cannot overflow for
  // a normalised Nsec.
  constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  using TP = std::chrono::system_clock::time_point;
  if (Sec > kMaxSec) return TP(std::chrono::duration_cast<TP::duration>(nanoseconds::max()));
  if (Sec < -kMaxSec) return TP(std::chrono::duration_cast<TP::duration>(nanoseconds::min()));
  return TP(std::chrono::duration_cast<TP::duration>(nanoseconds(Sec * 1000000000 + Nsec)));
}

namespace {

template <typename I>
I SaturatingTrunc(double d) {
  // NaN compares false with both bounds and would otherwise reach the cast, which is undefined for
  // it.
  if (std::isnan(d)) return 0;
  // The bounds as doubles: min is exact, max+1 is exact (a power of two).
  constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
  // Negating min gives 2^63 or 2^31 exactly; int64 max itself has no exact double.
  constexpr double hiExclusive = -lo;
  if (d <= lo) return std::numeric_limits<I>::min();
  if (d >= hiExclusive) return std::numeric_limits<I>::max();
  return static_cast<I>(d);
}

}  // namespace

int64_t Number::ToInt64() const {
  switch (kind_) {
    case Kind::kZero:
      return 0;
    case Kind::kInt:
    case Kind::kUint:
      return static_cast<int64_t>(bits_);
    case Kind::kFloat32:
      return SaturatingTrunc<int64_t>(static_cast<double>(Float32Value()));
    case Kind::kFloat64:
      return SaturatingTrunc<int64_t>(Float64Value());
  }
  return 0;
}

int32_t Number::ToInt32() const {
  switch (kind_) {
    case Kind::kZero:
      return 0;
    case Kind::kInt:
    case Kind::kUint:
      // Integers wrap here where floats saturate: 2^31 gives -2147483648, but 2^31 as a float
      // gives 2147483647.
      return static_cast<int32_t>(static_cast<uint32_t>(bits_));
    case Kind::kFloat32:
      return SaturatingTrunc<int32_t>(static_cast<double>(Float32Value()));
    case Kind::kFloat64:
      return SaturatingTrunc<int32_t>(Float64Value());
  }
  return 0;
}

}  // namespace vorsel::msgp
