/*
 * Checks and converts number and boolean text, handing back either the value or an Error coded as
 * syntax or range. The integer parsers share ParseDigits, which reads an unsigned magnitude;
 * ParseIntNamed strips the sign first and applies the signed limits afterwards. Float text takes
 * two steps: ReadFloat checks the grammar and builds a reduced copy, and ConvertFloat hands that
 * copy to std::from_chars. Error messages quote the caller's full input, so the original view is
 * passed along to the end.
 */
#include "core/parse.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "core/hex.h"
#include "core/quote.h"
#include "core/strings.h"

namespace vorsel::core {

namespace {

// NumErr tells the two reasons apart by comparing text with kRange, so a further reason string
// would be coded as a syntax error unless NumErr learns about it.
constexpr std::string_view kSyntax = "invalid syntax";
constexpr std::string_view kRange = "value out of range";

std::unexpected<Error> NumErr(std::string_view fn, std::string_view num, std::string_view reason) {
  std::string m = "strconv.";
  m += fn;
  m += ": parsing ";
  AppendQuote(m, num);
  m += ": ";
  m += reason;
  return std::unexpected<Error>(Error(reason == kRange ? ErrorCode::kRange : ErrorCode::kSyntax, std::move(m)));
}

// Sizes outside 1 to 64 become 64. The shifts by bitSize in ParseDigits and by bitSize - 1 in
// ParseIntNamed depend on this, since shifting a 64-bit value by 64 or by a negative count is
// undefined.
int NormBits(int bitSize) {
  if (bitSize <= 0 || bitSize > 64) return 64;
  return bitSize;
}

enum class UintStatus { kOk, kSyntax, kRange };

// Decimal digits only; stops at the first overflow as a range failure.
UintStatus ParseDigits(std::string_view s, int bitSize, uint64_t& out) {
  if (s.empty()) return UintStatus::kSyntax;
  uint64_t maxVal = bitSize == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bitSize) - 1;
  // Smallest n whose product with 10 no longer fits: 1844674407370955162 * 10 is
  // 18446744073709551620, five above the 64-bit maximum. Testing n against it first keeps the
  // multiplication from wrapping.
  constexpr uint64_t cutoff = std::numeric_limits<uint64_t>::max() / 10 + 1;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return UintStatus::kSyntax;
    if (n >= cutoff) return UintStatus::kRange;
    n *= 10;
    uint64_t n1 = n + static_cast<uint64_t>(c - '0');
    // n1 < n catches a sum that wrapped at 64 bits; the other test applies the narrower sizes.
    // With 8 bits, "300x" fails as a range error at the second 0, before the x is looked at.
    if (n1 < n || n1 > maxVal) return UintStatus::kRange;
    n = n1;
  }
  out = n;
  return UintStatus::kOk;
}

Result<int64_t> ParseIntNamed(std::string_view fn, std::string_view s0, int bitSize) {
  bitSize = NormBits(bitSize);
  if (s0.empty()) return NumErr(fn, s0, kSyntax);
  std::string_view s = s0;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  uint64_t un = 0;
  UintStatus st = ParseDigits(s, bitSize, un);
  if (st == UintStatus::kSyntax) return NumErr(fn, s0, kSyntax);
  if (st == UintStatus::kRange) return NumErr(fn, s0, kRange);
  // The signed limit: for 8 bits cutoff is 128, so 200 passes ParseDigits (up to 255) but is
  // refused here, while -128 is accepted because the negative side reaches one further.
  uint64_t cutoff = uint64_t{1} << (bitSize - 1);
  if (!neg && un >= cutoff) return NumErr(fn, s0, kRange);
  if (neg && un > cutoff) return NumErr(fn, s0, kRange);
  // Negating as unsigned lets a magnitude of 2^63 become the smallest int64_t without signed
  // overflow.
  return neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Underscores may only separate digits (a base prefix counts as a digit).
bool UnderscoreOK(std::string_view s) {
  // saw holds the class of the previous character: '^' at the start, '0' a digit or base prefix,
  // '_' an underscore, '!' anything else. So "1_000" and "0x_1p0" pass, and "1__0", "_1" and
  // "1_.5" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (ToLowerASCII(s[1]) == 'b' || ToLowerASCII(s[1]) == 'o' || ToLowerASCII(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = ToLowerASCII(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    if (IsDigit(s[i]) || (hex && IsHexDigit(s[i]))) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Checks float syntax; on success `clean` holds the unsigned number without
// underscores or hex prefix, ready for from_chars.
bool ReadFloat(std::string_view s, bool& neg, bool& hex, std::string& clean) {
  size_t i = 0;
  neg = false;
  hex = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    i++;
  }
  if (i + 2 < s.size() && s[i] == '0' && ToLowerASCII(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool underscores = false, sawdot = false, sawdigits = false;
  clean.clear();
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c == '_') {
      // Underscores are dropped here without looking at their position; UnderscoreOK judges the
      // whole text at the end if one was seen.
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (sawdot) break;
      sawdot = true;
      clean.push_back('.');
      continue;
    }
    if (IsDigit(c) || (hex && IsHexDigit(c))) {
      sawdigits = true;
      clean.push_back(c);
      continue;
    }
    break;
  }
  if (!sawdigits) return false;
  char expChar = hex ? 'p' : 'e';
  if (i < s.size() && ToLowerASCII(s[i]) == expChar) {
    clean.push_back(expChar);
    i++;
    if (i >= s.size()) return false;
    if (s[i] == '+' || s[i] == '-') {
      clean.push_back(s[i]);
      i++;
    }
    if (i >= s.size() || !IsDigit(s[i])) return false;
    for (; i < s.size() && (IsDigit(s[i]) || s[i] == '_'); i++) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      clean.push_back(s[i]);
    }
  } else if (hex) {
    return false;  // a hexadecimal mantissa needs a 'p' exponent
  }
  if (i != s.size()) return false;
  if (underscores && !UnderscoreOK(s)) return false;
  return true;
}

