// ServiceBase: the state machine shared by the service kinds that run on a
// thread of their own (GenericService, HTTPService).
//
// A start checks the state, lets the kind prepare its run (PrepareRun: open a
// listener, build a server; an error refuses the start and leaves the state
// alone), records Starting and runs the prepared body on a new thread, which
// records Up (unless a stop began first), runs the body and records Down. A
// stop records Stopping, tells the body to end (InterruptRun, and the run's
// StopChan closes) and waits for the thread. A fault in the body is logged with
// its stack and the service goes Down.
//
// Lifetime: while its thread runs, the thread holds a reference to the service
// (KeepAlive), so the service is never destroyed under its own body. When the
// last reference goes on the service's own thread (a monitor let go of it, or
// its owner did while it finished), the thread cannot be joined from itself:
// it is handed to a reaper thread that joins it once it has ended.
//
// Thread safety: Start, Stop, Restart, Terminate and Enable take the service
// lock for their whole run (after the manager's lock), so a body must not call
// them on its own service. Status, Running, Enabled, Name and Monitor never
// wait for them. A kind's destructor calls Halt() first, while its own fields
// still exist.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/error.h"
#include "core/sync.h"
#include "service/service.h"

namespace vorsel::service {

class ServiceBase : public Service, public std::enable_shared_from_this<ServiceBase> {
 public:
  bool Restartable = true;  // whether Restart acts

  bool Enable(Manager& m, bool on) override;
  bool Enabled() override;
  std::shared_ptr<service::Monitor> Monitor(std::shared_ptr<service::Monitor> monitor) override;
  std::string Name() override { return name_; }
  // Stops a running service and starts it again.
  core::Status Restart(Manager& m) override;
  bool Running() override;
  core::Status Start(Manager& m) override;
  std::shared_ptr<service::Status> Status() override;
  core::Status Stop(Manager& m) override;
  core::Status Terminate(Manager& m) override;

 protected:
  // The body of one run, on the service's thread.
  using Body = std::move_only_function<void(Manager& m, StopChan stop)>;

  explicit ServiceBase(std::string name);
  ~ServiceBase() override;

  // Makes what a run needs before its thread starts; called under the service
  // lock once the state allows a start.
  virtual core::Result<Body> PrepareRun(Manager& m) = 0;
  // Tells the body of the current run to end, after Stopping was recorded and
  // before the run's StopChan closes; the stop returns its result.
  virtual core::Status InterruptRun(Manager&) { return core::Ok(); }
  // Ends the current run at once, for destruction (under the service lock).
  virtual void AbortRun() {}
  // What keeps the service alive while its thread runs.
  virtual std::shared_ptr<void> KeepAlive() { return weak_from_this().lock(); }
  // The monitor to tell of a state change and the service to name to it.
  virtual std::pair<std::shared_ptr<service::Monitor>, std::shared_ptr<Service>> Listener();

  // Ends a run in progress (AbortRun, the StopChan) and waits for its thread,
  // or hands the thread to the reaper when called on it.
  void Halt();
  // Records the state with the manager's clock and tells the monitor.
  void SetState(Manager& m, State s);
  // As SetState, only while the state is `from`; returns whether it did.
  bool SetStateIf(Manager& m, State from, State s);
  core::Status StartLocked(Manager& m);
  core::Status StopLocked(Manager& m);
  State CurrentState() { return status_.State(); }

  std::mutex m_;  // the service lock

 private:
  void Run(Manager& m, StopChan stop, Body& body);
  // Joins the previous run's thread, or reaps it when that is this thread.
  void ReleaseThread();

  const std::string name_;
  StopChan stopchan_;  // of the current run; guarded by m_
  core::WaitGroup running_;
  service::Status status_;
  std::mutex stepMu_;  // makes a state step (record, then tell) atomic
  std::mutex monMu_;
  std::shared_ptr<service::Monitor> monitor_;  // guarded by monMu_
  std::jthread thread_;                        // guarded by m_
};

namespace detail {
// Joins t on the reaper thread once it has ended (for a thread that would
// otherwise have to join itself).
void ReapLater(std::jthread t);
// The text of the fault in flight (inside a catch block).
std::string CurrentFaultText();
// The calling thread's stack, one frame a line.
std::string StackTrace();
}  // namespace detail

}  // namespace vorsel::service
