// The XML body walker and its tokenizer.
//
// XMLPairs::Parse makes one forward pass over a body: every attribute value
// and every piece of character data (trimmed of white space, empty ones
// skipped) becomes a [path, text] pair. The path is Root followed by the
// enclosing element names joined with "/" ("/a/b" under the root "/"); an
// attribute adds "[@name]" ("/a/b[@c]"). With RemoveBenign, values made only
// of ASCII letters and digits are left out. Directives give
// ["_XML_DIRECTIVE", text] and processing instructions (the XML declaration
// included) ["_XML_PROCINST", target + " " + text] unless RemoveMeta.
// Comments give nothing. It stops with ResourceExceededError when an element
// would reach MaxDepth, when the pair count reaches MaxElements, or when the
// pair budget is spent; with an XMLSyntaxError (pairs so far kept) for
// markup the tokenizer cannot read.
//
// XMLTokenizer is our own, lenient the way a firewall must be to see what a
// server might accept: names lose their namespace prefix ("s:Body" is
// "Body"); CR LF and lone CR become LF; the predefined entities and
// character references are decoded, an unknown or malformed reference stays
// as written; attribute values may be unquoted ("a=1") or missing ("a", taken
// as "a"); an end tag that names no open element closes the innermost one
// (one that names an outer open element is an error).
// Character data is cut into separate pieces by comments, CDATA sections and
// processing instructions (a CDATA section is a piece of its own). It never
// expands or loads anything a document type declares; a declared encoding
// other than UTF-8 is an error, as is an end tag with no element open and
// input that ends while an element is open.
//
// Thread safety: a tokenizer belongs to one walk; Parse is a pure function of
// the settings and the body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/body_walk.h"

namespace vorsel::agent {

struct XMLAttr {
  std::string_view Name;  // local part
  std::string Value;      // decoded
};

struct XMLToken {
  enum class Kind { kStartElement, kEndElement, kCharData, kComment, kProcInst, kDirective };
  Kind kind = Kind::kCharData;
  std::string_view Name;  // element local name or instruction target
  std::string Text;       // character data (decoded), instruction text, directive text
  std::vector<XMLAttr> Attrs;
};

class XMLTokenizer {
 public:
  explicit XMLTokenizer(std::string_view input) : in_(input) {}

  enum class Status { kToken, kEnd, kError };
  // The next token into tok (its storage is reused). kEnd at the end of input
  // with no element open; kError (see Err) for malformed input.
  Status Next(XMLToken& tok);
  const XMLSyntaxError& Err() const { return err_; }
  // Input bytes consumed so far.
  size_t Offset() const { return pos_; }
  // Number of elements open.
  size_t Depth() const { return open_.size(); }

 private:
  Status Fail(std::string msg);
  Status Markup(XMLToken& tok);
  Status StartTag(XMLToken& tok);
  Status EndTag(XMLToken& tok);
  Status ProcInst(XMLToken& tok);
  Status Bang(XMLToken& tok);
  std::string_view ReadName();
  void SkipSpace();
  // Decodes text (entities, CR LF) into out, stopping before any byte in stops.
  void AppendText(std::string_view raw, std::string& out);

  std::string_view in_;
  size_t pos_ = 0;
  std::vector<std::string_view> open_;  // names of the open elements
  bool pendingEnd_ = false;             // an empty-element tag's end is due
  XMLSyntaxError err_;
};

struct XMLPairs {
  std::string Root;
  int64_t MaxElements = 0;
  int64_t MaxDepth = 25;
  bool RemoveBenign = false;
  bool RemoveMeta = false;

  // budget 0: PairBudget(raw.size()).
  WalkResult Parse(std::string_view raw, size_t budget = 0) const;
};

// True when every byte is an ASCII letter or digit.
bool isBenignValue(std::string_view s);

}  // namespace vorsel::agent
