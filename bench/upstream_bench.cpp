// The upstream client's exchange over loopback against the HTTP layer's own
// server: a kept-alive GET with a 1 KiB answer, the same through the
// forwarder's hop (a front server in between), and a 1 MiB streamed answer.
// Reports allocations per exchange next to the time.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>

#include "alloc_counter.h"
#include "http/server.h"
#include "http/upstream.h"

namespace {

using namespace vorsel;

// A server on a free port of 127.0.0.1, serving on a thread of its own.
struct Serving {
  // ownLoops: loops of its own, as a separate upstream process would have (a
  // front handler waiting on its loop never holds up the upstream's
  // connections); else the process's loops, as the reverse proxy's server
  // (whose upstream connections then stay watched there).
  explicit Serving(http::HandlerFunc::Fn fn, bool ownLoops = true) {
    http::ServerOptions o;
    o.handler = http::MakeHandler(std::move(fn));
    if (ownLoops) o.loops = std::make_shared<http::Loops>(http::Loops::Options{.count = 2});
    auto l = http::Listen("127.0.0.1:0", true);
    address = l->Addr();
    server = std::make_unique<http::Server>(std::move(o));
    thread = std::jthread([this, l = std::move(*l)]() mutable { (void)server->Serve(std::move(l)); });
  }
  ~Serving() {
    server->Close();
    thread.join();
  }
  std::string address;
  std::unique_ptr<http::Server> server;
  std::jthread thread;
};

http::UpstreamRequest Get(const std::string& address) {
  http::UpstreamRequest r;
  r.Method = "GET";
  r.Scheme = "http";
  r.Address = address;
  r.Host = address;
  r.RequestURI = "/bench";
  r.ContentLength = 0;
  r.Header.Set("User-Agent", "bench");
  return r;
}

void Exchange(benchmark::State& state, http::UpstreamClient& client, const http::UpstreamRequest& req) {
  char buf[32 * 1024];
  size_t bytes = 0;
  uint64_t allocs = bench::AllocationCount();
  for (auto _ : state) {
    auto resp = client.RoundTrip(req, nullptr);
    if (!resp) {
      state.SkipWithError(resp.error().What().c_str());
      return;
    }
    for (;;) {
      auto n = (*resp)->body().Read(buf);
      if (!n || *n == 0) break;
      bytes += *n;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(bench::AllocationCount() - allocs), benchmark::Counter::kAvgIterations);
}

void BM_UpstreamKeepAlive1KiB(benchmark::State& state) {
  static const std::string body(1024, 'x');
  Serving up([](http::ResponseWriter& w, http::Request&) { (void)w.Write(body); });
  http::UpstreamClient client(http::UpstreamOptions{});
  Exchange(state, client, Get(up.address));
}
BENCHMARK(BM_UpstreamKeepAlive1KiB)->UseRealTime();

void BM_ForwardHop1KiB(benchmark::State& state) {
  static const std::string body(1024, 'x');
  Serving up([](http::ResponseWriter& w, http::Request&) { (void)w.Write(body); });
  http::UpstreamClient upstream(http::UpstreamOptions{});
  const std::string target = up.address;
  Serving front(
      [&upstream, target](http::ResponseWriter& w, http::Request& r) {
        http::UpstreamRequest out = Get(target);
        out.Method = r.method;
        out.RequestURI = r.target;
        out.Header = r.header;
        out.ContentLength = r.contentLength;
        (void)http::Forward(
            w, r, out, [&upstream](const http::UpstreamRequest& q, http::Body* b) { return upstream.RoundTrip(q, b); });
      },
      false);
  http::UpstreamClient client(http::UpstreamOptions{});
  Exchange(state, client, Get(front.address));
}
BENCHMARK(BM_ForwardHop1KiB)->UseRealTime();

void BM_UpstreamStream1MiB(benchmark::State& state) {
  static const std::string piece(64 * 1024, 'y');
  Serving up([](http::ResponseWriter& w, http::Request&) {
    for (int i = 0; i < 16; i++) (void)w.Write(piece);
  });
  http::UpstreamClient client(http::UpstreamOptions{});
  Exchange(state, client, Get(up.address));
}
BENCHMARK(BM_UpstreamStream1MiB)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
