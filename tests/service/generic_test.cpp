/*
 * Drives generic and periodic services through starting, stopping, restarting, disabling and
 * terminating, and checks their states, restart counts, monitor reports and log lines. The
 * fixtures share a manager built on a fake clock, so a periodic body runs only when that clock is
 * advanced: a test waits until the service's thread is asleep, then advances. The bodies run on
 * real threads, so their effects are awaited through latches, a condition variable or polling
 * before they are asserted. A service must be stopped, or end by itself, before the manager's Wait
 * can return.
 */
#include "service/generic.h"

#include <gtest/gtest.h>

#include <latch>

#include "service/restart_monitor.h"
#include "test_util.h"

namespace vorsel::service {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::Eventually;
using testing::Journal;
using testing::RecordingMonitor;

struct GenericFixture : ::testing::Test {
  CapturedLog log;
  core::FakeClock clock;
  Journal j;
  // Being declared last, the manager is destroyed first, before the clock it is built with and
  // before the journal and log.
  Manager m{clock};
};

TEST_F(GenericFixture, BodyRunsUntilStopped) {
  auto g = *NewGenericService("g", {GenericExec([](Manager&, GenericService&, StopChan stop) {
                                stop.Wait();
                                return core::Ok();
                              })});
  g->Monitor(std::make_shared<RecordingMonitor>(&j));
  // A service that has never been started is Unknown, not Down.
  EXPECT_EQ(g->Status()->State(), State::Unknown);
  ASSERT_TRUE(g->Start(m).has_value());
  // Start returns before the body's thread is necessarily running, so Up has to be polled for.
  // Stop needs no polling below: Down is already recorded when it returns.
  ASSERT_TRUE(Eventually([&] { return g->Status()->State() == State::Up; }));
  EXPECT_EQ(g->Start(m).error().What(), "already running");
  ASSERT_TRUE(g->Stop(m).has_value());
  EXPECT_EQ(g->Status()->State(), State::Down);
  EXPECT_EQ(g->Stop(m).error().What(), "not running");
  m.Wait();
  EXPECT_EQ(j.Entries(), (std::vector<std::string>{"g:Starting", "g:Up", "g:Stopping", "g:Down"}));
  // The count covers starts, not just repeated ones: a single Start gives 1.
  EXPECT_EQ(g->Status()->Restarts(), 1);
}

TEST_F(GenericFixture, BodyErrorAndFaultAreLogged) {
  auto failing = *NewGenericService(
      "f", {GenericExec([](Manager&, GenericService&, StopChan) { return core::Status(core::Err("broken")); })});
  // The explicit return type is needed because a lambda that only throws would be deduced to
  // return void, not a status.
  auto faulty = *NewGenericService(
      "p",
      {GenericExec([](Manager&, GenericService&, StopChan) -> core::Status { throw std::runtime_error("kaboom"); })});
  ASSERT_TRUE(failing->Start(m).has_value());
  ASSERT_TRUE(faulty->Start(m).has_value());
  // Neither service is stopped here: both bodies end by themselves, and Wait returns once their
  // threads have finished, so the states and the log can be read without polling.
  m.Wait();
  EXPECT_EQ(failing->Status()->State(), State::Down);
  EXPECT_EQ(faulty->Status()->State(), State::Down);
  EXPECT_TRUE(log.Has("ERROR f service: broken"));
  // Only the prefix is compared, so whatever follows the exception's message in the log line is
  // left open.
  EXPECT_TRUE(log.HasPrefix("Service p panic - kaboom: "));
}

TEST_F(GenericFixture, StateErrors) {
  auto g = *NewGenericService("g");
  g->Enable(m, false);
  // Being disabled takes precedence over the running state: Stop also answers "disabled" here, not
  // "not running".
  EXPECT_EQ(g->Start(m).error().What(), "disabled");
  EXPECT_EQ(g->Stop(m).error().What(), "disabled");
  EXPECT_EQ(g->Restart(m).error().What(), "disabled");
  EXPECT_EQ(g->Status()->String(clock), "");
  // Enabling a disabled service returns false, while the periodic test further down gets true when
  // it disables a running one.
  EXPECT_FALSE(g->Enable(m, true));
  EXPECT_TRUE(g->Terminate(m).has_value());
  // Terminate is final for Start, even though the service was enabled again just before.
  EXPECT_EQ(g->Start(m).error().What(), "terminated");
  // An option is a callable that receives the new service. When one returns an error, construction
  // fails and hands back that same error.
  EXPECT_EQ(
      NewGenericService("x", {[](GenericService&) { return core::Status(core::Err("bad option")); }}).error().What(),
      "bad option");
}

TEST_F(GenericFixture, RestartStopsAndStartsUnlessNotRestartable) {
  // Atomic because the body increments it on the service's thread while the test polls it.
  std::atomic<int> runs{0};
  auto g = *NewGenericService("g", {GenericExec([&](Manager&, GenericService&, StopChan stop) {
                                runs++;
                                stop.Wait();
                                return core::Ok();
                              })});
  ASSERT_TRUE(g->Start(m).has_value());
  ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
  ASSERT_TRUE(g->Restart(m).has_value());
  ASSERT_TRUE(Eventually([&] { return runs.load() == 2; }));
  EXPECT_EQ(g->Status()->Restarts(), 2);
  // With this flag off, Restart still reports success but leaves the running body alone, so the
  // count stays at 2 and the state stays Up.
  g->Restartable = false;
  ASSERT_TRUE(g->Restart(m).has_value());
  // A start records Starting before it returns: none happened.
  EXPECT_EQ(g->Status()->Restarts(), 2);
  EXPECT_EQ(g->Status()->State(), State::Up);
  ASSERT_TRUE(g->Stop(m).has_value());
  m.Wait();
}

// --- periodic ---

struct PeriodicFixture : GenericFixture {
  // Guards runs, which the service's thread changes and the test thread reads. These members are
  // destroyed before the base fixture's manager, so a body that calls Ran must have ended before
  // the test returns.
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  // Called from a periodic body to record one run and wake a test blocked in WaitRuns.
  void Ran() {
    std::lock_guard lock(mu);
    runs++;
    cv.notify_all();
  }
  int Runs() {
    std::lock_guard lock(mu);
    return runs;
  }
  // Returns true once at least n runs are recorded, also when they happened before the call, since
  // the predicate is checked first. The 10s limit is real time, not fake clock time, and running
  // into it returns false.
  bool WaitRuns(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return runs >= n; });
  }
};

