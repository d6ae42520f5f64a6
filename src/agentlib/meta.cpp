/*
 * Builds and maintains the agent's metadata record and the process's request counters, and turns
 * both into a snapshot on demand. Request threads add timings to a shard under that shard's lock,
 * while module, rule and host facts go straight into the shared record under lock_. Snapshot
 * drains the shards, copies the record, then fills in the measured values on its own copy.
 * InitMeta's tasks gather their facts before they take lock_, so slow probes hold up neither
 * requests nor uploads.
 */
#include "agentlib/meta.h"

#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

#include "agent/state.h"
#include "agentlib/metrics_wrappers.h"
#include "http/fiber.h"

namespace vorsel::agentlib {
namespace {

ShardedCount requestsPre;  // moved by every inspected request, from every thread
std::atomic<int64_t> requestsUpdate{0};
std::atomic<int64_t> requestsPost{0};

int64_t UnixSeconds(core::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A negative figure is reported as 0: -1 gives 0, while 2.5 stays 2.5.
double NotBelowZero(double v) { return v < 0 ? 0 : v; }

std::atomic<uint64_t> moduleStamps{0};
// Stamps start at 1, so a thread's fresh note, whose stamp is 0, matches no record. One counter
// serves the whole process, so two Meta objects cannot share a stamp either.
uint64_t NextModuleStamp() { return moduleStamps.fetch_add(1, std::memory_order_relaxed) + 1; }

// The module version this thread last found in force, and its stamp then.
struct SeenModule {
  uint64_t stamp = 0;
  std::string version;
};
thread_local SeenModule tSeenModule;

// Both read the thread's own note afresh: a request's fiber may go on on
// another thread.
VORSEL_FIBER_TLS bool SeenInForce(uint64_t stamp, std::string_view version) {
  return tSeenModule.stamp == stamp && tSeenModule.version == version;
}
VORSEL_FIBER_TLS void NoteSeen(uint64_t stamp, std::string_view version) {
  tSeenModule.stamp = stamp;
  tSeenModule.version.assign(version);
}

}  // namespace

// The add and the sum are separate steps, so two threads calling at once may get the same number;
// it is a running total, not a unique ticket.
int64_t RequestsPreInc() {
  requestsPre.Add(1);
  return requestsPre.Load();
}
void RequestsPreAdd() { requestsPre.Add(1); }
int64_t RequestsUpdateInc() { return requestsUpdate.fetch_add(1, std::memory_order_relaxed) + 1; }
int64_t RequestsPostInc() { return requestsPost.fetch_add(1, std::memory_order_relaxed) + 1; }
int64_t RequestsPre() { return requestsPre.Load(); }
int64_t RequestsUpdate() { return requestsUpdate.load(std::memory_order_relaxed); }
int64_t RequestsPost() { return requestsPost.load(std::memory_order_relaxed); }

Meta::Meta(MetaInit init, const core::Clock* clock)
    : clock_(clock != nullptr ? *clock : core::RealClock::Instance()),
      agentStartTimeSeconds_(init.agentStartTimeSeconds),
      host_(CPUMeter::Source::kHost) {
  moduleStamp_.store(NextModuleStamp(), std::memory_order_relaxed);
  ameta_.ServerHostname = std::move(init.ServerHostname);
  ameta_.AgentArgs = std::move(init.AgentArgs);
  ameta_.AgentAddress = std::move(init.AgentAddress);
  ameta_.AgentVersion = std::move(init.AgentVersion);
  ameta_.AgentBuildID = std::move(init.AgentBuildID);
  ameta_.HostVirtRole.clear();
}

// cloud_ is the last member declared and so the first destroyed: its thread has ended before the
// record and lock it writes through go away.
Meta::~Meta() = default;  // joins the cloud task

// Threads are numbered in the order of their first call. The seventeenth gets number 16, and 16 %
// 16 = 0 puts it on the first thread's shard, which is why a shard still needs its lock.
Meta::Shard& Meta::MyShard() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shards_[mine];
}

void Meta::UpdatePreRequest(double latencyMillis, double elapsedMillis) {
  Shard& s = MyShard();
  std::lock_guard l(s.mu);
  ++s.requests;
  s.decision.Add(elapsedMillis);
  s.latency.Add(latencyMillis);
}

agent::MetaCore Meta::Snapshot() {
  Histogram decision, latency;
  int64_t current = 0;
  agent::MetaCore out;
  double processCPU = 0;
  {
    std::unique_lock l(lock_);
    // Lock order is lock_, then a shard's mu; UpdatePreRequest takes only the latter, so the two
    // cannot deadlock. Reading and resetting a shard under one hold puts each request in exactly
    // one snapshot. Two callers of Snapshot therefore split the samples between them.
    for (Shard& s : shards_) {
      std::lock_guard sl(s.mu);
      decision.Merge(s.decision);
      latency.Merge(s.latency);
      current += s.requests;
      s.decision.Reset();
      s.latency.Reset();
      s.requests = 0;
    }
    out = ameta_;
    out.UploadMetadataFailures = uploadFailures_.load(std::memory_order_relaxed);
    // Until InitMeta's first task has stored the meter, the process's CPU share is reported as 0.
    if (process_) processCPU = process_->Percent();
  }
  out.AgentCurrentRequests = current;
  out.AgentDecisionTimes = {
      {"50th", NotBelowZero(decision.Quantile(0.5))},      {"95th", NotBelowZero(decision.Quantile(0.95))},
      {"99th", NotBelowZero(decision.Quantile(0.99))},     {"latency50", NotBelowZero(latency.Quantile(0.5))},
      {"latency95", NotBelowZero(latency.Quantile(0.95))}, {"latency99", NotBelowZero(latency.Quantile(0.99))},
  };
  // One clock reading serves the timestamp and both uptimes, so they agree: a start at 1000 and a
  // reading of 1600 give 600 seconds.
  const int64_t now = UnixSeconds(clock_.Now());
  out.AgentTimestampUTC = now;
  out.AgentUptimeSeconds = now - agentStartTimeSeconds_;
  // A zero date means that no module has announced itself yet; subtracting it would report the
  // time since the epoch as uptime.
  out.ModuleUptimeSeconds = out.ModuleLastInitDate.IsZero() ? 0 : now - out.ModuleLastInitDate.Sec;
  out.AgentNumGoroutines = ThreadCount();
  out.AgentMemAlloc = HeapInUse();
  out.AgentNumGC = 0;
  out.AgentTotalGCPauseMilli = 0;
  {
    // The host meter has a lock of its own, so that measuring it does not keep ModuleInit and the
    // other users of lock_ waiting.
    std::lock_guard hl(hostMu_);
    out.ServerCPUPercent = host_.Percent();
  }
  out.AgentCPUPercent = processCPU;
  out.AgentEnabled = agent::ProcessingRequests() ? 1 : 0;
  ConnMetrics& cm = ConnMetricsGlobal();
  out.ConnectionsTotal = cm.Total();
  out.ConnectionsOpen = cm.Open();
  out.ConnectionsDropped = cm.Dropped();
  out.ConnReadBytes = cm.ReadBytes();
  out.ConnWriteBytes = cm.WriteBytes();
  out.AgentTotalRequests = RequestsPre();
  out.RequestsUpdate = RequestsUpdate();
  out.RequestsPost = RequestsPost();
  return out;
}

void Meta::ModuleInit(std::string_view moduleType, std::string_view moduleVersion, std::string_view moduleServer) {
  // Nearly every call (one a request) repeats the identity in force: a thread
  // that found it so, with no change since, takes no lock that all share.
  if (SeenInForce(moduleStamp_.load(std::memory_order_acquire), moduleVersion)) return;
  {
    std::shared_lock l(lock_);
    // The version alone decides: the same version with another type or server changes nothing.
    // Without the empty test, a first call with an empty version would match the blank record and
    // store nothing.
    if (!ameta_.ModuleVersion.empty() && ameta_.ModuleVersion == moduleVersion) {
      // The shared lock keeps writers out, so this stamp belongs to the version just compared.
      NoteSeen(moduleStamp_.load(std::memory_order_relaxed), moduleVersion);
      return;
    }
  }
  std::unique_lock l(lock_);
  ameta_.ModuleType = moduleType;
  ameta_.ModuleVersion = moduleVersion;
  ameta_.ModuleServer = moduleServer;
  ameta_.ModuleLastInitDate = msgp::Time::FromSystem(clock_.Now());
  // Renewed last, still under the lock, which makes every thread's note stale. If the stamp goes
  // from 2 to 3, a thread that noted 2 fails the quick test, compares under the shared lock and
  // notes 3.
  moduleStamp_.store(NextModuleStamp(), std::memory_order_release);
}

void Meta::UpdateRules(int64_t inc) {
  std::unique_lock l(lock_);
  ameta_.AgentWAFConfigDate = msgp::Time::FromSystem(clock_.Now());
  ameta_.AgentWAFConfigCounter += inc;
}

std::string Meta::AgentVersion() const {
  std::shared_lock l(lock_);
  return ameta_.AgentVersion;
}

void Meta::InitMeta(const HostFactsSettings& settings) {
  {
    std::jthread processTask([this, root = settings.root] {
      CPUMeter meter(CPUMeter::Source::kProcess, root);
      meter.Percent();  // the first snapshot measures from here
      int32_t pid = static_cast<int32_t>(getpid());
      std::unique_lock l(lock_);
      process_.emplace(std::move(meter));
      ameta_.AgentPID = pid;
    });
    // Borrowing settings by reference is fine here, as the block's end joins this thread before
    // InitMeta returns.
    std::jthread cpuTask([this, &settings] {
      int mhz = SniffCPUMhz(settings.root);
      long cpus = sysconf(_SC_NPROCESSORS_ONLN);
      TimeZone zone = LocalTimeZone(UnixSeconds(clock_.Now()));
      std::unique_lock l(lock_);
      ameta_.HostCPUMhz = mhz;
      ameta_.ServerArch = std::string(ServerArch());
      // sysconf gives -1 on failure; the count then falls back to 1.
      ameta_.ServerNumCPU = static_cast<int32_t>(cpus > 0 ? cpus : 1);
      ameta_.AgentMaxProcs = settings.maxProcs;
      ameta_.AgentTimezone = zone.name;
      ameta_.AgentTimezoneOffset = zone.offset;
    });
    std::jthread hostTask([this, &settings] {
      HostInfo h = SniffHostInfo(settings.root);
      std::unique_lock l(lock_);
      ameta_.HostName = h.hostname;
      ameta_.HostUptime = h.uptime;
      ameta_.HostOS = h.os;
      ameta_.HostPlatform = h.platform;
      ameta_.HostPlatformFamily = h.platformFamily;
      ameta_.HostPlatformVersion = h.platformVersion;
      ameta_.HostVirtSystem = h.virtualizationSystem;
      // Empty parts keep their slashes: "linux" with the other three empty gives "linux///".
      ameta_.ServerOS = h.os + "/" + h.platform + "/" + h.platformFamily + "/" + h.platformVersion;
    });
  }  // the three are joined here
  // This thread can outlive the call, so it copies its settings. Assigning over a cloud task still
  // running from an earlier InitMeta joins that one first.
  cloud_ = std::jthread([this, cloud = settings.cloud, root = settings.root] {
    std::string instance = SniffInstanceType(cloud);
    std::string cgroup = SniffCGroupName(root);
    std::unique_lock l(lock_);
    ameta_.HostInstanceType = instance;
    ameta_.AgentCGroupName = cgroup;
  });
}

void Meta::WaitCloudFacts() {
  // Joining a thread that was never started or is already joined would throw; the test makes a
  // call before InitMeta, or a second one, return at once.
  if (cloud_.joinable()) cloud_.join();
}

}  // namespace vorsel::agentlib
