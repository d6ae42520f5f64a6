// The enabled state that a rule set names, read from a rule-language value.
//
// Thread safety: a pure function.
#pragma once

#include "agent/state.h"
#include "tmpl/value.h"

namespace vorsel::agent {

// Only a value of the plain integer type counts: its low 32 bits give the
// state (1 off, 2 block, 3 log); every other value, text and other integer
// widths included, gives EnabledUnknown.
EnabledState ConvertAgentEnabledState(const tmpl::Value& v);

}  // namespace vorsel::agent
