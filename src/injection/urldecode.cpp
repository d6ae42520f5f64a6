#include "injection/urldecode.h"

#include <array>
#include <cstdint>

namespace vorsel::injection {
namespace {

// Digit value of a hexadecimal digit, 256 for every other byte.
constexpr std::array<std::uint16_t, 256> kHexValue = [] {
  std::array<std::uint16_t, 256> t{};
  t.fill(256);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::uint16_t>(c - '0');
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<std::uint16_t>(c - 'A' + 10);
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::uint16_t>(c - 'a' + 10);
  return t;
}();

}  // namespace

std::pair<std::span<char>, bool> Urldecode(std::span<char> s) {
  const std::size_t n = s.size();
  bool ok = true;
  std::size_t j = 0;
  for (std::size_t i = 0; i < n; ++i, ++j) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 < n) {
        unsigned v =
            16u * kHexValue[static_cast<unsigned char>(s[i + 1])] + kHexValue[static_cast<unsigned char>(s[i + 2])];
        if (v <= 255) {
          s[j] = static_cast<char>(v);
          i += 2;
          continue;
        }
      }
      s[j] = '%';
      ok = false;
    } else if (c == '+') {
      s[j] = ' ';
    } else {
      s[j] = c;
    }
  }
  return {s.first(j), ok};
}

std::pair<std::string, bool> UrldecodeString(std::string_view orig) {
  std::string buf(orig);
  auto [decoded, ok] = Urldecode(std::span<char>(buf.data(), buf.size()));
  buf.resize(decoded.size());
  return {std::move(buf), ok};
}

}  // namespace vorsel::injection
