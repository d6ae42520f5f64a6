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

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/optional.hpp>
#include <cassert>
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

// Where the bytes of a request target at p end: at the first byte up to the
// blank (0x20) or DEL, else at end.
const char* TargetEnd(const char* p, const char* end);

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

// What the server's request parser and the upstream client's response
// parser share: Beast's parser, and in front of it the quick scan of a plain
// head (the derived parser's PutPlainHead) with the framing it then keeps
// itself. Where a plain head has no body or one of a Content-Length, Beast's
// parser is never given the message at all (own_ is on): is_done,
// keep_alive and the rest answer from the head, and the body is taken as
// Beast's parse_body takes it. Where Beast's parser reads the body after a
// plain head (framed_), keep_alive is the head's, as the scan read it, with
// any connection field among the trailers.
//
// Put also holds back a short input that Beast 1.81 cannot take: a chunked
// body whose first chunk is the last one, given as "0\r\n" and then as fewer
// than five bytes, trips an assertion there (a false one: the code after it
// copes, and later Beast releases drop it), which a peer could make happen
// on purpose and which ends the process where assertions are on. Until the
// first chunk has been read, such input waits for five bytes, which a valid
// body always brings from there on. And it refuses a chunk line that ends
// inside an extension's quoted string, which Beast's parser reads on past
// the line (QuoteOpenAtLineEnd).
template <bool isRequest>
class PlainParser : public boost::beast::http::basic_parser<isRequest>, public BodySink {
  using Beast = boost::beast::http::basic_parser<isRequest>;

 public:
  bool plainHead = false;  // the head was read by the quick scan

  size_t Put(const char* data, size_t n, boost::system::error_code& ec) {
    if (own_.on) return PutBody(data, n, ec);
    if (!this->got_some()) {
      if (size_t used = PutPlainHead(data, n, ec); used > 0) return used;
    }
    if (n < 5 && !chunkSeen_ && is_header_done() && chunked() && !is_done()) {
      ec = boost::beast::http::error::need_more;
      return 0;
    }
    if (!inChunkData_ && is_header_done() && chunked() && !is_done() && QuoteOpenAtLineEnd(data, n)) {
      ec = boost::beast::http::error::bad_chunk_extension;
      return 0;
    }
    return this->put(boost::asio::buffer(data, n), ec);
  }

  bool is_header_done() const { return own_.on ? !own_.refused : Beast::is_header_done(); }
  bool is_done() const { return own_.on ? !own_.refused && own_.left == 0 : Beast::is_done(); }
  bool chunked() const { return !own_.on && Beast::chunked(); }
  bool keep_alive() const {
    if (own_.on) return own_.keepAlive;
    if (!framed_) return Beast::keep_alive();
    // The framing head Beast's parser was given has no connection field,
    // so its keep_alive speaks of the trailers' ones (which it takes as the
    // head's): HTTP/1.1 stays open unless either says "close", HTTP/1.0
    // only where either says "keep-alive".
    return framedHttp11_ ? framedKeepAlive_ && Beast::keep_alive()
                         : (framedKeepAlive_ && !this->need_eof()) || Beast::keep_alive();
  }
  boost::optional<std::uint64_t> content_length() const {
    if (!own_.on) return Beast::content_length();
    return own_.hasLength ? boost::optional<std::uint64_t>(own_.length) : boost::none;
  }
  void put_eof(boost::system::error_code& ec) {
    if (!own_.on) return Beast::put_eof(ec);
    ec = own_.left == 0 ? boost::system::error_code() : boost::beast::http::error::partial_message;
  }

 protected:
  // Reads a head that is whole in [data, data + n) and plain, and says how
  // the body is framed (Own or Framed); returns the bytes taken, or 0 to
  // leave the head to Beast's parser.
  virtual size_t PutPlainHead(const char* data, size_t n, boost::system::error_code& ec) = 0;

