// Connection and transaction counters, and the wrappers that move them as a
// side effect of ordinary network operations.
//
// ConnMetrics counts connections and their bytes, TxMetrics transactions;
// NetMetrics is one side of a conversation (both). Each counter is reached
// through methods named after it: Name() reads, NameInc() adds one (the byte
// counters add n), NameDec() subtracts one (the levels open, active and
// inspecting), NameReset() exchanges with 0 and returns the count before (the
// event counts). Each method is one relaxed atomic operation and returns the
// value it read or made; readers of several fields get no consistent view
// across fields. The byte counts are sharded by thread (ShardedCount): they
// also have NameAdd(n), which returns nothing, and their reads are sums.
//
// ConnMetricsGlobal() is the process-wide record of module RPC connections;
// it is never reset, so its counts run from process start.
//
// The wrappers, on our own http layer (connections live on event loops, so a
// connection is counted through the loop's per-connection hooks rather than
// by wrapping a blocking Read and Write):
//  - MetricsConn, an http::ConnObserver: made when a connection is wrapped
//    (total, opened, open + 1; active + 1 as well for an accepted server
//    connection), then each read or write moves the byte count (when bytes
//    moved) and the error count (when it failed; the end of the stream is a
//    read error), and the close lowers open (and active for a server one).
//    The stream servers' protocols (the RPC server) call it themselves.
//  - MetricsListener: the ServerOptions::onConnection hook that wraps every
//    accepted connection as a server connection on a NetMetrics pair.
//  - MetricsTransport: the counting of an upstream client: OnDial wraps each
//    new upstream connection (not as a server connection); RoundTrip counts
//    one round trip (Tx total, Conn active while it runs, then Tx success for
//    any response, whatever its status, or Tx errors).
//  - MetricsResponseWriter: counts Tx total when made and Tx success on an
//    explicit WriteHeader (any status); an implicit status (Write alone) is
//    not a success. Flush is not passed through (it does nothing); Hijack and Abort are.
// The wrappers change nothing in what passes through them.
//
// Thread safety: every counter method may be called from any thread at any
// time; a wrapper is used as the object it wraps would be.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "http/server.h"

namespace vorsel::agentlib {

#define VORSEL_COUNTER_READ(Name, field) \
  int64_t Name() const { return field.load(std::memory_order_relaxed); }
#define VORSEL_COUNTER_INC(Name, field) \
  int64_t Name##Inc() { return field.fetch_add(1, std::memory_order_relaxed) + 1; }
#define VORSEL_COUNTER_ADD(Name, field) \
  int64_t Name##Inc(int64_t n) { return field.fetch_add(n, std::memory_order_relaxed) + n; }
#define VORSEL_COUNTER_DEC(Name, field) \
  int64_t Name##Dec() { return field.fetch_sub(1, std::memory_order_relaxed) - 1; }
#define VORSEL_COUNTER_RESET(Name, field) \
  int64_t Name##Reset() { return field.exchange(0, std::memory_order_relaxed); }
// A byte count: NameInc(n) returns the sum after its add; NameAdd(n), for
// the hot path, returns nothing and reads no other shard.
#define VORSEL_SHARDED_COUNTER(Name, field)     \
  int64_t Name() const { return field.Load(); } \
  int64_t Name##Inc(int64_t n) {                \
    field.Add(n);                               \
    return field.Load();                        \
  }                                             \
  void Name##Add(int64_t n) { field.Add(n); }   \
  int64_t Name##Reset() { return field.Exchange0(); }
// An event count or gauge that moves with every request: NameInc() and
// NameDec() return the sum after their change, as the plain counters do;
// NameAdd(n), for the hot path (n may be negative), returns nothing.
#define VORSEL_SHARDED_EVENTS(Name, field)      \
  int64_t Name() const { return field.Load(); } \
  int64_t Name##Inc() {                         \
    field.Add(1);                               \
    return field.Load();                        \
  }                                             \
  int64_t Name##Dec() {                         \
    field.Add(-1);                              \
    return field.Load();                        \
  }                                             \
  void Name##Add(int64_t n) { field.Add(n); }   \
  int64_t Name##Reset() { return field.Exchange0(); }

// A count that many threads add to at once (the byte counts, moved by every
// read and write of every loop): one cache line a shard, a thread adding to
// its own, so that the loops do not pass one line between them. Reads sum
// the shards (a sum of per-thread counts, as of no one moment).
class ShardedCount {
 public:
  int64_t Load() const {
    int64_t sum = 0;
    for (const auto& s : shards_) sum += s.v.load(std::memory_order_relaxed);
    return sum;
  }
  void Add(int64_t n) { shards_[ThreadShard() % kShards].v.fetch_add(n, std::memory_order_relaxed); }
  // Takes every shard's count, leaving 0 (an add that comes meanwhile is
  // taken by the next exchange: none is lost).
  int64_t Exchange0() {
    int64_t sum = 0;
    for (auto& s : shards_) sum += s.v.exchange(0, std::memory_order_relaxed);
    return sum;
  }

 private:
  static constexpr size_t kShards = 8;
  // This thread's shard number (any size_t; taken modulo kShards).
  static size_t ThreadShard();
  struct alignas(64) Shard {
    std::atomic<int64_t> v{0};
  };
  std::array<Shard, kShards> shards_;
};

