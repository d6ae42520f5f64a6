// Watchdog: a time limit for work that runs on its caller's own thread.
//
// The caller arms a Guard just before the work starts and settles it when the
// work ends. When the limit passes first, the watchdog's thread settles the
// guard itself (it expires) and runs the guard's OnExpired, typically to hand
// what follows the work to another thread; the caller's Settle then answers
// false, and the caller knows that its work overran and that whatever it
// produced must be dropped. Exactly one of the two settles each guard, so
// OnExpired runs only for work that had not ended, and never for work that
// ended in time.
//
// Cost per guard: Arm and Settle each take one uncontended lock (guards are
// kept in shards, one picked per calling thread, so threads rarely meet on a
// lock), Arm reads the clock once, nothing is allocated, and neither wakes the
// watchdog's thread. That thread, each time it wakes at T, sleeps until the
// earliest deadline still pending or T + limit, whichever is first; a guard
// armed after T has its deadline after T + limit, so it is always seen in
// time. The thread therefore wakes at least once per limit, with or without
// guards.
//
// A guard may be armed with a longer limit of its own (work whose size is
// known when it starts); the shard's guards are then kept in deadline order
// by walking back from its tail past the few guards due later, so guards of
// the plain limit still go in at the tail. No guard's limit is shorter than
// the watchdog's, which keeps the wake-up rule above.
//
// Guards belong to their callers (usually on the stack); the watchdog only
// links them while armed. OnExpired runs on the watchdog's thread and must be
// short (hand longer work to a pool) and must not wait for the guard's owner.
// A Settle that answers false returns only once OnExpired has returned, so the
// guard may be destroyed as soon as Settle returns, whatever it answered. A
// fault (exception) escaping OnExpired is logged ("watchdog: fault in an
// expiry action: ...") and the watchdog goes on.
//
// The watchdog runs on the clock it is given (a FakeClock in tests) and stops
// and joins its thread when destroyed. Destroy it only when no guard is armed:
// a guard still armed then would be left pointing at it.
//
// Thread safety: Arm and Settle may be called from any number of threads at
// once; one guard is armed and settled by one thread at a time, and is armed
// again only after it was settled (or expired).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "core/duration.h"
#include "core/sync.h"

namespace vorsel::core {

class Watchdog {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    virtual ~Guard() = default;

   protected:
    // Runs on the watchdog's thread when the limit passed before Settle.
    virtual void OnExpired() {}

   private:
    friend class Watchdog;
    enum class State : uint8_t { kIdle, kArmed, kSettled, kExpired };
    // All guarded by the lock of the guard's shard while the guard is armed.
    MonoTime deadline_{};
    Guard* prev_ = nullptr;
    Guard* next_ = nullptr;
    size_t shard_ = 0;
    State state_ = State::kIdle;
    bool released_ = false;  // expired and OnExpired returned; guarded by the watchdog's doneMu_
  };

  // Starts the thread. The limit must be positive; the clock must outlive
  // the watchdog.
  Watchdog(const Clock& clock, Duration limit);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Starts g's limit now: its deadline is the clock's now plus the limit.
  void Arm(Guard& g) { Arm(g, limit_); }
  // The same with a limit of g's own; one shorter than Limit() counts as
  // Limit().
  void Arm(Guard& g, Duration limit);
  // Ends g's work: true when it ended in time (OnExpired never runs), false
  // when the watchdog expired it first; then it waits until g's OnExpired
  // has returned (only as long as OnExpired runs).
  bool Settle(Guard& g);

  Duration Limit() const { return limit_; }

 private:
  static constexpr size_t kShards = 16;
  // The armed guards of some threads in the order of their deadlines (the
  // clock is read under the lock, so guards of one limit go in at the tail).
  struct alignas(64) Shard {
    std::mutex mu;
    Guard* head = nullptr;  // guarded by mu
    Guard* tail = nullptr;  // guarded by mu
  };
  static void Unlink(Shard& s, Guard& g);
  void Run();

  const Clock& clock_;
  const Duration limit_;
  Shard shards_[kShards];
  // Where Settle of an expired guard waits for its OnExpired to return.
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  StopSignal stop_;
  std::jthread thread_;  // last: started when everything above is ready
};

}  // namespace vorsel::core
