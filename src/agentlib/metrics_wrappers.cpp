/*
 * Moves the connection counters as connections are made, used and closed, and gives each thread
 * its shard number for the sharded counts. A connection raises its levels when wrapped, and
 * OnClose lowers the same ones.
 */
#include "agentlib/metrics_wrappers.h"

#include "http/fiber.h"

namespace vorsel::agentlib {

namespace {

std::atomic<size_t> nextShard{0};
// Drawn once per thread; with 8 shards, the ninth thread (number 8) shares shard 0.
thread_local size_t tlsShard = nextShard.fetch_add(1, std::memory_order_relaxed);

}  // namespace

// Read afresh at each add: a fiber may go on on another thread.
VORSEL_FIBER_TLS size_t ShardedCount::ThreadShard() { return tlsShard; }

ConnMetrics& ConnMetricsGlobal() {
  static ConnMetrics m;
  return m;
}

MetricsConn::MetricsConn(ConnMetrics& cm) : cm_(cm) {
  cm_.TotalInc();
  cm_.OpenedInc();
  cm_.OpenInc();
}

std::unique_ptr<MetricsConn> MetricsConn::Server(NetMetrics& m) {
  auto c = std::make_unique<MetricsConn>(m.Conn);
  // Remembered so that OnClose takes back the active count added below.
  c->server_ = true;
  m.Conn.ActiveAdd(1);
  return c;
}

void MetricsConn::OnRead(size_t bytes, bool failed) {
  // Failure and bytes are independent: a failed read that brought 10 bytes moves both counts.
  if (failed) cm_.ReadErrorsInc();
  if (bytes > 0) cm_.ReadBytesAdd(static_cast<int64_t>(bytes));
}

void MetricsConn::OnWrite(size_t bytes, bool failed) {
  if (failed) cm_.WriteErrorsInc();
  if (bytes > 0) cm_.WriteBytesAdd(static_cast<int64_t>(bytes));
}

void MetricsConn::OnClose() {
  // A repeated close would otherwise push the open level too low.
  if (closed_) return;
  closed_ = true;
  cm_.OpenDec();
  if (server_) cm_.ActiveAdd(-1);
}

std::unique_ptr<MetricsConn> NewMetricsConn(ConnMetrics& cm) { return std::make_unique<MetricsConn>(cm); }
std::unique_ptr<MetricsConn> NewMetricsConnServer(NetMetrics& m) { return MetricsConn::Server(m); }

std::function<std::unique_ptr<http::ConnObserver>()> MetricsListener(NetMetrics& m) {
  return [&m]() -> std::unique_ptr<http::ConnObserver> { return NewMetricsConnServer(m); };
}

}  // namespace vorsel::agentlib
