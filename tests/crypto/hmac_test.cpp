/*
 * Pins HMAC-SHA256, the constant-time comparison and HKDF-SHA256 to published vectors and to their
 * length limits. The functions return raw bytes, so digests pass through testutil::Hex before they
 * are compared with the expected text. The HKDF vectors check extract and expand separately, then
 * require the one-call form to give the same bytes.
 */
#include "crypto/hmac.h"

#include <gtest/gtest.h>

#include <string>

#include "testutil/hex.h"

namespace vorsel::crypto {
namespace {

using testutil::Hex;

// Both ends are included: Range(0x00, 0x0c) gives 13 bytes. The int counter lets a range end at
// 0xff without wrapping.
std::string Range(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += static_cast<char>(i);
  return s;
}

TEST(HmacTest, Rfc4231Vectors) {
  EXPECT_EQ(Hex(HmacSha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(Hex(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A key longer than the block size is hashed first (RFC 4231 case 6).
  EXPECT_EQ(Hex(HmacSha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(HmacSha256("", "").size(), 32u);
}

TEST(HmacTest, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
}

TEST(HkdfTest, Rfc5869Vectors) {
  struct Case {
    std::string ikm, salt, info;
    std::size_t length;
    std::string prk, okm;
  };
  const Case cases[] = {
      {std::string(22, '\x0b'), Range(0x00, 0x0c), Range(0xf0, 0xf9), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      // Empty salt and info.
      {std::string(22, '\x0b'), "", "", 42, "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    std::string prk = HkdfSha256Extract(c.salt, c.ikm);
    EXPECT_EQ(Hex(prk), c.prk);
    auto okm = HkdfSha256Expand(prk, c.info, c.length);
    ASSERT_TRUE(okm);
    EXPECT_EQ(Hex(*okm), c.okm);
    auto both = HkdfSha256(c.salt, c.ikm, c.info, c.length);
    ASSERT_TRUE(both);
    EXPECT_EQ(*both, *okm);
    // A shorter output is a prefix of a longer one.
    EXPECT_EQ(HkdfSha256(c.salt, c.ikm, c.info, 16).value(), okm->substr(0, 16));
  }
}

TEST(HkdfTest, LengthLimits) {
  std::string prk(32, 'k');
  // HKDF numbers its 32-byte output blocks with a single byte that starts at 1, so 255 * 32 = 8160
  // is the longest output and one byte more must fail.
  EXPECT_EQ(HkdfSha256Expand(prk, "i", 8160).value().size(), 8160u);
  EXPECT_FALSE(HkdfSha256Expand(prk, "i", 8161));
  EXPECT_FALSE(HkdfSha256("s", "ikm", "i", 8161));
  // The prk must be at least one 32-byte digest long, however short the output.
  EXPECT_FALSE(HkdfSha256Expand(std::string(31, 'k'), "i", 16));
  EXPECT_EQ(HkdfSha256Expand(prk, "i", 0).value(), "");
}

}  // namespace
}  // namespace vorsel::crypto
