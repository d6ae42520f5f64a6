/*
 * Implements sleeping towards a monotonic deadline, in real and in simulated time. SleepFor only
 * computes the deadline and leaves the wait to the virtual SleepUntil. In FakeClock, sleepers,
 * Advance and BlockUntilSleepers meet on mu_ and cv_: a sleeper registers its deadline, then waits
 * until mono_ reaches it or the stop signal closes.
 */
#include "core/clock.h"

#include <thread>

namespace vorsel::core {

bool Clock::SleepFor(Duration d, const StopSignal* stop) const {
  MonoTime now = MonotonicNow();
  MonoTime deadline = d.Nanoseconds() > 0 ? DeadlineAfter(now, d) : now;
  return SleepUntil(deadline, stop);
}

bool RealClock::SleepUntil(MonoTime deadline, const StopSignal* stop) const {
  if (stop == nullptr) {
    std::this_thread::sleep_until(deadline);
    return true;
  }
  return !stop->WaitUntil(deadline);
}

RealClock& RealClock::Instance() {
  static RealClock clock;
  return clock;
}

FakeClock::FakeClock() : FakeClock(WallTime(std::chrono::seconds(1577836800))) {}

FakeClock::FakeClock(WallTime start) : wall_(start), mono_(MonoTime(std::chrono::hours(1))) {}

WallTime FakeClock::Now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return wall_;
}

MonoTime FakeClock::MonotonicNow() const {
  std::lock_guard<std::mutex> lock(mu_);
  return mono_;
}

bool FakeClock::SleepUntil(MonoTime deadline, const StopSignal* stop) const {
  uint64_t cb = 0;
  if (stop != nullptr) {
    // A close wakes this sleeper through the clock's own condition.
    cb = stop->AddCallback([this] {
      // Without the lock, a close between a sleeper's check and its wait could notify too early
      // and be lost.
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    });
  }
  bool reached;
  {
    std::unique_lock<std::mutex> lock(mu_);
    ++sleepers_;
    // Erasing by this iterator later removes one entry, even when several sleepers share a
    // deadline.
    auto mine = deadlines_.insert(deadline);
    // Wakes BlockUntilSleepers, which waits on the same condition.
    cv_.notify_all();
    cv_.wait(lock, [&] { return mono_ >= deadline || (stop != nullptr && stop->IsClosed()); });
    --sleepers_;
    deadlines_.erase(mine);
    reached = mono_ >= deadline && !(stop != nullptr && stop->IsClosed());
  }
  // Done outside mu_, because the callback locks it.
  if (stop != nullptr) stop->RemoveCallback(cb);
  return reached;
}

void FakeClock::Advance(Duration d) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    mono_ = DeadlineAfter(mono_, d);
    wall_ += std::chrono::duration_cast<WallTime::duration>(d.ToChrono());
  }
  cv_.notify_all();
}

void FakeClock::SetWall(WallTime t) {
  std::lock_guard<std::mutex> lock(mu_);
  wall_ = t;
}

size_t FakeClock::Sleepers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sleepers_;
}

std::vector<Duration> FakeClock::SleepsLeft() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Duration> out;
  // A sleeper stays listed until its thread wakes, so after a 15 s advance a 10 s sleep can
  // briefly read -5 s.
  for (MonoTime d : deadlines_)
    out.push_back(Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(d - mono_)));
  return out;
}

void FakeClock::BlockUntilSleepers(size_t n) const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return sleepers_ >= n; });
}

}  // namespace vorsel::core
