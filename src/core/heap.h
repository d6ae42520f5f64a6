// The process heap: the allocator's figures, and the return of the memory it
// holds free to the system.
//
// The allocator keeps what a thread frees in that thread's arena, for the
// thread's next allocations, and gives back to the system only the free space
// at the top of an arena. Records that lived long and were freed together (a
// burst of tracked requests that the cleaner drops) leave free space between
// the few that stay, so without help the process keeps its peak size for
// good. TrimHeapWhenGrown gives the free pages inside the arenas back once the
// arenas hold much more free memory than they did at their low point.
//
// In a sanitizer build the sanitizer's allocator serves every allocation:
// the figures are then those of the unused system allocator, and trimming
// does nothing.
//
// Thread safety: every function may be called from any thread at any time.
// Reading the figures and trimming walk every arena with that arena's lock
// held, one arena at a time, so an allocation in the arena being walked waits
// for that arena's walk (a few milliseconds for an arena of tens of MiB).
#pragma once

#include <cstdint>

namespace vorsel::core {

struct HeapStats {
  uint64_t inUse = 0;  // bytes allocated and not freed
  uint64_t free = 0;   // bytes the arenas hold free (trimmed pages included)
};

HeapStats ReadHeapStats();

// When to trim, from successive readings of the free bytes: when they stand
// at least `grown` above the lowest reading since the last trim (or since the
// first reading). Trimming gives pages back but leaves the free bytes as they
// are, so a trim's reading is the new low point. Not thread-safe.
class HeapTrimPolicy {
 public:
  explicit HeapTrimPolicy(uint64_t grown) : grown_(grown) {}
  // Takes a reading; true when a trim is due (the reading is then the low point).
  bool Due(uint64_t free);

 private:
  const uint64_t grown_;
  uint64_t low_ = UINT64_MAX;
};

// The free bytes that must have accumulated above the low point before the
// process's trim gives them back.
inline constexpr uint64_t kTrimHeapGrowth = 16ull << 20;

// Reads the process's figures and trims (every whole free page of every arena
// goes back to the system) when the process-wide policy with kTrimHeapGrowth
// says so; returns whether it trimmed. Called after work that may have freed
// much at once.
bool TrimHeapWhenGrown();

}  // namespace vorsel::core
