// Request latency through a site engine with the built-in rules, with and
// without rule-set swaps going on: background threads decide requests
// without pause while, in the swapping runs, a new package is opened,
// compiled and swapped in every 10 ms. The measured thread's p50/p99/max per
// request is reported; a swap should add next to nothing to the p99.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent/builtin_rules.h"
#include "agent/config.h"
#include "agent/rpc_msg.h"
#include "agent/state.h"
#include "agent/wafmsg.h"
#include "agentlib/engine_single_site.h"
#include "scriptengine/site_keys.h"
#include "scriptengine/waf_rules.h"

namespace vorsel::agentlib {
namespace {

// The same id and key pair are used to build the engine and to pack the rules below; they have to
// agree for the package to be opened.
const std::string kID = "0123456789abcdef0123456789abcdef0123";
const std::string kSecret = "AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3";

agent::RPCMsgIn TypicalRequest() {
  agent::RPCMsgIn in;
  in.Method = "GET";
  in.Scheme = "https";
  in.URI = "/catalog/item?id=1234&ref=home&q=blue+shoes";
  in.Protocol = "HTTP/1.1";
  in.RemoteAddr = "192.0.2.7";
  in.HeadersIn = {{"Host", "shop.example.test"},
                  {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0"},
                  {"Accept", "text/html,application/xhtml+xml"},
                  {"Cookie", "session=abcdef0123456789; theme=dark"}};
  return in;
}

void BM_RequestLatency(benchmark::State& state) {
  const int background = static_cast<int>(state.range(0));
  const bool swapping = state.range(1) != 0;
  agent::SetProcessingRequests(true);
  auto cfg = std::make_shared<const agent::Config>();
  auto pair = scriptengine::NewAgentSiteKeyPair(kID, kSecret);
  auto engine = *NewEngineSingleSite([cfg] { return cfg; }, "/nonexistent", "", kID, pair->DownloadEncryptionKeyFn(),
                                     agent::NewVersion("1.7.0", "1", "x"), scriptengine::Metrics::New());
  agent::RuleTexts t = agent::BuiltinRules();
  scriptengine::WAFRules rules;
  rules.InitRules = t.Init;
  rules.ExecRules = t.PreRequest;
  rules.PostRules = t.PostRequest;
  // Packed once, before any timing: every swap hands over these same bytes, so packing never
  // competes with the requests.
  const std::string package = *rules.Pack(kID, 1, pair->DownloadEncryptionKeyFn());
  auto metrics = scriptengine::Metrics::New();
  const agent::Version version = agent::NewVersion("1.7.0", "1", "x");
  (void)engine->processRawConfig(*cfg, metrics, version, "0", package);
  const agent::RPCMsgIn base = TypicalRequest();

  // Declared before the threads that use them by reference, so they are destroyed after those
  // threads have been joined.
  std::atomic<bool> stop{false};
  std::atomic<int64_t> swaps{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < background; ++i) {
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        // PreRequest takes the record by mutable reference, so every request gets a new one, built
        // from the shared constant base just as in the measured loop.
        auto req = agent::NewWAFMsgIn(base, "agent-host", "X-Forwarded-For", agent::IPNetworks{});
        (void)engine->PreRequest(*req);
      }
    });
  }
  if (swapping) {
    threads.emplace_back([&] {
      auto next = std::chrono::steady_clock::now();
      while (!stop.load(std::memory_order_relaxed)) {
        (void)engine->processRawConfig(*cfg, metrics, version, std::to_string(swaps.fetch_add(1) + 1), package);
        // The wake-up time advances by a fixed step, so the time a swap takes does not stretch the
        // period: after a 4 ms swap the thread sleeps about 6 ms. A swap longer than 10 ms is
        // followed by the next without a sleep.
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
      }
    });
  }

  std::vector<double> us;
  // Room for 1,048,576 samples up front, so the vector does not move its contents during the run
  // until that many are stored.
  us.reserve(1 << 20);
  for (auto _ : state) {
    // Building the record is inside the measured span; storing the sample is not.
    const auto t0 = std::chrono::steady_clock::now();
    auto req = agent::NewWAFMsgIn(base, "agent-host", "X-Forwarded-For", agent::IPNetworks{});
    (void)engine->PreRequest(*req);
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(req->WAFResponse);
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  // The loops watch this flag and not the jthread stop token, so it must be set before clear(),
  // which joins the threads and would otherwise wait forever. After the join the swap count is
  // final.
  stop = true;
  threads.clear();
  std::sort(us.begin(), us.end());
  auto at = [&](double q) {
    // The rank is rounded down: with 200 samples, q = 0.99 gives 0.99 * 199 = 197.01, so us[197].
    // The samples must already be sorted.
    return us.empty() ? 0.0 : us[static_cast<size_t>(q * static_cast<double>(us.size() - 1))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = us.empty() ? 0.0 : us.back();
  // Counts only the swaps made by the background thread; the load before the threads started is
  // not in it.
  state.counters["swaps"] = static_cast<double>(swaps.load());
}
BENCHMARK(BM_RequestLatency)
    ->ArgNames({"background", "swapping"})
    ->Args({3, 0})
    ->Args({3, 1})
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace
}  // namespace vorsel::agentlib

BENCHMARK_MAIN();
