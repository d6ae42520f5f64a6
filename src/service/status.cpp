/*
 * Applies state transitions to one record and derives durations from it. Both setters go through
 * Apply under the exclusive lock, and a new start clears the later times of the run before. The
 * duration readers share the lock and answer zero unless the state fits and the two times are in
 * order, so a wall clock set back gives no negative result.
 */
#include "service/status.h"

#include <mutex>

namespace vorsel::service {

namespace {

// Whether a is at or after b.
bool AtOrAfter(Time a, Time b) { return a >= b; }

// Callers check the order with AtOrAfter first, so the result is not negative.
core::Duration Diff(Time a, Time b) { return core::Duration(a - b); }

}  // namespace

std::string_view StateString(State s) {
  switch (s) {
    case State::Unknown:
      return "Unknown";
    case State::Starting:
      return "Starting";
    case State::Up:
      return "Up";
    case State::Stopping:
      return "Stopping";
    case State::Down:
      return "Down";
    case State::Terminated:
      return "Terminated";
    default:
      return "";
  }
}

bool TimeSet(Time t) { return t.time_since_epoch().count() != 0; }

void Status::SetState(service::State s, Time t) {
  std::unique_lock lock(m_);
  Apply(s, t);
}

// Test and change share one exclusive lock. ServiceBase::Run relies on this: if a stop has already
// recorded Stopping, its step from Starting to Up fails and the body is skipped.
bool Status::SetStateIf(service::State from, service::State s, Time t) {
  std::unique_lock lock(m_);
  if (f_.state != from) return false;
  Apply(s, t);
  return true;
}

void Status::Apply(service::State s, Time t) {
  f_.state = s;
  switch (s) {
    case State::Unknown:
      f_.n = 0;
      // The termination time is kept; only the count and the times of a run are reset.
      f_.starting = f_.up = f_.stopping = f_.down = Time{};
      break;
    case State::Starting:
      f_.n++;
      f_.starting = t;
      f_.up = f_.stopping = f_.down = Time{};
      break;
    case State::Up:
      // Without a recorded start, both times are equal and StartLatency gives zero.
      if (!TimeSet(f_.starting)) f_.starting = t;
      f_.up = t;
      f_.stopping = f_.down = Time{};
      break;
    case State::Stopping:
      f_.stopping = t;
      f_.down = Time{};
      break;
    case State::Down:
      // A body that ends by itself never passes through Stopping; using the down time makes
      // StopLatency zero.
      if (!TimeSet(f_.stopping)) f_.stopping = t;
      f_.down = t;
      break;
    case State::Terminated:
      f_.terminated = t;
      break;
    // Disabled changes the state alone, so the count and times stay until Unknown resets them.
    default:
      break;
  }
}

service::State Status::State() const {
  std::shared_lock lock(m_);
  return f_.state;
}

bool Status::Running() const {
  std::shared_lock lock(m_);
  return f_.state == State::Starting || f_.state == State::Up;
}

int64_t Status::Restarts() const {
  std::shared_lock lock(m_);
  return f_.n;
}

core::Duration Status::Uptime(Time now) const {
  std::shared_lock lock(m_);
  if (f_.state == State::Up && AtOrAfter(now, f_.up)) return Diff(now, f_.up);
  return core::Duration(0);
}

core::Duration Status::Downtime(Time now) const {
  std::shared_lock lock(m_);
  if (f_.state == State::Down && AtOrAfter(now, f_.down)) return Diff(now, f_.down);
  return core::Duration(0);
}

// Measured from the caller's t0, not the recorded start: with t0 at 10 s and up at 12 s it gives 2
// s, with t0 at 13 s zero.
core::Duration Status::StartDelay(Time t0) const {
  std::shared_lock lock(m_);
  if (f_.state == State::Up && AtOrAfter(f_.up, t0)) return Diff(f_.up, t0);
  return core::Duration(0);
}

core::Duration Status::StopDelay(Time t0) const {
  std::shared_lock lock(m_);
  if (f_.state == State::Down && AtOrAfter(f_.down, t0)) return Diff(f_.down, t0);
  return core::Duration(0);
}

core::Duration Status::StartLatency() const {
  std::shared_lock lock(m_);
  if (f_.state == State::Up && AtOrAfter(f_.up, f_.starting)) return Diff(f_.up, f_.starting);
  return core::Duration(0);
}

core::Duration Status::StopLatency() const {
  std::shared_lock lock(m_);
  if (f_.state == State::Down && AtOrAfter(f_.down, f_.stopping)) return Diff(f_.down, f_.stopping);
  return core::Duration(0);
}

std::string Status::String(const core::Clock& clock) const {
  std::shared_lock lock(m_);
  Time now = clock.Now();
  std::string text(StateString(f_.state));
  if (f_.state == State::Up) {
    // Worked out here because Uptime would lock m_ again on this thread, which std::shared_mutex
    // does not permit.
    core::Duration up = AtOrAfter(now, f_.up) ? Diff(now, f_.up) : core::Duration(0);
    text += ' ';
    text += up.String();
  } else if (f_.state == State::Down) {
    core::Duration down = AtOrAfter(now, f_.down) ? Diff(now, f_.down) : core::Duration(0);
    text += ' ';
    text += down.String();
  }
  return text;
}

std::shared_ptr<Status> Status::Snapshot() const {
  std::shared_lock lock(m_);
  return std::make_shared<Status>(f_);
}

Status::Fields Status::Read() const {
  std::shared_lock lock(m_);
  return f_;
}

}  // namespace vorsel::service
