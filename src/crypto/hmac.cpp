/*
 * Computes HMAC-SHA256, the two HKDF steps and a constant-time comparison through OpenSSL. RunHkdf
 * serves both HKDF steps and chooses by mode which parameters to hand over; HkdfSha256 chains
 * them, with the extracted 32 bytes as the key of the expand step. The length limits of the expand
 * step are tested before OpenSSL runs and come back as error values, while a failed OpenSSL call
 * throws.
 */
#include "crypto/hmac.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>
#include <stdexcept>

namespace vorsel::crypto {
namespace {

// The expand step numbers its 32-byte blocks in a single byte starting at 1, so 255 * 32 = 8160
// bytes is the most it can give.
constexpr std::size_t kMaxExpand = 255 * kSha256Size;

// One deleter for both handle types: overloading picks the matching free function.
struct KdfDeleter {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// Runs OpenSSL's HKDF in one mode. Empty salt/key/info are passed as
// zero-length octet strings, which OpenSSL treats as RFC 5869 does.
std::string RunHkdf(int mode, std::string_view salt, std::string_view key, std::string_view info, std::size_t len) {
  std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) throw std::runtime_error("HKDF is not available");
  std::unique_ptr<EVP_KDF_CTX, KdfDeleter> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) throw std::runtime_error("HKDF context allocation failed");
  // The OSSL_PARAM constructors take non-const pointers, hence the writable arrays here and the
  // const_cast below.
  static char kDigest[] = "SHA256";
  static unsigned char kEmpty[1] = {0};
  // The data() of an empty view may be null, so a real address goes in with size 0.
  auto octets = [](std::string_view s) { return s.empty() ? static_cast<void*>(kEmpty) : const_cast<char*>(s.data()); };
  // Room for mode, digest, key, salt, info and the end marker.
  OSSL_PARAM params[6];
  std::size_t n = 0;
  // Stores the address of mode, not its value, so mode must stay alive and unchanged until the
  // derive call.
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, kDigest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, octets(key), key.size());
  if (mode != EVP_KDF_HKDF_MODE_EXPAND_ONLY) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, octets(salt), salt.size());
  }
  if (mode != EVP_KDF_HKDF_MODE_EXTRACT_ONLY) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, octets(info), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  std::string out(len, '\0');
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(), params) != 1) {
    throw std::runtime_error("HKDF derivation failed");
  }
  return out;
}

}  // namespace

std::string HmacSha256(std::string_view key, std::string_view data) {
  static unsigned char kEmpty[1] = {0};
  std::string out(kSha256Size, '\0');
  unsigned int outLen = 0;
  const void* k = key.empty() ? static_cast<const void*>(kEmpty) : key.data();
  const auto* d = data.empty() ? kEmpty : reinterpret_cast<const unsigned char*>(data.data());
  if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()), d, data.size(), reinterpret_cast<unsigned char*>(out.data()),
           &outLen) == nullptr ||
      outLen != kSha256Size) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Keeps possibly null pointers of empty views away from the comparison.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string HkdfSha256Extract(std::string_view salt, std::string_view ikm) {
  return RunHkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, salt, ikm, {}, kSha256Size);
}

core::Result<std::string> HkdfSha256Expand(std::string_view prk, std::string_view info, std::size_t length) {
  if (length > kMaxExpand) return core::Err("hkdf: output longer than 8160 bytes");
  if (prk.size() < kSha256Size) return core::Err("hkdf: pseudorandom key shorter than 32 bytes");
  // Comes after both checks, so a short key is an error even when no bytes are asked for.
  if (length == 0) return std::string();
  return RunHkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, {}, prk, info, length);
}

core::Result<std::string> HkdfSha256(std::string_view salt, std::string_view ikm, std::string_view info,
                                     std::size_t length) {
  // Tested here too, so that an impossible length fails before the extract step is run. The key
  // check in the expand step cannot fail from here, as the extracted key has 32 bytes.
  if (length > kMaxExpand) return core::Err("hkdf: output longer than 8160 bytes");
  return HkdfSha256Expand(HkdfSha256Extract(salt, ikm), info, length);
}

}  // namespace vorsel::crypto
