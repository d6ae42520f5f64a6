// IPDecision: address texts with an expiration time, for rules that block or allow an address for a while.
//
// The map takes address texts as the rules give them (no parsing or normalisation) to signed 64-bit expiration
// times in the unit of the request's Timestamp (whole seconds of the Unix epoch). Match(ip, now) is true while the
// entry's expiration is later than now. Copies share the one map.
//
// Rules see it as gosh.IPDecision (made by NewIPDecision, level 0) with the field Map and the methods Add, Length
// and Match. Once the rule set's configuration is frozen, Add fails with an error instead of racing the readers.
//
// Thread safety: Match and Length only read and may run on many threads at once; Add writes and belongs to the init
// script (it refuses a frozen map).
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "tmpl/value.h"

namespace vorsel::gosh {

class IPDecision {
 public:
  IPDecision();

  // Sets or replaces the entry; always true, unless the map is frozen.
  core::Result<bool> Add(std::string_view ip, int64_t expiration);
  bool Match(std::string_view ip, int64_t now) const;
  size_t Length() const;
  // The map[string]int64 value shared by every copy.
  const tmpl::Value& Map() const { return map_; }

 private:
  tmpl::Value map_;
};

IPDecision NewIPDecision();

// The record type gosh.IPDecision, a value holding d, and the decision held by a value (or null).
const tmpl::Type* IPDecisionType();
tmpl::Value IPDecisionValue(IPDecision d);
const IPDecision* AsIPDecision(const tmpl::Value& v);

// The rule-language constructor NewIPDecision (level 0), for the function tables.
const tmpl::Callable* NewIPDecisionFunc();

}  // namespace vorsel::gosh
