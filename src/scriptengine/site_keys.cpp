/*
 * Checks a site's configured key texts, keeps the decoded secret and derives two separate keys
 * from it. NewAgentSiteKeyPair is the gate for configured input and reports bad text as an error.
 * The pair's methods then pass the raw secret to Derive, which stops the process if a key cannot
 * be made.
 */
#include "scriptengine/site_keys.h"

#include <optional>
#include <string>

#include "core/log.h"
#include "core/sprintf.h"
#include "crypto/base64.h"
#include "crypto/hex.h"
#include "crypto/hmac.h"
#include "scriptengine/key_constants.h"

namespace vorsel::scriptengine {
namespace {

// A derivation that cannot produce its key is a fault of the program, not of
// any input: the process stops.
[[noreturn]] void DerivationFault(const char* message) { core::Fatal(message); }

// Decodes a salt held as hexadecimal digits; it must give exactly 32 bytes.
std::string DecodeSalt(std::string_view hex) {
  std::optional<std::string> out = crypto::HexDecode(hex);
  if (!out || out->size() != 32) DerivationFault("Did not get correct number of bytes for salt");
  return std::move(*out);
}

std::string Derive(std::string_view secret, std::string_view saltHex, std::string_view label, std::size_t size) {
  std::string salt = DecodeSalt(saltHex);
  // The secret is the input key material and the label the HKDF info. The differing salts and
  // labels keep the two derived keys distinct although they share one secret.
  auto okm = crypto::HkdfSha256(salt, secret, label, size);
  if (!okm || okm->size() != size) DerivationFault("Did not get correct number of bytes for output");
  return std::move(*okm);
}

}  // namespace

std::string GetAgentUploadSigningKey(std::string_view secret) {
  return Derive(secret, kUploadSigningKeySaltHex, kUploadSigningKeyLabel, kUploadSigningKeySize);
}

std::string GetAgentDownloadEncryptionKey(std::string_view secret) {
  return Derive(secret, kDownloadEncryptionKeySaltHex, kDownloadEncryptionKeyLabel, kDownloadEncryptionKeySize);
}

std::string AgentSiteKeyPair::SecretView() const {
  // The explicit length keeps zero bytes inside the secret from cutting it short. The result is a
  // copy, which as a temporary lives until the derivation it is passed to returns.
  return std::string(reinterpret_cast<const char*>(secretAccessKey_.data()), secretAccessKey_.size());
}

std::string AgentSiteKeyPair::UploadSigningKey() const { return GetAgentUploadSigningKey(SecretView()); }

std::string AgentSiteKeyPair::DownloadEncryptionKey() const { return GetAgentDownloadEncryptionKey(SecretView()); }

GetKeyFn AgentSiteKeyPair::DownloadEncryptionKeyFn() const {
  // The capture is evaluated here, once, and holds no reference to the pair, so the function may
  // outlive it.
  return [key = DownloadEncryptionKey()](const KeyHeaders&) -> core::Result<std::string> { return key; };
}

core::Result<AgentSiteKeyPair> NewAgentSiteKeyPair(std::string_view accessKeyID, std::string_view secretAccessKey) {
  if (accessKeyID.empty()) return core::Err("accesskeyid is required");
  if (accessKeyID.size() != kAccessKeyIDLength) {
    return core::Err(core::Sprintf("invalid accesskeyid - %q", accessKeyID));
  }
  if (secretAccessKey.empty()) return core::Err("secretaccesskey is required");
  // The errors for the secret never quote its text, unlike the one for the public id.
  if (secretAccessKey.size() != kSecretAccessKeyTextLength) return core::Err("invalid secretaccesskey");
  auto secret = crypto::Base64URLDecode(secretAccessKey);
  // 43 characters are ten groups of four, giving 30 bytes, and three more giving 2, so 32 in all.
  // The check also guards the copy below, which fills a fixed array of that size.
  if (!secret || secret->size() != kSecretAccessKeySize) return core::Err("invalid secretaccesskey");
  AgentSiteKeyPair pair;
  pair.accessKeyID_ = std::string(accessKeyID);
  std::copy(secret->begin(), secret->end(), reinterpret_cast<char*>(pair.secretAccessKey_.data()));
  return pair;
}

}  // namespace vorsel::scriptengine
