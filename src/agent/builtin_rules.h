// The rule sets built into the program, for standalone mode (no rules download,
// no upload).
//
// The detecting set records SQL injection and cross-site scripting, bad
// encodings, path traversal, shell commands and PHP code found in the query and
// form arguments, a few headers and the path, as signals, and answers 200. Its
// allow and deny lists are wired but empty. The answering set only answers 200.
//
// Thread safety: constant texts.
#pragma once

#include <string_view>

namespace vorsel::agent {

struct RuleTexts {
  std::string_view Init;
  std::string_view PreRequest;
  std::string_view PostRequest;
};

// The detecting rule set.
RuleTexts BuiltinRules();
// The rule set that answers every request with 200 and does nothing else.
RuleTexts BuiltinAnswerOnlyRules();

}  // namespace vorsel::agent
