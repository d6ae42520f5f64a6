/*
 * Checks how traffic counts are published and how a request is picked for inspection, both over a
 * shared Metrics object. ReportMetrics moves the counts into a metric container: counters are
 * handed over and start again from zero, while gauges are levels that stay. InspectGate changes
 * two of those counts itself: a request it accepts raises the inspecting level until DoneInspect
 * lowers it, and a request it refuses adds one to the bypass count. The gate tests inject the
 * settings, the random draw and the clock where they matter, so the outcomes don't depend on
 * chance or real time.
 */
#include "revproxy/metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "log_capture.h"

namespace vorsel::revproxy {
namespace {

// The names a report must write even when nothing happened since the previous one. A counter added
// to the report belongs here and in wantCounters below, since both sizes are compared.
const std::vector<std::string> kCounters = {
    "agent.revproxy.downstream.conn_total",     "agent.revproxy.downstream.conn_new",
    "agent.revproxy.downstream.conn_req_bytes", "agent.revproxy.downstream.conn_resp_bytes",
    "agent.revproxy.downstream.tx_total",       "agent.revproxy.downstream.tx_success",
    "agent.revproxy.downstream.tx_errors",      "agent.tx.bypass",
    "agent.revproxy.upstream.conn_total",       "agent.revproxy.upstream.conn_new",
    "agent.revproxy.upstream.conn_req_bytes",   "agent.revproxy.upstream.conn_resp_bytes",
    "agent.revproxy.upstream.tx_total",         "agent.revproxy.upstream.tx_success",
    "agent.revproxy.upstream.tx_errors",
};
const std::vector<std::string> kGauges = {
    "agent.revproxy.downstream.conn_open", "agent.revproxy.downstream.conn_active", "agent.tx.inspecting",
    "agent.revproxy.upstream.conn_open",   "agent.revproxy.upstream.conn_active",
};

// Gives every counter of m a distinct value: base + its position.
void Fill(Metrics& m, int64_t base) {
  // Downstream uses k = base and upstream k = base + 100, so a value read from the wrong side
  // shows up in the result.
  int64_t k = base;
  for (auto* side : {&m.downstream, &m.upstream}) {
    auto& c = side->Conn;
    // The added constant differs from loop to loop, 1 to 9, which keeps the counts of one side
    // apart: with k = 0 Total is 1 and Opened is 2.
    for (int64_t i = 0; i < k + 1; ++i) c.TotalInc();
    for (int64_t i = 0; i < k + 2; ++i) c.OpenedInc();
    for (int64_t i = 0; i < k + 3; ++i) c.OpenInc();
    for (int64_t i = 0; i < k + 4; ++i) c.ActiveInc();
    // Read and written bytes sit in different thousands, so exchanging the two directions fails
    // the test: upstream at k = 100 reads 1100 and writes 2100.
    c.ReadBytesInc(1000 + k);
    c.WriteBytesInc(2000 + k);
    auto& t = side->Tx;
    for (int64_t i = 0; i < k + 5; ++i) t.TotalInc();
    for (int64_t i = 0; i < k + 6; ++i) t.SuccessInc();
    for (int64_t i = 0; i < k + 7; ++i) t.ErrorsInc();
    // Both sides get bypass and inspecting counts, but the report is expected to carry the
    // downstream ones: 8 and 9, not the 108 and 109 of upstream.
    for (int64_t i = 0; i < k + 8; ++i) t.BypassInc();
    for (int64_t i = 0; i < k + 9; ++i) t.InspectingInc();
    k += 100;
  }
}

TEST(ReportMetrics, NamesValuesAndResets) {
  Metrics m;
  Fill(m, 0);  // downstream base 0, upstream base 100
  scriptengine::MetricContainer a;
  ReportMetrics(m, a);
  const std::map<std::string, int64_t> wantCounters = {
      {"agent.revproxy.downstream.conn_total", 1},
      {"agent.revproxy.downstream.conn_new", 2},
      {"agent.revproxy.downstream.conn_req_bytes", 1000},
      {"agent.revproxy.downstream.conn_resp_bytes", 2000},
      {"agent.revproxy.downstream.tx_total", 5},
      {"agent.revproxy.downstream.tx_success", 6},
      {"agent.revproxy.downstream.tx_errors", 7},
      {"agent.tx.bypass", 8},
      {"agent.revproxy.upstream.conn_total", 101},
      {"agent.revproxy.upstream.conn_new", 102},
      // bytes sent upstream are the written ones, bytes from upstream the read ones
      {"agent.revproxy.upstream.conn_req_bytes", 2100},
      {"agent.revproxy.upstream.conn_resp_bytes", 1100},
      {"agent.revproxy.upstream.tx_total", 105},
      {"agent.revproxy.upstream.tx_success", 106},
      {"agent.revproxy.upstream.tx_errors", 107},
  };
  const std::map<std::string, double> wantGauges = {
      {"agent.revproxy.downstream.conn_open", 3},
      {"agent.revproxy.downstream.conn_active", 4},
      {"agent.tx.inspecting", 9},
      {"agent.revproxy.upstream.conn_open", 103},
      {"agent.revproxy.upstream.conn_active", 104},
  };
  auto counters = a.Counters();
  auto gauges = a.Gauges();
  // The lookups below would not notice a surplus name, so the sizes are compared as well.
  EXPECT_EQ(counters.size(), wantCounters.size());
  EXPECT_EQ(gauges.size(), wantGauges.size());
  for (const auto& [n, v] : wantCounters) EXPECT_EQ(a.Counter(n), v) << n;
  for (const auto& [n, v] : wantGauges) EXPECT_EQ(a.Gauge(n), v) << n;

  // The next second adds nothing, writes every name, keeps the levels.
  auto fresh = std::make_shared<scriptengine::MetricContainer>();
  // A new container keeps the first report's values out of the way: a zero found here was written
  // by this second call, and the size check proves the name is present.
  ReportMetrics(m, *fresh);
  EXPECT_EQ(fresh->Counters().size(), kCounters.size());
  for (const auto& n : kCounters) EXPECT_EQ(fresh->Counter(n), 0) << n;
  for (const auto& [n, v] : wantGauges) EXPECT_EQ(fresh->Gauge(n), v) << n;
  // Read from the Metrics object itself, to show that reporting left the source levels alone and
  // did not just copy them out.
  EXPECT_EQ(m.downstream.Conn.Open(), 3);
  EXPECT_EQ(m.downstream.Tx.Inspecting(), 9);
}

// Two Metrics reported into one container under the same names: counters sum, but a gauge is
// overwritten by the later report. With bases 0 and 10, conn_open is 3 and then 13, and 13 remains
// rather than 16.
TEST(ReportMetrics, TwoListenersAddCountersLastGaugeWins) {
  Metrics http, tls;
  Fill(http, 0);
  Fill(tls, 10);
  scriptengine::MetricContainer a;
  ReportMetrics(http, a);
  ReportMetrics(tls, a);
  EXPECT_EQ(a.Counter("agent.revproxy.downstream.conn_total"), 1 + 11);
  EXPECT_EQ(a.Counter("agent.tx.bypass"), 8 + 18);
  EXPECT_EQ(a.Gauge("agent.revproxy.downstream.conn_open"), 13);
  EXPECT_EQ(a.Gauge("agent.tx.inspecting"), 19);
  for (const auto& n : kGauges) EXPECT_TRUE(a.Gauges().contains(n)) << n;
}

TEST(InspectGate, DecisionOrder) {
  // The defaults describe a GET that gets inspected, so a row names just the fields that differ.
  // Designated initializers must follow the declaration order, so moving a field here can break
  // the rows.
  struct Case {
    const char* name;
    bool processing = true;
    int64_t percent = 100;
    int draw = -1;  // -1: a draw fails the test
    int64_t max = 0;
    int64_t inFlight = 0;
    const char* method = "GET";
    bool want = true;
    bool throttled = false;
  };
  // Rows that combine two reasons for refusal pin the order of the checks: processing, sampling,
  // limit, method. A draw passes when it is below the percentage, so at 50 a draw of 49 is
  // inspected and 50 is not. The limit refuses when more than max are already in flight: with max
  // 2, finding 2 passes and finding 3 is throttled.
  const Case cases[] = {
      {.name = "inspected"},
      {.name = "processing off", .processing = false, .want = false},
      {.name = "processing off beats an ignored method", .processing = false, .method = "OPTIONS", .want = false},
      {.name = "sample 0", .percent = 0, .want = false},
      {.name = "sample below 0", .percent = -5, .want = false},
      {.name = "draw below sample", .percent = 50, .draw = 49},
      {.name = "draw at sample", .percent = 50, .draw = 50, .want = false},
      {.name = "sample over 100 draws nothing", .percent = 250},
      {.name = "exactly the limit in flight", .max = 2, .inFlight = 2},
      {.name = "over the limit", .max = 2, .inFlight = 3, .want = false, .throttled = true},
      {.name = "sampled out before the limit", .percent = 10, .draw = 90, .max = 2, .inFlight = 3, .want = false},
      {.name = "OPTIONS", .method = "OPTIONS", .want = false},
      {.name = "CONNECT", .method = "CONNECT", .want = false},
      {.name = "methods are case-sensitive", .method = "options"},
      {.name = "throttled before the method check",
       .max = 1,
       .inFlight = 2,
       .method = "CONNECT",
       .want = false,
       .throttled = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Metrics m;
    // Raises the level directly, as if earlier requests were still being inspected, without
    // passing them through the gate.
    for (int64_t i = 0; i < c.inFlight; ++i) m.downstream.Tx.InspectingInc();
    InspectGate g(m, {.SamplePercent = c.percent,
                      .MaxInspecting = c.max,
                      .Processing = [&] { return c.processing; },
                      .Draw =
                          [&] {
                            // Reports a draw made in a row that should be settled without one,
                            // such as a percentage of 0 or 250.
                            EXPECT_GE(c.draw, 0) << "unexpected draw";
                            return c.draw;
                          }});
    EXPECT_EQ(g.InitInspect(c.method), c.want);
    // An accepted request adds itself to the level; a refused one leaves it as it was and counts
    // as a bypass instead.
    EXPECT_EQ(m.downstream.Tx.Inspecting(), c.inFlight + (c.want ? 1 : 0));
    EXPECT_EQ(m.downstream.Tx.Bypass(), c.want ? 0 : 1);
    std::vector<std::string> wantLog;
    // Throttling is the one refusal that logs; in the other rows the captured log must stay empty.
    if (c.throttled) wantLog.push_back(core::Sprintf("inspection throttled - %d max-inspecting limit reached", c.max));
    EXPECT_EQ(log.Messages(), wantLog);
    if (c.want) {
      // Called after an accepted request only. After a refusal it would take away a slot that was
      // never added.
      g.DoneInspect();
      EXPECT_EQ(m.downstream.Tx.Inspecting(), c.inFlight);
    }
  }
}

// Limits the throttle message to one per second and carries the number of suppressed ones into the
// next line.
TEST(InspectGate, ThrottleLineOncePerSecondWithCount) {
  LogCapture log;
  // Declared before the gate, which is given its address, so the clock is destroyed after it.
  core::FakeClock clock;
  Metrics m;
  InspectGate g(m, {.MaxInspecting = 1, .Processing = [] { return true; }, .Clock = &clock});
  EXPECT_TRUE(g.InitInspect("GET"));
  EXPECT_TRUE(g.InitInspect("GET"));  // finds exactly the limit
  // The level is now 2, above the limit of 1. The first of these four refusals logs and the other
  // three are held back.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(g.InitInspect("GET"));
  clock.Advance(std::chrono::milliseconds(999));
  // At 999 ms the second is not over, so this refusal becomes the fourth one held back.
  EXPECT_FALSE(g.InitInspect("GET"));
  clock.Advance(std::chrono::milliseconds(1));
  // At exactly 1000 ms a line is due again, and it reports those four.
  EXPECT_FALSE(g.InitInspect("GET"));
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                "inspection throttled - 1 max-inspecting limit reached",
                                "inspection throttled - 1 max-inspecting limit reached (4 more since the last line)",
                            }));
  // Suppressed log lines still count as bypasses: 4 + 1 + 1 = 6. The two accepted requests were
  // never finished, so the level stays at 2.
  EXPECT_EQ(m.downstream.Tx.Bypass(), 6);
  EXPECT_EQ(m.downstream.Tx.Inspecting(), 2);
}

TEST(InspectGateThread, CountsBalanceUnderConcurrentRequests) {
  Metrics m;
  InspectGate g(m, {.Processing = [] { return true; }});
  {
    // The jthreads join when this scope ends, so the totals below are read after all the work is
    // done.
    std::vector<std::jthread> ts;
    for (int t = 0; t < 4; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < 2000; ++i) {
          // Each thread sends OPTIONS for a quarter of its 2000 rounds, at positions that differ
          // by thread, so refusals and acceptances mix. That makes 4 * 500 = 2000 bypasses.
          if (g.InitInspect(i % 4 == t ? "OPTIONS" : "GET")) g.DoneInspect();
        }
      });
    }
  }
  EXPECT_EQ(m.downstream.Tx.Inspecting(), 0);
  EXPECT_EQ(m.downstream.Tx.Bypass(), 2000);
}

}  // namespace
}  // namespace vorsel::revproxy
