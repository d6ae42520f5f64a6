#include "gosh/header_map.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vorsel::gosh {
namespace {

struct H {
  std::string Name;
  std::string Value;
};
using V = std::vector<std::string_view>;

HeaderMap Borrowing(std::vector<H> list) {
  auto owned = std::make_shared<const std::vector<H>>(std::move(list));
  HeaderMap m;
  m.AssignBorrowed(*owned, owned);
  return m;
}

TEST(HeaderMap, LooksUpInAnyCase) {
  HeaderMap m = Borrowing(
      {{"HOST", "shop"}, {"Accept", "a"}, {"accept", "b"}, {"X-Long-Header-Name-Beyond-Sso", "v"}, {"ÀB", "unicode"}});
  EXPECT_EQ(m.Get("host"), "shop");
  EXPECT_EQ(m.Get("Host"), "shop");
  EXPECT_EQ(m.GetAll("ACCEPT"), (V{"a", "b"}));
  EXPECT_EQ(m.Get("x-long-header-name-beyond-sso"), "v");
  EXPECT_EQ(m.Get("àb"), "unicode");
  EXPECT_EQ(m.Get("Àb"), "unicode");
  EXPECT_TRUE(m.Exists("X-LONG-HEADER-NAME-BEYOND-SSO"));
  EXPECT_EQ(m.Get("missing"), "");
  EXPECT_TRUE(m.GetAll("missing").empty());
  EXPECT_FALSE(m.Exists("missing"));
  EXPECT_EQ(m.Keys(), (V{"accept", "host", "x-long-header-name-beyond-sso", "àb"}));
  EXPECT_EQ(m.Len(), 4u);
  EXPECT_EQ(HeaderMap::NormalizeKey("Content-TYPE"), "content-type");
  std::string longKey(300, 'K');
  EXPECT_FALSE(m.Exists(longKey));
}

TEST(HeaderMap, ChangesAndCopies) {
  HeaderMap m;
  EXPECT_TRUE(m.Append("Accept", "a"));
  EXPECT_TRUE(m.Append("ACCEPT", "b"));
  EXPECT_EQ(m.GetAll("accept"), (V{"a", "b"}));
  HeaderMap copy = m;
  EXPECT_TRUE(m.Set("accept", "c"));
  EXPECT_EQ(m.GetAll("Accept"), (V{"c"}));
  EXPECT_EQ(copy.GetAll("Accept"), (V{"a", "b"}));
  EXPECT_TRUE(m.Delete("ACCEPT"));
  EXPECT_FALSE(m.Exists("accept"));
  EXPECT_TRUE(m.Delete("never-there"));
  EXPECT_TRUE(copy.Exists("accept"));
  std::string value = "temporary";
  m.Set("X", value);
  value.assign("overwritten");
  EXPECT_EQ(m.Get("x"), "temporary");  // the map keeps its own text
}

TEST(HeaderMap, BorrowedTextsOutliveTheBuilder) {
  HeaderMap m;
  {
    HeaderMap built = Borrowing({{"User-Agent", "Mozilla/5.0 (long enough for the heap)"}});
    m = built;
  }
  m.Append("user-agent", "second");
  EXPECT_EQ(m.GetAll("USER-AGENT"), (V{"Mozilla/5.0 (long enough for the heap)", "second"}));
  m.AssignBorrowed(std::vector<H>{}, nullptr);
  EXPECT_TRUE(m.Empty());
}

}  // namespace
}  // namespace vorsel::gosh