TEST_F(PeriodicFixture, FirstRunOneIntervalAfterStart) {
  auto p = *NewPeriodicService("p", {PeriodicInterval(10s), PeriodicExec([&](Manager&, PeriodicService&) {
                                       Ran();
                                       return core::Ok();
                                     })});
  ASSERT_TRUE(p->Start(m).has_value());
  // The service's thread must have gone to sleep before its remaining time can be inspected;
  // without this wait the list could still be empty.
  clock.BlockUntilSleepers(1);
  EXPECT_EQ(clock.SleepsLeft(), std::vector<core::Duration>{core::Duration(10s)});
  // One millisecond short of the interval: 10s - 9.999s leaves 1ms, and no run may have happened
  // yet.
  clock.Advance(9999ms);
  EXPECT_EQ(clock.SleepsLeft(), std::vector<core::Duration>{core::Duration(1ms)});
  EXPECT_EQ(Runs(), 0);
  clock.Advance(1ms);
  ASSERT_TRUE(WaitRuns(1));
  // The thread must be asleep again before the next advance, so that the 10s step takes it to the
  // tick at 20s.
  clock.BlockUntilSleepers(1);
  clock.Advance(10s);
  ASSERT_TRUE(WaitRuns(2));
  ASSERT_TRUE(p->Stop(m).has_value());  // a stop while waiting ends it at once
  EXPECT_EQ(p->Status()->State(), State::Down);
  m.Wait();
}

TEST_F(PeriodicFixture, InitSetsRawAndInterval) {
  auto p = *NewPeriodicService(
      "p", {PeriodicInterval(10s), PeriodicInit([&](Manager&, PeriodicService& s) -> core::Result<InitResult> {
              // Init runs before the first sleep, so this value replaces the 10s given as an
              // option; the sleep of 30s checked below proves it.
              s.Interval = 30s;
              return std::any(std::string("client"));
            }),
            PeriodicExec([&](Manager&, PeriodicService& s) {
              // The value returned by Init is stored in Raw before the first run, so the body can
              // rely on it.
              EXPECT_EQ(std::any_cast<std::string>(s.Raw), "client");
              Ran();
              return core::Ok();
            })});
  ASSERT_TRUE(p->Start(m).has_value());
  clock.BlockUntilSleepers(1);
  EXPECT_EQ(clock.SleepsLeft(), std::vector<core::Duration>{core::Duration(30s)});
  EXPECT_EQ(Runs(), 0);
  clock.Advance(30s);
  ASSERT_TRUE(WaitRuns(1));
  ASSERT_TRUE(p->Stop(m).has_value());
  // Raw is still there after the stop; ending the run does not clear it.
  EXPECT_EQ(std::any_cast<std::string>(p->Raw), "client");
}

