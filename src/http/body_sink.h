// BodySink: where an HTTP/1.1 parser of ours puts body bytes. Body bytes go
// straight into the buffer of the read being served, never into a buffer of
// the parser's own; a put with no room left stops at need_buffer, and the
// bytes it could not take are parsed again by the next read.
//
// Thread safety: used by the one thread that drives its parser.
#pragma once

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstring>
#include <span>

namespace vorsel::http::detail {

struct BodySink {
  char* out = nullptr;
  size_t outLen = 0;
  size_t produced = 0;

  // The buffer the next put fills.
  void Aim(std::span<char> buf) {
    out = buf.data();
    outLen = buf.size();
    produced = 0;
  }
  // Lets go of the buffer; returns the bytes placed in it.
  size_t Release() {
    out = nullptr;
    outLen = 0;
    return produced;
  }
  // For the parser's body callbacks: copies what fits.
  size_t Take(boost::beast::string_view body, boost::system::error_code& ec) {
    if (out == nullptr || outLen == 0) {
      ec = boost::beast::http::error::need_buffer;
      return 0;
    }
    size_t n = std::min(outLen, body.size());
    std::memcpy(out, body.data(), n);
    out += n;
    outLen -= n;
    produced += n;
    if (n < body.size()) ec = boost::beast::http::error::need_buffer;
    return n;
  }
};

}  // namespace vorsel::http::detail
