// Where one byte is in a text, and whether it is there at all. Texts of up to 16 bytes are tested a word at a time in
// line (two words that overlap, no call); longer ones go to memchr.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/byte_lanes.h"

namespace vorsel::ac {

namespace detail {

// The lanes that hold b in the two words of W at the ends of [p, p + n): head (bytes [0, w)) and tail (bytes
// [n - w, n)), flagged as core::ZeroLanes flags them.
template <typename W>
struct EndLanes {
  W head, tail;
  EndLanes(const unsigned char* p, size_t n, unsigned char b) {
    std::memcpy(&head, p, sizeof(W));
    std::memcpy(&tail, p + n - sizeof(W), sizeof(W));
    head = core::LanesOf<W>(head, b);
    tail = core::LanesOf<W>(tail, b);
  }
};

// The first lane of the two end words that holds b, or n.
template <typename W>
inline size_t FirstLane(const unsigned char* p, size_t n, unsigned char b) {
  const EndLanes<W> z(p, n, b);
  if (z.head != 0) return static_cast<size_t>(std::countr_zero(z.head)) / 8;
  if (z.tail != 0) return n - sizeof(W) + static_cast<size_t>(std::countr_zero(z.tail)) / 8;
  return n;
}

// Whether either end word holds b.
template <typename W>
inline bool EitherLane(const unsigned char* p, size_t n, unsigned char b) {
  const EndLanes<W> z(p, n, b);
  return (z.head | z.tail) != 0;
}

}  // namespace detail

// Whether b occurs in [p, p + n).
inline bool HasByte(const unsigned char* p, size_t n, unsigned char b) {
  if (n >= 8 && n <= 16) return detail::EitherLane<uint64_t>(p, n, b);
  if (n >= 4 && n < 8) return detail::EitherLane<uint32_t>(p, n, b);
  if (n < 4) return (n > 0 && p[0] == b) || (n > 1 && p[1] == b) || (n > 2 && p[2] == b);
  return std::memchr(p, b, n) != nullptr;
}

// The position of the first b in [p, p + n), or n when there is none.
inline size_t FindByte(const unsigned char* p, size_t n, unsigned char b) {
  if (std::endian::native == std::endian::little && n <= 16) {
    if (n >= 8) return detail::FirstLane<uint64_t>(p, n, b);
    if (n >= 4) return detail::FirstLane<uint32_t>(p, n, b);
    for (size_t i = 0; i < n; ++i) {
      if (p[i] == b) return i;
    }
    return n;
  }
  const void* at = n == 0 ? nullptr : std::memchr(p, b, n);
  return at == nullptr ? n : static_cast<size_t>(static_cast<const unsigned char*>(at) - p);
}

}  // namespace vorsel::ac
