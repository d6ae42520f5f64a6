// Quoting of text as %q prints it.
//
// Quote(s) gives a double-quoted literal: `\"` and `\\` escaped, \a \b \f \n
// \r \t \v for those controls, \xNN for other controls below U+0020, for
// U+007F and for every byte that is not valid UTF-8, \uNNNN / \UNNNNNNNN for
// code points that are not printable; printable Unicode is kept as it is.
// QuoteToASCII also escapes every non-ASCII code point. QuoteRune quotes one
// code point in single quotes (invalid ones as U+FFFD).
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace vorsel::core {

std::string Quote(std::string_view s);
std::string QuoteToASCII(std::string_view s);
std::string QuoteRune(char32_t r);
std::string QuoteRuneToASCII(char32_t r);
void AppendQuote(std::string& out, std::string_view s);
void AppendQuoteToASCII(std::string& out, std::string_view s);
// True when s can be written as a back-quoted literal without change: valid
// UTF-8, no controls other than tab, no '`', no U+FEFF.
bool CanBackquote(std::string_view s);
// True for letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

}  // namespace vorsel::core
