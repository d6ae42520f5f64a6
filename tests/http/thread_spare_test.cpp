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

struct SpareTestTagStack;
constexpr size_t kStackDepth = 3;
using SpareStack = ThreadSpare<std::string, SpareTestTagStack, kStackDepth>;

// A thread that keeps several spares hands them back last kept first, each
// with its storage; once it keeps as many as it may, a new one takes the
// place of the last one kept. Other threads have spares of their own.
TEST(ThreadSpare, KeptSparesComeBackLastFirst) {
  EXPECT_EQ(SpareStack::Take(), "");
  std::vector<const char*> storage;
  for (char c : std::string("abc")) {
    std::string text(100, c);
    storage.push_back(text.data());
    SpareStack::Keep(std::move(text));
  }
  std::string other = "unset";
  std::thread([&] {
    other = SpareStack::Take();
    SpareStack::Keep(std::string(100, 't'));  // this thread's, not the first one's
  }).join();
  EXPECT_EQ(other, "");
  for (size_t i = kStackDepth; i-- > 0;) {
    std::string back = SpareStack::Take();
    EXPECT_EQ(back, std::string(100, "abc"[i])) << i;
    EXPECT_EQ(back.data(), storage[i]) << i;
  }
  EXPECT_EQ(SpareStack::Take(), "");

  for (char c : std::string("1234")) SpareStack::Keep(std::string(50, c));  // one more than it keeps
  EXPECT_EQ(SpareStack::Take(), std::string(50, '4'));
  EXPECT_EQ(SpareStack::Take(), std::string(50, '2'));
  EXPECT_EQ(SpareStack::Take(), std::string(50, '1'));
  EXPECT_EQ(SpareStack::Take(), "");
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
