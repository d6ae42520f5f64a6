// Test helpers for binary results: hexadecimal text of bytes (plain, for digests and keys, or spaced, for wire
// formats), and bytes from a spec that mixes hex pairs and quoted text.
//
// Thread safety: pure function.
#pragma once

#include <cstddef>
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

// "d1 00 c8": the bytes as space-separated lower-case hex pairs.
inline std::string SpacedHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Bytes from a mix of hex pairs and quoted text: "81 a6 'Method' a3 'GET'".
inline std::string Bytes(std::string_view spec) {
  std::string out;
  for (size_t i = 0; i < spec.size();) {
    char c = spec[i];
    if (c == '\'') {
      size_t j = spec.find('\'', i + 1);
      out.append(spec.substr(i + 1, j - i - 1));
      i = j + 1;
    } else if (c == ' ') {
      ++i;
    } else {
      out.push_back(static_cast<char>(std::stoi(std::string(spec.substr(i, 2)), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

}  // namespace vorsel::testutil
