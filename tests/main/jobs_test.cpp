/*
 * Drives the agent's background services (uploader, downloader, cleaner, metrics and RPC) under a
 * service manager, and checks the exact text of the statsd report they send. Most tests put a
 * configuration into a shared fixture, build one service from its dependencies, add it to a
 * manager and start it. Time is then moved by hand: a test waits until the service sleeps on the
 * fake clock, advances it by one interval, and waits again before it checks counters, logs or
 * packets. That order matters because services run beside the test thread, so a check made without
 * a wait could see a half-finished run. The socket tests work on a real Unix socket file instead.
 */
#include "main/jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/features.h"
#include "agent/process_config.h"
#include "agentlib/rpc_server.h"
#include "core/log.h"
#include "testutil/eventually.h"
#include "testutil/log_capture.h"
#include "testutil/udp_receiver.h"

namespace vorsel::agentmain {
namespace {

using testutil::Eventually;
using testutil::LogCapture;
using testutil::UdpReceiver;

// Fills the defaults first, so that the two keys set afterwards are kept, and then runs the result
// through ProcessConfig. The returned object is a fresh, non-const copy: a test edits its fields
// and then hands it to SetConfig, which stores it as const.
std::shared_ptr<agent::Config> BaseConfig() {
  agent::RawConfig r;
  agent::ApplyDefaults(r);
  r.Accesskeyid = "AKID1";
  r.Secretaccesskey = "topsecret1";
  auto cfg = agent::ProcessConfig(std::move(r), false);
  EXPECT_TRUE(cfg.has_value()) << cfg.error().What();
  return std::make_shared<agent::Config>(**cfg);
}

// An uploader that counts its uploads and answers with fixed snapshots.
class FakeUploader final : public agentlib::Uploader {
 public:
  // The meta and scoreboard arguments are ignored, so whatever is queued on the scoreboard stays
  // there with this uploader. Both snapshots are filled in even when an error is set, which lets a
  // test check that a failed upload still leads to a report.
  agentlib::UploadResult Upload(agentlib::Meta&, agent::Scoreboard&, scriptengine::Metrics& metrics) override {
    calls.fetch_add(1);
    agentlib::UploadResult r;
    r.meta = std::make_shared<agent::MetaCore>(meta);
    r.metrics = std::make_shared<scriptengine::Metrics>(metrics.Snapshot());
    if (!error.empty()) r.status = core::Err(error);
    return r;
  }
  // Atomic because the service increments it while the test thread polls it. The two plain fields
  // below have no such protection, so set them before the manager starts.
  std::atomic<int> calls{0};
  agent::MetaCore meta;
  std::string error;
};

// The shared objects of the jobs, on a fake clock, and a configuration the
// test may replace.
struct Fixture {
  // The lambdas stored in deps capture this, so the fixture has to stay at one address for as long
  // as a service may call them.
  Fixture() {
    auto n = std::make_shared<agentlib::RPCNative>();
    n->Context = std::make_shared<agentlib::Context>(500, &clock);
    n->Meta = std::make_shared<agentlib::Meta>(agentlib::MetaInit{}, &clock);
    n->Scoreboard = std::make_shared<agent::Scoreboard>(100, clock);
    n->Metrics = std::make_shared<scriptengine::Metrics>(scriptengine::Metrics::New());
    native = n;
    SetConfig(BaseConfig());
    // Copies the shared pointer under the lock. A service that still holds the previous
    // configuration keeps it alive when SetConfig swaps in another.
    deps.GetConfig = [this] {
      std::lock_guard lock(mu);
      return cfg;
    };
    n->GetConfig = deps.GetConfig;
    deps.Native = native;
    deps.Version = agent::NewVersion("4.2.1", "17", "abc");
    deps.BaseTime = clock.Now();
    deps.Uploaders = std::make_shared<UploaderSlot>();
    // Hands out the same fake on each call, so its call count runs on across a service restart
    // instead of beginning again at zero.
    deps.MakeUploader = [this](const agent::Config&) { return uploader; };
  }
  // Feature flags are global to the process, so a test that sets them with a Fixture in scope
  // leaves none behind for the next one.
  ~Fixture() { agent::ResetFeaturesForTesting(); }
  void SetConfig(std::shared_ptr<const agent::Config> c) {
    std::lock_guard lock(mu);
    cfg = std::move(c);
  }
  std::string ScoreboardText() { return native->Scoreboard->GetEvents(agent::MetaCore{}, nullptr, 1).Debug; }

