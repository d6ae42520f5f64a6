#include "core/error.h"

#include <gtest/gtest.h>

namespace vorsel::core {
namespace {

Result<int> Half(int v) {
  if (v % 2 != 0) return Err("odd value");
  return v / 2;
}

TEST(Error, ResultCarriesValueOrError) {
  EXPECT_EQ(*Half(4), 2);
  auto r = Half(3);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "odd value");
  EXPECT_EQ(r.error().Wrap("half: ").Message(), "half: odd value");
}

}  // namespace
}  // namespace vorsel::core
