/*
 * Checks that a header map finds names in any letter case, keeps the values of a repeated name in
 * order and leaves a copy unaffected by later changes. Maps are filled either one header at a time
 * or by AssignBorrowed, which takes a whole list together with an owner for its texts. The last
 * test compares stored keys, lookups and NormalizeKey with core::ToLower, so all of them must
 * agree on one lowering.
 */
#include "gosh/header_map.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/utf8.h"

namespace vorsel::gosh {
namespace {

struct H {
  std::string Name;
  std::string Value;
};
using V = std::vector<std::string_view>;

// The shared pointer goes in as the owner as well as the list; without it the borrowed texts would
// dangle once this function returns.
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
  // Five headers give four keys, since Accept and accept are one name; keys come out lowered and
  // sorted.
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
  // Deleting a name that is absent still succeeds.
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
  // An empty list needs no owner, and assigning it drops what the map held, appended values
  // included.
  m.AssignBorrowed(std::vector<H>{}, nullptr);
  EXPECT_TRUE(m.Empty());
}

// Names of every length up to past two words, made of the bytes around the letters' ranges, with a capital (or a
// non-ASCII letter) at each position in turn, are stored and found lowered exactly as the Unicode mapping lowers
// them.
TEST(HeaderMap, NamesLowerAsTheCaseMappingDoes) {
  const std::string fill = "@[`{az-09\x7f_AZ";
  std::vector<std::string> names;
  for (size_t n = 0; n <= 20; ++n) {
    std::string base;
    // A step of 7 through the 13 fill bytes visits each once before repeating; for n = 3 it picks
    // positions 3, 10 and 4.
    for (size_t i = 0; i < n; ++i) base.push_back(fill[(i * 7 + n) % fill.size()]);
    names.push_back(base);
    for (size_t at = 0; at < n; ++at) {
      std::string upper = base, wide = base;
      upper[at] = static_cast<char>('A' + (at + n) % 26);
      // One byte becomes two here, so the wide name is a byte longer than its base.
      wide.replace(at, 1, "\xc3\x80");  // a capital outside ASCII
      names.push_back(upper);
      names.push_back(wide);
    }
  }
  std::vector<H> list;
  for (const std::string& name : names) list.push_back({name, name});
  HeaderMap m = Borrowing(list);
  size_t i = 0;
  m.Each([&](std::string_view key, std::string_view value) {
    // Stops the walk before names[i] could read past the end if the map yields too many entries.
    ASSERT_LT(i, names.size());
    EXPECT_EQ(key, core::ToLower(names[i])) << names[i];
    EXPECT_EQ(value, names[i]);
    ++i;
  });
  EXPECT_EQ(i, names.size());
  for (const std::string& name : names) {
    EXPECT_TRUE(m.Exists(name)) << name;
    EXPECT_TRUE(m.Exists(core::ToLower(name))) << name;
    EXPECT_EQ(HeaderMap::NormalizeKey(name), core::ToLower(name));
  }
}

}  // namespace
}  // namespace vorsel::gosh
