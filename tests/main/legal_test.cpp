/*
 * Checks the layout of the text GetLegal returns rather than its full contents. The text is cut
 * into lines, the fixed heading is compared line by line, and the rest is walked as entries of six
 * lines. The entry count is worked out from the line total, so the list may grow without changes
 * here. Two known entries are then looked up in the uncut text.
 */
#include "main/legal.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace vorsel::agentmain {
namespace {

// The line end that closes the text adds no element, so "a\n\n" gives "a" and "".
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(s);
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

TEST(Legal, Structure) {
  const std::string t = GetLegal();
  const auto l = Lines(t);
  ASSERT_GE(l.size(), 9u);
  EXPECT_EQ(l[0], "");
  EXPECT_EQ(l[1], "Copyright (c) Quarnel Labs, Inc. All rights reserved.");
  EXPECT_EQ(l[2], "This software is confidential and proprietary to Quarnel Labs, Inc.");
  EXPECT_EQ(l[3], "");
  EXPECT_EQ(l[4], "Bill of Materials:");
  EXPECT_EQ(l[5], "");
  EXPECT_EQ(l[6].rfind("Runtime: ", 0), 0u);
  EXPECT_GT(l[6].size(), std::string("Runtime: ").size());
  // Then entries of six lines: blank, path, Rev, Date, License, Link; then one
  // more line end.
  ASSERT_EQ(t.substr(t.size() - 2), "\n\n");
  // Seven heading lines and the closing blank make the 8. Division rounds down, so 70 lines would
  // give 10 entries and fail the next check, which wants 68.
  const std::size_t entries = (l.size() - 8) / 6;
  ASSERT_EQ(l.size(), 8 + entries * 6) << t;
  EXPECT_GE(entries, 10u);
  const std::regex date(R"([A-Z][a-z]{2} [A-Z][a-z]{2} \d{1,2} \d\d:\d\d:\d\d \d{4} [+-]\d{4})");
  for (std::size_t e = 0; e < entries; e++) {
    const std::size_t b = 7 + e * 6;
    EXPECT_EQ(l[b], "");
    EXPECT_EQ(l[b + 1].rfind("github.com/", 0), 0u) << l[b + 1];
    EXPECT_EQ(l[b + 2].rfind("   Rev     : ", 0), 0u) << l[b + 2];
    EXPECT_EQ(l[b + 3].rfind("   Date    : ", 0), 0u) << l[b + 3];
    // 13 is the length of the label with its padding, so the pattern sees just the date.
    EXPECT_TRUE(std::regex_match(l[b + 3].substr(13), date)) << l[b + 3];
    EXPECT_EQ(l[b + 4].rfind("   License : ", 0), 0u) << l[b + 4];
    EXPECT_EQ(l[b + 5].rfind("   Link    : https://", 0), 0u) << l[b + 5];
  }
  EXPECT_EQ(l.back(), "");
  EXPECT_NE(t.find("\ngithub.com/openssl/openssl\n   Rev     : "), std::string::npos);
  EXPECT_NE(t.find("\ngithub.com/google/re2\n"), std::string::npos);
}

}  // namespace
}  // namespace vorsel::agentmain
