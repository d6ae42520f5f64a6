/*
 * Turns a service's state reports into restart work. The delay and previous state copied under the
 * lock decide what follows: an Up with a back-off pending launches a stability check, a Down
 * straight after an Up launches a start. Both go through Manager::Go because ServiceBase reports
 * while holding its step lock.
 */
#include "service/restart_monitor.h"

#include <algorithm>

#include "core/log.h"
#include "service/manager.h"

namespace vorsel::service {

std::shared_ptr<RestartMonitor> NewRestartMonitor() { return std::make_shared<RestartMonitor>(); }

core::Duration RestartMonitor::Delay() const {
  std::lock_guard lock(mu_);
  return delay_;
}

void RestartMonitor::UpdateState(Manager& m, const std::shared_ptr<Service>& s, State state, Time t) {
  core::Duration delay;
  State previous;
  uint64_t seq;
  {
    std::lock_guard lock(mu_);
    delay = delay_;
    previous = pstate_;
    pstate_ = state;
    ptime_ = t;
    // A later update makes this number stale, so a check begun for an earlier Up cannot clear a
    // newer back-off.
    seq = ++seq_;
  }

  if (state == State::Up && delay != core::Duration(0)) {
    auto self = weak_from_this().lock();
    if (!self) return;
    const core::Duration stable = delay * 2;
    std::string name = s ? s->Name() : std::string();
    m.Go([self, &m, stable, seq, name](const core::StopSignal& closing) {
      if (!m.Clock().SleepFor(stable, &closing)) return;
      std::lock_guard lock(self->mu_);
      if (self->seq_ != seq) return;  // an update came in between
      core::Logf("ServiceMonitor: service %s is stable after %s", name, stable);
      self->delay_ = core::Duration(0);
    });
    return;
  }

  if (state == State::Down && previous == State::Up && s) {
    // Taken before the thread is launched, so a manager Stop that comes first still drops the
    // start.
    std::shared_ptr<core::StopSignal> generation = m.StopGeneration();
    if (delay == core::Duration(0)) {
      core::Logf("ServiceMonitor: service %s went down, restarting.", s->Name());
      {
        std::lock_guard lock(mu_);
        delay_ = delayMin;
      }
      m.Go([s, &m, generation](const core::StopSignal&) { m.StartScheduled(s, generation); });
    } else {
      core::Logf("ServiceMonitor: service %s went down, restarting in %s.", s->Name(), delay);
      {
        std::lock_guard lock(mu_);
        // This wait uses the old value; successive waits run 250 ms, 500 ms, 1 s, up to 8 s, then
        // 15 s.
        delay_ = std::min(delay * 2, delayMax);
      }
      m.Go([s, &m, generation, delay](const core::StopSignal&) {
        // A manager Stop closes the generation: the sleep ends and the start
        // is dropped.
        if (!m.Clock().SleepFor(delay, generation.get())) return;
        m.StartScheduled(s, generation);
      });
    }
  }
}

}  // namespace vorsel::service
