/*
 * Tests ConfigHolder, which gets configurations from a loader function, publishes the latest good
 * one as Current and applies it to the process. The loaders here are lambdas, so a test decides
 * what each Load receives and can make it fail. The log, the features and the processing switch
 * belong to the whole process, which is why the fixture puts them back after each test.
 * OpenLogOutput and ServiceWanted are checked from tables. The last two tests attach a service
 * manager and check how a load enables or disables a running downloader and what a load does after
 * BeginShutdown.
 */
#include "main/config_holder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/features.h"
#include "agent/mapany.h"
#include "agent/process_config.h"
#include "agent/state.h"
#include "core/log.h"
#include "main/test_config.h"
#include "service/generic.h"
#include "service/manager.h"

namespace vorsel::agentmain {
namespace {

using ConfigPtr = std::shared_ptr<const agent::Config>;

using maintest::MakeConfig;

// Keeps the process log in memory and restores the log, the features and
// the processing switch afterwards.
class ConfigHolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldSink_ = core::DefaultLogger().Sink();
    core::DefaultLogger().SetSink(log_);
    agent::ResetFeaturesForTesting();
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/config_holder_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Runs after a failed assertion in the test body as well, so one broken test does not leave its
  // log output or a switched-off process to the next.
  void TearDown() override {
    core::DefaultLogger().SetSink(oldSink_);
    agent::ResetFeaturesForTesting();
    agent::SetProcessingRequests(true);
    std::filesystem::remove_all(dir_);
  }
  // The first load chooses the process log's output: the test keeps its own.
  void FirstLoad(ConfigHolder& h) {
    ASSERT_TRUE(h.Load().has_value());
    core::DefaultLogger().SetSink(log_);
  }
  // Compares whole messages, so a line logged with a level has to be given with it, as in "WARN
  // Some local ...".
  bool Logged(const std::string& line) const {
    for (const auto& m : log_->Messages())
      if (m == line) return true;
    return false;
  }

  std::shared_ptr<core::MemoryLogSink> log_ = std::make_shared<core::MemoryLogSink>();
  std::shared_ptr<core::LogSink> oldSink_;
  std::string dir_;
};

TEST_F(ConfigHolderTest, FirstLoadStepsRunOnceAndFailedReloadKeepsConfig) {
  const std::string logFile = dir_ + "/agent.log";
  std::vector<ConfigPtr> results = {
      MakeConfig([&](agent::RawConfig& r) { r.LogOut = logFile; }),
      MakeConfig([&](agent::RawConfig& r) { r.LogOut = dir_ + "/other.log"; }),
  };
  size_t next = 0;
  // Each load takes the next prepared configuration. The third finds none left and fails, which
  // makes it the failing reload of this test.
  ConfigHolder h([&](const agent::RawConfig*, bool) -> core::Result<ConfigPtr> {
    if (next >= results.size()) return core::Err("bad value");
    return results[next++];
  });
  int hooks = 0;
  h.SetFirstLoadHook([&](const agent::Config&) { hooks++; });
  h.SetStarting(true);
  EXPECT_EQ(h.Current(), nullptr);

  ASSERT_TRUE(h.Load().has_value());
  // Compares pointers: the holder publishes the very object that the loader returned.
  EXPECT_EQ(h.Current(), results[0]);
  core::Log("into the file");
  // A later load never re-runs the first-load steps, even while starting.
  ASSERT_TRUE(h.Load().has_value());
  EXPECT_EQ(h.Current(), results[1]);
  // The second configuration names other.log, but the output was chosen by the first load, so this
  // line still belongs in agent.log.
  core::Log("still the file");
  EXPECT_EQ(hooks, 1);

  auto bad = h.Load();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().What(), "bad value");
  // A failed load hands its error to the caller and leaves the last good configuration in place.
  EXPECT_EQ(h.Current(), results[1]);
  // The holder lets go of the file before it is read back, and the process log then returns to
  // memory.
  h.CloseLog();
  core::DefaultLogger().SetSink(log_);

  struct stat st {};
  ASSERT_EQ(::stat(logFile.c_str(), &st), 0);
  // The mask drops the file type bits. What is left must be read and write for the owner, read for
  // the group and nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  std::ifstream in(logFile);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The leading space and the newline in the search text show that the message stands after a
  // prefix and ends its line.
  EXPECT_NE(text.find(" into the file\n"), std::string::npos);
  EXPECT_NE(text.find(" still the file\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/other.log"));
}

TEST_F(ConfigHolderTest, LogFileThatCannotBeOpened) {
  // The folder "missing" is not created, so opening the log must fail, and the whole load fails
  // with it.
  const std::string path = dir_ + "/missing/agent.log";
  ConfigHolder h([&](const agent::RawConfig*, bool) -> core::Result<ConfigPtr> {
    return MakeConfig([&](agent::RawConfig& r) { r.LogOut = path; });
  });
  auto res = h.Load();
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().What(),
            "unable to open " + path + " for logging: open " + path + ": no such file or directory");
  // The process log keeps its output.
  EXPECT_EQ(core::DefaultLogger().Sink(), log_);
}

