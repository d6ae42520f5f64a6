// Byte-string helpers of the injection detectors: span of a byte set, span of its complement, and ASCII
// case-insensitive comparison. All functions are pure and thread-safe; they look at bytes only (no UTF-8).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorsel::injection {

// A set of byte values, usable at compile time: ByteSet set(" \t\n").
class ByteSet {
 public:
  constexpr ByteSet() = default;
  constexpr explicit ByteSet(std::string_view bytes) {
    for (char c : bytes) Add(static_cast<unsigned char>(c));
  }
  constexpr void Add(unsigned char c) { in_[c] = true; }
  constexpr bool Contains(unsigned char c) const { return in_[c]; }
  constexpr bool Contains(char c) const { return Contains(static_cast<unsigned char>(c)); }

 private:
  std::array<bool, 256> in_{};  // one load a test, for the scans that test every byte of a text
};

// Number of leading bytes of src that are in accept.
constexpr std::size_t Strspn(std::string_view src, const ByteSet& accept) {
  std::size_t i = 0;
  while (i < src.size() && accept.Contains(src[i])) ++i;
  return i;
}
constexpr std::size_t Strspn(std::string_view src, std::string_view accept) { return Strspn(src, ByteSet(accept)); }

// Number of leading bytes of src that are not in reject.
constexpr std::size_t Strcspn(std::string_view src, const ByteSet& reject) {
  std::size_t i = 0;
  while (i < src.size() && !reject.Contains(src[i])) ++i;
  return i;
}
constexpr std::size_t Strcspn(std::string_view src, std::string_view reject) { return Strcspn(src, ByteSet(reject)); }

// True when both have the same length and each byte pair is equal or the same ASCII letter in either case.
// Case is folded by setting bit 0x20 on both bytes; the pair matches only when the result is in 'a'..'z', so
// '[' and '{', or '@' and '`', never match each other.
constexpr bool Strcasematch(std::string_view s1, std::string_view s2) {
  if (s1.size() != s2.size()) return false;
  for (std::size_t i = 0; i < s1.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(s1[i]);
    unsigned char b = static_cast<unsigned char>(s2[i]);
    if (a == b) continue;
    unsigned char la = a | 0x20, lb = b | 0x20;
    if (la != lb || la < 'a' || la > 'z') return false;
  }
  return true;
}

// True when s1 is at least as long as s2 and its first s2.size() bytes Strcasematch s2.
constexpr bool HasPrefixCase(std::string_view s1, std::string_view s2) {
  return s1.size() >= s2.size() && Strcasematch(s1.substr(0, s2.size()), s2);
}

}  // namespace vorsel::injection
