// The request handlers without the codec: PreRequest's fixed cost through
// the engine holder and the built-in 200-only rule set, and the tracked cycle
// (PreRequest that tracks, UpdateRequest that finds and queues) with many
// requests already tracked.
#include <benchmark/benchmark.h>

#include "agent/builtin_rules.h"

#include <memory>
#include <string>

#include "agent/config.h"
#include "agent/scoreboard.h"
#include "agent/version.h"
#include "agent/wafmsg.h"
#include "agentlib/engines.h"
#include "agentlib/handlers.h"
#include "alloc_counter.h"
#include "core/log.h"

namespace {

using namespace vorsel;

// Answers 200 to every request without running rules, so the handler's own work dominates the
// timing. With signal set it also adds one signal per request, which the tracking benchmarks turn
// on before their first call.
class PassEngine : public agent::WAFEngine {
 public:
  bool signal = false;
  agent::MapAny Config(std::string_view) const override { return {}; }
  std::pair<std::string, std::string> Endpoint(std::string_view) const override { return {}; }
  agent::NetworkUpdateResult NetworkUpdate(const scriptengine::Metrics&, const agent::Version&) override { return {}; }
  core::Status PostRequest(agent::WAFMsgIn&) override { return core::Ok(); }
  core::Status PreRequest(agent::WAFMsgIn& r) override {
    r.WAFResponse = 200;
    if (signal) r.AddSignal("sqli", "QueryArgs", "a=1", "bench");
    return core::Ok();
  }
  bool Whitelist(const agent::WAFMsgIn&) const override { return false; }
};

struct Fixture {
  std::shared_ptr<agent::Config> cfg = std::make_shared<agent::Config>();
  // Kept under its concrete type as well as in native.Engine: both point to one object, so a
  // benchmark can set signal after construction and the handler sees it.
  std::shared_ptr<PassEngine> engine = std::make_shared<PassEngine>();
  agentlib::RPCNative native;
  Fixture(int64_t qlen) {
    // Set through the mutable pointer before the config is handed out as const; GetConfig then
    // returns this same object on every call.
    cfg->SamplePercent = 100;
    cfg->DebugAlwaysReply = -1;
    native.GetConfig = [c = std::shared_ptr<const agent::Config>(cfg)] { return c; };
    native.Context = std::make_shared<agentlib::Context>();
    native.Meta = std::make_shared<agentlib::Meta>(agentlib::MetaInit{});
    // qlen goes straight to the scoreboard, so each benchmark picks its own limit.
    native.Scoreboard = std::make_shared<agent::Scoreboard>(qlen);
    native.Metrics = std::make_shared<scriptengine::Metrics>(scriptengine::Metrics::New());
    native.Engine = engine;
  }
};

agent::RPCMsgIn Request() {
  agent::RPCMsgIn in;
  in.ModuleVersion = "modbench 1.0.0";
  in.ServerVersion = "srv/1";
  in.Timestamp = 2000000000;
  in.RemoteAddr = "192.0.2.10";
  in.Method = "GET";
  in.Scheme = "https";
  in.URI = "/shop/item?id=42&ref=home";
  in.Protocol = "HTTP/1.1";
  in.HeadersIn = agent::Pairs{{"Host", "shop.example"},
                              {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64)"},
                              {"Accept", "text/html"},
                              {"Accept-Language", "en"}};
  return in;
}

void BM_PreRequestFixedCost(benchmark::State& state) {
  Fixture f(100);
  const agent::RuleTexts rules = agent::BuiltinAnswerOnlyRules();
  auto vm = agentlib::NewWAFStatic(rules.Init, rules.PreRequest, rules.PostRequest, scriptengine::Metrics::New(),
                                   agent::NewVersion("1.0.0", "1", "bench"));
  if (!vm) {
    state.SkipWithError(vm.error().Message().c_str());
    return;
  }
  // Replaces the fixture's PassEngine, so the calls below go through the swappable holder to the
  // compiled rules.
  f.native.Engine = std::make_shared<agentlib::WAFSwappable>(*vm);
  // The request and the reply are made once and reused, so building the request is not part of the
  // figures.
  agent::RPCMsgIn in = Request();
  agent::RPCMsgOut out;
  uint64_t allocs = 0;
  for (auto _ : state) {
    uint64_t a = bench::AllocationCount();
    auto st = f.native.PreRequest(in, out);
    // Only the handler's call lies between the two readings, so allocations made elsewhere in the
    // loop are left out.
    allocs += bench::AllocationCount() - a;
    benchmark::DoNotOptimize(st);
  }
  // kAvgIterations divides the total by the iteration count: 5000 allocations over 1000 iterations
  // are reported as 5.
  state.counters["allocs/call"] = benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PreRequestFixedCost);

// One tracked cycle with state.range(0) other requests tracked.
void BM_TrackedCycle(benchmark::State& state) {
  // The braces make the shift 64 bits wide; shifting a plain int by 40 would be undefined. The
  // limit is about 1.1 trillion, far beyond what a run can queue.
  Fixture f(int64_t{1} << 40);
  // Must precede the filling loop below, as it is the signal that gets these requests tracked.
  f.engine->signal = true;
  agent::RPCMsgIn in = Request();
  agent::RPCMsgOut out;
  // None of these gets an UpdateRequest, so they stay behind as the background load while the
  // timed loop adds and finishes its own.
  for (int64_t i = 0; i < state.range(0); ++i) (void)f.native.PreRequest(in, out);
  agent::RPCMsgIn2 up;
  up.ResponseCode = 200;
  up.ResponseSize = 512;
  up.ResponseMillis = 3;
  uint64_t allocs = 0;
  int64_t n = 0;
  for (auto _ : state) {
    uint64_t a = bench::AllocationCount();
    (void)f.native.PreRequest(in, out);
    // The id has to be taken from this iteration's reply, after PreRequest and before
    // UpdateRequest, which uses it to find the tracked request.
    up.RequestID = out.RequestID;
    int64_t reply = 0;
    (void)f.native.UpdateRequest(up, reply);
    allocs += bench::AllocationCount() - a;
    benchmark::DoNotOptimize(reply);
    // First true at n = 1024. The allocations were added up before this point, so the drain
    // affects neither the time nor the count.
    if (++n % 1024 == 0) {  // the upload batch leaves: the queue stays small
      state.PauseTiming();
      (void)f.native.Scoreboard->GetEvents(agent::MetaCore{}, nullptr, 0);
      state.ResumeTiming();
    }
  }
  state.counters["allocs/call"] = benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}
// The two sizes run the same cycle, so the gap between them shows what 100,000 tracked requests
// add to it.
BENCHMARK(BM_TrackedCycle)->Arg(0)->Arg(100000);

// UpdateRequest alone (a miss: found nothing, counted) with many tracked.
void BM_UpdateMiss(benchmark::State& state) {
  Fixture f(100);
  f.engine->signal = true;
  agent::RPCMsgIn in = Request();
  agent::RPCMsgOut out;
  for (int64_t i = 0; i < state.range(0); ++i) (void)f.native.PreRequest(in, out);
  agent::RPCMsgIn2 up;
  // A fixed id, not one returned in out, so the lookup is made for a request that was not tracked
  // here.
  up.RequestID = "0123456789abcdef01234567";
  for (auto _ : state) {
    int64_t reply = 0;
    (void)f.native.UpdateRequest(up, reply);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_UpdateMiss)->Arg(0)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
