/*
 * Walks the HTML5 tokens of a text and reports the first construct that could carry script. IsXSS
 * runs isxss as page text and then once per entry of xssstates, stopping at the first finding, or
 * after the page-text walk if that saw a complete document. Within a walk, tag names are judged at
 * once, while attribute names are classed by isBlackAttr, and that class picks the test ValueTest
 * runs on the value that follows. The patterns have to be upper case, since strcasecmp folds only
 * the input.
 */
#include "injection/xss.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>

#include "core/hex.h"
#include "core/utf8.h"
#include "injection/html5.h"
#include "injection/xss_data.h"
#include "injection/xss_internal.h"

namespace vorsel::injection {
namespace xss {
namespace {

// Sorted copy of the event-handler names for binary search, built once.
struct EventSet {
  // Views of the names in xssEventsList; the characters are not copied.
  std::array<std::string_view, kXSSEventsCount> sorted;
  std::size_t longest = 0;
  EventSet() : sorted(xssEventsList) {
    std::sort(sorted.begin(), sorted.end());
    for (auto n : sorted) longest = std::max(longest, n.size());
  }
};

// Built on the first call; C++ runs the initialization of a local static once, even when several
// threads arrive together.
const EventSet& Events() {
  static const EventSet set;
  return set;
}

}  // namespace

// --- comparisons ---

bool strcasecmp(std::string_view src, std::string_view prefix, bool startswith) {
  // NUL bytes only make src longer, so a src with fewer bytes than the pattern cannot match.
  if (src.size() < prefix.size()) return false;
  std::size_t matched = 0;
  for (char ch : src) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == 0) continue;
    // The whole pattern has matched and another non-NUL byte follows. Against JAVA, "javascript"
    // therefore holds only with startswith, while "java" followed by NULs holds in both forms.
    if (matched == prefix.size()) return startswith;
    if (ToUpperASCII(c) != static_cast<unsigned char>(prefix[matched])) return false;
    ++matched;
  }
  return matched == prefix.size();
}

bool strcasecmpEndsWith(std::string_view src, std::string_view suffix) {
  if (src.size() < suffix.size()) return false;
  return strcasecmpWithNull(src.substr(src.size() - suffix.size()), suffix);
}

bool strcontains(std::string_view src, std::string_view prefix) {
  // An empty pattern is refused because prefix[0] is read below, and the length test keeps last
  // from wrapping below zero.
  if (prefix.empty() || src.size() < prefix.size()) return false;
  const unsigned char first = static_cast<unsigned char>(prefix[0]);
  const std::size_t last = src.size() - prefix.size();
  for (std::size_t p = 0; p <= last; ++p) {
    // The cheap first-byte test comes before the full comparison, which still steps over NULs
    // inside the match.
    if (ToUpperASCII(static_cast<unsigned char>(src[p])) == first && strcasecmpStartsWith(src.substr(p), prefix)) {
      return true;
    }
  }
  return false;
}

// --- entity decoding ---

constinit const std::array<int, 256> gshexdecodemap = [] {
  std::array<int, 256> m{};
  // The mark for a non-hexadecimal byte is 256, which no digit value can equal; hexDecode and
  // decodeCSS test for the same mark.
  for (int c = 0; c < 256; ++c) m[c] = core::kHexValue[c] == core::kNotHex ? 256 : core::kHexValue[c];
  return m;
}();