// Converts directly at the precision of F, so a 32-bit request is rounded once; widening the float
// to double afterwards is exact.
template <typename F>
Result<double> ConvertFloat(std::string_view s, bool neg, bool hex, const std::string& clean) {
  F v{};
  auto fmt = hex ? std::chars_format::hex : std::chars_format::general;
  auto [ptr, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), v, fmt);
  if (ptr != clean.data() + clean.size() && ec == std::errc()) return NumErr("ParseFloat", s, kSyntax);
  if (ec == std::errc::result_out_of_range) {
    // Tell overflow (an error, infinity) from underflow (zero) by the size of
    // the number: a double reading of the text overflows or it does not.
    std::string c = hex ? "0x" + clean : clean;
    // strtod wants the "0x" that from_chars does not take. For F = float, 1e39 exceeds the largest
    // float and is a range error, while 1e-50 yields a zero with the sign of the input.
    double d = std::strtod(c.c_str(), nullptr);
    bool overflow = std::isinf(d) || std::fabs(d) > static_cast<double>(std::numeric_limits<F>::max());
    if (overflow) return NumErr("ParseFloat", s, kRange);
    return neg ? -0.0 : 0.0;
  }
  if (ec != std::errc()) return NumErr("ParseFloat", s, kSyntax);
  double out = static_cast<double>(v);
  return neg ? -out : out;
}

}  // namespace

Result<int64_t> ParseInt(std::string_view s, int bitSize) { return ParseIntNamed("ParseInt", s, bitSize); }

Result<int64_t> Atoi(std::string_view s) { return ParseIntNamed("Atoi", s, 64); }

Result<uint64_t> ParseUint(std::string_view s, int bitSize) {
  uint64_t n = 0;
  switch (ParseDigits(s, NormBits(bitSize), n)) {
    case UintStatus::kOk:
      return n;
    case UintStatus::kSyntax:
      return NumErr("ParseUint", s, kSyntax);
    case UintStatus::kRange:
      break;
  }
  return NumErr("ParseUint", s, kRange);
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return NumErr("ParseBool", s, kSyntax);
}

Result<double> ParseFloat(std::string_view s, int bitSize) {
  // Special values: [+-]Inf, [+-]Infinity, NaN, in any case.
  {
    std::string_view t = s;
    bool neg = false, sign = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
      neg = t[0] == '-';
      sign = true;
      t.remove_prefix(1);
    }
    if (EqualFoldASCII(t, "inf") || EqualFoldASCII(t, "infinity")) {
      return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    // A signed NaN is not recognised: "+nan" goes on to ReadFloat, which finds no digits and
    // fails.
    if (!sign && EqualFoldASCII(t, "nan")) return std::numeric_limits<double>::quiet_NaN();
  }
  bool neg = false, hex = false;
  std::string clean;
  if (!ReadFloat(s, neg, hex, clean)) return NumErr("ParseFloat", s, kSyntax);
  if (bitSize == 32) return ConvertFloat<float>(s, neg, hex, clean);
  return ConvertFloat<double>(s, neg, hex, clean);
}

NumErrorKind ClassifyNumError(const Error& e) {
  if (e.IsSyntax()) return NumErrorKind::kSyntax;
  if (e.IsRange()) return NumErrorKind::kRange;
  return NumErrorKind::kNone;
}

}  // namespace vorsel::core