  // Declared first so that it is destroyed last: the context and the meta object built in the
  // constructor are given its address.
  core::FakeClock clock;
  std::shared_ptr<agentlib::RPCNative> native;
  std::mutex mu;
  std::shared_ptr<const agent::Config> cfg;  // guarded by mu
  std::shared_ptr<FakeUploader> uploader = std::make_shared<FakeUploader>();
  JobDeps deps;
};

// ---------------------------------------------------------------------------
// The statsd report.

agent::MetaCore ReportMeta() {
  // The fractions are picked to show that the report cuts off decimals rather than rounding: 3.9
  // is expected as 3, 1.9 as 1 and 9.99 as 9. There is no "latency99" entry, and the RPC report is
  // expected to give 0 for it.
  agent::MetaCore m;
  m.ServerCPUPercent = 12.5;
  m.ServerNumCPU = 4;
  m.HostCPUMhz = 2400;
  m.AgentCPUPercent = 3.9;
  m.AgentMemAlloc = 1048576;
  m.AgentMaxProcs = 8;
  m.AgentCurrentRequests = 42;
  m.AgentDecisionTimes = {{"50th", 1.9}, {"95th", 5}, {"99th", 9.99}, {"latency50", 0.5}, {"latency95", 2.5}};
  return m;
}

// Sends one report to a local UDP socket and returns the packet received, or an empty string if
// the client could not be made. The clock here is never advanced, which is why the processing time
// in the expected texts is exactly 0.000000.
std::string Report(const agent::MetaCore& meta, const scriptengine::Metrics* metrics, const std::string& root = "") {
  UdpReceiver rx;
  EXPECT_TRUE(rx.Ok());
  core::FakeClock clock;
  // The prefix already ends in a dot, and the expected names have another one after it, hence the
  // double dot in every expected line.
  auto c = agentlib::StatsdClient::Make(rx.Address(), "vorsel.", 300 * core::kMillisecond, &clock);
  EXPECT_TRUE(c.has_value());
  if (!c) return "";
  SendToStatsd(**c, meta, metrics, clock, root);
  (*c)->Close();
  return rx.Next();
}

TEST(SendToStatsd, FeaturesOffSendsAgentDecisionCounterContainerAndTimingLines) {
  // The expected text has neither host nor RPC latency lines, so flags left on from an earlier
  // test would break it.
  agent::ResetFeaturesForTesting();
  scriptengine::Metrics metrics = scriptengine::Metrics::New();
  metrics.Agent->SetGauge("agent.rpc.workers", 12.9);
  // A statsd gauge value with a sign is read as a change to the current value. A negative figure
  // is therefore expected as two lines, first 0 to reset the gauge and then -3, which is -3.7 cut
  // toward zero.
  metrics.Agent->SetGauge("agent.neg", -3.7);
  metrics.Agent->IncBy("agent.rpc.calls", 7);
  metrics.Site->SetGauge("site.g", 1);
  // Set in reverse order on purpose: the expected text has site.a before site.b, so counters are
  // reported by name and not by insertion.
  metrics.Site->IncBy("site.b", 2);
  metrics.Site->IncBy("site.a", 1);
  EXPECT_EQ(Report(ReportMeta(), &metrics),
            "vorsel..agent.cpu_pct:3|g\n"
            "vorsel..agent.mem_used:1048576|g\n"
            "vorsel..agent.max_procs:8|g\n"
            "vorsel..agent.decision_50pct:1|g\n"
            "vorsel..agent.decision_95pct:5|g\n"
            "vorsel..agent.decision_99pct:9|g\n"
            "vorsel..agent.req_inspected:42|c\n"
            "vorsel..agent.neg:0|g\n"
            "vorsel..agent.neg:-3|g\n"
            "vorsel..agent.rpc.workers:12|g\n"
            "vorsel..agent.rpc.calls:7|c\n"
            "vorsel..site.g:1|g\n"
            "vorsel..site.a:1|c\n"
            "vorsel..site.b:2|c\n"
            "vorsel..agent.statsd_processing:0.000000|ms");
  // No metrics snapshot (a failed upload may give none): the fixed lines only.
  EXPECT_EQ(Report(agent::MetaCore{}, nullptr),
            "vorsel..agent.cpu_pct:0|g\nvorsel..agent.mem_used:0|g\nvorsel..agent.max_procs:0|g\n"
            "vorsel..agent.decision_50pct:0|g\nvorsel..agent.decision_95pct:0|g\nvorsel..agent.decision_99pct:0|g\n"
            "vorsel..agent.req_inspected:0|c\nvorsel..agent.statsd_processing:0.000000|ms");
}

// The host figures follow from the files and the meta values. 16000 kB times 1024 is 16384000
// bytes; used memory is total minus available, (16000 - 9000) * 1024 = 7168000, and not total
// minus free. The CPU figure of 50 is 12.5 times the 4 CPUs, and the load of 2.99 is cut to 2.
TEST(SendToStatsd, HostAndRpcFeaturesAddTheirLines) {
  const std::filesystem::path root = std::filesystem::path(::testing::TempDir()) / "statsd-host-root";
  std::filesystem::create_directories(root / "proc");
  // The stream is a temporary, so it is flushed and closed at the end of the statement, before
  // anything reads the file.
  std::ofstream(root / "proc/meminfo") << "MemTotal:       16000 kB\nMemFree:         4000 kB\n"
                                          "MemAvailable:    9000 kB\nBuffers:          100 kB\n";
  std::ofstream(root / "proc/loadavg") << "1.50 0.75 2.99 1/234 5678\n";
  agent::SetFeatures({}, {"statsd-host-metrics", "statsd-rpc-metrics"});
  // The report has to be made while the flags are on; the text is kept so that they can be reset
  // before the comparison.
  const std::string got = Report(ReportMeta(), nullptr, root.string());
  agent::ResetFeaturesForTesting();
  EXPECT_EQ(got,
            "vorsel..agent.host.cpu_pct:50|g\n"
            "vorsel..agent.host.cpu_num:4|g\n"
            "vorsel..agent.host.cpu_speed:2400|g\n"
            "vorsel..agent.host.mem_tot:16384000|g\n"
            "vorsel..agent.host.mem_free:4096000|g\n"
            "vorsel..agent.host.mem_avail:9216000|g\n"
            "vorsel..agent.host.mem_used:7168000|g\n"
            "vorsel..agent.host.load_1:1|g\n"
            "vorsel..agent.host.load_5:0|g\n"
            "vorsel..agent.host.load_15:2|g\n"
            "vorsel..agent.cpu_pct:3|g\n"
            "vorsel..agent.mem_used:1048576|g\n"
            "vorsel..agent.max_procs:8|g\n"
            "vorsel..agent.rpc.latency_50pct:0|g\n"
            "vorsel..agent.rpc.latency_95pct:2|g\n"
            "vorsel..agent.rpc.latency_99pct:0|g\n"
            "vorsel..agent.decision_50pct:1|g\n"
            "vorsel..agent.decision_95pct:5|g\n"
            "vorsel..agent.decision_99pct:9|g\n"
            "vorsel..agent.req_inspected:42|c\n"
            "vorsel..agent.statsd_processing:0.000000|ms");

  // Unreadable figures leave their lines out.
  agent::SetFeatures({}, {"statsd-host-metrics"});
  // With no proc folder under this root the memory and load lines disappear, while the three CPU
  // lines stay as zeros because they come from the meta object. The comparison stops at the first
  // agent line, as the rest is covered above.
  const std::string none = Report(agent::MetaCore{}, nullptr, (root / "missing").string());
  agent::ResetFeaturesForTesting();
  EXPECT_EQ(none.substr(0, none.find("vorsel..agent.cpu_pct")),
            "vorsel..agent.host.cpu_pct:0|g\nvorsel..agent.host.cpu_num:0|g\nvorsel..agent.host.cpu_speed:0|g\n");
}

TEST(SendToStatsd, HostFigureParsers) {
  const std::filesystem::path root = std::filesystem::path(::testing::TempDir()) / "statsd-parse-root";
  std::filesystem::create_directories(root / "proc");
  // Without MemAvailable (old kernels) free memory counts as available; a
  // name that only starts like a wanted one is not taken.
  std::ofstream(root / "proc/meminfo") << "MemTotalX: 1 kB\nMemTotal: 10 kB\nMemFree: 4 kB\n";
  std::ofstream(root / "proc/loadavg") << "garbage\n";
  // 10 kB gives 10240 bytes and the free 4 kB gives 4096, leaving 6144 used. Had "MemTotalX" been
  // accepted as the total, it would have been 1024.
  HostMemory m = ReadHostMemory(root.string());
  EXPECT_TRUE(m.ok);
  EXPECT_EQ(m.total, 10240u);
  EXPECT_EQ(m.available, 4096u);
  EXPECT_EQ(m.used, 6144u);
  EXPECT_FALSE(ReadLoadAverages(root.string()).ok);
  // Opening the stream truncates the old content, so the total is now absent. Without it the whole
  // reading counts as failed, even though a free figure is there.
  std::ofstream(root / "proc/meminfo") << "MemFree: 4 kB\n";
  EXPECT_FALSE(ReadHostMemory(root.string()).ok);
}

// ---------------------------------------------------------------------------
// The services.

TEST(JobsUploader, InitUploadsOnceThenEachTickUploadsAndReportsToStatsd) {
  LogCapture log;
  Fixture f;
  UdpReceiver rx;
  auto c = BaseConfig();
  c->UploadInterval = 30 * core::kSecond;
  c->StatsdAddress = rx.Address();
  f.SetConfig(c);
  // Set together with the error below, so that the packet after the tick proves that the metadata
  // of a failed upload is still reported.
  f.uploader->meta = ReportMeta();
  f.uploader->error = "collector down";
  agent::SetFeatures({}, {"devmode"});

  service::Manager m(f.clock);
  auto svc = NewUploaderService(f.deps);
  ASSERT_TRUE(svc.has_value());
  ASSERT_TRUE(m.AddService(*svc).has_value());
  m.Start();
  // The service goes to sleep on the clock only after its init step, so one sleeper means that the
  // initial upload is over and the checks below are settled. Advancing earlier could move time
  // before the service is waiting for it.
  f.clock.BlockUntilSleepers(1);
  EXPECT_EQ(f.uploader->calls.load(), 1);
  // The init step also stores the uploader in the shared slot, which is where FinalUpload finds it
  // later.
  EXPECT_EQ(f.deps.Uploaders->Get(), f.uploader);
  EXPECT_TRUE(log.Has("ERROR initial upload: collector down"));
  // A failed initial upload does not end the service: it still waits out its full 30 s interval.
  EXPECT_EQ(f.clock.SleepsLeft(), std::vector<core::Duration>{30 * core::kSecond});
  EXPECT_TRUE(rx.Pending().empty());  // the initial upload sends no report

  f.clock.Advance(30 * core::kSecond);
  const std::string packet = rx.Next();
  EXPECT_EQ(packet.substr(0, packet.find('\n')), "vorsel..agent.cpu_pct:3|g");
  // The packet can arrive while the run is still going on. Waiting for the next sleep ensures that
  // the log lines checked below have been written.
  f.clock.BlockUntilSleepers(1);
  EXPECT_EQ(f.uploader->calls.load(), 2);
  EXPECT_TRUE(log.Has("ERROR periodic upload: collector down"));
  EXPECT_TRUE(log.Has("Runtime Stats: tasks=0 mem=1048576 numgc=0 gcmilli=0.000000"));
  // The same failure is logged a second time under the service's name, because the periodic run
  // also returns it as its own error.
  EXPECT_TRUE(log.Has("ERROR uploader periodic service: collector down"));
  m.Stop();
}

TEST(JobsUploader, WithoutUploadURLTheBatchIsDiscardedAndStatsdStillFollows) {
  Fixture f;
  UdpReceiver rx;
  auto c = BaseConfig();
  c->UploadURL.clear();
  c->UploadInterval = 10 * core::kSecond;
  c->StatsdAddress = rx.Address();
  f.SetConfig(c);
  // Must be cleared before the service is built from deps below.
  f.deps.MakeUploader = nullptr;  // the production choice: UploadThrowaway
  // This message and the one queued later both begin with "queued before", so the single search at
  // the end notices either of them if it was left behind.
  f.native->Scoreboard->AddInfo("queued before the initial upload");

  service::Manager m(f.clock);
  auto svc = NewUploaderService(f.deps);
  ASSERT_TRUE(svc.has_value());
  ASSERT_TRUE(m.AddService(*svc).has_value());
  m.Start();
  f.clock.BlockUntilSleepers(1);
  EXPECT_NE(dynamic_cast<agentlib::UploadThrowaway*>(f.deps.Uploaders->Get().get()), nullptr);
  f.native->Scoreboard->AddInfo("queued before the tick");
  f.clock.Advance(10 * core::kSecond);
  // The processing time is the last line of a report, so finding it shows that the report was sent
  // to its end although nothing was uploaded.
  EXPECT_NE(rx.Next().find("vorsel..agent.statsd_processing:"), std::string::npos);
  f.clock.BlockUntilSleepers(1);
  m.Stop();
  // Both uploads took what was queued.
  EXPECT_EQ(f.ScoreboardText().find("queued before"), std::string::npos);
}

TEST(JobsUploader, EmptyStatsdAddressMakesNoClient) {
  LogCapture log;
  Fixture f;
  auto c = BaseConfig();
  c->UploadInterval = 10 * core::kSecond;
  c->StatsdAddress.clear();
  f.SetConfig(c);
  service::Manager m(f.clock);
  auto svc = NewUploaderService(f.deps);
  ASSERT_TRUE(m.AddService(*svc).has_value());
  m.Start();
  f.clock.BlockUntilSleepers(1);
  f.clock.Advance(10 * core::kSecond);
  // No packet will come to wait for, so the upload count is polled instead. The sleeper wait after
  // it lets the run finish before the log is searched.
  ASSERT_TRUE(Eventually([&] { return f.uploader->calls.load() == 2; }));
  f.clock.BlockUntilSleepers(1);
  m.Stop();
  for (const auto& line : log.Messages()) EXPECT_EQ(line.find("statsd"), std::string::npos) << line;
}

// A bad interval does not stop the service from being built. The error appears only when the
// manager runs the init step, after which the service is expected to be down, with no upload or
// update done and nothing sleeping on the clock.
TEST(JobsInterval, NonPositiveIntervalFailsTheInitStep) {
  struct Case {
    std::string name;
    std::function<void(agent::Config&)> set;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"uploader", [](agent::Config& c) { c.UploadInterval = core::Duration(0); },
       "ERROR uploader periodic service init: upload-interval 0s: non-positive interval for ticker"},
      {"downloader", [](agent::Config& c) { c.DownloadInterval = -core::kSecond; },
       "ERROR downloader periodic service init: download-interval -1s: non-positive interval for ticker"},
      {"cleaner", [](agent::Config& c) { c.CleanerInterval = core::Duration(0); },
       "ERROR cleaner periodic service init: cleaner-interval 0s: non-positive interval for ticker"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogCapture log;
    // A new log capture and fixture for each case keep the messages and counts of one service from
    // satisfying the checks of the next.
    Fixture f;
    auto c = BaseConfig();
    tc.set(*c);
    f.SetConfig(c);
    std::atomic<int> updates{0};
    f.deps.UpdateWAF = [&](const agent::Version&) {
      updates++;
      return false;
    };
    core::Result<std::shared_ptr<service::PeriodicService>> svc =
        tc.name == "uploader" ? NewUploaderService(f.deps)
                              : (tc.name == "downloader" ? NewDownloaderService(f.deps) : NewCleanerService(f.deps));
    ASSERT_TRUE(svc.has_value());
    service::Manager m(f.clock);
    ASSERT_TRUE(m.AddService(*svc).has_value());
    m.Start();
    ASSERT_TRUE(Eventually([&] { return (*svc)->Status()->State() == service::State::Down; }));
    EXPECT_TRUE(log.Has(tc.error));
    EXPECT_EQ(f.uploader->calls.load(), 0);  // nothing uploaded on a bad interval
    EXPECT_EQ(updates.load(), 0);
    EXPECT_EQ(f.clock.Sleepers(), 0u);
  }
}

TEST(JobsDownloader, UpdatesEachIntervalAndRestartsOnlyOnNewRules) {
  Fixture f;
  auto c = BaseConfig();
  c->DownloadInterval = 20 * core::kSecond;
  f.SetConfig(c);
  std::atomic<int> updates{0}, restarts{0};
  std::vector<bool> answers = {false, true};
  f.deps.UpdateWAF = [&](const agent::Version& v) {
    EXPECT_EQ(v.String(), "4.2.1");
    // The counter's old value picks the answer: the first run reads index 0 and reports no new
    // rules, the second reads index 1 and reports new ones.
    return answers[static_cast<size_t>(updates++) % answers.size()];
  };
  // Only counts the request. As nothing is really restarted, the downloader keeps its ticker and
  // the second interval can be checked on the same run.
  f.deps.RestartAll = [&](service::Manager&) { restarts++; };
  service::Manager m(f.clock);
  auto svc = NewDownloaderService(f.deps);
  ASSERT_TRUE(m.AddService(*svc).has_value());
  m.Start();
  f.clock.BlockUntilSleepers(1);
  // The interval is the configuration's at the start, not a later one.
  auto later = BaseConfig();
  // Were the interval read again from the current configuration, 1 s would show up in the sleeps
  // below instead of 20 s.
  later->DownloadInterval = core::kSecond;
  f.SetConfig(later);
  EXPECT_EQ(f.clock.SleepsLeft(), std::vector<core::Duration>{20 * core::kSecond});
  f.clock.Advance(20 * core::kSecond);
  ASSERT_TRUE(Eventually([&] { return updates.load() == 1; }));
  // The update count rises before the update returns, so the absence of a restart can be judged
  // only once the service is asleep again.
  f.clock.BlockUntilSleepers(1);
  EXPECT_EQ(restarts.load(), 0);
  f.clock.Advance(20 * core::kSecond);
  ASSERT_TRUE(Eventually([&] { return restarts.load() == 1; }));
  EXPECT_EQ(updates.load(), 2);
  m.Stop();
}

TEST(JobsDownloader, NewRulesRestartAllServicesAndTheUploaderUploadsAgain) {
  Fixture f;
  auto c = BaseConfig();
  // Far longer than the minute the clock is moved, so a second upload can come only from a
  // restarted init step and not from a tick.
  c->UploadInterval = core::kHour;
  c->DownloadInterval = core::kMinute;
  f.SetConfig(c);
  std::atomic<int> updates{0};
  // True for the first update alone, which limits the test to one restart.
  f.deps.UpdateWAF = [&](const agent::Version&) { return updates++ == 0; };
  service::Manager m(f.clock);
  auto up = NewUploaderService(f.deps);
  auto down = NewDownloaderService(f.deps);
  ASSERT_TRUE(m.AddService(*up).has_value());
  ASSERT_TRUE(m.AddService(*down).has_value());
  m.Start();
  f.clock.BlockUntilSleepers(2);
  EXPECT_EQ(f.uploader->calls.load(), 1);
  f.clock.Advance(core::kMinute);
  // The queued restart (Manager::QueueRestart) stops the downloader once its
  // run has returned and starts both again: the uploader's init uploads.
  ASSERT_TRUE(Eventually([&] { return f.uploader->calls.load() == 2; }));
  // The expected count is 2 after a single restart, so the first start is counted too.
  ASSERT_TRUE(Eventually([&] { return (*down)->Status()->Restarts() == 2; }));
  f.clock.BlockUntilSleepers(2);
  EXPECT_EQ(updates.load(), 1);
  m.Stop();
}

TEST(JobsCleaner, DropsTrackedRequestsOlderThanTheExpiration) {
  Fixture f;
  auto c = BaseConfig();
  c->CleanerInterval = 10 * core::kSecond;
  c->ContextExpiration = 25 * core::kSecond;
  f.SetConfig(c);
  auto rec = std::make_shared<agent::WAFMsgIn>();
  rec->RequestIDStr = "r1";
  // Cut to whole seconds, which can make the request look up to a second older than it is. The
  // ages tested, 20 s and 30 s, are far enough from the 25 s limit for this not to matter.
  rec->Timestamp = std::chrono::duration_cast<std::chrono::seconds>(f.clock.Now().time_since_epoch()).count();
  f.native->Context->Add(rec);
  service::Manager m(f.clock);
  auto svc = NewCleanerService(f.deps);
  ASSERT_TRUE(m.AddService(*svc).has_value());
  m.Start();
  f.clock.BlockUntilSleepers(1);
  f.clock.Advance(20 * core::kSecond);  // two runs, at 10 s and 20 s
  // One sleep with 10 s left means that the service has caught up and is waiting for the 30 s
  // mark. The request is then 20 s old and still kept; the next run finds it 30 s old, past the
  // limit of 25 s, and drops it.
  ASSERT_TRUE(Eventually([&] { return f.clock.SleepsLeft() == std::vector<core::Duration>{10 * core::kSecond}; }));
  EXPECT_EQ(f.native->Context->Len(), 1u);
  f.clock.Advance(10 * core::kSecond);
  ASSERT_TRUE(Eventually([&] { return f.native->Context->Len() == 0; }));
  m.Stop();
}

TEST(JobsMetrics, UptimeGaugesOfTheProcessAndTheOtherServices) {
  Fixture f;
  // Puts the process start 5 s before the clock's present, so that process uptime and service
  // uptime come out differently.
  f.deps.BaseTime = f.clock.Now() - 5 * core::kSecond.ToChrono();
  service::Manager m(f.clock);
  auto metrics = NewMetricsService(f.deps);
  ASSERT_TRUE(metrics.has_value());
  // Blocks until it is told to stop, so it stays up for the whole test and has an uptime to
  // report.
  auto other = service::NewGenericService(
      "other", {service::GenericExec([](service::Manager&, service::GenericService&, service::StopChan stop) {
        stop.Wait();
        return core::Ok();
      })});
  auto off = service::NewGenericService("off");
  ASSERT_TRUE(m.AddService(*metrics).has_value());
  ASSERT_TRUE(m.AddService(*other).has_value());
  ASSERT_TRUE(m.AddService(*off).has_value());
  (*off)->Enable(m, false);
  m.Start();
  f.clock.BlockUntilSleepers(1);
  // The other service must be up before time moves, or its uptime would be counted from a later
  // moment.
  ASSERT_TRUE(Eventually([&] { return (*other)->Status()->State() == service::State::Up; }));
  EXPECT_EQ(f.clock.SleepsLeft(), std::vector<core::Duration>{10 * core::kSecond});
  // Goes 700 ms past the tick to show the two precisions: the process gauge keeps the fraction, 5
  // + 10.7 = 15.7, while the service gauge has whole seconds, 10.7 becoming 10. The disabled
  // service reports 0 and the metrics service has no gauge for itself.
  f.clock.Advance(10 * core::kSecond + 700 * core::kMillisecond);
  scriptengine::MetricContainer& agent = *f.native->Metrics->Agent;
  // Gauges are set one after another, so the first one appearing is not enough; the sleeper wait
  // that follows covers the others.
  ASSERT_TRUE(Eventually([&] { return agent.Gauges().count("agent.uptime") == 1; }));
  f.clock.BlockUntilSleepers(1);
  EXPECT_DOUBLE_EQ(agent.Gauge("agent.uptime"), 15.7);
  EXPECT_EQ(agent.Gauge("agent.service.other.uptime"), 10);
  EXPECT_EQ(agent.Gauge("agent.service.off.uptime"), 0);
  EXPECT_EQ(agent.Gauges().count("agent.service.metrics.uptime"), 0u);
  m.Stop();
}

TEST(JobsRPC, RunsTheServerUntilStoppedAndNamesTheVersionAtRegistration) {
  LogCapture log;
  Fixture f;
  auto c = BaseConfig();
  c->RPCVersion = 1;
  f.SetConfig(c);
  std::atomic<int> runs{0};
  std::atomic<bool> returned{false};
  f.deps.RunRPCServer = [&](const agentlib::RPCNative& n, service::StopChan stop) -> core::Status {
    EXPECT_EQ(&n, f.native.get());
    runs++;
    stop.Wait();
    returned = true;
    return core::Ok();
  };
  auto svc = NewRPCService(f.deps);
  ASSERT_TRUE(svc.has_value());
  // Replaced after the service is built but before it starts. The log must still say v1, which
  // shows that the version is taken when the service is made.
  f.SetConfig(BaseConfig());  // rpc-version 0 from now on
  service::Manager m(f.clock);
  ASSERT_TRUE(m.AddService(*svc).has_value());
  m.Start();
  ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
  m.Stop();
  // Read straight after Stop with no polling, so this holds only if Stop waits for the server
  // function to return.
  EXPECT_TRUE(returned.load());
  EXPECT_TRUE(log.Has("Starting RPC server with RPC-v1"));
  EXPECT_NE(f.ScoreboardText().find("Starting RPC server with RPC-v1"), std::string::npos);

  // A server that fails (a listener that cannot bind) is logged.
  f.deps.RunRPCServer = [](const agentlib::RPCNative&, service::StopChan) -> core::Status {
    return core::Err("listen unix /nonexistent/dir/sock: no such file or directory");
  };
  auto failing = NewRPCService(f.deps);
  service::Manager m2(f.clock);
  ASSERT_TRUE(m2.AddService(*failing).has_value());
  m2.Start();
  ASSERT_TRUE(Eventually([&] { return (*failing)->Status()->State() == service::State::Down; }));
  EXPECT_TRUE(log.Has("ERROR rpc service: listen unix /nonexistent/dir/sock: no such file or directory"));
}

// The RPC service of a configuration whose address is a Unix socket in a
// fresh folder, under a manager of its own, started and serving; keepFor, when
// given, is how long a stopped run hands its socket to the next one for the
// test's length (the process's setting otherwise).
struct RunningRPCService {
  // Holds the earlier process-wide setting and puts it back on destruction; it stays empty when
  // the setting was not changed. Being the first member it is destroyed last, after the manager
  // and the fixture.
  struct Keep {
    std::optional<core::Duration> before;
    ~Keep() {
      if (before) agentlib::KeepRPCListenersFor(*before);
    }
  } keep;
  Fixture f;
  std::string sock;
  // Default-constructed, unlike the managers of the other tests, which are given the fake clock.
  service::Manager m;

