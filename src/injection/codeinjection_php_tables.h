// Hand-maintained data, not generated: these tables were transcribed from the detector's reference tables
// when the detector was written, and there is no generator. Edit them here; the declared counts must match.
//
// The PHP functions whose call the code-injection detector reports. Constant data; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace vorsel::injection::php {

inline constexpr std::size_t kPhpFuncsCount = 24;

// Function names in their listed order, compared exactly (case-sensitive).
extern const std::array<std::string_view, kPhpFuncsCount> phpFuncs;

}  // namespace vorsel::injection::php
