// The form body walker: "a=1&b=2" (split and percent-decoded by the query
// string splitter, pieces numbered from 0) becomes [name, value] pairs. A value
// of at least 4 bytes that begins with "{" or "[" is walked as JSON under the
// root "/<piece number>/<name>" and gives that walk's pairs instead; when that
// walk fails in any way the piece stays one plain pair.
//
// The walk never fails. It stops quietly when `limit` pairs are reached
// (limit <= 0: none) or the pair budget of the body is spent (body_walk.h).
// A JSON value may spend at most 32 bytes per byte of its piece (plus 1 KiB),
// so many hostile pieces cannot make the walk quadratic; a value over that
// share stays one plain pair.
//
// Thread safety: pure function.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "agent/pairs.h"

namespace vorsel::agent {

std::vector<Pair> ParseFormPost(std::string_view post, int64_t limit);

}  // namespace vorsel::agent