// A run that overruns by several intervals is followed by one catch-up run
// at once; the other missed ticks are dropped and the grid goes on.
TEST_F(PeriodicFixture, SlowRunGetsOneCatchUpNoBurst) {
  auto p = *NewPeriodicService("p", {PeriodicInterval(10s), PeriodicExec([&](Manager&, PeriodicService&) {
                                       // Runs is still 0 only in the first run, because Ran is
                                       // called afterwards. The service's own thread moves the
                                       // clock from 10s to 45s, passing the ticks at 20s, 30s and
                                       // 40s while the body is busy.
                                       if (Runs() == 0) clock.Advance(35s);  // the first run takes 35s
                                       Ran();
                                       return core::Ok();
                                     })});
  ASSERT_TRUE(p->Start(m).has_value());
  clock.BlockUntilSleepers(1);
  clock.Advance(10s);  // first tick at 10s; the run ends at 45s
  // The second run is the catch-up at 45s. It comes without a further advance by the test.
  ASSERT_TRUE(WaitRuns(2));
  clock.BlockUntilSleepers(1);  // asleep until the grid point at 50s
  EXPECT_EQ(Runs(), 2);
  // The next tick stays on the original grid of 10s steps: 50s - 45s leaves 5s, not a full
  // interval counted from the catch-up run.
  EXPECT_EQ(clock.SleepsLeft(), std::vector<core::Duration>{core::Duration(5s)});
  clock.Advance(5s);
  ASSERT_TRUE(WaitRuns(3));
  ASSERT_TRUE(p->Stop(m).has_value());
  EXPECT_EQ(Runs(), 3);
}

TEST_F(PeriodicFixture, ExecErrorKeepsLoopInitErrorEndsRun) {
  auto p = *NewPeriodicService("p", {PeriodicInterval(1s), PeriodicExec([&](Manager&, PeriodicService&) {
                                       Ran();
                                       return core::Status(core::Err("boom"));
                                     })});
  ASSERT_TRUE(p->Start(m).has_value());
  for (int i = 1; i <= 2; i++) {
    // Each round waits for the thread to sleep again, which also shows that the error of the
    // previous run did not end the loop.
    clock.BlockUntilSleepers(1);
    clock.Advance(1s);
    ASSERT_TRUE(WaitRuns(i));
  }
  EXPECT_TRUE(p->Running());
  ASSERT_TRUE(p->Stop(m).has_value());
  EXPECT_TRUE(log.Has("ERROR p periodic service: boom"));

  std::atomic<bool> execRan{false};
  auto q = *NewPeriodicService("q", {PeriodicInit([](Manager&, PeriodicService&) -> core::Result<InitResult> {
                                       return std::unexpected(core::Error("no client"));
                                     }),
                                     PeriodicExec([&](Manager&, PeriodicService&) {
                                       execRan = true;
                                       return core::Ok();
                                     })});
  // Start succeeds although Init is going to fail: Init runs on the service's thread, so its error
  // reaches only the log and the state.
  ASSERT_TRUE(q->Start(m).has_value());
  m.Wait();
  EXPECT_EQ(q->Status()->State(), State::Down);
  EXPECT_FALSE(execRan.load());
  EXPECT_TRUE(log.Has("ERROR q periodic service init: no client"));
  // The Init error is logged once, under its own heading, and is not repeated as the error of the
  // whole run.
  EXPECT_FALSE(log.HasPrefix("ERROR q service"));
}

