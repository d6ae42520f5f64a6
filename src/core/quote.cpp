/*
 * Writes text and single code points as quoted literals, escaping whatever cannot stand as it is.
 * AppendQuotedWith walks a string: plain ASCII runs are copied whole, bytes that do not decode
 * become \xNN, and other runes go to AppendEscapedRune, which the rune functions use too. IsPrint,
 * backed by ICU's general categories, decides which runes stay readable, and CanBackquote is a
 * separate test for text that needs no escaping at all.
 */
#include "core/quote.h"

#include <unicode/uchar.h>

#include "core/hex.h"
#include "core/utf8.h"

namespace vorsel::core {

namespace {

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool asciiOnly) {
  // This must come before the printable test: both characters are printable and would otherwise go
  // out bare and end or alter the literal.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (asciiOnly) {
    if (r < 0x80 && IsPrint(r)) {
      out.push_back(static_cast<char>(r));
      return;
    }
  } else if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out.push_back(kHexLower[(r >> 4) & 0xF]);
    out.push_back(kHexLower[r & 0xF]);
    return;
  }
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out.push_back(kHexLower[(r >> s) & 0xF]);
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out.push_back(kHexLower[(r >> s) & 0xF]);
  }
}

void AppendQuotedWith(std::string& out, std::string_view s, char quote, bool asciiOnly) {
  out.push_back(quote);
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F && c != static_cast<unsigned char>(quote) && c != '\\') {
      // Runs of printable ASCII are copied as they are.
      size_t j = i + 1;
      while (j < s.size()) {
        auto d = static_cast<unsigned char>(s[j]);
        if (d < 0x20 || d >= 0x7F || d == static_cast<unsigned char>(quote) || d == '\\') break;
        j++;
      }
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    char32_t r = c;
    size_t width = 1;
    if (c >= 0x80) {
      DecodedRune d = DecodeRune(s.substr(i));
      r = d.rune;
      width = d.width;
    }
    // Width 1 separates a byte that failed to decode from a genuine U+FFFD in the text, which is
    // three bytes long and is handled as an ordinary rune. The raw byte is shown, so 0xFF gives
    // \xff.
    if (width == 1 && r == kRuneError) {
      out += "\\x";
      out.push_back(kHexLower[c >> 4]);
      out.push_back(kHexLower[c & 0xF]);
    } else {
      AppendEscapedRune(out, r, quote, asciiOnly);
    }
    i += width;
  }
  out.push_back(quote);
}

void AppendQuotedRuneWith(std::string& out, char32_t r, bool asciiOnly) {
  if (!ValidRune(r)) r = kRuneError;
  out.push_back('\'');
  AppendEscapedRune(out, r, '\'', asciiOnly);
  out.push_back('\'');
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (!ValidRune(r)) return false;
  // Space separators other than the ASCII space, controls, format characters, private-use and
  // unassigned code points reach the default, so a no-break space (U+00A0) is escaped.
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

void AppendQuote(std::string& out, std::string_view s) { AppendQuotedWith(out, s, '"', false); }
void AppendQuoteToASCII(std::string& out, std::string_view s) { AppendQuotedWith(out, s, '"', true); }

std::string Quote(std::string_view s) {
  std::string out;
  // Room for the two quotes; escapes make the string grow beyond this.
  out.reserve(s.size() + 2);
  AppendQuote(out, s);
  return out;
}

std::string QuoteToASCII(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoteToASCII(out, s);
  return out;
}

std::string QuoteRune(char32_t r) {
  std::string out;
  AppendQuotedRuneWith(out, r, false);
  return out;
}

std::string QuoteRuneToASCII(char32_t r) {
  std::string out;
  AppendQuotedRuneWith(out, r, true);
  return out;
}

bool CanBackquote(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s.substr(i));
    i += d.width;
    // A multi-byte rune passes unless it is U+FEFF, whether IsPrint accepts it or not; the checks
    // below see one-byte results alone.
    if (d.width > 1) {
      if (d.rune == 0xFEFF) return false;
      continue;
    }
    if (d.rune == kRuneError) return false;
    if ((d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7F) return false;
  }
  return true;
}

}  // namespace vorsel::core
