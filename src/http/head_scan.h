// A quick scan of a message head that lies whole in memory, for the parsers'
// common case: a request line or a status line and field lines that keep to
// the plain form (no folded lines, no byte a field may not hold), ending in
// an empty line. A head the scan declines is left to Beast's parser, which
// takes it as before; the scan never refuses anything itself, so every
// refusal, and every head that is not plain, reads exactly as it always did.
//
// What the scan accepts Beast's parser accepts too, with the same parts:
// a method of token bytes, a target of bytes above the blank other than DEL,
// "HTTP/1.0" or "HTTP/1.1"; names of token bytes directly before the colon;
// values of visible bytes, blanks, tabs and bytes above 0x7f, their leading
// and trailing blanks and tabs dropped.
//
// Thread safety: pure functions.
#pragma once

#include <boost/beast/http/field.hpp>
#include <cstddef>
#include <string_view>

namespace vorsel::http::detail {

struct ScannedField {
  std::string_view name;
  std::string_view value;
};

// The request line at p: its method, target and version (10 or 11), and
// where the line after it starts; nullptr where it is not plain or not all
// in [p, end).
const char* ScanRequestLine(const char* p, const char* end, std::string_view& method, std::string_view& target,
                            int& version);

// The status line at p: its version (10 or 11), code (three digits) and
// reason, and where the line after it starts; nullptr as above.
const char* ScanStatusLine(const char* p, const char* end, int& version, int& status, std::string_view& reason);

// The field lines at p, up to and with the empty line that ends the head:
// at most cap of them into fields (count says how many), and where the
// bytes after the head start; nullptr where a line is not plain, a line is
// folded, there are more than cap, or the empty line is not in [p, end).
const char* ScanFieldLines(const char* p, const char* end, ScannedField* fields, size_t cap, size_t& count);

// The head Beast's parser is given in place of a plain one, so that its
// state (the body's framing, whether the connection stays open) is what the
// whole head would have made it: the first line, then only the fields it
// acts on (Content-Length, Transfer-Encoding, Connection, Proxy-Connection,
// Upgrade), in their order. Each line is no longer than the one it stands
// for, so the head is within the parser's limit where the whole one is.
class FramingHead {
 public:
  // codings: whether a Transfer-Encoding may be taken (else it is declined).
  FramingHead(std::string_view line, bool codings);

  // Takes the field when it is one the parser acts on. False where the
  // parser's judgement is needed (a length that is not plain digits, a
  // list not in its plain form, a second Content-Length or
  // Transfer-Encoding, both of them), or the head outgrows its room.
  bool Field(boost::beast::http::field f, std::string_view value);

  // Ends the head; false where it outgrows its room.
  bool End() { return Add("\r\n"); }

  std::string_view Text() const { return std::string_view(buf_, at_); }

 private:
  bool Add(std::string_view text);

  char buf_[256];
  size_t at_ = 0;
  bool codings_;
  bool sawLength_ = false;
  bool sawCoding_ = false;
};

}  // namespace vorsel::http::detail
