/*
 * Tests EngineChoice, which picks the rule engine, runs rule updates, counts failures in a row and
 * hands the options of new rules to a configuration reload. ScriptedEngine sits inside the
 * swappable engine, so the answer to each update is known beforehand. The reload does not run on a
 * thread here: the fixture collects spawned tasks, and a test calls them with a stop signal of its
 * own. Results are read from the memory log, from the scoreboard's batch and from the number of
 * loads. The last test checks the forms of RulesAddress by table.
 */
#include "main/engine_choice.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/features.h"
#include "agent/mapany.h"
#include "agent/process_config.h"
#include "agent/state.h"
#include "agent/wafmsg.h"
#include "core/log.h"
#include "main/test_config.h"

namespace vorsel::agentmain {
namespace {

using ConfigPtr = std::shared_ptr<const agent::Config>;

using maintest::MakeConfig;

// An engine whose updates answer what the test scripts.
class ScriptedEngine final : public agent::WAFEngine {
 public:
  std::vector<agent::NetworkUpdateResult> updates;  // one per NetworkUpdate, in order
  agent::MapAny config = agent::NewMapAny();
  size_t calls = 0;

  agent::MapAny Config(std::string_view) const override { return config; }
  std::pair<std::string, std::string> Endpoint(std::string_view) const override {
    // These two addresses come back in the log line that announces an update.
    return {"file:///rules", "https://failover.invalid"};
  }
  std::function<void()> during;  // runs inside each NetworkUpdate
  agent::NetworkUpdateResult NetworkUpdate(const scriptengine::Metrics&, const agent::Version&) override {
    if (during) during();
    // at() throws when more updates run than were scripted, so a surplus call fails the test and
    // does not read past the end.
    return updates.at(calls++);
  }
  core::Status PostRequest(agent::WAFMsgIn&) override { return core::Ok(); }
  core::Status PreRequest(agent::WAFMsgIn&) override { return core::Ok(); }
  bool Whitelist(const agent::WAFMsgIn&) const override { return false; }
};

class EngineChoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldSink_ = core::DefaultLogger().Sink();
    agent::ResetFeaturesForTesting();
  }
  void TearDown() override {
    core::DefaultLogger().SetSink(oldSink_);
    agent::ResetFeaturesForTesting();
    agent::SetProcessingRequests(true);
  }

  // A holder loading cfgs in turn (the last one again when they run out); a
  // null entry fails with "bad option".
  void UseConfigs(std::vector<ConfigPtr> cfgs) {
    cfgs_ = std::move(cfgs);
    loads_ = 0;
    holder_ = std::make_unique<ConfigHolder>([this](const agent::RawConfig* base, bool) -> core::Result<ConfigPtr> {
      // Notes which base each load was given, with -1 for none, so a test can see whether a rule
      // set's options arrived.
      bases_.push_back(base ? base->RPCWorkers : -1);
      loads_++;
      // loads_ has already been raised, so with two entries loads 1, 2 and 3 use index 0, 1 and 1.
      // The list must have at least one entry.
      ConfigPtr c = cfgs_[std::min(loads_, cfgs_.size()) - 1];
      if (!c) return core::Err("bad option");
      return c;
    });
    ASSERT_TRUE(holder_->Load().has_value());
    // Comes after the first load because that load sets the output of the process log.
    core::DefaultLogger().SetSink(log_);
  }
  // Call UseConfigs first: the engine choice keeps a bare pointer to the holder, and a later
  // UseConfigs replaces that holder.
  EngineChoice Make() {
    EngineDeps d;
    d.config = holder_.get();
    d.holder = engine_;
    d.metrics = std::make_shared<scriptengine::Metrics>(scriptengine::Metrics::New());
    d.scoreboard = board_;
    d.meta = std::make_shared<agentlib::Meta>(agentlib::MetaInit{});
    d.version = agent::NewVersion("1.7.0", "1", "x");
    // Tasks are stored and not run, which lets a test choose when a reload happens and with which
    // stop signal.
    d.spawn = [this](std::function<void(const core::StopSignal&)> fn) { spawned_.push_back(std::move(fn)); };
    d.gate = &gate_;
    d.hostFacts.cloud.enabled = false;
    return EngineChoice(std::move(d));
  }
  // The log records queued on the batch, as its JSON debug text.
  std::string BatchText() { return board_->GetEvents(agent::MetaCore{}, nullptr, 1).Debug; }
  bool Logged(const std::string& line) const {
    for (const auto& m : log_->Messages())
      if (m == line) return true;
    return false;
  }

