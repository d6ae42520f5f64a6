// Hexadecimal text of bytes: two digits a byte, high nibble first, letters in either case.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorsel::crypto {

// The bytes that hex spells; nullopt for an odd length or any byte that is no hexadecimal digit.
std::optional<std::string> HexDecode(std::string_view hex);

}  // namespace vorsel::crypto
