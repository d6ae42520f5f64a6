// The readers of signed and encrypted input: the base64 decoders (what decodes encodes and decodes to the same
// bytes), JWS verification and JWE parsing and decryption under a fixed key, and the rules package.
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/base64.h"
#include "crypto/jwe.h"
#include "crypto/jws.h"
#include "fuzz_input.h"
#include "scriptengine/site_keys.h"
#include "scriptengine/waf_rules.h"

using namespace vorsel;

namespace {

constexpr std::string_view kKey16 = "0123456789abcdef";
constexpr std::string_view kKey32 = "0123456789abcdef0123456789abcdef";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t which = in.Byte();
  std::string_view s = in.Rest();
  switch (which % 5) {
    case 0:
      if (auto d = crypto::Base64URLDecode(s)) {
        auto back = crypto::Base64URLDecode(crypto::Base64URLEncode(*d));
        fuzz::Check(back && *back == *d, "url-safe base64 does not round-trip");
      }
      break;
    case 1:
      if (auto d = crypto::Base64StdDecode(s)) {
        auto back = crypto::Base64StdDecode(crypto::Base64StdEncode(*d));
        fuzz::Check(back && *back == *d, "standard base64 does not round-trip");
      }
      break;
    case 2:
      (void)crypto::VerifyJwsCompactHS256(s, kKey32);
      break;
    case 3:
      if (auto jwe = crypto::ParseJweCompact(s)) (void)crypto::DecryptJwe(*jwe, kKey16);
      break;
    case 4: {
      scriptengine::WAFRules rules;
      (void)rules.Unpack(
          s, [](const scriptengine::KeyHeaders&) -> core::Result<std::string> { return std::string(kKey16); });
      break;
    }
  }
  return 0;
}
