#include "http/thread_spare.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vorsel::http {
namespace {

struct SpareTestTagA;
struct SpareTestTagB;
using SpareA = ThreadSpare<std::string, SpareTestTagA>;
using SpareB = ThreadSpare<std::string, SpareTestTagB>;

// What a thread keeps comes back to that thread, storage and all, once; other
// threads and other tags have slots of their own.
TEST(ThreadSpare, KeptStorageGoesBackToItsThreadOnce) {
  EXPECT_EQ(SpareA::Take(), "");  // nothing kept yet: an empty one
  std::string text(200, 'k');
  const char* storage = text.data();
  SpareA::Keep(std::move(text));
  SpareB::Keep(std::string(100, 'b'));

  std::string other = "unset";
  std::thread([&] { other = SpareA::Take(); }).join();
  EXPECT_EQ(other, "");

  std::string back = SpareA::Take();
  EXPECT_EQ(back, std::string(200, 'k'));
  EXPECT_EQ(back.data(), storage);
  EXPECT_EQ(SpareA::Take(), "");  // handed over, not copied
  EXPECT_EQ(SpareB::Take(), std::string(100, 'b'));

  SpareA::Keep(std::string(50, '1'));
  SpareA::Keep(std::string(50, '2'));  // the later one takes the slot
  EXPECT_EQ(SpareA::Take(), std::string(50, '2'));
}

struct Blocked : ThreadBlocks<Blocked> {
  explicit Blocked(int v) : value(v) {}
  int value;
  char room[40] = {};
};
struct BiggerBlocked : Blocked {
  BiggerBlocked() : Blocked(0) {}
  char more[200] = {};
};

// A dropped object's block makes the thread's next one; a block stays with
// the thread that dropped it, and an object of another size than the class's
// never takes one.
TEST(ThreadBlocks, ADroppedBlockMakesTheThreadsNextObject) {
  auto* a = new Blocked(1);
  void* block = a;
  delete a;
  auto* b = new Blocked(2);
  EXPECT_EQ(static_cast<void*>(b), block);
  EXPECT_EQ(b->value, 2);

  std::thread([&] {
    auto* fresh = new Blocked(3);  // this thread keeps nothing yet
    EXPECT_NE(static_cast<void*>(fresh), block);
    delete b;  // dropped here: the block is this thread's now
    auto* c = new Blocked(4);
    EXPECT_EQ(static_cast<void*>(c), block);
    auto* bigger = new BiggerBlocked();
    EXPECT_NE(static_cast<void*>(bigger), static_cast<void*>(fresh));
    delete bigger;
    delete c;
    delete fresh;
  }).join();

  std::vector<Blocked*> many;
  for (int i = 0; i < 40; i++) many.push_back(new Blocked(i));  // more than a thread keeps
  for (Blocked* m : many) delete m;
  for (int i = 0; i < 40; i++) many[static_cast<size_t>(i)] = new Blocked(i);
  for (int i = 0; i < 40; i++) EXPECT_EQ(many[static_cast<size_t>(i)]->value, i);
  for (Blocked* m : many) delete m;
}

}  // namespace
}  // namespace vorsel::http
