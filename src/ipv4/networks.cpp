/*
 * Checks the first two octets of a parsed address, then falls back to text prefixes.
 */
#include "ipv4/networks.h"

#include "core/ip.h"

namespace vorsel::ipv4 {

bool IsPrivate(std::string_view ipdots) {
  if (auto ip = core::ParseIP(ipdots)) {
    if (auto b = ip->To4()) {
      uint8_t a = (*b)[0], c = (*b)[1];
      if (a == 10 || a == 127) return true;
      if (a == 192 && c == 168) return true;
      if (a == 172 && c >= 16 && c <= 31) return true;
      if (a == 169 && c == 254) return true;
    }
  }
  return ipdots.starts_with("localhost") || ipdots.starts_with("127.0.0.1:");
}

}  // namespace vorsel::ipv4
