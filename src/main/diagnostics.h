// The diagnostics dump that the diagnostics signal writes to the log: a
// debug record for the collector, the agent's identity, its running
// configuration (secrets masked) and the number of tracked requests.
//
// Thread safety: reads only what it is given; the log and the scoreboard
// have their own locks.
#pragma once

#include <cstddef>
#include <string>

#include "agent/config.h"
#include "agent/scoreboard.h"
#include "agent/version.h"

namespace vorsel::agentmain {

// The name of the effective user, or "-1" when it cannot be found.
std::string CurrentUserName();

void LogDiagnosticsDump(const agent::Config& config, const agent::Version& version, std::size_t trackedRequests,
                        agent::Scoreboard* board);

}  // namespace vorsel::agentmain
