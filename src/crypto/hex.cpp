/*
 * Decodes hexadecimal text pair by pair, testing for an even length first so that the loop can
 * read hex[i + 1] without a bounds check.
 */
#include "crypto/hex.h"

#include "core/hex.h"

namespace vorsel::crypto {

std::optional<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = core::HexDigitValue(hex[i]);
    int lo = core::HexDigitValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

}  // namespace vorsel::crypto
