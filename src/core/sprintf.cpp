/*
 * Expands printf-style formats over a span of FmtArg values, appending to a caller's string.
 * AppendSprintfArgs scans the format, sets the flags, width and precision on one Formatter for
 * each directive, and calls PrintArg, which picks a Fmt function by the argument's kind. Mistakes
 * in the format or arguments do not fail the call but appear in the output as "%!" notes. The
 * flags are shared state: they are cleared before each directive, and helpers that change one for
 * a nested call put it back afterwards.
 */
#include "core/sprintf.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/quote.h"
#include "core/utf8.h"

namespace vorsel::core {

namespace {

// Index 16 holds the letter of the "0x" prefix, in the case of the digits; FmtIntegerBase and
// FmtSx read it as digits[16].
constexpr char kLowerDigits[] = "0123456789abcdefx";
constexpr char kUpperDigits[] = "0123456789ABCDEFX";
constexpr std::string_view kNilAngle = "<nil>";
constexpr int kMaxNum = 1000000;  // larger widths and precisions are refused

bool TooLarge(int64_t x) { return x > kMaxNum || x < -kMaxNum; }

// Reads a decimal number at format[i..end); isnum false when none or too big.
void ParseNum(std::string_view s, size_t start, size_t end, int& num, bool& isnum, size_t& newi) {
  num = 0;
  isnum = false;
  if (start >= end) {
    newi = end;
    return;
  }
  for (newi = start; newi < end && s[newi] >= '0' && s[newi] <= '9'; newi++) {
    // Tested before another digit is added, so num never passes 10,000,009 and cannot overflow an
    // int. Setting newi to end makes AppendSprintfArgs skip the rest of the format and print
    // "%!(NOVERB)".
    if (TooLarge(num)) {
      num = 0;
      isnum = false;
      newi = end;
      return;
    }
    num = num * 10 + (s[newi] - '0');
    isnum = true;
  }
}

// Reads "[n]" at the start of s: the zero-based index, bytes used, success.
void ParseArgNumber(std::string_view s, int& index, size_t& wid, bool& ok) {
  index = 0;
  // Without a closing bracket just the '[' is skipped. "[2]d" gives index 1 and wid 3; "[0]" gives
  // index -1 with ok set, which the caller must range-check; "[x]" has ok false but wid still
  // covers the brackets.
  wid = 1;
  ok = false;
  if (s.size() < 3) return;
  for (size_t i = 1; i < s.size(); i++) {
    if (s[i] == ']') {
      int w;
      bool isnum;
      size_t newi;
      ParseNum(s, 1, i, w, isnum, newi);
      if (!isnum || newi != i) {
        wid = i + 1;
        return;
      }
      index = w - 1;
      wid = i + 1;
      ok = true;
      return;
    }
  }
}

// The integer a '*' takes from an argument.
bool IntFromArg(const FmtArg& a, int& out) {
  int64_t n = 0;
  switch (a.kind()) {
    case FmtArg::Kind::kInt:
    case FmtArg::Kind::kDuration:
      n = a.IntValue();
      break;
    case FmtArg::Kind::kUint:
      if (a.UintValue() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
      n = static_cast<int64_t>(a.UintValue());
      break;
    case FmtArg::Kind::kFormattable: {
      if (a.IsNil()) return false;
      auto v = a.Object()->IntValue();
      if (!v) return false;
      n = *v;
      break;
    }
    default:
      return false;
  }
  if (TooLarge(n)) return false;
  out = static_cast<int>(n);
  return true;
}

bool IsStringVerb(char32_t verb) { return verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q'; }

// The sign, unbiased exponent and mantissa (hidden bit included for normal
// numbers) of v as a float of the given bit size, mant * 2^(exp - mantbits).
struct FloatParts {
  bool neg;
  int exp;
  uint64_t mant;
  int mantbits;
};

FloatParts BinaryParts(double v, int bits) {
  uint64_t b;
  int mantbits, expbits, bias;
  if (bits == 32) {
    // Narrowed first, so the fields read are those of the float and not of the double carrying it.
    float f = static_cast<float>(v);
    uint32_t b32;
    std::memcpy(&b32, &f, 4);
    b = b32;
    mantbits = 23;
    expbits = 8;
    bias = -127;
  } else {
    std::memcpy(&b, &v, 8);
    mantbits = 52;
    expbits = 11;
    bias = -1023;
  }
  bool neg = (b >> (mantbits + expbits)) != 0;
  int exp = static_cast<int>(b >> mantbits) & ((1 << expbits) - 1);
  uint64_t mant = b & ((uint64_t{1} << mantbits) - 1);
  // An exponent field of 0 means zero or a subnormal: no hidden bit, and the same scale as field
  // 1. For 1.0 as a double the result is exp 0 and mant 2^52.
  if (exp == 0) {
    exp++;
  } else {
    mant |= uint64_t{1} << mantbits;
  }
  exp += bias;
  return {neg, exp, mant, mantbits};
}

// Shortest or fixed-precision conversions, without sign handling: appends
// the text strconv-style ("-1.5e+06", "+Inf", "NaN") to out.
void AppendFloatText(std::string& out, double v, int bits, char verb, int prec) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char lower = static_cast<char>(verb | 0x20);
  // The mantissa is an integer here, so the exponent is lowered by mantbits: 1.0 as a double
  // prints as 4503599627370496p-52.
  if (lower == 'b') {
    auto [neg, exp, mant, mantbits] = BinaryParts(v, bits);
    if (neg) out.push_back('-');
    out += std::to_string(mant);
    out.push_back('p');
    exp -= mantbits;
    if (exp >= 0) out.push_back('+');
    out += std::to_string(exp);
    return;
  }
  if (lower == 'x') {
    auto [neg, exp, mant, mantbits] = BinaryParts(v, bits);
    if (mant == 0) exp = 0;
    // Puts the leading bit at bit 60, leaving 60 bits or 15 hex digits below it. The loop that
    // follows shifts subnormals up until that bit is set, lowering exp to match; zero is left
    // alone.
    mant <<= 60 - mantbits;
    while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
      mant <<= 1;
      exp--;
    }
    if (prec >= 0 && prec < 15) {
      unsigned shift = static_cast<unsigned>(prec * 4);
      // Rounds to prec digits, ties to even: extra is the part cut off, scaled so that half is
      // 2^59, and an odd last bit tips a tie upwards. With prec 0, 1.5 has extra 2^59 and mant 1,
      // so mant becomes 2; the carry into bit 61 is then shifted back and exp raised, giving
      // 0x1p+01.
      uint64_t extra = (mant << shift) & ((uint64_t{1} << 60) - 1);
      mant >>= 60 - shift;
      if ((extra | (mant & 1)) > (uint64_t{1} << 59)) mant++;
      mant <<= 60 - shift;
      if ((mant & (uint64_t{1} << 61)) != 0) {
        mant >>= 1;
        exp++;
      }
    }
    const char* hex = verb == 'X' ? kUpperDigits : kLowerDigits;
    if (neg) out.push_back('-');
    out.push_back('0');
    out.push_back(verb);
    out.push_back(static_cast<char>('0' + ((mant >> 60) & 1)));
    // Shifts the leading bit out and brings the first fraction digit to bits 60 to 63, where the
    // loops read it.
    mant <<= 4;
    if (prec < 0 && mant != 0) {
      out.push_back('.');
      while (mant != 0) {
        out.push_back(hex[(mant >> 60) & 15]);
        mant <<= 4;
      }
    } else if (prec > 0) {
      out.push_back('.');
      for (int i = 0; i < prec; i++) {
        out.push_back(hex[(mant >> 60) & 15]);
        mant <<= 4;
      }
    }
    out.push_back(verb == 'X' ? 'P' : 'p');
    if (exp < 0) {
      out.push_back('-');
      exp = -exp;
    } else {
      out.push_back('+');
    }
    std::string e = std::to_string(exp);
    if (e.size() < 2) out.push_back('0');
    out += e;
    return;
  }

  // Decimal forms through to_chars (exact for a given precision, shortest
  // round-trip digits without one).
  // Room for the digits of any double in fixed form (up to 309 integer
  // digits) plus the precision asked for.
  char stackBuf[400];
  std::string heapBuf;
  char* data = stackBuf;
  size_t len = 0;
  auto conv = [&](std::chars_format fmt, int p) {
    // For precisions up to 6 this is at most 400 and the stack buffer serves; larger ones move to
    // the heap.
    size_t cap = 64 + static_cast<size_t>(p > 0 ? p : 0) + 330;
    data = stackBuf;
    if (cap > sizeof(stackBuf)) {
      heapBuf.resize(cap);
      data = heapBuf.data();
    } else {
      cap = sizeof(stackBuf);
    }
    std::to_chars_result r;
    if (bits == 32) {
      float f = static_cast<float>(v);
      // Shortest digits are searched for as a float, so 0.1f prints as 0.1; a double search would
      // give 0.10000000149011612. With a precision the exact value is printed, and widening does
      // not change it.
      r = p < 0 ? std::to_chars(data, data + cap, f, fmt)
                : std::to_chars(data, data + cap, static_cast<double>(f), fmt, p);
    } else {
      r = p < 0 ? std::to_chars(data, data + cap, v, fmt) : std::to_chars(data, data + cap, v, fmt, p);
    }
    len = r.ec == std::errc() ? static_cast<size_t>(r.ptr - data) : 0;
  };
  switch (lower) {
    case 'e':
      conv(std::chars_format::scientific, prec);
      break;
    case 'f':
      conv(std::chars_format::fixed, prec);
      break;
    case 'g':
      if (prec >= 0) {
        // As in C, a precision of 0 counts as 1 significant digit.
        conv(std::chars_format::general, prec == 0 ? 1 : prec);
      } else {
        // Shortest digits; exponent form when the exponent is below -4 or at
        // least 6 (the shortest %g rule).
        conv(std::chars_format::scientific, -1);
        std::string_view sci(data, len);
        size_t epos = sci.find('e');
        int exp = 0;
        if (epos != std::string_view::npos && epos + 1 < sci.size()) {
          // from_chars accepts a minus but no plus, so the '+' is stepped over.
          size_t from = epos + 1 + (sci[epos + 1] == '+' ? 1 : 0);
          std::from_chars(sci.data() + from, sci.data() + sci.size(), exp);
        }
        if (!(exp < -4 || exp >= 6)) {
          // The same shortest digits written without an exponent.
          char digits[32];
          size_t nd = 0;
          size_t mantEnd = epos == std::string_view::npos ? sci.size() : epos;
          bool neg = !sci.empty() && sci[0] == '-';
          for (size_t k = neg ? 1 : 0; k < mantEnd && nd < sizeof(digits); k++) {
            if (sci[k] != '.') digits[nd++] = sci[k];
          }
          std::string fixed;
          if (neg) fixed.push_back('-');
          // Places the point by exp: digits "15" with exp 2 give "150", "125" with exp 1 give
          // "12.5", and "25" with exp -3 give "0.0025".
          if (exp >= 0) {
            size_t intDigits = static_cast<size_t>(exp) + 1;
            for (size_t k = 0; k < intDigits; k++) fixed.push_back(k < nd ? digits[k] : '0');
            if (nd > intDigits) {
              fixed.push_back('.');
              fixed.append(digits + intDigits, nd - intDigits);
            }
          } else {
            fixed += "0.";
            fixed.append(static_cast<size_t>(-exp - 1), '0');
            fixed.append(digits, nd);
          }
          out += fixed;
          return;
        }
      }
      break;
    default:
      break;
  }
  if (verb == 'E' || verb == 'G') {
    for (size_t k = 0; k < len; k++) {
      if (data[k] == 'e') data[k] = 'E';
    }
  }
  out.append(data, len);
}

}  // namespace

std::string FmtArg::TypeName() const {
  switch (kind_) {
    case Kind::kNil:
      return std::string(kNilAngle);
    case Kind::kBool:
      return "bool";
    case Kind::kFormattable:
      return u_.obj->IsNil() ? std::string(kNilAngle) : u_.obj->TypeName();
    case Kind::kCustom:
      return customType_ ? customType_() : std::string();
    default:
      return type_;
  }
}

// depth_ and erroring_ are left alone, as they follow nesting and not a single directive.
void Formatter::ClearFlags() {
  wid_ = prec_ = 0;
  widPresent_ = precPresent_ = minus_ = plus_ = sharp_ = space_ = zero_ = plusV_ = sharpV_ = false;
}

void Formatter::WritePadding(int n) {
  if (n <= 0) return;
  out_.append(static_cast<size_t>(n), zero_ ? '0' : ' ');
}

void Formatter::Pad(std::string_view s) {
  if (!widPresent_ || wid_ == 0) {
    out_.append(s);
    return;
  }
  // Width counts code points, not bytes: "é" in width 3 gets two fill characters.
  int width = wid_ - static_cast<int>(RuneCount(s));
  if (!minus_) {
    WritePadding(width);
    out_.append(s);
  } else {
    out_.append(s);
    WritePadding(width);
  }
}

void Formatter::FormatArg(const FmtArg& arg, char32_t verb) { PrintArg(arg, verb, depth_); }

// One level deeper, PrintArg shows a nil as "<nil>" for any verb, where at the top level verbs
// other than v and T report it as a bad verb.
void Formatter::FormatElement(const FmtArg& arg, char32_t verb) {
  ++depth_;
  PrintArg(arg, verb, depth_);
  --depth_;
}

void Formatter::BadVerb(const FmtArg& arg, char32_t verb) { PrintBadVerb(arg, verb); }

void Formatter::PrintBadVerb(const FmtArg& arg, char32_t verb) {
  bool wasErroring = erroring_;
  // While this is set, PrintArg bypasses the text form of errors and durations and prints their
  // underlying value instead. It is restored and not simply cleared, as calls may nest.
  erroring_ = true;
  out_ += "%!";
  AppendRune(out_, verb);
  out_.push_back('(');
  if (arg.IsNil()) {
    out_ += kNilAngle;
  } else {
    out_ += arg.TypeName();
    out_.push_back('=');
    int savedDepth = depth_;
    depth_ = 0;
    PrintArg(arg, 'v', 0);
    depth_ = savedDepth;
  }
  out_.push_back(')');
  erroring_ = wasErroring;
}

void Formatter::PrintArg(const FmtArg& arg, char32_t verb, int depth) {
  if (arg.IsNil()) {
    if (depth > 0 || verb == 'T' || verb == 'v') {
      Pad(kNilAngle);
    } else {
      PrintBadVerb(arg, verb);
    }
    return;
  }
  if (verb == 'T') {
    FmtS(arg.TypeName());
    return;
  }
  switch (arg.kind()) {
    case FmtArg::Kind::kNil:
      break;
    case FmtArg::Kind::kBool:
      FmtBool(arg.BoolValue(), arg, verb);
      break;
    case FmtArg::Kind::kInt:
      FmtInteger(static_cast<uint64_t>(arg.IntValue()), true, arg, verb);
      break;
    case FmtArg::Kind::kUint:
      FmtInteger(arg.UintValue(), false, arg, verb);
      break;
    case FmtArg::Kind::kFloat:
      FmtFloat(arg.FloatValue(), arg.FloatBits(), arg, verb);
      break;
    case FmtArg::Kind::kString:
      FmtString(arg.StringValue(), arg, verb);
      break;
    case FmtArg::Kind::kError:
      if (!erroring_ && verb == 'w') {
        PrintBadVerb(arg, verb);
      } else if (!erroring_ && IsStringVerb(verb) && !(verb == 'v' && sharpV_)) {
        FmtString(arg.StringValue(), FmtArg(arg.StringValue()), verb);
      } else {
        FmtErrorFallback(arg, verb);
      }
      break;
    case FmtArg::Kind::kDuration:
      if (!erroring_ && IsStringVerb(verb) && !(verb == 'v' && sharpV_)) {
        // The local string must outlive the FmtArg, which is built from a view of it.
        std::string s = Duration(arg.IntValue()).String();
        FmtString(s, FmtArg(std::string_view(s)), verb);
      } else {
        FmtInteger(static_cast<uint64_t>(arg.IntValue()), true, arg, verb);
      }
      break;
    case FmtArg::Kind::kFormattable:
      arg.Object()->Format(*this, verb);
      break;
    case FmtArg::Kind::kCustom:
      arg.customFormat_(*this, arg.u_.custom, verb);
      break;
  }
}

void Formatter::FmtErrorFallback(const FmtArg& arg, char32_t verb) {
  // An error value without its method: a pointer to a record of one text field.
  if (sharpV_) {
    out_ += "&errors.errorString{s:";
    AppendQuote(out_, arg.StringValue());
    out_.push_back('}');
    return;
  }
  out_ += "&{";
  FmtArg field(arg.StringValue());
  // Raised as for an element of a composite. With %d the field is a string given a number verb, so
  // its bad-verb note appears between the braces.
  ++depth_;
  PrintArg(field, verb, depth_);
  --depth_;
  out_.push_back('}');
}

void Formatter::FmtBool(bool v, const FmtArg& arg, char32_t verb) {
  if (verb == 't' || verb == 'v') {
    Pad(v ? "true" : "false");
  } else {
    PrintBadVerb(arg, verb);
  }
}

void Formatter::FmtInteger(uint64_t v, bool isSigned, const FmtArg& arg, char32_t verb) {
  switch (verb) {
    case 'v':
      // Unsigned values print as hex under %#v, so 255 gives 0xff. The '#' was moved into sharpV_
      // before this call, so sharp_ is set for the prefix and then restored.
      if (sharpV_ && !isSigned) {
        bool sharp = sharp_;
        sharp_ = true;
        FmtIntegerBase(v, 16, false, 'v', false);
        sharp_ = sharp;
      } else {
        FmtIntegerBase(v, 10, isSigned, verb, false);
      }
      break;
    case 'd':
      FmtIntegerBase(v, 10, isSigned, verb, false);
      break;
    case 'b':
      FmtIntegerBase(v, 2, isSigned, verb, false);
      break;
    case 'o':
    case 'O':
      FmtIntegerBase(v, 8, isSigned, verb, false);
      break;
    case 'x':
      FmtIntegerBase(v, 16, isSigned, verb, false);
      break;
    case 'X':
      FmtIntegerBase(v, 16, isSigned, verb, true);
      break;
    case 'c':
      FmtC(v);
      break;
    case 'q':
      FmtQc(v);
      break;
    case 'U':
      FmtUnicode(v);
      break;
    default:
      PrintBadVerb(arg, verb);
      break;
  }
}

void Formatter::FmtIntegerBase(uint64_t u, int base, bool isSigned, char32_t verb, bool upper) {
  const char* digits = upper ? kUpperDigits : kLowerDigits;
  bool negative = isSigned && static_cast<int64_t>(u) < 0;
  // Unsigned negation gives the right magnitude for the smallest int64_t too.
  if (negative) u = 0 - u;
  // Digits are written right to left into a buffer that fits a sign, a
  // prefix, 64 binary digits and any zero padding asked for.
  size_t size = 68;
  if (widPresent_ || precPresent_) {
    size_t width = 3 + static_cast<size_t>(wid_) + static_cast<size_t>(prec_);
    if (width > size) size = width;
  }
  char stackBuf[72];
  std::string heapBuf;
  char* bufData = stackBuf;
  if (size > sizeof(stackBuf)) {
    heapBuf.resize(size);
    bufData = heapBuf.data();
  }
  std::span<char> buf(bufData, size);
  int prec = 0;
  if (precPresent_) {
    prec = prec_;
    // An explicit precision of 0 prints the value 0 as no digits at all, just the width in spaces.
    if (prec == 0 && u == 0) {
      bool oldZero = zero_;
      zero_ = false;
      WritePadding(wid_);
      zero_ = oldZero;
      return;
    }
  } else if (zero_ && !minus_ && widPresent_) {
    // Zero padding is done as a minimum digit count so that the zeros fall after the sign: %05d of
    // -42 gives prec 4, digits 0042 and then -0042. A base prefix is not deducted, so %#06x of 255
    // gives 0x0000ff.
    prec = wid_;
    if (negative || plus_ || space_) prec--;
  }
  size_t i = buf.size();
  switch (base) {
    case 10:
      while (u >= 10) {
        i--;
        uint64_t next = u / 10;
        buf[i] = static_cast<char>('0' + (u - next * 10));
        u = next;
      }
      break;
    case 16:
      while (u >= 16) {
        i--;
        buf[i] = digits[u & 0xF];
        u >>= 4;
      }
      break;
    case 8:
      while (u >= 8) {
        i--;
        buf[i] = static_cast<char>('0' + (u & 7));
        u >>= 3;
      }
      break;
    case 2:
      while (u >= 2) {
        i--;
        buf[i] = static_cast<char>('0' + (u & 1));
        u >>= 1;
      }
      break;
  }
  i--;
  // The loops above stop with one digit left in u, so zero still prints a digit.
  buf[i] = digits[u];
  while (i > 0 && prec > static_cast<int>(buf.size() - i)) {
    i--;
    buf[i] = '0';
  }
  if (sharp_) {
    switch (base) {
      case 2:
        buf[--i] = 'b';
        buf[--i] = '0';
        break;
      case 8:
        // Skipped when a leading zero is there already, so 0 stays "0" under %#o.
        if (buf[i] != '0') buf[--i] = '0';
        break;
      case 16:
        buf[--i] = digits[16];
        buf[--i] = '0';
        break;
    }
  }
  if (verb == 'O') {
    buf[--i] = 'o';
    buf[--i] = '0';
  }
  if (negative) {
    buf[--i] = '-';
  } else if (plus_) {
    buf[--i] = '+';
  } else if (space_) {
    buf[--i] = ' ';
  }
  // Any zeros asked for are already among the digits, so Pad may add spaces alone: %05.3d of 7
  // gives two spaces and 007.
  bool oldZero = zero_;
  zero_ = false;
  Pad(std::string_view(buf.data() + i, buf.size() - i));
  zero_ = oldZero;
}

void Formatter::FmtC(uint64_t c) {
  // Negative integers arrive as huge unsigned values and so become the replacement rune as well.
  char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
  std::string s;
  AppendRune(s, r);
  Pad(s);
}

void Formatter::FmtQc(uint64_t c) {
  char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
  Pad(plus_ ? QuoteRuneToASCII(r) : QuoteRune(r));
}

void Formatter::FmtUnicode(uint64_t u) {
  int prec = 4;
  if (precPresent_ && prec_ > 4) prec = prec_;
  std::string hex;
  uint64_t x = u;
  do {
    hex.push_back(kUpperDigits[x & 0xF]);
    x >>= 4;
  } while (x != 0);
  std::string s = "U+";
  for (int n = static_cast<int>(hex.size()); n < prec; n++) s.push_back('0');
  s.append(hex.rbegin(), hex.rend());
  if (sharp_ && u <= kMaxRune && IsPrint(static_cast<char32_t>(u))) {
    s += " '";
    AppendRune(s, static_cast<char32_t>(u));
    s.push_back('\'');
  }
  bool oldZero = zero_;
  zero_ = false;
  Pad(s);
  zero_ = oldZero;
}

void Formatter::FmtFloat(double v, int bits, const FmtArg& arg, char32_t verb) {
  switch (verb) {
    case 'v':
      FmtFloatText(v, bits, 'g', -1);
      break;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X':
      FmtFloatText(v, bits, static_cast<char>(verb), -1);
      break;
    case 'f':
    case 'e':
    case 'E':
    case 'F':
      FmtFloatText(v, bits, static_cast<char>(verb), 6);
      break;
    default:
      PrintBadVerb(arg, verb);
      break;
  }
}

void Formatter::FmtFloatText(double v, int bits, char verb, int prec) {
  // prec comes in as the verb's default, -1 for shortest or 6 decimals, and an explicit precision
  // replaces it.
  if (precPresent_) prec = prec_;
  // num[0] is the sign: '+' unless the number is negative.
  std::string num = "+";
  AppendFloatText(num, v, bits, verb == 'F' ? 'f' : verb, prec);
  // The converted text may bring its own sign; the placeholder is then dropped, so "+-1.5" becomes
  // "-1.5" and "++Inf" becomes "+Inf".
  if (num.size() > 1 && (num[1] == '-' || num[1] == '+')) num.erase(0, 1);
  if (space_ && num[0] == '+' && !plus_) num[0] = ' ';
  if (num.size() > 1 && (num[1] == 'I' || num[1] == 'N')) {
    // Infinities and NaN are padded with spaces, never zeros.
    bool oldZero = zero_;
    zero_ = false;
    // NaN loses the placeholder sign unless a sign flag asked for one; positive infinity keeps its
    // plus even without a flag.
    if (num[1] == 'N' && !space_ && !plus_) num.erase(0, 1);
    Pad(num);
    zero_ = oldZero;
    return;
  }
  // With '#' the decimal point stays and, for the g forms, trailing zeros fill up the significant
  // digits. %#g of 1.5 starts with digits 6, uses two, and appends four zeros: 1.50000. Any
  // exponent is cut off into tail first so that the zeros land before it.
  if (sharp_ && verb != 'b') {
    int digits = 0;
    if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') {
      digits = prec;
      if (digits == -1) digits = 6;
    }
    std::string tail;
    bool hasDecimalPoint = false;
    bool sawNonzeroDigit = false;
    for (size_t i = 1; i < num.size(); i++) {
      char c = num[i];
      if (c == '.') {
        hasDecimalPoint = true;
        continue;
      }
      if (c == 'p' || c == 'P') {
        tail = num.substr(i);
        num.resize(i);
        break;
      }
      if ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X') {
        tail = num.substr(i);
        num.resize(i);
        break;
      }
      if (c != '0') sawNonzeroDigit = true;
      if (sawNonzeroDigit) digits--;
    }
    if (!hasDecimalPoint) {
      // A lone 0 counts as one significant digit though the loop did not count it, giving 0.00000
      // and not six zeros after the point.
      if (num.size() == 2 && num[1] == '0') digits--;
      num.push_back('.');
    }
    while (digits > 0) {
      num.push_back('0');
      digits--;
    }
    num += tail;
  }
  if (plus_ || num[0] != '+') {
    if (zero_ && !minus_ && widPresent_ && wid_ > static_cast<int>(num.size())) {
      // The sign goes out before the zeros: %+08.2f of 3.14159 gives +0003.14.
      out_.push_back(num[0]);
      WritePadding(wid_ - static_cast<int>(num.size()));
      out_.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  Pad(std::string_view(num).substr(1));
}

void Formatter::FmtString(std::string_view v, const FmtArg& arg, char32_t verb) {
  switch (verb) {
    case 'v':
      if (sharpV_) {
        FmtQ(v);
      } else {
        FmtS(v);
      }
      break;
    case 's':
      FmtS(v);
      break;
    case 'x':
      FmtSx(v, false);
      break;
    case 'X':
      FmtSx(v, true);
      break;
    case 'q':
      FmtQ(v);
      break;
    default:
      PrintBadVerb(arg, verb);
      break;
  }
}

namespace {
std::string_view Truncate(std::string_view s, bool precPresent, int prec) {
  // Precision counts code points, so %.2s of "héllo" keeps "hé" and does not split a character.
  if (!precPresent) return s;
  size_t i = 0;
  int n = prec;
  while (i < s.size()) {
    if (n <= 0) return s.substr(0, i);
    auto c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : DecodeRune(s.substr(i)).width;
    n--;
  }
  return s;
}
}  // namespace

void Formatter::FmtS(std::string_view s) { Pad(Truncate(s, precPresent_, prec_)); }

void Formatter::FmtQ(std::string_view s) {
  // Cut before quoting, so that the precision counts source characters and an escape or the
  // closing quote is not cut off.
  s = Truncate(s, precPresent_, prec_);
  if (sharp_ && CanBackquote(s)) {
    std::string q = "`";
    q += s;
    q += "`";
    Pad(q);
    return;
  }
  Pad(plus_ ? QuoteToASCII(s) : Quote(s));
}

void Formatter::FmtSx(std::string_view s, bool upper) {
  const char* digits = upper ? kUpperDigits : kLowerDigits;
  int length = static_cast<int>(std::min<size_t>(s.size(), static_cast<size_t>(std::numeric_limits<int>::max())));
  // Here precision counts bytes. Width is worked out in advance because the digits go straight to
  // out_, not through Pad: "abc" takes 8 columns under "% x" (61 62 63) and 14 under "% #x".
  if (precPresent_ && prec_ < length) length = prec_;
  int width = 2 * length;
  if (width > 0) {
    if (space_) {
      if (sharp_) width *= 2;
      width += length - 1;
    } else if (sharp_) {
      width += 2;
    }
  } else {
    if (widPresent_) WritePadding(wid_);
    return;
  }
  if (widPresent_ && wid_ > width && !minus_) WritePadding(wid_ - width);
  if (sharp_) {
    out_.push_back('0');
    out_.push_back(digits[16]);
  }
  for (int i = 0; i < length; i++) {
    if (space_ && i > 0) {
      out_.push_back(' ');
      if (sharp_) {
        out_.push_back('0');
        out_.push_back(digits[16]);
      }
    }
    auto c = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
    out_.push_back(digits[c >> 4]);
    out_.push_back(digits[c & 0xF]);
  }
  if (widPresent_ && wid_ > width && minus_) WritePadding(wid_ - width);
}

void AppendSprintfArgs(std::string& out, std::string_view format, std::span<const FmtArg> a) {
  Formatter p(out);
  const size_t end = format.size();
  const int numArgs = static_cast<int>(a.size());
  // argNum is the argument the next '*' or verb will take, afterIndex tells that a "[n]" was just
  // read, goodArgNum covers one directive, and reordered stays set for the whole call.
  int argNum = 0;
  bool afterIndex = false;
  bool reordered = false;
  bool goodArgNum = true;

  // Reads an optional "[n]" at i. On a bad index the argument position is kept, the brackets are
  // skipped and goodArgNum is cleared, so the verb reports BADINDEX.
  auto argNumber = [&](int cur, size_t i, int& newArgNum, size_t& newi, bool& found) {
    if (i >= end || format[i] != '[') {
      newArgNum = cur;
      newi = i;
      found = false;
      return;
    }
    reordered = true;
    int index;
    size_t wid;
    bool ok;
    ParseArgNumber(format.substr(i), index, wid, ok);
    if (ok && index >= 0 && index < numArgs) {
      newArgNum = index;
      newi = i + wid;
      found = true;
      return;
    }
    goodArgNum = false;
    newArgNum = cur;
    newi = i + wid;
    found = ok;
  };

  size_t i = 0;
  while (i < end) {
    goodArgNum = true;
    size_t lasti = i;
    while (i < end && format[i] != '%') i++;
    if (i > lasti) out.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    i++;  // skip '%'
    p.ClearFlags();
    for (; i < end; i++) {
      char c = format[i];
      if (c == '#') {
        p.sharp_ = true;
      } else if (c == '0') {
        // A '-' wins over '0' in either order, since zeros on the right would change a number.
        p.zero_ = !p.minus_;
      } else if (c == '+') {
        p.plus_ = true;
      } else if (c == '-') {
        p.minus_ = true;
        p.zero_ = false;
      } else if (c == ' ') {
        p.space_ = true;
      } else {
        break;
      }
    }
    argNumber(argNum, i, argNum, i, afterIndex);
    // Width.
    if (i < end && format[i] == '*') {
      i++;
      int w = 0;
      bool isInt = false;
      if (argNum < numArgs) {
        isInt = IntFromArg(a[static_cast<size_t>(argNum)], w);
        argNum++;
      }
      p.wid_ = isInt ? w : 0;
      p.widPresent_ = isInt;
      if (!isInt) out += "%!(BADWIDTH)";
      // A negative width from an argument means left-justify: -5 acts as "-5" in the format.
      if (p.wid_ < 0) {
        p.wid_ = -p.wid_;
        p.minus_ = true;
        p.zero_ = false;
      }
      afterIndex = false;
    } else {
      ParseNum(format, i, end, p.wid_, p.widPresent_, i);
      // An index selects an argument, so a literal width after it, as in "%[2]5d", is an error.
      if (afterIndex && p.widPresent_) goodArgNum = false;
    }
    // Precision.
    if (i + 1 < end && format[i] == '.') {
      i++;
      if (afterIndex) goodArgNum = false;
      argNumber(argNum, i, argNum, i, afterIndex);
      if (i < end && format[i] == '*') {
        i++;
        int pr = 0;
        bool isInt = false;
        if (argNum < numArgs) {
          isInt = IntFromArg(a[static_cast<size_t>(argNum)], pr);
          argNum++;
        }
        p.prec_ = isInt ? pr : 0;
        p.precPresent_ = isInt;
        if (p.prec_ < 0) {
          p.prec_ = 0;
          p.precPresent_ = false;
        }
        if (!isInt) out += "%!(BADPREC)";
        afterIndex = false;
      } else {
        ParseNum(format, i, end, p.prec_, p.precPresent_, i);
        // A dot without a number means precision 0.
        if (!p.precPresent_) {
          p.prec_ = 0;
          p.precPresent_ = true;
        }
      }
    }
    // Skipped when an index was already read for the verb; after a '*' one may still come, as in
    // "%[1]*[2]d".
    if (!afterIndex) argNumber(argNum, i, argNum, i, afterIndex);
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    char32_t verb = static_cast<unsigned char>(format[i]);
    size_t size = 1;
    if (verb >= 0x80) {
      DecodedRune d = DecodeRune(format.substr(i));
      verb = d.rune;
      size = d.width;
    }
    i += size;
    if (verb == '%') {
      // "%%" takes no argument, whatever flags or width came before the second sign.
      out.push_back('%');
    } else if (!goodArgNum) {
      out += "%!";
      AppendRune(out, verb);
      out += "(BADINDEX)";
    } else if (argNum >= numArgs) {
      out += "%!";
      AppendRune(out, verb);
      out += "(MISSING)";
    } else {
      if (verb == 'v') {
        // For v, '#' and '+' select a different rendering, so they are moved aside; left in place
        // they would make %+v of 5 print +5.
        p.sharpV_ = p.sharp_;
        p.sharp_ = false;
        p.plusV_ = p.plus_;
        p.plus_ = false;
      }
      p.PrintArg(a[static_cast<size_t>(argNum)], verb, 0);
      argNum++;
    }
  }
  // Leftover arguments are listed unless a "[n]" was met, since argNum then no longer tells which
  // arguments were used.
  if (!reordered && argNum < numArgs) {
    // Keeps the last directive's width and flags out of the values listed here.
    p.ClearFlags();
    out += "%!(EXTRA ";
    for (int k = argNum; k < numArgs; k++) {
      if (k > argNum) out += ", ";
      const FmtArg& arg = a[static_cast<size_t>(k)];
      if (arg.IsNil()) {
        out += kNilAngle;
      } else {
        out += arg.TypeName();
        out.push_back('=');
        p.PrintArg(arg, 'v', 0);
      }
    }
    out.push_back(')');
  }
}

std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  AppendSprintfArgs(out, format, args);
  return out;
}

}  // namespace vorsel::core
