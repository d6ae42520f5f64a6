// ConfigHolder: the process's one current configuration, the mutex that
// serialises configuration loads with rules updates, and what a load does for
// the whole process.
//
// Current() is the function every part of the agent reads the configuration
// through (the request handlers get it as GetConfig). Load() builds a new
// configuration from the options of the last loaded rule set (when it carried
// any), the file, the environment and the command line, and stores it; a load
// that fails changes nothing, so a reload with bad values keeps the running
// configuration. The first successful load of the process, and only that one,
// runs the first-load hook (the print-and-exit modes) and chooses the log
// output; later loads never re-run them, whatever `Starting()` says. The
// lines logged during the first load are held until the output is chosen and
// then written there, first; a first load that fails writes them to the
// output the process had, which it keeps.
//
// Services: once a manager is attached, each load re-applies the enabled
// state of every registered service and starts what is enabled. That step
// runs after MainMutex is released: disabling a running service waits for
// its thread, and the downloader's thread itself waits for MainMutex during
// its rules update. Applications are serialised among themselves and always
// apply the configuration current when they run, so the last load wins.
//
// Lock order: MainMutex, then (never while holding MainMutex) the apply lock,
// then the manager's and the services' locks.
//
// Thread safety: Current() is lock-free for practical purposes (one pointer
// copy) and may be called from any thread; Load may run on any thread and
// takes MainMutex. SetRemoteConfigLocked must be called with MainMutex held.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/config.h"
#include "agent/mapany.h"
#include "agent/raw_config.h"
#include "core/error.h"
#include "core/log.h"
#include "core/snapshot.h"
#include "service/manager.h"
#include "service/service.h"

namespace vorsel::agentmain {

// Builds a configuration: the record of server-sent options (or null for the
// defaults) and whether the load is verbose. agent::LoadConfig in production.
using ConfigLoader =
    std::function<core::Result<std::shared_ptr<const agent::Config>>(const agent::RawConfig* base, bool verbose)>;

// Runs once, on the first successful load, before the log output is chosen:
// the version, legal-text and option-table modes print and end the process.
using FirstLoadHook = std::function<void(const agent::Config& cfg)>;

class ConfigHolder {
 public:
  explicit ConfigHolder(ConfigLoader loader = {});
  ConfigHolder(const ConfigHolder&) = delete;
  ConfigHolder& operator=(const ConfigHolder&) = delete;

  // The current configuration; null before the first successful load.
  std::shared_ptr<const agent::Config> Current() const;
  // Publishes cfg as the current configuration.
  void Set(std::shared_ptr<const agent::Config> cfg);

  // The process-wide mutex of configuration loads and rules updates.
  std::mutex& MainMutex() { return mainMutex_; }
  // The agent options of the last loaded rule set (its "AgentConfig" map), or
  // an invalid value for none. MainMutex must be held.
  void SetRemoteConfigLocked(agent::MapAny remote);

  // Loads, stores and applies a new configuration (see above). The error of
  // the build is returned unchanged and leaves everything as it was; a log
  // file that cannot be opened at the first load gives "unable to open %s
  // for logging: %s".
  core::Result<std::shared_ptr<const agent::Config>> Load();

  // True while start-up has not yet started its services (loads are verbose).
  void SetStarting(bool on) { starting_.store(on); }
  bool Starting() const { return starting_.load(); }

  void SetFirstLoadHook(FirstLoadHook hook) { firstLoad_ = std::move(hook); }
  // The manager whose services loads enable and disable (null: none yet).
  void SetManager(service::Manager* m);
  // Applies the current configuration's enabled state to every registered
  // service (logging each change), then starts what is enabled and not
  // running. Never call it holding MainMutex.
  void ResetServiceEnabledStates();
  // From now on ResetServiceEnabledStates starts nothing: the process is
  // stopping its services for good. Waits for an application in progress.
  void BeginShutdown();

  // The log output chosen at the first load.
  core::Status ReopenLog();
  void CloseLog();

  // Runs inside Load while MainMutex is held, after the new configuration is
  // stored (tests use it to line up a thread that waits for the mutex).
  std::function<void()> UnderMainMutexForTesting;

 private:
  ConfigLoader loader_;
  core::Snapshot<agent::Config> dynconfig_;
  std::mutex mainMutex_;
  agent::MapAny remoteConfig_;                    // guarded by mainMutex_
  std::shared_ptr<agent::RawConfig> baseConfig_;  // guarded by mainMutex_
  bool firstLoadDone_ = false;                    // guarded by mainMutex_
  std::atomic<bool> starting_{false};
  FirstLoadHook firstLoad_;
  std::shared_ptr<core::LogSink> logger_;  // the chosen output; set at the first load
  std::mutex applyMu_;                     // serialises ResetServiceEnabledStates
  std::atomic<service::Manager*> manager_{nullptr};
  bool shutdown_ = false;  // guarded by applyMu_
};

// Whether the named service runs under cfg: "rpc" without reverse-proxy
// listeners, "revproxy" with some, "debug" with a debug-listener, "debugtap"
// with the test harness, "uploader" and "downloader" unless standalone mode
// turns them off; every other service always.
bool ServiceWanted(const agent::Config& cfg, std::string_view name);

// Enables or disables svc as cfg asks; with logit, a change is logged as
// "Enabling service %s" or "Disabling service %s". Disabling a running
// service stops it and waits for its thread.
void SetServiceEnabledState(const agent::Config& cfg, service::Manager& m, service::Service& svc, bool logit);

// Whether a setting that a running process cannot take over differs (only
// debug-listener); logs "Non-reloadable config change on %s: %s -> %s".
bool RestartRequired(const agent::Config& oldcfg, const agent::Config& newcfg);

// The log output named by a log-out value: standard error for "", "stderr",
// "STDERR", "StdErr" and "/dev/stderr"; standard output for "stdout",
// "STDOUT", "StdOut" and "/dev/stdout"; nothing for "/dev/null"; otherwise
// the file of that name, appended to, created with mode 0640 when missing.
core::Result<std::shared_ptr<core::LogSink>> OpenLogOutput(const std::string& logOut);

}  // namespace vorsel::agentmain
