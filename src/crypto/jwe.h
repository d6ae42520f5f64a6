// JWE compact serialization (RFC 7516) with a direct symmetric key ("alg"
// "dir") and AES-128-GCM content encryption ("enc" "A128GCM", RFC 7518): the
// form of the agent's rules packages.
//
// A compact text is five base64url parts without padding joined by ".": the
// protected header, the encrypted key (empty for "dir"), the 96-bit IV, the
// ciphertext and the 128-bit tag. The additional authenticated data is the
// protected-header part exactly as it was received.
//
// Only this one algorithm pair is accepted: any other "alg" or "enc", a
// non-empty encrypted-key part, a "zip" member (compressed content) and a "crit"
// member (extensions this reader cannot honour) are refused when the text is
// parsed.
//
// Thread safety: pure functions; JweEncrypter is immutable after New and may be
// shared.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace vorsel::crypto {

inline constexpr std::size_t kA128GcmKeySize = 16;
inline constexpr std::size_t kGcmIVSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

// A parsed compact text, before decryption.
struct JweDirA128Gcm {
  std::string protectedSegment;  // the first part as received: the additional data
  std::string header;            // the decoded protected header (a JSON object)
  std::string kid;               // the header's "kid", empty when absent
  std::string iv;
  std::string ciphertext;
  std::string tag;
};

core::Result<JweDirA128Gcm> ParseJweCompact(std::string_view text);

// Decrypts with a 16-byte content key; a wrong key and a damaged text both fail
// the tag check.
core::Result<std::string> DecryptJwe(const JweDirA128Gcm& jwe, std::string_view key);

// Makes compact texts with the protected header
// {"alg":"dir","enc":"A128GCM","kid":<kid>} (kid as core::AppendJsonString
// writes it) and a fresh random IV for each text.
class JweEncrypter {
 public:
  // Fails unless key is 16 bytes.
  static core::Result<JweEncrypter> New(std::string_view key, std::string_view kid);

  core::Result<std::string> EncryptCompact(std::string_view plaintext) const;

 private:
  JweEncrypter(std::string key, std::string protectedSegment)
      : key_(std::move(key)), protectedSegment_(std::move(protectedSegment)) {}

  std::string key_;
  std::string protectedSegment_;  // base64url of the header JSON
};

}  // namespace vorsel::crypto
