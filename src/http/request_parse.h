// ParseRequestBytes: one HTTP/1.1 request read from bytes by the server's own
// request parser, with the limits and checks a connection applies to it (the
// field count, a Content-Length beyond int64, transfer codings other than one
// final "chunked"), for tests and fuzzing of the parser without a socket.
//
// The bytes are handed over in pieces of at most `chunk` bytes, as they could
// arrive on a connection, and re-presented from the first unparsed byte as
// the server does, so a request split anywhere reads as it does whole.
//
// Thread safety: a pure function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/header.h"

namespace vorsel::http {

struct ParsedRequest {
  bool headerDone = false;  // the request line and every field were read and taken
  bool complete = false;    // and the whole body after them (both false after a refusal)
  std::string error;        // the parser's complaint; empty when it had none
  std::string method;
  std::string target;
  int version = 0;  // 10 or 11
  Header header;
  std::string body;
  size_t consumed = 0;     // bytes of the input the parser took
  bool keepAlive = false;  // with headerDone: the connection may carry another request after this one
  bool plainHead = false;  // the head was read by the quick scan of a plain head (http/head_scan.h)
};

struct ParseLimits {
  size_t maxHeaderBytes = 1 << 20;
  size_t maxFields = 1000;
  uint64_t maxBodyBytes = 1 << 20;
};

ParsedRequest ParseRequestBytes(std::string_view bytes, size_t chunk, const ParseLimits& limits = {});

}  // namespace vorsel::http
