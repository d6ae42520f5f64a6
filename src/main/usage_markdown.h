// The option table in markdown, printed by the usage-markdown mode.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorsel::agentmain {

// A backslash before every "*", "_", "&", "[", "]" and "|".
std::string MdEscape(std::string_view s);

// The whole table: heading, introduction, one row per option. localFlags is
// the local feature-flags option; naming "dynamic-config-docs" in it adds a
// note to every option that cannot come from the server.
std::string UsageMarkdown(std::string_view version, const std::vector<std::string>& localFlags);

}  // namespace vorsel::agentmain
