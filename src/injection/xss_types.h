// Types shared by the cross-site-scripting detector and its tables: walk results, attribute classes and the
// attribute table row.
//
// Thread safety: plain values.
#pragma once

#include <string_view>

namespace vorsel::injection::xss {

// The result of one walk over the tokens of an input.
enum XSSCase : int {
  xssNone = 0,             // nothing found
  xssDocument = 1,         // the input is a complete HTML (or XML) document
  xssBadDocType = 2,       // a DOCTYPE that does not begin "DOCTYPE HTML"
  xssLinkOutsideHead = 3,  // a LINK tag outside a HEAD element
  xssStyleText = 4,        // bad CSS in the text of a STYLE element
  xssBlackTag = 5,         // a black tag
  xssBlackAttr = 6,        // a value for an attribute that is black whatever its value
  xssEventHandler = 7,     // script in an event-handler attribute
  xssStyleAttr = 8,        // bad CSS in a STYLE attribute
  xssHTTPEquiv = 9,        // a dangerous HTTP-EQUIV value
  xssAttrType = 10,        // a script type in a TYPE attribute
  xssCharset = 11,         // a dangerous charset in CONTENT or CHARSET
  xssBlackURL = 12,        // a script URL in a URL attribute
  xssAttributeName = 13,   // an ATTRIBUTENAME value that names a black attribute
  xssCommentXML = 15,      // a comment that begins "XML"
  xssCommentImport = 16,   // a comment that begins "IMPORT"
  xssCommentEntity = 17,   // an ENTITY declaration with "SYSTEM" or "&#x3C"
};

// Attribute classes: each names the test that the attribute's value gets.
enum attrClass : int {
  attrNone = 0,           // no test
  attrBlack = 1,          // any value except the single byte '='
  attrEvent = 2,          // isJavascript
  attrURL = 3,            // isBlackURL
  attrType = 4,           // isBadAttrType
  attrStyle = 5,          // isBadCSS
  attrAttributeName = 6,  // isBlackAttr of the value is not attrNone
  attrHTTPEquiv = 7,      // isBadHTTPEquiv
  attrCharset = 8,        // isBadCharset
};

// One row of an attribute table: an upper-case name and its class.
struct xsstoken {
  std::string_view name;
  attrClass ttype;
};

}  // namespace vorsel::injection::xss
