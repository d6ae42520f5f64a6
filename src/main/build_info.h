// The agent's own version and build facts, fixed when the program is built.
#pragma once

namespace vorsel::agentmain {

#ifndef VORSEL_AGENT_VERSION
#define VORSEL_AGENT_VERSION "1.0.0"
#endif
#ifndef VORSEL_BUILD_NUMBER
#define VORSEL_BUILD_NUMBER "0"
#endif
#ifndef VORSEL_BUILD_ID
#define VORSEL_BUILD_ID "dev"
#endif

inline constexpr const char* kAgentVersion = VORSEL_AGENT_VERSION;
inline constexpr const char* kBuildNumber = VORSEL_BUILD_NUMBER;
inline constexpr const char* kBuildID = VORSEL_BUILD_ID;

}  // namespace vorsel::agentmain
