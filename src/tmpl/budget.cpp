/*
 * Routes each charge to the meter that ScopedMeter installed on the calling thread and turns a
 * refused one into the error of the budget that ran out. Installing a meter saves the previous one
 * and the destructor puts it back, so scopes must end in the reverse order of their start.
 */
#include "tmpl/budget.h"

#include <string>

namespace vorsel::tmpl {

namespace detail {

constinit thread_local RunMeter* tCurrentMeter = nullptr;

RunMeter* CurrentMeter() { return tCurrentMeter; }

ScopedMeter::ScopedMeter(RunMeter* m) : prev_(tCurrentMeter) { tCurrentMeter = m; }
ScopedMeter::~ScopedMeter() { tCurrentMeter = prev_; }

}  // namespace detail

namespace {

// Call it only once a budget is spent: a state other than kSteps reads as memory.
core::Status Spent(const detail::RunMeter& m) {
  return core::Err(std::string(m.over == detail::RunMeter::Over::kSteps ? kStepBudgetText : kMemoryBudgetText));
}

}  // namespace

core::Status ChargeBytes(size_t n) {
  detail::RunMeter* m = detail::CurrentMeter();
  if (m == nullptr || m->Bytes(n)) return core::Ok();
  return Spent(*m);
}

core::Status ChargeWork(size_t n) {
  detail::RunMeter* m = detail::CurrentMeter();
  if (m == nullptr || m->Work(n)) return core::Ok();
  return Spent(*m);
}

core::Status BudgetSpent() {
  const detail::RunMeter* m = detail::CurrentMeter();
  if (m == nullptr || !m->Spent()) return core::Ok();
  return Spent(*m);
}

size_t MaxValueBytes() {
  detail::RunMeter* m = detail::CurrentMeter();
  return m == nullptr ? kDefaultValueBytes : m->maxValue;
}

core::Error ValueTooLarge(size_t limit) {
  if (detail::RunMeter* m = detail::CurrentMeter(); m != nullptr) m->valueRefused = true;
  return core::Error("value exceeds the size limit of " + std::to_string(limit) + " bytes");
}

core::Status ChargeValue(size_t n) {
  size_t cap = MaxValueBytes();
  // A value refused here is not charged, so the byte and step counters stay as they were.
  if (n > cap) return std::unexpected(ValueTooLarge(cap));
  return ChargeBytes(n);
}

}  // namespace vorsel::tmpl