// The lines of the first load come before its configuration names the log
// output: they reach that output all the same, first, and only it.
TEST_F(ConfigHolderTest, LinesOfTheFirstLoadGoWhereItsConfigurationSays) {
  const std::string logFile = dir_ + "/agent.log";
  // The same load runs once with a good result and once with an error, as the early lines end up
  // in a different place in each case.
  for (bool fails : {false, true}) {
    log_->Clear();
    ConfigHolder h([&](const agent::RawConfig*, bool) -> core::Result<ConfigPtr> {
      // The loader logs before it returns, when the holder cannot know the output yet. These two
      // lines have to be kept back until the load has ended.
      core::Log("Reading configuration file \"x\"");
      core::Log("Using max-procs=2 with 8 available CPU cores");
      if (fails) return core::Err("bad value");
      return MakeConfig([&](agent::RawConfig& r) { r.LogOut = logFile; });
    });
    h.SetStarting(true);
    auto res = h.Load();
    EXPECT_EQ(res.has_value(), !fails);
    core::Log("after the load");
    h.CloseLog();
    if (fails) {
      // Nothing was chosen: the lines went to the output the process had.
      EXPECT_EQ(core::DefaultLogger().Sink(), log_);
      EXPECT_EQ(log_->Messages(),
                (std::vector<std::string>{"Reading configuration file \"x\"",
                                          "Using max-procs=2 with 8 available CPU cores", "after the load"}));
      continue;
    }
    core::DefaultLogger().SetSink(log_);
    // An empty memory log proves that the early lines were not also written to the old output.
    EXPECT_TRUE(log_->Messages().empty());
    std::ifstream in(logFile);
    std::vector<std::string> lines;
    // Lines in the file have a prefix before the message. Searching for a space from index 11
    // passes over an earlier space in that prefix, and what follows the space found must be the
    // message.
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ', 11) + 1));
    EXPECT_EQ(lines, (std::vector<std::string>{"Reading configuration file \"x\"",
                                               "Using max-procs=2 with 8 available CPU cores", "after the load"}));
  }
}

TEST(LogOutput, Choices) {
  struct Case {
    std::string value;
    std::shared_ptr<core::LogSink> want;  // null: a discarding sink
  };
  // Three spellings of each name are accepted along with the device path. The spelling "Stdout" is
  // not one of them and is used below as a file name.
  const std::vector<Case> cases = {
      {"", core::StderrLogSink()},
      {"stderr", core::StderrLogSink()},
      {"STDERR", core::StderrLogSink()},
      {"StdErr", core::StderrLogSink()},
      {"/dev/stderr", core::StderrLogSink()},
      {"stdout", core::StdoutLogSink()},
      {"STDOUT", core::StdoutLogSink()},
      {"StdOut", core::StdoutLogSink()},
      {"/dev/stdout", core::StdoutLogSink()},
      {"/dev/null", nullptr},
  };
  for (const auto& c : cases) {
    auto sink = OpenLogOutput(c.value);
    ASSERT_TRUE(sink.has_value()) << c.value;
    if (c.want) {
      EXPECT_EQ(*sink, c.want) << c.value;
    } else {
      // There is no shared discarding sink to compare with, so the type of the object is checked.
      EXPECT_NE(dynamic_cast<core::DiscardLogSink*>(sink->get()), nullptr) << c.value;
    }
  }
  // Any other spelling names a file.
  const std::string cwd = std::filesystem::current_path();
  char tmpl[] = "/tmp/log_output_test.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  // "Stdout" is a relative file name, so the test moves to a temporary folder first. It moves back
  // straight after the call, before an assertion could end the test and leave the process in the
  // wrong folder.
  std::filesystem::current_path(tmpl);
  auto file = OpenLogOutput("Stdout");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(file.has_value());
  EXPECT_NE(dynamic_cast<core::FileLogSink*>(file->get()), nullptr);
  EXPECT_TRUE(std::filesystem::exists(std::string(tmpl) + "/Stdout"));
  std::filesystem::remove_all(tmpl);
}

