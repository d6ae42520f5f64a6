// Shell-command injection detector: decides whether a request value, pasted into a shell command line, would
// run or reach something dangerous (a known command after a shell operator, a command word with a system
// path, an option or a PHP opening, a path that climbs with "..", the shellshock function prefix, or an
// assignment from a subshell), and says what it found.
//
// Thread safety: pure functions over constant tables (the lexer's buffer pool is per thread); any
// number of threads may call them at once. No heap allocation on the common path once the pool is warm.
#pragma once

#include <string>
#include <string_view>

namespace vorsel::injection {

// The answer of the command detector: on a match the evidence is never empty; otherwise it is empty.
struct CmdExeResult {
  bool match = false;
  std::string evidence;

  friend bool operator==(const CmdExeResult&, const CmdExeResult&) = default;
};

// The detector: one pass over s and, when that finds nothing and s holds a double quote, a second pass
// over s read as if placed inside a double-quoted shell string.
CmdExeResult IsCmdExe(std::string_view s);
// One pass over s.
CmdExeResult IsCmdExeRaw(std::string_view s);

namespace cmdexe {
// True when path reaches a system location: a "%system" variable, a system directory prefix, or
// "windowssystem32" (compared exactly).
bool isAbsPath(std::string_view path);
}  // namespace cmdexe

}  // namespace vorsel::injection
