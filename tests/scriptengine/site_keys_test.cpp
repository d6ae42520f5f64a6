/*
 * Checks how a site's ID and Base64 secret become a key pair: validation first, then derivation of
 * an upload signing key and a download encryption key from the decoded secret. The results are
 * compared with fixed hex values, both through the pair and through the derivation functions
 * called with raw bytes. The salts and labels are pinned as well, because a change to one of them
 * changes the key derived from it.
 */
#include "scriptengine/site_keys.h"

#include <gtest/gtest.h>

#include <string>

#include "scriptengine/key_constants.h"
#include "testutil/hex.h"

namespace vorsel::scriptengine {
namespace {

using testutil::Hex;

// The length is what validation looks at: 35 or 37 bytes are refused below.
const std::string kID = "0123456789abcdef0123456789abcdef0123";  // 36 bytes
// Bytes 00..1f in unpadded URL-safe Base64.
const std::string kSecret = "AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3";
// The keys of bytes 00..1f, derived by an independent HKDF implementation from
// the shared salts and labels.
const char kUploadKeyHex[] = "0441a746c5cd9f27024280916b213e8610cc16cae9b26e2e2ed3c75a17a7f6d1";
// 32 hex digits, so 16 bytes, half the length of the upload key.
const char kDownloadKeyHex[] = "4e5b362fa42f80625307e5ac28235384";

TEST(SiteKeysTest, ValidationInOrder) {
  struct Case {
    std::string id;
    std::string secret;
    std::string message;
  };
  // The ID is checked before the secret, and a missing value before a malformed one: a 35-byte ID
  // with an empty secret reports the ID. A bad ID is quoted in the message with quotes,
  // backslashes and unprintable bytes escaped, while a bad secret is not repeated. The accepted
  // length is 43 characters, the unpadded form of 32 bytes.
  const Case cases[] = {
      {"", "", "accesskeyid is required"},
      {"", kSecret, "accesskeyid is required"},
      {kID.substr(0, 35), "", "invalid accesskeyid - \"0123456789abcdef0123456789abcdef012\""},
      {kID + "4", kSecret, "invalid accesskeyid - \"0123456789abcdef0123456789abcdef01234\""},
      {"a\"b\\c\n\x01\xff", kSecret, "invalid accesskeyid - \"a\\\"b\\\\c\\n\\x01\\xff\""},
      {kID, "", "secretaccesskey is required"},
      {kID, kSecret.substr(0, 42), "invalid secretaccesskey"},
      {kID, kSecret + "A", "invalid secretaccesskey"},
      {kID, kSecret + "=", "invalid secretaccesskey"},                // 44 with padding
      {kID, kSecret.substr(0, 42) + "=", "invalid secretaccesskey"},  // 43 with padding
      {kID, "+" + kSecret.substr(1), "invalid secretaccesskey"},      // standard alphabet
      {kID, kSecret.substr(0, 20) + "/" + kSecret.substr(21), "invalid secretaccesskey"},
      {kID, kSecret.substr(0, 20) + " " + kSecret.substr(21), "invalid secretaccesskey"},
      {kID, std::string(43, '\0'), "invalid secretaccesskey"},
  };
  for (const auto& c : cases) {
    auto r = NewAgentSiteKeyPair(c.id, c.secret);
    ASSERT_FALSE(r) << c.id << " / " << c.secret;
    EXPECT_EQ(r.error().What(), c.message) << c.id << " / " << c.secret;
  }
}

// Length counts bytes, not characters, and the content is free: NULs, quotes and bytes that are
// not valid UTF-8 pass. 12 + 24 makes 36.
TEST(SiteKeysTest, AnyThirtySixBytesAreAnID) {
  for (std::string id :
       {kID, std::string(36, '\0'), std::string(36, '"'), std::string(12, '\xe2') + std::string(24, 'x')}) {
    auto r = NewAgentSiteKeyPair(id, kSecret);
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(r->AccessKeyID(), id);
  }
}

TEST(SiteKeysTest, DerivesTheSharedKeys) {
  auto pair = NewAgentSiteKeyPair(kID, kSecret);
  ASSERT_TRUE(pair);
  EXPECT_EQ(Hex(pair->UploadSigningKey()), kUploadKeyHex);
  EXPECT_EQ(Hex(pair->DownloadEncryptionKey()), kDownloadKeyHex);
  std::string secret;
  // Raw bytes 00 to 1f, what kSecret decodes to. The derivation functions take the decoded secret,
  // the pair takes the text.
  for (int i = 0; i < 32; ++i) secret += static_cast<char>(i);
  EXPECT_EQ(Hex(GetAgentUploadSigningKey(secret)), kUploadKeyHex);
  EXPECT_EQ(Hex(GetAgentDownloadEncryptionKey(secret)), kDownloadKeyHex);
}

TEST(SiteKeysTest, UnusedBitsOfLastCharacterAreIgnored) {
  // The last character "8" is 111100: its two low bits carry no data, so
  // "9", "-" and "_" name the same secret; "7" (111011) does not.
  std::string stem = kSecret.substr(0, 42);
  for (char last : std::string("89-_")) {
    auto pair = NewAgentSiteKeyPair(kID, stem + last);
    ASSERT_TRUE(pair) << last;
    EXPECT_EQ(Hex(pair->DownloadEncryptionKey()), kDownloadKeyHex) << last;
  }
  // Still a well-formed secret, so the pair is created; its data bits differ (1110 instead of
  // 1111), and so does the key.
  auto other = NewAgentSiteKeyPair(kID, stem + "7");
  ASSERT_TRUE(other);
  EXPECT_NE(Hex(other->DownloadEncryptionKey()), kDownloadKeyHex);
}

TEST(SiteKeysTest, IDTakesNoPartInDerivation) {
  auto a = NewAgentSiteKeyPair(kID, kSecret);
  auto b = NewAgentSiteKeyPair(std::string(36, 'z'), kSecret);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->UploadSigningKey(), b->UploadSigningKey());
  EXPECT_EQ(a->DownloadEncryptionKey(), b->DownloadEncryptionKey());
  // The upload key is cut to 16 bytes so that equal lengths are compared. The two must differ
  // though they share a secret, as their salts and labels are different.
  EXPECT_NE(a->UploadSigningKey().substr(0, 16), a->DownloadEncryptionKey());
}

TEST(SiteKeysTest, KeyFunctionIgnoresHeaders) {
  auto pair = NewAgentSiteKeyPair(kID, kSecret);
  ASSERT_TRUE(pair);
  GetKeyFn fn = pair->DownloadEncryptionKeyFn();
  // No headers, the pair's own ID, and a foreign ID with a version give the same key: the function
  // does not check whom the package is for.
  for (const KeyHeaders& h : {KeyHeaders{}, KeyHeaders{{"kid", kID}}, KeyHeaders{{"kid", "other"}, {"version", "3"}}}) {
    auto k = fn(h);
    ASSERT_TRUE(k);
    EXPECT_EQ(Hex(*k), kDownloadKeyHex);
  }
  // The function keeps its own copy: it outlives the pair.
  GetKeyFn copy;
  {
    auto temp = NewAgentSiteKeyPair(kID, kSecret);
    copy = temp->DownloadEncryptionKeyFn();
  }
  EXPECT_EQ(Hex(copy({}).value()), kDownloadKeyHex);
}

TEST(SiteKeysTest, SharedConstants) {
  EXPECT_EQ(kUploadSigningKeySaltHex, "764661f4a137501ea81e4a15c0f661b09e2647c204cb3156a28fef2053ab9d9c");
  EXPECT_EQ(kDownloadEncryptionKeySaltHex, "720e81bfa38383f5f63c2f91310bb9023f9f6f5e6ab387cb5830439cb53d7458");
  EXPECT_EQ(kUploadSigningKeyLabel, "vorsel-agent upload signing key v1 hkdf");
  EXPECT_EQ(kDownloadEncryptionKeyLabel, "vorsel-agent rules package encryption key v1");
}

}  // namespace
}  // namespace vorsel::scriptengine
