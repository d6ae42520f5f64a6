// Building blocks of the cross-site-scripting detector, exposed for its tests: the case-insensitive
// comparisons, entity and CSS decoding, the tag, attribute and value tests, and one walk.
//
// Thread safety: pure functions over constant tables; any number of threads may call them at once.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "injection/xss_data.h"
#include "injection/xss_types.h"

namespace vorsel::injection::xss {

// Upper-cases an ASCII letter and leaves every other byte unchanged.
constexpr unsigned char ToUpperASCII(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - ('a' - 'A')) : c;
}

// Compares src with the upper-case pattern prefix, ignoring ASCII case and skipping NUL bytes of src. With
// startswith the result is true as soon as the whole pattern matched; without it src must end there too. A src
// with fewer bytes than the pattern (NUL bytes counted) never matches.
bool strcasecmp(std::string_view src, std::string_view prefix, bool startswith);
inline bool strcasecmpWithNull(std::string_view src, std::string_view prefix) { return strcasecmp(src, prefix, false); }
inline bool strcasecmpStartsWith(std::string_view src, std::string_view prefix) {
  return strcasecmp(src, prefix, true);
}
// The equality form over the last suffix.size() bytes of src.
bool strcasecmpEndsWith(std::string_view src, std::string_view suffix);
// True when the prefix form matches at some position of src (prefix is upper case and not empty).
bool strcontains(std::string_view src, std::string_view prefix);

// Hexadecimal digit values; 256 for bytes that are no hexadecimal digit.
extern const std::array<int, 256> gshexdecodemap;

// Decodes one character from the front of src (never empty) and removes what it consumed. Numeric character
// references (decimal and hexadecimal, up to 0x1000FF) decode; values above 255 give '?'. Named entities
// do not decode.
unsigned char htmldecodeCharAt(std::string_view& src);
// True when the entity-decoded text of src begins with the upper-case pattern (ASCII case ignored). Decoded
// characters up to 0x20 are skipped before the first pattern byte matched, decoded NULs after that.
bool htmlencodeStartsWith(std::string_view src, std::string_view prefix);

// The value of 1 to 6 hexadecimal digits, most significant first.
std::uint32_t hexDecode(std::string_view s);
// Decodes CSS backslash escapes. Returns a view of s itself when s holds no backslash; otherwise decodes into
// buf and returns a view of buf.
std::string_view decodeCSS(std::string_view s, std::string& buf);

bool isObjectTag(std::string_view name);
bool isLinkTag(std::string_view name);
bool isHeadTag(std::string_view name);
bool isStyleTag(std::string_view name);
bool isHTMLTag(std::string_view name);
bool isBlackTag(std::string_view name);
// The class of attribute name; isobject adds the OBJECT-only attributes.
attrClass isBlackAttr(std::string_view name, bool isobject);
// True when the upper-case name is an event-handler attribute name.
bool isEventName(std::string_view upperName);

bool isJavascript(std::string_view value);
bool isBlackURL(std::string_view value);
bool isBadAttrType(std::string_view value);
bool isBadCSS(std::string_view value);
bool isBadHTTPEquiv(std::string_view value);
bool isBadCharset(std::string_view value);
bool isValidDocType(std::string_view text);
bool isXMLProlog(std::string_view text);

// The "url(...)" references of CSS text, trimmed of spaces and quotes, in order.
std::vector<std::string_view> extractURLs(std::string_view s);
// Calls fn for each URL extractURLs would return, stopping early when fn returns false; returns false when it
// stopped early.
template <typename Fn>
bool forEachURL(std::string_view s, Fn&& fn);
bool isSafeURL(std::string_view url);
bool allSafeURLs(std::string_view s);

// One walk over the tokens of s from start context flags.
XSSCase isxss(std::string_view s, int flags);

// The start contexts walked after the page-text walk finds nothing, in order.
inline constexpr int xssstates[] = {1, 2, 3, 4};

// IsXSS without its shortcut for values that cannot hold a finding (the reference for testing it).
bool IsXSSFull(std::string_view s);

// --- implementation of the template ---

template <typename Fn>
bool forEachURL(std::string_view s, Fn&& fn) {
  if (s.size() < 4) return true;
  std::size_t p = 0;
  while (p + 4 <= s.size()) {
    if (ToUpperASCII(static_cast<unsigned char>(s[p])) == 'U' && strcasecmpStartsWith(s.substr(p), snippetURL)) {
      std::size_t start = p + 4;
      std::size_t close = s.find(')', start);
      std::size_t end = close == std::string_view::npos ? s.size() : close;
      std::string_view url = s.substr(start, end - start);
      auto trimmed = [](char c) { return c == ' ' || c == '\'' || c == '"'; };
      while (!url.empty() && trimmed(url.front())) url.remove_prefix(1);
      while (!url.empty() && trimmed(url.back())) url.remove_suffix(1);
      if (!fn(url)) return false;
      if (close == std::string_view::npos) break;
      p = close + 1;
      continue;
    }
    ++p;
  }
  return true;
}

}  // namespace vorsel::injection::xss