// Takes one character off the front of src, decoding a numeric reference, and moves src past what
// it used. "&#x6A;ava" gives 6 * 16 + 10 = 106, which is 'j', and leaves "ava"; the ';' is
// optional. Named references are not decoded: their '&' comes back as it is. The 0 for an empty
// src looks like a NUL byte, so a caller has to check for empty first.
unsigned char htmldecodeCharAt(std::string_view& src) {
  // Compared after each further digit, so v cannot wrap: the largest v carried on, times 16 plus
  // 15, is 16781311.
  constexpr unsigned kLimit = 1048831;  // 0x1000FF
  if (src.empty()) return 0;
  const unsigned char first = static_cast<unsigned char>(src[0]);
  if (first != '&' || src.size() < 4) {
    src.remove_prefix(1);
    return first;
  }
  if (src[1] != '#') {
    src.remove_prefix(1);
    return '&';
  }
  unsigned base;
  std::size_t i;  // index of the first digit
  if (src[2] == 'x' || src[2] == 'X') {
    base = 16;
    i = 3;
  } else if (src[2] >= '0' && src[2] <= '9') {
    base = 10;
    i = 2;
  } else {
    src.remove_prefix(2);
    return '&';
  }
  auto digit = [base](unsigned char c) -> int {
    if (base == 16) return gshexdecodemap[c] == 256 ? -1 : gshexdecodemap[c];
    return (c >= '0' && c <= '9') ? c - '0' : -1;
  };
  int d = digit(static_cast<unsigned char>(src[i]));
  if (d < 0) {  // only possible for "&#x" without a hexadecimal digit
    src.remove_prefix(1);
    return '&';
  }
  unsigned v = static_cast<unsigned>(d);
  std::size_t pos = i + 1;
  for (;;) {
    if (pos >= src.size()) break;
    unsigned char c = static_cast<unsigned char>(src[pos]);
    if (c == ';') {
      ++pos;
      break;
    }
    d = digit(c);
    if (d < 0) break;
    v = v * base + static_cast<unsigned>(d);
    if (v > kLimit) {
      src.remove_prefix(pos);
      return '&';
    }
    ++pos;
  }
  src.remove_prefix(pos);
  // A code point above 255 does not fit the return type; the '?' returned for it occurs in none of
  // the patterns isBlackURL looks for.
  return v > 255 ? '?' : static_cast<unsigned char>(v);
}

// Matches the decoded text of src against prefix. Ahead of the first match, characters up to 0x20
// are skipped; after it only NULs are, so " &#106;ava" starts with JAVA but "j ava" does not. src
// is a copy of the caller's view, which therefore does not move.
bool htmlencodeStartsWith(std::string_view src, std::string_view prefix) {
  bool first = true;
  for (char pc : prefix) {
    unsigned char want = ToUpperASCII(static_cast<unsigned char>(pc));
    unsigned char c;
    for (;;) {
      if (src.empty()) return false;
      c = htmldecodeCharAt(src);
      if (first ? c > 0x20 : c != 0) break;
    }
    if (ToUpperASCII(c) != want) return false;
    first = false;
  }
  return true;
}

// --- tags and attributes ---

bool isObjectTag(std::string_view name) { return strcasecmpWithNull(name, snippetObject); }
bool isLinkTag(std::string_view name) { return strcasecmpWithNull(name, snippetLink); }
bool isHeadTag(std::string_view name) { return strcasecmpWithNull(name, snippetHead); }
bool isStyleTag(std::string_view name) { return strcasecmpWithNull(name, snippetStyle); }
bool isHTMLTag(std::string_view name) { return strcasecmpWithNull(name, snippetHTML); }

// The upper-cased first byte of s that is not NUL (0 when there is none): the equality form can only hold
// against a pattern that begins with it.
static unsigned char FirstNonNulUpper(std::string_view s) {
  for (char c : s) {
    if (c != 0) return ToUpperASCII(static_cast<unsigned char>(c));
  }
  return 0;
}

bool isBlackTag(std::string_view name) {
  if (name.size() < 3) return false;
  const unsigned char first = FirstNonNulUpper(name);
  for (auto t : blacktags) {
    if (static_cast<unsigned char>(t[0]) == first && strcasecmpWithNull(name, t)) return true;
  }
  // SVG and XSL are matched as prefixes, so "svgx" counts too. Reading three bytes relies on the
  // length test at the top.
  unsigned char c0 = ToUpperASCII(static_cast<unsigned char>(name[0]));
  unsigned char c1 = ToUpperASCII(static_cast<unsigned char>(name[1]));
  unsigned char c2 = ToUpperASCII(static_cast<unsigned char>(name[2]));
  if ((c0 == 'S' && c1 == 'V' && c2 == 'G') || (c0 == 'X' && c1 == 'S' && c2 == 'L')) return true;
  // A namespaced name is tested from its first colon on: "x:script" gives ":script", which matches
  // snippetColonScript.
  std::size_t colon = name.find(':');
  if (colon != std::string_view::npos) return strcasecmpStartsWith(name.substr(colon), snippetColonScript);
  return false;
}

