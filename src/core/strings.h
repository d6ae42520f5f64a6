// Small text helpers shared by the packages: splitting on a separator,
// ASCII-only letter case, and refilling a string in place.
//
// Split follows the usual convention of such helpers: n separators give n+1
// parts, empty ones included, so "" gives one empty part and "a,,b" three.
// The ASCII helpers change only 'A'..'Z' and 'a'..'z'; for the Unicode
// simple mappings use ToLower/ToUpper of core/utf8.h.
//
// Thread safety: pure functions.
#pragma once

#include <cstring>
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

// Sets s to text (which may lie inside s), in s's own storage when that is
// large enough: the result of assign, in fewer steps, for strings refilled
// request after request.
inline void AssignText(std::string& s, std::string_view text) {
  // The size handed to the operation is not used: when the string grows,
  // libstdc++ 12 hands it the new capacity instead.
  s.resize_and_overwrite(text.size(), [text](char* p, size_t) {
    if (!text.empty()) std::memmove(p, text.data(), text.size());
    return text.size();
  });
}

}  // namespace vorsel::core
