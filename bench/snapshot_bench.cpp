// Store latency of core::Snapshot while 8 threads read it without pause (rule
// set swaps and configuration publishes happen under steady request load),
// and the cost of a read while many threads read.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/snapshot.h"

namespace {

struct Value {
  int64_t n = 0;
};

void BM_SnapshotStoreUnderReaders(benchmark::State& state) {
  const int readers = static_cast<int>(state.range(0));
  vorsel::core::Snapshot<Value> snap(std::make_shared<const Value>());
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < readers; ++i) {
    threads.emplace_back([&] {
      int64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        auto v = snap.Load();
        benchmark::DoNotOptimize(v->n);
        ++n;
      }
      reads.fetch_add(n);
    });
  }
  std::vector<double> us;
  us.reserve(100000);
  for (auto _ : state) {
    auto next = std::make_shared<const Value>(Value{static_cast<int64_t>(us.size())});
    const auto t0 = std::chrono::steady_clock::now();
    snap.Store(std::move(next));
    const auto t1 = std::chrono::steady_clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  stop = true;
  threads.clear();
  std::sort(us.begin(), us.end());
  auto at = [&](double q) {
    return us.empty() ? 0.0 : us[static_cast<size_t>(q * static_cast<double>(us.size() - 1))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = us.empty() ? 0.0 : us.back();
  state.counters["reads/s"] = benchmark::Counter(static_cast<double>(reads.load()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SnapshotStoreUnderReaders)->Arg(8)->UseRealTime();

// One read (copy out and release) while every other thread reads too, as the
// request threads of all loops read the configuration and the engine.
void BM_SnapshotLoad(benchmark::State& state) {
  static vorsel::core::Snapshot<Value> snap(std::make_shared<const Value>());
  for (auto _ : state) {
    auto v = snap.Load();
    benchmark::DoNotOptimize(v->n);
  }
}
BENCHMARK(BM_SnapshotLoad)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
