// Meta: the live metadata of the agent, one per process, turned into a
// MetaCore snapshot by every upload; and the three process-wide request
// counters.
//
// Start-up makes the record with its fixed values (MetaInit); request
// handlers call ModuleInit and UpdatePreRequest, the rules update
// UpdateRules, the uploaders Snapshot and the failure-count operations.
// InitMeta gathers the host facts once: it runs four tasks on threads of
// their own and returns when the first three (process, CPU and clock, host)
// have stored their facts; the fourth (the cloud instance type, then the
// control group) may finish later, and the record joins its thread when it is
// destroyed, so a Meta must outlive nothing but itself (it lives for the
// whole process).
//
// Each snapshot reports the 0.5, 0.95 and 0.99 quantiles of the decision
// times and of the latencies recorded since the previous snapshot (0 for
// none) and the number of decisions in that time, and starts both again.
//
// Thread safety: every method may be called from any thread. The request
// path does not serialise on one lock: UpdatePreRequest counts into one of
// several shards (chosen per thread, each with its own lock and histograms),
// which the snapshot merges under the record's write lock; a record fed from
// one thread reports exactly what one histogram would. The upload-failure
// count and the request counters are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "agent/upload_batch.h"
#include "agentlib/cloud_probes.h"
#include "agentlib/histogram.h"
#include "agentlib/host_facts.h"
#include "core/clock.h"

namespace vorsel::agentlib {

// The values start-up gives the record.
struct MetaInit {
  std::string ServerHostname;
  std::string AgentArgs;  // the command line, key values redacted
  std::string AgentAddress;
  std::string AgentVersion;
  std::string AgentBuildID;
  int64_t agentStartTimeSeconds = 0;
};

// What InitMeta needs from the configuration in force.
struct HostFactsSettings {
  int32_t maxProcs = 1;  // the processed `max-procs`
  CloudProbeSettings cloud;
  std::string root;  // where /proc, /sys and /etc are ("" for "/")
};

class Meta {
 public:
  explicit Meta(MetaInit init, const core::Clock* clock = nullptr);
  ~Meta();
  Meta(const Meta&) = delete;
  Meta& operator=(const Meta&) = delete;

  agent::MetaCore Snapshot();
  void ModuleInit(std::string_view moduleType, std::string_view moduleVersion, std::string_view moduleServer);
  void UpdatePreRequest(double latencyMillis, double elapsedMillis);
  void UpdateRules(int64_t inc);
  void IncUploadMetadataFailures() { uploadFailures_.fetch_add(1, std::memory_order_relaxed); }
  void ResetUploadMetadataFailures() { uploadFailures_.store(0, std::memory_order_relaxed); }
  std::string AgentVersion() const;

  void InitMeta(const HostFactsSettings& settings);
  // Waits until the fourth task of InitMeta has stored its facts (tests).
  void WaitCloudFacts();

 private:
  // A lock for a shard that is nearly always free (its thread's own); the
  // snapshot holds it only to take the shard's figures.
  class ShardLock {
   public:
    void lock() {
      while (locked_.exchange(true, std::memory_order_acquire)) {
        while (locked_.load(std::memory_order_relaxed)) std::this_thread::yield();
      }
    }
    void unlock() { locked_.store(false, std::memory_order_release); }

   private:
    std::atomic<bool> locked_{false};
  };
  struct alignas(64) Shard {
    ShardLock mu;
    int64_t requests = 0;  // guarded by mu
    Histogram decision;    // guarded by mu
    Histogram latency;     // guarded by mu
  };
  static constexpr std::size_t kShards = 16;
  Shard& MyShard();

  const core::Clock& clock_;
  mutable std::shared_mutex lock_;
  agent::MetaCore ameta_;  // guarded by lock_ (UploadMetadataFailures is uploadFailures_)
  int64_t agentStartTimeSeconds_;
  std::optional<CPUMeter> process_;  // guarded by lock_
  std::mutex hostMu_;
  CPUMeter host_;  // guarded by hostMu_
  Shard shards_[kShards];
  std::atomic<int64_t> uploadFailures_{0};
  // The module identity in force, as a stamp unique in the process: set when
  // made and renewed (under lock_) by every change of ameta_'s module fields.
  std::atomic<uint64_t> moduleStamp_;
  std::jthread cloud_;  // the fourth task of InitMeta
};

// Pre-request, update and post-request calls since start. The pre-request
// count is kept per thread and summed when read: RequestsPreAdd, for the hot
// path, returns nothing and reads no other thread's count.
int64_t RequestsPreInc();
void RequestsPreAdd();
int64_t RequestsUpdateInc();
int64_t RequestsPostInc();
int64_t RequestsPre();
int64_t RequestsUpdate();
int64_t RequestsPost();

}  // namespace vorsel::agentlib
