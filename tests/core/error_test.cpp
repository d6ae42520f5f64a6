/*
 * Checks an error type that pairs a kind code with a text, and the Result that holds either a
 * value or such an error.
 */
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
  EXPECT_EQ(r.error().What(), "odd value");
  EXPECT_EQ(r.error().Wrap("half: ").What(), "half: odd value");
}

// Wrap puts its prefix before the text and keeps the code, so a caller can still test the kind of
// a wrapped error.
TEST(Error, CodesTellKindsApartAndSurviveWrap) {
  const Error plain("value out of range");
  EXPECT_EQ(plain.Code(), ErrorCode::kOther);
  EXPECT_FALSE(plain.IsRange());  // the text alone never makes a kind

  const Error e = Error(ErrorCode::kTimeout, "i/o timeout").Wrap("read: ");
  EXPECT_TRUE(e.IsTimeout());
  EXPECT_TRUE(e.Is(ErrorCode::kTimeout));
  EXPECT_FALSE(e.IsCanceled());
  EXPECT_EQ(e.What(), "read: i/o timeout");

  // Equal errors have the same kind and the same text.
  EXPECT_EQ(Error(ErrorCode::kNotFound, "x"), Error(ErrorCode::kNotFound, "x"));
  // The texts match, but an error built from text alone has the kind kOther.
  EXPECT_NE(Error(ErrorCode::kNotFound, "x"), Error("x"));

  Result<int> r = Err(ErrorCode::kResourceExceeded, "too big");
  EXPECT_TRUE(r.error().IsResourceExceeded());
}

// The texts are lower case, unlike those of glibc's strerror; PathError puts the operation and the
// path in front.
TEST(Error, SystemTexts) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(PathError("open", "/x/y", ENOTDIR).What(), "open /x/y: not a directory");
}

}  // namespace
}  // namespace vorsel::core
