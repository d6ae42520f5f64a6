// PHP code-injection detector: decides whether a value holds a call of one of a fixed set of dangerous PHP
// functions (at its start, or after ';', '=', a double quote, '(' or '}'), and names the function.
//
// Thread safety: pure functions over a constant table; any number of threads may call them at once. They
// never allocate.
#pragma once

#include <cstdint>
#include <string_view>

namespace vorsel::injection {

// The answer of the PHP detector. On a match, function is the function's name (a view of constant storage,
// valid for the life of the process); otherwise it is empty.
struct PhpResult {
  bool match = false;
  std::string_view function;

  friend bool operator==(const PhpResult&, const PhpResult&) = default;
};

// Tests s, or only its first prefix bytes when 0 < prefix < s.size().
PhpResult IsCodeInjectionPhp(std::string_view s, std::int64_t prefix);

namespace php {
// One function name at the front of s (after spaces and one '@'). found is true when it is a listed
// function followed by '(' (spaces between allowed), and text is the name; otherwise text is what is left to
// search (empty when nothing is).
struct Grab {
  bool found = false;
  std::string_view text;
};
Grab grabFunction(std::string_view s);
}  // namespace php

}  // namespace vorsel::injection