bool isEventName(std::string_view upperName) {
  const EventSet& set = Events();
  // The comparison is exact, so the name must already be in upper case.
  return std::binary_search(set.sorted.begin(), set.sorted.end(), upperName);
}

// Returns the class of the first rule that holds, so the order of the tests matters.
attrClass isBlackAttr(std::string_view name, bool isobject) {
  if (name.size() < 3) return attrNone;
  if (strcasecmpWithNull(name, snippetOnError)) return attrBlack;
  // A name of five or more bytes that begins with "on" is decided in this block alone: it is in
  // the event set or it gets attrNone, and the tables below are not consulted.
  if (name.size() >= 5 && (name[0] == 'o' || name[0] == 'O') && (name[1] == 'n' || name[1] == 'N')) {
    // Upper-case by Unicode rules into a bounded buffer: a name whose upper-case form is longer than the
    // longest event name cannot be one.
    std::array<char, 64> buf;
    // The min keeps the span inside buf whatever the length of the longest listed name.
    std::optional<std::size_t> n =
        core::ToUpperInto(std::span(buf).first(std::min(buf.size(), Events().longest)), name);
    if (!n) return attrNone;
    return isEventName(std::string_view(buf.data(), *n)) ? attrEvent : attrNone;
  }
  const unsigned char first = FirstNonNulUpper(name);
  for (const xsstoken& row : blackattr) {
    if (static_cast<unsigned char>(row.name[0]) == first && strcasecmpWithNull(name, row.name)) return row.ttype;
  }
  if (strcasecmpEndsWith(name, snippetHandler)) return attrBlack;
  if (strcasecmpStartsWith(name, snippetXlink)) return attrBlack;
  // Reached only when nothing above matched, so objattr can add names for an OBJECT tag but cannot
  // override a row of blackattr.
  if (isobject) {
    for (const xsstoken& row : objattr) {
      if (static_cast<unsigned char>(row.name[0]) == first && strcasecmpWithNull(name, row.name)) return row.ttype;
    }
  }
  return attrNone;
}

// --- value tests ---

bool isJavascript(std::string_view value) {
  if (value.size() < 3) return false;
  if (value == snippetKCF) return true;
  if (strcasecmpWithNull(value, snippetInputBox) || strcasecmpWithNull(value, snippetMsgBox)) return true;
  // One byte other than a letter or a space is enough: "alert(1)" gives true at its '(', while
  // "some words" gives false.
  for (char ch : value) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (c != ' ' && !letter) return true;
  }
  return false;
}

bool isBlackURL(std::string_view value) {
  // Leading control bytes, spaces and bytes above 0x7E are stepped over before the comparison. The
  // leading word is enough, without a ':', so "java/a" is reported like "javascript:a".
  std::size_t i = 0;
  while (i < value.size() &&
         (static_cast<unsigned char>(value[i]) < 0x21 || static_cast<unsigned char>(value[i]) > 0x7E)) {
    ++i;
  }
  std::string_view rest = i == value.size() ? value : value.substr(i);
  return htmlencodeStartsWith(rest, snippetData) || htmlencodeStartsWith(rest, snippetJava) ||
         htmlencodeStartsWith(rest, snippetVbscript) || htmlencodeStartsWith(rest, snippetViewSource);
}

bool isBadAttrType(std::string_view value) {
  return strcontains(value, snippetJavascript) || strcontains(value, snippetXScriptlet);
}

bool isBadCharset(std::string_view value) {
  return strcontains(value, snippetUTF7a) || strcontains(value, snippetUTF7b) || strcontains(value, snippetMacFarsi) ||
         strcontains(value, snippetJavascript);
}

bool isBadHTTPEquiv(std::string_view value) {
  return strcasecmpStartsWith(value, snippetRefresh) || strcasecmpStartsWith(value, snippetSetCookie) ||
         strcasecmpStartsWith(value, snippetLink);
}

