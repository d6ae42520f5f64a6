// Hexadecimal digits: the digit tables every encoder writes from and the one
// digit decoder every parser reads with.
//
// Thread safety: constants and pure functions.
#pragma once

#include <array>
#include <cstdint>

namespace vorsel::core {

inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";

// The value of every byte as a hexadecimal digit (either case), or kNotHex.
inline constexpr uint8_t kNotHex = 0xff;
inline constexpr std::array<uint8_t, 256> kHexValue = [] {
  std::array<uint8_t, 256> t{};
  t.fill(kNotHex);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<uint8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<uint8_t>(c - 'A' + 10);
  return t;
}();

// 0..15 for a hexadecimal digit, -1 for any other byte.
constexpr int HexDigitValue(char c) {
  uint8_t v = kHexValue[static_cast<unsigned char>(c)];
  return v == kNotHex ? -1 : v;
}

constexpr bool IsHexDigit(char c) { return kHexValue[static_cast<unsigned char>(c)] != kNotHex; }

}  // namespace vorsel::core
