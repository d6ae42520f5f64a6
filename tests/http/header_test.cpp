#include "http/header.h"

#include <string>

#include <gtest/gtest.h>

namespace vorsel::http {
namespace {

TEST(HeaderTest, CanonicalNames) {
  const std::string longLower(100, 'a');
  const std::string longCanonical = "A" + std::string(99, 'a');
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"Content-Type", "Content-Type"},
      {"Content-type", "Content-Type"},
      {"x-forwarded-for", "X-Forwarded-For"},
      {"te", "Te"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"1st-name", "1st-Name"},
      {"", ""},
      // A name that is not a token stays as it is, whatever its case.
      {"bad name", "bad name"},
      {"Content-type x", "Content-type x"},
      {"ok\x01", "ok\x01"},
      // Past the lookup's own buffer.
      {longLower, longCanonical},
      {longCanonical, longCanonical},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
  }
}

TEST(HeaderTest, NamesOfAnyCaseAreOneName) {
  Header h;
  h.Add("x-test", "1");
  h.Add("X-TEST", "2");
  h.Add("X-Test", "3");
  h.Add("accept", "a");
  EXPECT_EQ(h.Values("x-Test"), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(h.All().size(), 2u);
  EXPECT_EQ(h.All().begin()->first, "Accept");
  h.Set("X-test", "only");
  EXPECT_EQ(h.Values("X-Test"), (std::vector<std::string>{"only"}));
  EXPECT_EQ(h.Get("missing"), "");
  h.DelIf([](std::string_view name) { return name == "X-Test"; });
  EXPECT_FALSE(h.Has("x-test"));
  EXPECT_TRUE(h.Has("ACCEPT"));
}

}  // namespace
}  // namespace vorsel::http
