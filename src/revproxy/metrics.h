// The counters of one reverse-proxy listener, their once-a-second report, and
// the decision which requests the listener inspects.
//
// Metrics: upstream (connections to and round trips with the upstream
// servers) and downstream (client connections and requests of the listener).
// One is made, all zero, each time a listener is started.
//
// ReportMetrics adds, into the agent's metric container, what each event
// counter took since the last report (read with its Reset method) and sets
// each gauge to the current level, the twenty names in a fixed order, each
// written every time (0 when nothing happened). With several listeners the
// counters add up and each gauge keeps the last listener's level.
//
// InspectGate::InitInspect decides, in this order: request processing off,
// not inspected; sample percent P <= 0, not inspected; 0 < P < 100, a draw in
// 0..99 not below P is not inspected (no draw at 100 and above); max-inspecting
// M > 0 with more than M in flight, not inspected (so the request that finds
// exactly M is still inspected, up to M + 1 run at once; the limit is soft, as
// the count is read and raised without a lock); the methods OPTIONS and
// CONNECT (exact case), not inspected; otherwise the in-flight count goes up
// and the request is inspected. Every request not inspected counts one bypass.
// DoneInspect lowers the in-flight count of a request InitInspect let through.
// The throttling line "inspection throttled - %d max-inspecting limit reached"
// is logged at most once a second (by the gate's clock); a line after
// suppressed ones ends with " (%d more since the last line)".
//
// Thread safety: every operation may be called from any thread at any time;
// the report runs on the metrics thread while requests are counted elsewhere.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include "agentlib/metrics_wrappers.h"
#include "core/clock.h"
#include "scriptengine/metrics.h"

namespace vorsel::revproxy {

struct Metrics {
  agentlib::NetMetrics upstream;
  agentlib::NetMetrics downstream;
};

void ReportMetrics(Metrics& m, scriptengine::MetricContainer& agent);

// Whether the method is never inspected.
bool IgnoredMethod(std::string_view method);

struct InspectSettings {
  int64_t SamplePercent = 100;
  int64_t MaxInspecting = 0;  // 0: no limit
  // Whether request processing is on; read per request.
  std::function<bool()> Processing{};
  // A pseudo-random integer in 0..99; a per-thread generator when empty.
  std::function<int()> Draw{};
  const core::Clock* Clock = nullptr;  // the real clock when null
};

class InspectGate {
 public:
  InspectGate(Metrics& m, InspectSettings s);
  bool InitInspect(std::string_view method);
  void DoneInspect();

 private:
  void LogThrottled();

  Metrics& m_;
  InspectSettings s_;
  const core::Clock& clock_;
  std::atomic<int64_t> lastLogNs_;  // monotonic time of the last throttling line
  std::atomic<int64_t> suppressed_{0};
};

}  // namespace vorsel::revproxy
