// Texts of faults for the lines that report them: the message of the
// exception in flight and the calling thread's stack.
//
// Thread safety: pure functions of the calling thread.
#pragma once

#include <string>

namespace vorsel::core {

// The text of the exception being handled; call only inside a catch block.
// what() of a std::exception, What() of a core::Error, else "unknown fault".
std::string CurrentFaultText();

// The calling thread's stack, one frame a line (symbol names as the
// platform gives them).
std::string StackTrace();

}  // namespace vorsel::core
