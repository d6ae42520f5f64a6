/*
 * Builds both wait helpers on one pattern: state is changed under mu_, cv_ is notified, and
 * waiters recheck a predicate, so spurious wakeups do no harm. Relative time-outs become absolute
 * steady-clock deadlines through DeadlineAfter, which clamps on overflow. Close takes the
 * callbacks out of the map under the lock and runs them after releasing it, while running_ makes
 * RemoveCallback wait for that batch.
 */
#include "core/sync.h"

#include <stdexcept>
#include <vector>

namespace vorsel::core {

std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::steady_clock::time_point now, Duration d) {
  using TP = std::chrono::steady_clock::time_point;
  int64_t base = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t add = d.Nanoseconds();
  int64_t sum;
  // Overflow needs both operands of the same sign, so the sign of add tells which end to clamp to.
  if (__builtin_add_overflow(base, add, &sum)) sum = add > 0 ? INT64_MAX : INT64_MIN;
  return TP(std::chrono::duration_cast<TP::duration>(std::chrono::nanoseconds(sum)));
}

bool StopSignal::Close() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_.load(std::memory_order_relaxed)) return false;
    closed_.store(true, std::memory_order_release);
    for (auto& [id, fn] : callbacks_) run.push_back(std::move(fn));
    callbacks_.clear();
    // Set in the same locked step that empties the map, so a RemoveCallback that no longer finds
    // its id sees running_ and waits.
    running_ = !run.empty();
  }
  cv_.notify_all();
  for (auto& fn : run) fn();
  if (!run.empty()) {
    std::lock_guard<std::mutex> lock(mu_);
    running_ = false;
  }
  cv_.notify_all();
  return true;
}

void StopSignal::Wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return closed_.load(std::memory_order_relaxed); });
}

bool StopSignal::WaitFor(Duration timeout) const {
  if (timeout.Nanoseconds() <= 0) return IsClosed();
  return WaitUntil(DeadlineAfter(std::chrono::steady_clock::now(), timeout));
}

bool StopSignal::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return closed_.load(std::memory_order_relaxed); });
}

uint64_t StopSignal::AddCallback(std::function<void()> fn) const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!closed_.load(std::memory_order_relaxed)) {
      uint64_t id = nextId_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  // Called without the lock, so fn may use this signal itself; 0 is no stored id, as nextId_
  // starts at 1.
  fn();
  return 0;
}

void StopSignal::RemoveCallback(uint64_t id) const {
  std::unique_lock<std::mutex> lock(mu_);
  if (callbacks_.erase(id) > 0) return;
  // It may be running in the closing thread right now: wait until it is done.
  cv_.wait(lock, [this] { return !running_; });
}

void WaitGroup::Add(int64_t n) {
  // Notify while holding the lock: a waiter that sees zero may destroy the group as soon as it has the lock, so
  // the notification must be over by then.
  std::lock_guard<std::mutex> lock(mu_);
  // Checked before the change, so a throwing call leaves the count as it was.
  if (count_ + n < 0) throw std::logic_error("negative wait group counter");
  count_ += n;
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return count_ == 0; });
}

bool WaitGroup::WaitFor(Duration timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_until(lock, DeadlineAfter(std::chrono::steady_clock::now(), timeout), [this] { return count_ == 0; });
}

int64_t WaitGroup::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return count_;
}

}  // namespace vorsel::core
