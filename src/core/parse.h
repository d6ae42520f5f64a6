// Strict parsing of numbers and booleans.
//
// Integers: an optional sign (ParseInt only), decimal digits only, no blanks,
// nothing after, range-checked against the bit size. Booleans: exactly one of
// 1 t T TRUE true True / 0 f F FALSE false False. Floats: decimal or
// hexadecimal ("0x1p-2") floating-point text, with an optional sign, "_"
// between digits, "Inf"/"Infinity"/"NaN" in any case.
//
// Errors read "<func>: parsing <quoted input>: <reason>", for example
//   strconv.ParseInt: parsing "12a": invalid syntax
//   strconv.ParseInt: parsing "300": value out of range   (bit size 8)
//   strconv.ParseBool: parsing "yes": invalid syntax
// where the input is quoted as Quote does it.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"

namespace vorsel::core {

// Decimal signed integer fitting in bitSize bits (8, 16, 32 or 64; 0 means 64).
Result<int64_t> ParseInt(std::string_view s, int bitSize = 64);
// Decimal unsigned integer fitting in bitSize bits; no sign allowed.
Result<uint64_t> ParseUint(std::string_view s, int bitSize = 64);
// ParseInt(s, 64), with "strconv.Atoi" naming the errors.
Result<int64_t> Atoi(std::string_view s);
// A boolean as listed above.
Result<bool> ParseBool(std::string_view s);
// A float rounded to bitSize (32 or 64). Out-of-range input fails with
// "value out of range".
Result<double> ParseFloat(std::string_view s, int bitSize = 64);

// What went wrong in a number or boolean parse: its error's code (IsSyntax,
// IsRange) as an enumeration.
enum class NumErrorKind { kNone, kSyntax, kRange };
NumErrorKind ClassifyNumError(const Error& e);

}  // namespace vorsel::core
