/*
 * Reads, decrypts and makes compact JWE texts for one fixed algorithm pair, with AES-GCM from
 * OpenSSL's EVP interface. ParseJweCompact checks the header and decodes the parts into a struct
 * without needing a key; nothing in that struct is authenticated until DecryptJwe succeeds on it.
 * JweEncrypter encodes its header once and uses it in each text both as the first part and as the
 * additional data. Both directions feed the cipher in the same order: cipher, IV length, key and
 * IV, additional data, content.
 */
#include "crypto/jwe.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <climits>
#include <memory>

#include "core/json.h"
#include "crypto/base64.h"
#include "crypto/json_text.h"

namespace vorsel::crypto {
namespace {

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// EVP update calls take int lengths; feed long inputs in chunks.
constexpr std::size_t kChunk = 1 << 30;

// Splits text at "." into exactly five parts.
bool SplitFive(std::string_view text, std::array<std::string_view, 5>& parts) {
  // The loop finds four dots and the last line refuses a fifth: "a..b.c.d" gives a, an empty part,
  // b, c and d. The parts are views into text and live only as long as it does.
  std::size_t start = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) return false;
    parts[i] = text.substr(start, dot - start);
    start = dot + 1;
  }
  parts[4] = text.substr(start);
  return parts[4].find('.') == std::string_view::npos;
}

// Puts the part's name before the decoder's message; the byte offset in that message counts from
// the start of the part, not of the whole text.
core::Result<std::string> DecodePart(std::string_view part, const char* what) {
  auto d = Base64URLDecode(part);
  if (!d) return core::Err(d.error().Wrap(std::string("invalid ") + what + ": "));
  return d;
}

// prefix followed by value as a JSON string literal, so that no control
// character of a received header reaches a log line.
std::string Quoted(std::string_view prefix, std::string_view value) {
  std::string m(prefix);
  core::AppendJsonString(m, value);
  return m;
}

}  // namespace

core::Result<JweDirA128Gcm> ParseJweCompact(std::string_view text) {
  std::array<std::string_view, 5> parts;
  if (!SplitFive(text, parts)) return core::Err("compact JWE must have five parts");
  JweDirA128Gcm jwe;
  // Kept in encoded form because the tag covers these very characters. Encoding the decoded header
  // again could give other ones, since the decoder ignores the spare bits of a last character.
  jwe.protectedSegment = std::string(parts[0]);
  auto header = DecodePart(parts[0], "protected header");
  if (!header) return std::unexpected(header.error());
  jwe.header = std::move(*header);
  auto obj = detail::ParseHeaderObject(jwe.header);
  if (!obj) return std::unexpected(obj.error());

  auto alg = detail::HeaderString(*obj, "alg");
  if (!alg) return std::unexpected(alg.error());
  // A missing "alg" reads as an empty string and is refused here as well; the same goes for "enc"
  // below.
  if (*alg != "dir") return core::Err(Quoted("unsupported key management algorithm ", *alg));
  auto enc = detail::HeaderString(*obj, "enc");
  if (!enc) return std::unexpected(enc.error());
  if (*enc != "A128GCM") return core::Err(Quoted("unsupported content encryption ", *enc));
  // Presence alone is enough to refuse, whatever the member's value.
  if (obj->contains("zip")) return core::Err("compressed content (\"zip\") is not supported");
  if (obj->contains("crit")) return core::Err("critical header extensions are not supported");
  auto kid = detail::HeaderString(*obj, "kid");
  if (!kid) return std::unexpected(kid.error());
  jwe.kid = std::move(*kid);

  // With "dir" the content key is shared beforehand, so there is no wrapped key to carry.
  if (!parts[1].empty()) return core::Err("encrypted key must be empty with \"dir\"");
  auto iv = DecodePart(parts[2], "initialization vector");
  if (!iv) return std::unexpected(iv.error());
  if (iv->size() != kGcmIVSize) return core::Err("initialization vector must be 12 bytes");
  jwe.iv = std::move(*iv);
  auto ct = DecodePart(parts[3], "ciphertext");
  if (!ct) return std::unexpected(ct.error());
  jwe.ciphertext = std::move(*ct);
  auto tag = DecodePart(parts[4], "authentication tag");
  if (!tag) return std::unexpected(tag.error());
  if (tag->size() != kGcmTagSize) return core::Err("authentication tag must be 16 bytes");
  jwe.tag = std::move(*tag);
  return jwe;
}

