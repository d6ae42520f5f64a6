/*
 * Counts flow one way here: a listener's traffic raises its counters elsewhere, and a periodic
 * report drains them into the agent's container. The gate shares the downstream transaction
 * counters with that report: a request it turns away adds a bypass, one it admits raises the
 * in-flight level. Each true answer from InitInspect must be paired with one DoneInspect, or the
 * level drifts upward and the limit begins to refuse requests.
 */
#include "revproxy/metrics.h"

#include <limits>
#include <random>

#include "core/log.h"

namespace vorsel::revproxy {

void ReportMetrics(Metrics& m, scriptengine::MetricContainer& a) {
  auto& dc = m.downstream.Conn;
  auto& dt = m.downstream.Tx;
  auto& uc = m.upstream.Conn;
  auto& ut = m.upstream.Tx;
  auto gauge = [&](std::string_view name, int64_t v) { a.SetGauge(name, static_cast<double>(v)); };
  a.IncBy("agent.revproxy.downstream.conn_total", dc.TotalReset());
  a.IncBy("agent.revproxy.downstream.conn_new", dc.OpenedReset());
  gauge("agent.revproxy.downstream.conn_open", dc.Open());
  gauge("agent.revproxy.downstream.conn_active", dc.Active());
  a.IncBy("agent.revproxy.downstream.conn_req_bytes", dc.ReadBytesReset());
  a.IncBy("agent.revproxy.downstream.conn_resp_bytes", dc.WriteBytesReset());
  a.IncBy("agent.revproxy.downstream.tx_total", dt.TotalReset());
  a.IncBy("agent.revproxy.downstream.tx_success", dt.SuccessReset());
  a.IncBy("agent.revproxy.downstream.tx_errors", dt.ErrorsReset());
  a.IncBy("agent.tx.bypass", dt.BypassReset());
  gauge("agent.tx.inspecting", dt.Inspecting());
  a.IncBy("agent.revproxy.upstream.conn_total", uc.TotalReset());
  a.IncBy("agent.revproxy.upstream.conn_new", uc.OpenedReset());
  gauge("agent.revproxy.upstream.conn_open", uc.Open());
  gauge("agent.revproxy.upstream.conn_active", uc.Active());
  // Directions swap on this side: the proxy writes requests to an upstream and reads responses
  // from it, whereas downstream it reads requests and writes responses.
  a.IncBy("agent.revproxy.upstream.conn_req_bytes", uc.WriteBytesReset());
  a.IncBy("agent.revproxy.upstream.conn_resp_bytes", uc.ReadBytesReset());
  a.IncBy("agent.revproxy.upstream.tx_total", ut.TotalReset());
  a.IncBy("agent.revproxy.upstream.tx_success", ut.SuccessReset());
  a.IncBy("agent.revproxy.upstream.tx_errors", ut.ErrorsReset());
}

bool IgnoredMethod(std::string_view method) { return method == "OPTIONS" || method == "CONNECT"; }

namespace {

int DrawPercent() {
  // One generator per thread, seeded once, so draws need no lock. With a sample percent of 25, the
  // 25 values 0 to 24 pass and 25 to 99 are turned away.
  thread_local std::minstd_rand gen{std::random_device{}()};
  return static_cast<int>(std::uniform_int_distribution<int>(0, 99)(gen));
}

int64_t Nanos(core::MonoTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// The gate keeps a reference to m, which must outlive it. clock_ is initialised from s_, so s_ has
// to stay declared before it. The minimum value marks that no line has been logged yet.
InspectGate::InspectGate(Metrics& m, InspectSettings s)
    : m_(m),
      s_(std::move(s)),
      clock_(s_.Clock ? *s_.Clock : core::RealClock::Instance()),
      lastLogNs_(std::numeric_limits<int64_t>::min()) {}

bool InspectGate::InitInspect(std::string_view method) {
  auto& tx = m_.downstream.Tx;
  bool inspect = true;
  if (s_.Processing && !s_.Processing()) {
    inspect = false;
  } else if (s_.SamplePercent <= 0) {
    inspect = false;
  } else if (s_.SamplePercent < 100 && (s_.Draw ? s_.Draw() : DrawPercent()) >= s_.SamplePercent) {
    inspect = false;
  } else if (s_.MaxInspecting > 0 && tx.Inspecting() > s_.MaxInspecting) {  // the sum is read only for a limit
    LogThrottled();
    inspect = false;
  } else if (IgnoredMethod(method)) {
    inspect = false;
  }
  if (!inspect) {
    tx.BypassAdd(1);
    return false;
  }
  tx.InspectingAdd(1);
  return true;
}

void InspectGate::DoneInspect() { m_.downstream.Tx.InspectingAdd(-1); }

void InspectGate::LogThrottled() {
  const int64_t now = Nanos(clock_.MonotonicNow());
  int64_t last = lastLogNs_.load(std::memory_order_relaxed);
  constexpr int64_t kSecond = 1'000'000'000;
  // The marker is tested first because subtracting it from now could overflow. When several
  // threads find the second over, the exchange lets one log; the others are counted as suppressed.
  if ((last != std::numeric_limits<int64_t>::min() && now - last < kSecond) ||
      !lastLogNs_.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    suppressed_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const int64_t more = suppressed_.exchange(0, std::memory_order_relaxed);
  std::string line = core::Sprintf("inspection throttled - %d max-inspecting limit reached", s_.MaxInspecting);
  if (more > 0) line += core::Sprintf(" (%d more since the last line)", more);
  core::Log(line);
}

}  // namespace vorsel::revproxy
