// Private-address test of the rule function AddrIsPrivate.
//
// IsPrivate is true for an address with an IPv4 form in 10/8, 127/8,
// 192.168/16, 172.16/12 or 169.254/16, and for any text that begins with
// "localhost" or "127.0.0.1:" (so an address with a port is private only as
// 127.0.0.1:port). Everything else, IPv6 loopback included, is not private.
//
// Thread safety: pure function.
#pragma once

#include <string_view>

namespace vorsel::ipv4 {

bool IsPrivate(std::string_view ipdots);

}  // namespace vorsel::ipv4
