#include "scriptengine/metrics.h"

#include <mutex>

namespace vorsel::scriptengine {

std::shared_ptr<MetricContainer> MetricContainer::New() {
  auto c = std::make_shared<MetricContainer>();
  c->GaugeMap.emplace();
  c->CounterMap.emplace();
  return c;
}

int64_t MetricContainer::Counter(std::string_view name) const {
  std::shared_lock lock(countersLock_);
  if (!CounterMap) return 0;
  auto it = CounterMap->find(name);
  return it == CounterMap->end() ? 0 : it->second;
}

CounterMapType MetricContainer::Counters() const {
  CounterMapType out;
  std::shared_lock lock(countersLock_);
  if (CounterMap) out = *CounterMap;
  return out;
}

void MetricContainer::IncBy(std::string_view name, int64_t delta) {
  std::unique_lock lock(countersLock_);
  if (!CounterMap) CounterMap.emplace();
  auto it = CounterMap->find(name);
  if (it == CounterMap->end()) {
    CounterMap->emplace(std::string(name), delta);
  } else {
    it->second = static_cast<int64_t>(static_cast<uint64_t>(it->second) + static_cast<uint64_t>(delta));
  }
}

double MetricContainer::Gauge(std::string_view name) const {
  std::shared_lock lock(gaugesLock_);
  if (!GaugeMap) return 0;
  auto it = GaugeMap->find(name);
  return it == GaugeMap->end() ? 0 : it->second;
}

GaugeMapType MetricContainer::Gauges() const {
  GaugeMapType out;
  std::shared_lock lock(gaugesLock_);
  if (GaugeMap) out = *GaugeMap;
  return out;
}

void MetricContainer::SetGauge(std::string_view name, double value) {
  std::unique_lock lock(gaugesLock_);
  if (!GaugeMap) GaugeMap.emplace();
  auto it = GaugeMap->find(name);
  if (it == GaugeMap->end()) {
    GaugeMap->emplace(std::string(name), value);
  } else {
    it->second = value;
  }
}

CounterMapType MetricContainer::snapshotCounters() {
  CounterMapType fresh;
  std::unique_lock lock(countersLock_);
  if (CounterMap)
    std::swap(fresh, *CounterMap);
  else
    CounterMap.emplace();
  return fresh;
}

GaugeMapType MetricContainer::snapshotGauges() {
  GaugeMapType fresh;
  std::unique_lock lock(gaugesLock_);
  if (GaugeMap)
    std::swap(fresh, *GaugeMap);
  else
    GaugeMap.emplace();
  return fresh;
}

std::shared_ptr<MetricContainer> MetricContainer::Snapshot() {
  auto out = std::make_shared<MetricContainer>();
  out->CounterMap.emplace(snapshotCounters());
  out->GaugeMap.emplace(snapshotGauges());
  return out;
}

Metrics Metrics::New() { return Metrics{MetricContainer::New(), MetricContainer::New()}; }

Metrics Metrics::Snapshot() const {
  Metrics m;
  if (Agent) m.Agent = Agent->Snapshot();
  if (Site) m.Site = Site->Snapshot();
  return m;
}

}  // namespace vorsel::scriptengine
