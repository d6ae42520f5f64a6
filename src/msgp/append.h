// Append writer: functions that append one MessagePack item to a byte buffer
// (a std::string used as bytes) in an exact form.
//
// Two dialects share these functions:
//  - the system's own records: texts in their smallest str form (fixstr, str8,
//    str16, str32), signed integers in their smallest signed form (200 is
//    D1 00 C8, never CC C8), unsigned integers in their smallest unsigned form,
//    floats as float64, instants as extension type 5;
//  - the general codec of RPC version 0 (the *Rpc0 functions): texts as fixstr,
//    str16 or str32 (never str8), non-negative integers in their smallest
//    unsigned form (200 is CC C8) and negative ones in their smallest signed form.
// Every multi-byte length, count and number is big-endian.
//
// Thread safety: stateless functions; the buffer belongs to the caller.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "msgp/types.h"

namespace vorsel::msgp {

namespace detail {
inline void Put8(std::string& b, uint8_t v) { b.push_back(static_cast<char>(v)); }
inline void Put16(std::string& b, uint8_t lead, uint16_t v) {
  char c[3] = {static_cast<char>(lead), static_cast<char>(v >> 8), static_cast<char>(v)};
  b.append(c, 3);
}
inline void Put32(std::string& b, uint8_t lead, uint32_t v) {
  char c[5] = {static_cast<char>(lead), static_cast<char>(v >> 24), static_cast<char>(v >> 16),
               static_cast<char>(v >> 8), static_cast<char>(v)};
  b.append(c, 5);
}
inline void Put64(std::string& b, uint8_t lead, uint64_t v) {
  char c[9];
  c[0] = static_cast<char>(lead);
  for (int i = 0; i < 8; ++i) c[1 + i] = static_cast<char>(v >> (56 - 8 * i));
  b.append(c, 9);
}
}  // namespace detail

// Makes room for n more bytes the way MarshalMsg does: when the spare capacity
// is below n, the buffer is moved to storage of capacity exactly n (empty
// buffer) or the larger of twice the old capacity and the old length plus n.
void Require(std::string& b, size_t n);

inline void AppendNil(std::string& b) { detail::Put8(b, 0xc0); }
inline void AppendBool(std::string& b, bool v) { detail::Put8(b, v ? 0xc3 : 0xc2); }

// fixmap up to 15, map16 up to 65535, map32 above.
inline void AppendMapHeader(std::string& b, uint32_t n) {
  if (n <= 15) {
    detail::Put8(b, 0x80 | n);
  } else if (n <= 0xffff) {
    detail::Put16(b, 0xde, static_cast<uint16_t>(n));
  } else {
    detail::Put32(b, 0xdf, n);
  }
}

// fixarray up to 15, array16 up to 65535, array32 above.
inline void AppendArrayHeader(std::string& b, uint32_t n) {
  if (n <= 15) {
    detail::Put8(b, 0x90 | n);
  } else if (n <= 0xffff) {
    detail::Put16(b, 0xdc, static_cast<uint16_t>(n));
  } else {
    detail::Put32(b, 0xdd, n);
  }
}

// The smallest str form (fixstr, str8, str16, str32), then the bytes as they
// are (not checked as UTF-8). A text longer than 2^32-1 bytes cannot be
// written; callers never hold one.
inline void AppendString(std::string& b, std::string_view s) {
  size_t n = s.size();
  if (n <= 31) {
    detail::Put8(b, 0xa0 | static_cast<uint8_t>(n));
  } else if (n <= 0xff) {
    char c[2] = {static_cast<char>(0xd9), static_cast<char>(n)};
    b.append(c, 2);
  } else if (n <= 0xffff) {
    detail::Put16(b, 0xda, static_cast<uint16_t>(n));
  } else {
    detail::Put32(b, 0xdb, static_cast<uint32_t>(n));
  }
  b.append(s);
}

// The string forms of the RPC version 0 codec: fixstr, str16, str32 (no str8).
inline void AppendStringRpc0(std::string& b, std::string_view s) {
  size_t n = s.size();
  if (n <= 31) {
    detail::Put8(b, 0xa0 | static_cast<uint8_t>(n));
  } else if (n <= 0xffff) {
    detail::Put16(b, 0xda, static_cast<uint16_t>(n));
  } else {
    detail::Put32(b, 0xdb, static_cast<uint32_t>(n));
  }
  b.append(s);
}

// bin8, bin16 or bin32, then the bytes.
inline void AppendBytes(std::string& b, std::string_view s) {
  size_t n = s.size();
  if (n <= 0xff) {
    char c[2] = {static_cast<char>(0xc4), static_cast<char>(n)};
    b.append(c, 2);
  } else if (n <= 0xffff) {
    detail::Put16(b, 0xc5, static_cast<uint16_t>(n));
  } else {
    detail::Put32(b, 0xc6, static_cast<uint32_t>(n));
  }
  b.append(s);
}

// The smallest signed form: 0..127 positive fixint, 128..32767 int16,
// ..2^31-1 int32, above int64; -1..-32 negative fixint, -33..-128 int8,
// -129..-32768 int16, ..-2^31 int32, below int64. Never an unsigned form.
inline void AppendInt(std::string& b, int64_t v) {
  if (v >= 0) {
    if (v <= 127) {
      detail::Put8(b, static_cast<uint8_t>(v));
    } else if (v <= 32767) {
      detail::Put16(b, 0xd1, static_cast<uint16_t>(v));
    } else if (v <= 2147483647) {
      detail::Put32(b, 0xd2, static_cast<uint32_t>(v));
    } else {
      detail::Put64(b, 0xd3, static_cast<uint64_t>(v));
    }
  } else {
    if (v >= -32) {
      detail::Put8(b, static_cast<uint8_t>(v));
    } else if (v >= -128) {
      char c[2] = {static_cast<char>(0xd0), static_cast<char>(v)};
      b.append(c, 2);
    } else if (v >= -32768) {
      detail::Put16(b, 0xd1, static_cast<uint16_t>(v));
    } else if (v >= -2147483648LL) {
      detail::Put32(b, 0xd2, static_cast<uint32_t>(v));
    } else {
      detail::Put64(b, 0xd3, static_cast<uint64_t>(v));
    }
  }
}

// The smallest unsigned form: positive fixint, uint8, uint16, uint32, uint64.
inline void AppendUint(std::string& b, uint64_t v) {
  if (v <= 127) {
    detail::Put8(b, static_cast<uint8_t>(v));
  } else if (v <= 0xff) {
    char c[2] = {static_cast<char>(0xcc), static_cast<char>(v)};
    b.append(c, 2);
  } else if (v <= 0xffff) {
    detail::Put16(b, 0xcd, static_cast<uint16_t>(v));
  } else if (v <= 0xffffffffULL) {
    detail::Put32(b, 0xce, static_cast<uint32_t>(v));
  } else {
    detail::Put64(b, 0xcf, v);
  }
}

// The integer form of the RPC version 0 codec: a non-negative value in its
// smallest unsigned form, a negative one in its smallest signed form.
inline void AppendIntRpc0(std::string& b, int64_t v) {
  if (v >= 0) {
    AppendUint(b, static_cast<uint64_t>(v));
  } else {
    AppendInt(b, v);
  }
}

inline void AppendFloat64(std::string& b, double v) { detail::Put64(b, 0xcb, std::bit_cast<uint64_t>(v)); }
inline void AppendFloat32(std::string& b, float v) { detail::Put32(b, 0xca, std::bit_cast<uint32_t>(v)); }

// An extension item in its smallest form (fixext 1/2/4/8/16, ext8/16/32).
void AppendExt(std::string& b, int8_t type, std::string_view data);

// C7 0C 05, the seconds as 8 bytes two's complement, the nanoseconds as 4 bytes.
inline void AppendTime(std::string& b, const Time& t) {
  char c[15];
  c[0] = static_cast<char>(0xc7);
  c[1] = 0x0c;
  c[2] = kTimeExtension;
  uint64_t s = static_cast<uint64_t>(t.Sec);
  for (int i = 0; i < 8; ++i) c[3 + i] = static_cast<char>(s >> (56 - 8 * i));
  uint32_t n = static_cast<uint32_t>(t.Nsec);
  for (int i = 0; i < 4; ++i) c[11 + i] = static_cast<char>(n >> (24 - 8 * i));
  b.append(c, 15);
}

// A number in the form of its kind: signed smallest signed, unsigned smallest
// unsigned, float32, float64; kZero as 00.
void AppendNumber(std::string& b, const Number& n);

// Size estimates used by Msgsize (upper bounds of the forms above).
inline constexpr size_t kStringPrefixSize = 5;  // + length
inline constexpr size_t kInt32Size = 5;
inline constexpr size_t kInt64Size = 9;
inline constexpr size_t kUint64Size = 9;
inline constexpr size_t kFloat64Size = 9;
inline constexpr size_t kFloat32Size = 5;
inline constexpr size_t kTimeSize = 15;
inline constexpr size_t kMapHeaderSize = 5;
inline constexpr size_t kArrayHeaderSize = 5;
inline constexpr size_t kNilSize = 1;
inline constexpr size_t kBoolSize = 1;
inline constexpr size_t kBytesPrefixSize = 5;  // + length
inline constexpr size_t kExtPrefixSize = 6;    // + length
inline size_t NumberSize(const Number& n) {
  switch (n.GetKind()) {
    case Number::Kind::kZero:
      return 1;
    case Number::Kind::kFloat32:
      return kFloat32Size;
    default:
      return 9;
  }
}

}  // namespace vorsel::msgp
