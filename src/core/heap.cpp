#include "core/heap.h"

#include <malloc.h>

#include <mutex>

namespace vorsel::core {

HeapStats ReadHeapStats() {
  const struct mallinfo2 m = ::mallinfo2();
  return HeapStats{.inUse = m.uordblks, .free = m.fordblks};
}

bool HeapTrimPolicy::Due(uint64_t free) {
  if (free < low_) low_ = free;
  if (free - low_ < grown_) return false;
  low_ = free;
  return true;
}

bool TrimHeapWhenGrown() {
  static std::mutex mu;
  static HeapTrimPolicy policy(kTrimHeapGrowth);
  // One trim at a time: a second caller meanwhile has nothing left to give.
  std::lock_guard lock(mu);
  if (!policy.Due(ReadHeapStats().free)) return false;
  (void)::malloc_trim(0);
  return true;
}

}  // namespace vorsel::core
