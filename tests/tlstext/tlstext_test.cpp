#include "tlstext/tlstext.h"

#include <gtest/gtest.h>

#include <set>

#include "agent/config.h"

namespace vorsel::tlstext {
namespace {

TEST(TLSText, VersionNamesAndFallback) {
  EXPECT_EQ(Version(0x0300), "SSL30");
  EXPECT_EQ(Version(0x0301), "TLS10");
  EXPECT_EQ(Version(0x0302), "TLS11");
  EXPECT_EQ(Version(0x0303), "TLS12");
  EXPECT_EQ(Version(0x0304), "0304");
  EXPECT_EQ(Version(0x0000), "0000");
  EXPECT_EQ(Version(0xFEFD), "fefd");
  EXPECT_EQ(Versions().size(), 4u);
}

TEST(TLSText, CipherSuiteNamesAndFallback) {
  const std::pair<uint16_t, const char*> cases[] = {
      {0x0000, "TLS_NULL_WITH_NULL_NULL"},
      {0x002F, "TLS_RSA_WITH_AES_128_CBC_SHA"},
      {0x00FF, "TLS_EMPTY_RENEGOTIATION_INFO_SCSV"},
      {0x5600, "TLS_FALLBACK_SCSV"},
      {0xC02F, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
      {0xC0AA, "TLS_PSK_DHE_WITH_AES_128_CCM_8"},
      {0xCCA8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
      {0xCCAE, "TLS_RSA_PSK_WITH_CHACHA20_POLY1305_SHA256"},
      // Not in the table: the number in hexadecimal.
      {0x1301, "1301"},
      {0x001C, "001c"},
      {0x001D, "001d"},
      {0x0047, "0047"},
      {0x00C6, "00c6"},
      {0xC000, "c000"},
      {0xC0B0, "c0b0"},
      {0xCCA7, "cca7"},
      {0xCCAF, "ccaf"},
      {0xFFFF, "ffff"},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(CipherSuite(id), want) << std::hex << id;
}

// The table covers exactly these code points, one name each.
TEST(TLSText, CipherSuiteRangeCounts) {
  struct Range {
    uint16_t lo, hi;
  };
  const Range ranges[] = {{0x0000, 0x001B}, {0x001E, 0x0046}, {0x0067, 0x006D}, {0x0084, 0x00C5},
                          {0x00FF, 0x00FF}, {0x5600, 0x5600}, {0xC001, 0xC0AF}, {0xCCA8, 0xCCAE}};
  std::set<uint16_t> want;
  for (const Range& r : ranges) {
    for (uint32_t c = r.lo; c <= r.hi; ++c) want.insert(static_cast<uint16_t>(c));
  }
  ASSERT_EQ(want.size(), 326u);
  std::set<uint16_t> got;
  for (const Named& n : CipherSuites()) {
    EXPECT_TRUE(got.insert(n.id).second) << "duplicate " << std::hex << n.id;
    EXPECT_TRUE(n.name.starts_with("TLS_")) << n.name;
  }
  EXPECT_EQ(got, want);
}

// Every suite the reverse-proxy TLS settings accept by name is in this table
// under the same number; the names match except the two short ChaCha20 forms
// the option accepts for compatibility with older configurations.
TEST(TLSText, ConfigCipherSuitesAreASubset) {
  for (std::string_view name : agent::CipherSuiteNames()) {
    auto id = agent::CipherSuiteLookup(name);
    ASSERT_TRUE(id.has_value()) << name;
    std::string ours = CipherSuite(*id);
    if (name == "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305" || name == "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305") {
      EXPECT_EQ(ours, std::string(name) + "_SHA256");
    } else {
      EXPECT_EQ(ours, name);
    }
  }
}

}  // namespace
}  // namespace vorsel::tlstext
