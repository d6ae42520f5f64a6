/*
 * Drives the statsd client against a local UDP receiver and compares the packets it sends as text.
 * Lines gather in the client until the next would overflow the packet, the flush interval has
 * passed, or Close is called. Most packet tests use a fake clock, so a timed flush happens only
 * when the test advances it. Others cover address errors, the StatsdReport wrapper that makes and
 * closes a client around a callback, and the cut from double to integer.
 */
#include "agentlib/statsd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/log.h"
#include "testutil/log_capture.h"
#include "testutil/udp_receiver.h"

namespace vorsel::agentlib {
namespace {

using testutil::LogCapture;
using testutil::UdpReceiver;

TEST(StatsdClient, LineFormsInOnePacket) {
  UdpReceiver rx;
  core::FakeClock clock;
  // The client puts its own dot between prefix and name, so a prefix that already ends in one
  // gives "vorsel..". The clock stands still here, so Close alone sends the packet.
  auto c = StatsdClient::Make(rx.Address(), "vorsel.", 300 * core::kMillisecond, &clock);
  ASSERT_TRUE(c.has_value()) << c.error().What();
  (*c)->Gauge("agent.uptime", 12);
  (*c)->Gauge("agent.neg", -5);
  (*c)->Counter("agent.req_inspected", 7);
  (*c)->Gauge("agent.zero", 0);
  (*c)->Timing("agent.statsd_processing", core::Duration(1234567));
  (*c)->Gauge("agent.min", std::numeric_limits<int64_t>::min());
  (*c)->Close();
  EXPECT_EQ(rx.Next(),
            "vorsel..agent.uptime:12|g\n"
            "vorsel..agent.neg:0|g\n"
            "vorsel..agent.neg:-5|g\n"
            "vorsel..agent.req_inspected:7|c\n"
            "vorsel..agent.zero:0|g\n"
            "vorsel..agent.statsd_processing:1.234567|ms\n"
            "vorsel..agent.min:0|g\n"
            "vorsel..agent.min:-9223372036854775808|g");
  EXPECT_TRUE(rx.Pending().empty());
  // Lines after Close are dropped, and a second Close is harmless.
  (*c)->Gauge("late", 1);
  (*c)->Close();
  EXPECT_TRUE(rx.Pending().empty());
}

TEST(StatsdClient, TimingFractions) {
  UdpReceiver rx;
  core::FakeClock clock;
  auto c = StatsdClient::Make(rx.Address(), "p", core::kSecond, &clock);
  ASSERT_TRUE(c.has_value());
  (*c)->Timing("a", core::Duration(0));
  (*c)->Timing("b", 2 * core::kSecond + core::Duration(5));
  (*c)->Timing("c", core::Duration(-1500000));
  (*c)->Close();
  // Six decimals keep single nanoseconds: 2 s and 5 ns is 2000.000005 ms. A negative timing keeps
  // its sign and gets no zero line, unlike a gauge.
  EXPECT_EQ(rx.Next(), "p.a:0.000000|ms\np.b:2000.000005|ms\np.c:-1.500000|ms");
}

TEST(StatsdClient, PacketsNeverExceedTheLimit) {
  UdpReceiver rx;
  core::FakeClock clock;
  auto c = StatsdClient::Make(rx.Address(), "vorsel.", 300 * core::kMillisecond, &clock);
  ASSERT_TRUE(c.has_value());
  // The text all packets must add up to when joined by newlines. The newline goes between lines
  // and not after the last, as in the packets themselves.
  std::string expectAll;
  for (int i = 0; i < 200; i++) {
    const std::string name = "agent.counter_" + std::to_string(i);
    (*c)->Counter(name, i);
    if (i) expectAll += "\n";
    expectAll += "vorsel.." + name + ":" + std::to_string(i) + "|c";
  }
  (*c)->Close();
  std::string joined;
  std::size_t packets = 0;
  // Gather every packet: the first waits, the rest are queued already.
  std::vector<std::string> all;
  all.push_back(rx.Next());
  for (auto& p : rx.Pending()) all.push_back(p);
  for (const auto& p : all) {
    ASSERT_FALSE(p.empty());
    EXPECT_LE(p.size(), kStatsdMaxPacket);
    EXPECT_NE(p.back(), '\n');
    EXPECT_NE(p.front(), '\n');
    // A packet would have overflowed with the next line.
    if (packets + 1 < all.size()) {
      const std::size_t nextLine = all[packets + 1].find('\n');
      // The 1 is the newline that would join the two lines. For example,
      // "vorsel..agent.counter_199:199|c" is 31 bytes, so a packet followed by it must be less
      // than 32 bytes short of the limit. This catches a client that sends too early, which the
      // size check above would let through.
      EXPECT_GT(p.size() + 1 + (nextLine == std::string::npos ? all[packets + 1].size() : nextLine), kStatsdMaxPacket);
    }
    if (!joined.empty()) joined += "\n";
    joined += p;
    packets++;
  }
  // With a single packet the boundary checks above would have tested nothing.
  EXPECT_GT(packets, 1u);
  // Equal text means that no line was lost, repeated, reordered or cut in two at a packet's edge.
  EXPECT_EQ(joined, expectAll);
}

TEST(StatsdClient, FlushIntervalSendsWhatIsBuffered) {
  UdpReceiver rx;
  core::FakeClock clock;
  auto c = StatsdClient::Make(rx.Address(), "vorsel.", 300 * core::kMillisecond, &clock);
  ASSERT_TRUE(c.has_value());
  (*c)->Gauge("a", 1);
  // One millisecond short of the interval, so the write of b must not send yet.
  clock.Advance(299 * core::kMillisecond);
  (*c)->Gauge("b", 2);
  clock.Advance(core::kMillisecond);
  (*c)->Gauge("c", 3);  // 300 ms after the client was made: the packet goes
  // All three lines share one packet because the interval is looked at when a line is written,
  // after that line is added. Had the clock's advance itself sent the packet, c would be missing
  // from it.
  EXPECT_EQ(rx.Next(), "vorsel..a:1|g\nvorsel..b:2|g\nvorsel..c:3|g");
  (*c)->Gauge("d", 4);
  (*c)->Close();
  EXPECT_EQ(rx.Next(), "vorsel..d:4|g");
}

TEST(StatsdClient, BadAddresses) {
  struct Case {
    const char* address;
    const char* error;
  };
  // An empty port counts as a missing one, and an IPv6 address needs brackets, since otherwise its
  // own colons can't be told from the one before the port.
  const Case cases[] = {
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"127.0.0.1:", "address 127.0.0.1:: missing port in address"},
      {"::1:8125", "address ::1:8125: too many colons in address"},
      {"[::1", "address [::1: missing ']' in address"},
      {"[::1]", "address [::1]: missing port in address"},
  };
  for (const auto& tc : cases) {
    auto c = StatsdClient::Make(tc.address, "vorsel.", core::kSecond);
    ASSERT_FALSE(c.has_value()) << tc.address;
    EXPECT_EQ(c.error().What(), tc.error);
  }
  // A port that is not a number and no service name: resolved locally, fails.
  auto c = StatsdClient::Make("127.0.0.1:no-such-service-name", "vorsel.", core::kSecond);
  ASSERT_FALSE(c.has_value());
  // rfind with position 0 tests for a prefix. The rest of the message comes from the resolver and
  // may differ between systems.
  EXPECT_EQ(c.error().What().rfind("dial udp 127.0.0.1:no-such-service-name: lookup 127.0.0.1: ", 0), 0u)
      << c.error().What();
}

TEST(StatsdReport, UnresolvableAddressIsLoggedAndSkipped) {
  LogCapture log;
  bool ran = false;
  // With no client to pass on, the callback must not run, and the failure shows only as one log
  // line.
  StatsdReport("127.0.0.1:no-such-service-name", [&](StatsdClient&) { ran = true; });
  EXPECT_FALSE(ran);
  const auto m = log.Messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].rfind("statsd client error: dial udp 127.0.0.1:no-such-service-name: lookup 127.0.0.1: ", 0), 0u)
      << m[0];
}

