// The reverse proxy's in-process inspection: ServeHTTP of AgentNativeHandler
// around a trivial upstream handler, with the built-in 200-only rule set, the
// request and response staying in memory (no socket). BM_PreRequestInline is
// the same decision called directly, so the difference is what the guarded
// call (a hand-off to a pool thread and back) costs.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "agent/builtin_rules.h"
#include "agent/config.h"
#include "agent/scoreboard.h"
#include "agent/version.h"
#include "agentlib/engines.h"
#include "agentlib/handlers.h"
#include "agentlib/native_handler.h"
#include "alloc_counter.h"
#include "core/call_pool.h"
#include "http/server.h"

namespace {

using namespace vorsel;

// Keeps the status and headers of a response and counts its body bytes without storing them, so
// the writer adds little to the measured cost.
class MemoryWriter final : public http::ResponseWriter {
 public:
  http::Header& Headers() override { return header_; }
  void WriteHeader(int status) override {
    // The first status wins: after WriteHeader(200), a WriteHeader(403) changes nothing until
    // Reset.
    if (status_ == 0) status_ = status;
  }
  core::Result<size_t> Write(std::string_view data) override {
    // A body written before any status implies 200. The benchmark's upstream relies on this: it
    // only writes "ok", which sets 200 and returns 2.
    if (status_ == 0) status_ = 200;
    bytes_ += data.size();
    return data.size();
  }
  core::Status Flush() override { return core::Ok(); }
  // Makes the writer ready for the next request. Without it the first status would stick and
  // headers would carry over from one request to the next.
  void Reset() {
    header_.Clear();
    status_ = 0;
  }

 private:
  http::Header header_;
  int status_ = 0;
  size_t bytes_ = 0;
};

// Everything the handler needs, built anew by each benchmark thread that runs a benchmark
// function. A constructor cannot return a failure, so the outcome is left in ok and error, which
// MakeHandler checks before it uses native.
struct Fixture {
  std::shared_ptr<agent::Config> cfg = std::make_shared<agent::Config>();
  std::shared_ptr<agentlib::RPCNative> native = std::make_shared<agentlib::RPCNative>();
  bool ok = false;
  std::string error;