TEST_F(ConfigHolderTest, RemoteOptionsFillTheBaseUntilARuleSetBringsOthers) {
  std::vector<int64_t> seen;  // the base's rpc-workers at each load; -1 for none
  // The loader just records the base it is given and returns a default configuration, so the test
  // sees what the holder passes on and not how options are merged.
  ConfigHolder h([&](const agent::RawConfig* base, bool) -> core::Result<ConfigPtr> {
    seen.push_back(base ? base->RPCWorkers : -1);
    return MakeConfig();
  });
  ASSERT_TRUE(h.Load().has_value());

  agent::MapAny remote = agent::NewMapAny();
  ASSERT_TRUE(agent::MapAnySet(remote, "rpc-workers", tmpl::Value::Int(7)).has_value());
  {
    // SetRemoteConfigLocked expects the caller to hold MainMutex. The block ends the lock before
    // the next Load, which takes the same mutex itself.
    std::lock_guard lock(h.MainMutex());
    h.SetRemoteConfigLocked(remote);
  }
  ASSERT_TRUE(h.Load().has_value());
  // A rule set without agent options keeps the last base.
  {
    std::lock_guard lock(h.MainMutex());
    h.SetRemoteConfigLocked(agent::MapAny());
  }
  ASSERT_TRUE(h.Load().has_value());
  // The first load has no base, the second gets 7 from the remote options, and the third still
  // gets 7 after the empty map.
  EXPECT_EQ(seen, (std::vector<int64_t>{-1, 7, 7}));
}

TEST_F(ConfigHolderTest, ReloadEffects) {
  std::vector<ConfigPtr> results = {
      MakeConfig([](agent::RawConfig& r) { r.DebugListener = "127.0.0.1:1"; }),
      MakeConfig([](agent::RawConfig& r) {
        r.DebugListener = "127.0.0.1:2";
        r.DebugStandalone = 1;
        r.DebugDisableProcessing = true;
      }),
  };
  size_t next = 0;
  ConfigHolder h([&](const agent::RawConfig*, bool) -> core::Result<ConfigPtr> { return results[next++]; });
  // FirstLoad puts the memory log back after the load has picked its own output; otherwise Logged
  // could not see the lines of the second load.
  FirstLoad(h);
  EXPECT_TRUE(agent::ProcessingRequests());
  ASSERT_TRUE(h.Load().has_value());
  EXPECT_TRUE(Logged("Non-reloadable config change on debug-listener: 127.0.0.1:1 -> 127.0.0.1:2"));
  EXPECT_TRUE(Logged("WARN Some local configuration changes are not reloadable and will require a restart."));
  EXPECT_TRUE(Logged("Setting initial state to off in Standalone Mode"));
  // The switch holds for the whole process. It was on after the first load, and TearDown turns it
  // on again.
  EXPECT_FALSE(agent::ProcessingRequests());
  // A change that needs a restart is reported, but the new configuration is published all the
  // same.
  EXPECT_EQ(h.Current(), results[1]);
}

TEST(ServiceWanted, ByNameAndConfiguration) {
  const ConfigPtr plain = MakeConfig();
  const ConfigPtr standalone2 = MakeConfig([](agent::RawConfig& r) { r.DebugStandalone = 2; });
  const ConfigPtr standalone1 = MakeConfig([](agent::RawConfig& r) { r.DebugStandalone = 1; });
  const ConfigPtr debug = MakeConfig([](agent::RawConfig& r) {
    r.DebugListener = "127.0.0.1:0";
    r.DebugRPCTestHarness = true;
  });
  const ConfigPtr proxy = MakeConfig([](agent::RawConfig& r) {
    r.ReverseProxy = true;
    r.ReverseProxyListener = "127.0.0.1:0";
    r.ReverseProxyUpstream = "http://127.0.0.1:1";
  });
  // Makes sure the proxy settings were really taken up; without a listener the proxy column below
  // would test something else.
  ASSERT_FALSE(proxy->ReverseProxyConfig->Listeners.empty());
  struct Case {
    const char* name;
    bool plain, standalone2, standalone1, debug, proxy;
  };
  // The answers follow the order of the fields. Standalone 2 leaves out the downloader and
  // standalone 1 the uploader. A reverse proxy takes the place of rpc. The metrics and cleaner
  // services are wanted in all five configurations.
  for (const Case& c : std::vector<Case>{
           {"rpc", true, true, true, true, false},
           {"revproxy", false, false, false, false, true},
           {"debug", false, false, false, true, false},
           {"debugtap", false, false, false, true, false},
           // The test harness turns standalone mode 3 on.
           {"uploader", true, true, false, false, true},
           {"downloader", true, false, true, false, true},
           {"metrics", true, true, true, true, true},
           {"cleaner", true, true, true, true, true},
       }) {
    EXPECT_EQ(ServiceWanted(*plain, c.name), c.plain) << c.name;
    EXPECT_EQ(ServiceWanted(*standalone2, c.name), c.standalone2) << c.name;
    EXPECT_EQ(ServiceWanted(*standalone1, c.name), c.standalone1) << c.name;
    EXPECT_EQ(ServiceWanted(*debug, c.name), c.debug) << c.name;
    EXPECT_EQ(ServiceWanted(*proxy, c.name), c.proxy) << c.name;
  }
}

