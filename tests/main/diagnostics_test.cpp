/*
 * Checks the diagnostics dump: an identity line, then the configuration with its secret masked,
 * and the number of tracked contexts at the end. Two dumps go into one memory log, one with a
 * scoreboard and one without, and the test finds where they meet.
 */
#include "main/diagnostics.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "agent/features.h"
#include "agent/process_config.h"
#include "core/log.h"

namespace vorsel::agentmain {
namespace {

TEST(Diagnostics, DumpLinesWithSecretsMasked) {
  auto sink = std::make_shared<core::MemoryLogSink>();
  auto oldSink = core::DefaultLogger().Sink();
  core::DefaultLogger().SetSink(sink);
  agent::ResetFeaturesForTesting();

  agent::RawConfig r;
  agent::ApplyDefaults(r);
  r.Accesskeyid = "AKID1";
  r.Secretaccesskey = "topsecret1";
  auto cfg = agent::ProcessConfig(std::move(r), false);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().What();
  // Drops what was logged while the configuration was processed, so message 0 is the first line of
  // the dump.
  sink->Clear();
  agent::Scoreboard board(10);
  LogDiagnosticsDump(**cfg, agent::NewVersion("4.2.1", "17", "abc"), 3, &board);
  // A null scoreboard is allowed, and the dump is still complete.
  LogDiagnosticsDump(**cfg, agent::NewVersion("4.2.1", "17", "abc"), 0, nullptr);
  core::DefaultLogger().SetSink(oldSink);
  agent::ResetFeaturesForTesting();

  const auto m = sink->Messages();
  ASSERT_GE(m.size(), 6u);
  const std::string identity = core::Sprintf("Quarnel Labs Agent 4.2.1 running as user %s with PID %d",
                                             CurrentUserName(), static_cast<int>(::getpid()));
  EXPECT_EQ(m[0], identity);
  EXPECT_EQ(m[1], "Current configuration:");
  // Each dump ends with the count; the second dump starts right after.
  std::size_t end1 = 0;
  for (std::size_t i = 0; i < m.size(); i++)
    if (m[i] == "Tracked Contexts: 3") end1 = i;
  // If the count line was not found, end1 is still 0 and the test stops here.
  ASSERT_GT(end1, 2u);
  ASSERT_LT(end1 + 1, m.size());
  EXPECT_EQ(m[end1 + 1], identity);
  EXPECT_EQ(m.back(), "Tracked Contexts: 0");
  // Searches the text of both dumps for the secret key.
  EXPECT_EQ(sink->Text().find("topsecret1"), std::string::npos);
  EXPECT_NE(CurrentUserName(), "");
}

}  // namespace
}  // namespace vorsel::agentmain
