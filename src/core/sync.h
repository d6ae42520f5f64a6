// Thread helpers: a stop signal and a wait group.
//
// StopSignal is closed once to tell running tasks to stop; any number of
// threads may wait on it, with or without a time-out, and callbacks may be
// attached that run when it closes. WaitGroup counts outstanding tasks and
// lets a thread wait until the count is back at zero.
//
// Thread safety: every method may be called from any thread at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "core/duration.h"

namespace vorsel::core {

// now + d on the steady clock, saturating instead of overflowing for very
// long (or negative) durations.
std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::steady_clock::time_point now, Duration d);

class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Closes the signal; returns true for the call that closed it, false when
  // it was already closed. Wakes every waiter and runs the callbacks.
  bool Close();
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }
  // Blocks until closed.
  void Wait() const;
  // Blocks until closed or the time-out passed; true when closed.
  bool WaitFor(Duration timeout) const;
  // Blocks until closed or the steady-clock deadline; true when closed.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;

  // Attaching callbacks does not change the signal, so a const signal accepts them.
  // Runs fn once when the signal closes (at once, in this thread, when it is
  // closed already). Returns an id for RemoveCallback; fn must not block long.
  uint64_t AddCallback(std::function<void()> fn) const;
  // Forgets a callback that has not run; waits for it when it is running in
  // another thread, so its captures may be destroyed afterwards.
  void RemoveCallback(uint64_t id) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::atomic<bool> closed_{false};
  mutable std::map<uint64_t, std::function<void()>> callbacks_;  // guarded by mu_
  mutable uint64_t nextId_ = 1;                                  // guarded by mu_
  mutable bool running_ = false;                                 // callbacks of Close are running; guarded by mu_
};

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Adds n (may be negative) to the count; a count below zero is a fault
  // (std::logic_error).
  void Add(int64_t n = 1);
  void Done() { Add(-1); }
  // Blocks until the count is zero.
  void Wait() const;
  // As Wait with a time-out; true when the count reached zero.
  bool WaitFor(Duration timeout) const;
  int64_t Count() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int64_t count_ = 0;  // guarded by mu_
};

}  // namespace vorsel::core
