/*
 * Stores named counters and gauges, each map under its own lock, and hands out values, copies or
 * whole maps. Updates create a missing map, while reads treat it as empty. A snapshot moves the
 * maps out instead of copying them, so counting starts again from nothing: adding 5, taking a
 * snapshot and adding 2 gives 5 in that snapshot and 2 in the next.
 */
#include "scriptengine/metrics.h"

#include <mutex>

namespace vorsel::scriptengine {

std::shared_ptr<MetricContainer> MetricContainer::New() {
  auto c = std::make_shared<MetricContainer>();
  c->gauges_.emplace();
  c->counters_.emplace();
  return c;
}

int64_t MetricContainer::Counter(std::string_view name) const {
  std::shared_lock lock(countersLock_);
  if (!counters_) return 0;
  // The map's hash and comparison are transparent, so this lookup builds no temporary string.
  auto it = counters_->find(name);
  return it == counters_->end() ? 0 : it->second;
}

CounterMapType MetricContainer::Counters() const {
  CounterMapType out;
  std::shared_lock lock(countersLock_);
  if (counters_) out = *counters_;
  return out;
}

void MetricContainer::IncBy(std::string_view name, int64_t delta) {
  std::unique_lock lock(countersLock_);
  if (!counters_) counters_.emplace();
  auto it = counters_->find(name);
  if (it == counters_->end()) {
    counters_->emplace(std::string(name), delta);
  } else {
    // Signed overflow is undefined in C++, so the sum is made unsigned: the largest int64 plus 1
    // becomes the smallest.
    it->second = static_cast<int64_t>(static_cast<uint64_t>(it->second) + static_cast<uint64_t>(delta));
  }
}

double MetricContainer::Gauge(std::string_view name) const {
  std::shared_lock lock(gaugesLock_);
  if (!gauges_) return 0;
  auto it = gauges_->find(name);
  return it == gauges_->end() ? 0 : it->second;
}

GaugeMapType MetricContainer::Gauges() const {
  GaugeMapType out;
  std::shared_lock lock(gaugesLock_);
  if (gauges_) out = *gauges_;
  return out;
}

void MetricContainer::SetGauge(std::string_view name, double value) {
  std::unique_lock lock(gaugesLock_);
  if (!gauges_) gauges_.emplace();
  auto it = gauges_->find(name);
  if (it == gauges_->end()) {
    gauges_->emplace(std::string(name), value);
  } else {
    it->second = value;
  }
}

CounterMapType MetricContainer::snapshotCounters() {
  CounterMapType fresh;
  std::unique_lock lock(countersLock_);
  if (counters_)
    std::swap(fresh, *counters_);
  else
    counters_.emplace();
  return fresh;
}

GaugeMapType MetricContainer::snapshotGauges() {
  GaugeMapType fresh;
  std::unique_lock lock(gaugesLock_);
  if (gauges_)
    std::swap(fresh, *gauges_);
  else
    gauges_.emplace();
  return fresh;
}

std::shared_ptr<MetricContainer> MetricContainer::Snapshot() {
  auto out = std::make_shared<MetricContainer>();
  // The two locks are taken in turn, so a gauge set between these calls is still in this snapshot,
  // but a counter raised then waits for the next.
  out->counters_.emplace(snapshotCounters());
  out->gauges_.emplace(snapshotGauges());
  return out;
}

MetricValues MetricContainer::Values() const {
  MetricValues v;
  {
    std::shared_lock lock(countersLock_);
    v.CounterMap = counters_;
  }
  std::shared_lock lock(gaugesLock_);
  v.GaugeMap = gauges_;
  return v;
}

// Replaces without merging: names absent from v disappear, and a missing map in v leaves the
// container without one until an update makes it.
void MetricContainer::SetValues(MetricValues v) {
  {
    std::unique_lock lock(countersLock_);
    counters_ = std::move(v.CounterMap);
  }
  std::unique_lock lock(gaugesLock_);
  gauges_ = std::move(v.GaugeMap);
}

Metrics Metrics::New() { return Metrics{MetricContainer::New(), MetricContainer::New()}; }

// Const covers only the two pointers; the containers they point to are still emptied.
Metrics Metrics::Snapshot() const {
  Metrics m;
  if (Agent) m.Agent = Agent->Snapshot();
  if (Site) m.Site = Site->Snapshot();
  return m;
}

}  // namespace vorsel::scriptengine
