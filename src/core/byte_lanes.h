// A word's bytes tested all at once, as lanes: which lanes hold zero (or a
// given byte), flagged in each lane's top bit.
#pragma once

#include <cstdint>

namespace vorsel::core {

// The lanes of w that hold zero, flagged in their top bit. A borrow can flag a
// lane above a zero one, never one below it: whether any lane is flagged, and
// the lowest flag, are exact.
template <typename W>
constexpr W ZeroLanes(W w) {
  constexpr W kOnes = static_cast<W>(0x0101010101010101ULL);
  constexpr W kTops = static_cast<W>(0x8080808080808080ULL);
  return (w - kOnes) & ~w & kTops;
}

// The lanes of w that hold b, flagged as ZeroLanes flags them.
template <typename W>
constexpr W LanesOf(W w, unsigned char b) {
  return ZeroLanes<W>(w ^ (static_cast<W>(0x0101010101010101ULL) * b));
}

}  // namespace vorsel::core
