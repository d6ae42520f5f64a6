/*
 * Writes a picture of the running agent to the log, preceded by a scoreboard record when a board
 * is given.
 */
#include "main/diagnostics.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "core/log.h"

namespace vorsel::agentmain {

std::string CurrentUserName() {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  // getpwuid_r can return 0 and still leave found null when the user has no entry. The name points
  // into buf, so it is returned as a string copy.
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr || found->pw_name == nullptr)
    return "-1";
  return found->pw_name;
}

void LogDiagnosticsDump(const agent::Config& config, const agent::Version& version, std::size_t trackedRequests,
                        agent::Scoreboard* board) {
  const int pid = static_cast<int>(::getpid());
  if (board != nullptr) board->AddDebug(core::Sprintf("Running agent diagnostics: pid=%d", pid));
  core::Logf("Quarnel Labs Agent %s running as user %s with PID %d", version.String(), CurrentUserName(), pid);
  core::Log("Current configuration:");
  config.LogRunningConfig();
  core::Logf("Tracked Contexts: %d", trackedRequests);
}

}  // namespace vorsel::agentmain