bool isSafeURL(std::string_view url) {
  static constexpr std::array<std::string_view, 11> kSafe = {
      snippetMimeGIF, snippetMimePNG, snippetMimeJPG,   snippetMimeJPEG, snippetMimeTTF,      snippetMimeWOFF,
      snippetMimeEOT, snippetMimeOTF, snippetMimeWOFF2, snippetMimeSWF,  snippetMimePreziKEG,
  };
  // Only the ending counts: "a.PNG" matches, "a.png?x" does not.
  for (auto suffix : kSafe) {
    if (strcasecmpEndsWith(url, suffix)) return true;
  }
  return false;
}

std::vector<std::string_view> extractURLs(std::string_view s) {
  std::vector<std::string_view> urls;
  forEachURL(s, [&urls](std::string_view u) {
    urls.push_back(u);
    return true;
  });
  return urls;
}

bool allSafeURLs(std::string_view s) {
  return forEachURL(s, [](std::string_view u) { return isSafeURL(u); });
}

bool isBadCSS(std::string_view value) {
  if (value.size() < 2) return false;
  // d may point into buf, so buf has to live until the last test on d.
  std::string buf;
  std::string_view d = decodeCSS(value, buf);
  if (strcontains(d, snippetExpression) || strcontains(d, snippetAtImport) || strcontains(d, snippetBogusComment) ||
      strcontains(d, snippetJavascript)) {
    return true;
  }
  return !allSafeURLs(d);
}

bool isValidDocType(std::string_view text) { return strcasecmpStartsWith(text, snippetDoctypeHTML); }
bool isXMLProlog(std::string_view text) { return strcasecmpStartsWith(text, snippetXMLProlog); }

// --- the walk ---

namespace {

bool ValueTest(attrClass attr, std::string_view value, bool isObject) {
  switch (attr) {
    case attrNone:
      return false;
    case attrBlack:
      // A lone "=" is the one value not reported for a black attribute.
      return value != "=";
    case attrEvent:
      return isJavascript(value);
    case attrURL:
      return isBlackURL(value);
    case attrType:
      return isBadAttrType(value);
    case attrStyle:
      return isBadCSS(value);
    case attrAttributeName:
      // The value is itself judged as an attribute name: "onerror" gives attrBlack here and so a
      // finding.
      return isBlackAttr(value, isObject) != attrNone;
    case attrHTTPEquiv:
      return isBadHTTPEquiv(value);
    case attrCharset:
      return isBadCharset(value);
  }
  return false;
}

// Each class that ValueTest can report needs a case here; without one, isxss would return xssNone
// for a finding.
XSSCase CaseOf(attrClass attr) {
  switch (attr) {
    case attrBlack:
      return xssBlackAttr;
    case attrEvent:
      return xssEventHandler;
    case attrURL:
      return xssBlackURL;
    case attrType:
      return xssAttrType;
    case attrStyle:
      return xssStyleAttr;
    case attrAttributeName:
      return xssAttributeName;
    case attrHTTPEquiv:
      return xssHTTPEquiv;
    case attrCharset:
      return xssCharset;
    case attrNone:
      break;
  }
  return xssNone;
}

}  // namespace

