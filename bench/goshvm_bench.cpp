// NewWAFMsgIn plus PreRequest with the built-in rules on typical requests, against the same detector calls made
// directly (the floor) and the rule set that only answers 200 (the fixed cost of a rule run); threads share one rule
// set.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "agent/builtin_rules.h"
#include "agent/goshvm.h"
#include "agent/wafmsg.h"
#include "alloc_counter.h"
#include "core/utf8.h"
#include "injection/cmdexe.h"
#include "injection/codeinjection_php.h"
#include "injection/sqli.h"
#include "injection/xss.h"

namespace vorsel::agent {
namespace {

Version BenchVersion() { return NewVersion("1.7.0", "1", "x"); }

const GoshVM& Builtin() {
  static const std::shared_ptr<GoshVM> vm = [] {
    RuleTexts t = BuiltinRules();
    return *NewGoshVM(t.Init, t.PreRequest, t.PostRequest, scriptengine::Metrics::New(), BenchVersion());
  }();
  return *vm;
}

const GoshVM& Empty() {
  static const std::shared_ptr<GoshVM> vm = [] {
    RuleTexts t = BuiltinAnswerOnlyRules();
    return *NewGoshVM(t.Init, t.PreRequest, t.PostRequest, scriptengine::Metrics::New(), BenchVersion());
  }();
  return *vm;
}

Pairs TwelveHeaders() {
  return {{"Host", "shop.example.test"},
          {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0"},
          {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
          {"Accept-Language", "en-US,en;q=0.5"},
          {"Accept-Encoding", "gzip, deflate, br"},
          {"Referer", "https://shop.example.test/catalog?page=2"},
          {"Connection", "keep-alive"},
          {"Cookie", "session=abcdef0123456789; theme=dark"},
          {"Upgrade-Insecure-Requests", "1"},
          {"Sec-Fetch-Dest", "document"},
          {"Sec-Fetch-Mode", "navigate"},
          {"Cache-Control", "max-age=0"}};
}

RPCMsgIn Module(std::string uri, Pairs headers, std::string body) {
  RPCMsgIn in;
  in.Method = body.empty() ? "GET" : "POST";
  in.URI = std::move(uri);
  in.RemoteAddr = "192.0.2.10";
  in.HeadersIn = std::move(headers);
  in.PostBody = std::move(body);
  return in;
}

RPCMsgIn SmallGet() { return Module("/catalog/item?id=42&color=blue&size=m", TwelveHeaders(), ""); }

// The record bench/rpc_load_bench sends.
RPCMsgIn RpcGet() {
  return Module("/shop/item?id=42&ref=home",
                Pairs{{"Host", "shop.example"},
                      {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64)"},
                      {"Accept", "text/html"},
                      {"Accept-Language", "en"}},
                "");
}

RPCMsgIn FormPost() {
  std::string body;
  for (int i = 0; i < 30; ++i)
    body += (i ? "&" : "") + std::string("field") + std::to_string(i) + "=value+" + std::to_string(i * 7);
  Pairs h = TwelveHeaders();
  h.Append("Content-Type", "application/x-www-form-urlencoded");
  return Module("/account/update", h, body);
}

RPCMsgIn JsonPost() {
  std::string body = "{\"items\":[";
  for (int i = 0; body.size() < 64 * 1024; ++i) {
    body += (i ? "," : "") + std::string("{\"id\":") + std::to_string(i) + ",\"name\":\"product number " +
            std::to_string(i) + "\",\"tags\":[\"a\",\"b\"],\"price\":" + std::to_string(i * 3) + ".5}";
  }
  body += "]}";
  Pairs h = TwelveHeaders();
  h.Append("Content-Type", "application/json");
  return Module("/api/cart", h, body);
}

RPCMsgIn AttackMix() {
  return Module(
      "/search?q=1%27%20or%20%271%27%3D%271&f=../../etc/passwd&c=%3Bcat%20/etc/passwd"
      "&x=%3Cscript%3Ealert(1)%3C/script%3E&p=system(%27id%27)",
      TwelveHeaders(), "");
}

// Allocations are the calling thread's own: "allocs/req" counts building the record and running the rules,
// "allocs/run" the rule run alone.
void RunRules(benchmark::State& state, const GoshVM& vm, RPCMsgIn (*make)()) {
  const RPCMsgIn in = make();
  uint64_t allocs = 0, runAllocs = 0, n = 0;
  for (auto _ : state) {
    uint64_t before = bench::ThreadAllocationCount();
    auto req = NewWAFMsgIn(in, "agent-host", "X-Forwarded-For", IPNetworks{});
    uint64_t built = bench::ThreadAllocationCount();
    auto st = vm.PreRequest(*req);
    benchmark::DoNotOptimize(st);
    uint64_t after = bench::ThreadAllocationCount();
    allocs += after - before;
    runAllocs += after - built;
    ++n;
  }
  double d = static_cast<double>(n ? n : 1);
  // Each thread's own figures, averaged over the threads (not summed).
  state.counters["allocs/req"] = benchmark::Counter(static_cast<double>(allocs) / d, benchmark::Counter::kAvgThreads);
  state.counters["allocs/run"] =
      benchmark::Counter(static_cast<double>(runAllocs) / d, benchmark::Counter::kAvgThreads);
}

// The rule run alone, again and again over one record (rules that only answer leave it as they found it).
void RunOnly(benchmark::State& state, const GoshVM& vm, RPCMsgIn (*make)()) {
  auto req = NewWAFMsgIn(make(), "agent-host", "X-Forwarded-For", IPNetworks{});
  uint64_t before = bench::ThreadAllocationCount(), n = 0;
  for (auto _ : state) {
    auto st = vm.PreRequest(*req);
    benchmark::DoNotOptimize(st);
    ++n;
  }
  state.counters["allocs/run"] =
      static_cast<double>(bench::ThreadAllocationCount() - before) / static_cast<double>(n ? n : 1);
}

// What the built-in rules ask of the detectors, called directly over the same record: every call they make on a
// request without signals (both texts of each argument to injectscan, as `or` evaluates every operand), and nothing
// else (no matchers, no text tests).
[[gnu::noinline]] int DetectorCalls(const WAFMsgIn& r) {
  int found = 0;
  auto php = [](std::string_view v) {
    if (v.size() > 128)
      return injection::IsCodeInjectionPhp(v, 128).match && injection::IsCodeInjectionPhp(v, 127).match;
    return injection::IsCodeInjectionPhp(v, 0).match;
  };
  auto args = [&](const Pairs& ps) {
    for (const Pair& p : ps) found += !InjectScan(p.Name).empty() + !InjectScan(p.Value).empty();
    for (const Pair& p : ps) found += injection::IsCmdExe(p.Value).match;
    for (const Pair& p : ps) found += php(p.Value);
  };
  args(r.QueryArgs);
  args(r.PostArgs);
  found += !InjectScan(r.UserAgent).empty();
  for (const char* h : {"referer", "referrer", "x-forwarded-for", "x-real-ip"})
    found += !InjectScan(r.RequestHeaders.Get(h)).empty();
  found += !InjectScan(r.Path).empty();
  for (const Pair& h : r.HeadersIn) found += injection::IsCmdExe(h.Name).match + injection::IsCmdExe(h.Value).match;
  found += injection::IsCmdExe(core::ToLower(r.Path)).match;
  for (const Pair& h : r.HeadersIn)
    found += injection::IsCodeInjectionPhp(h.Name, 0).match + injection::IsCodeInjectionPhp(h.Value, 0).match;
  found += injection::IsCodeInjectionPhp(r.Path, 0).match;
  return found;
}

void DirectDetectors(benchmark::State& state, RPCMsgIn (*make)()) {
  const RPCMsgIn in = make();
  for (auto _ : state) {
    auto req = NewWAFMsgIn(in, "agent-host", "X-Forwarded-For", IPNetworks{});
    benchmark::DoNotOptimize(DetectorCalls(*req));
  }
}

// Both columns in one loop, in alternating blocks of requests (each block long enough that its first, colder
// request hardly counts), so that a drift in the host's speed falls on both alike: this host's speed was seen to
// change by half within a minute, which moves a ratio of two benchmarks run one after the other just as much. Each
// pair of blocks gives a ratio; the counters are the medians of both columns' times a request and of the ratios.
void SideBySide(benchmark::State& state, const GoshVM& vm, RPCMsgIn (*make)()) {
  const RPCMsgIn in = make();
  const int64_t block = state.range(0);
  std::vector<double> builtinNs, directNs, ratios;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    for (int64_t i = 0; i < block; ++i) {
      auto req = NewWAFMsgIn(in, "agent-host", "X-Forwarded-For", IPNetworks{});
      auto st = vm.PreRequest(*req);
      benchmark::DoNotOptimize(st);
    }
    const Clock::time_point t1 = Clock::now();
    for (int64_t i = 0; i < block; ++i) {
      auto req = NewWAFMsgIn(in, "agent-host", "X-Forwarded-For", IPNetworks{});
      benchmark::DoNotOptimize(DetectorCalls(*req));
    }
    const Clock::time_point t2 = Clock::now();
    const double b = std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(block);
    const double d = std::chrono::duration<double, std::nano>(t2 - t1).count() / static_cast<double>(block);
    builtinNs.push_back(b);
    directNs.push_back(d);
    ratios.push_back(b / d);
  }
  auto median = [](std::vector<double>& v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  state.counters["builtin_ns"] = median(builtinNs);
  state.counters["direct_ns"] = median(directNs);
  state.counters["ratio"] = median(ratios);
  state.counters["blocks"] = static_cast<double>(ratios.size());
}

void BM_Builtin_SmallGet(benchmark::State& s) { RunRules(s, Builtin(), SmallGet); }
void BM_Builtin_FormPost(benchmark::State& s) { RunRules(s, Builtin(), FormPost); }
void BM_Builtin_Json64K(benchmark::State& s) { RunRules(s, Builtin(), JsonPost); }
void BM_Builtin_AttackMix(benchmark::State& s) { RunRules(s, Builtin(), AttackMix); }
void BM_Direct_SmallGet(benchmark::State& s) { DirectDetectors(s, SmallGet); }
void BM_Direct_FormPost(benchmark::State& s) { DirectDetectors(s, FormPost); }
void BM_Direct_Json64K(benchmark::State& s) { DirectDetectors(s, JsonPost); }
void BM_Direct_AttackMix(benchmark::State& s) { DirectDetectors(s, AttackMix); }
void BM_Only200_SmallGet(benchmark::State& s) { RunRules(s, Empty(), SmallGet); }
void BM_Only200Run_SmallGet(benchmark::State& s) { RunOnly(s, Empty(), SmallGet); }
void BM_BuiltinRun_SmallGet(benchmark::State& s) { RunOnly(s, Builtin(), SmallGet); }
void BM_BuiltinRun_RpcGet(benchmark::State& s) { RunOnly(s, Builtin(), RpcGet); }
void BM_Only200Run_RpcGet(benchmark::State& s) { RunOnly(s, Empty(), RpcGet); }
void BM_SideBySide_RpcGet(benchmark::State& s) { SideBySide(s, Builtin(), RpcGet); }
void BM_SideBySide_SmallGet(benchmark::State& s) { SideBySide(s, Builtin(), SmallGet); }
void BM_SideBySide_FormPost(benchmark::State& s) { SideBySide(s, Builtin(), FormPost); }
void BM_SideBySide_Json64K(benchmark::State& s) { SideBySide(s, Builtin(), JsonPost); }
void BM_SideBySide_AttackMix(benchmark::State& s) { SideBySide(s, Builtin(), AttackMix); }

BENCHMARK(BM_Builtin_SmallGet)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_Builtin_FormPost)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_Builtin_Json64K);
BENCHMARK(BM_Builtin_AttackMix);
BENCHMARK(BM_Direct_SmallGet);
BENCHMARK(BM_Direct_FormPost);
BENCHMARK(BM_Direct_Json64K);
BENCHMARK(BM_Direct_AttackMix);
BENCHMARK(BM_Only200_SmallGet)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_Only200Run_SmallGet);
BENCHMARK(BM_BuiltinRun_SmallGet);
// Blocks of about a millisecond or more a column.
BENCHMARK(BM_BuiltinRun_RpcGet);
BENCHMARK(BM_Only200Run_RpcGet);
BENCHMARK(BM_SideBySide_RpcGet)->Arg(200);
BENCHMARK(BM_SideBySide_SmallGet)->Arg(200);
BENCHMARK(BM_SideBySide_FormPost)->Arg(64);
BENCHMARK(BM_SideBySide_Json64K)->Arg(1);
BENCHMARK(BM_SideBySide_AttackMix)->Arg(128);

}  // namespace
}  // namespace vorsel::agent

BENCHMARK_MAIN();
