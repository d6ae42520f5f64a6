// The memory and work budget of a rule run, for the functions a run calls.
//
// Every run (Execute) counts the bytes it makes: the texts and values that functions build, what printf and the
// other built-ins format, everything written to the sink. A run that makes more than Limits::maxRunBytes ends with
// "run exceeded its memory budget", as one that evaluates too many nodes ends with "run exceeded its step budget".
// Bytes count as work too: every kBytesPerStep bytes charged cost one step, so time per run is bounded by the step
// budget even where single steps move megabytes.
//
// A function that builds a text, a list or a map charges what it is about to build, before it builds it:
//
//   size_t n = EstimatedSize(...);
//   if (auto st = tmpl::ChargeValue(n); !st) return std::unexpected(st.error());
//
// ChargeValue refuses one value larger than MaxValueBytes() ("value exceeds the size limit of N bytes", an error of
// that call) and then charges n bytes to the run. A builder that grows step by step charges each piece with
// ChargeBytes and compares its total with MaxValueBytes() itself. Work that reads many bytes without keeping them
// (a scan, a comparison) is charged with ChargeWork. Once the budget is spent every charge fails, and the executor
// ends the run with the budget's error whatever the function returned.
//
// The executor also charges, after each call, the bytes of a returned text, list or map that nothing else holds and
// that the function did not charge itself, so a function that forgets still counts (but only after it has built).
//
// Outside a run (a function called directly, at load time or by a test) nothing is counted: charges succeed and
// MaxValueBytes() is the default per-value cap.
//
// Charge what is made, when it is made: a function charges the bytes it has built (or is building, piece by piece),
// never an estimate of what it might build, so a text the caller already holds is never refused for what its
// processing could at most become. A run's budgets are its caller's choice (RunBudget): the rule engine sizes them by
// the request a run inspects, so they stop only work that grows faster than the request.
//
// Thread safety: the counters belong to the run on the calling thread; charge from the thread that called the
// function (a run never moves between threads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/error.h"

namespace vorsel::tmpl {

inline constexpr std::string_view kMemoryBudgetText = "run exceeded its memory budget";
inline constexpr std::string_view kStepBudgetText = "run exceeded its step budget";
// Bytes charged per step of the step budget.
inline constexpr size_t kBytesPerStep = 64;
// Defaults of Limits::maxRunBytes and Limits::maxValueBytes.
inline constexpr uint64_t kDefaultRunBytes = uint64_t{16} << 20;
inline constexpr size_t kDefaultValueBytes = size_t{1} << 20;

// The budgets of one run.
struct RunBudget {
  uint64_t maxSteps = 1000000;                // nodes evaluated plus loop iterations (and one per kBytesPerStep)
  uint64_t maxRunBytes = kDefaultRunBytes;    // bytes the run may make
  size_t maxValueBytes = kDefaultValueBytes;  // bytes of one text a function or printf makes
};

// What a run used of its budget, and whether a budget ended it.
struct RunUsage {
  enum class Spent : uint8_t { kNone, kSteps, kMemory, kValue };
  uint64_t steps = 0;
  uint64_t bytes = 0;
  Spent spent = Spent::kNone;  // kValue: a function refused a value past the per-value cap
  bool OverBudget() const { return spent != Spent::kNone; }
};

// Charges n bytes the calling function has made or is making (memory and steps).
core::Status ChargeBytes(size_t n);
// Charges work over n bytes that are read, not kept (steps only).
core::Status ChargeWork(size_t n);
// Refuses one value of n bytes when it is larger than MaxValueBytes(), else ChargeBytes(n).
core::Status ChargeValue(size_t n);
// The largest value (in bytes) a function may build in the current run.
size_t MaxValueBytes();
// "value exceeds the size limit of N bytes"; the run's meter notes that a value was refused.
core::Error ValueTooLarge(size_t limit);

namespace detail {

// The counters of one run; the executor owns it and installs it for the thread with ScopedMeter.
struct RunMeter {
  enum class Over : uint8_t { kNone, kMemory, kSteps };
  uint64_t bytes = 0;
  uint64_t maxBytes = kDefaultRunBytes;
  size_t maxValue = kDefaultValueBytes;
  uint64_t steps = 0;
  uint64_t maxSteps = UINT64_MAX;
  uint64_t stepCap = UINT64_MAX;  // maxSteps while no budget is spent, then 0 (Step's one test)
  uint64_t workRem = 0;           // bytes charged but not yet turned into steps
  Over over = Over::kNone;
  bool valueRefused = false;  // a function refused a value past maxValue

  bool Spent() const { return over != Over::kNone; }
  // Bytes the run may still make.
  uint64_t Left() const { return bytes >= maxBytes ? 0 : maxBytes - bytes; }
  void SetMaxSteps(uint64_t n) {
    maxSteps = n;
    if (over == Over::kNone) stepCap = n;
  }
  // Ends the run's budget: every later charge and step fails.
  void Stop(Over why) {
    over = why;
    stepCap = 0;
  }
  bool Bytes(size_t n) {
    if (over != Over::kNone) return false;
    if (n > Left()) {
      bytes = maxBytes;
      Stop(Over::kMemory);
      return false;
    }
    bytes += n;
    return Work(n);
  }
  bool Work(size_t n) {
    if (over != Over::kNone) return false;
    workRem += n;
    if (workRem < kBytesPerStep) return true;
    uint64_t s = workRem / kBytesPerStep;
    workRem %= kBytesPerStep;
    if (s > maxSteps - steps) {
      steps = maxSteps;
      Stop(Over::kSteps);
      return false;
    }
    steps += s;
    return true;
  }
  bool Step() {
    if (steps < stepCap) [[likely]] {
      ++steps;
      return true;
    }
    if (over == Over::kNone) {
      steps = maxSteps;
      Stop(Over::kSteps);
    }
    return false;
  }
};

RunMeter* CurrentMeter();
// The same, read in place by WorkCharged. Only the code of a run reads it so (a run stays on its thread: it never
// switches fibers), and only ScopedMeter sets it.
extern constinit thread_local RunMeter* tCurrentMeter;

// Makes a meter the calling thread's current one for its lifetime (restoring the previous one).
class ScopedMeter {
 public:
  explicit ScopedMeter(RunMeter* m);
  ~ScopedMeter();
  ScopedMeter(const ScopedMeter&) = delete;
  ScopedMeter& operator=(const ScopedMeter&) = delete;

 private:
  RunMeter* prev_;
};

}  // namespace detail

// ChargeWork for a function on the hot path, its usual case inline: true when the work is charged (or no run is
// counting); false when the run's budget is spent, and the function then fails with BudgetSpent(), the error
// ChargeWork would have returned.
inline bool WorkCharged(size_t n) {
  detail::RunMeter* m = detail::tCurrentMeter;
  return m == nullptr || m->Work(n);
}
[[gnu::cold]] core::Status BudgetSpent();

}  // namespace vorsel::tmpl