  RunningRPCService(const std::string& name, std::optional<core::Duration> keepFor, const LogCapture& log) {
    // Has to happen before the service starts, so that the setting is in force for its first run.
    if (keepFor) keep.before = agentlib::KeepRPCListenersFor(*keepFor);
    // The process id keeps test processes running at the same time from sharing a socket. Keep the
    // name short, since the path of a Unix socket is limited to about a hundred bytes.
    const std::filesystem::path dir =
        std::filesystem::path(::testing::TempDir()) / (name + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    sock = (dir / "agent.sock").string();
    auto c = BaseConfig();
    c->RPCAddress = "unix:" + sock;
    f.SetConfig(c);
    auto svc = NewRPCService(f.deps);
    // The fatal assertions of GoogleTest cannot be used in a constructor, so failures are only
    // recorded here and each test checks HasFailure before it goes on.
    EXPECT_TRUE(svc.has_value());
    if (!svc.has_value()) return;
    EXPECT_TRUE(m.AddService(*svc).has_value());
    m.Start();
    // The socket file appears when the server binds its address, so its existence is the sign that
    // the server has started.
    EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(sock); })) << ::testing::PrintToString(log.Messages());
  }
};

// With the default hand-over, the manager's stop closes the socket and
// removes its file at once: no later run is coming to take it.
TEST(JobsRPC, DefaultServerListensUntilStopped) {
  LogCapture log;
  RunningRPCService r("jobs-rpc", std::nullopt, log);
  ASSERT_FALSE(::testing::Test::HasFailure());
  r.m.Stop();
  EXPECT_FALSE(std::filesystem::exists(r.sock));
  EXPECT_TRUE(log.Has("Starting RPC server with RPC-v0"));
}

