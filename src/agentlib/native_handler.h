// Pieces of the in-process handler that inspects the reverse proxy's own
// requests: the peer address without its port and the content types whose
// bodies are read for inspection.
//
// Thread safety: pure functions.
#pragma once

#include <string_view>

#include "http/server.h"

namespace vorsel::agentlib {

// The host of an address "host:port" ("10.0.0.1:5555" -> "10.0.0.1",
// "[::1]:443" -> "::1"); the address unchanged when it does not split into
// host and port.
std::string_view StripPort(std::string_view addr);

// Whether a request's body may be read for inspection by its Content-Type
// (first value, lower-cased, parameters kept): form-encoded, anything with
// "json" or "javascript", or ending in "/xml" or "+xml".
bool ValidContentType(const http::Request& r);

}  // namespace vorsel::agentlib
