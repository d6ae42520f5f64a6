#include "agentlib/histogram.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace vorsel::agentlib {

void Histogram::Insert(double value, double count, bool exact) {
  std::size_t i = 0;
  while (i < n_ && bins_[i].value < value) ++i;
  if (i < n_ && bins_[i].value == value) {
    bins_[i].count += count;
    bins_[i].exact = bins_[i].exact && exact;
    return;
  }
  for (std::size_t j = n_; j > i; --j) bins_[j] = bins_[j - 1];
  bins_[i] = Bin{value, count, exact};
  ++n_;
}

void Histogram::Trim() {
  while (n_ > kMaxBins) {
    std::size_t best = 0;
    double bestGap = bins_[1].value - bins_[0].value;
    for (std::size_t i = 1; i + 1 < n_; ++i) {
      double gap = bins_[i + 1].value - bins_[i].value;
      if (gap < bestGap) {
        bestGap = gap;
        best = i;
      }
    }
    Bin& a = bins_[best];
    const Bin& b = bins_[best + 1];
    double c = a.count + b.count;
    a.value = (a.value * a.count + b.value * b.count) / c;
    a.count = c;
    a.exact = false;
    for (std::size_t j = best + 1; j + 1 < n_; ++j) bins_[j] = bins_[j + 1];
    --n_;
  }
}

void Histogram::Add(double value) {
  if (std::isnan(value)) return;
  if (total_ == 0) {
    min_ = max_ = value;
  } else {
    min_ = std::min(min_, value);
    max_ = std::max(max_, value);
  }
  ++total_;
  if (n_ < kMaxBins) {
    Insert(value, 1, true);
    return;
  }
  // Full: place the value and merge the closest pair of the kMaxBins + 1 bins
  // that makes, in one pass and at most one shift (the same outcome as
  // Insert followed by Trim).
  std::size_t i = 0;
  while (i < n_ && bins_[i].value < value) ++i;
  if (i < n_ && bins_[i].value == value) {
    bins_[i].count += 1;
    return;
  }
  // The combined sequence laid out once (the new value at position i), so
  // that its gaps are found without a test of where each element comes from;
  // the first closest pair wins, as in Trim. k names the left element of a pair.
  std::array<double, kMaxBins + 1> seq;
  for (std::size_t k = 0; k < i; ++k) seq[k] = bins_[k].value;
  seq[i] = value;
  for (std::size_t k = i; k < n_; ++k) seq[k + 1] = bins_[k].value;
  std::size_t best = 0;
  double bestGap = seq[1] - seq[0];
  for (std::size_t k = 1; k < n_; ++k) {
    const double gap = seq[k + 1] - seq[k];
    if (gap < bestGap) {
      bestGap = gap;
      best = k;
    }
  }
  auto merge = [](Bin& into, double v, double c) {
    double total = into.count + c;
    into.value = (into.value * into.count + v * c) / total;
    into.count = total;
    into.exact = false;
  };
  if (best + 1 == i) {  // the new value with its left neighbour
    merge(bins_[i - 1], value, 1);
  } else if (best == i) {  // the new value with its right neighbour
    merge(bins_[i], value, 1);
  } else if (best + 1 < i) {  // a pair left of it: close the gap, then place it
    merge(bins_[best], bins_[best + 1].value, bins_[best + 1].count);
    for (std::size_t k = best + 1; k + 1 < i; ++k) bins_[k] = bins_[k + 1];
    bins_[i - 1] = Bin{value, 1, true};
  } else {  // a pair right of it: pair (best-1, best) of the old bins
    std::size_t left = best - 1;
    merge(bins_[left], bins_[best].value, bins_[best].count);
    for (std::size_t k = best; k > i; --k) bins_[k] = bins_[k - 1];
    bins_[i] = Bin{value, 1, true};
  }
}

void Histogram::Merge(const Histogram& other) {
  if (other.total_ == 0) return;
  if (total_ == 0) {
    *this = other;
    return;
  }
  min_ = std::min(min_, other.min_);
  max_ = std::max(max_, other.max_);
  total_ += other.total_;
  for (std::size_t i = 0; i < other.n_; ++i) {
    Insert(other.bins_[i].value, other.bins_[i].count, other.bins_[i].exact);
    Trim();
  }
}

double Histogram::Quantile(double q) const {
  if (total_ == 0) return -1;
  q = std::clamp(q, 0.0, 1.0);
  const double target = q * static_cast<double>(total_);
  // A piecewise-linear curve through (cumulative count, value) points:
  // (0, min), per bin either its centroid at the count below it plus half its
  // own, or for a one-value bin its value from the count below it to the
  // count above it, then (total, max).
  double prevCum = 0;
  double prevVal = min_;
  double below = 0;
  auto step = [&](double cum, double val, double& out) {
    if (target <= cum) {
      out = cum == prevCum ? val : prevVal + (val - prevVal) * (target - prevCum) / (cum - prevCum);
      return true;
    }
    prevCum = cum;
    prevVal = val;
    return false;
  };
  double out = 0;
  for (std::size_t i = 0; i < n_; ++i) {
    const Bin& b = bins_[i];
    if (b.exact) {
      if (step(below, b.value, out) || step(below + b.count, b.value, out)) return out;
    } else if (step(below + b.count / 2, b.value, out)) {
      return out;
    }
    below += b.count;
  }
  step(static_cast<double>(total_), max_, out);
  return out;
}

}  // namespace vorsel::agentlib
