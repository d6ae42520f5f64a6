#include "core/percent.h"

#include "core/hex.h"

namespace vorsel::core {

size_t PercentDecode(std::string_view in, char* out, bool plusAsSpace, size_t* badAt) {
  const size_t n = in.size();
  if (badAt) *badAt = std::string_view::npos;
  size_t j = 0;
  for (size_t i = 0; i < n; ++i, ++j) {
    const char c = in[i];
    if (c == '%') {
      if (i + 2 < n) {
        const uint8_t hi = kHexValue[static_cast<unsigned char>(in[i + 1])];
        const uint8_t lo = kHexValue[static_cast<unsigned char>(in[i + 2])];
        if (hi != kNotHex && lo != kNotHex) {
          out[j] = static_cast<char>(hi << 4 | lo);
          i += 2;
          continue;
        }
      }
      if (badAt && *badAt == std::string_view::npos) *badAt = i;
      out[j] = '%';
    } else if (c == '+' && plusAsSpace) {
      out[j] = ' ';
    } else {
      out[j] = c;
    }
  }
  return j;
}

std::string PercentDecoded(std::string_view in, bool plusAsSpace) {
  std::string out(in.size(), '\0');
  out.resize(PercentDecode(in, out.data(), plusAsSpace));
  return out;
}

}  // namespace vorsel::core
