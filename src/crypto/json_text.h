// Small JSON helpers shared by the JOSE forms of this package: writing a JSON
// string literal, and reading a protected header into an object.
//
// Thread safety: pure functions.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vorsel::crypto::detail {

// Appends s as a JSON string literal. Quotes, backslashes and control
// characters are escaped; bytes that are not valid UTF-8 become U+FFFD, so the
// result is always valid JSON.
void AppendJSONString(std::string& out, std::string_view s);

// Parses a decoded protected header; it must be a JSON object.
core::Result<nlohmann::json> ParseHeaderObject(std::string_view text);

// The string member name of header; empty when absent; an error when present
// with another type.
core::Result<std::string> HeaderString(const nlohmann::json& header, const char* name);

}  // namespace vorsel::crypto::detail
