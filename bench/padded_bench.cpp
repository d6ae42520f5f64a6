// The built-in rules on requests that grow: form bodies of short arguments (1 KB, 30 KB, 300 KB) and requests with
// many headers (100, 1,000, 10,000). Each run builds the record and runs the pre-request rules; the counters give
// the time per body byte and per header, which should stay flat as the request grows (the largest within 2x of the
// smallest). BM_FormBodyLinearityRatio and BM_HeadersLinearityRatio print the ratio of the largest to the
// smallest size's figure, measured side by side in the same run. BM_ProxyLargest runs the rules over the dearest
// records of the largest size the reverse proxy reads (a 300,000-byte body, 1 MiB of request line and headers) and
// gives each run's time as a share of the wait the in-process handler allows a call over that record.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/builtin_rules.h"
#include "agent/goshvm.h"
#include "agent/wafmsg.h"
#include "agentlib/native_handler.h"

namespace vorsel::agent {
namespace {

const GoshVM& Builtin() {
  static const std::shared_ptr<GoshVM> vm = [] {
    RuleTexts t = BuiltinRules();
    return *NewGoshVM(t.Init, t.PreRequest, t.PostRequest, scriptengine::Metrics::New(), NewVersion("1.7.0", "1", "x"));
  }();
  return *vm;
}

Pairs BrowserHeaders() {
  return {{"Host", "shop.example.test"},
          {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0"},
          {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
          {"Accept-Language", "en-US,en;q=0.5"},
          {"Referer", "https://shop.example.test/catalog?page=2"},
          {"Cookie", "session=abcdef0123456789; theme=dark"}};
}

// A form body of about `bytes` bytes of short arguments ("f123=v45&").
std::string FormBody(size_t bytes) {
  std::string s;
  for (size_t i = 0; s.size() < bytes; ++i) s += "f" + std::to_string(i) + "=v" + std::to_string(i % 97) + "&";
  s.pop_back();
  return s;
}

// A module's record of a request: browser headers and then `extra`, a POST when there is a body.
RPCMsgIn Module(std::string uri, Pairs extra, std::string body) {
  RPCMsgIn in;
  in.Method = body.empty() ? "GET" : "POST";
  in.URI = std::move(uri);
  in.RemoteAddr = "192.0.2.10";
  Pairs h = BrowserHeaders();
  for (const Pair& p : extra) h.Append(p.Name, p.Value);
  in.HeadersIn = h;
  in.PostBody = std::move(body);
  return in;
}

RPCMsgIn FormRequest(size_t bytes) {
  return Module("/checkout", {{"Content-Type", "application/x-www-form-urlencoded"}}, FormBody(bytes));
}

RPCMsgIn HeaderRequest(size_t headers) {
  Pairs extra;
  for (size_t i = BrowserHeaders().size(); i < headers; ++i) {
    extra.Append("X-Header-" + std::to_string(i), "value " + std::to_string(i));
  }
  return Module("/index?q=shoes", extra, "");
}

// Seconds of one record build and pre-request run (checked to succeed).
double RunOnce(const RPCMsgIn& in, benchmark::State& state) {
  const GoshVM& vm = Builtin();  // compiled before the first time taken
  auto start = std::chrono::steady_clock::now();
  auto r = NewWAFMsgIn(in, "bench", "X-Forwarded-For", IPNetworks{});
  core::Status st = vm.PreRequest(*r);
  auto end = std::chrono::steady_clock::now();
  if (!st) state.SkipWithError(st.error().Message().c_str());
  return std::chrono::duration<double>(end - start).count();
}

// Record build and pre-request run of in, repeated by state; the counter `name` gets the nanoseconds per unit.
void Runs(benchmark::State& state, const RPCMsgIn& in, size_t units, const char* name) {
  double seconds = 0;
  for (auto _ : state) seconds += RunOnce(in, state);
  state.counters[name] = seconds * 1e9 / static_cast<double>(state.iterations()) / static_cast<double>(units);
}

void BM_FormBody(benchmark::State& state) {
  RPCMsgIn in = FormRequest(static_cast<size_t>(state.range(0)));
  Runs(state, in, in.PostBody.size(), "ns_per_byte");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.PostBody.size()));
}
BENCHMARK(BM_FormBody)->Arg(1000)->Arg(30000)->Arg(300000)->Unit(benchmark::kMicrosecond);

void BM_Headers(benchmark::State& state) {
  RPCMsgIn in = HeaderRequest(static_cast<size_t>(state.range(0)));
  Runs(state, in, in.HeadersIn.size(), "ns_per_header");
}
BENCHMARK(BM_Headers)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The dearest records per byte of the largest size the proxy reads: arguments, JSON strings and query arguments as
// short as they come (a pair every two or three bytes), and 1,000 headers of 1 KB.
RPCMsgIn ProxyLargest(int shape) {
  auto repeat = [](std::string_view piece, size_t bytes) {
    std::string s;
    while (s.size() + piece.size() <= bytes) s += piece;
    return s;
  };
  const Pairs form = {{"Content-Type", "application/x-www-form-urlencoded"}};
  switch (shape) {
    case 0:  // 150,000 empty form arguments
      return Module("/checkout", form, repeat("a&", 300000));
    case 1: {  // form values that look like JSON arrays of empty strings
      std::string s;
      for (int i = 0; s.size() < 299000; ++i) s += "k" + std::to_string(i) + "=[" + repeat("\"\",", 780) + "\"\"]&";
      return Module("/checkout", form, s);
    }
    case 2:  // a JSON array of 100,000 empty strings
      return Module("/api", {{"Content-Type", "application/json"}}, "[" + repeat("\"\",", 299990) + "\"\"]");
    case 3:  // a query of 500,000 empty arguments
      return Module("/search?" + repeat("a&", 1000000), {}, "");
    default: {  // 1,000 headers of 1 KB
      Pairs extra;
      for (int i = 0; i < 1000; ++i) extra.Append("X-Header-" + std::to_string(i), std::string(1000, 'v'));
      return Module("/index", extra, "");
    }
  }
}

void BM_ProxyLargest(benchmark::State& state) {
  RPCMsgIn in = ProxyLargest(static_cast<int>(state.range(0)));
  const int64_t bytes = agentlib::RecordBytes(in);
  const core::Duration wait = agentlib::NativeWait(agentlib::kNativeTimeout, bytes);
  double seconds = 0;
  for (auto _ : state) seconds += RunOnce(in, state);
  const double perRun = seconds / static_cast<double>(state.iterations());
  state.counters["record_bytes"] = static_cast<double>(bytes);
  state.counters["ns_per_byte"] = perRun * 1e9 / static_cast<double>(bytes);
  state.counters["run_ms"] = perRun * 1e3;
  state.counters["wait_ms"] = static_cast<double>(wait.Milliseconds());
  state.counters["share_of_wait"] = perRun * 1e9 / static_cast<double>(wait.Nanoseconds());
}
BENCHMARK(BM_ProxyLargest)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// The largest size's time per unit over the smallest's, the two measured in alternation so that the machine's
// load falls on both alike. units(in) is the count the time is divided by.
template <typename Make, typename Units>
void Ratio(benchmark::State& state, Make make, size_t small, size_t large, Units units) {
  RPCMsgIn a = make(small), b = make(large);
  double ta = 0, tb = 0;
  int64_t na = 0, nb = 0;
  for (auto _ : state) {
    // Enough small runs to take about as long as one large run.
    for (size_t i = 0; i < large / small; ++i, ++na) ta += RunOnce(a, state);
    tb += RunOnce(b, state);
    ++nb;
  }
  double perSmall = ta / static_cast<double>(na) / static_cast<double>(units(a));
  double perLarge = tb / static_cast<double>(nb) / static_cast<double>(units(b));
  state.counters["small_ns"] = perSmall * 1e9;
  state.counters["large_ns"] = perLarge * 1e9;
  state.counters["large/small"] = perLarge / perSmall;
}

void BM_FormBodyLinearityRatio(benchmark::State& state) {
  Ratio(state, FormRequest, 1000, 300000, [](const RPCMsgIn& in) { return in.PostBody.size(); });
}
BENCHMARK(BM_FormBodyLinearityRatio)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_HeadersLinearityRatio(benchmark::State& state) {
  Ratio(state, HeaderRequest, 100, 10000, [](const RPCMsgIn& in) { return in.HeadersIn.size(); });
}
BENCHMARK(BM_HeadersLinearityRatio)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace vorsel::agent

BENCHMARK_MAIN();
