#include "core/percent.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "core/byte_lanes.h"
#include "core/hex.h"

namespace vorsel::core {

namespace {

constexpr uint64_t kLowBits = 0x0101010101010101ULL;

// The high bit of the first byte of w equal to c's byte is the lowest one set
// (a borrow only ever marks bytes above a byte that matched).
static_assert(std::endian::native == std::endian::little);
uint64_t Matching(uint64_t w, uint64_t pattern) { return ZeroLanes(w ^ pattern); }

// The offset of the first '%' (or '+' with plus) in in at or after i, or in's size.
size_t NextSpecial(std::string_view in, size_t i, bool plus) {
  const size_t n = in.size();
  constexpr uint64_t kPercent = kLowBits * '%';
  constexpr uint64_t kPlus = kLowBits * '+';
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, in.data() + i, 8);
    const uint64_t m = Matching(w, kPercent) | (plus ? Matching(w, kPlus) : 0);
    if (m != 0) return i + static_cast<size_t>(__builtin_ctzll(m)) / 8;
  }
  for (; i < n; i++) {
    if (in[i] == '%' || (plus && in[i] == '+')) return i;
  }
  return n;
}

}  // namespace

size_t PercentDecode(std::string_view in, char* out, bool plusAsSpace, size_t* badAt) {
  const size_t n = in.size();
  if (badAt) *badAt = std::string_view::npos;
  size_t i = 0, j = 0;
  for (;;) {
    // The plain run up to the next escape goes over as it is (eight bytes a
    // step to find its end; nothing to move while decoding in place before
    // the first escape).
    const size_t run = NextSpecial(in, i, plusAsSpace) - i;
    if (run != 0 && out + j != in.data() + i) std::memmove(out + j, in.data() + i, run);
    i += run;
    j += run;
    if (i >= n) return j;
    if (in[i] == '+') {
      out[j++] = ' ';
      i++;
      continue;
    }
    if (i + 2 < n) {
      const uint8_t hi = kHexValue[static_cast<unsigned char>(in[i + 1])];
      const uint8_t lo = kHexValue[static_cast<unsigned char>(in[i + 2])];
      if (hi != kNotHex && lo != kNotHex) {
        out[j++] = static_cast<char>(hi << 4 | lo);
        i += 3;
        continue;
      }
    }
    if (badAt && *badAt == std::string_view::npos) *badAt = i;
    out[j++] = '%';
    i++;
  }
}

std::string PercentDecoded(std::string_view in, bool plusAsSpace) {
  std::string out(in.size(), '\0');
  out.resize(PercentDecode(in, out.data(), plusAsSpace));
  return out;
}

}  // namespace vorsel::core
