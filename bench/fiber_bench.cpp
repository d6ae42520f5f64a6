// The cost of the fibers the event loops run on: one switch between two
// contexts on one thread (a call that waits leaves its loop to another fiber
// and is switched back to later), and a fiber made, run to its end and
// recycled (every wait that starts a new loop runner makes one).
#include <benchmark/benchmark.h>

#include <cstdint>

#include "http/fiber.h"

namespace {

using vorsel::http::detail::Fiber;

struct PingPong {
  Fiber* home = nullptr;
  Fiber* fiber = nullptr;
  bool stop = false;
  uint64_t rounds = 0;
};

// Each iteration is two switches: to the fiber and back.
void BM_FiberSwitch(benchmark::State& state) {
  PingPong p;
  p.home = Fiber::Current();
  p.fiber = Fiber::Make(
      [](void* arg) {
        auto& p = *static_cast<PingPong*>(arg);
        while (!p.stop) {
          p.rounds++;
          Fiber::SwitchTo(p.home);
        }
      },
      &p);
  if (p.fiber == nullptr) {
    state.SkipWithError("no stack for a fiber");
    return;
  }
  for (auto _ : state) {
    Fiber::SwitchTo(p.fiber);
  }
  p.stop = true;
  Fiber::SwitchTo(p.fiber);  // the function returns and the fiber ends back here
  benchmark::DoNotOptimize(p.rounds);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2);
  state.counters["ns/switch"] = benchmark::Counter(static_cast<double>(state.iterations()) * 2,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FiberSwitch);

// A fiber made (from the free list after the first), run to its end and
// recycled by the context it ended into.
void BM_FiberMakeRunEnd(benchmark::State& state) {
  uint64_t runs = 0;
  for (auto _ : state) {
    Fiber* f = Fiber::Make([](void* arg) { ++*static_cast<uint64_t*>(arg); }, &runs);
    if (f == nullptr) {
      state.SkipWithError("no stack for a fiber");
      return;
    }
    Fiber::SwitchTo(f);
  }
  benchmark::DoNotOptimize(runs);
}
BENCHMARK(BM_FiberMakeRunEnd);

}  // namespace

BENCHMARK_MAIN();