XSSCase isxss(std::string_view s, int flags) {
  H5 h(s, flags);
  // isStyle and isHead last from the opening tag name to the matching TagClose, whereas isObject
  // is lowered at the next TagNameClose.
  bool isStyle = false, isHead = false, isObject = false;
  // Progress towards a complete document: 0 nothing decisive yet, 1 DOCTYPE seen, 2 HTML tag
  // opened, 3 HEAD after HTML or an XML prolog, -1 another tag came first, which rules a document
  // out. "<!DOCTYPE html><html><head>" goes 1, 2, 3.
  int fullHTML = 0;
  attrClass attr = attrNone;
  while (H5Next(h) != 0) {
    const int t = h.tokenType;
    const std::string_view x = h.token;
    // A class holds only for the value directly after its name; a value without a name is tested
    // under attrNone, which reports nothing.
    if (t != AttributeValue) attr = attrNone;
    switch (t) {
      case DataText:
        if (isStyle && isBadCSS(x)) return xssStyleText;
        break;
      case TagNameOpen:
        if (isHeadTag(x)) {
          isHead = true;
          if (fullHTML == 2) fullHTML = 3;
        } else if (isLinkTag(x)) {
          if (!isHead) return xssLinkOutsideHead;
        } else if (isStyleTag(x)) {
          isStyle = true;
        } else if (isHTMLTag(x) && (fullHTML == 0 || fullHTML == 1)) {
          fullHTML = 2;
        } else if (isObjectTag(x)) {
          isObject = true;
        } else if (isBlackTag(x)) {
          return xssBlackTag;
        }
        if (fullHTML == 0) fullHTML = -1;
        break;
      case TagNameClose:
        isObject = false;
        break;
      case TagClose:
        if (isHeadTag(x)) isHead = false;
        if (isStyleTag(x)) isStyle = false;
        break;
      case AttributeName:
        attr = isBlackAttr(x, isObject);
        break;
      case AttributeValue:
        if (ValueTest(attr, x, isObject)) return CaseOf(attr);
        attr = attrNone;
        break;
      case TagComment:
        // Must come before the XML test below, since a prolog also begins with XML and would be
        // reported there. Once a tag name or DOCTYPE has been seen, a prolog does fall through to
        // that test.
        if (fullHTML == 0 && isXMLProlog(x)) {
          fullHTML = 3;
        } else if (strcasecmpStartsWith(x, snippetXML)) {
          return xssCommentXML;
        } else if (strcasecmpStartsWith(x, snippetImport)) {
          return xssCommentImport;
        } else if (strcasecmpStartsWith(x, snippetEntity) &&
                   (x.find(snippetSystem) != std::string_view::npos || x.find("&#x3C") != std::string_view::npos)) {
          // ENTITY alone is not enough; the token must also hold SYSTEM or "&#x3C", the reference
          // for '<'.
          return xssCommentEntity;
        }
        break;
      case DocType:
        if (!isValidDocType(x)) return xssBadDocType;
        if (fullHTML == 0) fullHTML = 1;
        break;
      default:  // TagNameSelfClose, TagData
        break;
    }
  }
  // Findings have returned earlier, so a complete document that contains a black tag is still
  // reported as that tag.
  return fullHTML == 3 ? xssDocument : xssNone;
}

}  // namespace xss

namespace xss {

// Makes the same walks as IsXSS but without its shortcuts on '<' and '='. The two must agree, so a
// changed shortcut can be compared against this.
bool IsXSSFull(std::string_view s) {
  XSSCase r = isxss(s, kH5PageText);
  // The context walks are skipped, as they would read the document as the inside of a tag and
  // could report its ordinary markup.
  if (r == xssDocument) return false;
  if (r != xssNone) return true;
  for (int flags : xssstates) {
    if (isxss(s, flags) != xssNone) return true;
  }
  return false;
}

}  // namespace xss

bool IsXSS(std::string_view s) {
  using namespace xss;
  // Without a '<' no tag, comment or DOCTYPE can start, so the page-text walk sees one text token and finds
  // nothing. The context walks then produce attribute names, '>' and text only; a value (the only thing
  // they test) needs an '=' after a name, except the value a quoted context starts in, which is tested under
  // no attribute. So without '<' and '=' nothing can be found, and without '<' the page-text walk is skipped.
  if (s.empty()) return false;
  // The empty case has to return first: a default string_view has a null data(), which memchr must
  // not be given.
  const bool hasLT = std::memchr(s.data(), '<', s.size()) != nullptr;
  if (hasLT) {
    XSSCase r = isxss(s, kH5PageText);
    if (r == xssDocument) return false;
    if (r != xssNone) return true;
  } else if (std::memchr(s.data(), '=', s.size()) == nullptr) {
    return false;
  }
  for (int flags : xssstates) {
    // Here xssDocument counts as a finding too; only the page-text walk can clear a text as a
    // document.
    if (isxss(s, flags) != xssNone) return true;
  }
  return false;
}

}  // namespace vorsel::injection
