// A streaming numeric histogram: a bounded set of (centroid, count) bins
// that estimates quantiles of a stream of values in constant space.
//
// Each Add places the value as a bin of its own (or adds 1 to a bin with the
// same centroid) and, when that makes more bins than the bound, merges the two
// adjacent bins whose centroids are closest into one at their weighted mean.
// Quantile(q) interpolates linearly over the cumulative counts, taking each
// merged bin's half count at its centroid, a bin that holds only one value
// (never merged with another) as all its count at that value, and the
// smallest and largest values seen at the two ends; so a histogram of one
// value answers that value for every q, and a run of equal values is not
// smeared towards its neighbours. An empty histogram answers -1. Merge folds another histogram's bins in
// and reduces to the bound the same way.
//
// Thread safety: none; callers lock (see Meta).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vorsel::agentlib {

class Histogram {
 public:
  static constexpr std::size_t kMaxBins = 20;

  void Add(double value);
  // An estimate of the q-quantile (0 <= q <= 1); -1 when empty.
  double Quantile(double q) const;
  void Merge(const Histogram& other);
  void Reset() { *this = Histogram(); }

  uint64_t Count() const { return total_; }
  std::size_t Bins() const { return n_; }

 private:
  struct Bin {
    double value;
    double count;
    bool exact;  // every value in the bin is `value`
  };
  // Inserts a bin in centroid order, one slot beyond the bound at most.
  void Insert(double value, double count, bool exact);
  // Merges the closest adjacent pair until at most maxBins remain.
  void Trim();

  std::array<Bin, kMaxBins + 1> bins_{};  // bins_[0..n_) sorted by value
  std::size_t n_ = 0;
  uint64_t total_ = 0;
  double min_ = 0;
  double max_ = 0;
};

}  // namespace vorsel::agentlib