core::Result<std::string> DecryptJwe(const JweDirA128Gcm& jwe, std::string_view key) {
  if (key.size() != kA128GcmKeySize) return core::Err("A128GCM key must be 16 bytes");
  // The struct's fields are public, so it need not come from ParseJweCompact. OpenSSL is told
  // fixed lengths for the IV and tag and would read past the end of shorter ones.
  if (jwe.iv.size() != kGcmIVSize || jwe.tag.size() != kGcmTagSize) return core::Err("malformed JWE");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return core::Err("cipher context allocation failed");
  // Initialised in two steps because the IV length can be set only once the cipher is known, and
  // must be set before the IV is loaded.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmIVSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(jwe.iv)) != 1) {
    return core::Err("cipher setup failed");
  }
  int outLen = 0;
  std::string_view aad = jwe.protectedSegment;
  // A null output pointer makes the update take its input as additional data, all of which must go
  // in before the first ciphertext byte.
  for (std::size_t off = 0; off < aad.size(); off += kChunk) {
    std::size_t n = std::min(kChunk, aad.size() - off);
    if (EVP_DecryptUpdate(ctx.get(), nullptr, &outLen, U(aad.substr(off)), static_cast<int>(n)) != 1) {
      return core::Err("cipher failed");
    }
  }
  // GCM does not change the length, so the plaintext fits exactly in a buffer of the ciphertext's
  // size.
  std::string plain(jwe.ciphertext.size(), '\0');
  std::size_t done = 0;
  std::string_view ct = jwe.ciphertext;
  for (std::size_t off = 0; off < ct.size(); off += kChunk) {
    std::size_t n = std::min(kChunk, ct.size() - off);
    if (EVP_DecryptUpdate(ctx.get(), U(plain) + done, &outLen, U(ct.substr(off)), static_cast<int>(n)) != 1) {
      return core::Err("cipher failed");
    }
    done += static_cast<std::size_t>(outLen);
  }
  // A copy, because the control call wants a non-const pointer and jwe is const.
  std::string tag = jwe.tag;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), tag.data()) != 1) {
    return core::Err("cipher failed");
  }
  // The tag is compared in this call, so it has to be set before. On a mismatch the bytes already
  // written to plain are unauthenticated and are dropped with it.
  if (EVP_DecryptFinal_ex(ctx.get(), U(plain) + done, &outLen) != 1) {
    return core::Err("message authentication failed");
  }
  done += static_cast<std::size_t>(outLen);
  plain.resize(done);
  return plain;
}

core::Result<JweEncrypter> JweEncrypter::New(std::string_view key, std::string_view kid) {
  if (key.size() != kA128GcmKeySize) return core::Err("A128GCM key must be 16 bytes");
  // Only kid varies, and it is written as an escaped JSON string, so a quote in it cannot end the
  // member early.
  std::string header = R"({"alg":"dir","enc":"A128GCM","kid":)";
  core::AppendJsonString(header, kid);
  header += '}';
  return JweEncrypter(std::string(key), Base64URLEncode(header));
}

core::Result<std::string> JweEncrypter::EncryptCompact(std::string_view plaintext) const {
  std::string iv(kGcmIVSize, '\0');
  // Repeating an IV under one key breaks GCM, so each text draws a new one, and a failing
  // generator ends the call rather than leave the IV all zeros.
  if (RAND_bytes(U(iv), static_cast<int>(iv.size())) != 1) return core::Err("no random initialization vector");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return core::Err("cipher context allocation failed");
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmIVSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, U(std::string_view(key_)), U(std::string_view(iv))) != 1) {
    return core::Err("cipher setup failed");
  }
  int outLen = 0;
  // The same characters are written out as the first part below, which is what DecryptJwe
  // authenticates against.
  std::string_view aad = protectedSegment_;
  if (EVP_EncryptUpdate(ctx.get(), nullptr, &outLen, U(aad), static_cast<int>(aad.size())) != 1) {
    return core::Err("cipher failed");
  }
  std::string ct(plaintext.size(), '\0');
  std::size_t done = 0;
  for (std::size_t off = 0; off < plaintext.size(); off += kChunk) {
    std::size_t n = std::min(kChunk, plaintext.size() - off);
    if (EVP_EncryptUpdate(ctx.get(), U(ct) + done, &outLen, U(plaintext.substr(off)), static_cast<int>(n)) != 1) {
      return core::Err("cipher failed");
    }
    done += static_cast<std::size_t>(outLen);
  }
  // The tag can be fetched only after this final call.
  if (EVP_EncryptFinal_ex(ctx.get(), U(ct) + done, &outLen) != 1) return core::Err("cipher failed");
  done += static_cast<std::size_t>(outLen);
  ct.resize(done);
  std::string tag(kGcmTagSize, '\0');
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), tag.data()) != 1) {
    return core::Err("cipher failed");
  }
  std::string out;
  // The 12-byte IV takes 16 characters and the 16-byte tag 22; the ciphertext term rounds up to
  // whole groups, so the text never outgrows the reserve.
  out.reserve(protectedSegment_.size() + 2 + 16 + (ct.size() + 2) / 3 * 4 + 1 + 22 + 2);
  out += protectedSegment_;
  // Two dots in a row leave the encrypted-key part empty, as ParseJweCompact requires.
  out += "..";
  out += Base64URLEncode(iv);
  out += '.';
  out += Base64URLEncode(ct);
  out += '.';
  out += Base64URLEncode(tag);
  return out;
}

}  // namespace vorsel::crypto
