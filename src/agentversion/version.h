// The mapping from a rules-address version to the range of template-library
// levels that the rule sets of that version get.
//
// Thread safety: pure functions over values.
#pragma once

#include <cstdint>

#include "core/error.h"

namespace vorsel::agentversion {

// The lowest and the highest level of the template function library.
struct GoshVersionRange {
  int64_t Min = 0;
  int64_t Max = 0;
  friend bool operator==(const GoshVersionRange&, const GoshVersionRange&) = default;
};

// 0 gives levels 0..2, 1 gives levels 0..3; any other version is an error.
core::Result<GoshVersionRange> URLVersionToGoshRange(int64_t urlVersion);

}  // namespace vorsel::agentversion
