/*
 * Maps each known version to a fixed range; a new version stays an error until it gets its own
 * case.
 */
#include "agentversion/version.h"

#include <string>

namespace vorsel::agentversion {

core::Result<GoshVersionRange> URLVersionToGoshRange(int64_t urlVersion) {
  switch (urlVersion) {
    case 0:
      return GoshVersionRange{0, 2};
    case 1:
      return GoshVersionRange{0, 3};
    default:
      return core::Err("invalid url range only 0 or 1 are supported - urlVersion=" + std::to_string(urlVersion));
  }
}

}  // namespace vorsel::agentversion
