// A processed configuration for the tests of this package: the defaults, the
// log discarded, then the test's edits.
#pragma once

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "agent/config.h"
#include "agent/process_config.h"
#include "agent/raw_config.h"

namespace vorsel::agentmain::maintest {

inline std::shared_ptr<const agent::Config> MakeConfig(const std::function<void(agent::RawConfig&)>& edit = {}) {
  agent::RawConfig r;
  agent::ApplyDefaults(r);
  r.LogOut = "/dev/null";
  if (edit) edit(r);
  auto cfg = agent::ProcessConfig(std::move(r), false);
  EXPECT_TRUE(cfg.has_value()) << cfg.error().What();
  return cfg ? *cfg : nullptr;
}

}  // namespace vorsel::agentmain::maintest
