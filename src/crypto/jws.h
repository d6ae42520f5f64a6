// JWS compact serialization (RFC 7515) with HMAC-SHA256 ("alg" "HS256"): the
// signed envelope of collector uploads.
//
// The signer takes the protected header as finished JSON text, so the caller
// decides its members, their order and escaping; the signature is the
// HMAC-SHA256 of the ASCII bytes "<base64url header>.<base64url payload>".
// The verifier accepts only "alg" "HS256", refuses a "crit" member and compares
// signatures in constant time.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace vorsel::crypto {

// The compact text of payload signed with key under headerJSON.
std::string SignJwsCompactHS256(std::string_view headerJSON, std::string_view payload, std::string_view key);

struct VerifiedJws {
  std::string header;   // the decoded protected header (JSON text)
  std::string payload;  // the decoded payload
};

core::Result<VerifiedJws> VerifyJwsCompactHS256(std::string_view text, std::string_view key);

}  // namespace vorsel::crypto
