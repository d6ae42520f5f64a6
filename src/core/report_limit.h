// ReportLimit: one report at most per interval of an event that may come at
// any rate (a log line for runs that end on a budget, for calls that overrun
// their wait), with the count of the events left unreported since the last.
//
// Due(now) answers for one event at the monotonic time now: a report is due
// for the first event ever and for the first at least an interval after the
// last report; the others are counted and left to the next report.
//
// Thread safety: Due may be called from any number of threads at once (two
// lock-free words); of events at the same moment exactly one is reported.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include "core/clock.h"
#include "core/duration.h"

namespace vorsel::core {

class ReportLimit {
 public:
  explicit ReportLimit(Duration interval) : interval_(interval) {}
  ReportLimit(const ReportLimit&) = delete;
  ReportLimit& operator=(const ReportLimit&) = delete;

  // The number of events not reported since the last report when this one is
  // to be reported, else nullopt (and this one is counted).
  std::optional<int64_t> Due(MonoTime now) {
    const int64_t t = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    int64_t last = last_.load(std::memory_order_relaxed);
    const bool due = last == kNever || t - last >= interval_.Nanoseconds();
    if (!due || !last_.compare_exchange_strong(last, t, std::memory_order_relaxed)) {
      unreported_.fetch_add(1, std::memory_order_relaxed);
      return std::nullopt;
    }
    return unreported_.exchange(0, std::memory_order_relaxed);
  }

 private:
  static constexpr int64_t kNever = std::numeric_limits<int64_t>::min();
  const Duration interval_;
  std::atomic<int64_t> last_{kNever};  // nanoseconds of the last report
  std::atomic<int64_t> unreported_{0};
};

}  // namespace vorsel::core
