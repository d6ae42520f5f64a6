/*
 * Checks that URL versions 0 and 1 each map to their own GoshVersionRange and that other numbers
 * give an error.
 */
#include "agentversion/version.h"

#include <gtest/gtest.h>

namespace vorsel::agentversion {
namespace {

TEST(URLVersionToGoshRange, KnownVersions) {
  EXPECT_EQ(*URLVersionToGoshRange(0), (GoshVersionRange{0, 2}));
  EXPECT_EQ(*URLVersionToGoshRange(1), (GoshVersionRange{0, 3}));
}

// The cases sit just outside the accepted pair, on either side; the message repeats the number,
// sign included.
TEST(URLVersionToGoshRange, OtherVersionsFail) {
  struct Case {
    int64_t v;
    const char* want;
  } cases[] = {
      {2, "invalid url range only 0 or 1 are supported - urlVersion=2"},
      {-1, "invalid url range only 0 or 1 are supported - urlVersion=-1"},
  };
  for (const auto& c : cases) {
    auto r = URLVersionToGoshRange(c.v);
    ASSERT_FALSE(r.has_value()) << c.v;
    EXPECT_EQ(r.error().What(), c.want);
  }
}

}  // namespace
}  // namespace vorsel::agentversion