TEST(StatsdReport, SendsAndCloses) {
  UdpReceiver rx;
  LogCapture log;
  StatsdReport(rx.Address(), [](StatsdClient& c) { c.Gauge("agent.uptime", 3); });
  // StatsdReport supplies the "vorsel." prefix itself and closes the client after the callback,
  // which is what sends this single buffered line.
  EXPECT_EQ(rx.Next(), "vorsel..agent.uptime:3|g");
  EXPECT_TRUE(log.Messages().empty());
}

TEST(StatsdClient, SendFailuresAreIgnored) {
  // Nothing listens on the receiver's port once it is closed.
  std::string address;
  {
    // The inner scope closes the socket before the client is made, while the address text lives
    // on.
    UdpReceiver gone;
    address = gone.Address();
  }
  auto c = StatsdClient::Make(address, "vorsel.", core::Duration(0));
  ASSERT_TRUE(c.has_value());
  for (int i = 0; i < 10; i++) (*c)->Counter("x", i);
  (*c)->Close();
}

TEST(StatsdInt, CutsTowardsZeroAndHoldsTheRange) {
  EXPECT_EQ(StatsdInt(12.9), 12);
  EXPECT_EQ(StatsdInt(-12.9), -12);
  EXPECT_EQ(StatsdInt(0.0), 0);
  EXPECT_EQ(StatsdInt(std::numeric_limits<double>::quiet_NaN()), 0);
  // Casting a double outside the int64 range is undefined in C++, so the value has to be bounded
  // before the cast, and NaN handled apart because it fails every ordered comparison.
  EXPECT_EQ(StatsdInt(1e300), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(StatsdInt(-std::numeric_limits<double>::infinity()), std::numeric_limits<int64_t>::min());
  // The lower bound is exactly -2^63 and fits a double. The upper one, 2^63 - 1, doesn't and
  // rounds up to 2^63, so the two ends can't be checked in the same way.
  EXPECT_EQ(StatsdInt(-9223372036854775808.0), std::numeric_limits<int64_t>::min());
}

}  // namespace
}  // namespace vorsel::agentlib
