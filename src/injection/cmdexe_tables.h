// Hand-maintained data, not generated: these tables were transcribed from the detector's reference tables
// when the detector was written, and there is no generator. Edit them here; the declared counts must match.
//
// Fixed tables of the shell-command detector. Constant data; safe to read from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace vorsel::injection::cmdexe {

// The argument rule of a command word: what must follow it for a match.
enum argtype : int {
  argNone = 1,    // the command alone is enough
  argWord = 2,    // a non-empty word must follow
  argPath = 3,    // an absolute system path must follow
  argOption = 4,  // an option word must follow
};

struct ShellCmd {
  std::string_view word;
  argtype type;
};

inline constexpr std::size_t kShellCmdCount = 70;
inline constexpr std::size_t kShellOpsCount = 12;
inline constexpr std::size_t kRootDirsCount = 8;

// Command words and their argument rules, in their listed order (lookups use a sorted copy).
extern const std::array<ShellCmd, kShellCmdCount> shellcmdList;
// Operator words after which the next word is a command.
extern const std::array<std::string_view, kShellOpsCount> shellops;
// Five-byte prefixes of system directories.
extern const std::array<std::string_view, kRootDirsCount> rootdirs;

}  // namespace vorsel::injection::cmdexe