TEST_F(PeriodicFixture, StopDuringRunWaitsForTheRun) {
  std::latch entered(1);
  std::latch release(1);
  std::atomic<bool> stopped{false};
  std::atomic<bool> stoppedDuringRun{false};
  auto p = *NewPeriodicService("p", {PeriodicInterval(1s), PeriodicExec([&](Manager&, PeriodicService&) {
                                       entered.count_down();
                                       release.wait();
                                       // Still false as long as Stop has not returned. It would be
                                       // true if Stop came back while the body was blocked on the
                                       // latch.
                                       stoppedDuringRun = stopped.load();
                                       Ran();
                                       return core::Ok();
                                     })});
  ASSERT_TRUE(p->Start(m).has_value());
  clock.BlockUntilSleepers(1);
  clock.Advance(1s);
  // The body has to be inside its run before the stop begins; otherwise the stop would merely
  // interrupt a sleep.
  entered.wait();
  // Stop blocks until the run is over, and the run is over only when this test releases it, so
  // Stop needs a thread of its own.
  std::jthread stopper([&] {
    EXPECT_TRUE(p->Stop(m).has_value());
    stopped = true;
  });
  // Releasing the body before the stop is under way could let the run finish first, and the test
  // would prove nothing.
  ASSERT_TRUE(Eventually([&] { return p->Status()->State() == State::Stopping; }));
  release.count_down();
  stopper.join();
  EXPECT_FALSE(stoppedDuringRun.load());  // the stop returned only after the run
  EXPECT_EQ(Runs(), 1);
  EXPECT_EQ(p->Status()->State(), State::Down);
}

TEST_F(PeriodicFixture, MonitorNamesThePeriodicServiceAndDisableStopsIt) {
  auto p = *NewPeriodicService(
      "p", {PeriodicInit([](Manager&, PeriodicService&) -> core::Result<InitResult> { return std::any(); })});
  auto rec = std::make_shared<RecordingMonitor>(&j);
  p->Monitor(rec);
  ASSERT_TRUE(p->Start(m).has_value());
  ASSERT_TRUE(j.WaitCount("p:Up", 2));  // once when the thread begins, once after Init
  EXPECT_TRUE(p->Enable(m, false));
  EXPECT_EQ(p->Status()->State(), State::Disabled);
  // Disabling a running service goes through an ordinary stop. The monitor is told of Stopping and
  // Down, but not of Disabled.
  EXPECT_EQ(j.Entries(), (std::vector<std::string>{"p:Starting", "p:Up", "p:Up", "p:Stopping", "p:Down"}));
  EXPECT_FALSE(p->Enable(m, true));
  auto st = p->Status();
  EXPECT_EQ(st->State(), State::Unknown);
  // Enabling starts from a fresh status: the earlier start no longer counts, and the state is
  // Unknown, not Down.
  EXPECT_EQ(st->Restarts(), 0);
  m.Wait();
}

TEST_F(PeriodicFixture, DisableWithRestartMonitorDoesNotRestart) {
  auto p = *NewPeriodicService("p", {PeriodicInterval(1s)});
  p->Monitor(NewRestartMonitor());
  ASSERT_TRUE(m.AddService(p).has_value());
  m.Start();
  ASSERT_TRUE(Eventually([&] { return p->Status()->State() == State::Up; }));
  p->Enable(m, false);
  // The monitor decides (and logs) a restart while it is told of the change.
  EXPECT_EQ(p->Status()->State(), State::Disabled);
  EXPECT_FALSE(log.HasPrefix("ServiceMonitor"));
  m.Wait();
}

}  // namespace
}  // namespace vorsel::service

