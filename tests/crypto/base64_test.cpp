#include "crypto/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace vorsel::crypto {
namespace {

struct Vector {
  std::string data;
  std::string std;
  std::string url;
};

// The test vectors of RFC 4648 section 10, plus bytes that differ between the
// two alphabets.
const Vector kVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff", "+/8=", "-_8"},
    {std::string("\x00\x10\x83\x10\x51\x87\x20\x92\x8b\x30\xd3\x8f\x41\x14\x93\x51\x55\x97\x61\x96\x9b\x71\xd7\x9f"
                 "\x82\x18\xa3\x92\x59\xa7\xa2\x9a\xab\xb2\xdb\xaf\xc3\x1c\xb3\xd3\x5d\xb7\xe3\x9e\xbb\xf3\xdf\xbf",
                 48),
     "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
     "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"},
};

TEST(Base64Test, EncodesAndDecodesVectors) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(Base64StdEncode(v.data), v.std);
    EXPECT_EQ(Base64URLEncode(v.data), v.url);
    auto s = Base64StdDecode(v.std);
    ASSERT_TRUE(s) << v.std << ": " << s.error().What();
    EXPECT_EQ(*s, v.data);
    auto u = Base64URLDecode(v.url);
    ASSERT_TRUE(u) << v.url << ": " << u.error().What();
    EXPECT_EQ(*u, v.data);
  }
}

TEST(Base64Test, IgnoresUnusedLowBitsOfLastCharacter) {
  // 43 characters carry 258 bits for 256 bits of data: the two low bits of the
  // last one are ignored, so A..D decode alike.
  std::string base(42, 'A');
  for (char last : std::string("ABCD")) {
    auto d = Base64URLDecode(base + last);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, std::string(32, '\0')) << last;
  }
  auto e = Base64URLDecode(base + 'E');  // E sets a data bit
  ASSERT_TRUE(e);
  EXPECT_EQ(static_cast<unsigned char>((*e)[31]), 0x01);
  // Two characters for one byte: the four low bits of the second are unused.
  EXPECT_EQ(Base64URLDecode("AP").value(), std::string(1, '\0'));
  EXPECT_EQ(Base64StdDecode("AP==").value(), std::string(1, '\0'));
  EXPECT_EQ(Base64StdDecode("AAB=").value(), std::string(2, '\0'));
}

struct BadCase {
  std::string text;
  std::string message;
};

TEST(Base64Test, URLDecodeRejects) {
  const BadCase cases[] = {
      {"A", "illegal base64 data at input byte 0"},       // one character cannot hold a byte
      {"AAAAA", "illegal base64 data at input byte 4"},   // trailing single character
      {"Zm9v+g", "illegal base64 data at input byte 4"},  // standard alphabet
      {"Zm9v/g", "illegal base64 data at input byte 4"},
      {"Zm8=", "illegal base64 data at input byte 3"},   // padding
      {"Zm 9v", "illegal base64 data at input byte 2"},  // white space
      {"Zm9v\n", "illegal base64 data at input byte 4"},
      {std::string("Zm\0v", 4), "illegal base64 data at input byte 2"},
      {"Zm9v\xc3\xa9", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    auto r = Base64URLDecode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().What(), c.message) << c.text;
  }
}

TEST(Base64Test, StdDecodeRejects) {
  const BadCase cases[] = {
      {"Zg", "illegal base64 data at input byte 0"},  // padding required
      {"Zm8", "illegal base64 data at input byte 0"},
      {"Zg=", "illegal base64 data at input byte 3"},   // "xx=" lacks the second "="
      {"Zg=A", "illegal base64 data at input byte 2"},  // "=" must be followed by "="
      {"Z===", "illegal base64 data at input byte 1"},  // padding after one character
      {"====", "illegal base64 data at input byte 0"},
      {"Zm8=Zm8=", "illegal base64 data at input byte 4"},  // data after the padding
      {"Zg==\n", "illegal base64 data at input byte 4"},
      {"Zm9v-_8=", "illegal base64 data at input byte 4"},  // URL-safe alphabet
      {"Zm9v Zm9v", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    auto r = Base64StdDecode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().What(), c.message) << c.text;
  }
}

TEST(Base64Test, RoundTripsEveryLength) {
  std::string data;
  for (int i = 0; i < 300; ++i) {
    auto u = Base64URLDecode(Base64URLEncode(data));
    auto s = Base64StdDecode(Base64StdEncode(data));
    ASSERT_TRUE(u && s);
    ASSERT_EQ(*u, data);
    ASSERT_EQ(*s, data);
    data += static_cast<char>(i * 37 + 11);
  }
}

}  // namespace
}  // namespace vorsel::crypto
