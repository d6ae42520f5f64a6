// Rule-language engine benchmarks: ns and heap allocations per template run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "alloc_counter.h"
#include "tmpl/template.h"
#include "tmpl/value.h"

namespace vorsel::tmpl {
namespace {

// Runs template texts of the rule language over small fixed data sets. Fixture wraps a record with
// an embedded request and a frozen map, PairFixture a list of pairs, and both are built before the
// timed loop. RunTemplate parses its text once, then times Execute alone into a sink that drops
// the output; an error ends the benchmark. RunBlowUp turns that round: it passes oversized texts
// and treats a run that succeeds as the error.
struct Request {
  std::string Path = "/account/settings/profile";
  std::string UserAgent = "Mozilla/5.0 (X11; Linux x86_64) bench";
  int64_t Status = 200;
};

struct View {
  const Request* req;
  Value config;
};

const Type* RequestType() {
  static const Type* t =
      RecordTypeBuilder("*bench.Request")
          .Field("Path", Type::String(),
                 [](const Value& s) { return Value::BorrowString(Type::String(), s.As<Request>()->Path); })
          .Field("UserAgent", Type::String(),
                 [](const Value& s) { return Value::BorrowString(Type::String(), s.As<Request>()->UserAgent); })
          .Field("Status", Type::Int(), [](const Value& s) { return Value::Int(s.As<Request>()->Status); })
          .Build();
  return t;
}

// View itself declares only Config, so .Path and .Status in the templates resolve through the
// embedded request, whose accessor follows the req pointer.
const Type* ViewType() {
  static const Type* t =
      RecordTypeBuilder("bench.View")
          .Embedded("Request", RequestType(),
                    [](const Value& s) { return Value::Record(RequestType(), s.As<View>()->req); })
          .Field("Config", Type::MapAny(), [](const Value& s) { return s.As<View>()->config.Borrow(); })
          .Build();
  return t;
}

// The prefix comes first and the text second: hasprefix "/admin" .Path asks whether the path
// starts with /admin.
core::Result<Value> HasPrefix(const Callable&, std::span<const Value> a) {
  return Value::Bool(a[1].AsString().starts_with(a[0].AsString()));
}

// The map receives the address of hasprefix, so the callable has to live as long as the map; both
// last for the whole run.
const FuncMap& Funcs() {
  static const Callable hasprefix{
      .name = "hasprefix", .params = {Type::String(), Type::String()}, .result = Type::Bool(), .fn = HasPrefix};
  static const FuncMap* m = [] {
    auto* f = new FuncMap();
    f->Add(&hasprefix);
    return f;
  }();
  return *m;
}

struct Fixture {
  Request req;
  Value config = Value::NewMap();
  View view;
  Value data;
  Fixture() {
    (void)config.Map()->Set("RuleTraversalEnabled", Value::Bool(true));
    (void)config.Map()->Set("Limit", Value::Int(10));
    Value sub = Value::NewMap();
    (void)sub.Map()->Set("Mode", Value::String("block"));
    (void)config.Map()->Set("Site", sub);
    config.Freeze();
    // view points at the req beside it and data is built from the address of view, so a Fixture
    // must stay where it was constructed; the benchmarks keep it in a static local.
    view = View{&req, config};
    data = Value::Record(ViewType(), &view);
  }
};

// Pairs as a rule sees them: a list of [2]string held by the record as a value.
struct PairFixture {
  Value pairs;
  Value data = Value::NewMap();
  PairFixture() {
    std::vector<Value> v;
    for (int i = 0; i < 20; ++i) {
      v.push_back(Value::Array(Type::StringPair(),
                               {Value::String("key" + std::to_string(i)), Value::String("value" + std::to_string(i))}));
    }
    pairs = Value::List(Type::ListOf(Type::StringPair()), std::move(v));
    (void)data.Map()->Set("Args", pairs);
    data.Freeze();
  }
};

void RunTemplate(benchmark::State& state, const char* text, const Value& data) {
  auto t = Parse("bench", text, &Funcs());
  if (!t) {
    state.SkipWithError(t.error().What().c_str());
    return;
  }
  DiscardSink sink;
  // Read after Parse and the sink's construction, so their allocations stay out of allocs/run.
  uint64_t before = vorsel::bench::AllocationCount();
  for (auto _ : state) {
    auto st = Execute(**t, data, sink);
    if (!st) {
      state.SkipWithError(st.error().What().c_str());
      return;
    }
  }
  uint64_t allocs = vorsel::bench::AllocationCount() - before;
  state.counters["allocs/run"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}

// All four conditions are evaluated in a run: the flag is true, Mode is block, Path matches, and
// only the innermost test, 200 below 10, fails.
void BM_FieldChain(benchmark::State& state) {
  static Fixture f;
  RunTemplate(
      state,
      "{{if .Config.RuleTraversalEnabled}}{{if eq .Config.Site.Mode \"block\"}}"
      "{{if eq .Path \"/account/settings/profile\"}}{{if lt .Status .Config.Limit}}{{end}}{{end}}{{end}}{{end}}",
      f.data);
}
// Runs with 1, 2, 4, 8 and 16 threads on the one static fixture, judged by wall-clock time so that
// waiting between threads shows up.
BENCHMARK(BM_FieldChain)->ThreadRange(1, 16)->UseRealTime();

void BM_ConstArgCall(benchmark::State& state) {
  static Fixture f;
  RunTemplate(state, "{{if hasprefix \"/account\" .Path}}{{end}}{{if hasprefix \"/admin\" .Path}}{{end}}", f.data);
}
BENCHMARK(BM_ConstArgCall)->ThreadRange(1, 16)->UseRealTime();

void BM_RangePairs(benchmark::State& state) {
  static PairFixture f;
  RunTemplate(state, "{{range $i, $p := .Args}}{{if eq (index $p 0) \"key7\"}}{{$v := index $p 1}}{{end}}{{end}}",
              f.data);
}
BENCHMARK(BM_RangePairs)->ThreadRange(1, 16)->UseRealTime();

void BM_AndOrIf(benchmark::State& state) {
  static Fixture f;
  // Missing and Other are not in the map, so absent keys have to count as false: or then yields
  // the flag, not yields true, 200 equals 200, and the else-if is left unevaluated.
  RunTemplate(state,
              "{{if and (or .Config.Missing .Config.RuleTraversalEnabled) (not .Config.Other) (eq .Status 200)}}"
              "{{else if or (gt .Status 500) (eq .Path \"/\")}}{{end}}",
              f.data);
}
BENCHMARK(BM_AndOrIf)->ThreadRange(1, 16)->UseRealTime();

void BM_Parse(benchmark::State& state) {
  const char* text =
      "{{range $i, $p := .Args}}{{if eq (index $p 0) \"key7\"}}{{$v := index $p 1}}{{end}}{{end}}"
      "{{if and (or .Config.Missing .Config.RuleTraversalEnabled) (not .Config.Other) (eq .Status 200)}}{{end}}";
  for (auto _ : state) {
    auto t = Parse("bench", text, &Funcs());
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_Parse);

// Rule texts that try to blow a run up: each must end with a budget error quickly, within a small peak of memory.
std::string Repeat(std::string_view piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

// The list L has three elements, so the body would run 3 to the power of depth times: 6561 at
// depth 8. The $ reaches the root map, as inside a range the dot is a list element.
std::string Nested(int depth, std::string_view body) {
  return Repeat("{{range $.L}}", depth) + std::string(body) + Repeat("{{end}}", depth);
}

void RunBlowUp(benchmark::State& state, const std::string& text) {
  auto t = Parse("blowup", text, &Funcs());
  if (!t) {
    state.SkipWithError(t.error().What().c_str());
    return;
  }
  Value data = Value::NewMap();
  (void)data.Map()->Set("L", Value::StringList(std::vector<std::string>{"a", "b", "c"}));
  data.Freeze();
  TextSink sink;
  for (auto _ : state) {
    sink.text.clear();
    auto st = Execute(**t, data, sink);
    if (st) {
      state.SkipWithError("the run did not fail");
      return;
    }
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // ru_maxrss is in kilobytes on Linux, so 204800 shows as 200; as a high-water mark it also
  // carries the peaks of benchmarks run earlier.
  state.counters["peak RSS MB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;  // of the process so far
}

// Two bytes doubled 31 times would be 4 GiB.
void BM_BlowUpDoubling(benchmark::State& state) {
  RunBlowUp(state, "{{$x := \"ab\"}}" + Repeat("{{$x = printf \"%s%s\" $x $x}}", 31));
}
BENCHMARK(BM_BlowUpDoubling)->Unit(benchmark::kMillisecond);

// Each printf pads to 999999 characters; the 531441 of them at depth 12 would make about 531 GB of
// text.
void BM_BlowUpNestedPrintf(benchmark::State& state) {
  RunBlowUp(state, Nested(static_cast<int>(state.range(0)), "{{printf \"%999999d\" 1}}"));
}
BENCHMARK(BM_BlowUpNestedPrintf)->Arg(8)->Arg(12)->Unit(benchmark::kMillisecond);

void BM_BlowUpWidePrintfs(benchmark::State& state) { RunBlowUp(state, Repeat("{{printf \"%999999d\" 1}}", 170)); }
BENCHMARK(BM_BlowUpWidePrintfs)->Unit(benchmark::kMillisecond);

// Writes no output: the cost is up to 531441 comparisons of a long string with itself, where no
// early mismatch can cut one short.
void BM_BlowUpCompare(benchmark::State& state) {
  RunBlowUp(state, "{{$x := printf \"%999999d\" 1}}" + Nested(12, "{{if eq $x $x}}{{end}}"));
}
BENCHMARK(BM_BlowUpCompare)->Unit(benchmark::kMillisecond);

void BM_BlowUpSteps(benchmark::State& state) {
  // Cheap nodes only: bounded by the step budget alone.
  RunBlowUp(state, Nested(13, "{{if eq 1 1}}{{end}}"));
}
BENCHMARK(BM_BlowUpSteps)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorsel::tmpl

BENCHMARK_MAIN();
