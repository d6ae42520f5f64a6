#include "service/generic.h"

#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "core/log.h"
#include "service/manager.h"

namespace vorsel::service {

namespace detail {

std::string CurrentFaultText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const core::Error& e) {
    return e.What();
  } catch (...) {
    return "unknown fault";
  }
}

std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; i++) {
    if (i > 0) out += '\n';
    out += names != nullptr ? names[i] : "?";
  }
  std::free(names);
  return out;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// GenericService.

GenericService::GenericService(std::string name) : name_(std::move(name)) {}

GenericService::~GenericService() { Halt(); }

void GenericService::Halt() {
  // Reached when no run is in progress, or when the owner let go of a running
  // service: tell the body to stop and wait for the thread.
  std::lock_guard lock(m_);
  stopchan_.Close();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

core::Result<std::shared_ptr<GenericService>> NewGenericService(std::string name, std::vector<GenericOption> options) {
  auto s = std::make_shared<GenericService>(std::move(name));
  for (auto& opt : options) {
    if (!opt) continue;
    if (auto st = opt(*s); !st) return std::unexpected(st.error());
  }
  return s;
}

GenericOption GenericExec(GenericExecFunc f) {
  return [f = std::move(f)](GenericService& s) {
    s.Exec = f;
    return core::Ok();
  };
}

void GenericService::SetState(Manager& m, State s) {
  // Recording and telling the monitor are one step, so the monitor hears the
  // changes in the order the status took them.
  std::lock_guard step(stepMu_);
  Time t = m.Clock().Now();
  status_.SetState(s, t);
  Notify(m, s, t);
}

bool GenericService::SetStateIf(Manager& m, State from, State s) {
  std::lock_guard step(stepMu_);
  Time t = m.Clock().Now();
  if (!status_.SetStateIf(from, s, t)) return false;
  Notify(m, s, t);
  return true;
}

void GenericService::Notify(Manager& m, State s, Time t) {
  std::shared_ptr<service::Monitor> mon;
  std::shared_ptr<Service> self;
  if (hasOuter_) {
    auto outer = outer_.lock();
    if (!outer) return;
    {
      std::lock_guard lock(outer->monMu_);
      mon = outer->monitor_;
    }
    self = outer;
  } else {
    {
      std::lock_guard lock(monMu_);
      mon = monitor_;
    }
    self = weak_from_this().lock();
  }
  if (mon) mon->UpdateState(m, self, s, t);
}

bool GenericService::Enabled() { return status_.State() != State::Disabled; }

bool GenericService::Running() { return status_.Running(); }

std::shared_ptr<service::Status> GenericService::Status() { return status_.Snapshot(); }

std::shared_ptr<service::Monitor> GenericService::Monitor(std::shared_ptr<service::Monitor> monitor) {
  std::lock_guard lock(monMu_);
  std::swap(monitor, monitor_);
  return monitor;
}

bool GenericService::Enable(Manager& m, bool on) {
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

core::Status GenericService::Start(Manager& m) {
  std::lock_guard lock(m_);
  return StartLocked(m);
}

core::Status GenericService::StartLocked(Manager& m) {
  if (auto ok = StartableState(status_.State()); !ok) return ok;
  // The previous run's thread has recorded Down and is at most finishing.
  if (thread_.joinable()) thread_.join();
  SetState(m, State::Starting);
  m.TaskAdd();
  stopchan_ = StopChan();
  running_.Add(1);
  thread_ = std::jthread([this, &m, stop = stopchan_] { Run(m, stop); });
  return core::Ok();
}

void GenericService::Run(Manager& m, StopChan stop) {
  try {
    // A stop that began before the thread got here wins: the body does not
    // run, and the service is not reported up while it is being stopped.
    if (SetStateIf(m, State::Starting, State::Up) && Exec) {
      if (auto st = Exec(m, *this, stop); !st) core::Logf("ERROR %s service: %s", name_, st.error());
    }
  } catch (...) {
    try {
      core::Logf("Service %s panic - %s: %s", name_, detail::CurrentFaultText(), detail::StackTrace());
    } catch (...) {
    }
  }
  try {
    SetState(m, State::Down);
  } catch (...) {
  }
  running_.Done();
  m.TaskDone();
}

core::Status GenericService::Stop(Manager& m) {
  std::lock_guard lock(m_);
  return StopLocked(m);
}

core::Status GenericService::StopLocked(Manager& m) {
  State st = status_.State();
  if (st == State::Disabled) return core::Err(kErrDisabled);
  if (st != State::Starting && st != State::Up) return core::Err(kErrNotRunning);
  SetState(m, State::Stopping);
  stopchan_.Close();
  running_.Wait();
  if (thread_.joinable()) thread_.join();
  return core::Ok();
}

core::Status GenericService::Restart(Manager& m) {
  std::lock_guard lock(m_);
  if (status_.State() == State::Disabled) return core::Err(kErrDisabled);
  if (!Restartable) return core::Ok();
  if (status_.Running()) {
    if (auto st = StopLocked(m); !st) return st;
  }
  return StartLocked(m);
}

core::Status GenericService::Terminate(Manager& m) {
  std::lock_guard lock(m_);
  (void)StopLocked(m);
  SetState(m, State::Terminated);
  return core::Ok();
}

// ---------------------------------------------------------------------------
// PeriodicService.

core::Result<std::shared_ptr<PeriodicService>> NewPeriodicService(std::string name,
                                                                  std::vector<PeriodicOption> options) {
  auto p = std::make_shared<PeriodicService>();
  for (auto& opt : options) {
    if (!opt) continue;
    if (auto st = opt(*p); !st) return std::unexpected(st.error());
  }
  p->inner_ = std::make_shared<GenericService>(std::move(name));
  p->inner_->outer_ = p;
  p->inner_->hasOuter_ = true;
  // The inner service lives inside the periodic one and its thread is joined
  // before the periodic service's fields go away.
  PeriodicService* raw = p.get();
  p->inner_->Exec = [raw](Manager& m, GenericService&, StopChan stop) { return raw->Loop(m, stop); };
  return p;
}

PeriodicOption PeriodicInterval(core::Duration d) {
  return [d](PeriodicService& s) {
    s.Interval = d;
    return core::Ok();
  };
}

PeriodicOption PeriodicInit(PeriodicInitFunc f) {
  return [f = std::move(f)](PeriodicService& s) {
    s.Init = f;
    return core::Ok();
  };
}

PeriodicOption PeriodicExec(PeriodicExecFunc f) {
  return [f = std::move(f)](PeriodicService& s) {
    s.Exec = f;
    return core::Ok();
  };
}

PeriodicService::~PeriodicService() {
  // The loop refers to this service: end it before the fields go away.
  if (inner_) inner_->Halt();
}

std::shared_ptr<service::Monitor> PeriodicService::Monitor(std::shared_ptr<service::Monitor> monitor) {
  std::lock_guard lock(monMu_);
  std::swap(monitor, monitor_);
  return monitor;
}

core::Status PeriodicService::Loop(Manager& m, StopChan stop) {
  const std::string name = inner_->Name();
  if (Init) {
    auto r = Init(m, *this);
    if (!r) {
      core::Logf("ERROR %s periodic service init: %s", name, r.error());
      return core::Ok();
    }
    Raw = std::move(*r);
  }
  // Up again, unless a stop began during Init.
  if (!inner_->SetStateIf(m, State::Up, State::Up)) return core::Ok();

  const core::Duration interval = Interval;
  if (interval <= core::Duration(0)) throw std::invalid_argument("non-positive interval for ticker");
  const core::Clock& clock = m.Clock();
  const auto step = interval.ToChrono();

  // Ticks fall on a fixed grid from here. While a run overruns, one tick is
  // kept and runs at once afterwards; the other missed ticks are dropped.
  core::MonoTime next = clock.MonotonicNow() + step;
  bool pending = false;
  for (;;) {
    if (pending) {
      pending = false;
      if (stop.Closed()) return core::Ok();
    } else {
      if (!clock.SleepUntil(next, &stop.Signal())) return core::Ok();
      next += step;
    }
    if (Exec) {
      if (auto st = Exec(m, *this); !st) core::Logf("ERROR %s periodic service: %s", name, st.error());
    }
    core::MonoTime now = clock.MonotonicNow();
    if (now >= next) {
      pending = true;
      while (next <= now) next += step;
    }
  }
}

}  // namespace vorsel::service
