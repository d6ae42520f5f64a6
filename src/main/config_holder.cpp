#include "main/config_holder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "agent/features.h"
#include "agent/load_config.h"
#include "agent/state.h"
#include "http/loop.h"

namespace vorsel::agentmain {

namespace {

constexpr unsigned kLogFileMode = 0640;

// Holds the entries of the first load, whose lines come before the log
// output is known. Release writes them, in order, to the chosen output and
// passes every later entry on to it; a Flush before that (a fatal end of the
// start) releases them to the output the process had before.
class HeldLogSink final : public core::LogSink {
 public:
  explicit HeldLogSink(std::shared_ptr<core::LogSink> before) : before_(std::move(before)) {}

  void Write(std::string_view entry) override {
    std::shared_ptr<core::LogSink> to;
    {
      std::lock_guard lock(mu_);
      if (!target_) {
        held_.emplace_back(entry);
        return;
      }
      to = target_;
    }
    to->Write(entry);
  }
  void Flush() override {
    Release(before_);
    std::lock_guard lock(mu_);
    target_->Flush();
  }
  // The first call picks the output; later calls change nothing.
  void Release(const std::shared_ptr<core::LogSink>& target) {
    std::lock_guard lock(mu_);
    if (target_) return;
    target_ = target ? target : std::make_shared<core::DiscardLogSink>();
    for (const std::string& e : held_) target_->Write(e);
    held_.clear();
  }
  const std::shared_ptr<core::LogSink>& Before() const { return before_; }

 private:
  const std::shared_ptr<core::LogSink> before_;
  std::mutex mu_;
  std::vector<std::string> held_;          // guarded by mu_
  std::shared_ptr<core::LogSink> target_;  // guarded by mu_; set once
};

// Holds the process log's entries for the first load; when the load ends
// without choosing an output (a failure, a fault), they go to the output
// the process had before, which is the process's output again.
class FirstLoadLog {
 public:
  FirstLoadLog() : held_(std::make_shared<HeldLogSink>(core::DefaultLogger().Sink())) {
    core::DefaultLogger().SetSink(held_);
  }
  ~FirstLoadLog() {
    if (chosen_) return;
    held_->Release(held_->Before());
    core::DefaultLogger().SetSink(held_->Before());
  }
  FirstLoadLog(const FirstLoadLog&) = delete;
  FirstLoadLog& operator=(const FirstLoadLog&) = delete;

  // The held entries go to out, and so does everything after them.
  void Choose(const std::shared_ptr<core::LogSink>& out) {
    held_->Release(out);
    core::DefaultLogger().SetSink(out);
    chosen_ = true;
  }