  // The body after the plain head is kept here: none, or length bytes.
  void Own(const FramingHead& framing, bool http11, bool bodiless) {
    plainHead = true;
    own_.on = true;
    own_.keepAlive = framing.KeepAlive(http11, false);
    own_.hasLength = framing.HasLength();
    own_.length = framing.Length();
    own_.left = bodiless ? 0 : own_.length;
  }
  // ... and refused, as Beast's parser refuses a length beyond its body limit.
  void Refuse(boost::system::error_code& ec) {
    own_.refused = true;
    ec = boost::beast::http::error::body_limit;
  }
  // Beast's parser reads the body after the plain head: it is given the
  // framing head, during which its callbacks must take nothing (Framing()).
  void Framed(const FramingHead& framing, bool http11, boost::system::error_code& ec) {
    plainHead = true;
    framed_ = true;
    framedHttp11_ = http11;
    framedKeepAlive_ = framing.KeepAlive(http11, false);  // and need_eof, from the parser
    const std::string_view head = framing.Text();
    [[maybe_unused]] const size_t taken = this->put(boost::asio::buffer(head.data(), head.size()), ec);
    framing_ = false;
    // Beast's parser takes all of it: no body limit is set, and its fields are ones it takes.
    assert(taken == head.size() && !ec && Beast::is_header_done());
  }
  // Whether Beast's parser is reading a framing head (its callbacks then take nothing).
  bool Framing() const { return framed_ && framing_; }

 private:
  // As Beast's parse_body: what of the body is in [data, data + n) into the sink.
  size_t PutBody(const char* data, size_t n, boost::system::error_code& ec) {
    if (own_.refused) {
      ec = boost::beast::http::error::body_limit;
      return 0;
    }
    ec = {};
    const size_t took = Take(boost::beast::string_view(data, own_.left < n ? static_cast<size_t>(own_.left) : n), ec);
    own_.left -= took;
    return took;
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
  size_t on_body_impl(boost::beast::string_view body, boost::system::error_code& ec) override { return Take(body, ec); }
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view, boost::system::error_code&) override {
    chunkSeen_ = true;
    inChunkData_ = size > 0;
  }
  size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body,
                            boost::system::error_code& ec) override {
    const size_t taken = Take(body, ec);
    if (taken == remain) inChunkData_ = false;
    return taken;
  }

  // Whether the chunk line at data (after the CRLF that ends the chunk before
  // it) is whole in [data, data + n) and ends inside an extension's quoted
  // string. Beast 1.81 reads such a string on past the line's end, to the end
  // of the input it is given, so instead of refusing the line it waits for
  // more input, and charges the chunk's size to the body limit again on each
  // try: the same bytes would fail or wait depending on how they arrived.
  // Any other fault of the line is left to Beast.
  bool QuoteOpenAtLineEnd(const char* data, size_t n) const {
    const char* p = data;
    const char* end = data + n;
    if (chunkSeen_ && end - p >= 2 && p[0] == '\r' && p[1] == '\n') p += 2;
    const char* size = p;
    while (p < end && ((*p >= '0' && *p <= '9') || ((*p | 0x20) >= 'a' && (*p | 0x20) <= 'f'))) ++p;
    if (p == size || p == end || (*p != ';' && *p != ' ' && *p != '\t')) return false;
    bool quoted = false;
    for (; p + 1 < end; ++p) {
      if (p[0] == '\r' && p[1] == '\n') return quoted;
      if (!quoted) {
        quoted = *p == '"';
      } else if (*p == '\\') {
        ++p;
        if (p + 1 < end && p[0] == '\r' && p[1] == '\n') return true;  // the escape takes the line's end
      } else if (*p == '"') {
        quoted = false;
      }
    }
    return false;  // the line is not whole yet
  }
  void on_finish_impl(boost::system::error_code&) override {}

  struct {
    bool on = false;
    bool refused = false;  // the body is over the parser's limit (the head is not done)
    bool hasLength = false;
    uint64_t length = 0;  // as the head declared it
    uint64_t left = 0;    // of the body, still to come
    bool keepAlive = false;
  } own_;
  bool framed_ = false;
  bool framing_ = true;
  bool framedHttp11_ = false;
  bool framedKeepAlive_ = false;
  bool chunkSeen_ = false;
  bool inChunkData_ = false;  // a chunk's data is being read (no chunk line is next)
};

}  // namespace vorsel::http::detail