namespace vorsel::service {
namespace {

// A stop that begins while Init runs: the service is not reported up again,
// so the restart monitor sees an ordinary stop.
TEST_F(PeriodicFixture, StopDuringInitIsAnOrdinaryStop) {
  // Declared before it is assigned because the Init lambda captures it by reference and reads it.
  // That works since Init runs only after Start, when the pointer is set.
  std::shared_ptr<PeriodicService> p;
  p = *NewPeriodicService("p", {PeriodicInit([&](Manager&, PeriodicService&) -> core::Result<InitResult> {
                            // Holds Init until the stop has begun, so Init always completes with
                            // the service already Stopping. The result is not checked here; the
                            // journal below shows whether the order held.
                            Eventually([&] { return p->Status()->State() == State::Stopping; });
                            return std::any();
                          })});
  auto rec = std::make_shared<RecordingMonitor>(&j);
  p->Monitor(rec);
  ASSERT_TRUE(p->Start(m).has_value());
  ASSERT_TRUE(j.WaitCount("p:Up", 1));
  ASSERT_TRUE(p->Stop(m).has_value());
  EXPECT_EQ(j.Entries(), (std::vector<std::string>{"p:Starting", "p:Up", "p:Stopping", "p:Down"}));
  m.Wait();
}

// A bad interval is an error value: refused as an option, and ending the run
// (without a fault) when Init sets one.
TEST_F(PeriodicFixture, NonPositiveIntervalIsRefused) {
  for (core::Duration d : {core::Duration(0), -core::kSecond}) {
    auto bad = NewPeriodicService("p", {PeriodicInterval(d)});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().What(), "non-positive interval for ticker");
  }
  auto p = *NewPeriodicService("p", {PeriodicInit([](Manager&, PeriodicService& s) -> core::Result<InitResult> {
                                 // Options are checked at construction, but Init can change the
                                 // interval later, so the value is checked again after Init and
                                 // ends the run with a logged error.
                                 s.Interval = core::Duration(0);
                                 return std::any();
                               })});
  ASSERT_TRUE(p->Start(m).has_value());
  m.Wait();
  EXPECT_EQ(p->Status()->State(), State::Down);
  EXPECT_TRUE(log.Has("ERROR p service: non-positive interval for ticker"));
  EXPECT_FALSE(log.HasPrefix("Service p panic"));
}

// Stops right after starts: never Up after Stopping, never a restart.
TEST_F(GenericFixture, StopRightAfterStartNeverRestarts) {
  auto g = *NewGenericService("g", {GenericExec([](Manager&, GenericService&, StopChan stop) {
                                stop.Wait();
                                return core::Ok();
                              })});
  g->Monitor(NewRestartMonitor());
  ASSERT_TRUE(m.AddService(g).has_value());
  // Many rounds give the start and stop different chances to interleave. Each Start must succeed
  // at once, which requires the preceding Stop to leave the service fully down.
  for (int i = 0; i < 100; i++) {
    ASSERT_TRUE(g->Start(m).has_value());
    ASSERT_TRUE(g->Stop(m).has_value());
  }
  m.Wait();
  EXPECT_FALSE(log.HasPrefix("ServiceMonitor"));
  EXPECT_EQ(g->Status()->State(), State::Down);
}

// Holds the service's thread inside its report of Down until released, so the
// test can let go of the service while that thread still holds it.
class GateMonitor : public Monitor {
 public:
  void UpdateState(Manager&, const std::shared_ptr<Service>&, State state, Time) override {
    // Other states pass straight through, so only the final report holds up the service's thread.
    if (state != State::Down) return;
    down.count_down();
    release.wait();
  }
  // Each gate serves a single Down report, because counting a latch below zero is undefined. The
  // test therefore makes a new gate for each service.
  std::latch down{1};
  std::latch release{1};
};

// The last reference to a service goes on the service's own thread: it must
// not join itself (that aborted the process) and must not be freed while the
// thread still runs; it is destroyed once the thread is done.
TEST(ServiceThreadLifetime, LastReferenceDroppedOnItsOwnThread) {
  core::FakeClock clock;
  Manager m{clock};
  for (bool periodic : {false, true}) {
    auto gate = std::make_shared<GateMonitor>();
    std::shared_ptr<Service> s;
    if (periodic) {
      s = *NewPeriodicService("p", {PeriodicInit([](Manager&, PeriodicService&) -> core::Result<InitResult> {
                                return core::Err("init failed");  // ends the run at once
                              })});
    } else {
      // Without a body the run ends by itself, so Down is reported without a Stop, as it is for
      // the failing Init above.
      s = *NewGenericService("g");
    }
    s->Monitor(gate);
    // Observes the service without keeping it alive, so its destruction can be detected after the
    // test has given up its own reference.
    std::weak_ptr<Service> weak = s;
    ASSERT_TRUE(s->Start(m).has_value());
    gate->down.wait();
    s.reset();  // the thread's report now holds the only references
    gate->release.count_down();
    m.Wait();
    // Polled, so the test does not require the last reference to be gone at the moment Wait
    // returns.
    EXPECT_TRUE(Eventually([&] { return weak.expired(); })) << periodic;
  }
}

}  // namespace
}  // namespace vorsel::service
