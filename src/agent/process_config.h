// ProcessConfig: turns a loaded option record into the Config the agent runs
// with: validates the options, fills in what depends on the machine, derives
// the local networks, the reverse-proxy listeners and the custom request
// headers, and logs what it decided.
//
// Three conditions end the process through core::Fatal: a negative
// max-procs, a sample-percent outside 0..100 and a host name the system
// cannot give. Every other failure is returned.
//
// Thread safety: runs on the caller's thread; loads are serialised by the
// caller. The machine facts used are read through MachineInfo, which tests
// replace before any load runs.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/config.h"
#include "agent/raw_config.h"
#include "core/error.h"

namespace vorsel::agent {

core::Result<std::shared_ptr<const Config>> ProcessConfig(RawConfig raw, bool starting);

// The machine facts configuration processing asks for.
struct MachineInfo {
  std::function<int()> NumCPU;                          // processors offered to the process
  std::function<core::Result<std::string>()> Hostname;  // the system's host name
};
// Replaces the machine facts; an empty member restores the real one.
void SetMachineInfo(MachineInfo info);

// The memory manager's collection target that debug-gc-percent sets (kept
// for the log line; starts at 100).
int64_t GCPercent();

}  // namespace vorsel::agent
