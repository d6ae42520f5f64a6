// The agent's store of named metrics.
//
// A MetricContainer keeps signed 64-bit counters and 64-bit float gauges by
// name (any text; the names the system uses begin with "agent."). Counters and
// gauges each sit under their own reader-writer lock: updates (IncBy, Inc, Dec;
// SetGauge) hold one map's lock exclusively, lookups and copies (Counter,
// Counters; Gauge, Gauges) hold it shared, and no operation holds both.
// Snapshot swaps each map for a new empty one (counters first, then gauges)
// and hands the taken maps over in a new container, so each snapshot holds
// what was counted since the previous one.
//
// Metrics is the process-wide pair of containers, Agent and Site; made with
// Metrics::New() at start-up, its two references never change afterwards.
//
// The maps themselves are private. Values() copies both under their locks into
// a MetricValues, the plain record the codec writes: a container writes that
// copy, and a read fills a copy and installs it under the locks, so encoding a
// live container is safe (it writes one consistent copy of each map).
//
// Codec (msgp/record.h): MetricValues, and a MetricContainer through it, is the
// map {"GaugeMap": map of text to float64, "CounterMap": map of text to int};
// Metrics is {"Agent": container or nil, "Site": container or nil}. A container
// made by a reader may lack a map (read as no entries, written as the empty
// map 80).
//
// Thread safety: every MetricContainer operation, the codec included, may be
// called from any thread. MetricValues is a plain value; Metrics' two
// references need exclusive use while a reader fills them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "msgp/record.h"

namespace vorsel::scriptengine {
class MetricContainer;
}  // namespace vorsel::scriptengine

namespace vorsel::msgp {
template <>
struct Codec<scriptengine::MetricContainer>;  // below: through a copy of the values
}  // namespace vorsel::msgp

namespace vorsel::scriptengine {

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

using CounterMapType = std::unordered_map<std::string, int64_t, TextHash, std::equal_to<>>;
using GaugeMapType = std::unordered_map<std::string, double, TextHash, std::equal_to<>>;

// The contents of a container at one moment, as the codec writes and reads it.
struct MetricValues {
  std::optional<GaugeMapType> GaugeMap;
  std::optional<CounterMapType> CounterMap;

  static constexpr auto MsgpFields() {
    return std::tuple{msgp::F("GaugeMap", &MetricValues::GaugeMap), msgp::F("CounterMap", &MetricValues::CounterMap)};
  }
  VORSEL_MSGP_CODEC()
};

class MetricContainer {
 public:
  // A container with no maps (what a reader starts from); the update
  // operations make a missing map on first use.
  MetricContainer() = default;
  // A container for live use, both maps present and empty.
  static std::shared_ptr<MetricContainer> New();
  MetricContainer(const MetricContainer&) = delete;
  MetricContainer& operator=(const MetricContainer&) = delete;

  // The counter's value; 0 when it does not exist.
  int64_t Counter(std::string_view name) const;
  // A copy of every counter.
  CounterMapType Counters() const;
  // Adds delta (wrapping in two's complement); a new counter starts at delta.
  void IncBy(std::string_view name, int64_t delta);
  void Inc(std::string_view name) { IncBy(name, 1); }
  void Dec(std::string_view name) { IncBy(name, -1); }

  // The gauge's value; 0 when it does not exist.
  double Gauge(std::string_view name) const;
  // A copy of every gauge.
  GaugeMapType Gauges() const;
  void SetGauge(std::string_view name, double value);

  // Takes both maps, leaving new empty ones, and returns them in a new container.
  std::shared_ptr<MetricContainer> Snapshot();

  // A copy of both maps (counters first, then gauges), missing ones included.
  MetricValues Values() const;
  // Replaces both maps with those of v.
  void SetValues(MetricValues v);

  VORSEL_MSGP_CODEC()

 private:
  CounterMapType snapshotCounters();
  GaugeMapType snapshotGauges();

  mutable std::shared_mutex gaugesLock_;
  mutable std::shared_mutex countersLock_;
  std::optional<GaugeMapType> gauges_;      // under gaugesLock_
  std::optional<CounterMapType> counters_;  // under countersLock_
};

struct Metrics {
  std::shared_ptr<MetricContainer> Agent;
  std::shared_ptr<MetricContainer> Site;

  // Both containers made for live use.
  static Metrics New();
  // A new Metrics holding the snapshot of Agent and then of Site (a missing
  // container stays missing).
  Metrics Snapshot() const;

  static constexpr auto MsgpFields() {
    return std::tuple{msgp::F("Agent", &Metrics::Agent), msgp::F("Site", &Metrics::Site)};
  }
  VORSEL_MSGP_CODEC()
};

}  // namespace vorsel::scriptengine

namespace vorsel::msgp {

// A live container is written as a copy of its values and read into a copy
// that then replaces them.
template <>
struct Codec<scriptengine::MetricContainer> {
  static void Append(std::string& b, const scriptengine::MetricContainer& c) {
    Codec<scriptengine::MetricValues>::Append(b, c.Values());
  }
  static size_t Size(const scriptengine::MetricContainer& c) {
    return Codec<scriptengine::MetricValues>::Size(c.Values());
  }
  static Status Read(Reader& r, scriptengine::MetricContainer& c, const RecordRules& rules) {
    scriptengine::MetricValues v = c.Values();
    if (auto st = Codec<scriptengine::MetricValues>::Read(r, v, rules); !st) return st;
    c.SetValues(std::move(v));
    return {};
  }
};

}  // namespace vorsel::msgp
