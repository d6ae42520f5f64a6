/*
 * Converts nanosecond counts to floating-point units and to text, and parses text back into a
 * count. String fills a fixed buffer from its right end, with FmtFrac and FmtInt each returning
 * the new start, so the smallest unit is written first. ParseDuration works on an unsigned
 * magnitude, adds up one number-and-unit pair per turn, and applies the sign last. Both directions
 * use unsigned arithmetic because the most negative count has no positive int64_t counterpart.
 */
#include "core/duration.h"

#include <cstdint>

#include "core/hex.h"
#include "core/utf8.h"

namespace vorsel::core {

namespace {

// Writes the fraction of v / 10^prec into the tail of buf ending at w,
// without trailing zeros (and without the point when the fraction is zero).
// Returns the new start and v / 10^prec.
int FmtFrac(char* buf, int w, uint64_t& v, int prec) {
  // print stays set from the first non-zero digit on, which drops trailing zeros only: v = 1500
  // with prec 3 skips two zeros, writes ".5" and leaves v = 1 for FmtInt.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

int FmtInt(char* buf, int w, uint64_t v) {
  // The loop below writes nothing for zero, yet "1h0m0s" needs its zeros.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// Quotes text for duration errors: printable ASCII kept (with `"` and `\`
// escaped), every other byte of a code point written as \xNN.
std::string DurQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || c < ' ') {
      // The whole (possibly invalid) code point is written byte by byte.
      size_t width = DecodeRune(s.substr(i)).width;
      for (size_t j = 0; j < width; j++) {
        auto b = static_cast<unsigned char>(s[i + j]);
        out += "\\x";
        out.push_back(kHexLower[b >> 4]);
        out.push_back(kHexLower[b & 0xF]);
      }
      i += width;
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
      ++i;
    }
  }
  out.push_back('"');
  return out;
}

std::unexpected<Error> Invalid(std::string_view orig) { return Err("time: invalid duration " + DurQuote(orig)); }

// This is the magnitude of INT64_MIN, one more than INT64_MAX, so it is valid only for negative
// results.
constexpr uint64_t kLimit = uint64_t{1} << 63;

}  // namespace

double Duration::Seconds() const {
  // Splitting off whole seconds before converting keeps precision that a double would lose on a
  // large nanosecond count. Both parts carry the same sign: -1.5 s becomes -1 and -0.5.
  int64_t sec = ns_ / kSecond.Nanoseconds();
  int64_t nsec = ns_ % kSecond.Nanoseconds();
  return static_cast<double>(sec) + static_cast<double>(nsec) / 1e9;
}

double Duration::Minutes() const {
  int64_t m = ns_ / kMinute.Nanoseconds();
  int64_t nsec = ns_ % kMinute.Nanoseconds();
  return static_cast<double>(m) + static_cast<double>(nsec) / (60 * 1e9);
}

double Duration::Hours() const {
  int64_t h = ns_ / kHour.Nanoseconds();
  int64_t nsec = ns_ % kHour.Nanoseconds();
  return static_cast<double>(h) + static_cast<double>(nsec) / (60 * 60 * 1e9);
}

std::string Duration::String() const {
  // The longest text, "-2562047h47m16.854775808s" for INT64_MIN, takes 25 bytes.
  char buf[32];
  int w = sizeof(buf);
  uint64_t u = static_cast<uint64_t>(ns_);
  bool neg = ns_ < 0;
  // Unsigned negation also works for INT64_MIN, where negating ns_ itself would overflow.
  if (neg) u = 0 - u;
  if (u < static_cast<uint64_t>(kSecond.Nanoseconds())) {
    int prec = 0;
    buf[--w] = 's';
    // This reserves the byte before 's' for the unit's prefix, or for the digit when the value is
    // zero; the micro sign takes one byte more.
    --w;
    if (u == 0) {
      buf[w] = '0';
      return std::string(buf + w, sizeof(buf) - w);
    } else if (u < 1000) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // U+00B5 MICRO SIGN is 0xC2 0xB5.
      buf[w] = static_cast<char>(0xB5);
      buf[--w] = static_cast<char>(0xC2);
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // FmtFrac leaves whole seconds in u. For 90.5 s it writes ".5" and leaves 90; then come 30
    // seconds and 1 minute, giving "1m30.5s".
    w = FmtFrac(buf, w, u, 9);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

std::string DurationString(Duration d) { return d.String(); }

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone, so "-0" and "+0" pass as well.
  if (s == "0") return Duration(0);
  if (s.empty()) return Invalid(orig);
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Invalid(orig);
    // Integer part.
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
      // Testing before the multiplication keeps v * 10 from wrapping; the second test still lets
      // 2^63 itself through for negative input.
      if (v > kLimit / 10) return Invalid(orig);
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return Invalid(orig);
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; j++) {
        // Fraction digits beyond what f can hold are consumed but ignored, so a long fraction
        // loses precision instead of failing.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // ".5s" and "5.s" are both accepted; a point with no digit on either side is not.
    if (!pre && !post) return Invalid(orig);
    // Unit.
    size_t k = 0;
    // A unit runs up to the next digit or point, so in "1h-2m" the unit read is "h-", which is
    // unknown.
    for (; k < s.size(); k++) {
      char c = s[k];
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (k == 0) return Err("time: missing unit in duration " + DurQuote(orig));
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = 0;
    if (u == "ns") {
      unit = 1;
    } else if (u == "us" || u == "\u00b5s" || u == "\u03bcs") {
      unit = 1000;
    } else if (u == "ms") {
      unit = 1000000;
    } else if (u == "s") {
      unit = 1000000000;
    } else if (u == "m") {
      unit = 60ULL * 1000000000;
    } else if (u == "h") {
      unit = 3600ULL * 1000000000;
    } else {
      return Err("time: unknown unit " + DurQuote(u) + " in duration " + DurQuote(orig));
    }
    // Dividing the limit avoids an overflowing product: for hours the quotient is 2562047, so
    // 2562048h is rejected here.
    if (v > kLimit / unit) return Invalid(orig);
    v *= unit;
    // For "1.5h", f is 5 and scale is 10, which adds half of 3600000000000. The cast drops parts
    // of a nanosecond, so "0.5ns" adds nothing.
    if (f > 0) {
      // A double keeps fractions of hours exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return Invalid(orig);
    }
    d += v;
    if (d > kLimit) return Invalid(orig);
  }
  // This comes before the tighter positive check because a negative result may have the magnitude
  // 2^63, which becomes INT64_MIN.
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  if (d > kLimit - 1) return Invalid(orig);
  return Duration(static_cast<int64_t>(d));
}

}  // namespace vorsel::core
