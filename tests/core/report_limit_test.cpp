#include "core/report_limit.h"

#include <gtest/gtest.h>

#include <optional>

namespace vorsel::core {
namespace {

// Events at times in ms (from an arbitrary epoch, 0 included) against a
// one-minute interval: the first is reported, the others within the minute
// of the last report are counted into the next report.
TEST(ReportLimit, OneReportPerIntervalWithTheCountSince) {
  ReportLimit limit(kMinute);
  struct Event {
    int64_t atMs;
    std::optional<int64_t> report;
  } events[] = {
      {0, 0},      {1, std::nullopt},      {59999, std::nullopt}, {60000, 2}, {60001, std::nullopt},
      {200000, 1}, {200000, std::nullopt}, {260000, 1},
  };
  for (const auto& e : events) {
    EXPECT_EQ(limit.Due(MonoTime(std::chrono::milliseconds(e.atMs))), e.report) << e.atMs;
  }
}

}  // namespace
}  // namespace vorsel::core
