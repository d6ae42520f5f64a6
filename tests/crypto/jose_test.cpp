/*
 * Exercises compact JWE with direct A128GCM and compact JWS with HS256, from parsing to the final
 * bytes. The JWE tests parse first and decrypt as a second step: parsing reports malformed or
 * unsupported input, while a wrong key or altered bytes show up in decryption. Fixed texts pin the
 * wire format, and round trips cover the encrypter. The refusal tables compare whole error
 * messages, so a change of wording breaks them.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "crypto/base64.h"
#include "crypto/jwe.h"
#include "crypto/jws.h"

namespace vorsel::crypto {
namespace {

std::string Key16() {
  std::string k;
  for (int i = 0; i < 16; ++i) k += static_cast<char>(i);
  return k;
}

// Made with an independent AES-GCM implementation: key 00..0f, IV a0..ab,
// header {"alg":"dir","enc":"A128GCM","kid":"site-1"}, plaintext "hello rules".
constexpr std::string_view kKnownJwe =
    "eyJhbGciOiJkaXIiLCJlbmMiOiJBMTI4R0NNIiwia2lkIjoic2l0ZS0xIn0..oKGio6Slpqeoqaqr.wuNU1xGpQX_mHcY."
    "SluhVFXDwVGAcAFW8bxnWA";

// Encodes only the header; rest is appended untouched and must bring its own leading dot, which
// lets a case put malformed text in the later parts.
std::string Compact(std::string_view headerJSON, std::string_view rest) {
  return Base64URLEncode(headerJSON) + std::string(rest);
}

TEST(JweTest, DecryptsKnownText) {
  auto jwe = ParseJweCompact(kKnownJwe);
  ASSERT_TRUE(jwe) << jwe.error().What();
  EXPECT_EQ(jwe->kid, "site-1");
  EXPECT_EQ(jwe->header, R"({"alg":"dir","enc":"A128GCM","kid":"site-1"})");
  auto plain = DecryptJwe(*jwe, Key16());
  ASSERT_TRUE(plain) << plain.error().What();
  EXPECT_EQ(*plain, "hello rules");
}

TEST(JweTest, TagCheckCatchesWrongKeyAndDamage) {
  std::string wrong = Key16();
  // Flipping one bit keeps the key at 16 bytes, so this failure comes from the tag check and not
  // from the length check that refuses "short".
  wrong[15] ^= 1;
  auto jwe = ParseJweCompact(kKnownJwe);
  ASSERT_TRUE(jwe);
  EXPECT_EQ(DecryptJwe(*jwe, wrong).error().What(), "message authentication failed");
  EXPECT_EQ(DecryptJwe(*jwe, "short").error().What(), "A128GCM key must be 16 bytes");

  // The additional data is the header part as received: a re-encoding of the
  // same JSON with other white space no longer authenticates.
  std::string text(kKnownJwe);
  // With "dir" the encrypted key is empty, so the first two dots are adjacent; the suffix from
  // there keeps IV, ciphertext and tag unchanged.
  auto dots = text.find("..");
  auto respaced = Compact(R"({"alg":"dir", "enc":"A128GCM","kid":"site-1"})", text.substr(dots));
  auto j2 = ParseJweCompact(respaced);
  ASSERT_TRUE(j2);
  EXPECT_FALSE(DecryptJwe(*j2, Key16()));

  // One flipped bit in ciphertext, IV or tag.
  for (std::size_t part = 2; part <= 4; ++part) {
    // Parts count from zero, so 2 to 4 are IV, ciphertext and tag. Each pass damages a fresh copy,
    // which leaves one wrong field at a time.
    auto copy = *jwe;
    std::string& field = part == 2 ? copy.iv : part == 3 ? copy.ciphertext : copy.tag;
    field[0] ^= 0x04;
    EXPECT_EQ(DecryptJwe(copy, Key16()).error().What(), "message authentication failed") << part;
  }
}

TEST(JweTest, ParseRefusals) {
  const std::string iv = Base64URLEncode(std::string(12, 'i'));
  const std::string tag = Base64URLEncode(std::string(16, 't'));
  // Well-formed tail for the header cases: empty key, 12-byte IV, short ciphertext and 16-byte
  // tag, so only the header can cause the refusal.
  const std::string rest = ".." + iv + ".Y3Q." + tag;
  struct Case {
    std::string text;
    std::string message;
  };
  // A missing "alg" is reported as an empty name, and a line feed inside a name appears escaped in
  // the message.
  const Case cases[] = {
      {"", "compact JWE must have five parts"},
      {"plain text", "compact JWE must have five parts"},
      {"a.b.c.d", "compact JWE must have five parts"},
      {"a.b.c.d.e.f", "compact JWE must have five parts"},
      {"e30=" + rest, "invalid protected header: illegal base64 data at input byte 3"},
      {Compact("not json", rest), "protected header is not valid JSON"},
      {Compact("[1]", rest), "protected header is not a JSON object"},
      {Compact(R"({"enc":"A128GCM"})", rest), "unsupported key management algorithm \"\""},
      {Compact(R"({"alg":"A128KW","enc":"A128GCM"})", rest), "unsupported key management algorithm \"A128KW\""},
      {Compact(R"({"alg":"none","enc":"A128GCM"})", rest), "unsupported key management algorithm \"none\""},
      {Compact(R"({"alg":"dir\n","enc":"A128GCM"})", rest), "unsupported key management algorithm \"dir\\n\""},
      {Compact(R"({"alg":1,"enc":"A128GCM"})", rest), "protected header member \"alg\" is not a string"},
      {Compact(R"({"alg":"dir","enc":"A256GCM"})", rest), "unsupported content encryption \"A256GCM\""},
      {Compact(R"({"alg":"dir","enc":"A128CBC-HS256"})", rest), "unsupported content encryption \"A128CBC-HS256\""},
      {Compact(R"({"alg":"dir","enc":"A128GCM","zip":"DEF"})", rest), "compressed content (\"zip\") is not supported"},
      {Compact(R"({"alg":"dir","enc":"A128GCM","crit":["exp"]})", rest),
       "critical header extensions are not supported"},
      {Compact(R"({"alg":"dir","enc":"A128GCM","kid":7})", rest), "protected header member \"kid\" is not a string"},
      {Compact(R"({"alg":"dir","enc":"A128GCM"})", ".a2V5." + iv + ".Y3Q." + tag),
       "encrypted key must be empty with \"dir\""},
      {Compact(R"({"alg":"dir","enc":"A128GCM"})", "..aXY.Y3Q." + tag), "initialization vector must be 12 bytes"},
      {Compact(R"({"alg":"dir","enc":"A128GCM"})", ".." + iv + ".Y3Q.dGFn"), "authentication tag must be 16 bytes"},
      {Compact(R"({"alg":"dir","enc":"A128GCM"})", ".." + iv + ".Y3Q=." + tag),
       "invalid ciphertext: illegal base64 data at input byte 3"},
  };
  for (const auto& c : cases) {
    auto r = ParseJweCompact(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().What(), c.message) << c.text;
  }
  // No "kid" is an empty kid.
  auto ok = ParseJweCompact(Compact(R"({"alg":"dir","enc":"A128GCM"})", rest));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->kid, "");
}

TEST(JweTest, EncrypterRoundTripsWithFreshIVs) {
  auto enc = JweEncrypter::New(Key16(), "kid \"q\"<\x01\xff");
  ASSERT_TRUE(enc);
  EXPECT_EQ(JweEncrypter::New("too short", "k").error().What(), "A128GCM key must be 16 bytes");
  std::set<std::string> ivs;
  for (std::string plain : {std::string(), std::string("x"), std::string(100000, 'z')}) {
    auto text = enc->EncryptCompact(plain);
    ASSERT_TRUE(text);
    auto jwe = ParseJweCompact(*text);
    ASSERT_TRUE(jwe) << jwe.error().What();
    // The header escapes the quote, "<" and the control byte, and replaces the invalid UTF-8 byte
    // 0xff with U+FFFD. The parsed kid therefore ends in ef bf bd, not in the byte that was passed
    // in.
    EXPECT_EQ(jwe->header, "{\"alg\":\"dir\",\"enc\":\"A128GCM\",\"kid\":\"kid \\\"q\\\"\\u003c\\u0001\\ufffd\"}");
    EXPECT_EQ(jwe->kid, "kid \"q\"<\x01\xef\xbf\xbd");
    EXPECT_EQ(DecryptJwe(*jwe, Key16()).value(), plain);
    ivs.insert(jwe->iv);
  }
  // The set drops duplicates, so three entries mean no IV was repeated under this key, which GCM
  // depends on.
  EXPECT_EQ(ivs.size(), 3u);
}

// RFC 7515 appendix A.1: the HS256 example, header with CR LF inside.
constexpr std::string_view kRfcJws =
    "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9."
    "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ."
    "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr std::string_view kRfcJwsKey =
    "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow";

TEST(JwsTest, MatchesRfcExample) {
  std::string key = Base64URLDecode(kRfcJwsKey).value();
  // CR LF and the space after it are part of the signed bytes; normalizing them would change both
  // the text and the signature.
  std::string header = "{\"typ\":\"JWT\",\r\n \"alg\":\"HS256\"}";
  std::string payload = "{\"iss\":\"joe\",\r\n \"exp\":1300819380,\r\n \"http://example.com/is_root\":true}";
  EXPECT_EQ(SignJwsCompactHS256(header, payload, key), kRfcJws);
  auto v = VerifyJwsCompactHS256(kRfcJws, key);
  ASSERT_TRUE(v) << v.error().What();
  EXPECT_EQ(v->header, header);
  EXPECT_EQ(v->payload, payload);
}

TEST(JwsTest, VerifyRefusals) {
  std::string key(32, 'k');
  std::string good = SignJwsCompactHS256(R"({"alg":"HS256","kid":"a"})", "body", key);
  std::string flipped = good;
  // Picking A or B guarantees a different character. The position matters too: a 32-byte signature
  // takes 43 characters, and the last one has two unused low bits, so a change there could decode
  // to the same bytes.
  flipped[flipped.size() - 5] = flipped[flipped.size() - 5] == 'A' ? 'B' : 'A';
  struct Case {
    std::string text;
    std::string message;
  };
  // The cases with a bad "alg" or a "crit" member that are signed with key carry a correct HMAC,
  // so the header alone causes their refusal. "none" is refused with an HMAC and with an empty
  // signature alike.
  const Case cases[] = {
      {"", "compact JWS must have three parts"},
      {"a.b", "compact JWS must have three parts"},
      {"a.b.c.d", "compact JWS must have three parts"},
      {flipped, "signature mismatch"},
      {good + "A", "signature mismatch"},
      {SignJwsCompactHS256(R"({"alg":"HS256"})", "body", std::string(32, 'x')), "signature mismatch"},
      {SignJwsCompactHS256(R"({"alg":"none"})", "body", key), "unsupported signature algorithm \"none\""},
      {SignJwsCompactHS256(R"({"alg":"HS512"})", "body", key), "unsupported signature algorithm \"HS512\""},
      {SignJwsCompactHS256(R"({"kid":"a"})", "body", key), "unsupported signature algorithm \"\""},
      {SignJwsCompactHS256(R"({"alg":"HS256","crit":["b64"]})", "body", key),
       "critical header extensions are not supported"},
      {Base64URLEncode(R"({"alg":"none"})") + "." + Base64URLEncode("body") + ".",
       "unsupported signature algorithm \"none\""},
  };
  for (const auto& c : cases) {
    auto r = VerifyJwsCompactHS256(c.text, key);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().What(), c.message) << c.text;
  }
  EXPECT_EQ(VerifyJwsCompactHS256(good, key).value().payload, "body");
}

}  // namespace
}  // namespace vorsel::crypto
