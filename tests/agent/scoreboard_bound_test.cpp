// The bound of the scoreboard's queues as max-records gives it, below 0
// included: what is queued, and the overflow text, which names the bound the
// queue was made with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "agent/scoreboard.h"
#include "core/clock.h"

namespace vorsel::agent {
namespace {

TEST(ScoreboardBound, OverflowTextNamesTheBoundAsGiven) {
  struct Case {
    int64_t qlen;
    size_t stored;  // of three records of each kind
  };
  const Case cases[] = {{-1, 0}, {-100000, 0}, {INT64_MIN, 0}, {0, 0}, {1, 1}, {2, 2}};
  core::FakeClock clock;
  for (const Case& c : cases) {
    Scoreboard sb(c.qlen, clock);
    EXPECT_EQ(sb.QueueLength(), c.qlen);
    const std::string text = "Maximum queue length of " + std::to_string(c.qlen) + " exceeded, did not store Signal";
    size_t refused = 0;
    for (int i = 0; i < 3; ++i) {
      Signal s;
      s.RequestIDStr = std::to_string(i);
      auto st = sb.PushRequest(s);
      if (!st) {
        ++refused;
        EXPECT_EQ(st.error().What(), text) << c.qlen;
      }
    }
    EXPECT_EQ(refused, 3 - c.stored) << c.qlen;
    Scoreboard::Events ev = sb.GetEvents({}, nullptr, 0);
    EXPECT_EQ(ev.Signals, c.stored) << c.qlen;
    // The log queue has the same bound and takes the overflow texts first.
    EXPECT_EQ(ev.Errors, std::min(c.stored, refused)) << c.qlen;
  }
}

}  // namespace
}  // namespace vorsel::agent
