// ParseResponseBytes: one HTTP/1.1 response read from bytes by the upstream
// client's own response parser, for tests and fuzzing of the parser without
// a socket. The bytes are handed over in pieces of at most `chunk` bytes, as
// they could arrive from an upstream, and re-presented from the first
// unparsed byte as the client does; the end of the bytes is the end of the
// stream (a body that runs to it ends there).
//
// Thread safety: a pure function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/header.h"

namespace vorsel::http {

struct ParsedResponse {
  bool headerDone = false;  // the status line and every field were read and taken
  bool complete = false;    // and the whole body after them
  std::string error;        // the parser's complaint; empty when it had none
  int status = 0;
  int version = 0;  // 10 or 11
  Header header;
  int64_t contentLength = -1;  // as the client reports it
  bool keepAlive = false;      // with complete: the connection may carry another exchange
  std::string body;
  size_t consumed = 0;     // bytes of the input the parser took
  bool plainHead = false;  // the head was read by the quick scan of a plain head (http/head_scan.h)
};

// head: the response answers a HEAD request (it has no body).
ParsedResponse ParseResponseBytes(std::string_view bytes, size_t chunk, bool head = false);

}  // namespace vorsel::http
