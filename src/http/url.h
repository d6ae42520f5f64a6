// ParsedURL: a URL split into its parts, as the reverse-proxy settings hold
// their listener and upstream addresses and the outbound clients their targets.
//
// ParseURL reads "scheme://[userinfo@]host[:port][/path][?query][#fragment]"
// (and relative forms without "//"), refusing control characters, a bad port,
// characters that have no place in a host name and bad percent escapes. Errors
// read `parse "<text>": <reason>`.
//
// Path holds the decoded path; RawPath the path as written, kept only when it
// differs from what escaping Path gives ("/a%2Fb" decodes to "/a/b", which
// would be written back as another path). String() writes RawPath when it is
// a valid encoding of Path and Path escaped otherwise, so
// ParseURL(u.String()) == u for every parsed u.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vorsel::http {

struct ParsedURL {
  std::string Scheme;
  std::string User;  // userinfo as written, without "@"
  bool HasUser = false;
  std::string Host;     // host and optional ":port", as written
  std::string Path;     // percent-decoded
  std::string RawPath;  // the path as written, when escaping Path would not give it back
  std::string RawQuery;
  std::string Fragment;  // percent-decoded

  // The host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The port digits, or empty.
  std::string Port() const;
  // The path as it is written in the URL: RawPath if it still spells Path,
  // else Path escaped.
  std::string EscapedPath() const;
  // The URL written back.
  std::string String() const;
  friend bool operator==(const ParsedURL&, const ParsedURL&) = default;
};

core::Result<ParsedURL> ParseURL(std::string_view text);

// An absolute-form request target ("http://alice:pw@host:8080/p?q#f") taken
// apart: its scheme ("http"), its authority without the user information
// ("host:8080") and the origin form the same request takes toward a server
// ("/p?q": the path and query, "/" for an empty path, no fragment). None for
// the other forms of a target (origin, asterisk, authority).
struct AbsoluteTarget {
  std::string_view scheme;
  std::string_view host;
  std::string origin;
};
std::optional<AbsoluteTarget> SplitAbsoluteTarget(std::string_view target);

}  // namespace vorsel::http
