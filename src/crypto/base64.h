// Base64 in the two forms the agent uses: the URL-safe alphabet without
// padding (secret access keys, the parts of JWS and JWE compact texts) and the
// standard alphabet with "=" padding (exported IP sets).
//
// Both decoders are strict about their alphabet: any byte outside it,
// white space included, is an error. The bits of the last character that carry
// no data are ignored, so "AB" and "AA" both decode to one zero byte.
// Errors read "illegal base64 data at input byte N", N counted from 0.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace vorsel::crypto {

// URL-safe alphabet (A-Z a-z 0-9 - _), no padding.
std::string Base64URLEncode(std::string_view data);
core::Result<std::string> Base64URLDecode(std::string_view text);

// Standard alphabet (A-Z a-z 0-9 + /), padded with "=" to a multiple of 4.
std::string Base64StdEncode(std::string_view data);
core::Result<std::string> Base64StdDecode(std::string_view text);

}  // namespace vorsel::crypto
