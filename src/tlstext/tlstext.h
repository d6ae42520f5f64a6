// Names of TLS protocol versions and cipher suites, as request records carry
// them: Version(0x0303) is "TLS12", CipherSuite(0xC02F) is
// "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256" (the IANA registry's spelling).
// A number without a name is given as four lower-case hexadecimal digits
// ("0304", "1301").
//
// Thread safety: constant tables and pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vorsel::tlstext {

struct Named {
  uint16_t id;
  std::string_view name;
};

std::string Version(uint16_t v);
std::string CipherSuite(uint16_t id);

// The tables themselves, ascending by id (for tests and lookups by name).
std::span<const Named> Versions();
std::span<const Named> CipherSuites();

}  // namespace vorsel::tlstext
