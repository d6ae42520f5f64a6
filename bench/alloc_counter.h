// Heap allocation counting for a benchmark binary: replaces the global operator new and delete with versions that
// count every allocation and take their memory from malloc, so a benchmark can report allocations per call as the
// difference of AllocationCount() around its loop.
//
// Replacement allocation functions must be defined, non-inline, in exactly one translation unit of a program. Each
// benchmark binary is built from a single .cpp, so that file includes this header and nothing else in the binary
// may: a second including file in the same binary would fail to link with duplicate definitions.
//
// Thread safety: the counters are atomic (relaxed); counts taken while other threads allocate include theirs. Each
// thread counts in a slot on a cache line of its own (threads past the slot count share them), so that threads
// allocating at once do not all contend for one line: a single shared counter costs a many-threaded benchmark more
// than the allocations it counts.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace vorsel::bench {

inline constexpr std::size_t kAllocSlots = 64;
struct alignas(64) AllocSlot {
  std::atomic<std::uint64_t> n{0};
};
inline AllocSlot gAllocSlots[kAllocSlots];
inline std::atomic<std::size_t> gNextAllocSlot{0};
inline thread_local std::size_t tAllocSlot = kAllocSlots;  // none taken yet
inline thread_local std::uint64_t tAllocs = 0;             // the calling thread's own

inline void CountAllocation() {
  ++tAllocs;
  std::size_t s = tAllocSlot;
  if (s == kAllocSlots) s = tAllocSlot = gNextAllocSlot.fetch_add(1, std::memory_order_relaxed) % kAllocSlots;
  gAllocSlots[s].n.fetch_add(1, std::memory_order_relaxed);
}

// Allocations the calling thread made through operator new (for a benchmark
// whose threads each run the measured code).
inline std::uint64_t ThreadAllocationCount() { return tAllocs; }

// Allocations made through operator new since the program started, by every thread.
inline std::uint64_t AllocationCount() {
  std::uint64_t n = 0;
  for (const auto& s : gAllocSlots) n += s.n.load(std::memory_order_relaxed);
  return n;
}

}  // namespace vorsel::bench

// The replacements pair malloc with free; the compiler's new/delete pairing check cannot see that.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  vorsel::bench::CountAllocation();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  vorsel::bench::CountAllocation();
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

#pragma GCC diagnostic pop
