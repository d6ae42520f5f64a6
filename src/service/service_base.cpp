#include "service/service_base.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>

#include "core/fault.h"
#include "core/log.h"
#include "service/manager.h"

namespace vorsel::service {

namespace detail {

namespace {

// Joins the threads handed to it. It lives until the process exits, when it
// joins what is left.
class Reaper {
 public:
  Reaper() : worker_([this] { Loop(); }) {}
  ~Reaper() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }
  void Add(std::jthread t) {
    {
      std::lock_guard lock(mu_);
      pending_.push_back(std::move(t));
    }
    cv_.notify_all();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return closing_ || !pending_.empty(); });
      if (pending_.empty()) return;
      std::jthread t = std::move(pending_.front());
      pending_.pop_front();
      lock.unlock();
      if (t.joinable()) t.join();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::jthread> pending_;  // guarded by mu_
  bool closing_ = false;              // guarded by mu_
  std::jthread worker_;               // last: starts once the rest exists
};

}  // namespace

void ReapLater(std::jthread t) {
  static Reaper reaper;
  reaper.Add(std::move(t));
}

std::string CurrentFaultText() { return core::CurrentFaultText(); }

std::string StackTrace() { return core::StackTrace(); }

}  // namespace detail

ServiceBase::ServiceBase(std::string name) : name_(std::move(name)) {}

ServiceBase::~ServiceBase() {
  // The kind's destructor has halted the run already; this only covers a
  // thread that is still joinable.
  std::lock_guard lock(m_);
  stopchan_.Close();
  ReleaseThread();
}

void ServiceBase::Halt() {
  std::lock_guard lock(m_);
  AbortRun();
  stopchan_.Close();
  ReleaseThread();
}

void ServiceBase::ReleaseThread() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    detail::ReapLater(std::move(thread_));
  } else {
    thread_.join();
  }
}

std::pair<std::shared_ptr<service::Monitor>, std::shared_ptr<Service>> ServiceBase::Listener() {
  std::shared_ptr<service::Monitor> mon;
  {
    std::lock_guard lock(monMu_);
    mon = monitor_;
  }
  return {std::move(mon), weak_from_this().lock()};
}

void ServiceBase::SetState(Manager& m, State s) {
  // Recording and telling the monitor are one step, so the monitor hears the
  // changes in the order the status took them.
  std::lock_guard step(stepMu_);
  Time t = m.Clock().Now();
  status_.SetState(s, t);
  auto [mon, self] = Listener();
  if (mon) mon->UpdateState(m, self, s, t);
}

bool ServiceBase::SetStateIf(Manager& m, State from, State s) {
  std::lock_guard step(stepMu_);
  Time t = m.Clock().Now();
  if (!status_.SetStateIf(from, s, t)) return false;
  auto [mon, self] = Listener();
  if (mon) mon->UpdateState(m, self, s, t);
  return true;
}

bool ServiceBase::Enabled() { return status_.State() != State::Disabled; }

bool ServiceBase::Running() { return status_.Running(); }

std::shared_ptr<service::Status> ServiceBase::Status() { return status_.Snapshot(); }

std::shared_ptr<service::Monitor> ServiceBase::Monitor(std::shared_ptr<service::Monitor> monitor) {
  std::lock_guard lock(monMu_);
  std::swap(monitor, monitor_);
  return monitor;
}

bool ServiceBase::Enable(Manager& m, bool on) {
  std::lock_guard lock(m_);
  bool was = status_.State() != State::Disabled;
  if (on && !was) {
    status_.SetState(State::Unknown, m.Clock().Now());
  } else if (!on && was) {
    if (status_.Running()) (void)StopLocked(m);
    status_.SetState(State::Disabled, m.Clock().Now());
  }
  return was;
}

core::Status ServiceBase::Start(Manager& m) {
  std::lock_guard lock(m_);
  return StartLocked(m);
}

core::Status ServiceBase::StartLocked(Manager& m) {
  if (auto ok = StartableState(status_.State()); !ok) return ok;
  auto body = PrepareRun(m);
  if (!body) return std::unexpected(body.error());
  // The previous run's thread has recorded Down and is at most finishing.
  ReleaseThread();
  SetState(m, State::Starting);
  m.TaskAdd();
  stopchan_ = StopChan();
  running_.Add(1);
  thread_ = std::jthread(
      [this, &m, stop = stopchan_, body = std::move(*body), keep = KeepAlive()]() mutable { Run(m, stop, body); });
  return core::Ok();
}

void ServiceBase::Run(Manager& m, StopChan stop, Body& body) {
  try {
    // A stop that began before the thread got here wins: the body does not
    // run, and the service is not reported up while it is being stopped.
    if (SetStateIf(m, State::Starting, State::Up)) body(m, stop);
  } catch (...) {
    try {
      core::Logf("Service %s panic - %s: %s", name_, detail::CurrentFaultText(), detail::StackTrace());
    } catch (...) {
      // Logging itself failed (out of memory): nothing is left to tell.
    }
  }
  try {
    SetState(m, State::Down);
  } catch (...) {
    try {
      core::Logf("Service %s: recording its stop failed - %s", name_, detail::CurrentFaultText());
    } catch (...) {
      // As above.
    }
  }
  running_.Done();
  m.TaskDone();
}

core::Status ServiceBase::Stop(Manager& m) {
  std::lock_guard lock(m_);
  return StopLocked(m);
}

core::Status ServiceBase::StopLocked(Manager& m) {
  State st = status_.State();
  if (st == State::Disabled) return core::Err(kErrDisabled);
  if (st != State::Starting && st != State::Up) return core::Err(kErrNotRunning);
  SetState(m, State::Stopping);
  core::Status result = InterruptRun(m);
  stopchan_.Close();
  running_.Wait();
  ReleaseThread();
  return result;
}

core::Status ServiceBase::Restart(Manager& m) {
  std::lock_guard lock(m_);
  if (status_.State() == State::Disabled) return core::Err(kErrDisabled);
  if (!Restartable) return core::Ok();
  if (status_.Running()) {
    if (auto st = StopLocked(m); !st) return st;
  }
  return StartLocked(m);
}

core::Status ServiceBase::Terminate(Manager& m) {
  std::lock_guard lock(m_);
  (void)StopLocked(m);
  SetState(m, State::Terminated);
  return core::Ok();
}

}  // namespace vorsel::service
