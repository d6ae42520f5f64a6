/*
 * Reduces a rule value to 32 bits and maps it to an enabled state.
 */
#include "agent/agent_enabled.h"

namespace vorsel::agent {

EnabledState ConvertAgentEnabledState(const tmpl::Value& v) {
  if (!tmpl::IsExactlyInt(v)) return EnabledUnknown;
  // 4294967298 (2^32 + 2) becomes 2, block.
  const auto low = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v.AsInt())));
  return EnabledStateFromInt32(low);
}

}  // namespace vorsel::agent
