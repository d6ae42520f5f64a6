// The services that start-up registers after it has chosen the engine, and
// the body of the diagnostics signal:
//   "metrics"     periodic, every 10 s: the uptime gauges of the process and
//                 of every other registered service;
//   "rpc"         generic: logs "Starting RPC server with RPC-v%d" and runs
//                 the RPC server until told to stop (a listener that cannot
//                 listen is the run's error);
//   "uploader"    periodic: its init step makes the uploader (collector, or
//                 throwaway without `upload-url`), uploads once and sets the
//                 interval to `upload-interval`; each run uploads, logs the
//                 "Runtime Stats:" line under "devmode" and reports to statsd;
//   "downloader"  periodic: its init step sets the interval to
//                 `download-interval`; each run updates the rules and queues
//                 a restart of all services when new rules came;
//   "cleaner"     periodic: its init step sets the interval to
//                 `cleaner-interval`; each run drops the tracked requests
//                 older than `context-expiration`.
// An init step reads the configuration current when its service starts; an
// interval that is not positive makes the init step fail (the service goes
// down and its monitor retries with its back-off), so a job never spins.
//
// Start-up fills one JobDeps and hands it to each New*Service; the services
// keep copies, so everything a JobDeps refers to must live as long as they
// do (for the process, in the agent).
//
// Thread safety: each service runs its init step and its runs on its own
// thread; runs of one job never overlap. The objects reached through JobDeps
// guard themselves; UploaderSlot has its own lock. SendToStatsd belongs to
// the thread that owns the client.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agent/config.h"
#include "agent/upload_batch.h"
#include "agent/version.h"
#include "agentlib/handlers.h"
#include "agentlib/statsd.h"
#include "agentlib/uploader.h"
#include "core/clock.h"
#include "core/error.h"
#include "scriptengine/metrics.h"
#include "service/generic.h"
#include "service/manager.h"

namespace vorsel::agentmain {

// The uploader made at the last start of "uploader", kept for the final
// upload at exit.
class UploaderSlot {
 public:
  void Set(std::shared_ptr<agentlib::Uploader> u) {
    std::lock_guard lock(mu_);
    uploader_ = std::move(u);
  }
  std::shared_ptr<agentlib::Uploader> Get() const {
    std::lock_guard lock(mu_);
    return uploader_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<agentlib::Uploader> uploader_;  // guarded by mu_
};

struct JobDeps {
  // The current configuration; null only before the first load.
  std::function<std::shared_ptr<const agent::Config>()> GetConfig;
  // The request-handler bundle: its Context, Meta, Scoreboard and Metrics are
  // the objects the jobs work on (all must be set).
  std::shared_ptr<const agentlib::RPCNative> Native;
  agent::Version Version;
  // When the process started, on the manager's clock (the uptime gauge).
  core::WallTime BaseTime{};
  // The rules update: true when new rules were loaded.
  std::function<bool(const agent::Version&)> UpdateWAF;
  // The upload signing key derived at start-up (empty in standalone mode).
  std::function<std::string()> UploadSigningKey;
  // Restarts all running services without waiting; Manager::QueueRestart
  // when empty.
  std::function<void(service::Manager&)> RestartAll;
  // Where the uploader of the last start of "uploader" is kept (required by
  // NewUploaderService and FinalUpload).
  std::shared_ptr<UploaderSlot> Uploaders;

  // Seams; the production choice when empty.
  // Runs the RPC server until stop closes (agentlib::RPCServer).
  std::function<core::Status(const agentlib::RPCNative&, service::StopChan)> RunRPCServer;
  // Makes the uploader for a configuration (MakeUploader below).
  std::function<std::shared_ptr<agentlib::Uploader>(const agent::Config&)> MakeUploader;
  // The root under which /proc is read for the host figures of the statsd
  // report ("" for "/").
  std::string HostRoot;
  // The diagnostics profile file.
  std::string ProfilePath = "/var/tmp/vorsel-agent-diag.pprof";
};

// The uploader for cfg: an UploadToCollector with `accesskeyid`,
// `debug-log-proxy-requests`, `upload-send-empty`, `debug-log-uploads`,
// `upload-url`, the signing key, an empty download key and the version when
// `upload-url` is set; an UploadThrowaway otherwise.
std::shared_ptr<agentlib::Uploader> MakeUploader(const agent::Config& cfg, const std::string& signingKey,
                                                 const agent::Version& version);

// The services. Errors are those of making the service kind.
core::Result<std::shared_ptr<service::PeriodicService>> NewMetricsService(const JobDeps& deps);
// The start-up line names the `rpc-version` of the configuration current now.
core::Result<std::shared_ptr<service::GenericService>> NewRPCService(const JobDeps& deps);
core::Result<std::shared_ptr<service::PeriodicService>> NewUploaderService(const JobDeps& deps);
core::Result<std::shared_ptr<service::PeriodicService>> NewDownloaderService(const JobDeps& deps);
core::Result<std::shared_ptr<service::PeriodicService>> NewCleanerService(const JobDeps& deps);

// Host figures the statsd report reads from the system when it is made.
struct HostMemory {
  bool ok = false;  // false when /proc/meminfo could not be read
  uint64_t total = 0, free = 0, available = 0, used = 0;
};
HostMemory ReadHostMemory(const std::string& root = "");
struct LoadAverages {
  bool ok = false;
  double load1 = 0, load5 = 0, load15 = 0;
};
LoadAverages ReadLoadAverages(const std::string& root = "");

// The statsd report of one upload: host lines (feature
// "statsd-host-metrics"), agent lines, RPC latency lines (feature
// "statsd-rpc-metrics"), decision lines, "agent.req_inspected", every entry
// of the two containers of metrics (may be null) in name order, and the
// timing "agent.statsd_processing" measured on clock.
void SendToStatsd(agentlib::StatsdClient& client, const agent::MetaCore& meta, const scriptengine::Metrics* metrics,
                  const core::Clock& clock, const std::string& hostRoot = "");

// The final upload at exit with the uploader kept in deps.Uploaders; nothing
// when "uploader" never made one. A failure is logged as "ERROR final
// upload: %s".
void FinalUpload(const JobDeps& deps);

// The diagnostics signal's body (after the service status lines): the
// identity, configuration and tracked-request lines, then a processor
// profile of 90 s into deps.ProfilePath when that is a regular file of ours
// that can be opened for writing ("Profiling disabled." otherwise). Returns
// before the profile is finished. clock times the profile.
void RunDiagnostics(const JobDeps& deps, const core::Clock& clock = core::RealClock::Instance());

}  // namespace vorsel::agentmain
