#include "service/generic.h"

#include "core/log.h"
#include "service/manager.h"

namespace vorsel::service {

// ---------------------------------------------------------------------------
// GenericService.

GenericService::GenericService(std::string name) : ServiceBase(std::move(name)) {}

// A running body is told to stop and its thread joined (or reaped, when the
// last reference went on that thread).
GenericService::~GenericService() { Halt(); }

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

core::Result<ServiceBase::Body> GenericService::PrepareRun(Manager&) {
  return Body([this](Manager& m, StopChan stop) {
    if (!Exec) return;
    if (auto st = Exec(m, *this, stop); !st) core::Logf("ERROR %s service: %s", Name(), st.error());
  });
}

std::shared_ptr<void> GenericService::KeepAlive() {
  if (hasOuter_) return outer_.lock();
  return ServiceBase::KeepAlive();
}

std::pair<std::shared_ptr<service::Monitor>, std::shared_ptr<Service>> GenericService::Listener() {
  if (!hasOuter_) return ServiceBase::Listener();
  auto outer = outer_.lock();
  if (!outer) return {};
  std::lock_guard lock(outer->monMu_);
  return {outer->monitor_, outer};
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
  return [d](PeriodicService& s) -> core::Status {
    if (d <= core::Duration(0)) return core::Err(kErrNonPositiveInterval);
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
    Raw = std::move(r->value);
  }
  // Up again, unless a stop began during Init.
  if (!inner_->SetStateIf(m, State::Up, State::Up)) return core::Ok();

  const core::Duration interval = Interval;
  if (interval <= core::Duration(0)) return core::Err(kErrNonPositiveInterval);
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
