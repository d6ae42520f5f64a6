// Start-up, signals and shutdown of vorsel-agent.
//
// Run is the whole life of the process after main has blocked the signals:
// it loads the configuration, makes the objects that live as long as the
// process (Agent), registers the services in their fixed order ("revproxy",
// "debug", "debugtap", "metrics", "rpc", "uploader", "downloader",
// "cleaner") and starts them, chooses the engine and loads the first rules,
// then lets one signal thread turn SIGHUP into a reload, SIGINT and SIGTERM
// into a stop of every service and SIGUSR1 into the diagnostics dump. When
// every service has ended it makes the final upload with the uploader of
// the last "uploader" start, closes the log and returns 0. Failures that
// leave no working agent end the process through core::Fatal (status 1).
//
// The service bodies are plugged in through ServiceMakers, so that start-up
// does not depend on how each body is built; a maker that is not set means
// the service is not part of this build.
//
// Shutdown is final: a stop signal first abandons the rules download in
// progress (a reload's or the downloader's), so that every service ends
// within its own shutdown time; from then on no step of a reload runs, a
// configuration load starts nothing, and a reload still on its way out is
// waited for (reloads are tasks of the manager) before the final upload, so
// nothing is logged after "Quarnel Labs Agent stopped".
//
// Thread safety: Run is called once, from main. The Agent's members are
// made before any service starts and are read-only afterwards (each guards
// its own state).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/scoreboard.h"
#include "agent/version.h"
#include "agentlib/engines.h"
#include "agentlib/handlers.h"
#include "agentlib/meta.h"
#include "agentlib/uploader.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/sync.h"
#include "main/config_holder.h"
#include "main/engine_choice.h"
#include "scriptengine/metrics.h"
#include "service/manager.h"
#include "service/service.h"

namespace vorsel::agentmain {

// The objects made at start-up that live until the process ends.
struct Agent {
  core::WallTime baseWall{};
  core::MonoTime baseTime{};
  agent::Version version;
  ConfigHolder config;
  std::shared_ptr<agentlib::WAFSwappable> engine;
  std::shared_ptr<scriptengine::Metrics> metrics;
  std::shared_ptr<agentlib::Context> context;
  std::shared_ptr<agent::Scoreboard> scoreboard;
  std::shared_ptr<agentlib::Meta> meta;
  std::shared_ptr<agentlib::RPCNative> native = std::make_shared<agentlib::RPCNative>();
  std::unique_ptr<service::Manager> manager;
  std::unique_ptr<EngineChoice> engines;
  // Closed once start-up has registered and started its services.
  core::StopSignal registered;

  // The current configuration (never null once start-up has loaded it).
  std::shared_ptr<const agent::Config> GetConfig() const { return config.Current(); }
  // One rules update (see EngineChoice::UpdateWAF).
  bool UpdateWAF(const agent::Version& v) { return engines->UpdateWAF(v); }
  std::string UploadSigningKey() const { return engines ? engines->UploadSigningKey() : std::string(); }
};

using MakeServiceFn = std::function<core::Result<std::shared_ptr<service::Service>>(Agent& a)>;

// Where the services and the signal bodies come from (ProductionServices in
// the program; tests plug in their own).
struct ServiceMakers {
  MakeServiceFn revproxy;  // none: no reverse proxy
  MakeServiceFn metrics;
  MakeServiceFn rpc;
  MakeServiceFn uploader;
  MakeServiceFn downloader;
  MakeServiceFn cleaner;
  // The final upload with the uploader of the last "uploader" start
  // (nothing when it never started).
  std::function<void(Agent& a)> finalUpload;
  // The diagnostics signal's dump (after the service status lines).
  std::function<void(Agent& a)> diagnostics;
};

// The services of the program: the reverse proxy and the periodic jobs.
ServiceMakers ProductionServices();

// Blocks the signals that the signal thread handles (SIGHUP, SIGINT,
// SIGTERM, SIGUSR1) in the calling thread and ignores SIGPIPE. main calls it
// first, before any thread exists, so every thread inherits the mask.
void BlockSignals();

// The whole run (see above); args is argv. Returns the exit status.
int Run(std::vector<std::string> args, ServiceMakers makers);

// The command line for the metadata: each argument followed by a blank, the
// access key id and the secret access key replaced by "redacted" (given in
// the same argument or as the next one, which is then left out).
std::string MaskedArgs(const std::vector<std::string>& args);

// Logs "Service %s %s" for every service whose state is not Disabled.
void RunServiceStatus(service::Manager& m);

}  // namespace vorsel::agentmain