class ConnMetrics {
 public:
  VORSEL_COUNTER_READ(Total, total_)
  VORSEL_COUNTER_INC(Total, total_)
  VORSEL_COUNTER_RESET(Total, total_)
  VORSEL_COUNTER_READ(Opened, opened_)
  VORSEL_COUNTER_INC(Opened, opened_)
  VORSEL_COUNTER_RESET(Opened, opened_)
  VORSEL_COUNTER_READ(Open, open_)
  VORSEL_COUNTER_INC(Open, open_)
  VORSEL_COUNTER_DEC(Open, open_)
  VORSEL_SHARDED_EVENTS(Active, active_)
  VORSEL_COUNTER_READ(Dropped, dropped_)
  VORSEL_COUNTER_INC(Dropped, dropped_)
  VORSEL_COUNTER_RESET(Dropped, dropped_)
  VORSEL_SHARDED_COUNTER(ReadBytes, readBytes_)
  VORSEL_COUNTER_READ(ReadErrors, readErrors_)
  VORSEL_COUNTER_INC(ReadErrors, readErrors_)
  VORSEL_COUNTER_RESET(ReadErrors, readErrors_)
  VORSEL_SHARDED_COUNTER(WriteBytes, writeBytes_)
  VORSEL_COUNTER_READ(WriteErrors, writeErrors_)
  VORSEL_COUNTER_INC(WriteErrors, writeErrors_)
  VORSEL_COUNTER_RESET(WriteErrors, writeErrors_)

 private:
  // Connection events, then the error counts on a line of their own, then
  // the counts sharded by thread: the exchanges under way (an upstream
  // connection's moves with every request) and the bytes.
  alignas(64) std::atomic<int64_t> total_{0};
  std::atomic<int64_t> opened_{0};
  std::atomic<int64_t> open_{0};
  std::atomic<int64_t> dropped_{0};
  ShardedCount active_;
  alignas(64) std::atomic<int64_t> readErrors_{0};
  std::atomic<int64_t> writeErrors_{0};
  ShardedCount readBytes_;
  ShardedCount writeBytes_;
};

// The transactions of a listener or an upstream: every request moves them,
// from every loop at once, so each is sharded by thread (see ShardedCount).
class TxMetrics {
 public:
  VORSEL_SHARDED_EVENTS(Total, total_)
  VORSEL_SHARDED_EVENTS(Success, success_)
  VORSEL_SHARDED_EVENTS(Errors, errors_)
  VORSEL_SHARDED_EVENTS(Bypass, bypass_)
  VORSEL_SHARDED_EVENTS(Inspecting, inspecting_)

 private:
  ShardedCount total_;
  ShardedCount success_;
  ShardedCount errors_;
  ShardedCount bypass_;
  ShardedCount inspecting_;
};

#undef VORSEL_COUNTER_READ
#undef VORSEL_COUNTER_INC
#undef VORSEL_COUNTER_ADD
#undef VORSEL_COUNTER_DEC
#undef VORSEL_COUNTER_RESET
#undef VORSEL_SHARDED_COUNTER
#undef VORSEL_SHARDED_EVENTS

struct NetMetrics {
  ConnMetrics Conn;
  TxMetrics Tx;
};

// The module RPC connections of this process.
ConnMetrics& ConnMetricsGlobal();

class MetricsConn final : public http::ConnObserver {
 public:
  // A dialled or RPC connection: counts it opened.
  explicit MetricsConn(ConnMetrics& cm);
  // An accepted server connection: also counts it active.
  static std::unique_ptr<MetricsConn> Server(NetMetrics& m);

  void OnRead(size_t bytes, bool failed) override;
  void OnWrite(size_t bytes, bool failed) override;
  // Counts the close; only the first call counts.
  void OnClose() override;

 private:
  ConnMetrics& cm_;
  bool server_ = false;
  bool closed_ = false;
};

std::unique_ptr<MetricsConn> NewMetricsConn(ConnMetrics& cm);
std::unique_ptr<MetricsConn> NewMetricsConnServer(NetMetrics& m);

// The accept hook of a counted listener (m must outlive the server).
std::function<std::unique_ptr<http::ConnObserver>()> MetricsListener(NetMetrics& m);

class MetricsTransport {
 public:
  explicit MetricsTransport(NetMetrics& m) : m_(m) {}
  // The counting of one new upstream connection.
  std::unique_ptr<http::ConnObserver> OnDial() { return NewMetricsConn(m_.Conn); }
  // Runs one round trip; fn returns a result with has_value(), returned unchanged.
  template <typename Fn>
  auto RoundTrip(Fn&& fn) -> decltype(fn()) {
    m_.Tx.TotalAdd(1);
    m_.Conn.ActiveAdd(1);
    struct Active {
      ConnMetrics& cm;
      ~Active() { cm.ActiveAdd(-1); }
    };
    Active active{m_.Conn};
    auto result = fn();
    if (result.has_value()) {
      m_.Tx.SuccessAdd(1);
    } else {
      m_.Tx.ErrorsAdd(1);
    }
    return result;
  }

 private:
  NetMetrics& m_;
};

class MetricsResponseWriter final : public http::ResponseWriter {
 public:
  MetricsResponseWriter(http::ResponseWriter& w, TxMetrics& m) : w_(w), m_(m) { m_.TotalAdd(1); }
  http::Header& Headers() override { return w_.Headers(); }
  void WriteHeader(int status) override {
    m_.SuccessAdd(1);
    w_.WriteHeader(status);
  }
  core::Result<size_t> Write(std::string_view data) override { return w_.Write(data); }
  core::Status Flush() override { return core::Ok(); }
  std::optional<http::HijackedConn> Hijack() override { return w_.Hijack(); }
  void Abort() override { w_.Abort(); }
  core::Status Complete() override { return w_.Complete(); }

 private:
  http::ResponseWriter& w_;
  TxMetrics& m_;
};

}  // namespace vorsel::agentlib
