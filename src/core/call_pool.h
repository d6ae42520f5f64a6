// CallPool: the process's one elastic pool for work that may block (an RPC
// call, an in-process inspection, an HTTP handler that waits, a download).
//
// Submit never queues a call behind another: it hands the call to an idle
// thread when there is one (the most recently idle first, so hot threads are
// reused and cold ones retire) and starts a new thread when every thread is
// busy, so a slow call never delays another. A thread that stays idle for the
// idle time ends, unless that would leave fewer than the floor of threads.
// When no thread can be started (the system is out of threads or memory, or
// the optional thread cap is reached) Submit returns an error for that call
// and the caller decides; the process never terminates for it.
//
// A call that throws is a fault: the exception is logged ("call pool: fault
// in a call: ...") and the thread goes on serving. Shutdown (and the
// destructor) refuses new calls, waits for the running ones to return and
// joins every thread; calls must therefore end by themselves (watch a stop
// signal of their own). Every thread is a std::jthread; none is detached.
//
// Thread safety: every method may be called from any thread at any time,
// also from inside a call (except Shutdown and the destructor, which would
// wait for themselves).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "core/duration.h"
#include "core/error.h"

namespace vorsel::core {

class CallPool {
 public:
  struct Options {
    // Idle threads kept however long they stay idle.
    size_t floor = 0;
    // How long a thread above the floor stays idle before it ends.
    Duration idleTime = 30 * kSecond;
    // Threads at most (running and idle); 0 means no cap but the system's.
    size_t maxThreads = 0;
    // How long a thread that has just become idle watches for a new call
    // before it sleeps, so a call handed over soon after the last one needs
    // no wake-up (0: it sleeps at once). A spinning thread sees changes of
    // the idle time or the floor when its spin ends; Shutdown ends the spin.
    Duration spin{};
  };

  CallPool();
  explicit CallPool(Options options);
  ~CallPool();
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  // Runs fn on a pool thread. Errors: "call pool: shut down", "call pool:
  // thread limit reached", "call pool: cannot start a thread: <reason>".
  Status Submit(std::function<void()> fn);

  // Changes the idle time; idle threads re-check at once (0 retires every
  // idle thread above the floor now).
  void SetIdleTime(Duration d);
  void SetFloor(size_t n);

  // Refuses new calls, waits for the running ones and joins every thread.
  // Idempotent.
  void Shutdown();

  // Threads alive, idle ones among them, and how many were ever started
  // (for tests and reports).
  size_t Threads() const;
  size_t Idle() const;
  uint64_t Started() const;
  // Blocks until exactly n threads are alive or the time-out passed; true
  // when n was reached.
  bool WaitThreads(size_t n, Duration timeout) const;

  // The process-wide pool (floor 0, idle time 30 s, spin 50 µs). It is never destroyed
  // before the process ends; services shut their own work down.
  static CallPool& Shared();

 private:
  struct Worker {
    std::condition_variable cv;
    std::function<void()> call;       // the call handed to this idle worker; guarded by mu_
    bool idle = false;                // guarded by mu_
    std::atomic<bool> handed{false};  // a call was handed over (read unlocked while spinning)
    std::list<Worker*>::iterator idlePos;
    std::jthread thread;
  };
  void Run(Worker* w);

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;  // thread count changed
  size_t floor_;                             // guarded by mu_
  Duration idleTime_;                        // guarded by mu_
  const size_t maxThreads_;
  const Duration spin_;
  bool stopping_ = false;      // guarded by mu_
  std::list<Worker> workers_;  // every live thread; guarded by mu_
  std::list<Worker*> idle_;    // idle workers, most recently idle first; guarded by mu_
  uint64_t started_ = 0;       // guarded by mu_
  std::jthread lastRetired_;   // joined by the next thread to retire, or by Shutdown; guarded by mu_
};

}  // namespace vorsel::core