  Fixture() {
    cfg->SamplePercent = 100;
    cfg->DebugAlwaysReply = -1;
    // The callback shares ownership of the same configuration object but hands it out as const, so
    // it stays valid for as long as the callback exists.
    native->GetConfig = [c = std::shared_ptr<const agent::Config>(cfg)] { return c; };
    native->Context = std::make_shared<agentlib::Context>();
    native->Meta = std::make_shared<agentlib::Meta>(agentlib::MetaInit{});
    native->Scoreboard = std::make_shared<agent::Scoreboard>(100);
    native->Metrics = std::make_shared<scriptengine::Metrics>(scriptengine::Metrics::New());
    const agent::RuleTexts rules = agent::BuiltinAnswerOnlyRules();
    auto vm = agentlib::NewWAFStatic(rules.Init, rules.PreRequest, rules.PostRequest, scriptengine::Metrics::New(),
                                     agent::NewVersion("1.0.0", "1", "bench"));
    if (!vm) {
      error = vm.error().What();
      // Leaves ok false and Engine unset, so the fixture must not be used for requests after this.
      return;
    }
    native->Engine = std::make_shared<agentlib::WAFSwappable>(*vm);
    ok = true;
  }
};

// The handler over the upstream, or null (the benchmark then fails with the
// fixture's error).
std::shared_ptr<agentlib::AgentNativeHandler> MakeHandler(benchmark::State& state, const Fixture& f,
                                                          std::shared_ptr<http::Handler> upstream) {
  // A null result means the benchmark is already marked as failed; the caller must return without
  // entering its loop.
  if (!f.ok) {
    state.SkipWithError(f.error.c_str());
    return nullptr;
  }
  return agentlib::NewAgentNativeHandler(f.native, std::move(upstream), nullptr, nullptr, "VorselAgent/bench",
                                         "bench 1.0");
}

// For the benchmarks that call the handler's parts directly and never ServeHTTP, so the upstream
// is not reached.
std::shared_ptr<http::Handler> NoUpstream() {
  return http::MakeHandler([](http::ResponseWriter&, http::Request&) {});
}

// Each benchmark builds one request and reuses it for all iterations. Its body is empty, so there
// is nothing for one pass to use up and later passes see the same request.
http::Request MakeRequest() {
  http::Request r;
  r.method = "GET";
  r.target = "/shop/item?id=42&ref=home";
  r.protocol = "HTTP/1.1";
  r.host = "shop.example";
  r.remoteAddr = "192.0.2.10:51000";
  r.header.Add("User-Agent", "Mozilla/5.0 (X11; Linux x86_64)");
  r.header.Add("Accept", "text/html");
  r.header.Add("Accept-Language", "en");
  r.contentLength = 0;
  r.body = std::make_unique<http::StringBody>("");
  return r;
}

void BM_NativeServeHTTP(benchmark::State& state) {
  Fixture f;
  auto h =
      MakeHandler(state, f, http::MakeHandler([](http::ResponseWriter& w, http::Request&) { (void)w.Write("ok"); }));
  if (!h) return;
  core::CallPool& pool = core::CallPool::Shared();
  http::Request r = MakeRequest();
  MemoryWriter w;
  // The pool is shared by the whole process, so with several benchmark threads one thread's
  // difference can include pool threads started for another. Zero means that the calls were served
  // by threads that already existed.
  const uint64_t started = pool.Started();
  uint64_t allocs = 0;
  for (auto _ : state) {
    uint64_t a = bench::ThreadAllocationCount();
    h->ServeHTTP(w, r);
    allocs += bench::ThreadAllocationCount() - a;
    // The request is used again, so this header is removed to keep it from being present at the
    // start of the next pass. This and the reset come after the count is read, so they add to the
    // time but not to allocs/req.
    r.header.Del("X-Vorsel-AgentResponse");
    w.Reset();
  }
  state.counters["allocs/req"] = benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.counters["threads_started"] = static_cast<double>(pool.Started() - started);
}
// Runs with 1, 2 and 4 threads. Wall-clock time is used because part of the work happens on pool
// threads, whose CPU time would not show in that of the calling thread.
BENCHMARK(BM_NativeServeHTTP)->ThreadRange(1, 4)->UseRealTime();

// Builds the record and takes the decision on the calling thread. Subtracting the figures of
// BM_NewRPCMsgIn, which stops after the record, leaves the cost of the decision alone.
void BM_PreRequestInline(benchmark::State& state) {
  Fixture f;
  auto h = MakeHandler(state, f, NoUpstream());
  if (!h) return;
  http::Request r = MakeRequest();
  uint64_t allocs = 0;
  for (auto _ : state) {
    uint64_t a = bench::ThreadAllocationCount();
    // Both records are new in each pass, so their construction is counted and no decision sees the
    // output of an earlier one.
    agent::RPCMsgIn in = h->NewRPCMsgIn(&r, true, -1, -1, -1);
    agent::RPCMsgOut out;
    auto st = f.native->PreRequest(in, out);
    benchmark::DoNotOptimize(st);
    allocs += bench::ThreadAllocationCount() - a;
  }
  state.counters["allocs/req"] = benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PreRequestInline);

// The module record alone (what the handler itself allocates before the
// decision).
void BM_NewRPCMsgIn(benchmark::State& state) {
  Fixture f;
  // No decision is taken here, yet the rules must still have compiled, because MakeHandler refuses
  // a fixture that is not ok.
  auto h = MakeHandler(state, f, NoUpstream());
  if (!h) return;
  http::Request r = MakeRequest();
  uint64_t allocs = 0;
  for (auto _ : state) {
    uint64_t a = bench::ThreadAllocationCount();
    agent::RPCMsgIn in = h->NewRPCMsgIn(&r, true, -1, -1, -1);
    // Nothing else reads the record, so without this the compiler could drop work done to build
    // it.
    benchmark::DoNotOptimize(in);
    allocs += bench::ThreadAllocationCount() - a;
  }
  state.counters["allocs/req"] = benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_NewRPCMsgIn);

}  // namespace

BENCHMARK_MAIN();
