#include "core/snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vorsel::core {
namespace {

struct Entry {
  int a;
  int b;  // always equal to a in a published value
};

TEST(Snapshot, StartsEmptyAndPublishes) {
  Snapshot<Entry> s;
  EXPECT_EQ(s.Load(), nullptr);
  s.Store(std::make_shared<const Entry>(Entry{1, 1}));
  auto held = s.Load();
  s.Store(std::make_shared<const Entry>(Entry{2, 2}));
  EXPECT_EQ(held->a, 1);  // a reader keeps what it loaded
  EXPECT_EQ(s.Load()->a, 2);
}

// A replaced value is released as soon as no reader holds it (each shard's
// hold on it goes with the store), and not before.
TEST(Snapshot, ReleasesAReplacedValueOnceNoReaderHoldsIt) {
  Snapshot<Entry> s;
  auto first = std::make_shared<const Entry>(Entry{1, 1});
  std::weak_ptr<const Entry> watch = first;
  s.Store(std::move(first));
  auto held = s.Load();
  s.Store(std::make_shared<const Entry>(Entry{2, 2}));
  EXPECT_FALSE(watch.expired());
  held.reset();
  EXPECT_TRUE(watch.expired());
  s.Store(nullptr);
  EXPECT_EQ(s.Load(), nullptr);
}

// Readers never see a value that is not whole, while a writer keeps replacing it.
TEST(SnapshotConcurrency, ReadersSeeWholeValues) {
  Snapshot<Entry> s(std::make_shared<const Entry>(Entry{0, 0}));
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
  for (int i = 1; i <= 20000; ++i) s.Store(std::make_shared<const Entry>(Entry{i, i}));
  stop = true;
  readers.clear();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(s.Load()->a, 20000);
}

// Each thread sees the values in the order they were stored, and after two
// writers race, every thread (whichever shard it reads) sees the same last value.
TEST(SnapshotConcurrency, ThreadsSeeStoresInOrderAndAgreeOnTheLast) {
  Snapshot<Entry> s(std::make_shared<const Entry>(Entry{0, 0}));
  std::atomic<bool> stop{false};
  std::atomic<int> backwards{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 6; ++i) {
    readers.emplace_back([&] {
      int last = 0;
      while (!stop.load()) {
        int a = s.Load()->a;
        if (a < last) backwards.fetch_add(1);
        last = a;
      }
    });
  }
  for (int i = 1; i <= 2000; ++i) s.Store(std::make_shared<const Entry>(Entry{i, i}));
  stop = true;
  readers.clear();
  EXPECT_EQ(backwards.load(), 0);

  std::vector<std::jthread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&s, w] {
      for (int i = 0; i < 2000; ++i) s.Store(std::make_shared<const Entry>(Entry{w, w}));
    });
  }
  writers.clear();
  const int final = s.Load()->a;
  std::vector<std::jthread> lookers;
  std::atomic<int> disagree{0};
  for (int i = 0; i < 40; ++i) {
    lookers.emplace_back([&] {
      if (s.Load()->a != final) disagree.fetch_add(1);
    });
  }
  lookers.clear();
  EXPECT_EQ(disagree.load(), 0);
}

}  // namespace
}  // namespace vorsel::core
