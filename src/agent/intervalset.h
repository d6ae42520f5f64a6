// IntervalSet: a set of IPv4 addresses held as sorted, disjoint, inclusive ranges.
//
// Built from addresses, CIDR networks and ranges (Add, AddRange), queried with Contains (one binary search), and
// carried in rules packages as its export text: padded standard Base64 of 5-byte records, one per CIDR block (the
// block's first address, most significant byte first, then its prefix length 1..32), interval by interval in
// ascending order, each interval as the shortest list of blocks that covers it. An empty set exports as "".
//
// Invariant after every successful operation: ascending, pairwise disjoint, each interval at most 4278190080 wide
// (Right - Left); Add and AddRange also merge overlapping and adjacent ranges, while an imported set keeps its
// records as they are (adjacent blocks stay separate intervals). One range added at a time may span at most 2^24
// addresses (a /8). When a merge makes an interval wider than the limit, the merged list is kept and the error
// reported.
//
// Addresses are IPv4 texts (an IPv4-mapped IPv6 text counts as its IPv4 address). IPv6 networks are refused like
// any other text that is no IPv4 address.
//
// Rules see the set as *agent.IntervalSet with the methods Add, AddRange, Contains, Len, String, Valid and Export;
// init scripts get one from the data key "ImportNewIntervalSet" (ImportNewIntervalSetFunc). Once the rule set's
// configuration is frozen, Add and AddRange through a rule end the run with an error.
//
// Thread safety: Contains, Len, String, Valid and Export only read and may run on many threads at once; Add and
// AddRange write and belong to the init script.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "tmpl/value.h"

namespace vorsel::agent {

struct Interval {
  uint32_t Left = 0;
  uint32_t Right = 0;
  // "[10.0.0.0, 10.0.0.255]"
  std::string String() const;
  friend bool operator==(const Interval&, const Interval&) = default;
};

class IntervalSet {
 public:
  // An address ("10.1.2.3") or a network ("10.1.2.0/24"). Errors: "Unable to parse %q", the CIDR parser's error,
  // "left %s > right %s", "Interval too large: [%s,%s]".
  core::Status Add(std::string_view text);
  // The inclusive range between two addresses.
  core::Status AddRange(std::string_view left, std::string_view right);
  // False for text that is no IPv4 address.
  bool Contains(std::string_view text) const;
  bool ContainsAddr(uint32_t x) const;
  size_t Len() const { return btree_.size(); }
  // One line "%d: %v\n" per interval.
  std::string String() const;
  // "left %s > right %s at pos %d", "Interval too large: [%s,%s]", "Overlapping regions [%s,%s] vs. [%s,%s]".
  core::Status Valid() const;
  // The export text; Valid's error when the set is not valid.
  core::Result<std::string> Export() const;
  std::span<const Interval> Intervals() const { return btree_; }

 private:
  friend core::Result<IntervalSet> ImportNewIntervalSet(std::string_view text);
  core::Status add(uint32_t left, uint32_t right);
  std::vector<Interval> btree_;
};

// A set from its export text. Errors: "Invalid data: %s" (Base64), "Wrong size data", Valid's errors.
core::Result<IntervalSet> ImportNewIntervalSet(std::string_view text);

// --- rule-language values ---
const tmpl::Type* IntervalSetType();  // *agent.IntervalSet
tmpl::Value IntervalSetValue(IntervalSet s);
// The set held by a value of IntervalSetType, or null.
const IntervalSet* AsIntervalSet(const tmpl::Value& v);
// ImportNewIntervalSet as a function value for the init script's data: func(string) (*agent.IntervalSet, error).
const tmpl::Callable* ImportNewIntervalSetFunc();

}  // namespace vorsel::agent
