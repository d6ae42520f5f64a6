// URL parts and slash-separated paths for the rule language.
//
// ParseURL reads a URI reference: fragment cut at the first "#", an optional scheme (lower-cased), the query cut at
// the first "?", an opaque rest after a scheme when it does not begin with "/", an authority after "//" (user
// information up to the last "@", then the host with its port), and the percent-decoded path. A text that does not
// parse gives nothing (and the rule functions give empty parts).
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vorsel::gosh {

struct URLParts {
  std::string scheme;  // lower case
  std::string opaque;
  std::string host;  // decoded, with its port
  std::string path;  // decoded
  std::string rawQuery;
  std::string fragment;  // decoded
};

std::optional<URLParts> ParseURL(std::string_view s);

// Lexical path operations on slash-separated paths.
std::string CleanPath(std::string_view path);
std::string PathBase(std::string_view path);
std::string PathDir(std::string_view path);
std::string_view PathExt(std::string_view path);
// Whether pattern matches all of name ("*", "?", classes, backslash escapes); a malformed part of the pattern that
// the match reaches fails with "syntax error in pattern".
core::Result<bool> PathMatch(std::string_view pattern, std::string_view name);

}  // namespace vorsel::gosh