 private:
  std::shared_ptr<HeldLogSink> held_;
  bool chosen_ = false;
};

}  // namespace

ConfigHolder::ConfigHolder(ConfigLoader loader) : loader_(std::move(loader)) {
  if (!loader_) loader_ = [](const agent::RawConfig* base, bool verbose) { return agent::LoadConfig(base, verbose); };
}

std::shared_ptr<const agent::Config> ConfigHolder::Current() const { return dynconfig_.Load(); }

void ConfigHolder::Set(std::shared_ptr<const agent::Config> cfg) { dynconfig_.Store(std::move(cfg)); }

void ConfigHolder::SetRemoteConfigLocked(agent::MapAny remote) { remoteConfig_ = std::move(remote); }

void ConfigHolder::SetManager(service::Manager* m) { manager_.store(m); }

core::Result<std::shared_ptr<const agent::Config>> ConfigHolder::Load() {
  std::shared_ptr<const agent::Config> cfg;
  {
    std::lock_guard lock(mainMutex_);
    const std::shared_ptr<const agent::Config> oldcfg = Current();

    if (remoteConfig_.IsValid()) {
      auto base = agent::BaseRawConfig(remoteConfig_);
      if (!base) {
        core::Logf("WARN failed to generate new base config: %s", base.error());
        baseConfig_.reset();
      } else {
        baseConfig_ = std::move(*base);
        agent::SetFeatures(baseConfig_->FeatureFlags, {});
      }
    }

    // Every line of the first load belongs where its configuration says.
    std::optional<FirstLoadLog> firstLog;
    if (!firstLoadDone_) firstLog.emplace();

    auto loaded = loader_(baseConfig_.get(), Starting());
    if (!loaded) return std::unexpected(loaded.error());
    cfg = std::move(*loaded);
    Set(cfg);

    if (!firstLoadDone_) {
      firstLoadDone_ = true;
      if (firstLoad_) firstLoad_(*cfg);
      auto out = OpenLogOutput(cfg->LogOut);
      if (!out) return core::Err(core::Sprintf("unable to open %s for logging: %s", cfg->LogOut, out.error()));
      logger_ = *out;
      firstLog->Choose(logger_);
    }

    if (oldcfg && RestartRequired(*oldcfg, *cfg))
      core::Log("WARN Some local configuration changes are not reloadable and will require a restart.");

    agent::SetFeatures(agent::BaseFeatures(), cfg->FeatureFlags);
    if (!Starting() && agent::FeatureEnabled("devmode")) agent::LogFeatures("Configured Feature Flags");

    if (cfg->DebugStandalone != 0 && cfg->DebugDisableProcessing) {
      core::Log("Setting initial state to off in Standalone Mode");
      agent::SetProcessingRequests(false);
    }

    // The event loops take their count when the first server starts; later
    // values are kept for nothing else.
    if (cfg->MaxProcs >= 1) http::Loops::SetDefaultCount(static_cast<size_t>(cfg->MaxProcs));

    if (UnderMainMutexForTesting) UnderMainMutexForTesting();
  }
  ResetServiceEnabledStates();
  return cfg;
}

void ConfigHolder::ResetServiceEnabledStates() {
  service::Manager* m = manager_.load();
  if (m == nullptr) return;
  std::lock_guard lock(applyMu_);
  // The configuration current now, not the one of the load that called: a
  // later load may have stored a newer one while this one waited.
  const std::shared_ptr<const agent::Config> cfg = Current();
  if (!cfg) return;
  for (const auto& svc : m->Services()) SetServiceEnabledState(*cfg, *m, *svc, true);
  if (!shutdown_) m->Start();
}

void ConfigHolder::BeginShutdown() {
  std::lock_guard lock(applyMu_);
  shutdown_ = true;
}

core::Status ConfigHolder::ReopenLog() {
  if (!logger_) return core::Ok();
  return logger_->Reopen();
}

void ConfigHolder::CloseLog() {
  if (logger_) logger_->Close();
}

bool ServiceWanted(const agent::Config& cfg, std::string_view name) {
  const bool proxied = cfg.ReverseProxyConfig && !cfg.ReverseProxyConfig->Listeners.empty();
  if (name == "rpc") return !proxied;
  if (name == "revproxy") return proxied;
  if (name == "debug") return !cfg.DebugListener.empty();
  if (name == "debugtap") return cfg.DebugRPCTestHarness;
  if (name == "uploader") return (cfg.DebugStandalone & agent::StandaloneNoUploads) == 0;
  if (name == "downloader") return (cfg.DebugStandalone & agent::StandaloneNoDownloads) == 0;
  return true;
}

void SetServiceEnabledState(const agent::Config& cfg, service::Manager& m, service::Service& svc, bool logit) {
  const std::string name = svc.Name();
  const bool want = ServiceWanted(cfg, name);
  const bool was = svc.Enable(m, want);
  if (logit && was != want) core::Logf(want ? "Enabling service %s" : "Disabling service %s", name);
}

bool RestartRequired(const agent::Config& oldcfg, const agent::Config& newcfg) {
  if (oldcfg.DebugListener == newcfg.DebugListener) return false;
  core::Logf("Non-reloadable config change on %s: %s -> %s", "debug-listener", oldcfg.DebugListener,
             newcfg.DebugListener);
  return true;
}

core::Result<std::shared_ptr<core::LogSink>> OpenLogOutput(const std::string& logOut) {
  if (logOut.empty() || logOut == "stderr" || logOut == "STDERR" || logOut == "StdErr" || logOut == "/dev/stderr")
    return core::StderrLogSink();
  if (logOut == "stdout" || logOut == "STDOUT" || logOut == "StdOut" || logOut == "/dev/stdout")
    return core::StdoutLogSink();
  if (logOut == "/dev/null") return std::shared_ptr<core::LogSink>(std::make_shared<core::DiscardLogSink>());
  // A new file gets exactly 0640 whatever the umask says.
  int fd = ::open(logOut.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kLogFileMode);
  if (fd >= 0) {
    (void)::fchmod(fd, kLogFileMode);
    ::close(fd);
  }
  auto sink = core::FileLogSink::Open(logOut, kLogFileMode);
  if (!sink) return std::unexpected(sink.error());
  return std::shared_ptr<core::LogSink>(*sink);
}

}  // namespace vorsel::agentmain
