// Clocks: wall time, monotonic time and interruptible sleeping behind one
// interface, so that every delay and period can be driven by a test.
//
// RealClock reads the system clocks. FakeClock starts at a fixed time and
// moves only when Advance is called; sleepers whose deadline the advance
// reaches wake up, and BlockUntilSleepers lets a test wait (without timing)
// until the code under test is asleep.
//
// Thread safety: both clocks may be used from any number of threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <vector>

#include "core/duration.h"
#include "core/sync.h"

namespace vorsel::core {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time.
  virtual WallTime Now() const = 0;
  // Monotonic time, for deadlines and elapsed times.
  virtual MonoTime MonotonicNow() const = 0;
  // Sleeps until MonotonicNow() reaches deadline or stop (when given) closes.
  // Returns true when the deadline was reached, false when stopped.
  virtual bool SleepUntil(MonoTime deadline, const StopSignal* stop = nullptr) const = 0;
  // Sleeps for d (see SleepUntil).
  bool SleepFor(Duration d, const StopSignal* stop = nullptr) const;
  // Time since a monotonic point.
  Duration Since(MonoTime t) const { return Duration(MonotonicNow() - t); }
};

class RealClock final : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  MonoTime MonotonicNow() const override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(MonoTime deadline, const StopSignal* stop = nullptr) const override;
  // The process-wide real clock.
  static RealClock& Instance();
};

class FakeClock final : public Clock {
 public:
  // Starts at wall time `start` (default 2020-01-01 00:00:00 UTC).
  FakeClock();
  explicit FakeClock(WallTime start);

  WallTime Now() const override;
  MonoTime MonotonicNow() const override;
  bool SleepUntil(MonoTime deadline, const StopSignal* stop = nullptr) const override;

  // Moves both clocks forward and wakes sleepers whose deadline passed.
  void Advance(Duration d);
  // Sets the wall time (the monotonic time does not move).
  void SetWall(WallTime t);
  // Number of threads asleep in SleepUntil right now.
  size_t Sleepers() const;
  // Blocks until at least n threads are asleep in SleepUntil.
  void BlockUntilSleepers(size_t n) const;
  // How long from now each sleeper still sleeps, shortest first: a test shows
  // that nothing runs before a deadline by reading it, not by waiting.
  std::vector<Duration> SleepsLeft() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  WallTime wall_;                              // guarded by mu_
  MonoTime mono_;                              // guarded by mu_
  mutable size_t sleepers_ = 0;                // guarded by mu_
  mutable std::multiset<MonoTime> deadlines_;  // of the sleepers; guarded by mu_
};

}  // namespace vorsel::core