  std::shared_ptr<core::MemoryLogSink> log_ = std::make_shared<core::MemoryLogSink>();
  std::shared_ptr<core::LogSink> oldSink_;
  std::vector<ConfigPtr> cfgs_;
  size_t loads_ = 0;
  std::vector<int64_t> bases_;
  std::unique_ptr<ConfigHolder> holder_;
  std::shared_ptr<agentlib::WAFSwappable> engine_ = std::make_shared<agentlib::WAFSwappable>();
  std::shared_ptr<agent::Scoreboard> board_ = std::make_shared<agent::Scoreboard>(100);
  std::vector<std::function<void(const core::StopSignal&)>> spawned_;
  core::StopSignal gate_;
};

// Sends one GET request through the engine's first stage and returns the signals it raised as
// "type|detector". Status 200 is expected, so the rules may mark the request but not block it.
std::vector<std::string> SignalTypes(agent::WAFEngine& e, const std::string& uri) {
  agent::RPCMsgIn in;
  in.Method = "GET";
  in.URI = uri;
  in.RemoteAddr = "192.0.2.1";
  auto req = agent::NewWAFMsgIn(std::move(in), "h", "X-Forwarded-For", agent::IPNetworks{});
  EXPECT_TRUE(e.PreRequest(*req).has_value());
  EXPECT_EQ(req->WAFResponse, 200);
  std::vector<std::string> out;
  for (const auto& s : *req->Signals) out.push_back(s.Type + "|" + s.Detector);
  return out;
}

TEST_F(EngineChoiceTest, StandaloneUsesTheBuiltInRules) {
  struct Case {
    int64_t standalone;
    std::vector<std::string> signals;
  };
  // Standalone 3 comes with a built-in rule that marks the path "/a/../windows/x", while
  // standalone 7 has none that does. The holder and the engine choice are built anew for each row.
  for (const Case& c : std::vector<Case>{{3, {"TRAVERSAL|DIR1"}}, {7, {}}}) {
    UseConfigs({MakeConfig([&](agent::RawConfig& r) { r.DebugStandalone = c.standalone; })});
    EngineChoice ec = Make();
    log_->Clear();
    ec.InitWAF();
    // The swappable engine is just a shell, so the type is checked on the engine inside it.
    EXPECT_NE(dynamic_cast<agentlib::WAFStatic*>(engine_->GetEngine().get()), nullptr);
    EXPECT_EQ(SignalTypes(*engine_, "/a/../windows/x"), c.signals) << c.standalone;
    EXPECT_EQ(ec.UploadSigningKey(), "");
    EXPECT_TRUE(log_->Messages().empty()) << c.standalone;
  }
}

TEST_F(EngineChoiceTest, FailedUpdatesReachTheBatchFromTheThirdInARow) {
  UseConfigs({MakeConfig()});
  auto fake = std::make_shared<ScriptedEngine>();
  const agent::NetworkUpdateResult fail{0, core::Error("boom")};
  // Three failures, one success that brought no new rules, and one more failure to show that
  // counting starts again.
  fake->updates = {fail, fail, fail, {}, fail};
  engine_->SetEngine(fake);
  EngineChoice ec = Make();
  const agent::Version v = agent::NewVersion("1.7.0", "1", "x");
  // False means that there are no new rules, after a failure as well as after a success without
  // news.
  for (int i = 0; i < 3; i++) EXPECT_FALSE(ec.UpdateWAF(v));
  EXPECT_EQ(ec.DownloadErrCount(), 3);
  // The first two failures stay in the local log. From the third in a row they are also queued on
  // the batch.
  const std::string batch = BatchText();
  EXPECT_EQ(batch.find("try 1"), std::string::npos) << batch;
  EXPECT_EQ(batch.find("try 2"), std::string::npos) << batch;
  EXPECT_NE(batch.find("Config update failed try 3: boom"), std::string::npos) << batch;
  EXPECT_TRUE(Logged("Config update failed try 1: boom"));
  EXPECT_TRUE(Logged("Config update failed try 2: boom"));

  EXPECT_FALSE(ec.UpdateWAF(v));  // a success without new rules
  EXPECT_EQ(ec.DownloadErrCount(), 0);
  EXPECT_FALSE(ec.UpdateWAF(v));
  EXPECT_TRUE(Logged("Config update failed try 1: boom"));
  EXPECT_EQ(ec.DownloadErrCount(), 1);
  // No update brought new rules, so no reload was asked for.
  EXPECT_TRUE(spawned_.empty());
}

