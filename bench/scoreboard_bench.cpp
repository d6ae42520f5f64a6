// Benchmarks of the upload queue: PushRequest of a typical request record (12
// headers, 2 signals, redaction included) on 1 and 4 threads, and GetEvents of
// 1,000 queued records (encoding and one Snappy block). Each reports
// allocations per record (alloc_counter.h); GetEvents also the compressed and
// raw bytes per record.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "agent/redact.h"
#include "agent/scoreboard.h"
#include "alloc_counter.h"

namespace {

namespace agent = vorsel::agent;
using vorsel::bench::AllocationCount;

// The argument only shifts Timestamp by i seconds, so records 0 and 999 carry 1765860000 and
// 1765860999 and are otherwise equal. The compressed size therefore describes very repetitive
// records, not a mix of clients.
agent::Signal TypicalSignal(int i) {
  agent::Signal s;
  s.RequestIDStr = "65f0c1e2a7b3d4c8e9a6f012";
  s.ServerHostname = "agent-host-01";
  s.Timestamp = 1765860000 + i;
  s.ServerName = "shop.example.test";
  s.Scheme = "https";
  s.URI = "/catalog/search?q=1%27%20or%201%3D1--&page=2";
  s.Path = "/catalog/search";
  s.UserAgent = "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0";
  s.RemoteAddr = "203.0.113.9";
  s.Method = "GET";
  s.Protocol = "HTTP/1.1";
  s.TLSProtocol = "TLSv1.3";
  s.TLSCipher = "TLS_AES_128_GCM_SHA256";
  s.HeadersIn = agent::Pairs{
      {"Host", "shop.example.test"},
      {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0"},
      {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
      {"Accept-Language", "en-US,en;q=0.5"},
      {"Accept-Encoding", "gzip, deflate, br"},
      {"Referer", "https://shop.example.test/catalog?from=home"},
      {"Connection", "keep-alive"},
      {"Cookie", "session=6f1c2a9b8e7d4c3b2a190817; theme=dark; cart=3"},
      {"Upgrade-Insecure-Requests", "1"},
      {"Sec-Fetch-Dest", "document"},
      {"Sec-Fetch-Mode", "navigate"},
      {"X-Forwarded-For", "203.0.113.9"},
  };
  s.WAFResponse = 406;
  s.ResponseCode = 406;
  s.ResponseSize = 512;
  s.ResponseMillis = 3;
  s.HeadersOut = agent::Pairs{{"Content-Type", "text/html"}, {"Content-Length", "512"}};
  s.SignalList =
      agent::SignalList({agent::SignalData{"SQLI", "QueryArgs", "q=1' or 1=1--", "injectscan", 0},
                         agent::SignalData{"XSS", "QueryArgs", "page=<svg onload=alert(1)>", "injectscan", 0}});
  return s;
}

// The library runs this function once in each thread. The queue pointer is static so that all of
// them push to one Scoreboard, while thread 0 alone creates, drains and deletes it.
void BM_PushRequest(benchmark::State& state) {
  static agent::Scoreboard* sb = nullptr;
  // The other threads must not use the pointer before their loops begin: the library holds every
  // thread at the loop's start until all have arrived, and by then the queue exists.
  if (state.thread_index() == 0) sb = new agent::Scoreboard(100000);
  const agent::Signal proto = TypicalSignal(0);
  uint64_t allocs = 0;
  int64_t n = 0;
  for (auto _ : state) {
    // True at n = 1023, 2047 and so on, so thread 0 drains the queue once per 1,024 of its own
    // pushes. The pause stops thread 0's timer only; the other threads go on pushing and being
    // timed.
    if (state.thread_index() == 0 && (n & 0x3ff) == 0x3ff) {
      state.PauseTiming();
      (void)sb->GetEvents({}, nullptr, 0);
      state.ResumeTiming();
    }
    // Reading the count right around the push keeps this thread's own drains out of the figure.
    uint64_t before = AllocationCount();
    // A copy shares the lists of the request record, as ToSignal's does.
    benchmark::DoNotOptimize(sb->PushRequest(proto));
    allocs += AllocationCount() - before;
    ++n;
  }
  // With several threads the count includes the others' allocations.
  state.counters["allocs/rec"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(n), benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(n);
  if (state.thread_index() == 0) {
    // Every thread has left its loop (the benchmark waits for all at its end).
    delete sb;
    // The library may call the function again with more iterations, and does so for the next
    // thread count; each run then starts with a new queue.
    sb = nullptr;
  }
}
// Wall time is used because a thread that waits for another uses no CPU time, which would hide
// contention.
BENCHMARK(BM_PushRequest)->Threads(1)->Threads(4)->UseRealTime();

// The redaction alone, on a copy that shares the request record's lists.
void BM_AugmentSignal(benchmark::State& state) {
  const agent::Signal proto = TypicalSignal(0);
  uint64_t allocs = 0;
  for (auto _ : state) {
    agent::Signal s = proto;
    // The copy above comes before this reading, so it is part of the measured time but not of the
    // allocation count.
    uint64_t before = AllocationCount();
    agent::AugmentSignal(s, {});
    allocs += AllocationCount() - before;
    benchmark::DoNotOptimize(s);
  }
  state.counters["allocs/rec"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_AugmentSignal);

void BM_GetEvents1000(benchmark::State& state) {
  agent::Scoreboard sb(100000);
  agent::MetaCore meta;
  meta.ServerHostname = "agent-host-01";
  meta.AgentDecisionTimes = {{"50th", 0.2},      {"95th", 0.8},      {"99th", 1.5},
                             {"latency50", 0.1}, {"latency95", 0.4}, {"latency99", 0.9}};
  constexpr int kRecords = 1000;
  uint64_t allocs = 0;
  size_t compressed = 0;
  size_t raw = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Filling happens with the timer stopped and before the count is read. The divisions by
    // kRecords below hold as long as each GetEvents call takes all 1,000 records queued here.
    for (int i = 0; i < kRecords; ++i) (void)sb.PushRequest(TypicalSignal(i));
    state.ResumeTiming();
    uint64_t before = AllocationCount();
    agent::Scoreboard::Events ev = sb.GetEvents(meta, nullptr, 0);
    allocs += AllocationCount() - before;
    compressed = ev.Batch.size();
    benchmark::DoNotOptimize(ev);
  }
  {
    // The same batch before compression.
    agent::UploadBatch b;
    b.Meta = meta;
    for (int i = 0; i < kRecords; ++i) {
      agent::Signal s = TypicalSignal(i);
      // Marshal is called directly here, without the queue, so the redaction has to be applied by
      // hand for the raw size to be comparable with the compressed one.
      agent::AugmentSignal(s, {});
      b.Signals.push_back(std::move(s));
    }
    raw = agent::Scoreboard::Marshal(b, "msgpack", "none")->size();
  }
  const double iters = static_cast<double>(state.iterations());
  // An inverted rate is time divided by the value: with 1,000 records per iteration, an iteration
  // of 2 ms gives 2 µs per record.
  state.counters["ns/rec"] = benchmark::Counter(static_cast<double>(kRecords) * iters,
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs/rec"] = benchmark::Counter(static_cast<double>(allocs) / (iters * kRecords));
  // Both sizes are those of a single batch (the compressed one from the last iteration), so they
  // are divided by the records alone and not by the iterations.
  state.counters["snappy_B/rec"] = benchmark::Counter(static_cast<double>(compressed) / kRecords);
  state.counters["raw_B/rec"] = benchmark::Counter(static_cast<double>(raw) / kRecords);
  state.SetItemsProcessed(static_cast<int64_t>(iters) * kRecords);
}
BENCHMARK(BM_GetEvents1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
