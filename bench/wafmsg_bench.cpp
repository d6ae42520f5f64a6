// Benchmarks of building the inspected request (NewWAFMsgIn) and of the body
// walkers on their own: a small GET with 12 headers, a 30-field form POST, a
// 64 KB JSON body and a 64 KB XML body. Each reports allocs/op (the replaced
// global operator new of alloc_counter.h) and bytes/s of body (or record)
// processed. The module records are copied outside the timed region.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent/formpost.h"
#include "agent/jsoniterate.h"
#include "agent/wafmsg.h"
#include "agent/xmliterate.h"
#include "alloc_counter.h"
#include "core/ip.h"

namespace {

using namespace vorsel::agent;

// Times the building of a request message from a module record and, apart from that, the parsers
// for form, JSON and XML bodies, on generated inputs that do not vary between runs. RunNewWAFMsgIn
// needs a fresh record per call because the call takes it by move, so it draws from a pool filled
// while the clock is stopped. RunWalker can hand the same body to a parser over and over. Both
// read the allocation counter directly around the call, which leaves set-up out of the figure.
Pairs BrowserHeaders(std::string_view contentType) {
  Pairs h{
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
  // A GET without a body keeps the 12 headers above; a POST gets a thirteenth.
  if (!contentType.empty()) h.Append("Content-Type", std::string(contentType));
  return h;
}

RPCMsgIn Record(std::string_view contentType, std::string body) {
  RPCMsgIn r;
  r.RequestID = "6580f3a2c1d2e3f405162738";
  r.ServerName = "shop.example.test";
  r.Timestamp = 1765860000;
  // Lies in the first range of LocalNets, while the address in X-Forwarded-For lies in none of
  // them.
  r.RemoteAddr = "10.0.0.7";
  // Has to be worked out before body is moved into PostBody below.
  r.Method = body.empty() ? "GET" : "POST";
  r.Scheme = "https";
  r.URI = "/catalog/search?q=red+shoes&page=2&sort=price";
  r.Protocol = "HTTP/1.1";
  r.HeadersIn = BrowserHeaders(contentType);
  r.PostBody = std::move(body);
  return r;
}

std::string Form30() {
  std::string s;
  for (int i = 0; i < 30; ++i) {
    if (i > 0) s += "&";
    // The plus signs and the %21 need decoding: the value of field0 is value+number+0%21, which
    // reads "value number 0!" once decoded.
    s += "field" + std::to_string(i) + "=value+number+" + std::to_string(i) + "%21";
  }
  return s;
}

std::string Json64K() {
  std::string s = "{\"items\":[";
  // Stops at 65336 bytes or just past: an item adds about 90 and the tail 17, so the text stays
  // under 65536.
  for (int i = 0; s.size() < 64 * 1024 - 200; ++i) {
    if (i > 0) s += ",";
    s += "{\"id\":" + std::to_string(i) + ",\"name\":\"item " + std::to_string(i) +
         "\",\"tags\":[\"red\",\"blue\"],\"note\":\"caf\\u00e9 \\\"quoted\\\"\",\"ok\":true}";
  }
  s += "],\"total\":\"done\"}";
  return s;
}

std::string Xml64K() {
  std::string s = "<?xml version=\"1.0\"?><order xmlns:p=\"urn:shop\">";
  for (int i = 0; s.size() < 64 * 1024 - 200; ++i) {
    // The character reference, the entity and the p: prefix give the parser more than plain text
    // to handle.
    s += "<p:item id=\"" + std::to_string(i) + "\" kind=\"a-b\"><name>item " + std::to_string(i) +
         "</name><note>caf&#233; &amp; more</note><qty>3</qty></p:item>";
  }
  s += "</order>";
  return s;
}

vorsel::agent::IPNetworks LocalNets() {
  std::vector<vorsel::core::IPNet> nets;
  for (const char* c : {"10.0.0.0/8", "127.0.0.0/8", "192.168.0.0/16"}) nets.push_back(vorsel::core::ParseCIDR(c)->net);
  return vorsel::agent::IPNetworks(std::move(nets));
}

// NewWAFMsgIn over copies of one record, refilled outside the timed region.
void RunNewWAFMsgIn(benchmark::State& state, const RPCMsgIn& proto, size_t poolSize) {
  const IPNetworks nets = LocalNets();
  std::vector<RPCMsgIn> pool;
  uint64_t allocs = 0;
  // Starts as if the pool were used up, so the first iteration fills it; with 512 records the next
  // fill comes after 512 calls.
  size_t next = poolSize;
  for (auto _ : state) {
    if (next == poolSize) {
      state.PauseTiming();
      pool.assign(poolSize, proto);
      next = 0;
      state.ResumeTiming();
    }
    uint64_t before = vorsel::bench::AllocationCount();
    auto m = NewWAFMsgIn(std::move(pool[next++]), "agent-host", "X-Forwarded-For", nets);
    benchmark::DoNotOptimize(m.get());
    // Added up per call, so the refill's copies are not counted; m is still alive here, and its
    // destruction falls in the timed part.
    allocs += vorsel::bench::AllocationCount() - before;
  }
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  // A GET has no body, so its throughput is measured on the URI length.
  size_t bytes = proto.PostBody.empty() ? proto.URI.size() : proto.PostBody.size();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void BM_NewWAFMsgIn_SmallGet(benchmark::State& state) { RunNewWAFMsgIn(state, Record("", ""), 512); }
BENCHMARK(BM_NewWAFMsgIn_SmallGet);

void BM_NewWAFMsgIn_Form30(benchmark::State& state) {
  RunNewWAFMsgIn(state, Record("application/x-www-form-urlencoded", Form30()), 512);
}
BENCHMARK(BM_NewWAFMsgIn_Form30);

// 16 records instead of 512 keep the pool of 64 KB bodies near 1 MB rather than 32 MB.
void BM_NewWAFMsgIn_Json64K(benchmark::State& state) {
  RunNewWAFMsgIn(state, Record("application/json", Json64K()), 16);
}
BENCHMARK(BM_NewWAFMsgIn_Json64K);

void BM_NewWAFMsgIn_Xml64K(benchmark::State& state) { RunNewWAFMsgIn(state, Record("text/xml", Xml64K()), 16); }
BENCHMARK(BM_NewWAFMsgIn_Xml64K);

template <typename Walk>
void RunWalker(benchmark::State& state, const std::string& body, Walk walk) {
  uint64_t allocs = 0;
  size_t pairs = 0;
  for (auto _ : state) {
    uint64_t before = vorsel::bench::AllocationCount();
    // Overwritten, not summed: the counter shows the pairs of the last call.
    pairs = walk(body);
    allocs += vorsel::bench::AllocationCount() - before;
  }
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.counters["pairs"] = static_cast<double>(pairs);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}

void BM_ParseFormPost_30(benchmark::State& state) {
  RunWalker(state, Form30(), [](const std::string& b) { return ParseFormPost(b, 0).size(); });
}
BENCHMARK(BM_ParseFormPost_30);

void BM_JSONToPairs_64K(benchmark::State& state) {
  RunWalker(state, Json64K(), [](const std::string& b) { return JSONToPairs(b, "", 0).pairs.size(); });
}
BENCHMARK(BM_JSONToPairs_64K);

void BM_XMLPairs_64K(benchmark::State& state) {
  // Static, so that the lambda can use it without a capture.
  static const XMLPairs settings{"/", 0, 25, true, false};
  RunWalker(state, Xml64K(), [](const std::string& b) { return settings.Parse(b).pairs.size(); });
}
BENCHMARK(BM_XMLPairs_64K);

}  // namespace

BENCHMARK_MAIN();
