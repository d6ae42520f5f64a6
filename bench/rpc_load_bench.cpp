// Load on the module RPC server over a Unix-domain socket, side by side with
// a floor server: the same event loops and framing answering every frame
// with a fixed reply on the loop, with no agent work. Each case runs for
// RPC_BENCH_SECONDS (default 2) and reports calls/s, p50 and p99 latency in
// µs, the server's CPU µs per call (the process's CPU less the client
// threads'), allocations per call and the heap's growth over the run (the
// client's latency samples left out).
//
// Closed loop: C connections with K calls in flight each (version 0: one call
// per connection, K = 1). Open loop: 20,000 calls/s spread over 16 senders,
// each sender's schedule shifted by 1/20,000 s from the one before, so calls
// come evenly (not as 16 at once every 16/20,000 s); latency taken from each
// call's scheduled time. The client's CPU counts every client thread, the
// open loop's readers included.
//
// Servers: "floor", "agent200" (the agent with the answer-only rules),
// "agentBuiltin" (the agent with the built-in detecting rules).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/builtin_rules.h"
#include "agent/config.h"
#include "agent/scoreboard.h"
#include "agent/version.h"
#include "agentlib/engines.h"
#include "agentlib/handlers.h"
#include "agentlib/metrics_wrappers.h"
#include "agentlib/rpc_codec_v1.h"
#include "agentlib/rpc_server.h"
#include "alloc_counter.h"
#include "core/log.h"
#include "http/server.h"
#include "http/stream_server.h"
#include "msgp/append.h"
#include "msgp/reader.h"

namespace {

using namespace vorsel;
using Clock = std::chrono::steady_clock;

double Seconds() {
  const char* s = std::getenv("RPC_BENCH_SECONDS");
  return s != nullptr ? std::max(0.1, std::atof(s)) : 2.0;
}

// Bytes in use on the heap, the large blocks malloc maps on their own
// included.
size_t HeapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

double ThreadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double ProcessCpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto tv = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

std::string Record() {
  agent::RPCMsgInClient in;
  in.ModuleVersion = "modbench 1.0.0";
  in.ServerVersion = "srv/1";
  in.Timestamp = msgp::Number::Int(2000000000);
  in.RemoteAddr = "192.0.2.10";
  in.Method = "GET";
  in.Scheme = "https";
  in.URI = "/shop/item?id=42&ref=home";
  in.Protocol = "HTTP/1.1";
  in.HeadersIn = agent::Pairs{{"Host", "shop.example"},
                              {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64)"},
                              {"Accept", "text/html"},
                              {"Accept-Language", "en"}};
  std::string b;
  (void)in.MarshalMsg(b);
  return b;
}

void AppendFrame(std::string& b, uint32_t seq, const std::string& record) {
  b.push_back(static_cast<char>(0x94));
  b.push_back(0x00);
  msgp::AppendUint(b, seq);
  msgp::AppendString(b, "RPC.PreRequest");
  b.push_back(static_cast<char>(0x91));
  b += record;
}

// The floor: frames read and answered on the loop with a fixed reply.
class FloorHandler final : public http::StreamHandler {
 public:
  explicit FloorHandler(bool v0) : v0_(v0) {}
  size_t OnData(const std::shared_ptr<http::StreamConn>& c, std::string_view data) override {
    size_t used = 0;
    std::string reply;
    agentlib::rpc1::RequestHeader h;
    while (used < data.size()) {
      msgp::Reader sk(data.substr(used));
      if (!sk.Skip()) break;
      size_t n = data.size() - used - sk.Remaining().size();
      msgp::Reader r(data.substr(used, n));
      if (!agentlib::rpc1::ReadRequestHeader(r, h)) break;
      agentlib::rpc1::AppendReplyHead(reply, h.Seq);
      reply.append("\xc0\x81\xabWAFResponse\xd1\x00\xc8", 17);
      used += n;
      if (v0_) break;
    }
    if (!reply.empty()) (void)c->Write(reply);
    if (v0_ && !reply.empty()) {
      c->CloseAfterWrites();
      return data.size();
    }
    return used;
  }

 private:
  const bool v0_;
};

struct Server {
  std::string dir, path;
  std::unique_ptr<http::StreamServer> floor;
  std::future<void> floorServe;
  std::shared_ptr<agent::Config> cfg;
  agentlib::RPCNative native;
  service::StopChan stop;
  std::future<core::Status> run;

