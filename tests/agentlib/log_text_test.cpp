/*
 * Checks that EscapeControls turns control bytes into visible text, so a line break inside a
 * logged value cannot begin a forged log line.
 */
#include "agentlib/log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace vorsel::agentlib {
namespace {

using namespace std::string_literals;

// The case starting with \x00 needs its s suffix: without it the string would end there.
TEST(LogText, ControlsEscapedEverythingElseKept) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"RPC.PreRequest", "RPC.PreRequest"},
      {"RPC.Pre\n2026/01/01 00:00:00.000000 forged", "RPC.Pre\\n2026/01/01 00:00:00.000000 forged"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {"\x00\x01\x1f\x7f"s, "\\x00\\x01\\x1f\\x7f"},
      {"quote \" backslash \\ kept", "quote \" backslash \\ kept"},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},  // bytes from 0x80 up are not controls
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vorsel::agentlib
