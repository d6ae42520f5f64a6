// Round trip of one call through the shared pool: submit, run on an idle
// thread, and the submitter woken by the call's end.
#include <benchmark/benchmark.h>

#include <atomic>
#include <latch>

#include "core/call_pool.h"

namespace {

void BM_CallPoolSubmitRoundTrip(benchmark::State& state) {
  vorsel::core::CallPool pool;
  for (auto _ : state) {
    std::latch done(1);
    if (!pool.Submit([&] { done.count_down(); })) state.SkipWithError("submit failed");
    done.wait();
  }
}
BENCHMARK(BM_CallPoolSubmitRoundTrip);

// Many calls in flight from one submitter: the pool's own cost per call.
void BM_CallPoolSubmitBatch(benchmark::State& state) {
  vorsel::core::CallPool pool;
  const int batch = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::latch done(batch);
    for (int i = 0; i < batch; i++) {
      if (!pool.Submit([&] { done.count_down(); })) state.SkipWithError("submit failed");
    }
    done.wait();
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_CallPoolSubmitBatch)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
