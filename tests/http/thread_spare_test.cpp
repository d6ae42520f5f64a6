#include "http/thread_spare.h"

#include <string>
#include <thread>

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

}  // namespace
}  // namespace vorsel::http