// A downloader that takes MainMutex in every run, as the rules update does.
struct Downloader {
  // True from just before a run asks for MainMutex until it has it, so another thread can tell
  // that the run is blocked or about to be.
  std::atomic<bool> waiting{false};
  std::atomic<int> runs{0};
  std::shared_ptr<service::PeriodicService> svc;

  // The service's function keeps a pointer to this object and a reference to the holder, so both
  // must outlive its last run. The atomic members keep the object from being copied or moved away
  // from under it.
  explicit Downloader(ConfigHolder& h) {
    auto s = service::NewPeriodicService(
        "downloader", {service::PeriodicInterval(core::kMillisecond),
                       service::PeriodicExec([this, &h](service::Manager&, service::PeriodicService&) {
                         waiting.store(true);
                         std::lock_guard lock(h.MainMutex());
                         waiting.store(false);
                         runs.fetch_add(1);
                         return core::Ok();
                       })});
    EXPECT_TRUE(s.has_value());
    svc = *s;
  }
};

// Guards against a deadlock. Load works under MainMutex, and the downloader's run needs that mutex
// to finish. If Load waited for the service to stop while still holding it, neither side could go
// on. Each of the 100 rounds brings about exactly that meeting, then enables the service again.
TEST_F(ConfigHolderTest, ThreadReloadDisablingDownloaderThatWaitsForMainMutex) {
  std::atomic<int64_t> standalone{0};
  ConfigHolder h([&](const agent::RawConfig*, bool) -> core::Result<ConfigPtr> {
    return MakeConfig([&](agent::RawConfig& r) { r.DebugStandalone = standalone.load(); });
  });
  FirstLoad(h);
  service::Manager m;
  Downloader dl(h);
  ASSERT_TRUE(m.AddService(dl.svc).has_value());
  h.SetManager(&m);
  m.Start();

  for (int i = 0; i < 100; i++) {
    ASSERT_TRUE(dl.svc->Running()) << "round " << i;
    standalone.store(agent::StandaloneNoDownloads);
    bool lined = false;
    // Called by Load while it holds MainMutex. The wait ends after five seconds at the latest, and
    // lined records whether the meeting took place, so a round that missed it fails and does not
    // pass for nothing.
    h.UnderMainMutexForTesting = [&] {
      // Hold MainMutex until the downloader's run is waiting for it.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!dl.waiting.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      lined = dl.waiting.load();
    };
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(h.Load().has_value());
    const auto took = std::chrono::steady_clock::now() - t0;
    // The hook refers to variables of this round, so it is removed before they go out of scope and
    // before the next load.
    h.UnderMainMutexForTesting = nullptr;
    ASSERT_TRUE(lined) << "round " << i;
    // A stop that ends merely because some timeout ran out would take longer than this. The limit
    // includes the time the hook waits for a run.
    EXPECT_LT(took, std::chrono::seconds(1)) << "round " << i;
    EXPECT_FALSE(dl.svc->Running()) << "round " << i;
    EXPECT_FALSE(dl.svc->Enabled()) << "round " << i;

    standalone.store(0);
    // Brings the downloader back. The check at the top of the next round shows that it is running
    // again as well as enabled.
    ASSERT_TRUE(h.Load().has_value());
    EXPECT_TRUE(dl.svc->Enabled()) << "round " << i;
  }
  EXPECT_TRUE(Logged("Disabling service downloader"));
  EXPECT_TRUE(Logged("Enabling service downloader"));
  // Ends the runs before dl, which they use, is destroyed; the holder then forgets the manager,
  // which goes away before it.
  m.Stop();
  h.SetManager(nullptr);
}

TEST_F(ConfigHolderTest, AfterShutdownBeganNothingStarts) {
  std::atomic<int64_t> standalone{agent::StandaloneNoDownloads};
  ConfigHolder h([&](const agent::RawConfig*, bool) -> core::Result<ConfigPtr> {
    return MakeConfig([&](agent::RawConfig& r) { r.DebugStandalone = standalone.load(); });
  });
  FirstLoad(h);
  service::Manager m;
  Downloader dl(h);
  ASSERT_TRUE(m.AddService(dl.svc).has_value());
  h.SetManager(&m);
  // The configuration was loaded before the manager was attached, so its effect on the services
  // has to be applied by this call.
  h.ResetServiceEnabledStates();
  EXPECT_FALSE(dl.svc->Enabled());

  h.BeginShutdown();
  standalone.store(0);
  ASSERT_TRUE(h.Load().has_value());
  // Enabled and Running are separate states. The load after BeginShutdown marks the downloader as
  // wanted again but must not start it.
  EXPECT_TRUE(dl.svc->Enabled());
  EXPECT_FALSE(dl.svc->Running());
  h.SetManager(nullptr);
}

}  // namespace
}  // namespace vorsel::agentmain
