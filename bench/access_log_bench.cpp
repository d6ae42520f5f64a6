// One access-log line: built by the wrapper's recorder and appended to the
// shared writer (whose flusher writes and syncs outside the appenders' lock).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "core/clock.h"
#include "revproxy/access_log.h"

namespace {

using namespace vorsel;

// Discards the response but reports the full length of each write, so the logger wrapped around it
// sees every write succeed without any network cost.
class NullWriter final : public http::ResponseWriter {
 public:
  http::Header& Headers() override { return h; }
  void WriteHeader(int) override {}
  core::Result<size_t> Write(std::string_view d) override { return d.size(); }
  core::Status Flush() override { return {}; }
  http::Header h;
};

void BM_AccessLogLine(benchmark::State& state) {
  // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable string. Each
  // benchmark thread runs this whole function, so under Threads(4) there are four directories with
  // one log file each.
  std::string tmpl = (std::filesystem::temp_directory_path() / "accesslog-bench-XXXXXX").string();
  std::filesystem::path dir = mkdtemp(tmpl.data());
  auto log = revproxy::AccessLogWriter::Open((dir / "access.log").string());
  if (!log) {
    state.SkipWithError("open failed");
    return;
  }
  http::Request r;
  r.remoteAddr = "192.168.10.20:51234";
  r.method = "GET";
  r.target = "/shop/items?id=1234&sort=price";
  r.protocol = "HTTP/1.1";
  NullWriter w;
  for (auto _ : state) {
    // A new logger for each iteration, as one serves a single request: the status and body must
    // pass through it before Log() writes the line.
    revproxy::RevProxyLogger l(log->get(), w, r, core::RealClock::Instance());
    l.WriteHeader(200);
    (void)l.Write("hello");
    l.Log();
  }
  (*log)->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AccessLogLine)->Threads(1)->Threads(4);

// The line alone, without the file writer.
void BM_AccessLogLineBuild(benchmark::State& state) {
  http::Request r;
  r.remoteAddr = "192.168.10.20:51234";
  r.method = "GET";
  r.target = "/shop/items?id=1234&sort=price";
  r.protocol = "HTTP/1.1";
  revproxy::AccessLog e;
  e.RequestTime = core::RealClock::Instance().Now();
  // The entry holds only a pointer, so r must outlive e.
  e.Request = &r;
  e.Response.Status = 200;
  e.Response.Size = 5;
  for (auto _ : state) {
    // A fresh string each time, so the growth of its buffer is part of the measured cost.
    std::string line;
    revproxy::AppendLogLine(line, e);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_AccessLogLineBuild);

}  // namespace
BENCHMARK_MAIN();
