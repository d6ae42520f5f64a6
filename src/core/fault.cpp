/*
 * Turns the exception being handled, or the calling thread's stack, into text.
 */
#include "core/fault.h"

#include <execinfo.h>

#include <cstdlib>
#include <exception>

#include "core/error.h"

namespace vorsel::core {

std::string CurrentFaultText() {
  try {
    // Rethrowing lets the handlers below pick by type; with no exception in flight it would end in
    // std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const Error& e) {
    return e.What();
  } catch (...) {
    return "unknown fault";
  }
}

std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; i++) {
    if (i > 0) out += '\n';
    out += names != nullptr ? names[i] : "?";
  }
  // backtrace_symbols returns one block, so the strings are not freed singly.
  std::free(names);
  return out;
}

}  // namespace vorsel::core