  Server(const std::string& kind, int version) {
    char tmpl[] = "/tmp/vorsel-rpc-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = dir + "/agent.sock";
    if (kind == "floor") {
      http::StreamServerOptions o;
      o.handler = std::make_shared<FloorHandler>(version == 0);
      o.spread = version == 1;  // placed on the loops as the agent places them
      floor = std::make_unique<http::StreamServer>(std::move(o));
      auto ln = http::ListenUnix(path);
      floorServe =
          std::async(std::launch::async, [this, l = std::move(*ln)]() mutable { (void)floor->Serve(std::move(l)); });
      return;
    }
    cfg = std::make_shared<agent::Config>();
    cfg->SamplePercent = 100;
    cfg->DebugAlwaysReply = -1;
    cfg->RPCAddress = "unix:" + path;
    cfg->RPCVersion = version;
    cfg->RPCWorkers = 64;
    cfg->MaxBacklog = 1000;
    native.GetConfig = [c = std::shared_ptr<const agent::Config>(cfg)] { return c; };
    native.Context = std::make_shared<agentlib::Context>();
    native.Meta = std::make_shared<agentlib::Meta>(agentlib::MetaInit{});
    native.Scoreboard = std::make_shared<agent::Scoreboard>(100000);
    native.Metrics = std::make_shared<scriptengine::Metrics>(scriptengine::Metrics::New());
    agent::RuleTexts rules = kind == "agent200" ? agent::BuiltinAnswerOnlyRules() : agent::BuiltinRules();
    auto vm = agentlib::NewWAFStatic(rules.Init, rules.PreRequest, rules.PostRequest, scriptengine::Metrics::New(),
                                     agent::NewVersion("1.0.0", "1", "bench"));
    if (!vm) std::abort();
    native.Engine = std::make_shared<agentlib::WAFSwappable>(*vm);
    run = std::async(std::launch::async, [this] { return agentlib::RPCServer(native, stop); });
    while (!std::filesystem::exists(path)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    if (floor) {
      floor->Close();
      floorServe.wait();
      floor.reset();
    } else {
      stop.Close();
      (void)run.get();
      for (int i = 0; i < 2000 && agentlib::ConnMetricsGlobal().Open() > 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // Drop what the rule runs queued, so a long run stays bounded.
      (void)native.Scoreboard->GetEvents(agent::MetaCore{}, nullptr, 0);
    }
    std::filesystem::remove_all(dir);
  }
};

int Dial(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  std::memcpy(un.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until one whole reply is in buf; returns its message id, or -1. It
// waits in poll for the socket to be readable, as a module's event loop does:
// a thread blocked in recv is also woken, for nothing, whenever the server
// reads a frame and so frees the socket's write space (the kernel then wakes
// every waiter of the socket), and each such wake-up is charged to the
// server's read.
int64_t ReadOne(int fd, std::string& buf) {
  for (;;) {
    if (!buf.empty()) {
      msgp::Reader r(buf);
      if (r.Skip()) {
        size_t n = buf.size() - r.Remaining().size();
        msgp::Reader p(std::string_view(buf).substr(0, n));
        (void)p.ReadArrayHeader();
        (void)p.ReadUint64();
        int64_t seq = static_cast<int64_t>(p.ReadUint64().value_or(0));
        buf.erase(0, n);
        return seq;
      }
    }
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, -1) < 0 && errno != EINTR) return -1;
    char tmp[16384];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return -1;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

struct Result {
  std::vector<double> lat;  // µs
  double clientCpu = 0;
  uint64_t calls = 0;
  std::mutex mu;
  void Add(std::vector<double>& l, double cpu, uint64_t n) {
    std::lock_guard g(mu);
    lat.insert(lat.end(), l.begin(), l.end());
    clientCpu += cpu;
    calls += n;
  }
};

// Client threads go by a name of their own, so a profile of the run tells
// the client's time from the server's (perf report --sort comm).
void NameClientThread() { pthread_setname_np(pthread_self(), "rpc-client"); }

// One connection (version 1) with k calls in flight, or connection after
// connection (version 0), until the deadline.
void Closed(const std::string& path, int version, int k, Clock::time_point end, Result& res) {
  NameClientThread();
  const std::string rec = Record();
  std::vector<double> lat;
  std::vector<Clock::time_point> sentAt(static_cast<size_t>(k));
  uint64_t n = 0;
  std::string buf, out;
  if (version == 1) {
    int fd = Dial(path);
    for (int i = 0; i < k; i++) {
      sentAt[static_cast<size_t>(i)] = Clock::now();
      AppendFrame(out, static_cast<uint32_t>(i), rec);
    }
    (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    while (Clock::now() < end) {
      int64_t seq = ReadOne(fd, buf);
      if (seq < 0 || seq >= k) break;
      auto now = Clock::now();
      lat.push_back(std::chrono::duration<double, std::micro>(now - sentAt[static_cast<size_t>(seq)]).count());
      n++;
      sentAt[static_cast<size_t>(seq)] = now;
      out.clear();
      AppendFrame(out, static_cast<uint32_t>(seq), rec);
      (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    }
    ::close(fd);
  } else {
    while (Clock::now() < end) {
      auto t0 = Clock::now();
      int fd = Dial(path);
      if (fd < 0) continue;
      out.clear();
      AppendFrame(out, 1, rec);
      (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      buf.clear();
      if (ReadOne(fd, buf) == 1) {
        lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        n++;
      }
      ::close(fd);
    }
  }
  res.Add(lat, ThreadCpu(), n);
}

// One sender at a fixed rate; latency from each call's scheduled time.
void Open(const std::string& path, int version, double rate, Clock::time_point start, Clock::time_point end,
          Result& res) {
  NameClientThread();
  const std::string rec = Record();
  const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  std::vector<double> lat;
  uint64_t n = 0;
  double readerCpu = 0;  // a client thread too
  std::string buf, out;
  if (version == 1) {
    int fd = Dial(path);
    std::vector<Clock::time_point> due;
    std::atomic<bool> done{false};
    std::mutex mu;
    std::thread reader([&] {
      NameClientThread();
      std::string rbuf;
      for (;;) {
        int64_t seq = ReadOne(fd, rbuf);
        if (seq < 0) break;
        auto now = Clock::now();
        std::lock_guard g(mu);
        lat.push_back(std::chrono::duration<double, std::micro>(now - due[static_cast<size_t>(seq)]).count());
        n++;
        if (done.load() && n == due.size()) break;
      }
      readerCpu = ThreadCpu();
    });
    auto next = start;
    for (uint32_t seq = 0; next < end; seq++, next += interval) {
      std::this_thread::sleep_until(next);
      {
        std::lock_guard g(mu);
        due.push_back(next);
      }
      out.clear();
      AppendFrame(out, seq, rec);
      (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    }
    done = true;
    ::shutdown(fd, SHUT_WR);
    reader.join();
    ::close(fd);
  } else {
    for (auto next = start; next < end; next += interval) {
      std::this_thread::sleep_until(next);
      int fd = Dial(path);
      if (fd < 0) continue;
      out.clear();
      AppendFrame(out, 1, rec);
      (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      buf.clear();
      if (ReadOne(fd, buf) == 1) {
        lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - next).count());
        n++;
      }
      ::close(fd);
    }
  }
  res.Add(lat, ThreadCpu() + readerCpu, n);
}

// Args: server kind (0 floor, 1 agent200, 2 agentBuiltin), version,
// connections, calls in flight (0: open loop at 20,000 calls/s).
void BM_RpcLoad(benchmark::State& state) {
  static const char* kinds[] = {"floor", "agent200", "agentBuiltin"};
  const std::string kind = kinds[state.range(0)];
  const int version = static_cast<int>(state.range(1));
  const int conns = static_cast<int>(state.range(2));
  const int inFlight = static_cast<int>(state.range(3));
  core::DefaultLogger().SetSink(std::make_shared<core::DiscardLogSink>());
  for (auto _ : state) {
    Server srv(kind, version);
    // A short warm-up, so threads and buffers exist before counting.
    {
      Result warm;
      Closed(srv.path, version, 1, Clock::now() + std::chrono::milliseconds(100), warm);
    }
    Result res;
    const size_t heap0 = HeapInUse();
    const uint64_t allocs0 = bench::AllocationCount();
    const double cpu0 = ProcessCpu();
    const auto start = Clock::now() + std::chrono::milliseconds(5);
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(Seconds()));
    std::vector<std::thread> clients;
    const auto shift = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / 20000.0));
    for (int i = 0; i < conns; i++) {
      if (inFlight > 0) {
        clients.emplace_back([&] { Closed(srv.path, version, inFlight, end, res); });
      } else {
        clients.emplace_back([&, i] { Open(srv.path, version, 20000.0 / conns, start + i * shift, end, res); });
      }
    }
    for (auto& t : clients) t.join();
    const double cpu = ProcessCpu() - cpu0 - res.clientCpu;
    const uint64_t allocs = bench::AllocationCount() - allocs0;
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(res.lat.begin(), res.lat.end());
    auto pct = [&](double p) {
      return res.lat.empty() ? 0.0 : res.lat[std::min(res.lat.size() - 1, static_cast<size_t>(p * res.lat.size()))];
    };
    const double calls = static_cast<double>(std::max<uint64_t>(1, res.calls));
    state.counters["calls/s"] = calls / wall;
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    state.counters["srv_cpu_us/call"] = cpu * 1e6 / calls;
    state.counters["allocs/call"] = static_cast<double>(allocs) / calls;
    std::vector<double>().swap(res.lat);  // the client's samples are no growth of the server's
    state.counters["heap_growth_KiB"] = (static_cast<double>(HeapInUse()) - static_cast<double>(heap0)) / 1024.0;
    state.SetLabel(
        kind + " v" + std::to_string(version) +
        (inFlight > 0 ? " closed " + std::to_string(conns) + "x" + std::to_string(inFlight) : " open 20000/s"));
  }
}

void Cases(benchmark::internal::Benchmark* b) {
  for (int kind = 0; kind < 3; kind++) {
    for (int v : {1, 0}) {
      b->Args({kind, v, 1, 1});
      b->Args({kind, v, 16, v == 1 ? 8 : 1});
      b->Args({kind, v, 16, 0});
    }
  }
}
BENCHMARK(BM_RpcLoad)->Apply(Cases)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
