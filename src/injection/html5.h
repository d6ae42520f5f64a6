// HTML5 tokenizer: a small, tolerant state machine that cuts a byte string into tags, attribute names and
// values, comments, DOCTYPE declarations and text, for the cross-site-scripting detector.
//
// It never builds a tree, never decodes entities and never fails: every input yields a finite sequence of
// tokens, each a view into the input (nothing is copied or allocated). A scan can start in five contexts
// (page text, inside a tag, inside a single-, double- or back-quoted attribute value). State hand-overs within
// one call run as a loop, so no input can grow the stack.
//
// Thread safety: one H5 belongs to one thread; the token-name table is constant, so any number of scans may
// run at once.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorsel::injection {

// Token types (H5::tokenType).
enum H5TokenType : int {
  DataText = 0,          // text between tags, CDATA content, a '<' that opens nothing
  TagNameOpen = 1,       // the name of a start tag (or of an end tag followed by white space, '/' or the end)
  TagNameClose = 2,      // the single '>' closing a start tag
  TagNameSelfClose = 3,  // the two bytes "/>"
  TagData = 4,           // never produced
  TagClose = 5,          // the name of an end tag written as "</name>"
  AttributeName = 6,     // an attribute name, possibly empty
  AttributeValue = 7,    // an attribute value without its quotes, possibly empty
  TagComment = 8,        // comment text, bogus comments ("<?...>", "<!...>", "</ ...>") and "<%...%>" blocks
  DocType = 9,           // a DOCTYPE declaration from the word DOCTYPE up to the next '>'
};

// Names of the token types, indexed by type.
inline constexpr std::array<std::string_view, 10> token2string = {
    "DataText", "TagNameOpen",   "TagNameClose",   "TagNameSelfClose", "TagData",
    "TagClose", "AttributeName", "AttributeValue", "TagComment",       "DocType",
};

// The states of the tokenizer; H5Next runs the current one.
enum class h5state : std::uint8_t {
  Data,
  TagOpen,
  EndTagOpen,
  TagName,
  TagNameClose,
  BeforeAttributeName,
  AttributeName,
  AfterAttributeName,
  BeforeAttributeValue,
  AttributeValueDoubleQuote,
  AttributeValueSingleQuote,
  AttributeValueBackQuote,
  AttributeValueNoQuote,
  AfterAttributeValueQuoted,
  SelfClosingStartTag,
  BogusComment,
  BogusComment2,
  MarkupDeclarationOpen,
  Comment,
  CDATA,
  DocType,
  Eof,
};

// Start contexts (H5::flags).
enum H5StartContext : int {
  kH5PageText = 0,
  kH5InsideTag = 1,
  kH5InSingleQuote = 2,
  kH5InDoubleQuote = 3,
  kH5InBackQuote = 4,
};

// One scan. Create it with H5(input, flags), then call H5Next until it returns 0, reading token and
// tokenType after every 1.
struct H5 {
  H5() = default;
  // A scan of input in start context flags (0-4; any other value scans as page text).
  H5(std::string_view input, int flags);

  std::string_view s;      // the input not yet consumed
  int flags = 0;           // the start context the scan was created with; the states do not read it
  std::string_view token;  // the text of the token just produced (a view into the input)
  int tokenType = DataText;
  h5state state = h5state::Data;  // the state the next H5Next call runs
  bool isClose = false;           // "</" was seen: the tag name that follows is an end tag
  bool inQuote = false;           // the scan starts inside a quoted value: its opening quote is not skipped

  // "Token: %v\nType: %s\nIs Close: %t\nIn Quote: %t" with the token text, type name and the two flags.
  std::string String() const;
  // The type name, a space and the token text quoted with escapes.
  std::string TokenString() const;
};

// Runs the current state: 1 when token and tokenType hold a new token, 0 when the input is exhausted (and
// on every later call).
int H5Next(H5& z);

// The seven white bytes: space, tab, line feed, vertical tab, form feed, carriage return and NUL.
constexpr bool iswhite(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == 0;
}
constexpr bool iswhite(char c) { return iswhite(static_cast<unsigned char>(c)); }

// Drops tab, vertical tab and space (only these) from the front of z.s; returns the first remaining byte,
// or 0xFF when nothing remains (callers test z.s.empty(), not the 0xFF).
unsigned char skipwhite(H5& z);

}  // namespace vorsel::injection
