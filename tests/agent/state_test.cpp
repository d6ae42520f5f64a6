/*
 * Checks the request-processing switch, the conversions between enabled states and their texts,
 * and the building and comparing of agent versions. A state is turned into a Level with a plain
 * and a display text, and is read back from a Level's text or from a template value; input that is
 * not recognised becomes unknown rather than an error. A version text goes through NewVersion into
 * numbers and a rebuilt text, which AppVer then compares with bounds.
 */
#include "agent/state.h"

#include <gtest/gtest.h>

#include "agent/agent_enabled.h"
#include "agent/version.h"

namespace vorsel::agent {
namespace {

// The switch outlives this test, so the last set turns it back on for whatever runs later in the
// same process.
TEST(ProcessingSwitch, OnAtStartAndSettable) {
  EXPECT_TRUE(ProcessingRequests());
  SetProcessingRequests(false);
  EXPECT_FALSE(ProcessingRequests());
  SetProcessingRequests(true);
  EXPECT_TRUE(ProcessingRequests());
}

TEST(EnabledState, TextForms) {
  struct Case {
    EnabledState s;
    const char* level;
    const char* display;
  } cases[] = {
      {EnabledUnknown, "unknown", "Unknown"},
      {EnabledOff, "off", "Off"},
      {EnabledBlock, "block", "Blocking"},
      {EnabledLog, "log", "Non-blocking"},
      {static_cast<EnabledState>(9), "unknown", "Unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToAgentLevel(c.s).Text(), c.level);
    EXPECT_EQ(ToAgentLevel(c.s).Display(), c.display);
  }
  EXPECT_EQ(Level("log").ToAgentEnabled(), EnabledLog);
  EXPECT_EQ(Level("off").ToAgentEnabled(), EnabledOff);
  EXPECT_EQ(Level("block").ToAgentEnabled(), EnabledBlock);
  // Case matters when a text is read: "block" is a level, "Block" is unknown.
  EXPECT_EQ(Level("Block").ToAgentEnabled(), EnabledUnknown);
  EXPECT_EQ(Level("").ToAgentEnabled(), EnabledUnknown);
}

TEST(ConvertAgentEnabledState, OnlyThePlainIntegerTypeCounts) {
  struct Case {
    tmpl::Value v;
    EnabledState want;
  } cases[] = {
      {tmpl::Value::Int(2), EnabledBlock},         {tmpl::Value::Int(1), EnabledOff},
      {tmpl::Value::Int(3), EnabledLog},           {tmpl::Value::Int(4), EnabledUnknown},
      {tmpl::Value::Int(-1), EnabledUnknown},      {tmpl::Value::Int((int64_t{1} << 32) + 1), EnabledOff},
      {tmpl::Value::String("2"), EnabledUnknown},  {tmpl::Value::String("block"), EnabledUnknown},
      {tmpl::Value::Float64(2.0), EnabledUnknown}, {tmpl::Value::Int64(2), EnabledUnknown},
      {tmpl::Value::Int32(2), EnabledUnknown},     {tmpl::Value(), EnabledUnknown},
  };
  // An Int is cut to its low 32 bits first, so 2^32 + 1 counts as 1 and gives EnabledOff, while
  // the sized integers holding 2 stay unknown.
  for (const auto& c : cases) {
    EXPECT_EQ(ConvertAgentEnabledState(c.v), c.want) << c.v.TypeName();
  }
}

TEST(Version, NewVersionParsesSegments) {
  struct Case {
    const char* text;
    uint64_t major, minor;
    const char* patch;
    const char* version;
  } cases[] = {
      {"1.2", 1, 2, "0", "1.2.0"}, {"1.23.4", 1, 23, "4", "1.23.4"}, {"v4.5.6-rc.1+build.7", 4, 5, "6", "4.5.6"},
      {"7", 7, 0, "0", "7.0.0"},   {"1.2.3.4", 1, 2, "3", "1.2.3"},
  };
  // Missing segments become 0, so "7" gives 7.0.0; a leading v, any suffix and a fourth segment
  // are dropped.
  for (const auto& c : cases) {
    Version v = NewVersion(c.text, "42", "abc123");
    EXPECT_EQ(v.Major(), c.major) << c.text;
    EXPECT_EQ(v.Minor(), c.minor) << c.text;
    EXPECT_EQ(v.Patch(), c.patch) << c.text;
    EXPECT_EQ(v.String(), c.version) << c.text;
    EXPECT_EQ(v.AppVer::Version(), c.version) << c.text;
    EXPECT_EQ(v.Min, 0);
    EXPECT_EQ(v.Max, 3);
    EXPECT_EQ(v.ConfigVersion, 1);
    EXPECT_EQ(v.EngineVersion, 3);
    EXPECT_EQ(v.BuildNum, "42");
    EXPECT_EQ(v.BuildSHA, "abc123");
  }
  EXPECT_EQ(SetGlobalVersion("2.0.1", "1", "x").String(), "2.0.1");
}

TEST(Version, MinAndMaxCompareMajorAndMinorOnly) {
  AppVer v = NewAppVer(1, 23, "4");
  // The third argument has no effect: below, 1.2.9 still meets a minimum of 1.2.99.
  EXPECT_TRUE(v.MinVersion(1, 23, 0));
  EXPECT_FALSE(v.MinVersion(1, 24, 0));
  EXPECT_TRUE(v.MinVersion(0, 99, 0));
  EXPECT_TRUE(v.MaxVersion(1, 23, 0));
  EXPECT_FALSE(v.MaxVersion(1, 22, 9));
  EXPECT_TRUE(v.MaxVersion(2, 0, 0));
  AppVer w = NewAppVer(1, 2, "9");
  EXPECT_TRUE(w.MinVersion(1, 2, 99));
  EXPECT_TRUE(w.MaxVersion(1, 2, 0));
}

}  // namespace
}  // namespace vorsel::agent
