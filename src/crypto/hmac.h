// HMAC-SHA256 and HKDF-SHA256 (RFC 2104, RFC 5869) on OpenSSL.
//
// Byte strings travel as std::string / std::string_view. A failure inside
// OpenSSL itself (out of memory) is a fault and throws std::runtime_error; the
// only input-dependent failure, an HKDF output longer than 255 * 32 bytes, is an
// error value.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vorsel::crypto {

inline constexpr std::size_t kSha256Size = 32;

// The 32-byte HMAC-SHA256 of data under key.
std::string HmacSha256(std::string_view key, std::string_view data);

// Compares two byte strings in time that depends only on their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// HKDF-Extract: the 32-byte pseudorandom key of salt and input keying material.
std::string HkdfSha256Extract(std::string_view salt, std::string_view ikm);

// HKDF-Expand: length bytes of output keying material from a pseudorandom key
// (at least 32 bytes) and info. Fails for length > 8160.
core::Result<std::string> HkdfSha256Expand(std::string_view prk, std::string_view info, std::size_t length);

// Extract then expand.
core::Result<std::string> HkdfSha256(std::string_view salt, std::string_view ikm, std::string_view info,
                                     std::size_t length);

}  // namespace vorsel::crypto
