#include "service/restart_monitor.h"

#include <gtest/gtest.h>

#include "service/generic.h"
#include "test_util.h"

namespace vorsel::service {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::Eventually;
using testing::Journal;
using testing::ScriptedService;

struct MonitorFixture : ::testing::Test {
  CapturedLog log;
  core::FakeClock clock;
  Journal j;
  Manager m{clock};
  std::shared_ptr<ScriptedService> svc = std::make_shared<ScriptedService>("svc", &j);
  std::shared_ptr<RestartMonitor> mon = NewRestartMonitor();

  void Update(State s) { mon->UpdateState(m, svc, s, clock.Now()); }
};

TEST_F(MonitorFixture, FirstFailureRestartsAtOnce) {
  Update(State::Starting);
  Update(State::Up);
  Update(State::Down);
  EXPECT_TRUE(j.WaitCount("start:svc", 1));
  EXPECT_TRUE(log.Has("ServiceMonitor: service svc went down, restarting."));
  EXPECT_EQ(mon->Delay(), core::Duration(250ms));
}

TEST_F(MonitorFixture, BackOffDoublesUpToFifteenSeconds) {
  Update(State::Up);
  Update(State::Down);
  const std::vector<std::string> delays = {"250ms", "500ms", "1s", "2s", "4s", "8s", "15s", "15s"};
  for (const auto& d : delays) {
    Update(State::Starting);
    Update(State::Up);
    Update(State::Down);
    EXPECT_TRUE(log.Has("ServiceMonitor: service svc went down, restarting in " + d + "."));
  }
  EXPECT_EQ(mon->Delay(), core::Duration(15s));
  std::vector<std::string> want = {"ServiceMonitor: service svc went down, restarting."};
  for (const auto& d : delays) want.push_back("ServiceMonitor: service svc went down, restarting in " + d + ".");
  EXPECT_EQ(log.Messages(), want);
}

TEST_F(MonitorFixture, DelayedStartWaitsForTheDelay) {
  Update(State::Up);
  Update(State::Down);
  ASSERT_TRUE(j.WaitCount("start:svc", 1));
  Update(State::Up);    // a stability check sleeps 500ms
  Update(State::Down);  // the start sleeps 250ms
  clock.BlockUntilSleepers(2);
  EXPECT_EQ(clock.SleepsLeft(), (std::vector<core::Duration>{core::Duration(250ms), core::Duration(500ms)}));
  clock.Advance(249ms);
  EXPECT_EQ(clock.SleepsLeft().front(), core::Duration(1ms));
  EXPECT_EQ(j.Count("start:svc"), 1u);
  clock.Advance(1ms);
  EXPECT_TRUE(j.WaitCount("start:svc", 2));
}

TEST_F(MonitorFixture, StableServiceForgetsTheDelay) {
  Update(State::Up);
  Update(State::Down);
  ASSERT_TRUE(j.WaitCount("start:svc", 1));
  Update(State::Starting);
  Update(State::Up);  // stable after twice 250ms
  clock.BlockUntilSleepers(1);
  clock.Advance(500ms);
  ASSERT_TRUE(Eventually([&] { return mon->Delay() == core::Duration(0); }));
  EXPECT_TRUE(log.Has("ServiceMonitor: service svc is stable after 500ms"));
  log.Clear();
  Update(State::Down);
  EXPECT_TRUE(j.WaitCount("start:svc", 2));
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"ServiceMonitor: service svc went down, restarting."});
}

TEST_F(MonitorFixture, UpdateDuringStabilityCheckKeepsTheDelay) {
  Update(State::Up);
  Update(State::Down);
  ASSERT_TRUE(j.WaitCount("start:svc", 1));
  Update(State::Up);
  clock.BlockUntilSleepers(1);
  Update(State::Stopping);  // any update cancels the check's effect
  clock.Advance(500ms);
  Eventually([&] { return clock.Sleepers() == 0; });
  EXPECT_EQ(mon->Delay(), core::Duration(250ms));
  EXPECT_FALSE(log.HasPrefix("ServiceMonitor: service svc is stable"));
}

