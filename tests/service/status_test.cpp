/*
 * Checks the record that a service keeps of its state, and the durations and text derived from it.
 * The tests drive a Status through SetState with explicit times, then compare the raw fields from
 * Read or the values computed from them. Time is passed in as an argument or taken from a fake
 * clock, so nothing here sleeps and the expected durations are exact.
 */
#include "service/status.h"

#include <gtest/gtest.h>

#include <vector>

namespace vorsel::service {
namespace {

using namespace std::chrono_literals;

// The fixed base keeps T(0) and the small negative offsets used below distinct from Time{}, which
// the record uses for a time that is not set.
Time T(int64_t seconds) { return Time(std::chrono::seconds(1577836800 + seconds)); }

// Disabled has an empty text, just like values that match no named state, so an empty result alone
// does not identify a disabled service.
TEST(StateTest, Texts) {
  const std::vector<std::pair<State, std::string>> cases = {
      {State::Unknown, "Unknown"},   {State::Starting, "Starting"}, {State::Up, "Up"},
      {State::Stopping, "Stopping"}, {State::Down, "Down"},         {State::Terminated, "Terminated"},
      {State::Disabled, ""},         {static_cast<State>(7), ""},   {static_cast<State>(-1), ""},
  };
  for (const auto& [s, text] : cases) EXPECT_EQ(StateString(s), text) << static_cast<int>(s);
}

// Each transition applied on top of a record with every time set.
TEST(StatusTest, TransitionTable) {
  // Five different times, all unlike t, show for every field whether it was kept, cleared or
  // overwritten.
  const Status::Fields full{5, State::Up, T(1), T(2), T(3), T(4), T(5)};
  const Time t = T(100);
  const Time zero{};
  struct Case {
    State to;
    Status::Fields want;
  };
  // Starting raises the count from 5 to 6 and clears the up, stopping and down times; Up keeps the
  // earlier starting time but clears stopping and down. The terminated time survives every move
  // except Terminated, which overwrites it. Disabled and the unnamed value 9 change the state
  // alone.
  const std::vector<Case> cases = {
      {State::Unknown, {0, State::Unknown, zero, zero, zero, zero, T(5)}},
      {State::Starting, {6, State::Starting, t, zero, zero, zero, T(5)}},
      {State::Up, {5, State::Up, T(1), t, zero, zero, T(5)}},
      {State::Stopping, {5, State::Stopping, T(1), T(2), t, zero, T(5)}},
      {State::Down, {5, State::Down, T(1), T(2), T(3), t, T(5)}},
      {State::Terminated, {5, State::Terminated, T(1), T(2), T(3), T(4), t}},
      {State::Disabled, {5, State::Disabled, T(1), T(2), T(3), T(4), T(5)}},
      {static_cast<State>(9), {5, static_cast<State>(9), T(1), T(2), T(3), T(4), T(5)}},
  };
  for (const auto& c : cases) {
    Status st(full);
    st.SetState(c.to, t);
    auto got = st.Read();
    SCOPED_TRACE(static_cast<int>(c.to));
    EXPECT_EQ(got.n, c.want.n);
    EXPECT_EQ(got.state, c.want.state);
    EXPECT_EQ(got.starting, c.want.starting);
    EXPECT_EQ(got.up, c.want.up);
    EXPECT_EQ(got.stopping, c.want.stopping);
    EXPECT_EQ(got.down, c.want.down);
    EXPECT_EQ(got.terminated, c.want.terminated);
  }
}

// A missing starting time is filled with the up time, so the latency is 10 - 10 = 0 rather than a
// span counted from an unset time.
TEST(StatusTest, UpWithoutStartingSetsBothTimes) {
  Status st;
  st.SetState(State::Unknown, T(0));
  st.SetState(State::Up, T(10));
  auto f = st.Read();
  EXPECT_EQ(f.starting, T(10));
  EXPECT_EQ(f.up, T(10));
  EXPECT_EQ(st.StartLatency(), core::Duration(0));
}

TEST(StatusTest, DownWithoutStoppingSetsBothTimes) {
  Status st;
  st.SetState(State::Starting, T(0));
  st.SetState(State::Up, T(1));
  st.SetState(State::Down, T(7));
  auto f = st.Read();
  EXPECT_EQ(f.stopping, T(7));
  EXPECT_EQ(f.down, T(7));
  EXPECT_EQ(st.StopLatency(), core::Duration(0));
}

// The state decides which reads apply: the down record was started at 10 and up at 12, yet its
// StartLatency is 0, while the up record with the same times gives 2s. StopDelay counts from its
// argument to the down time: 23 - 20 = 3s, and 0 once the argument lies past it.
TEST(StatusTest, Reads) {
  Status up;
  up.SetState(State::Starting, T(10));
  up.SetState(State::Up, T(12));
  Status down;
  down.SetState(State::Starting, T(10));
  down.SetState(State::Up, T(12));
  down.SetState(State::Stopping, T(20));
  down.SetState(State::Down, T(23));

  EXPECT_TRUE(up.Running());
  EXPECT_FALSE(down.Running());
  EXPECT_EQ(up.Restarts(), 1);
  EXPECT_EQ(up.Uptime(T(42)), core::Duration(30s));
  EXPECT_EQ(up.Uptime(T(11)), core::Duration(0));  // now before up
  EXPECT_EQ(down.Uptime(T(42)), core::Duration(0));
  EXPECT_EQ(down.Downtime(T(25)), core::Duration(2s));
  EXPECT_EQ(down.Downtime(T(22)), core::Duration(0));
  EXPECT_EQ(up.Downtime(T(25)), core::Duration(0));
  EXPECT_EQ(up.StartDelay(T(10)), core::Duration(2s));
  EXPECT_EQ(up.StartDelay(T(13)), core::Duration(0));
  EXPECT_EQ(down.StartDelay(T(10)), core::Duration(0));
  EXPECT_EQ(down.StopDelay(T(20)), core::Duration(3s));
  EXPECT_EQ(down.StopDelay(T(24)), core::Duration(0));
  EXPECT_EQ(up.StartLatency(), core::Duration(2s));
  EXPECT_EQ(down.StartLatency(), core::Duration(0));
  EXPECT_EQ(down.StopLatency(), core::Duration(3s));
  EXPECT_EQ(up.StopLatency(), core::Duration(0));

  Status running;
  running.SetState(State::Starting, T(0));
  EXPECT_TRUE(running.Running());
  EXPECT_EQ(running.Restarts(), 1);
  // A repeated Starting counts again, even with no Down in between.
  running.SetState(State::Starting, T(1));
  EXPECT_EQ(running.Restarts(), 2);
}

// The duration runs from the up time, not the starting time: 0 - (-90) = 90s, shown as 1m30s. Only
// Up and Down show a duration here.
TEST(StatusTest, StringTexts) {
  core::FakeClock clock(T(0));
  Status up;
  up.SetState(State::Starting, T(-91));
  up.SetState(State::Up, T(-90));
  Status down;
  down.SetState(State::Up, T(-1));
  down.SetState(State::Down, clock.Now() - 250ms);
  Status disabled;
  disabled.SetState(State::Disabled, T(-5));
  Status unknown;
  Status stopping;
  stopping.SetState(State::Up, T(-5));
  stopping.SetState(State::Stopping, T(-1));
  Status future;
  future.SetState(State::Up, T(5));  // up after now: uptime 0

  EXPECT_EQ(up.String(clock), "Up 1m30s");
  EXPECT_EQ(down.String(clock), "Down 250ms");
  EXPECT_EQ(disabled.String(clock), "");
  EXPECT_EQ(unknown.String(clock), "Unknown");
  EXPECT_EQ(stopping.String(clock), "Stopping");
  EXPECT_EQ(future.String(clock), "Up 0s");
}

TEST(StatusTest, SnapshotIsAnIndependentCopy) {
  Status st;
  st.SetState(State::Starting, T(1));
  st.SetState(State::Up, T(2));
  auto snap = st.Snapshot();
  st.SetState(State::Stopping, T(3));
  EXPECT_EQ(snap->State(), State::Up);
  EXPECT_EQ(snap->Restarts(), 1);
  EXPECT_EQ(snap->Read().up, T(2));
  EXPECT_EQ(st.State(), State::Stopping);
}

}  // namespace
}  // namespace vorsel::service
