/*
 * Decodes and encodes UTF-8 by hand, and leaves case mapping and white space beyond the ranges
 * handled here to ICU. DecodeRune is the base: the loops over a text step by the width it returns,
 * which is at least 1 for non-empty input, so they end. The pair (kRuneError, 1) marks an invalid
 * byte, while a U+FFFD really present in the text has width 3; code that must tell them apart
 * tests both fields. ASCII bytes mostly take shortcuts around decoding.
 */
#include "core/utf8.h"

#include <unicode/uchar.h>

namespace vorsel::core {

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  size_t n = s.size();
  if (c0 < 0xC2) return {kRuneError, 1};  // continuation byte or overlong lead
  if (c0 < 0xE0) {
    if (n < 2 || (p[1] & 0xC0) != 0x80) return {kRuneError, 1};
    // The lead byte gives the high five bits, the next byte the low six: C3 A9 becomes 3 << 6 |
    // 0x29 = 0xE9.
    return {static_cast<char32_t>((c0 & 0x1F) << 6 | (p[1] & 0x3F)), 2};
  }
  if (c0 < 0xF0) {
    if (n < 2) return {kRuneError, 1};
    // The second byte's range narrows for two leads: E0 followed by less than A0 would encode a
    // value below 0x800, an overlong form, and ED followed by more than 9F would reach U+D800.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;  // no surrogates
    if (p[1] < lo || p[1] > hi) return {kRuneError, 1};
    if (n < 3 || (p[2] & 0xC0) != 0x80) return {kRuneError, 1};
    return {static_cast<char32_t>((c0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3};
  }
  if (c0 < 0xF5) {
    if (n < 2) return {kRuneError, 1};
    unsigned char lo = 0x80, hi = 0xBF;
    // F0 followed by less than 0x90 would be an overlong form of a value below U+10000.
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;  // at most U+10FFFF
    if (p[1] < lo || p[1] > hi) return {kRuneError, 1};
    if (n < 3 || (p[2] & 0xC0) != 0x80) return {kRuneError, 1};
    if (n < 4 || (p[3] & 0xC0) != 0x80) return {kRuneError, 1};
    return {static_cast<char32_t>((c0 & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F)), 4};
  }
  return {kRuneError, 1};
}

DecodedRune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  size_t end = s.size();
  auto last = static_cast<unsigned char>(s[end - 1]);
  if (last < 0x80) return {last, 1};
  // Walk back over at most three continuation bytes to a possible lead byte.
  size_t lim = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  DecodedRune d = DecodeRune(s.substr(start));
  // The sequence found must end exactly at the end of s: for C3 A9 80 the walk reaches C3, whose
  // width 2 falls short of 3, so the final byte counts alone as invalid.
  if (start + d.width != end) return {kRuneError, 1};
  return d;
}

bool ValidString(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == kRuneError && d.width == 1) return false;
    i += d.width;
  }
  return true;
}

bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      i += DecodeRune(s.substr(i)).width;
    }
    ++n;
  }
  return n;
}

size_t RuneLen(char32_t r) {
  if (r < 0x80) return 1;
  if (r < 0x800) return 2;
  // Three bytes, because AppendRune writes U+FFFD in place of an invalid code point.
  if (!ValidRune(r)) return 3;
  if (r < 0x10000) return 3;
  return 4;
}

namespace {

// Writes the UTF-8 form of r (U+FFFD for an invalid code point) to dst; returns its length.
size_t PutRune(char (&dst)[4], char32_t r) {
  if (r < 0x80) {
    dst[0] = static_cast<char>(r);
    return 1;
  }
  // Replaced before the length is chosen, so a surrogate or a too large value takes the three-byte
  // branch.
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x800) {
    dst[0] = static_cast<char>(0xC0 | (r >> 6));
    dst[1] = static_cast<char>(0x80 | (r & 0x3F));
    return 2;
  }
  if (r < 0x10000) {
    dst[0] = static_cast<char>(0xE0 | (r >> 12));
    dst[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    dst[2] = static_cast<char>(0x80 | (r & 0x3F));
    return 3;
  }
  dst[0] = static_cast<char>(0xF0 | (r >> 18));
  dst[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
  dst[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
  dst[3] = static_cast<char>(0x80 | (r & 0x3F));
  return 4;
}

}  // namespace

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
    return;
  }
  char enc[4];
  out.append(enc, PutRune(enc, r));
}

