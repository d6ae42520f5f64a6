/*
 * Checks a histogram that estimates quantiles from a bounded number of bins. Values enter by Add
 * or by Merge with another histogram; once the bins are used up, the closest pair is joined, which
 * costs accuracy but not the count. The tests therefore demand exact answers for few distinct
 * values and allow a tolerance for many.
 */
#include "agentlib/histogram.h"

#include <gtest/gtest.h>

namespace vorsel::agentlib {
namespace {

// With no values there is no quantile, and -1 stands for that at both ends of the range too.
TEST(Histogram, EmptyAnswersMinusOne) {
  Histogram h;
  for (double q : {0.0, 0.5, 0.99, 1.0}) EXPECT_EQ(h.Quantile(q), -1);
}

TEST(Histogram, KnownInputs) {
  struct Case {
    const char* name;
    std::vector<double> values;
    double q, want, tolerance;
  };
  std::vector<double> hundred;
  for (int i = 1; i <= 100; ++i) hundred.push_back(i);
  std::vector<double> reversed(hundred.rbegin(), hundred.rend());
  // Of 100 values 95 are 1 and five are 1000, so the median falls among the ones and the 99th
  // percentile among the thousands.
  std::vector<double> skewed(95, 1.0);
  for (int i = 0; i < 5; ++i) skewed.push_back(1000);
  const Case cases[] = {
      {"one value", {7.5}, 0.5, 7.5, 0},
      {"one value, high quantile", {7.5}, 0.99, 7.5, 0},
      {"repeats of one value", {3, 3, 3, 3}, 0.95, 3, 0},
      {"two values, median is the lower", {1, 3}, 0.5, 1, 0},
      {"two values, 95th is the upper", {1, 3}, 0.95, 3, 0},
      {"uniform median", hundred, 0.5, 50.5, 1.5},
      {"uniform 95th", hundred, 0.95, 95, 2},
      {"uniform 99th", hundred, 0.99, 99, 2},
      {"order does not matter much", reversed, 0.5, 50.5, 1.5},
      {"skewed median", skewed, 0.5, 1, 0},
      {"skewed 99th", skewed, 0.99, 1000, 200},
      {"top is the largest value", hundred, 1.0, 100, 0},
      {"bottom is the smallest value", hundred, 0.0, 1, 0},
  };
  for (const auto& c : cases) {
    Histogram h;
    for (double v : c.values) h.Add(v);
    EXPECT_LE(h.Bins(), Histogram::kMaxBins) << c.name;
    EXPECT_NEAR(h.Quantile(c.q), c.want, c.tolerance) << c.name;
    EXPECT_EQ(h.Count(), c.values.size()) << c.name;
  }
}

// The one-pass placement of a full histogram ends where inserting and then
// merging the closest pair would: merging one-value histograms takes that path.
// Whole numbers make gaps of exactly equal width, where the first closest
// pair must win; sevenths make gaps that differ in their last bits.
TEST(Histogram, FullAddMatchesInsertThenMerge) {
  struct Case {
    const char* name;
    double (*value)(uint32_t);
  };
  const Case cases[] = {
      {"sevenths", [](uint32_t x) { return (x >> 8) % 1000 / 7.0; }},
      {"whole numbers, equal gaps", [](uint32_t x) { return static_cast<double>((x >> 8) % 64); }},
      {"spread, few repeats", [](uint32_t x) { return static_cast<double>(x >> 4) / 1e3; }},
  };
  for (const Case& c : cases) {
    Histogram fast, reference;
    uint32_t x = 12345;
    for (int i = 0; i < 5000; ++i) {
      // A fixed start and unsigned arithmetic, which wraps by definition, give the same sequence
      // on every run. The cases shift the lowest bits away, as those repeat after few steps.
      x = x * 1103515245u + 12345u;
      double v = c.value(x);
      fast.Add(v);
      Histogram one;
      one.Add(v);
      reference.Merge(one);
    }
    ASSERT_EQ(fast.Bins(), reference.Bins()) << c.name;
    // Exact equality, with no tolerance: joining a different pair even once could shift a quantile
    // slightly.
    for (int q = 0; q <= 100; ++q) EXPECT_EQ(fast.Quantile(q / 100.0), reference.Quantile(q / 100.0)) << c.name << q;
  }
}

TEST(Histogram, Merge) {
  Histogram all, odd, even;
  for (int i = 1; i <= 1000; ++i) {
    all.Add(i);
    (i % 2 ? odd : even).Add(i);
  }
  // Works on a copy, so odd keeps its 500 values, and the merge with even brings the count to
  // 1000.
  Histogram merged = odd;
  merged.Merge(even);
  EXPECT_EQ(merged.Count(), 1000u);
  EXPECT_LE(merged.Bins(), Histogram::kMaxBins);
  for (double q : {0.5, 0.95, 0.99}) EXPECT_NEAR(merged.Quantile(q), all.Quantile(q), 15) << q;

  Histogram empty;
  // An empty histogram must change nothing, whichever side of the merge it is on.
  Histogram same = all;
  same.Merge(empty);
  for (double q : {0.5, 0.99}) EXPECT_EQ(same.Quantile(q), all.Quantile(q));
  empty.Merge(all);
  for (double q : {0.5, 0.99}) EXPECT_EQ(empty.Quantile(q), all.Quantile(q));

  all.Reset();
  EXPECT_EQ(all.Quantile(0.5), -1);
}

}  // namespace
}  // namespace vorsel::agentlib
