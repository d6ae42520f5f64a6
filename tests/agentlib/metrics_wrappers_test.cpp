#include "agentlib/metrics_wrappers.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vorsel::agentlib {
namespace {

TEST(ConnMetrics, MethodsReturnWhatTheyMake) {
  ConnMetrics m;
  EXPECT_EQ(m.TotalInc(), 1);
  EXPECT_EQ(m.TotalInc(), 2);
  EXPECT_EQ(m.Total(), 2);
  EXPECT_EQ(m.Opened(), 0);  // moves only with its own method
  EXPECT_EQ(m.ReadBytesInc(10), 10);
  EXPECT_EQ(m.ReadBytesInc(5), 15);
  EXPECT_EQ(m.WriteBytesInc(0), 0);
  EXPECT_EQ(m.OpenInc(), 1);
  EXPECT_EQ(m.OpenDec(), 0);
  EXPECT_EQ(m.ActiveDec(), -1);
  EXPECT_EQ(m.DroppedInc(), 1);
  EXPECT_EQ(m.ReadErrorsInc(), 1);
  EXPECT_EQ(m.WriteErrorsInc(), 1);

  // A reset hands over the count and leaves 0; at once again it gives 0.
  EXPECT_EQ(m.TotalReset(), 2);
  EXPECT_EQ(m.TotalReset(), 0);
  EXPECT_EQ(m.Total(), 0);
  EXPECT_EQ(m.ReadBytesReset(), 15);
  EXPECT_EQ(m.DroppedReset(), 1);
  EXPECT_EQ(m.ReadErrorsReset(), 1);
  EXPECT_EQ(m.WriteErrorsReset(), 1);
  EXPECT_EQ(m.OpenedReset(), 0);
  EXPECT_EQ(m.WriteBytesReset(), 0);
}

TEST(TxMetrics, MethodsReturnWhatTheyMake) {
  TxMetrics t;
  EXPECT_EQ(t.TotalInc(), 1);
  EXPECT_EQ(t.SuccessInc(), 1);
  EXPECT_EQ(t.ErrorsInc(), 1);
  EXPECT_EQ(t.BypassInc(), 1);
  EXPECT_EQ(t.InspectingInc(), 1);
  EXPECT_EQ(t.InspectingInc(), 2);
  EXPECT_EQ(t.InspectingDec(), 1);
  EXPECT_EQ(t.Inspecting(), 1);
  EXPECT_EQ(t.SuccessReset(), 1);
  EXPECT_EQ(t.Success(), 0);
  EXPECT_EQ(t.BypassReset(), 1);
  EXPECT_EQ(t.ErrorsReset(), 1);
  EXPECT_EQ(t.TotalReset(), 1);
}

// Counting threads and a reader that takes and zeroes: no event is lost.
TEST(ConnMetricsConcurrency, ResetLosesNothing) {
  ConnMetrics m;
  constexpr int kThreads = 4, kEach = 20000;
  std::atomic<bool> done{false};
  int64_t taken = 0;
  std::thread reader([&] {
    while (!done.load()) taken += m.ReadBytesReset();
  });
  {
    std::vector<std::jthread> writers;
    for (int i = 0; i < kThreads; ++i) {
      writers.emplace_back([&] {
        for (int j = 0; j < kEach; ++j) m.ReadBytesInc(3);
      });
    }
  }
  done = true;
  reader.join();
  taken += m.ReadBytesReset();
  EXPECT_EQ(taken, int64_t{3} * kThreads * kEach);
}

}  // namespace
}  // namespace vorsel::agentlib
