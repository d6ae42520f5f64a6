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
#include <cstdint>
#include <string_view>

#include "http/body_sink.h"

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

// What a plain head's fields say of its framing: the Content-Length, a
// Transfer-Encoding, and whether the connection stays open (the Connection
// and Proxy-Connection fields, KeepAlive). For a body Beast's parser still
// reads (chunked, or to the end of the stream), Text is the head it is given
// in place of the plain one: the first line, then only the Content-Length
// and Transfer-Encoding fields, in their order. Each line is no longer than
// the one it stands for, so that head is within the parser's limit where
// the whole one is.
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

  // Whether the connection stays open after the message, as the parser
  // tells it (its keep_alive) for a head of these fields: HTTP/1.1 unless
  // "close", HTTP/1.0 only with "keep-alive", and never when the body runs
  // to the end of the stream.
  bool KeepAlive(bool http11, bool needEof) const { return (http11 ? !close_ : keepAlive_) && !needEof; }

  // The Content-Length taken, if any; whether a Transfer-Encoding was.
  bool HasLength() const { return sawLength_; }
  uint64_t Length() const { return length_; }
  bool HasCoding() const { return sawCoding_; }

 private:
  bool Add(std::string_view text);

  char buf_[128];
  size_t at_ = 0;
  bool codings_;
  bool sawLength_ = false;
  bool sawCoding_ = false;
  bool close_ = false;
  bool keepAlive_ = false;
  uint64_t length_ = 0;
};

// The state of a parser whose plain head had no body or one of a
// Content-Length, kept here rather than in Beast's parser, which is then
// never given the message at all: the parser answers is_done, keep_alive and
// the rest from it, and takes the body as Beast's would (PutBody).
struct OwnFraming {
  bool on = false;
  bool refused = false;  // the body is over the parser's limit (the head is not done)
  bool hasLength = false;
  uint64_t length = 0;  // as the head declared it
  uint64_t left = 0;    // of the body, still to come
  bool keepAlive = false;

  // As Beast's parse_body: what of the body is in [data, data + n) into the sink.
  size_t PutBody(BodySink& sink, const char* data, size_t n, boost::system::error_code& ec) {
    if (refused) {
      ec = boost::beast::http::error::body_limit;
      return 0;
    }
    ec = {};
    const size_t took = sink.Take(boost::beast::string_view(data, left < n ? static_cast<size_t>(left) : n), ec);
    left -= took;
    return took;
  }
};

}  // namespace vorsel::http::detail
