// The JSON body walker: one forward pass over a body that turns every string
// value into a [path, text] pair. A path is the root, then "/" and the member
// name or array index of each enclosing container; a member's own name ends
// it, an array element takes its index. Bare values (numbers, true, false,
// null, anything unquoted) are skipped: in an array they still take an index.
//
// The walk is lenient, not a validator: members without values, missing
// commas and several top-level containers in a row walk fine. It stops with
//   JSONSyntaxError "start of input is not JSON"     (first byte not "{" or "[")
//                   "found delimiter inside map key" (":", "[" or "{" as a name)
//                   "found bareword as map key"      (any other unquoted name)
//                   "found '}' or ':' in array"
//                   "message truncated"              (body ends inside a container)
//   ResourceExceededError  at the 25th nested container (Depth 25), when the
//                   pair count reaches the limit, or when the pair budget is
//                   spent (body_walk.h).
// Strings are decoded like JSON strings (escapes, surrogate pairs, invalid
// UTF-8 and lone surrogates as U+FFFD); a string that does not decode gives
// the empty text and the walk goes on.
//
// Nesting lives in a fixed stack of 25 frames and the path in one buffer that
// grows and shrinks with the depth, so memory grows with the pairs only.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/body_walk.h"

namespace vorsel::agent {

// limit <= 0: 2147483647 pairs. budget 0: PairBudget(raw.size()).
WalkResult JSONToPairsNew(std::string_view raw, std::string_view root, int64_t limit, size_t budget = 0);
inline WalkResult JSONToPairs(std::string_view raw, std::string_view root, int64_t limit, size_t budget = 0) {
  return JSONToPairsNew(raw, root, limit, budget);
}

// Scanner functions over the bytes from a position to the end of the body.
// The first byte at or after pos that is not space, tab, LF or CR (raw.size() when none).
size_t skipWhitespace(std::string_view raw, size_t pos);
// Length of the bytes before the first ':', ',', ']' or '}' (all of s when none).
size_t getWord(std::string_view s);
// The value of \uXXXX at the start of s, or -1.
int32_t getu4(std::string_view s);
// Decodes a quoted JSON string (quotes included) into out; false when it does not decode.
bool unquoteBytes(std::string_view quoted, std::string& out);
// The decoded text, or the empty text when it does not decode.
std::string unquote(std::string_view quoted);
// From an opening quote: the decoded text into out and the bytes the string took, closing quote included.
size_t getString(std::string_view s, std::string& out);

}  // namespace vorsel::agent
