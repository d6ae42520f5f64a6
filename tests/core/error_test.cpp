#include "core/error.h"

#include <gtest/gtest.h>

#include <cerrno>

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

TEST(Error, SystemTexts) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(PathError("open", "/x/y", ENOTDIR).What(), "open /x/y: not a directory");
}

}  // namespace
}  // namespace vorsel::core
