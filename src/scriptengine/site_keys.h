// Site access keys and the keys derived from them.
//
// An AgentSiteKeyPair is a site's public access key id (36 bytes, content not
// checked) and its 32-byte secret access key, which is configured as 43
// characters of unpadded URL-safe Base64. From the secret two keys are
// derived with HKDF-SHA256 (salts and labels in key_constants.h): the 32-byte
// upload signing key and the 16-byte download encryption key. The access key
// id takes no part in either, so two pairs with the same secret derive the
// same keys.
//
// GetKeyFn is how a rules package finds its content key: it is called with the
// package's header fields ({"kid": ...} when opening, {"kid", "version"} when
// making one).
//
// Thread safety: AgentSiteKeyPair is an immutable value; the key functions it
// makes hold their own copy of the key and may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vorsel::scriptengine {

using KeyHeaders = std::map<std::string, std::string>;
using GetKeyFn = std::function<core::Result<std::string>(const KeyHeaders&)>;

inline constexpr std::size_t kAccessKeyIDLength = 36;
inline constexpr std::size_t kSecretAccessKeyTextLength = 43;
inline constexpr std::size_t kSecretAccessKeySize = 32;
inline constexpr std::size_t kUploadSigningKeySize = 32;
inline constexpr std::size_t kDownloadEncryptionKeySize = 16;

class AgentSiteKeyPair {
 public:
  // An empty pair (no id, an all-zero secret); only NewAgentSiteKeyPair makes
  // pairs that are fit for use.
  AgentSiteKeyPair() = default;

  const std::string& AccessKeyID() const { return accessKeyID_; }
  // Each derived anew at every call.
  std::string UploadSigningKey() const;
  std::string DownloadEncryptionKey() const;
  // Derives the download encryption key once, now, and returns a key function
  // that answers it for any header map, never an error.
  GetKeyFn DownloadEncryptionKeyFn() const;

 private:
  friend core::Result<AgentSiteKeyPair> NewAgentSiteKeyPair(std::string_view accessKeyID,
                                                            std::string_view secretAccessKey);
  std::string SecretView() const;

  std::string accessKeyID_;
  std::array<std::uint8_t, kSecretAccessKeySize> secretAccessKey_{};
};

// Validates and builds a pair. The first failing check gives the error:
// "accesskeyid is required", "invalid accesskeyid - %q", "secretaccesskey is
// required", "invalid secretaccesskey".
core::Result<AgentSiteKeyPair> NewAgentSiteKeyPair(std::string_view accessKeyID, std::string_view secretAccessKey);

// The derivations: HKDF-SHA256 of the secret bytes with the fixed salt and
// label of each key; 32 and 16 bytes.
std::string GetAgentUploadSigningKey(std::string_view secret);
std::string GetAgentDownloadEncryptionKey(std::string_view secret);

}  // namespace vorsel::scriptengine
