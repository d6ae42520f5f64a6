#include "main/startup.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "agent/features.h"
#include "agent/load_config.h"
#include "agentlib/host_facts.h"
#include "agentlib/rpc_server.h"
#include "agentlib/testharness.h"
#include "core/duration.h"
#include "core/log.h"
#include "core/quote.h"
#include "core/sprintf.h"
#include "main/build_info.h"
#include "main/diagnostics.h"
#include "main/jobs.h"
#include "main/legal.h"
#include "main/profile.h"
#include "main/service_adapter.h"
#include "main/usage_markdown.h"
#include "revproxy/service.h"
#include "service/http_service.h"
#include "service/restart_monitor.h"

namespace vorsel::agentmain {

namespace {

constexpr int kHandled[] = {SIGHUP, SIGINT, SIGTERM, SIGUSR1};

sigset_t HandledSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kHandled) sigaddset(&set, s);
  return set;
}

// The exit status of a command line that does not parse.
constexpr int kUsageExit = 2;

// Ends the process once the log's lines are out.
[[noreturn]] void ExitFlushed(int status) {
  core::DefaultLogger().Flush();
  std::exit(status);
}

void WriteStdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The queue of signals with room for two: the system's delivery drops a
// signal when it is full; the service-stop relay waits for room.
class SignalChannel {
 public:
  bool TrySend(int sig) {
    std::lock_guard lock(mu_);
    if (closed_ || q_.size() >= kRoom) return false;
    q_.push_back(sig);
    cv_.notify_all();
    return true;
  }
  void Send(int sig) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || q_.size() < kRoom; });
    if (closed_) return;
    q_.push_back(sig);
    cv_.notify_all();
  }
  // The next signal; none once closed.
  std::optional<int> Receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !q_.empty(); });
    if (q_.empty()) return std::nullopt;
    int sig = q_.front();
    q_.pop_front();
    cv_.notify_all();
    return sig;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  static constexpr size_t kRoom = 2;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> q_;    // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

