// The state of a supervised service and the record of its last transitions.
//
// Status holds a service's State, its start count and the times of its last
// start, up, stop, down and termination. SetState applies one transition;
// the read operations answer from one consistent read of the record.
//
// Thread safety: every method may be called from any thread; readers share a
// reader-writer lock and SetState takes it exclusively. No method waits for
// anything but that lock.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/duration.h"

namespace vorsel::service {

// A point in time; the zero value (the epoch) means "not set".
using Time = core::WallTime;

enum class State : std::intptr_t {
  Unknown = 0,     // enabled, not started since it was made or enabled
  Starting = 1,    // a start has begun; the body does not run yet
  Up = 2,          // the body runs
  Stopping = 3,    // a stop has begun
  Down = 4,        // the thread has ended
  Terminated = 5,  // ended for good
  Disabled = 6,    // switched off by the configuration
};

// "Unknown", "Starting", "Up", "Stopping", "Down", "Terminated"; the empty text
// for Disabled and any other value.
std::string_view StateString(State s);

// Whether a time is set (not the zero point).
bool TimeSet(Time t);

class Status {
 public:
  // The fields of the record, as one copy.
  struct Fields {
    int64_t n = 0;
    service::State state = service::State::Unknown;
    Time starting{};
    Time up{};
    Time stopping{};
    Time down{};
    Time terminated{};
  };

  Status() = default;
  explicit Status(const Fields& f) : f_(f) {}
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;

  // Records a transition to s at time t.
  void SetState(service::State s, Time t);
  // Records the transition to s only while the state is `from`, in one step;
  // returns whether it did.
  bool SetStateIf(service::State from, service::State s, Time t);

  service::State State() const;
  // True while Starting or Up.
  bool Running() const;
  // The number of starts since the service was made or last enabled.
  int64_t Restarts() const;
  core::Duration Uptime(Time now) const;
  core::Duration Downtime(Time now) const;
  core::Duration StartDelay(Time t0) const;
  core::Duration StopDelay(Time t0) const;
  core::Duration StartLatency() const;
  core::Duration StopLatency() const;
  // The state's text; "Up 1m30s" with the uptime, "Down 250ms" with the
  // downtime, the empty text when disabled. Reads the clock inside the read.
  std::string String(const core::Clock& clock = core::RealClock::Instance()) const;
  // A copy of the record with a lock of its own.
  std::shared_ptr<Status> Snapshot() const;
  Fields Read() const;

 private:
  void Apply(service::State s, Time t);  // with m_ held for writing

  mutable std::shared_mutex m_;
  Fields f_;
};

}  // namespace vorsel::service
