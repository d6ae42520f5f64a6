// Benchmarks of the record codecs on the module RPC hot path: decoding a
// typical PreRequest record (12 headers, a 200-byte URI) and encoding its
// reply. Each reports allocs/op, counted by the replaced global operator new
// of alloc_counter.h.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "agent/rpc_msg.h"
#include "alloc_counter.h"
#include "msgp/reader.h"
#include "msgp/writer.h"
#include "scriptengine/metrics.h"

namespace {

using vorsel::agent::Pairs;
using vorsel::agent::RPCMsgIn;
using vorsel::agent::RPCMsgInClient;
using vorsel::agent::RPCMsgOut;
namespace msgp = vorsel::msgp;

// Fills the client form of the record and encodes it once; both decoding benchmarks take their
// input from here, so their figures compare the same bytes.
std::string PreRequestBytes() {
  RPCMsgInClient r;
  r.ModuleVersion = "vorsel-module-nginx 1.4.2";
  r.ServerVersion = "nginx/1.25.3";
  r.ServerFlavor = "nginx";
  r.ServerName = "shop.example.test";
  r.Timestamp = msgp::Number::Uint(1765860000);
  r.NowMillis = msgp::Number::Uint(1765860000123);
  r.RemoteAddr = "198.51.100.23";
  r.Method = "GET";
  r.Scheme = "https";
  // The fixed part is 18 characters, and 18 + 182 = 200.
  r.URI = "/catalog/search?q=" + std::string(182, 'x');  // 200 bytes
  r.Protocol = "HTTP/1.1";
  r.TLSProtocol = "TLSv1.3";
  r.TLSCipher = "TLS_AES_128_GCM_SHA256";
  // These four are negative, so they are made with Int, where the two times above use Uint.
  r.WAFResponse = msgp::Number::Int(-1);
  r.ResponseCode = msgp::Number::Int(-1);
  r.ResponseMillis = msgp::Number::Int(-1);
  r.ResponseSize = msgp::Number::Int(-1);
  r.HeadersIn = Pairs{
      {"Host", "shop.example.test"},
      {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0"},
      {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
      {"Accept-Language", "en-US,en;q=0.5"},
      {"Accept-Encoding", "gzip, deflate, br"},
      {"Referer", "https://shop.example.test/catalog"},
      {"Connection", "keep-alive"},
      {"Cookie", "session=6f1c2a9b8e7d4c3b2a190817; theme=dark; cart=3"},
      {"Upgrade-Insecure-Requests", "1"},
      {"Sec-Fetch-Dest", "document"},
      {"Sec-Fetch-Mode", "navigate"},
      {"X-Forwarded-For", "203.0.113.9"},
  };
  std::string b;
  (void)r.MarshalMsg(b);
  return b;
}

void BM_DecodePreRequest(benchmark::State& state) {
  const std::string bytes = PreRequestBytes();
  // Summed over all iterations; kAvgIterations then divides the sum by the iteration count to give
  // a figure per operation.
  uint64_t allocs = 0;
  for (auto _ : state) {
    uint64_t before = vorsel::bench::AllocationCount();
    // Declared inside the loop so that each pass decodes into an empty record and cannot reuse
    // storage from the pass before.
    RPCMsgInClient in;
    auto rest = in.UnmarshalMsg(bytes);
    // Converting to the native record is part of the measured work. The client record is given up
    // as an rvalue, so nothing may read it afterwards.
    RPCMsgIn native = std::move(in).Native();
    benchmark::DoNotOptimize(rest);
    benchmark::DoNotOptimize(native);
    allocs += vorsel::bench::AllocationCount() - before;
  }
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  // Throughput is in encoded bytes, the size of the input record times the iterations.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodePreRequest);

// The same through the stream reader, as the RPC version 1 server reads it.
void BM_DecodePreRequestStream(benchmark::State& state) {
  const std::string bytes = PreRequestBytes();
  uint64_t allocs = 0;
  for (auto _ : state) {
    // Decoding consumes the stream, so each pass needs a new source and reader. They are made
    // before the allocation count is read, which keeps their allocations out of allocs/op, but
    // their construction is still within the timed loop.
    msgp::StringSource src(bytes);
    msgp::Reader rd(src);
    uint64_t before = vorsel::bench::AllocationCount();
    RPCMsgInClient in;
    auto st = in.DecodeMsg(rd);
    RPCMsgIn native = std::move(in).Native();
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(native);
    allocs += vorsel::bench::AllocationCount() - before;
  }
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodePreRequestStream);

// Accepts every write and discards it, so encoding is measured without any I/O and never meets a
// write error. Passing the pointer to DoNotOptimize keeps the data from being treated as unused.
struct NullSink : msgp::Sink {
  vorsel::core::Status Write(std::string_view d) override {
    benchmark::DoNotOptimize(d.data());
    return vorsel::core::Ok();
  }
};

// The reply written with EncodeMsg and flushed, on a writer that lives as
// long as its connection.
void BM_EncodeReply(benchmark::State& state) {
  // Declared before the writer built on it, so it is destroyed after the writer.
  NullSink sink;
  msgp::Writer w(sink);
  RPCMsgOut out;
  uint64_t allocs = 0;
  for (auto _ : state) {
    uint64_t before = vorsel::bench::AllocationCount();
    // The record is reused, so it is cleared and its ID set again in every pass; both steps count
    // towards the time and the allocations.
    out.Reset();
    out.RequestID = "6580f3a2c1d2e3f405162738";
    auto st = out.EncodeMsg(w);
    // Hands the sink whatever the writer still holds, so each pass pays for its own reply and
    // leaves nothing for the next.
    auto fl = w.Flush();
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(fl);
    allocs += vorsel::bench::AllocationCount() - before;
  }
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EncodeReply);

// The reply appended with MarshalMsg to a fresh buffer (one allocation: the buffer).
void BM_MarshalReply(benchmark::State& state) {
  // Filled once outside the loop, unlike in BM_EncodeReply, so only the encoding is measured. The
  // one header pair gives the encoder a list that is not empty.
  RPCMsgOut out;
  out.Reset();
  out.RequestHeaders = Pairs{{"X-Vorsel-Agent", "disabled"}};
  uint64_t allocs = 0;
  for (auto _ : state) {
    uint64_t before = vorsel::bench::AllocationCount();
    // A new empty string each time, so no capacity carries over and the buffer's allocation shows
    // up in every pass.
    std::string b;
    auto st = out.MarshalMsg(b);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(b.data());
    allocs += vorsel::bench::AllocationCount() - before;
  }
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_MarshalReply);

void BM_MetricsInc(benchmark::State& state) {
  auto c = vorsel::scriptengine::MetricContainer::New();
  // The first use of the name happens outside the loop, so the timing covers repeated increments
  // of a name already seen, from a single thread.
  c->Inc("agent.rpc.prerequest");
  for (auto _ : state) c->Inc("agent.rpc.prerequest");
}
BENCHMARK(BM_MetricsInc);

}  // namespace

BENCHMARK_MAIN();
