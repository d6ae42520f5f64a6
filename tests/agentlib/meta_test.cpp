#include "agentlib/meta.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "agent/state.h"
#include "agentlib/metrics_wrappers.h"

namespace vorsel::agentlib {
namespace {

using namespace std::chrono_literals;

MetaInit Init() {
  MetaInit i;
  i.ServerHostname = "web-1";
  i.AgentArgs = "vorsel-agent -accesskeyid=xxx ";
  i.AgentAddress = "unix:/var/run/vorsel.sock";
  i.AgentVersion = "4.1.0";
  i.AgentBuildID = "b1";
  return i;
}

class MetaTest : public ::testing::Test {
 protected:
  MetaTest() : clock_(core::WallTime(std::chrono::seconds(1700000000))) {}
  core::FakeClock clock_;
};

TEST_F(MetaTest, FreshSnapshot) {
  MetaInit init = Init();
  init.agentStartTimeSeconds = 1700000000 - 42;
  Meta m(init, &clock_);
  agent::MetaCore s = m.Snapshot();
  EXPECT_EQ(s.ServerHostname, "web-1");
  EXPECT_EQ(s.AgentArgs, "vorsel-agent -accesskeyid=xxx ");
  EXPECT_EQ(s.AgentAddress, "unix:/var/run/vorsel.sock");
  EXPECT_EQ(s.AgentVersion, "4.1.0");
  EXPECT_EQ(m.AgentVersion(), "4.1.0");
  EXPECT_EQ(s.AgentBuildID, "b1");
  EXPECT_EQ(s.HostVirtRole, "");
  EXPECT_EQ(s.AgentTimestampUTC, 1700000000);
  EXPECT_EQ(s.AgentUptimeSeconds, 42);
  // No module yet: zero time and no uptime; no rules yet: zero time.
  EXPECT_TRUE(s.ModuleLastInitDate.IsZero());
  EXPECT_EQ(s.ModuleUptimeSeconds, 0);
  EXPECT_TRUE(s.AgentWAFConfigDate.IsZero());
  EXPECT_EQ(s.AgentCurrentRequests, 0);
  const std::map<std::string, double> zeros{{"50th", 0},      {"95th", 0},      {"99th", 0},
                                            {"latency50", 0}, {"latency95", 0}, {"latency99", 0}};
  EXPECT_EQ(s.AgentDecisionTimes, zeros);
  EXPECT_EQ(s.AgentNumGC, 0u);
  EXPECT_GE(s.AgentNumGoroutines, 1);
#ifndef VORSEL_SANITIZED  // the sanitizers' allocator keeps the C library's figures at 0
  EXPECT_GT(s.AgentMemAlloc, 0u);
#endif
  EXPECT_EQ(s.AgentCPUPercent, 0);  // no process handle before the host facts
}

TEST_F(MetaTest, DecisionTimesAndLatenciesKeepTheirPlaces) {
  Meta m(Init(), &clock_);
  // latency first, decision time second: a swap shows in the keys.
  m.UpdatePreRequest(100, 2);
  m.UpdatePreRequest(100, 2);
  agent::MetaCore s = m.Snapshot();
  EXPECT_EQ(s.AgentCurrentRequests, 2);
  EXPECT_EQ(s.AgentDecisionTimes.at("50th"), 2);
  EXPECT_EQ(s.AgentDecisionTimes.at("95th"), 2);
  EXPECT_EQ(s.AgentDecisionTimes.at("99th"), 2);
  EXPECT_EQ(s.AgentDecisionTimes.at("latency50"), 100);
  EXPECT_EQ(s.AgentDecisionTimes.at("latency95"), 100);
  EXPECT_EQ(s.AgentDecisionTimes.at("latency99"), 100);
  EXPECT_EQ(s.AgentDecisionTimes.size(), 6u);

  // The next snapshot starts again from nothing.
  agent::MetaCore next = m.Snapshot();
  EXPECT_EQ(next.AgentCurrentRequests, 0);
  for (const auto& [k, v] : next.AgentDecisionTimes) EXPECT_EQ(v, 0) << k;

  // A negative figure is reported as 0.
  m.UpdatePreRequest(-5, -1);
  agent::MetaCore neg = m.Snapshot();
  EXPECT_EQ(neg.AgentDecisionTimes.at("50th"), 0);
  EXPECT_EQ(neg.AgentDecisionTimes.at("latency99"), 0);
}

TEST_F(MetaTest, ModuleInit) {
  Meta m(Init(), &clock_);
  m.ModuleInit("nginx-mod", "1.0", "nginx/1.25");
  const msgp::Time first = m.Snapshot().ModuleLastInitDate;
  EXPECT_EQ(first.Sec, 1700000000);

  // The same version again: nothing changes, the first date stays.
  clock_.Advance(core::Duration(90s));
  m.ModuleInit("other", "1.0", "other/2");
  agent::MetaCore s = m.Snapshot();
  EXPECT_EQ(s.ModuleType, "nginx-mod");
  EXPECT_EQ(s.ModuleServer, "nginx/1.25");
  EXPECT_EQ(s.ModuleLastInitDate, first);
  EXPECT_EQ(s.ModuleUptimeSeconds, 90);

  // A new version: all four change.
  m.ModuleInit("apache-mod", "2.0", "Apache/2.4");
  s = m.Snapshot();
  EXPECT_EQ(s.ModuleType, "apache-mod");
  EXPECT_EQ(s.ModuleVersion, "2.0");
  EXPECT_EQ(s.ModuleServer, "Apache/2.4");
  EXPECT_EQ(s.ModuleLastInitDate.Sec, 1700000090);
  EXPECT_EQ(s.ModuleUptimeSeconds, 0);

  // While the stored version is empty, every call stores.
  Meta e(Init(), &clock_);
  e.ModuleInit("a", "", "s1");
  clock_.Advance(core::Duration(5s));
  e.ModuleInit("b", "", "s2");
  s = e.Snapshot();
  EXPECT_EQ(s.ModuleType, "b");
  EXPECT_EQ(s.ModuleLastInitDate.Sec, 1700000095);
}

// A thread that found a version in force skips the lock while it stays so;
// it still sees every change, its own and another thread's, and a new Meta
// starts with no version whatever the thread found in another.
TEST_F(MetaTest, ModuleInitRepeatedOnAThreadSeesEveryChange) {
  Meta m(Init(), &clock_);
  m.ModuleInit("mod-a", "1.0", "srv/1");
  m.ModuleInit("mod-a", "1.0", "srv/1");  // found in force: noted
  m.ModuleInit("mod-b", "2.0", "srv/2");
  EXPECT_EQ(m.Snapshot().ModuleVersion, "2.0");
  m.ModuleInit("mod-a", "1.0", "srv/1");  // back to what this thread noted
  EXPECT_EQ(m.Snapshot().ModuleVersion, "1.0");
  EXPECT_EQ(m.Snapshot().ModuleType, "mod-a");
  m.ModuleInit("mod-a", "1.0", "srv/1");
  std::thread([&] { m.ModuleInit("mod-c", "3.0", "srv/3"); }).join();
  m.ModuleInit("mod-a", "1.0", "srv/1");  // changed by another thread meanwhile
  EXPECT_EQ(m.Snapshot().ModuleVersion, "1.0");
  EXPECT_EQ(m.Snapshot().ModuleServer, "srv/1");

  Meta fresh(Init(), &clock_);
  fresh.ModuleInit("mod-a", "1.0", "srv/1");
  EXPECT_EQ(fresh.Snapshot().ModuleVersion, "1.0");
  EXPECT_EQ(fresh.Snapshot().ModuleType, "mod-a");
}

TEST_F(MetaTest, RulesFailuresEnabledAndCounters) {
  Meta m(Init(), &clock_);
  m.UpdateRules(2);
  clock_.Advance(core::Duration(10s));
  m.UpdateRules(1);
  agent::MetaCore s = m.Snapshot();
  EXPECT_EQ(s.AgentWAFConfigCounter, 3);
  EXPECT_EQ(s.AgentWAFConfigDate.Sec, 1700000010);

  m.IncUploadMetadataFailures();
  m.IncUploadMetadataFailures();
  EXPECT_EQ(m.Snapshot().UploadMetadataFailures, 2);
  m.ResetUploadMetadataFailures();
  EXPECT_EQ(m.Snapshot().UploadMetadataFailures, 0);

  agent::SetProcessingRequests(false);
  EXPECT_EQ(m.Snapshot().AgentEnabled, 0);
  agent::SetProcessingRequests(true);
  EXPECT_EQ(m.Snapshot().AgentEnabled, 1);

  const int64_t pre = RequestsPre(), upd = RequestsUpdate(), post = RequestsPost();
  EXPECT_EQ(RequestsPreInc(), pre + 1);
  RequestsUpdateInc();
  RequestsPostInc();
  RequestsPostInc();
  ConnMetrics& cm = ConnMetricsGlobal();
  const int64_t total = cm.Total(), dropped = cm.Dropped(), rb = cm.ReadBytes(), wb = cm.WriteBytes();
  cm.TotalInc();
  cm.DroppedInc();
  cm.ReadBytesInc(7);
  cm.WriteBytesInc(9);
  s = m.Snapshot();
  EXPECT_EQ(s.AgentTotalRequests, pre + 1);
  EXPECT_EQ(s.RequestsUpdate, upd + 1);
  EXPECT_EQ(s.RequestsPost, post + 2);
  EXPECT_EQ(s.ConnectionsTotal, total + 1);
  EXPECT_EQ(s.ConnectionsDropped, dropped + 1);
  EXPECT_EQ(s.ConnReadBytes, rb + 7);
  EXPECT_EQ(s.ConnWriteBytes, wb + 9);
  EXPECT_EQ(m.Snapshot().ConnectionsTotal, total + 1);  // read, never reset
}

TEST_F(MetaTest, InitMetaGathersHostFacts) {
  Meta m(Init(), &clock_);
  HostFactsSettings hs;
  hs.maxProcs = 3;
  hs.cloud.enabled = false;
  m.InitMeta(hs);
  agent::MetaCore s = m.Snapshot();  // the first three tasks are done
  EXPECT_EQ(s.AgentPID, static_cast<int32_t>(getpid()));
  EXPECT_EQ(s.AgentMaxProcs, 3);
  EXPECT_EQ(s.ServerArch, "amd64");
  EXPECT_GE(s.ServerNumCPU, 1);
  EXPECT_EQ(s.HostOS, "linux");
  EXPECT_EQ(s.ServerOS, s.HostOS + "/" + s.HostPlatform + "/" + s.HostPlatformFamily + "/" + s.HostPlatformVersion);
  EXPECT_FALSE(s.AgentTimezone.empty());
  m.WaitCloudFacts();
  EXPECT_EQ(m.Snapshot().HostInstanceType, "");  // probing off
}

// Decisions from many threads while snapshots are taken: every one is
// counted in exactly one snapshot.
using MetaConcurrency = MetaTest;

TEST_F(MetaConcurrency, UpdatesAndSnapshots) {
  Meta m(Init(), &clock_);
  constexpr int kThreads = 8, kEach = 5000;
  std::atomic<bool> done{false};
  int64_t seen = 0;
  std::thread snapper([&] {
    while (!done.load()) seen += m.Snapshot().AgentCurrentRequests;
  });
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) m.UpdatePreRequest(t, i % 50);
      });
    }
  }
  done = true;
  snapper.join();
  seen += m.Snapshot().AgentCurrentRequests;
  EXPECT_EQ(seen, int64_t{kThreads} * kEach);
}

}  // namespace
}  // namespace vorsel::agentlib