// With the hand-over on, a restart (a rules update) leaves the socket in
// place for the next run, and the manager's stop closes it and removes its
// file at once rather than keeping it for a run that never comes.
TEST(JobsRPC, StopClosesTheSocketARestartHandsOver) {
  LogCapture log;
  // Ten seconds is much longer than the test needs, so a socket wrongly kept by Stop would still
  // have its file at the last check.
  RunningRPCService r("jobs-rpc-keep", core::Duration(10 * core::kSecond.Nanoseconds()), log);
  ASSERT_FALSE(::testing::Test::HasFailure());
  r.m.Restart();
  EXPECT_TRUE(std::filesystem::exists(r.sock));
  r.m.Stop();
  EXPECT_FALSE(std::filesystem::exists(r.sock));
}

TEST(JobsFinalUpload, UploadsWithTheLastUploaderAndLogsFailure) {
  LogCapture log;
  Fixture f;
  FinalUpload(f.deps);  // "uploader" never started: nothing
  EXPECT_EQ(f.uploader->calls.load(), 0);
  f.uploader->error = "collector down";
  // Fills the slot by hand in place of a started uploader service. FinalUpload does its work
  // before it returns, so the count can be read without waiting.
  f.deps.Uploaders->Set(f.uploader);
  FinalUpload(f.deps);
  EXPECT_EQ(f.uploader->calls.load(), 1);
  EXPECT_TRUE(log.Has("ERROR final upload: collector down"));
}

}  // namespace
}  // namespace vorsel::agentmain
