// EngineChoice: which engine the process's engine holder answers with, and
// the rules updates that follow.
//
// InitWAF runs once at start-up. In standalone mode without uploads and
// downloads it sets a static engine built from the rule sets held in the
// program; otherwise it derives the keys of the agent's access key (and of
// each site key), starts gathering host facts, makes the rules updater for
// the download URL, sets it into the holder and runs the first rules update.
// Its failures end the process through core::Fatal.
//
// UpdateWAF runs one rules update under the configuration holder's
// MainMutex and answers whether new rules were loaded. A failure is counted
// (the count resets at the next success) and logged, and reaches the upload
// batch from the third failure in a row on: as a warning up to the 21st, as
// an error from the 22nd. New rules hand the agent options they carry
// ("AgentConfig") to the configuration holder and start a reload on a thread
// of its own; that reload first waits for the start-up gate, so a reload
// that the first update starts never walks the services while start-up is
// still registering them.
//
// Abandon is the process's stop: the download in progress ends at once, and
// from then on UpdateWAF and the reload after new rules return without doing
// anything, logging nothing and counting no failure.
//
// Thread safety: UpdateWAF may be called from any thread (it serialises on
// MainMutex); InitWAF once, from start-up; UploadSigningKey after InitWAF.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/scoreboard.h"
#include "agent/version.h"
#include "agentlib/engines.h"
#include "agentlib/meta.h"
#include "core/clock.h"
#include "core/sync.h"
#include "main/config_holder.h"
#include "scriptengine/metrics.h"

namespace vorsel::agentmain {

// Runs fn on a thread of its own; `closing` tells fn that the process ends.
using SpawnFn = std::function<void(std::function<void(const core::StopSignal& closing)> fn)>;

struct EngineDeps {
  ConfigHolder* config = nullptr;
  std::shared_ptr<agentlib::WAFSwappable> holder;
  std::shared_ptr<scriptengine::Metrics> metrics;
  std::shared_ptr<agent::Scoreboard> scoreboard;
  std::shared_ptr<agentlib::Meta> meta;
  agent::Version version;
  // The monotonic time of the process start, for "WAF engine enabled in %s".
  core::MonoTime baseTime{};
  const core::Clock* clock = nullptr;  // the real clock when null
  SpawnFn spawn;
  // Closed once start-up has registered its services; null: no wait.
  const core::StopSignal* gate = nullptr;
  // Host-facts settings for InitMeta (cloud probing, max procs).
  agentlib::HostFactsSettings hostFacts;
};

class EngineChoice {
 public:
  explicit EngineChoice(EngineDeps deps);

  void InitWAF();
  bool UpdateWAF(const agent::Version& version);
  // See above; may be called from any thread, more than once.
  void Abandon();

  // The upload signing key of the agent's own key pair ("" in standalone mode).
  std::string UploadSigningKey() const;
  int32_t DownloadErrCount() const { return downloadErrCount_.load(); }

 private:
  void ReloadAfterNewRules(const core::StopSignal& closing);
  const core::Clock& Clock() const;

  EngineDeps deps_;
  std::atomic<int32_t> downloadErrCount_{0};
  std::atomic<bool> abandoned_{false};
  mutable std::mutex keyMu_;
  std::string uploadSigningKey_;         // guarded by keyMu_
  std::function<void()> abandonEngine_;  // the updater's Abandon; guarded by keyMu_
};

// The primary rules address made from a download-url value: a trailing "/0"
// dropped, and a text without a scheme read as a file path, a relative one
// taken from workDir (an absolute path). An error for a text that does not
// parse as a URL, and for a relative path without a workDir.
core::Result<std::string> RulesAddress(std::string_view downloadURL, std::string_view workDir);

}  // namespace vorsel::agentmain