// A stop that comes while an update downloads: whatever the update gets is
// dropped unreported, and no later update or reload runs at all.
TEST_F(EngineChoiceTest, AbandonedUpdatesEndWithoutAWord) {
  const agent::NetworkUpdateResult fail{0,
                                        core::Error(core::ErrorCode::kCanceled, "unable to update rules: abandoned")};
  const agent::NetworkUpdateResult loaded{1, std::nullopt};
  // The stopped update ends once with a cancel error and once with a loaded rule set. Both have to
  // be dropped in the same way.
  for (const auto& got : {fail, loaded}) {
    UseConfigs({MakeConfig([](agent::RawConfig& r) { r.DebugLogConfigUpdates = 2; })});
    auto fake = std::make_shared<ScriptedEngine>();
    fake->updates = {got, got};
    engine_->SetEngine(fake);
    EngineChoice ec = Make();
    // Runs inside NetworkUpdate, so the stop arrives after the update has begun and before its
    // result is looked at.
    fake->during = [&ec] { ec.Abandon(); };
    log_->Clear();
    const agent::Version v = agent::NewVersion("1.7.0", "1", "x");
    EXPECT_FALSE(ec.UpdateWAF(v));
    // A cancelled download does not count as a failure.
    EXPECT_EQ(ec.DownloadErrCount(), 0);
    EXPECT_FALSE(ec.UpdateWAF(v));
    // The second UpdateWAF returns before it reaches the engine, although a second answer was
    // ready.
    EXPECT_EQ(fake->calls, 1u);
    // Only the line of the update that the stop overtook.
    EXPECT_EQ(log_->Messages(),
              (std::vector<std::string>{
                  "Checking for new agent config: primary=file:///rules failover=https://failover.invalid",
              }));
    EXPECT_TRUE(spawned_.empty());
    EXPECT_EQ(BatchText().find("config updated"), std::string::npos);
  }
}

TEST_F(EngineChoiceTest, ErrorsFromTheTwentySecondTry) {
  UseConfigs({MakeConfig()});
  auto fake = std::make_shared<ScriptedEngine>();
  fake->updates.assign(22, agent::NetworkUpdateResult{0, core::Error("down")});
  engine_->SetEngine(fake);
  EngineChoice ec = Make();
  const agent::Version v = agent::NewVersion("1.7.0", "1", "x");
  for (int i = 0; i < 21; i++) ec.UpdateWAF(v);
  std::string batch = BatchText();
  EXPECT_NE(batch.find("try 21: down"), std::string::npos);
  // Up to the 21st failure in a row no record on the batch contains "Error".
  EXPECT_EQ(batch.find("\"Error\""), std::string::npos);
  ec.UpdateWAF(v);
  batch = BatchText();
  EXPECT_NE(batch.find("try 22: down"), std::string::npos) << batch;
}

