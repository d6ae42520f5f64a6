// Function-library benchmarks: ns and heap allocations per call, each call made through a parsed template.
#include <benchmark/benchmark.h>

#include <string>

#include "alloc_counter.h"
#include "gosh/association.h"
#include "gosh/gosh.h"
#include "gosh/ip.h"
#include "tmpl/template.h"
#include "tmpl/value.h"

namespace vorsel::gosh {
namespace {

using tmpl::Type;
using tmpl::Value;

// The data of a request-like run: a frozen map of typical values, read through field chains.
Value Data() {
  // The initializer runs once, on the first call, so later calls only return the finished map.
  static const Value data = [] {
    Value m = Value::NewMap();
    auto set = [&](const char* k, Value v) { (void)m.Map()->Set(k, std::move(v)); };
    set("Path", Value::String("/account/settings/profile.php"));
    set("UserAgent", Value::String("mozilla/5.0 (x11; linux x86_64) bench"));
    set("ClientIP", Value::String("10.20.30.40"));
    HeaderMap h;
    for (const char* name : {"Host", "User-Agent", "Accept", "Accept-Language", "Accept-Encoding", "Referer", "Cookie",
                             "Connection", "Cache-Control", "X-Forwarded-For", "Content-Type", "Origin"}) {
      h.Append(name, std::string("value of ") + name);
    }
    set("RequestHeaders", HeaderMapValue(h));
    std::vector<Value> pairs;
    for (const char* name : {"id", "page", "sort"}) {
      // Each argument is a name and value pair; BM_LookupPairs asks for "sort", the last of the
      // three.
      pairs.push_back(Value::Array(Type::StringPair(), {Value::String(name), Value::String("1")}));
    }
    set("QueryArgs", Value::List(Type::ListOf(Type::StringPair()), std::move(pairs)));
    // Comes after the last set(), since the map is filled through Map()->Set and is shared by
    // every benchmark from here on.
    m.Freeze();
    return m;
  }();
  return data;
}

// Parses the text once, runs it once untimed, then times repeated runs of the same parsed
// template, so parsing is in neither the time nor the allocation count.
void RunCall(benchmark::State& state, const char* text) {
  auto t = New("bench", 3).Parse(text);
  if (!t) {
    state.SkipWithError(t.error().What().c_str());
    return;
  }
  Value data = Data();
  tmpl::DiscardSink sink;
  // This run shows that the template executes at all, and keeps first-use work out of the figures;
  // the loop itself does not check for errors.
  if (!tmpl::Execute(**t, data, sink)) {
    state.SkipWithError("run failed");
    return;
  }
  uint64_t before = bench::AllocationCount();
  for (auto _ : state) {
    auto st = tmpl::Execute(**t, data, sink);
    benchmark::DoNotOptimize(st);
  }
  // The counter is program-wide, so only the difference counts: 3000 more allocations over 1000
  // iterations give 3 per call.
  state.counters["allocs/call"] = benchmark::Counter(static_cast<double>(bench::AllocationCount() - before) /
                                                     static_cast<double>(state.iterations()));
}

// Only a field read and an assignment, which the other templates also pay for: the baseline to
// subtract from their figures.
void BM_Empty(benchmark::State& s) { RunCall(s, "{{$x := .Path}}"); }
void BM_Contains(benchmark::State& s) { RunCall(s, "{{$x := contains \"settings\" .Path}}"); }
// The needle is upper case and the path lower case, so this can match only when case is ignored.
void BM_ContainsFold(benchmark::State& s) { RunCall(s, "{{$x := contains 1 \"SETTINGS\" .Path}}"); }
void BM_HasPrefix(benchmark::State& s) { RunCall(s, "{{$x := hasprefix \"/account\" .Path}}"); }
// The piped value becomes the last argument, so this has the same argument order as the direct
// call in BM_LookupPairs.
void BM_LookupHeader(benchmark::State& s) { RunCall(s, "{{$x := \"User-Agent\" | Lookup .RequestHeaders}}"); }
void BM_LookupPairs(benchmark::State& s) { RunCall(s, "{{$x := Lookup .QueryArgs \"sort\"}}"); }
// The user agent in Data() is already lower case; BM_LowerMapped passes capitals that have to
// change.
void BM_LowerUnchanged(benchmark::State& s) { RunCall(s, "{{$x := lower .UserAgent}}"); }
void BM_LowerMapped(benchmark::State& s) { RunCall(s, "{{$x := lower \"Mozilla/5.0 (X11; Linux)\"}}"); }
// Escaped twice, for C++ and for the template's string: the pattern that arrives is \.(php|asp)$,
// which matches the end of profile.php.
void BM_RegexpMatch(benchmark::State& s) { RunCall(s, "{{$x := regexpmatch \"\\\\.(php|asp)$\" .Path}}"); }
void BM_NetworkContainsQ(benchmark::State& s) { RunCall(s, "{{$x := NetworkContainsQ \"10.0.0.0/8\" .ClientIP}}"); }

BENCHMARK(BM_Empty);
BENCHMARK(BM_Contains);
BENCHMARK(BM_ContainsFold);
BENCHMARK(BM_HasPrefix);
BENCHMARK(BM_LookupHeader);
BENCHMARK(BM_LookupPairs);
BENCHMARK(BM_LowerUnchanged);
BENCHMARK(BM_LowerMapped);
BENCHMARK(BM_RegexpMatch);
BENCHMARK(BM_NetworkContainsQ);

}  // namespace
}  // namespace vorsel::gosh

BENCHMARK_MAIN();
