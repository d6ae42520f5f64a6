// The restart monitor: starts a service again when it goes down while it was
// up. The first failure restarts it at once; while it keeps failing, each
// further restart waits 250 ms, then twice as long, up to 15 s. Once the
// service has stayed up for twice the current delay the delay is forgotten.
// An ordinary stop (Stopping, then Down) restarts nothing.
//
// The monitor never starts a service on the thread that reported the change:
// starts and stability checks run on threads owned by the manager, and a
// start scheduled before a manager Stop is dropped (see Manager).
//
// Thread safety: UpdateState may be called from any thread; one monitor
// watches one service. Make it with std::make_shared.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "core/duration.h"
#include "service/service.h"

namespace vorsel::service {

class RestartMonitor : public Monitor, public std::enable_shared_from_this<RestartMonitor> {
 public:
  static constexpr core::Duration delayMin = core::kMillisecond * 250;
  static constexpr core::Duration delayMax = core::kSecond * 15;

  void UpdateState(Manager& m, const std::shared_ptr<Service>& s, State state, Time t) override;

  // The current back-off; 0 when none is pending.
  core::Duration Delay() const;

 private:
  mutable std::mutex mu_;
  State pstate_ = State::Unknown;  // the state of the previous update
  Time ptime_{};                   // the time of the latest update
  core::Duration delay_{0};        // the current back-off
  uint64_t seq_ = 0;               // counts updates, so a stability check sees any update since
};

std::shared_ptr<RestartMonitor> NewRestartMonitor();

}  // namespace vorsel::service
