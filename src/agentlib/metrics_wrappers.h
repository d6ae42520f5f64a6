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
// across fields.
//
// ConnMetricsGlobal() is the process-wide record of module RPC connections;
// it is never reset, so its counts run from process start.
//
// Thread safety: every method may be called from any thread at any time.
#pragma once

#include <atomic>
#include <cstdint>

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
  VORSEL_COUNTER_READ(Active, active_)
  VORSEL_COUNTER_INC(Active, active_)
  VORSEL_COUNTER_DEC(Active, active_)
  VORSEL_COUNTER_READ(Dropped, dropped_)
  VORSEL_COUNTER_INC(Dropped, dropped_)
  VORSEL_COUNTER_RESET(Dropped, dropped_)
  VORSEL_COUNTER_READ(ReadBytes, readBytes_)
  VORSEL_COUNTER_ADD(ReadBytes, readBytes_)
  VORSEL_COUNTER_RESET(ReadBytes, readBytes_)
  VORSEL_COUNTER_READ(ReadErrors, readErrors_)
  VORSEL_COUNTER_INC(ReadErrors, readErrors_)
  VORSEL_COUNTER_RESET(ReadErrors, readErrors_)
  VORSEL_COUNTER_READ(WriteBytes, writeBytes_)
  VORSEL_COUNTER_ADD(WriteBytes, writeBytes_)
  VORSEL_COUNTER_RESET(WriteBytes, writeBytes_)
  VORSEL_COUNTER_READ(WriteErrors, writeErrors_)
  VORSEL_COUNTER_INC(WriteErrors, writeErrors_)
  VORSEL_COUNTER_RESET(WriteErrors, writeErrors_)

 private:
  // Connection events, then the read side and the write side on lines of
  // their own: reads and writes of one connection run on different threads.
  alignas(64) std::atomic<int64_t> total_{0};
  std::atomic<int64_t> opened_{0};
  std::atomic<int64_t> open_{0};
  std::atomic<int64_t> active_{0};
  std::atomic<int64_t> dropped_{0};
  alignas(64) std::atomic<int64_t> readBytes_{0};
  std::atomic<int64_t> readErrors_{0};
  alignas(64) std::atomic<int64_t> writeBytes_{0};
  std::atomic<int64_t> writeErrors_{0};
};

class TxMetrics {
 public:
  VORSEL_COUNTER_READ(Total, total_)
  VORSEL_COUNTER_INC(Total, total_)
  VORSEL_COUNTER_RESET(Total, total_)
  VORSEL_COUNTER_READ(Success, success_)
  VORSEL_COUNTER_INC(Success, success_)
  VORSEL_COUNTER_RESET(Success, success_)
  VORSEL_COUNTER_READ(Errors, errors_)
  VORSEL_COUNTER_INC(Errors, errors_)
  VORSEL_COUNTER_RESET(Errors, errors_)
  VORSEL_COUNTER_READ(Bypass, bypass_)
  VORSEL_COUNTER_INC(Bypass, bypass_)
  VORSEL_COUNTER_RESET(Bypass, bypass_)
  VORSEL_COUNTER_READ(Inspecting, inspecting_)
  VORSEL_COUNTER_INC(Inspecting, inspecting_)
  VORSEL_COUNTER_DEC(Inspecting, inspecting_)

 private:
  alignas(64) std::atomic<int64_t> total_{0};
  std::atomic<int64_t> success_{0};
  std::atomic<int64_t> errors_{0};
  std::atomic<int64_t> bypass_{0};
  std::atomic<int64_t> inspecting_{0};
};

#undef VORSEL_COUNTER_READ
#undef VORSEL_COUNTER_INC
#undef VORSEL_COUNTER_ADD
#undef VORSEL_COUNTER_DEC
#undef VORSEL_COUNTER_RESET

struct NetMetrics {
  ConnMetrics Conn;
  TxMetrics Tx;
};

// The module RPC connections of this process.
ConnMetrics& ConnMetricsGlobal();

}  // namespace vorsel::agentlib
