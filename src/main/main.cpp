// vorsel-agent: the program's entry point.
#include <cstdio>
#include <string>
#include <vector>

#include "agent/load_config.h"
#include "agent/version.h"
#include "core/log.h"
#include "main/build_info.h"
#include "main/legal.h"
#include "main/usage_markdown.h"

namespace {

void WriteStdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vorsel;

  agent::LoadSources sources;
  sources.Args.assign(argv, argv + argc);
  if (sources.Args.empty()) sources.Args.push_back("vorsel-agent");
  agent::SetLoadSources(std::move(sources));

  const agent::Version version =
      agent::SetGlobalVersion(agentmain::kAgentVersion, agentmain::kBuildNumber, agentmain::kBuildID);

  auto cfg = agent::LoadConfig(nullptr, true);
  if (!cfg) {
    const core::Error& e = cfg.error();
    // The usage listing has been written already.
    if (e.IsHelpRequested() || e.IsUndefinedFlag()) return 0;
    core::Fatalf("ERROR loading configuration: %s", e.What());
  }
  const agent::Config& c = **cfg;
  const std::string versionLine =
      core::Sprintf("%s (build %s %s)\n", version.String(), version.BuildNum, version.BuildSHA);
  if (c.Version) {
    WriteStdout(versionLine);
    return 0;
  }
  if (c.Legal) {
    WriteStdout(agentmain::GetLegal() + "\n");
    return 0;
  }
  if (c.UsageMarkdown) {
    WriteStdout(agentmain::UsageMarkdown(version.String(), c.FeatureFlags));
    return 0;
  }
  // The version mode, and for now every other run: the agent's services start
  // here once they exist.
  WriteStdout(versionLine);
  return 0;
}
