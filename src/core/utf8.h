// UTF-8 text and Unicode simple case mapping and white space.
//
// DecodeRune reads one code point: an invalid or truncated sequence, an
// overlong form, a surrogate or a value above U+10FFFF decodes to U+FFFD with
// width 1 (so a loop over a text always advances); an empty text gives
// (U+FFFD, 0). ToLower/ToUpper map every code point by its Unicode simple
// mapping (one code point to one code point: 'Σ' -> 'σ', 'İ' -> 'i',
// 'ẞ' -> 'ß') and copy bytes that are not valid UTF-8 unchanged; ToUpperInto does
// the same into a caller's fixed buffer without allocating. White space is
// the Unicode White_Space set (ASCII \t \n \v \f \r and space, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorsel::core {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;
  size_t width;
};

// Decodes the code point at the start of s.
DecodedRune DecodeRune(std::string_view s);
// Decodes the code point that ends s.
DecodedRune DecodeLastRune(std::string_view s);
// True when s is entirely valid UTF-8.
bool ValidString(std::string_view s);
// True for a code point that can be encoded (not a surrogate, at most U+10FFFF).
bool ValidRune(char32_t r);
// Number of code points in s (each invalid byte counts as one).
size_t RuneCount(std::string_view s);
// Appends the UTF-8 form of r (U+FFFD for an invalid code point).
void AppendRune(std::string& out, char32_t r);
// The UTF-8 form of r (U+FFFD for an invalid code point).
std::string EncodeRune(char32_t r);
// Bytes AppendRune writes for r.
size_t RuneLen(char32_t r);

// Simple case mapping of one code point.
char32_t ToLowerRune(char32_t r);
char32_t ToUpperRune(char32_t r);
// Simple case mapping of a whole text; invalid bytes are kept.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// As ToLower/ToUpper, appending to out (for callers that reuse a buffer).
void AppendToLower(std::string& out, std::string_view s);
void AppendToUpper(std::string& out, std::string_view s);
// As ToUpper, written to the start of out without allocating: the number of bytes written, or nullopt (out then
// holds a partial result) when the upper case of s does not fit in out.
std::optional<size_t> ToUpperInto(std::span<char> out, std::string_view s);

// Unicode White_Space.
bool IsSpace(char32_t r);
// s without leading and trailing white space.
std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);

}  // namespace vorsel::core
