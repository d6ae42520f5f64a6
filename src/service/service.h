// The supervised-service vocabulary: the stop channel, the Service interface
// every supervised activity implements and the Monitor interface through
// which a service reports its state changes.
//
// Thread safety: StopChan may be closed and waited on from any thread.
// Implementations of Service serialise their state-changing operations with
// their own lock (taken after the manager's lock); Status, Running, Enabled
// and Name never wait for a start, stop or restart in progress. A Monitor is
// called on the thread that made the change and must not block.
#pragma once

#include <memory>
#include <string>

#include "core/duration.h"
#include "core/error.h"
#include "core/sync.h"
#include "service/status.h"

namespace vorsel::service {

class Manager;

// Tells a running body to stop: closed once, seen by every waiter. Copies
// share one channel; each run of a service gets a new one.
class StopChan {
 public:
  StopChan() : s_(std::make_shared<core::StopSignal>()) {}

  // Closes the channel; later calls do nothing.
  void Close() const { s_->Close(); }
  bool Closed() const { return s_->IsClosed(); }
  // Blocks until closed.
  void Wait() const { s_->Wait(); }
  // Blocks until closed or the time-out passed; true when closed.
  bool WaitFor(core::Duration timeout) const { return s_->WaitFor(timeout); }
  // The signal, for clock sleeps that end when the channel closes.
  const core::StopSignal& Signal() const { return *s_; }

 private:
  std::shared_ptr<core::StopSignal> s_;
};

class Service;

class Monitor {
 public:
  virtual ~Monitor() = default;
  // Called after a service recorded a change to state at time t.
  virtual void UpdateState(Manager& m, const std::shared_ptr<Service>& s, State state, Time t) = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  // Switches the service on or off; returns whether it was enabled before.
  virtual bool Enable(Manager& m, bool on) = 0;
  virtual bool Enabled() = 0;
  // Attaches a monitor (or none) and returns the one attached before.
  virtual std::shared_ptr<service::Monitor> Monitor(std::shared_ptr<service::Monitor> monitor) = 0;
  virtual std::string Name() = 0;
  virtual core::Status Restart(Manager& m) = 0;
  virtual bool Running() = 0;
  virtual core::Status Start(Manager& m) = 0;
  // A snapshot of the status; the caller owns the copy.
  virtual std::shared_ptr<service::Status> Status() = 0;
  // Stops the service and waits until its thread has ended.
  virtual core::Status Stop(Manager& m) = 0;
  virtual core::Status Terminate(Manager& m) = 0;
};

// The texts of the operations' errors.
inline constexpr const char* kErrDisabled = "disabled";
inline constexpr const char* kErrTerminated = "terminated";
inline constexpr const char* kErrAlreadyRunning = "already running";
inline constexpr const char* kErrNotRunning = "not running";

// Whether a service in state s may start: the error a Start gives, or Ok.
inline core::Status StartableState(State s) {
  switch (s) {
    case State::Disabled:
      return core::Err(kErrDisabled);
    case State::Terminated:
      return core::Err(kErrTerminated);
    case State::Starting:
    case State::Up:
      return core::Err(kErrAlreadyRunning);
    default:
      return core::Ok();
  }
}

}  // namespace vorsel::service
