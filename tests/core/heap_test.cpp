#include "core/heap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace vorsel::core {
namespace {

TEST(HeapTrimPolicy, TrimsOnceTheFreeBytesStandTheGrowthAboveTheirLowPoint) {
  struct Case {
    const char* name;
    std::vector<uint64_t> readings;
    std::vector<bool> due;
  };
  const Case cases[] = {
      {"the first reading is the low point", {100}, {false}},
      {"growth short of the bound, then reaching it", {100, 105, 109, 110, 111}, {false, false, false, true, false}},
      {"a fall lowers the low point", {100, 50, 59, 60}, {false, false, false, true}},
      {"a trim's reading is the next low point", {0, 10, 19, 20}, {false, true, false, true}},
      {"after a trim, a fall and a new growth", {0, 30, 25, 34, 35}, {false, true, false, false, true}},
      {"a jump far past the bound", {0, 1000, 1000, 1009}, {false, true, false, false}},
  };
  for (const Case& c : cases) {
    HeapTrimPolicy p(10);
    std::vector<bool> got;
    for (uint64_t r : c.readings) got.push_back(p.Due(r));
    EXPECT_EQ(got, c.due) << c.name;
  }
}

#ifndef VORSEL_SANITIZED  // a sanitizer's own allocator serves these builds: nothing of theirs is there to trim
uint64_t ResidentBytes() {
  std::ifstream f("/proc/self/smaps_rollup");
  std::string key;
  uint64_t kb = 0;
  while (f >> key) {
    if (key == "Rss:") {
      f >> kb;
      return kb * 1024;
    }
  }
  return 0;
}

// Blocks of a long-lived burst freed together but for a few that stay: the
// pages between the survivors go back only with the trim.
TEST(TrimHeapWhenGrown, GivesBackTheFreePagesBetweenTheBlocksThatStay) {
  (void)TrimHeapWhenGrown();                        // the low point before the burst
  constexpr size_t kBlock = 4000, kBlocks = 24000;  // ~92 MiB, each below the size that gets its own mapping
  std::vector<std::unique_ptr<char[]>> blocks;
  blocks.reserve(kBlocks);
  for (size_t i = 0; i < kBlocks; i++) {
    blocks.emplace_back(new char[kBlock]);
    std::memset(blocks.back().get(), static_cast<int>(i), kBlock);
  }
  for (size_t i = 0; i < kBlocks; i++) {
    if (i % 64 != 0) blocks[i].reset();  // one block in 64 stays, so no arena's top is free
  }
  const uint64_t before = ResidentBytes();
  EXPECT_GE(ReadHeapStats().free, kTrimHeapGrowth);
  EXPECT_TRUE(TrimHeapWhenGrown());
  const uint64_t after = ResidentBytes();
  EXPECT_GT(before, after + (48u << 20)) << "resident before " << before << ", after " << after;
  EXPECT_FALSE(TrimHeapWhenGrown()) << "nothing freed since";
}
#endif

}  // namespace
}  // namespace vorsel::core
