/*
 * Turns the numeric ids of TLS versions and cipher suites into names by binary search over two
 * constant tables ordered by id, falling back to the number in hex.
 */
#include "tlstext/tlstext.h"

#include <algorithm>

#include "core/hex.h"

namespace vorsel::tlstext {
namespace {

constexpr Named kVersions[] = {
    {0x0300, "SSL30"},
    {0x0301, "TLS10"},
    {0x0302, "TLS11"},
    {0x0303, "TLS12"},
};

constexpr Named kCipherSuites[] = {
#include "tlstext/cipher_names.inc"
};

static_assert(std::ranges::is_sorted(kCipherSuites, {}, &Named::id));

std::string Hex4(uint16_t v) {
  return {core::kHexLower[v >> 12], core::kHexLower[(v >> 8) & 0xF], core::kHexLower[(v >> 4) & 0xF],
          core::kHexLower[v & 0xF]};
}

std::string Lookup(std::span<const Named> table, uint16_t id) {
  auto it = std::ranges::lower_bound(table, id, {}, &Named::id);
  // lower_bound stops at the first id not below the one asked for, so a missing id such as 0x0304
  // must fail one of these two tests to reach the hex form.
  if (it != table.end() && it->id == id) return std::string(it->name);
  return Hex4(id);
}

}  // namespace

std::string Version(uint16_t v) { return Lookup(kVersions, v); }
std::string CipherSuite(uint16_t id) { return Lookup(kCipherSuites, id); }
std::span<const Named> Versions() { return kVersions; }
std::span<const Named> CipherSuites() { return kCipherSuites; }

}  // namespace vorsel::tlstext
