// Heap allocation counting for a benchmark binary: replaces the global operator new and delete with versions that
// count every allocation and take their memory from malloc, so a benchmark can report allocations per call as the
// difference of AllocationCount() around its loop.
//
// Replacement allocation functions must be defined, non-inline, in exactly one translation unit of a program. Each
// benchmark binary is built from a single .cpp, so that file includes this header and nothing else in the binary
// may: a second including file in the same binary would fail to link with duplicate definitions.
//
// Thread safety: the counter is atomic (relaxed); counts taken while other threads allocate include theirs.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace vorsel::bench {

inline std::atomic<std::uint64_t> gAllocations{0};

// Allocations made through operator new since the program started.
inline std::uint64_t AllocationCount() { return gAllocations.load(std::memory_order_relaxed); }

}  // namespace vorsel::bench

// The replacements pair malloc with free; the compiler's new/delete pairing check cannot see that.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  vorsel::bench::gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  vorsel::bench::gAllocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

#pragma GCC diagnostic pop