// Reads the handled signals (blocked in every thread) from a signalfd and
// puts them into the channel. Stop ends the delivery: the signals get their
// default action again, so a second Ctrl-C ends a process that hangs in its
// shutdown.
class SignalDelivery {
 public:
  explicit SignalDelivery(SignalChannel& ch) : ch_(ch) {
    const sigset_t set = HandledSet();
    sigfd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sigfd_ < 0) core::Fatalf("Unable to watch signals: %s", std::strerror(errno));
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) core::Fatalf("Unable to watch signals: %s", std::strerror(errno));
    thread_ = std::jthread([this] { Loop(); });
  }
  ~SignalDelivery() {
    Wake(kEnd);
    thread_ = {};
    ::close(sigfd_);
    ::close(wake_);
  }
  // Stops the delivery into the channel (from any thread).
  void Stop() { Wake(kStop); }

 private:
  static constexpr uint64_t kStop = 1;
  static constexpr uint64_t kEnd = 1u << 20;

  void Wake(uint64_t what) {
    uint64_t v = what;
    (void)!::write(wake_, &v, sizeof v);
  }

  void Loop() {
    bool delivering = true;
    for (;;) {
      pollfd fds[2] = {{wake_, POLLIN, 0}, {sigfd_, static_cast<short>(delivering ? POLLIN : 0), 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if ((fds[0].revents & POLLIN) != 0) {
        uint64_t v = 0;
        if (::read(wake_, &v, sizeof v) == sizeof v) {
          if (v >= kEnd) return;
          if (delivering) {
            delivering = false;
            RestoreDefaults();
          }
        }
      }
      if (delivering && (fds[1].revents & POLLIN) != 0) {
        signalfd_siginfo info;
        while (::read(sigfd_, &info, sizeof info) == sizeof info) (void)ch_.TrySend(static_cast<int>(info.ssi_signo));
      }
    }
  }

  // Default dispositions, unblocked in this thread only: the next of these
  // signals takes its default action (the process ends).
  static void RestoreDefaults() {
    for (int s : kHandled) std::signal(s, SIG_DFL);
    const sigset_t set = HandledSet();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }

  SignalChannel& ch_;
  int sigfd_ = -1;
  int wake_ = -1;
  std::jthread thread_;
};

// Whether every one of the proxy's listeners failed to listen, once that is
// known: its first listener listens (false), all have failed (true), or the
// service is no longer running (false). Bounded: a start that tells nothing
// within the time is left to the service's own watcher.
bool NoListenerListens(revproxy::Service& proxy, size_t listeners) {
  constexpr auto kPatience = std::chrono::seconds(5);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (proxy.Status()->State() == service::State::Up || !proxy.Running()) return false;
    if (proxy.ListenerFailures().size() >= listeners) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Runs fn on a thread of the manager that Wait waits for.
void GoCounted(service::Manager& m, std::function<void(const core::StopSignal&)> fn) {
  m.TaskAdd();
  m.Go([&m, fn = std::move(fn)](const core::StopSignal& closing) {
    struct Done {
      service::Manager& m;
      ~Done() { m.TaskDone(); }
    } done{m};
    fn(closing);
  });
}

// The life of the process from the first load to the final upload.
class Runner {
 public:
  explicit Runner(ServiceMakers makers) : makers_(std::move(makers)) {}
  int Run(std::vector<std::string> args);

 private:
  void InitAgent(const std::vector<std::string>& args);
  void Register(const std::shared_ptr<service::Service>& s);
  void MakeService(const MakeServiceFn& make, const char* failure);
  void SignalLoop();
  void HandleSignal(int sig);
  void Reload();
  bool DevMode() const { return agent::FeatureEnabled("devmode"); }

  ServiceMakers makers_;
  Agent a_;
  SignalChannel sigchan_;
  std::unique_ptr<SignalDelivery> delivery_;
  std::atomic<int> ignoreReload_{0};
  core::StopSignal stopping_;  // closed by the first stop signal
};

void Runner::InitAgent(const std::vector<std::string>& args) {
  a_.version = agent::SetGlobalVersion(kAgentVersion, kBuildNumber, kBuildID);
  const std::string user = CurrentUserName();

  a_.config.SetFirstLoadHook([this](const agent::Config& c) {
    if (c.Version) {
      WriteStdout(core::Sprintf("%s (build %s %s)\n", a_.version.String(), a_.version.BuildNum, a_.version.BuildSHA));
      ExitFlushed(0);
    }
    if (c.Legal) {
      WriteStdout(GetLegal() + "\n");
      ExitFlushed(0);
    }
    if (c.UsageMarkdown) {
      WriteStdout(UsageMarkdown(a_.version.String(), c.FeatureFlags));
      ExitFlushed(0);
    }
  });
  auto loaded = a_.config.Load();
  if (!loaded) {
    const core::Error& e = loaded.error();
    // The command-line parser has written the usage listing.
    if (e.IsHelpRequested()) ExitFlushed(0);
    // A flag that is not defined or does not take its value is a usage
    // error (status 2), never a clean stop: a supervisor must see it. The
    // logged line repeats the parser's own, which the listing buried.
    if (e.IsUndefinedFlag() || e.IsUsage()) {
      core::Logf("ERROR loading configuration: %s", e.What());
      ExitFlushed(kUsageExit);
    }
    core::Fatalf("ERROR loading configuration: %s", e.What());
  }
  const std::shared_ptr<const agent::Config> cfg = *loaded;

  const std::string starting = core::Sprintf("Quarnel Labs Agent %s starting as user %s with PID %d",
                                             a_.version.String(), user, static_cast<int>(::getpid()));
  core::Log(starting);
  cfg->LogRunningConfig();
  if (DevMode()) agent::LogFeatures("Configured Feature Flags");

  a_.engine = std::make_shared<agentlib::WAFSwappable>();
  a_.metrics = std::make_shared<scriptengine::Metrics>(scriptengine::Metrics::New());
  a_.context = std::make_shared<agentlib::Context>(500);
  a_.scoreboard = std::make_shared<agent::Scoreboard>(cfg->MaxRecords);
  a_.scoreboard->AddInfo(starting);

  const agentlib::HostInfo host = agentlib::SniffHostInfo();
  const std::string platform =
      host.platform.empty() && host.os.empty()
          ? std::string("Unknown")
          : core::Sprintf("%s %s (%s %s)", host.platform, host.platformVersion, host.os, host.kernelVersion);
  core::Logf("Zero downtime service restarts unavailable: %s", platform);
  a_.scoreboard->AddInfo(platform);

  agentlib::MetaInit mi;
  mi.ServerHostname = cfg->ServerHostname;
  mi.AgentArgs = MaskedArgs(args);
  mi.AgentAddress = cfg->RPCAddress;
  mi.AgentVersion = a_.version.String();
  mi.AgentBuildID = a_.version.BuildSHA;
  mi.agentStartTimeSeconds = std::chrono::duration_cast<std::chrono::seconds>(a_.baseWall.time_since_epoch()).count();
  a_.meta = std::make_shared<agentlib::Meta>(std::move(mi));
}

void Runner::Register(const std::shared_ptr<service::Service>& s) {
  if (auto st = a_.manager->AddService(s); !st) {
    core::Logf("WARN %s", st.error());
    return;
  }
  SetServiceEnabledState(*a_.GetConfig(), *a_.manager, *s, false);
  s->Monitor(service::NewRestartMonitor());
}

void Runner::MakeService(const MakeServiceFn& make, const char* failure) {
  if (!make) return;
  auto s = make(a_);
  if (!s || !*s) {
    if (failure != nullptr) core::Log(failure);
    return;
  }
  Register(*s);
}

int Runner::Run(std::vector<std::string> args) {
  a_.baseWall = core::RealClock::Instance().Now();
  a_.baseTime = core::RealClock::Instance().MonotonicNow();
  a_.config.SetStarting(true);

  // The process is always interactive here: no dispatcher runs, and a stop
  // from the service manager arrives as SIGTERM.
  LinuxServiceControl control;
  ServiceStopRelay relay;
  std::jthread dispatcher = StartService(control, relay);

  if (args.empty()) args.emplace_back("vorsel-agent");
  agent::LoadSources sources;
  sources.Args = args;
  agent::SetLoadSources(std::move(sources));
  InitAgent(args);
  const std::shared_ptr<const agent::Config> cfg = a_.GetConfig();

  a_.native->GetConfig = [this] { return a_.config.Current(); };
  a_.native->Context = a_.context;
  a_.native->Meta = a_.meta;
  a_.native->Scoreboard = a_.scoreboard;
  a_.native->Metrics = a_.metrics;
  a_.native->Engine = a_.engine;
  a_.native->Logger = std::shared_ptr<core::Logger>(&core::DefaultLogger(), [](core::Logger*) {});
  a_.manager = std::make_unique<service::Manager>();

  if (makers_.revproxy) {
    auto rp = makers_.revproxy(a_);
    if (rp && *rp) {
      Register(*rp);
      a_.manager->Start();
      // In proxy mode the RPC server is off: when no listener could listen,
      // nothing would ever be served, and the start is a failure.
      const size_t listeners = cfg->ReverseProxyConfig ? cfg->ReverseProxyConfig->Listeners.size() : 0;
      auto proxy = std::dynamic_pointer_cast<revproxy::Service>(*rp);
      if (proxy && listeners > 0 && NoListenerListens(*proxy, listeners))
        core::Fatal("Unable to start reverse proxy: no listener could listen");
    }
  }

  if (auto debug = service::NewHTTPService("debug", {service::HTTPServiceAddress(cfg->DebugListener)}); !debug) {
    core::Logf("WARN %s", debug.error());
  } else {
    Register(*debug);
  }
  if (cfg->DebugRPCTestHarness) {
    auto harness = agentlib::RPCTestHarness(*a_.native);
    auto tap = harness ? service::NewHTTPService("debugtap", {service::HTTPServiceServer(harness->TapServer())})
                       : core::Result<std::shared_ptr<service::HTTPService>>(core::Err("no test harness"));
    if (!tap) {
      core::Logf("WARN %s", tap.error());
    } else {
      (*tap)->Restartable = true;
      Register(*tap);
    }
  }
  a_.manager->Start();

  EngineDeps deps;
  deps.config = &a_.config;
  deps.holder = a_.engine;
  deps.metrics = a_.metrics;
  deps.scoreboard = a_.scoreboard;
  deps.meta = a_.meta;
  deps.version = a_.version;
  deps.baseTime = a_.baseTime;
  // Counted as a task of the manager, so that the process ends only after
  // the reload that new rules start (quick once the stop abandoned it).
  deps.spawn = [m = a_.manager.get()](std::function<void(const core::StopSignal&)> fn) {
    GoCounted(*m, std::move(fn));
  };
  deps.gate = &a_.registered;
  deps.hostFacts.maxProcs = static_cast<int32_t>(cfg->MaxProcs);
  if (const char* cloud = std::getenv("VORSEL_CLOUD_METADATA_URL"); cloud != nullptr) {
    // Where the instance-metadata services are asked (tests point it at
    // this machine); "off" asks none.
    if (std::string_view(cloud) == "off") {
      deps.hostFacts.cloud.enabled = false;
    } else {
      deps.hostFacts.cloud.awsBaseURL = deps.hostFacts.cloud.azureBaseURL = deps.hostFacts.cloud.gceBaseURL = cloud;
    }
  }
  a_.engines = std::make_unique<EngineChoice>(std::move(deps));
  a_.engines->InitWAF();

  MakeService(makers_.metrics, nullptr);
  if (cfg->RPCAddress.empty()) {
    core::Log("Unable to create RPC server: rpc-address is empty");
  } else {
    MakeService(makers_.rpc, nullptr);
  }
  MakeService(makers_.uploader, "WARN failed to create uploader service");
  MakeService(makers_.downloader, "WARN failed to create downloader service");
  MakeService(makers_.cleaner, nullptr);
  a_.config.SetManager(a_.manager.get());
  a_.manager->Start();
  a_.registered.Close();

  delivery_ = std::make_unique<SignalDelivery>(sigchan_);
  std::jthread signalLoop([this] { SignalLoop(); });

  std::unique_ptr<DebugProfile> profile;
  if (!cfg->DebugProfile.empty()) {
    auto spec = ParseDebugProfile(cfg->DebugProfile);
    if (!spec) core::Fatal(spec.error().What());
    profile = DebugProfile::Start(*spec);
  }

  core::StopSignal relayEnd;
  std::jthread relayThread([&] {
    if (relay.Receive(&relayEnd)) sigchan_.Send(SIGTERM);
  });

  a_.config.SetStarting(false);
  if (DevMode()) {
    a_.manager->Go([this](const core::StopSignal& closing) {
      if (core::RealClock::Instance().SleepFor(core::kSecond * 2, &closing)) RunServiceStatus(*a_.manager);
    });
  }

  a_.manager->Wait();

  if (profile) profile->Stop();
  if (DevMode()) RunServiceStatus(*a_.manager);
  a_.scoreboard->AddInfo("Quarnel Labs Agent stopped");
  if (a_.manager->Service("uploader") && makers_.finalUpload) makers_.finalUpload(a_);
  core::Log("Quarnel Labs Agent stopped");

  // The signal thread, the relay and the delivery end before the log closes.
  relayEnd.Close();
  relayThread = {};
  sigchan_.Close();
  signalLoop = {};
  // A diagnostics profile still running completes now, while its last line
  // can still reach the log.
  EndDiagnosticsProfile();
  delivery_.reset();
  a_.manager.reset();
  a_.config.CloseLog();
  return 0;
}

void Runner::SignalLoop() {
  while (auto sig = sigchan_.Receive()) HandleSignal(*sig);
}

void Runner::HandleSignal(int sig) {
  switch (sig) {
    case SIGHUP: {
      // A reload that a stop would only have to abandon is not begun.
      if (stopping_.IsClosed()) return;
      int expected = 0;
      if (!ignoreReload_.compare_exchange_strong(expected, 1)) return;
      core::Log("Received reload signal. Reopening loggers and reloading config");
      if (DevMode()) RunServiceStatus(*a_.manager);
      if (auto st = a_.config.ReopenLog(); !st) core::Logf("ERROR reopening log: %s", st.error());
      // Counted, so that the process does not end (and take the manager
      // with it) under a reload that still runs.
      GoCounted(*a_.manager, [this](const core::StopSignal&) { Reload(); });
      return;
    }
    case SIGUSR1:
      core::Log("Received diagnostics signal. Running diagnostics\n");
      RunServiceStatus(*a_.manager);
      if (makers_.diagnostics) {
        makers_.diagnostics(a_);
      } else {
        LogDiagnosticsDump(*a_.GetConfig(), a_.version, a_.context->Len(), a_.scoreboard.get());
      }
      return;
    case SIGINT:
    case SIGTERM:
      if (delivery_) delivery_->Stop();
      core::Log(sig == SIGINT ? "Received interruption signal. Shutting down"
                              : "Received termination signal. Shutting down");
      if (DevMode()) RunServiceStatus(*a_.manager);
      if (stopping_.Close()) {
        // First what could hold the stop up or undo it: a rules download in
        // progress (a reload's or the downloader's) ends now, and nothing
        // starts a service again.
        if (a_.engines) a_.engines->Abandon();
        a_.config.BeginShutdown();
      }
      a_.manager->Stop();
      return;
    default:
      return;
  }
}

void Runner::Reload() {
  struct Reset {
    std::atomic<int>& flag;
    ~Reset() { flag.store(0); }
  } reset{ignoreReload_};
  // Each step first asks whether the stop began: no part of a reload runs
  // after that (a rules update in progress is abandoned by the stop).
  if (stopping_.IsClosed()) return;
  auto cfg = a_.config.Load();
  if (!cfg) {
    core::Logf("ERROR reloading configuration: %s", cfg.error());
    core::Log("Continuing to reload with current configuration");
  } else if (DevMode()) {
    (*cfg)->LogRunningConfig();
  }
  if (stopping_.IsClosed()) return;
  (void)a_.UpdateWAF(a_.version);
  if (stopping_.IsClosed()) return;
  a_.manager->Restart();
  if (DevMode()) {
    // The stop does not wait for this pause.
    if (core::RealClock::Instance().SleepFor(core::kSecond * 2, &stopping_)) RunServiceStatus(*a_.manager);
  }
}

}  // namespace

ServiceMakers ProductionServices() {
  // One set of job dependencies for the process, made when the agent's
  // objects exist (the first maker that runs).
  auto deps = std::make_shared<JobDeps>();
  auto fill = [deps](Agent& a) -> const JobDeps& {
    if (!deps->Native) {
      deps->GetConfig = [&a] { return a.config.Current(); };
      deps->Native = a.native;
      deps->Version = a.version;
      deps->BaseTime = a.baseWall;
      deps->UpdateWAF = [&a](const agent::Version& v) { return a.UpdateWAF(v); };
      deps->UploadSigningKey = [&a] { return a.UploadSigningKey(); };
      deps->Uploaders = std::make_shared<UploaderSlot>();
      deps->RunRPCServer = agentlib::RPCServer;
      // The collector's certificate is checked against SSL_CERT_FILE when
      // set, as the rules downloads do.
      deps->MakeUploader = [&a](const agent::Config& cfg) -> std::shared_ptr<agentlib::Uploader> {
        const char* file = std::getenv("SSL_CERT_FILE");
        if (cfg.UploadURL.empty() || file == nullptr || *file == '\0')
          return MakeUploader(cfg, a.UploadSigningKey(), a.version);
        agentlib::CollectorClientOptions opts;
        opts.caFile = file;
        return std::make_shared<agentlib::UploadToCollector>(
            cfg.Accesskeyid, cfg.DebugLogProxyRequests, cfg.UploadSendEmpty, static_cast<int>(cfg.DebugLogUploads),
            cfg.UploadURL, a.UploadSigningKey(), std::string(), a.version, opts);
      };
    }
    return *deps;
  };
  auto wrap = [](auto made) -> core::Result<std::shared_ptr<service::Service>> {
    if (!made) return std::unexpected(made.error());
    return std::shared_ptr<service::Service>(*made);
  };
  ServiceMakers m;
  m.revproxy = [](Agent& a) -> core::Result<std::shared_ptr<service::Service>> {
    auto rp = revproxy::NewService("revproxy", a.native);
    if (!rp) return core::Err("no reverse proxy");
    rp->OnUp([&a](const service::Status& st) {
      const std::string text =
          core::Sprintf("Reverse Proxy services started in %s", core::DurationString(st.StartDelay(a.baseWall)));
      core::Log(text);
      a.scoreboard->AddInfo(text);
    });
    return std::shared_ptr<service::Service>(rp);
  };
  m.metrics = [fill, wrap](Agent& a) { return wrap(NewMetricsService(fill(a))); };
  m.rpc = [fill, wrap](Agent& a) { return wrap(NewRPCService(fill(a))); };
  m.uploader = [fill, wrap](Agent& a) { return wrap(NewUploaderService(fill(a))); };
  m.downloader = [fill, wrap](Agent& a) { return wrap(NewDownloaderService(fill(a))); };
  m.cleaner = [fill, wrap](Agent& a) { return wrap(NewCleanerService(fill(a))); };
  m.finalUpload = [fill](Agent& a) { FinalUpload(fill(a)); };
  m.diagnostics = [fill](Agent& a) { RunDiagnostics(fill(a)); };
  return m;
}

void BlockSignals() {
  const sigset_t set = HandledSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

int Run(std::vector<std::string> args, ServiceMakers makers) {
  // The runner lives until the process ends: service threads of a fatal
  // exit may still reach it.
  static Runner* runner = new Runner(std::move(makers));
  return runner->Run(std::move(args));
}

std::string MaskedArgs(const std::vector<std::string>& args) {
  std::string out;
  bool skip = false;
  for (const std::string& arg : args) {
    if (skip) {
      skip = false;
      continue;
    }
    if (arg.find("-secretaccesskey=") != std::string::npos) {
      out += "-secretaccesskey=redacted";
    } else if (arg.find("-secretaccesskey") != std::string::npos) {
      out += "-secretaccesskey=redacted";
      skip = true;
    } else if (arg.find("-accesskeyid=") != std::string::npos) {
      out += "-accesskeyid=redacted";
    } else if (arg.find("-accesskeyid") != std::string::npos) {
      out += "-accesskeyid=redacted";
      skip = true;
    } else {
      out += arg;
    }
    out += ' ';
  }
  return out;
}

void RunServiceStatus(service::Manager& m) {
  for (const auto& [name, st] : m.Status()) {
    if (st->State() == service::State::Disabled) continue;
    core::Logf("Service %s %s", name, st->String(m.Clock()));
  }
}

}  // namespace vorsel::agentmain
