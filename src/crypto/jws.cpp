/*
 * Signs and verifies three-part compact JWS texts with HMAC-SHA256. Both directions take the MAC
 * over the encoded header, the dot and the encoded payload as they stand in the text, so verifying
 * encodes nothing again. The verifier tests the form, the header and last the signature, and hands
 * out header and payload only when all have passed.
 */
#include "crypto/jws.h"

#include "core/json.h"
#include "crypto/base64.h"
#include "crypto/hmac.h"
#include "crypto/json_text.h"

namespace vorsel::crypto {

std::string SignJwsCompactHS256(std::string_view headerJSON, std::string_view payload, std::string_view key) {
  std::string out = Base64URLEncode(headerJSON);
  out += '.';
  out += Base64URLEncode(payload);
  // At this point out holds exactly the bytes to sign; the second dot is added only afterwards.
  std::string mac = HmacSha256(key, out);
  out += '.';
  out += Base64URLEncode(mac);
  return out;
}

core::Result<VerifiedJws> VerifyJwsCompactHS256(std::string_view text, std::string_view key) {
  std::size_t first = text.find('.');
  // With no first dot, npos is passed on, so the next test covers texts with no dot and with one.
  std::size_t second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos || text.find('.', second + 1) != std::string_view::npos) {
    return core::Err("compact JWS must have three parts");
  }
  auto header = Base64URLDecode(text.substr(0, first));
  if (!header) return core::Err(header.error().Wrap("invalid protected header: "));
  auto obj = detail::ParseHeaderObject(*header);
  if (!obj) return std::unexpected(obj.error());
  auto alg = detail::HeaderString(*obj, "alg");
  if (!alg) return std::unexpected(alg.error());
  if (*alg != "HS256") {
    std::string m = "unsupported signature algorithm ";
    core::AppendJsonString(m, *alg);
    return core::Err(std::move(m));
  }
  if (obj->contains("crit")) return core::Err("critical header extensions are not supported");
  auto payload = Base64URLDecode(text.substr(first + 1, second - first - 1));
  if (!payload) return core::Err(payload.error().Wrap("invalid payload: "));
  auto sig = Base64URLDecode(text.substr(second + 1));
  if (!sig) return core::Err(sig.error().Wrap("invalid signature: "));
  // Stops short of the second dot, matching what the signer hashed. A signature that is not 32
  // bytes long fails the comparison by its length.
  std::string mac = HmacSha256(key, text.substr(0, second));
  if (!ConstantTimeEqual(mac, *sig)) return core::Err("signature mismatch");
  return VerifiedJws{std::move(*header), std::move(*payload)};
}

}  // namespace vorsel::crypto
