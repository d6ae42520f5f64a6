#include "main/build_info.h"

// Generated at every build from the project's version, the git checkout and
// the packager's overrides (cmake/build_info.cmake).
#include "main/build_info_values.h"

namespace vorsel::agentmain {

const char* const kAgentVersion = VORSEL_AGENT_VERSION;
const char* const kBuildNumber = VORSEL_BUILD_NUMBER;
const char* const kBuildID = VORSEL_BUILD_ID;

}  // namespace vorsel::agentmain
