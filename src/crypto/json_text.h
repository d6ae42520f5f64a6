// Reading of JOSE protected headers, shared by the JWE and JWS forms of this
// package.
//
// Thread safety: pure functions.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vorsel::crypto::detail {

// Parses a decoded protected header; it must be a JSON object.
core::Result<nlohmann::json> ParseHeaderObject(std::string_view text);

// The string member name of header; empty when absent; an error when present
// with another type.
core::Result<std::string> HeaderString(const nlohmann::json& header, const char* name);

}  // namespace vorsel::crypto::detail
