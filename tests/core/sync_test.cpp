/*
 * Checks how blocked threads are released: by closing a StopSignal, by a WaitGroup's count
 * reaching zero, or by a clock's time moving on. The threads capture the test's locals by
 * reference and are declared after them, so they are joined before those locals are destroyed.
 * With FakeClock the test thread moves time itself, once the sleeper is known to be waiting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/sync.h"

namespace vorsel::core {
namespace {

TEST(StopSignal, ClosesOnce) {
  StopSignal s;
  EXPECT_FALSE(s.IsClosed());
  EXPECT_FALSE(s.WaitFor(Duration(0)));
  int calls = 0;
  s.AddCallback([&] { calls++; });
  uint64_t removed = s.AddCallback([&] { calls += 100; });
  s.RemoveCallback(removed);
  EXPECT_TRUE(s.Close());
  EXPECT_FALSE(s.Close());
  EXPECT_TRUE(s.IsClosed());
  EXPECT_TRUE(s.WaitFor(kHour));  // returns at once when closed
  EXPECT_TRUE(s.WaitFor(kMaxDuration));
  s.Wait();
  EXPECT_EQ(calls, 1);
  s.AddCallback([&] { calls += 10; });  // runs at once on a closed signal
  // 1 from the first Close plus 10 now; the removed callback would have added 100, and the second
  // Close ran nothing again.
  EXPECT_EQ(calls, 11);
}

TEST(StopSignalConcurrency, WakesEveryWaiter) {
  StopSignal s;
  std::atomic<int> woken{0};
  {
    // Leaving this scope joins the threads, so woken is final when read: 4 rounds of 2 waiters
    // make 8.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; i++) {
      threads.emplace_back([&] {
        s.Wait();
        woken++;
      });
      threads.emplace_back([&] {
        if (s.WaitFor(kHour)) woken++;
      });
    }
    std::jthread closer([&] { s.Close(); });
  }
  EXPECT_EQ(woken.load(), 8);
}

TEST(WaitGroupConcurrency, WaitsForAll) {
  WaitGroup wg;
  std::atomic<int> done{0};
  std::vector<std::jthread> threads;
  // Counted before any thread starts; otherwise Wait could see zero and return early.
  wg.Add(5);
  for (int i = 0; i < 5; i++) {
    threads.emplace_back([&] {
      done++;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done.load(), 5);
  EXPECT_EQ(wg.Count(), 0);
  EXPECT_TRUE(wg.WaitFor(Duration(0)));
  EXPECT_THROW(wg.Done(), std::logic_error);
  wg.Add(1);
  EXPECT_FALSE(wg.WaitFor(kMillisecond));
  wg.Done();
}

TEST(StopSignal, DeadlinesSaturate) {
  auto now = std::chrono::steady_clock::now();
  // The sum would overflow the time point, so it is held at the maximum.
  EXPECT_EQ(DeadlineAfter(now, kMaxDuration), std::chrono::steady_clock::time_point::max());
  EXPECT_EQ(DeadlineAfter(now, kSecond), now + std::chrono::seconds(1));
  StopSignal open;
  EXPECT_FALSE(open.WaitFor(-kSecond));
  EXPECT_FALSE(open.WaitFor(kMinDuration));
}

TEST(FakeClock, AdvanceWakesSleepers) {
  FakeClock clock;
  EXPECT_EQ(clock.Now(), WallTime(std::chrono::seconds(1577836800)));
  MonoTime start = clock.MonotonicNow();
  bool result = false;
  std::jthread sleeper([&] { result = clock.SleepFor(10 * kSecond); });
  // Without this the clock could advance first, and the sleeper would count its 10 s from a later
  // time and never wake.
  clock.BlockUntilSleepers(1);
  clock.Advance(9 * kSecond);
  EXPECT_EQ(clock.Sleepers(), 1u);  // not yet due
  clock.Advance(kSecond);
  // result is a plain bool, so the join must come before the read.
  sleeper.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(clock.Since(start), 10 * kSecond);
  EXPECT_EQ(clock.Now(), WallTime(std::chrono::seconds(1577836810)));
  EXPECT_TRUE(clock.SleepFor(Duration(0)));  // due at once
}

TEST(FakeClockConcurrency, StopInterruptsSleep) {
  FakeClock clock;
  StopSignal stop;
  bool result = true;
  std::jthread sleeper([&] { result = clock.SleepFor(kHour, &stop); });
  clock.BlockUntilSleepers(1);
  stop.Close();
  sleeper.join();
  EXPECT_FALSE(result);
  EXPECT_FALSE(clock.SleepFor(kHour, &stop));  // already stopped: no wait
}

TEST(RealClockConcurrency, StopInterruptsSleep) {
  StopSignal stop;
  bool result = true;
  std::jthread sleeper([&] { result = RealClock::Instance().SleepFor(kHour, &stop); });
  // May come before or during the sleep; either order must give false.
  stop.Close();
  sleeper.join();
  EXPECT_FALSE(result);
  EXPECT_TRUE(RealClock::Instance().SleepFor(Duration(1)));
}

}  // namespace
}  // namespace vorsel::core
