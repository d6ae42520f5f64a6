/*
 * Builds the agent's background services from one JobDeps and does the work of their runs. Each
 * factory captures its own copy of the JobDeps, and the periodic services that follow the
 * configuration take their interval from it in the init step. The uploader's init step leaves its
 * uploader in two places: as the init result, which later runs find in s.Raw, and in the Uploaders
 * slot, from which FinalUpload takes it. The result of a periodic upload then feeds SendToStatsd,
 * which adds host figures read from /proc at that moment.
 */
#include "main/jobs.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/features.h"
#include "agentlib/host_facts.h"
#include "agentlib/rpc_server.h"
#include "core/duration.h"
#include "core/heap.h"
#include "core/log.h"
#include "main/diagnostics.h"
#include "main/profile.h"

namespace vorsel::agentmain {

namespace {

constexpr core::Duration kMetricsInterval = 10 * core::kSecond;
constexpr core::Duration kDiagnosticsProfileTime = 90 * core::kSecond;

// The configuration a job needs; an error before the first load.
core::Result<std::shared_ptr<const agent::Config>> Current(const JobDeps& deps) {
  // An unset GetConfig and one that answers null end in the same error. The returned share keeps
  // this configuration alive for the caller even when a newer one takes its place meanwhile.
  std::shared_ptr<const agent::Config> cfg = deps.GetConfig ? deps.GetConfig() : nullptr;
  if (!cfg) return core::Err("no configuration loaded");
  return cfg;
}

// Sets the interval an init step read from the configuration; one that is
// not positive fails the step, so the job never runs back to back.
core::Status SetInterval(service::PeriodicService& s, std::string_view option, core::Duration d) {
  if (d <= core::Duration(0))
    return core::Err(core::Sprintf("%s %s: %s", option, core::DurationString(d), service::kErrNonPositiveInterval));
  // Written only after the check, so a failed init step leaves the earlier interval as it was.
  s.Interval = d;
  return core::Ok();
}

// A file that cannot be opened reads as an empty text, in which the callers then find no figures.
// Files under /proc report a size of 0, so the stream is drained to its end instead of being sized
// first.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Plain concatenation, so rel must bring its own slash: "" gives "/proc/meminfo" and "/host" gives
// "/host/proc/meminfo". Joining with the / of std::filesystem would drop root, because rel is
// absolute.
std::string ProcPath(const std::string& root, std::string_view rel) {
  std::string p = root;
  p.append(rel);
  return p;
}

// The value in kB of a "/proc/meminfo" line "Name:   123 kB"; nullopt when absent.
std::optional<uint64_t> MeminfoKB(std::string_view text, std::string_view name) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a newline ends with the text; pos then becomes size + 1, which ends the
    // loop.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // The size test comes first, so that line[name.size()] exists. The colon test keeps a name
    // from matching a longer one: "Active" does not match "Active(anon): 5 kB".
    if (line.size() <= name.size() || line.substr(0, name.size()) != name || line[name.size()] != ':') continue;
    std::string_view rest = line.substr(name.size() + 1);
    size_t i = rest.find_first_not_of(' ');
    if (i == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(i);
    uint64_t v = 0;
    // from_chars skips no blanks, hence the trimming above, and stops at the first character that
    // is not a digit: "2048 kB" gives 2048. A number too large for 64 bits is an error and counts
    // as absent.
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    if (ec != std::errc()) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

// Saturates instead of wrapping: 2048 gives 2097152, while anything above 2^54 - 1 gives
// UINT64_MAX.
uint64_t KiB(uint64_t kb) { return kb > UINT64_MAX / 1024 ? UINT64_MAX : kb * 1024; }

// A bare cast would turn values above INT64_MAX negative, so they are held there; a figure that
// KiB saturated is reported as INT64_MAX.
int64_t Clamp(uint64_t v) { return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v); }

double Entry(const std::map<std::string, double>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

// The result owns copies of the entries, so a loop over it does not depend on how long the map
// handed in lives.
template <typename Map>
std::vector<std::pair<std::string, typename Map::mapped_type>> Sorted(const Map& m) {
  std::vector<std::pair<std::string, typename Map::mapped_type>> v(m.begin(), m.end());
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return v;
}

void SendContainer(agentlib::StatsdClient& client, const scriptengine::MetricContainer* c) {
  if (c == nullptr) return;
  for (const auto& [name, v] : Sorted(c->Gauges())) client.Gauge(name, agentlib::StatsdInt(v));
  for (const auto& [name, v] : Sorted(c->Counters())) client.Counter(name, v);
}

void MetricsRun(service::Manager& m, const JobDeps& deps) {
  // One reading of the clock serves all gauges of a run, so the uptimes can be compared with each
  // other.
  const core::WallTime now = m.Clock().Now();
  scriptengine::MetricContainer& agent = *deps.Native->Metrics->Agent;
  agent.SetGauge("agent.uptime", core::Duration(now - deps.BaseTime).Seconds());
  for (const auto& [name, status] : m.Status()) {
    if (name == "metrics" || !status) continue;
    agent.SetGauge("agent.service." + name + ".uptime", static_cast<double>(status->Uptime(now) / core::kSecond));
  }
}

// One upload with the kept uploader and the report that follows it.
core::Status UploaderRun(service::Manager& m, service::PeriodicService& s, const JobDeps& deps) {
  auto cfg = Current(deps);
  if (!cfg) return std::unexpected(cfg.error());
  // The pointer form of any_cast answers null on a mismatch instead of throwing. The type must
  // match exactly: the init step has to store a shared_ptr to the base class Uploader, since one
  // to a derived class would not be found here.
  auto* up = std::any_cast<std::shared_ptr<agentlib::Uploader>>(&s.Raw);
  if (up == nullptr || !*up) return core::Err("no uploader");
  const agentlib::RPCNative& n = *deps.Native;
  agentlib::UploadResult r = (*up)->Upload(*n.Meta, *n.Scoreboard, *n.Metrics);
  // A failed upload is only logged here, so the statsd report still goes out; the status reaches
  // the service at the end of the run.
  if (!r.status) core::Logf("ERROR periodic upload: %s", r.status.error());

  if (agent::FeatureEnabled("devmode") && r.meta) {
    core::Logf("Runtime Stats: tasks=%d mem=%d numgc=%d gcmilli=%f", r.meta->AgentNumGoroutines, r.meta->AgentMemAlloc,
               r.meta->AgentNumGC, r.meta->AgentTotalGCPauseMilli);
  }
  if (!(*cfg)->StatsdAddress.empty()) {
    // Stands in when the upload gave no meta, so the report is made from default values. The
    // lambda below captures these locals by reference and must therefore run before StatsdReport
    // returns.
    const agent::MetaCore empty;
    const agent::MetaCore& meta = r.meta ? *r.meta : empty;
    const core::Clock& clock = m.Clock();
    agentlib::StatsdReport(
        (*cfg)->StatsdAddress,
        [&](agentlib::StatsdClient& client) { SendToStatsd(client, meta, r.metrics.get(), clock, deps.HostRoot); },
        &clock);
  }
  return r.status;
}

}  // namespace

std::shared_ptr<agentlib::Uploader> MakeUploader(const agent::Config& cfg, const std::string& signingKey,
                                                 const agent::Version& version) {
  if (cfg.UploadURL.empty()) return std::make_shared<agentlib::UploadThrowaway>();
  return std::make_shared<agentlib::UploadToCollector>(cfg.Accesskeyid, cfg.DebugLogProxyRequests, cfg.UploadSendEmpty,
                                                       static_cast<int>(cfg.DebugLogUploads), cfg.UploadURL, signingKey,
                                                       std::string(), version);
}

core::Result<std::shared_ptr<service::PeriodicService>> NewMetricsService(const JobDeps& deps) {
  return service::NewPeriodicService("metrics",
                                     {service::PeriodicInterval(kMetricsInterval),
                                      service::PeriodicExec([deps](service::Manager& m, service::PeriodicService&) {
                                        MetricsRun(m, deps);
                                        return core::Ok();
                                      })});
}

namespace {

// A stopped run keeps its listening sockets for the next one, which a restart
// (a rules update) starts at once. A stop or termination starts none: the
// kept sockets are closed and their files removed then, so the address
// refuses connections as soon as the service is down.
class RPCService final : public service::GenericService {
 public:
  using GenericService::GenericService;
  core::Status Stop(service::Manager& m) override {
    // The sockets are closed after the base call and whatever its status, since closing first
    // could miss those that the ending run keeps.
    core::Status st = GenericService::Stop(m);
    agentlib::CloseKeptRPCListeners();
    return st;
  }
  core::Status Terminate(service::Manager& m) override {
    core::Status st = GenericService::Terminate(m);
    agentlib::CloseKeptRPCListeners();
    return st;
  }
};

}  // namespace

core::Result<std::shared_ptr<service::GenericService>> NewRPCService(const JobDeps& deps) {
  auto cfg = Current(deps);
  if (!cfg) return std::unexpected(cfg.error());
  // Captured as a number when the service is made: a restart logs this same version even if the
  // configuration has changed since. Reading it here also means that this factory fails before the
  // first load, where the periodic ones fail only in their init step.
  const int64_t version = (*cfg)->RPCVersion;
  auto svc = std::make_shared<RPCService>("rpc");
  svc->Exec = [deps, version](service::Manager&, service::GenericService&, service::StopChan stop) -> core::Status {
    const std::string line = core::Sprintf("Starting RPC server with RPC-v%d", version);
    core::Log(line);
    deps.Native->Scoreboard->AddInfo(line);
    // A listener that cannot listen is the run's error: the
    // service goes down and its monitor decides about a restart.
    return deps.RunRPCServer ? deps.RunRPCServer(*deps.Native, stop) : agentlib::RPCServer(*deps.Native, stop);
  };
  return std::shared_ptr<service::GenericService>(std::move(svc));
}

core::Result<std::shared_ptr<service::PeriodicService>> NewUploaderService(const JobDeps& deps) {
  // Tested once here because the init step uses the slot without a test of its own.
  if (!deps.Uploaders) return core::Err("no uploader slot");
  auto init = [deps](service::Manager&, service::PeriodicService& s) -> core::Result<service::InitResult> {
    auto cfg = Current(deps);
    if (!cfg) return std::unexpected(cfg.error());
    // Comes before the uploader is made, so a bad interval fails the step with nothing uploaded
    // and the slot unchanged.
    if (auto st = SetInterval(s, "upload-interval", (*cfg)->UploadInterval); !st) return std::unexpected(st.error());
    std::shared_ptr<agentlib::Uploader> up =
        deps.MakeUploader ? deps.MakeUploader(**cfg)
                          : MakeUploader(**cfg, deps.UploadSigningKey ? deps.UploadSigningKey() : "", deps.Version);
    if (!up) return core::Err("no uploader");
    // Filled before the first upload, so FinalUpload has an uploader even when that upload fails
    // or is still going on. A restart of the service replaces it.
    deps.Uploaders->Set(up);
    const agentlib::RPCNative& n = *deps.Native;
    agentlib::UploadResult r = up->Upload(*n.Meta, *n.Scoreboard, *n.Metrics);
    // Does not fail the init step: the service starts and the next run tries again.
    if (!r.status) core::Logf("ERROR initial upload: %s", r.status.error());
    return service::InitResult(std::move(up));
  };
  auto exec = [deps](service::Manager& m, service::PeriodicService& s) { return UploaderRun(m, s, deps); };
  return service::NewPeriodicService("uploader", {service::PeriodicInit(init), service::PeriodicExec(exec)});
}

core::Result<std::shared_ptr<service::PeriodicService>> NewDownloaderService(const JobDeps& deps) {
  auto init = [deps](service::Manager&, service::PeriodicService& s) -> core::Result<service::InitResult> {
    auto cfg = Current(deps);
    if (!cfg) return std::unexpected(cfg.error());
    if (auto st = SetInterval(s, "download-interval", (*cfg)->DownloadInterval); !st)
      return std::unexpected(st.error());
    return service::InitResult();
  };
  auto exec = [deps](service::Manager& m, service::PeriodicService&) {
    // False stands for a failed update as well as for no new rules; UpdateWAF logs its own
    // failures, so the run ends well in both cases.
    if (deps.UpdateWAF && deps.UpdateWAF(deps.Version)) {
      // The restart includes this service, whose thread is running this code, so it may only be
      // queued; waiting for it here would be waiting for itself.
      if (deps.RestartAll) {
        deps.RestartAll(m);
      } else {
        m.QueueRestart();
      }
    }
    return core::Ok();
  };
  return service::NewPeriodicService("downloader", {service::PeriodicInit(init), service::PeriodicExec(exec)});
}

core::Result<std::shared_ptr<service::PeriodicService>> NewCleanerService(const JobDeps& deps) {
  auto init = [deps](service::Manager&, service::PeriodicService& s) -> core::Result<service::InitResult> {
    auto cfg = Current(deps);
    if (!cfg) return std::unexpected(cfg.error());
    if (auto st = SetInterval(s, "cleaner-interval", (*cfg)->CleanerInterval); !st) return std::unexpected(st.error());
    return service::InitResult();
  };
  auto exec = [deps](service::Manager&, service::PeriodicService&) {
    // Read at each run, so a changed expiration counts from the next run on, whereas a changed
    // interval waits for the next start of the service.
    if (auto cfg = Current(deps)) deps.Native->Context->DeleteExpired((*cfg)->ContextExpiration);
    // What the run freed (a burst of requests never updated, dropped
    // together) stays in the allocator's arenas, between the records that
    // stay, unless it is given back.
    (void)core::TrimHeapWhenGrown();
    return core::Ok();
  };
  return service::NewPeriodicService("cleaner", {service::PeriodicInit(init), service::PeriodicExec(exec)});
}

HostMemory ReadHostMemory(const std::string& root) {
  HostMemory h;
  const std::string text = ReadFile(ProcPath(root, "/proc/meminfo"));
  auto total = MeminfoKB(text, "MemTotal");
  auto free = MeminfoKB(text, "MemFree");
  // Without both figures ok stays false and the caller sends no memory lines.
  if (!total || !free) return h;
  // Kernels before 3.14 give no MemAvailable: count free memory as available.
  auto avail = MeminfoKB(text, "MemAvailable");
  h.ok = true;
  h.total = KiB(*total);
  h.free = KiB(*free);
  h.available = KiB(avail.value_or(*free));
  // The guard keeps the unsigned difference from wrapping. With MemTotal 1000 kB, MemFree 200 kB
  // and no MemAvailable, total is 1024000, free and available are 204800 and used is 819200.
  h.used = h.total > h.available ? h.total - h.available : 0;
  return h;
}

LoadAverages ReadLoadAverages(const std::string& root) {
  LoadAverages l;
  const std::string text = ReadFile(ProcPath(root, "/proc/loadavg"));
  std::istringstream in(text);
  // The file has a point as decimal sign; under a global locale with a comma, "0.52" would be
  // misread.
  in.imbue(std::locale::classic());
  // Takes the first three fields and ignores the rest. A text that breaks off early can leave
  // load1 set with ok false, so callers must test ok first.
  if (in >> l.load1 >> l.load5 >> l.load15) l.ok = true;
  return l;
}

void SendToStatsd(agentlib::StatsdClient& client, const agent::MetaCore& meta, const scriptengine::Metrics* metrics,
                  const core::Clock& clock, const std::string& hostRoot) {
  const core::MonoTime start = clock.MonotonicNow();
  using agentlib::StatsdInt;
  if (agent::FeatureEnabled("statsd-host-metrics")) {
    // The percentage is scaled by the number of processors: 25 on 4 processors passes 100 to
    // StatsdInt.
    client.Gauge("agent.host.cpu_pct", StatsdInt(meta.ServerCPUPercent * meta.ServerNumCPU));
    client.Gauge("agent.host.cpu_num", meta.ServerNumCPU);
    client.Gauge("agent.host.cpu_speed", meta.HostCPUMhz);
    // Figures that cannot be read are left out, not sent as zeros.
    if (HostMemory mem = ReadHostMemory(hostRoot); mem.ok) {
      client.Gauge("agent.host.mem_tot", Clamp(mem.total));
      client.Gauge("agent.host.mem_free", Clamp(mem.free));
      client.Gauge("agent.host.mem_avail", Clamp(mem.available));
      client.Gauge("agent.host.mem_used", Clamp(mem.used));
    }
    if (LoadAverages load = ReadLoadAverages(hostRoot); load.ok) {
      client.Gauge("agent.host.load_1", StatsdInt(load.load1));
      client.Gauge("agent.host.load_5", StatsdInt(load.load5));
      client.Gauge("agent.host.load_15", StatsdInt(load.load15));
    }
  }
  client.Gauge("agent.cpu_pct", StatsdInt(meta.AgentCPUPercent));
  client.Gauge("agent.mem_used", Clamp(meta.AgentMemAlloc));
  client.Gauge("agent.max_procs", meta.AgentMaxProcs);
  // Latency and decision percentiles share this map under different keys; a missing key is
  // reported as 0.
  const auto& times = meta.AgentDecisionTimes;
  if (agent::FeatureEnabled("statsd-rpc-metrics")) {
    client.Gauge("agent.rpc.latency_50pct", StatsdInt(Entry(times, "latency50")));
    client.Gauge("agent.rpc.latency_95pct", StatsdInt(Entry(times, "latency95")));
    client.Gauge("agent.rpc.latency_99pct", StatsdInt(Entry(times, "latency99")));
  }
  client.Gauge("agent.decision_50pct", StatsdInt(Entry(times, "50th")));
  client.Gauge("agent.decision_95pct", StatsdInt(Entry(times, "95th")));
  client.Gauge("agent.decision_99pct", StatsdInt(Entry(times, "99th")));
  client.Counter("agent.req_inspected", meta.AgentCurrentRequests);
  if (metrics != nullptr) {
    SendContainer(client, metrics->Agent.get());
    SendContainer(client, metrics->Site.get());
  }
  // Sent last so that the time covers the /proc reads and all the lines above.
  client.Timing("agent.statsd_processing", clock.Since(start));
}

void FinalUpload(const JobDeps& deps) {
  if (!deps.Uploaders || !deps.Native) return;
  // The share taken here keeps the uploader alive through the upload, even if the slot is filled
  // anew meanwhile.
  std::shared_ptr<agentlib::Uploader> up = deps.Uploaders->Get();
  if (!up) return;
  const agentlib::RPCNative& n = *deps.Native;
  agentlib::UploadResult r = up->Upload(*n.Meta, *n.Scoreboard, *n.Metrics);
  if (!r.status) core::Logf("ERROR final upload: %s", r.status.error());
}

void RunDiagnostics(const JobDeps& deps, const core::Clock& clock) {
  auto cfg = Current(deps);
  if (!cfg || !deps.Native) return;
  const agentlib::RPCNative& n = *deps.Native;
  LogDiagnosticsDump(**cfg, deps.Version, n.Context ? n.Context->Len() : 0, n.Scoreboard.get());
  // The profile goes on after this returns, so clock must outlive it.
  DiagnosticsProfile(deps.ProfilePath, kDiagnosticsProfileTime, clock);
}

}  // namespace vorsel::agentmain
