// Text from outside (a module's method names, header names and values, form
// fields) made safe for the process log: control characters are written as
// escapes (\n, \r, \t, \xNN), so a logged text can never end its line early
// or forge a line of its own. Everything else is kept byte for byte.
//
// Thread safety: pure function.
#pragma once

#include <string>
#include <string_view>

namespace vorsel::agentlib {

std::string EscapeControls(std::string_view s);

}  // namespace vorsel::agentlib
