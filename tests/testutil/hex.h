// Test helper: the lower-case hexadecimal text of bytes, for comparing binary results with expected digests and keys.
//
// Thread safety: pure function.
#pragma once

#include <string>
#include <string_view>

namespace vorsel::testutil {

inline std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace vorsel::testutil
