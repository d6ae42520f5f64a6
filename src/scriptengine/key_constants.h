// The fixed inputs of the two key derivations of a site's secret access key.
//
// Both sides of the rules and upload exchanges hold the same four values: the
// service that makes rules packages and checks uploads derives its keys from
// the same secret with the same salts and labels, so a change here means that
// no package decrypts and no upload is accepted.
//
// Thread safety: compile-time constants.
#pragma once

#include <string_view>

namespace vorsel::scriptengine {

// Salt of the upload signing key: 32 bytes as 64 hexadecimal digits.
inline constexpr std::string_view kUploadSigningKeySaltHex =
    "764661f4a137501ea81e4a15c0f661b09e2647c204cb3156a28fef2053ab9d9c";
// HKDF info of the upload signing key (39 ASCII characters).
inline constexpr std::string_view kUploadSigningKeyLabel = "vorsel-agent upload signing key v1 hkdf";

// Salt of the download encryption key: 32 bytes as 64 hexadecimal digits.
inline constexpr std::string_view kDownloadEncryptionKeySaltHex =
    "720e81bfa38383f5f63c2f91310bb9023f9f6f5e6ab387cb5830439cb53d7458";
// HKDF info of the download encryption key (44 ASCII characters).
inline constexpr std::string_view kDownloadEncryptionKeyLabel = "vorsel-agent rules package encryption key v1";

namespace detail {
constexpr bool IsHexDigits(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}
}  // namespace detail

static_assert(kUploadSigningKeySaltHex.size() == 64 && detail::IsHexDigits(kUploadSigningKeySaltHex));
static_assert(kDownloadEncryptionKeySaltHex.size() == 64 && detail::IsHexDigits(kDownloadEncryptionKeySaltHex));
static_assert(kUploadSigningKeyLabel.size() == 39);
static_assert(kDownloadEncryptionKeyLabel.size() == 44);

}  // namespace vorsel::scriptengine
