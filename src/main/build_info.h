// The agent's own version and build facts, fixed when the program is built:
// the version text (major.minor.patch), the build number and the build id.
// A build from a git checkout takes the commit count and the short commit id;
// a packager sets any of the three with the CMake cache variables
// VORSEL_VERSION, VORSEL_BUILD_NUMBER and VORSEL_BUILD_ID; otherwise they are
// "1.0.0", "0" and "dev".
#pragma once

namespace vorsel::agentmain {

extern const char* const kAgentVersion;
extern const char* const kBuildNumber;
extern const char* const kBuildID;

}  // namespace vorsel::agentmain
