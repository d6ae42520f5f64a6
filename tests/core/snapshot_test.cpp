#include "core/snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vorsel::core {
namespace {

struct Pair {
  int a;
  int b;  // always equal to a in a published value
};

TEST(Snapshot, StartsEmptyAndPublishes) {
  Snapshot<Pair> s;
  EXPECT_EQ(s.Load(), nullptr);
  s.Store(std::make_shared<const Pair>(Pair{1, 1}));
  auto held = s.Load();
  s.Store(std::make_shared<const Pair>(Pair{2, 2}));
  EXPECT_EQ(held->a, 1);  // a reader keeps what it loaded
  EXPECT_EQ(s.Load()->a, 2);
}

// Readers never see a value that is not whole, while a writer keeps replacing it.
TEST(SnapshotConcurrency, ReadersSeeWholeValues) {
  Snapshot<Pair> s(std::make_shared<const Pair>(Pair{0, 0}));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto p = s.Load();
        if (p->a != p->b) torn.fetch_add(1);
      }
    });
  }
  for (int i = 1; i <= 20000; ++i) s.Store(std::make_shared<const Pair>(Pair{i, i}));
  stop = true;
  readers.clear();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(s.Load()->a, 20000);
}

}  // namespace
}  // namespace vorsel::core