TEST_F(EngineChoiceTest, NewRulesHandTheirOptionsToAReloadBehindTheGate) {
  UseConfigs({MakeConfig()});
  auto fake = std::make_shared<ScriptedEngine>();
  // The options a rule set has for the agent are read from the "AgentConfig" map inside the
  // engine's configuration.
  auto agentConfig = agent::MapAnyNewSubMap(fake->config, "AgentConfig");
  ASSERT_TRUE(agentConfig.has_value());
  ASSERT_TRUE(agent::MapAnySet(*agentConfig, "rpc-workers", tmpl::Value::Int(5)).has_value());
  fake->updates = {{1, std::nullopt}, {1, std::nullopt}};
  engine_->SetEngine(fake);
  EngineChoice ec = Make();
  const agent::Version v = agent::NewVersion("1.7.0", "1", "x");

  EXPECT_TRUE(ec.UpdateWAF(v));
  EXPECT_TRUE(Logged("1 config updated"));
  EXPECT_EQ(board_->Engine(), engine_);
  // UpdateWAF does not reload by itself. It leaves one task behind, which first waits for the
  // gate.
  ASSERT_EQ(spawned_.size(), 1u);

  // The process ends before start-up opened the gate: no reload.
  core::StopSignal closing;
  closing.Close();
  // The gate is still shut and the stop signal is already closed, so the task gives up and the
  // number of loads stays at 1.
  spawned_[0](closing);
  EXPECT_EQ(loads_, 1u);

  // Once the gate is open the reload loads with the rule set's options.
  gate_.Close();
  core::StopSignal running;
  spawned_[0](running);
  EXPECT_EQ(loads_, 2u);
  // The first load had no base, and the reload was given the 5 that the rule set has for
  // rpc-workers.
  EXPECT_EQ(bases_, (std::vector<int64_t>{-1, 5}));
}

TEST_F(EngineChoiceTest, FailedReloadAfterNewRulesKeepsTheConfiguration) {
  // The null entry makes the second load, the one after the new rules, fail with "bad option".
  UseConfigs({MakeConfig(), nullptr});
  const ConfigPtr first = holder_->Current();
  auto fake = std::make_shared<ScriptedEngine>();
  fake->updates = {{2, std::nullopt}};
  engine_->SetEngine(fake);
  EngineChoice ec = Make();
  // With the gate already open the task goes straight to the reload.
  gate_.Close();
  EXPECT_TRUE(ec.UpdateWAF(agent::NewVersion("1.7.0", "1", "x")));
  EXPECT_TRUE(Logged("2 config updated"));
  ASSERT_EQ(spawned_.size(), 1u);
  core::StopSignal running;
  spawned_[0](running);
  EXPECT_TRUE(Logged("ERROR Config update failed: bad option"));
  EXPECT_EQ(holder_->Current(), first);
  // Unlike a failed download, which has to happen three times, a failed reload is on the batch the
  // first time.
  EXPECT_NE(BatchText().find("ERROR Config update failed: bad option"), std::string::npos);
}

TEST(RulesAddress, Forms) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A last path part that is exactly "0" is cut off, while "10" stays. Folders become file
  // addresses, and relative ones are resolved against the given working folder: from /srv/agent,
  // "../shared/rules" gives /srv/shared/rules.
  for (const Case& c : std::vector<Case>{
           {"https://rules.example.test/0", "https://rules.example.test"},
           {"https://rules.example.test/v/0", "https://rules.example.test/v"},
           {"https://rules.example.test/10", "https://rules.example.test/10"},
           {"/var/lib/rules", "file:///var/lib/rules"},
           {"/var/lib/rules/0", "file:///var/lib/rules"},
           // Relative folders are beside the working folder.
           {"rules", "file:///srv/agent/rules"},
           {"./rules/", "file:///srv/agent/rules"},
           {"rules/0", "file:///srv/agent/rules"},
           {"../shared/rules", "file:///srv/shared/rules"},
           {"file:///var/lib/rules", "file:///var/lib/rules"},
       }) {
    auto got = RulesAddress(c.in, "/srv/agent");
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // The bracket of the IPv6 host is not closed, so the address cannot be parsed.
  EXPECT_FALSE(RulesAddress("http://[::1", "/srv/agent").has_value());
  auto unresolved = RulesAddress("rules", "");
  ASSERT_FALSE(unresolved.has_value());
  EXPECT_EQ(unresolved.error().What(), "no working folder to resolve a relative path against");
  // An absolute path does not need the working folder, so an empty one is no error here.
  EXPECT_EQ(*RulesAddress("/var/lib/rules", ""), "file:///var/lib/rules");
}

}  // namespace
}  // namespace vorsel::agentmain
