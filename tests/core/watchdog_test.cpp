#include "core/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"

namespace vorsel::core {
namespace {

using std::chrono::milliseconds;

// A guard that notes how often, and on which thread, its OnExpired ran.
class NotedGuard : public Watchdog::Guard {
 public:
  std::atomic<int> expired{0};
  std::atomic<bool> actionOver{false};  // set as OnExpired's last step
  std::thread::id thread;               // written by OnExpired, read after ran closed
  StopSignal ran;
  const StopSignal* hold = nullptr;  // when set, OnExpired waits for it
  bool fault = false;                // when set, OnExpired throws

 protected:
  void OnExpired() override {
    thread = std::this_thread::get_id();
    expired++;
    ran.Close();
    if (hold != nullptr) hold->Wait();
    actionOver = true;
    if (fault) throw std::runtime_error("action blew up");
  }
};

// Waits until the watchdog, the clock's only sleeper, has handled the
// clock's current time and sleeps towards a deadline still ahead; returns
// how long it sleeps.
Duration WatchdogAsleep(const FakeClock& clock) {
  for (;;) {
    auto left = clock.SleepsLeft();
    if (left.size() == 1 && left[0].Nanoseconds() > 0) return left[0];
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// Guards armed at several times, the clock moving in steps of 10 ms: each
// expires once the clock reaches its deadline (armed + 100 ms), never before,
// and a guard armed right after the watchdog woke is still caught in time.
TEST(WatchdogThreadTest, GuardsExpireWhenTheClockReachesTheirDeadline) {
  FakeClock clock;
  Watchdog wd(clock, 100 * kMillisecond);
  EXPECT_EQ(WatchdogAsleep(clock), 100 * kMillisecond);
  const int armAt[] = {0, 0, 30, 90, 100, 110, 150, 200};  // ms
  std::vector<std::unique_ptr<NotedGuard>> guards;
  for (size_t i = 0; i < std::size(armAt); i++) guards.push_back(std::make_unique<NotedGuard>());
  for (int now = 0; now <= 320; now += 10) {
    for (size_t i = 0; i < std::size(armAt); i++) {
      if (armAt[i] == now) wd.Arm(*guards[i]);
    }
    WatchdogAsleep(clock);
    for (size_t i = 0; i < std::size(armAt); i++) {
      const bool due = now >= armAt[i] + 100;
      EXPECT_EQ(guards[i]->expired.load(), due ? 1 : 0) << "armed at " << armAt[i] << ", now " << now;
    }
    clock.Advance(10 * kMillisecond);
  }
  for (auto& g : guards) {
    EXPECT_FALSE(wd.Settle(*g));
    EXPECT_NE(g->thread, std::this_thread::get_id());
  }
}

// Guards with limits of their own, armed on one thread (one shard) in an
// order that is not their deadlines' and among guards of the plain limit:
// each expires when the clock reaches its own deadline, never before, and a
// limit shorter than the watchdog's counts as the watchdog's.
TEST(WatchdogThreadTest, GuardsOfTheirOwnLimitExpireAtTheirDeadline) {
  FakeClock clock;
  Watchdog wd(clock, 100 * kMillisecond);
  WatchdogAsleep(clock);
  struct Case {
    int armAt, limit, due;  // ms; limit 0: the plain Arm
  } cases[] = {
      {0, 400, 400},  {0, 0, 100},    {0, 250, 250},  {10, 20, 110},   {10, 0, 110},
      {20, 130, 150}, {50, 900, 950}, {60, 100, 160}, {200, 300, 500}, {210, 0, 310},
  };
  std::vector<std::unique_ptr<NotedGuard>> guards;
  for (size_t i = 0; i < std::size(cases); i++) guards.push_back(std::make_unique<NotedGuard>());
  for (int now = 0; now <= 1000; now += 10) {
    for (size_t i = 0; i < std::size(cases); i++) {
      if (cases[i].armAt != now) continue;
      if (cases[i].limit == 0) {
        wd.Arm(*guards[i]);
      } else {
        wd.Arm(*guards[i], cases[i].limit * kMillisecond);
      }
    }
    WatchdogAsleep(clock);
    for (size_t i = 0; i < std::size(cases); i++) {
      EXPECT_EQ(guards[i]->expired.load(), now >= cases[i].due ? 1 : 0)
          << "armed at " << cases[i].armAt << " for " << cases[i].limit << ", now " << now;
    }
    clock.Advance(10 * kMillisecond);
  }
  for (auto& g : guards) EXPECT_FALSE(wd.Settle(*g));

  // A long guard settled in time never expires; the plain one armed after it
  // (due first) still does, at its own deadline.
  NotedGuard longer, plain;
  wd.Arm(longer, 500 * kMillisecond);
  wd.Arm(plain);
  clock.Advance(100 * kMillisecond);
  plain.ran.Wait();
  EXPECT_FALSE(wd.Settle(plain));
  clock.Advance(399 * kMillisecond);
  WatchdogAsleep(clock);
  EXPECT_TRUE(wd.Settle(longer));
  clock.Advance(kSecond);
  WatchdogAsleep(clock);
  EXPECT_EQ(longer.expired.load(), 0);
}

// Settled in time: the action never runs, whenever the clock moves after.
// The watchdog sleeps exactly until the earliest pending deadline.
TEST(WatchdogThreadTest, SettledInTimeNeverExpires) {
  FakeClock clock;
  Watchdog wd(clock, 100 * kMillisecond);
  WatchdogAsleep(clock);
  NotedGuard a, b;
  wd.Arm(a);
  clock.Advance(40 * kMillisecond);
  wd.Arm(b);  // deadline at 140 ms
  clock.Advance(59 * kMillisecond);
  EXPECT_TRUE(wd.Settle(a));
  clock.Advance(1 * kMillisecond);  // a's deadline: the watchdog wakes, finds b only
  EXPECT_EQ(WatchdogAsleep(clock), 40 * kMillisecond);
  clock.Advance(39 * kMillisecond);
  EXPECT_TRUE(wd.Settle(b));
  clock.Advance(kSecond);
  WatchdogAsleep(clock);
  EXPECT_EQ(a.expired.load(), 0);
  EXPECT_EQ(b.expired.load(), 0);

  // A settled guard may be armed again.
  wd.Arm(a);
  clock.Advance(100 * kMillisecond);
  a.ran.Wait();
  EXPECT_FALSE(wd.Settle(a));
  EXPECT_EQ(a.expired.load(), 1);
}

// Settle of an expired guard returns only once its action has returned, so
// the guard may be freed as soon as Settle answers.
TEST(WatchdogThreadTest, SettleOfAnExpiredGuardWaitsForItsAction) {
  FakeClock clock;
  Watchdog wd(clock, 100 * kMillisecond);
  WatchdogAsleep(clock);
  StopSignal release;
  auto g = std::make_unique<NotedGuard>();
  g->hold = &release;
  wd.Arm(*g);
  clock.Advance(100 * kMillisecond);
  g->ran.Wait();
  StopSignal settled;
  std::atomic<bool> answer{true};
  std::jthread owner([&] {
    answer = wd.Settle(*g);
    EXPECT_TRUE(g->actionOver.load());
    g.reset();
    settled.Close();
  });
  EXPECT_FALSE(settled.WaitFor(50 * kMillisecond));  // still held by the running action
  release.Close();
  settled.Wait();
  EXPECT_FALSE(answer.load());
}

// A fault in an action is logged; the watchdog goes on expiring guards.
TEST(WatchdogThreadTest, FaultInAnActionIsLogged) {
  auto sink = std::make_shared<MemoryLogSink>();
  auto previous = DefaultLogger().Sink();
  DefaultLogger().SetSink(sink);
  {
    FakeClock clock;
    Watchdog wd(clock, 100 * kMillisecond);
    WatchdogAsleep(clock);
    NotedGuard bad, good;
    bad.fault = true;
    wd.Arm(bad);
    clock.Advance(100 * kMillisecond);
    bad.ran.Wait();
    EXPECT_FALSE(wd.Settle(bad));
    wd.Arm(good);
    clock.Advance(100 * kMillisecond);
    good.ran.Wait();
    EXPECT_FALSE(wd.Settle(good));
    EXPECT_EQ(good.expired.load(), 1);
  }
  DefaultLogger().SetSink(previous);
  EXPECT_EQ(sink->Messages(), std::vector<std::string>{"watchdog: fault in an expiry action: action blew up"});
}

// Destroying the watchdog ends its sleep at once, however long the limit.
TEST(WatchdogThreadTest, StopsWithoutWaitingForItsLimit) {
  const auto start = std::chrono::steady_clock::now();
  { Watchdog wd(RealClock::Instance(), kHour); }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// Many threads arming and settling at once, some of their work overrunning
// a short limit on the real clock: every guard is settled by exactly one
// side, and an expired guard's action is over when its owner learns of it.
TEST(WatchdogConcurrencyTest, EachGuardIsSettledByOneSide) {
  Watchdog wd(RealClock::Instance(), kMillisecond);
  std::atomic<int> inTime{0}, late{0}, wrong{0};
  {
    std::vector<std::jthread> owners;
    for (int t = 0; t < 8; t++) {
      owners.emplace_back([&, t] {
        for (int i = 0; i < 400; i++) {
          NotedGuard g;
          wd.Arm(g);
          if ((i + t) % 40 == 0) std::this_thread::sleep_for(milliseconds(10));  // overruns
          if (wd.Settle(g)) {
            inTime++;
            if (g.expired.load() != 0) wrong++;
          } else {
            late++;
            if (g.expired.load() != 1 || !g.actionOver.load()) wrong++;
          }
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(inTime.load() + late.load(), 8 * 400);
  EXPECT_GE(late.load(), 1);
  EXPECT_GE(inTime.load(), 1);
}

}  // namespace
}  // namespace vorsel::core
