/*
 * Keeps the process-wide processing switch and converts enabled states between number, text and
 * display name.
 */
#include "agent/state.h"

#include <atomic>

namespace vorsel::agent {

namespace {
std::atomic<int32_t> processingSwitch{1};
}  // namespace

bool ProcessingRequests() { return processingSwitch.load(std::memory_order_acquire) != 0; }

// The release half pairs with the acquire load in ProcessingRequests: a thread that sees the new
// value also sees what was written before the switch.
void SetProcessingRequests(bool on) { processingSwitch.exchange(on ? 1 : 0, std::memory_order_acq_rel); }

EnabledState EnabledStateFromInt32(int32_t v) {
  // Only listed values reach the cast; 7, for example, becomes EnabledUnknown.
  switch (v) {
    case EnabledOff:
    case EnabledBlock:
    case EnabledLog:
      return static_cast<EnabledState>(v);
    default:
      return EnabledUnknown;
  }
}

Level ToAgentLevel(EnabledState s) {
  switch (s) {
    case EnabledOff:
      return Level("off");
    case EnabledBlock:
      return Level("block");
    case EnabledLog:
      return Level("log");
    default:
      return Level("unknown");
  }
}

// Reverses ToAgentLevel for all four states: "unknown" matches no branch and so returns
// EnabledUnknown.
EnabledState Level::ToAgentEnabled() const {
  if (text_ == "log") return EnabledLog;
  if (text_ == "off") return EnabledOff;
  if (text_ == "block") return EnabledBlock;
  return EnabledUnknown;
}

std::string Level::Display() const {
  if (text_ == "log") return "Non-blocking";
  if (text_ == "off") return "Off";
  if (text_ == "block") return "Blocking";
  return "Unknown";
}

}  // namespace vorsel::agent
