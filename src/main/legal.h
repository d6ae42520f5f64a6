// The legal-notice text that the `legal` option prints: the ownership notice,
// then the bill of materials: the runtime the agent was built with and one
// entry per library linked into it.
//
// Thread safety: a pure function.
#pragma once

#include <string>

namespace vorsel::agentmain {

std::string GetLegal();

}  // namespace vorsel::agentmain
