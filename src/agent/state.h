// Process-wide agent state: the processing switch and the enabled state that a
// rule set asks for.
//
// Thread safety: the processing switch is one atomic word, read and written
// from any thread without a lock; the other functions are pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorsel::agent {

// Whether requests are inspected at all (on when the process starts).
bool ProcessingRequests();
void SetProcessingRequests(bool on);

// The state a rule set asks for.
enum EnabledState : int32_t {
  EnabledUnknown = 0,
  EnabledOff = 1,
  EnabledBlock = 2,
  EnabledLog = 3,
};

// The text form of an enabled state: "off", "block" or "log".
class Level {
 public:
  Level() = default;
  explicit Level(std::string text) : text_(std::move(text)) {}
  const std::string& Text() const { return text_; }
  // "log" 3, "off" 1, "block" 2, any other text 0 (exact, case-sensitive).
  EnabledState ToAgentEnabled() const;
  // "Non-blocking", "Off", "Blocking"; "Unknown" for any other text.
  std::string Display() const;
  friend bool operator==(const Level&, const Level&) = default;

 private:
  std::string text_;
};

// "off", "block", "log"; "unknown" for any other value.
Level ToAgentLevel(EnabledState s);

// The state of a 32-bit value: 1, 2 and 3 name a state, anything else is 0.
EnabledState EnabledStateFromInt32(int32_t v);

}  // namespace vorsel::agent
