// The service supervisor: an ordered registry of services that starts, stops
// and restarts them together, one at a time in registration order, and counts
// their threads so that the main thread can wait until every one has ended.
//
// The manager also owns the short-lived threads that monitors and queued
// restarts need (Go), so that no thread is ever detached, and it carries the
// clock through which services measure time and sleep.
//
// Thread safety: every method may be called from any thread. Start, Stop and
// Restart are serialised by the manager lock, which is taken before any
// service's own lock. The registry has a short-held lock of its own; Status,
// Service and Services never wait for a start, stop or restart in progress.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/sync.h"
#include "service/service.h"

namespace vorsel::service {

class Manager {
 public:
  explicit Manager(const core::Clock& clock = core::RealClock::Instance());
  // Stops every running service and joins the manager's own threads.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Registers a service under its name. Errors: "nil service", "service
  // already exists".
  core::Status AddService(std::shared_ptr<service::Service> s);
  // Puts s in place of the service registered under its name (a new name is
  // appended); returns the service registered before, or none. Error:
  // "invalid service".
  core::Result<std::shared_ptr<service::Service>> ReplaceService(std::shared_ptr<service::Service> s);
  // Errors: "service does not exist", "invalid service".
  core::Result<std::shared_ptr<service::Service>> Service(std::string_view name);
  // The registered services in registration order.
  std::vector<std::shared_ptr<service::Service>> Services();

  // Start, Stop and Restart go on past a service that fails: each failure is
  // logged with the service's name.
  // Starts every enabled service that is not running, in order.
  void Start();
  // Stops every enabled running service, in order, each before the next.
  void Stop();
  // Restarts every enabled running service, in order.
  void Restart();
  // Runs Restart on a thread of its own and returns at once.
  void QueueRestart();

  // Every registered service's name mapped to a snapshot of its status.
  std::map<std::string, std::shared_ptr<service::Status>> Status();

  // Blocks until no service thread runs and no Restart is in progress.
  void Wait();
  void TaskAdd();
  void TaskDone();

  const core::Clock& Clock() const { return clock_; }

  // Runs fn on a thread owned by the manager. The signal handed to fn closes
  // when the manager is destroyed; fn should end soon after.
  void Go(std::function<void(const core::StopSignal& closing)> fn);

  // A start scheduled by a monitor: the stop generation to give back to
  // StartScheduled. A Stop of the manager ends the generation (its signal
  // closes), so sleeps on it end and the start is dropped; the next Start
  // begins a new one.
  std::shared_ptr<core::StopSignal> StopGeneration();
  // Starts s under the manager lock unless the manager was stopped since the
  // generation was taken or s is no longer the service registered under its
  // name.
  void StartScheduled(const std::shared_ptr<service::Service>& s, const std::shared_ptr<core::StopSignal>& generation);

 private:
  struct Task {
    std::jthread thread;
    bool done = false;  // guarded by goMu_
  };
  void ReapTasks(bool all);
  std::shared_ptr<service::Service> Lookup(const std::string& name);
  std::vector<std::string> Order();

  const core::Clock& clock_;
  std::mutex mu_;  // the manager lock
  core::WaitGroup tasks_;

  std::mutex regMu_;                                                   // guards order_, services_
  std::vector<std::string> order_;                                     // registration order
  std::map<std::string, std::shared_ptr<service::Service>> services_;  // by name

  std::mutex genMu_;
  std::shared_ptr<core::StopSignal> generation_;  // guarded by genMu_

  core::StopSignal closing_;
  std::mutex goMu_;
  std::list<std::shared_ptr<Task>> goTasks_;  // guarded by goMu_
};

}  // namespace vorsel::service
