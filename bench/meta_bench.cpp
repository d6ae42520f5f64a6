// The agent metadata on the request path: UpdatePreRequest from 1 to 8
// threads (each thread counts into its own shard), the snapshot an upload
// takes, and the counters of a counting connection.
#include <benchmark/benchmark.h>

#include "agentlib/meta.h"
#include "agentlib/metrics_wrappers.h"
#include "alloc_counter.h"

namespace {

using namespace vorsel;

agentlib::Meta& SharedMeta() {
  static agentlib::Meta m(agentlib::MetaInit{});
  return m;
}

void BM_UpdatePreRequest(benchmark::State& state) {
  agentlib::Meta& m = SharedMeta();
  double v = state.thread_index();
  const uint64_t allocs = bench::AllocationCount();
  for (auto _ : state) {
    m.UpdatePreRequest(v, v * 0.5);
    v += 0.37;
    if (v > 250) v = 0;
  }
  if (state.thread_index() == 0) {
    state.counters["allocs/call"] =
        benchmark::Counter(double(bench::AllocationCount() - allocs) / double(state.iterations()));
  }
}
BENCHMARK(BM_UpdatePreRequest)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

void BM_MetaSnapshot(benchmark::State& state) {
  agentlib::Meta m(agentlib::MetaInit{});
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 1000; ++i) m.UpdatePreRequest(i % 97, i % 13);
    state.ResumeTiming();
    benchmark::DoNotOptimize(m.Snapshot());
  }
}
BENCHMARK(BM_MetaSnapshot);

// What the counting connection adds to one read and one write: the server
// calls its hooks through the ConnObserver interface. Threads share one
// record, as the module connections share the process-wide one.
void BM_MetricsConnReadWrite(benchmark::State& state) {
  static agentlib::ConnMetrics cm;
  std::unique_ptr<http::ConnObserver> conn = agentlib::NewMetricsConn(cm);
  benchmark::DoNotOptimize(conn.get());
  for (auto _ : state) {
    conn->OnRead(512, false);
    conn->OnWrite(256, false);
  }
  conn->OnClose();
}
BENCHMARK(BM_MetricsConnReadWrite)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
