// Benchmarks of the core layer's text work: formatting and duration parsing.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/duration.h"
#include "core/json.h"
#include "core/quote.h"
#include "core/sprintf.h"
#include "core/utf8.h"

namespace vorsel::core {
namespace {

void BM_SprintfString(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Sprintf("%s", "hello"));
}
BENCHMARK(BM_SprintfString);

void BM_SprintfInt(benchmark::State& state) {
  // The literal arguments need no setup, so the loop holds little besides the formatting and the
  // handling of its result.
  for (auto _ : state) benchmark::DoNotOptimize(Sprintf("%d", 5));
}
BENCHMARK(BM_SprintfInt);

void BM_SprintfFloat(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Sprintf("%v", 5.23184));
}
BENCHMARK(BM_SprintfFloat);

void BM_SprintfMessage(benchmark::State& state) {
  // Built once outside the loop, so that only formatting the error is timed, not making it.
  Error err("connection refused");
  for (auto _ : state) {
    benchmark::DoNotOptimize(Sprintf("ERROR periodic upload to %q failed after %v (%d tries): %v",
                                     "https://127.0.0.1:8443/upload", 1500 * kMillisecond, 3, err));
  }
}
BENCHMARK(BM_SprintfMessage);

void BM_SprintfManyArgs(benchmark::State& state) {
  for (auto _ : state) {
    // Eight arguments in one call; the width in %2d pads one-digit values, so 3 becomes a space
    // and a 3.
    benchmark::DoNotOptimize(Sprintf("%2d/%2d/%2d %d:%d:%d %s %s\n", 3, 4, 5, 11, 12, 13, "hello", "world"));
  }
}
BENCHMARK(BM_SprintfManyArgs);

void BM_SprintfList(benchmark::State& state) {
  std::vector<std::string> list{"alpha", "beta", "gamma", "delta"};
  for (auto _ : state) benchmark::DoNotOptimize(Sprintf("%v", list));
}
BENCHMARK(BM_SprintfList);

void BM_ParseDuration(benchmark::State& state) {
  const char* inputs[] = {"300ms", "1h2m3.5s", "10s", "1.5\u00b5s"};
  size_t i = 0;
  for (auto _ : state) {
    // The mask cycles through the inputs and works only because there are exactly four: i = 5
    // gives 5 & 3 = 1, the second one. Another count needs another way to wrap.
    benchmark::DoNotOptimize(ParseDuration(inputs[i++ & 3]));
  }
}
BENCHMARK(BM_ParseDuration);

void BM_DurationString(benchmark::State& state) {
  // One hour, two minutes and 3.5 seconds, so hours, minutes and a fractional second all have to
  // be printed.
  Duration d = kHour + 2 * kMinute + 3500 * kMillisecond;
  for (auto _ : state) benchmark::DoNotOptimize(d.String());
}
BENCHMARK(BM_DurationString);

void BM_Quote(benchmark::State& state) {
  // Holds double quotes, a newline and a non-ASCII letter besides plain text, so the loop is not
  // just a copy of ordinary characters.
  std::string s = "GET /index.php?id=1%27%20OR%201=1 \"quoted\" caf\u00e9\n";
  for (auto _ : state) benchmark::DoNotOptimize(Quote(s));
  // Throughput counts input bytes, not the longer quoted output.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_Quote);

void BM_ToLower(benchmark::State& state) {
  // Mostly ASCII with a non-ASCII tail, so both kinds of letter are mapped in each call.
  std::string s = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 \u0130STANBUL \u03a3\u0391\u03a3";
  for (auto _ : state) benchmark::DoNotOptimize(ToLower(s));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_ToLower);

void BM_JsonString(benchmark::State& state) {
  std::string s = "<script>alert('x')</script> & caf\u00e9 \u2028 tail";
  std::string out;
  for (auto _ : state) {
    // AppendJsonString adds to the end, so without this the string would grow with every
    // iteration. Clearing normally keeps the buffer, so later rounds can reuse it.
    out.clear();
    AppendJsonString(out, s);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_JsonString);

}  // namespace
}  // namespace vorsel::core

BENCHMARK_MAIN();
