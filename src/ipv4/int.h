// IPv4 address text to its 32-bit number (first octet in the highest byte).
//
// FromDots reads the text with core::ParseIP: a dotted quad, or IPv6 text
// whose address is IPv4-mapped (::ffff:1.2.3.4 counts as 1.2.3.4). Text that
// is no address fails with "wrong ipAddr format" (an address with a port
// included), an address without an IPv4 form with "not a IPv4 address".
//
// Thread safety: pure function.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"

namespace vorsel::ipv4 {

core::Result<uint32_t> FromDots(std::string_view ipAddr);

}  // namespace vorsel::ipv4
