// Percent-decoding of URL components ("%41" -> "A", "+" -> space). A malformed or short escape is left as it
// stands and reported through the ok flag; decoding never fails otherwise. Pure functions, thread-safe; Urldecode
// writes into the buffer it is given, which must not be shared while it runs.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vorsel::injection {

// Decodes s in place and returns the front of s that holds the decoded bytes (never longer than s), and ok =
// false when at least one "%" was not followed by two hexadecimal digits. A decoded byte is never looked at
// again: "%2541" gives "%41".
std::pair<std::span<char>, bool> Urldecode(std::span<char> s);

// Decodes a copy of orig; orig is left untouched.
std::pair<std::string, bool> UrldecodeString(std::string_view orig);
// UrldecodeString into out (its storage reused where it fits); returns ok.
// orig must not be a view of out's own text.
bool UrldecodeInto(std::string& out, std::string_view orig);

}  // namespace vorsel::injection