std::string EncodeRune(char32_t r) {
  std::string s;
  AppendRune(s, r);
  return s;
}

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  if (!ValidRune(r)) return r;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r)));
}

char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  if (!ValidRune(r)) return r;
  return static_cast<char32_t>(u_toupper(static_cast<UChar32>(r)));
}

namespace {

// kFrom and kTo must bound the ASCII letters that Map changes, since ASCII runs bypass Map. s must
// not view out's own storage, which reserve and resize may move.
template <char32_t (*Map)(char32_t), char kFrom, char kTo>
void MapCase(std::string& out, std::string_view s) {
  // Only a first estimate: a mapped code point may need more bytes, as from U+0250 (two) to U+2C6F
  // (three), and out then grows.
  out.reserve(out.size() + s.size());
  size_t i = 0;
  while (i < s.size()) {
    // A run of ASCII bytes is mapped in place after one resize.
    size_t j = i;
    while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) j++;
    if (j > i) {
      size_t base = out.size();
      out.resize(base + (j - i));
      char* dst = out.data() + base;
      for (size_t k = i; k < j; k++) {
        char c = s[k];
        *dst++ = (c >= kFrom && c <= kTo) ? static_cast<char>(c ^ 0x20) : c;
      }
      i = j;
      // Needed when s ends in ASCII: DecodeRune of the empty rest gives width 0, not 1, so a stray
      // U+FFFD would be appended.
      if (i >= s.size()) break;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == kRuneError && d.width == 1) {
      out.push_back(s[i]);  // invalid byte kept as it is
    } else {
      AppendRune(out, Map(d.rune));
    }
    i += d.width;
  }
}

}  // namespace

std::optional<size_t> ToUpperInto(std::span<char> out, std::string_view s) {
  size_t n = 0;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      if (n == out.size()) return std::nullopt;
      out[n++] = (c >= 'a' && c <= 'z') ? static_cast<char>(c ^ 0x20) : c;
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == kRuneError && d.width == 1) {
      if (n == out.size()) return std::nullopt;
      out[n++] = c;  // invalid byte kept as it is
    } else {
      char enc[4];
      size_t len = PutRune(enc, ToUpperRune(d.rune));
      // n never exceeds out.size(), so the subtraction cannot wrap; a code point is written whole
      // or not at all.
      if (out.size() - n < len) return std::nullopt;
      for (size_t k = 0; k < len; k++) out[n + k] = enc[k];
      n += len;
    }
    i += d.width;
  }
  return n;
}

void AppendToLower(std::string& out, std::string_view s) { MapCase<ToLowerRune, 'A', 'Z'>(out, s); }
void AppendToUpper(std::string& out, std::string_view s) { MapCase<ToUpperRune, 'a', 'z'>(out, s); }

std::string ToLower(std::string_view s) {
  std::string out;
  AppendToLower(out, s);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out;
  AppendToUpper(out, s);
  return out;
}

bool IsSpace(char32_t r) {
  if (r < 0x100) {
    // Below 0x100 the answer is settled here, without a call into ICU.
    switch (r) {
      case '\t':
      case '\n':
      case '\v':
      case '\f':
      case '\r':
      case ' ':
      case 0x85:
      case 0xA0:
        return true;
      default:
        return false;
    }
  }
  if (!ValidRune(r)) return false;
  return u_isUWhiteSpace(static_cast<UChar32>(r));
}

std::string_view TrimLeftSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s.substr(i));
    if ((d.rune == kRuneError && d.width == 1) || !IsSpace(d.rune)) break;
    i += d.width;
  }
  return s.substr(i);
}

std::string_view TrimRightSpace(std::string_view s) {
  size_t end = s.size();
  // Works back from the end, so only the trailing white space and at most one more code point are
  // decoded.
  while (end > 0) {
    DecodedRune d = DecodeLastRune(s.substr(0, end));
    if ((d.rune == kRuneError && d.width == 1) || !IsSpace(d.rune)) break;
    end -= d.width;
  }
  return s.substr(0, end);
}

std::string_view TrimSpace(std::string_view s) { return TrimRightSpace(TrimLeftSpace(s)); }

}  // namespace vorsel::core
