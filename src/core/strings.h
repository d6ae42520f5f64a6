// Small text helpers shared by the packages: splitting on a separator and
// ASCII-only letter case.
//
// Split follows the usual convention of such helpers: n separators give n+1
// parts, empty ones included, so "" gives one empty part and "a,,b" three.
// The ASCII helpers change only 'A'..'Z' and 'a'..'z'; for the Unicode
// simple mappings use ToLower/ToUpper of core/utf8.h.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorsel::core {

// The parts of s between the separators; views into s.
std::vector<std::string_view> Split(std::string_view s, char sep);

constexpr char ToLowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
constexpr char ToUpperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

// Whether a and b are equal when ASCII letters are compared without case.
constexpr bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerASCII(a[i]) != ToLowerASCII(b[i])) return false;
  }
  return true;
}

}  // namespace vorsel::core