TEST_F(MonitorFixture, OrdinaryStopRestartsNothing) {
  for (State s : {State::Starting, State::Up, State::Stopping, State::Down, State::Terminated}) Update(s);
  // A restart is decided (and logged) while the monitor is told; none was.
  EXPECT_TRUE(log.Messages().empty());
  EXPECT_EQ(clock.Sleepers(), 0u);
  EXPECT_EQ(j.Count("start:svc"), 0u);
  EXPECT_EQ(mon->Delay(), core::Duration(0));
}

// A start that the monitor scheduled is dropped once the manager stopped.
TEST_F(MonitorFixture, ScheduledStartDroppedAfterManagerStop) {
  {
    Manager local{clock};
    auto update = [&](State st) { mon->UpdateState(local, svc, st, clock.Now()); };
    update(State::Up);
    update(State::Down);
    ASSERT_TRUE(j.WaitCount("start:svc", 1));
    update(State::Up);
    update(State::Down);  // start pending in 250ms
    clock.BlockUntilSleepers(2);
    local.Stop();
    clock.Advance(1s);
  }  // the manager joins its tasks as it goes
  EXPECT_EQ(j.Count("start:svc"), 1u);
}

// A service that went down on its own just before a manager Stop may tell its monitor only once the Stop returned:
// the start scheduled then is dropped too, until the manager is started again.
TEST_F(MonitorFixture, FallHeardAfterTheStopStartsNothing) {
  {
    Manager local{clock};
    local.Start();
    mon->UpdateState(local, svc, State::Up, clock.Now());
    local.Stop();
    EXPECT_TRUE(local.StopGeneration()->IsClosed());
    mon->UpdateState(local, svc, State::Down, clock.Now());
    EXPECT_TRUE(log.Has("ServiceMonitor: service svc went down, restarting."));
    local.Start();
    EXPECT_FALSE(local.StopGeneration()->IsClosed());
  }  // the manager joins its tasks as it goes
  EXPECT_EQ(j.Count("start:svc"), 0u);
}

// A generic service whose body returns at once, with a monitor attached:
// started again at once, then after 250ms, then after 500ms.
TEST_F(MonitorFixture, FailingGenericServiceBacksOff) {
  std::atomic<int> runs{0};
  auto g = NewGenericService("g", {GenericExec([&](Manager&, GenericService&, StopChan) {
                               runs++;
                               return core::Ok();
                             })});
  ASSERT_TRUE(g.has_value());
  auto gs = *g;
  gs->Monitor(NewRestartMonitor());
  ASSERT_TRUE(m.AddService(gs).has_value());
  ASSERT_TRUE(gs->Start(m).has_value());
  // run 1, immediate restart, run 2, then the restart waits 250ms
  ASSERT_TRUE(Eventually([&] { return runs.load() == 2 && clock.Sleepers() == 2; }));
  clock.Advance(250ms);
  ASSERT_TRUE(Eventually([&] { return runs.load() == 3; }));
  // now 500ms: the stability checks of the last two runs (500ms, 1s) and the
  // start (500ms) sleep
  ASSERT_TRUE(Eventually([&] { return clock.Sleepers() == 3 && gs->Status()->State() == State::Down; }));
  clock.Advance(499ms);
  auto left = clock.SleepsLeft();
  EXPECT_NE(std::find(left.begin(), left.end(), core::Duration(1ms)), left.end());  // the start's
  EXPECT_EQ(runs.load(), 3);
  clock.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return runs.load() == 4; }));
  EXPECT_TRUE(log.Has("ServiceMonitor: service g went down, restarting."));
  EXPECT_TRUE(log.Has("ServiceMonitor: service g went down, restarting in 250ms."));
  EXPECT_TRUE(log.Has("ServiceMonitor: service g went down, restarting in 500ms."));
  m.Stop();
  m.Wait();
}

}  // namespace
}  // namespace vorsel::service
