#include "agentlib/rpc_server.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agentlib/log_text.h"
#include "agentlib/metrics_wrappers.h"
#include "agentlib/rpc_codec_v0.h"
#include "agentlib/rpc_codec_v1.h"
#include "agentlib/rpc_frame.h"
#include "agentlib/rpc_wire_log.h"
#include "agentlib/testharness.h"
#include "core/call_pool.h"
#include "core/log.h"
#include "core/sprintf.h"
#include "http/fiber.h"
#include "http/server.h"
#include "http/stream_server.h"
#include "msgp/reader.h"

namespace vorsel::agentlib {
namespace {

std::unexpected<core::Error> Fail(std::string_view prefix, std::string_view name) {
  std::string m(prefix);
  m += name;
  return std::unexpected(core::Error(core::ErrorCode::kNotFound, std::move(m)));
}

// The stream server's own bound on connections, raised to max-connections
// when that is higher (max-connections itself is applied on accept).
constexpr size_t kMinConnectionBound = 16384;
// Idle call records a thread keeps for the next calls it reads.
constexpr size_t kMaxFreeCalls = 64;
// A reply buffer this large is not kept for the next call.
constexpr size_t kMaxKeptReply = 64 * 1024;
// How long the reply of a call that ran on the loop may wait in its
// connection's batch for the replies of the calls read with it: past this, it
// leaves before the next call starts.
constexpr auto kBatchHold = std::chrono::microseconds(50);

struct ConnState;

// One call: its frame's header and record, the reply being made, and the
// connection it answers (held while the call runs). Reused for later calls of
// any connection.
struct Call {
  ConnState* st = nullptr;
  std::shared_ptr<http::StreamConn> conn;
  RpcMethod method = RpcMethod::kPreRequest;
  uint64_t seq = 0;
  bool last = false;  // version 1: the last call deferred by its read (it writes the batch)
  rpc1::RequestHeader h1;
  rpc0::RequestHeader h0;
  agent::RPCMsgInClient in1;
  agent::RPCMsgInClient2 in1u;
  agent::RPCMsgIn in0;
  agent::RPCMsgIn2 in0u;
  agent::RPCMsgOut out;
  std::string reply;
};

// Version 0's hand-over of a connection to a worker. A worker is taken only
// once the connection's call has arrived whole: a connection that says
// nothing holds none.
enum class V0 : uint8_t {
  kReading,     // its call not read yet; holds no worker
  kQueued,      // its call read, waiting for a free worker
  kDispatched,  // its call is running (the call holds the worker)
  kGone,        // ended; holds no worker
};

struct Run;

// The protocol's state of one connection (StreamConn::user).
struct ConnState {
  explicit ConnState(std::shared_ptr<Run> r) : run(std::move(r)) {}
  std::shared_ptr<Run> run;
  MetricsConn metrics{ConnMetricsGlobal()};
  bool admitted = false;  // set on the loop before any byte is read
  // Loop side: bytes of the input buffer already counted and logged; whether
  // frames are still read.
  size_t seen = 0;
  bool reading = true;
  bool ended = false;  // the peer's end of the stream was seen
  // The fewest bytes that can complete the frame being read, once it was
  // found cut short (0 when none is): fewer are not read again (version 0:
  // guarded by mu).
  uint64_t need = 0;
  // Version 1: calls queued or running, and whether reading has ended; the
  // last of the two to finish closes the connection.
  std::atomic<int64_t> inflight{0};
  std::atomic<bool> readEnded{false};
  // Version 1: replies of calls that ran on the loop, not written yet (see
  // "Batches" below), and when the first of them was made.
  std::mutex sendMu;
  std::string batch;                                 // guarded by sendMu
  std::chrono::steady_clock::time_point batchSince;  // guarded by sendMu
  // Loop side: batch flushes deferred and not run yet, and the reference that
  // keeps the connection for them.
  int flushes = 0;
  std::shared_ptr<http::StreamConn> pin;
  std::mutex mu;
  V0 v0 = V0::kGone;           // guarded by mu
  std::unique_ptr<Call> call;  // version 0: the call read while it waits for a worker; guarded by mu
};

ConnState& State(const std::shared_ptr<http::StreamConn>& c) { return *static_cast<ConnState*>(c->user.get()); }

// Everything one run of the server shares: its configuration, its
// connections' stream server and version 0's workers.
struct Run : std::enable_shared_from_this<Run> {
  const RPCNative* native = nullptr;
  std::shared_ptr<const agent::Config> cfg;
  int64_t version = 0;
  int64_t workers = 0;
  int64_t maxBacklog = 0;
  std::shared_ptr<RPCWireLog> wire;  // set before the listeners serve
  std::unique_ptr<http::StreamServer> server;

  // Version 0: workers busy (a connection assigned or its call running), and
  // the admitted connections waiting for one.
  std::atomic<int64_t> busy{0};
  std::mutex queueMu;
  std::deque<std::shared_ptr<http::StreamConn>> queue;  // guarded by queueMu
  // The queue's length, written under queueMu: a freed worker looks at the
  // queue only when it is not empty. (Whoever queues a connection then looks
  // for a free worker itself, so none is missed.)
  std::atomic<int64_t> queued{0};

  bool TryTakeWorker() {
    int64_t b = busy.load();
    while (b < workers) {
      if (busy.compare_exchange_weak(b, b + 1)) return true;
    }
    return false;
  }
  void ReleaseWorker() {
    busy.fetch_sub(1);
    Drain();
  }
  // Gives free workers to waiting connections, oldest first.
  void Drain();

  void CountDrop() const {
    if (native->Metrics && native->Metrics->Agent) native->Metrics->Agent->Inc("agent.tx.bypass");
    ConnMetricsGlobal().DroppedInc();
  }
};

// ---------------------------------------------------------------------------
// Replies and calls

// Writes bytes with one write, counting and logging the transfer.
void Send(ConnState& st, http::StreamConn& conn, std::string_view bytes) {
  auto w = conn.Write(bytes);
  st.metrics.OnWrite(w ? bytes.size() : 0, !w);
  if (st.run->wire) st.run->wire->Send(conn.RemoteAddr(), w ? bytes : std::string_view());
}

// Batches (version 1). The replies of the calls that one read brought and
// that ran back to back on the loop leave together, with one write, rather
// than one write each: a write that wakes the module costs more than the
// call. The batch is the connection's, under its own lock:
//   - a call that ran on the loop adds its reply (AddToBatch), except the
//     last call of its read, which writes the batch and its own reply at once
//     (SendNow);
//   - a call that lost its loop (held it past the hand-off time, or waited
//     in a fiber) writes the batch and its reply at once, from its thread;
//   - before a call starts on the loop, a batch older than kBatchHold leaves
//     (FlushIfDue), so a reply waits for at most one call after that;
//   - a read that deferred more than one call defers a flush after them, so
//     the batch still leaves on the loop when its last call lost the loop;
//   - the connection is closed only after the batch was written.
// Replies thus still leave whole and in the order the calls finish.

void WriteBatchLocked(ConnState& st, http::StreamConn& conn) {
  Send(st, conn, st.batch);
  st.batch.clear();
  if (st.batch.capacity() > kMaxKeptReply) std::string().swap(st.batch);
}

// Writes the batch, then reply, with one write; from any thread.
void SendNow(ConnState& st, http::StreamConn& conn, std::string_view reply) {
  std::lock_guard lock(st.sendMu);
  if (st.batch.empty()) {
    if (!reply.empty()) Send(st, conn, reply);
    return;
  }
  st.batch.append(reply);
  WriteBatchLocked(st, conn);
}

// On the loop: adds the reply of a call that ran there.
void AddToBatch(ConnState& st, std::string_view reply) {
  std::lock_guard lock(st.sendMu);
  if (st.batch.empty()) st.batchSince = std::chrono::steady_clock::now();
  st.batch.append(reply);
}

// On the loop, before a call starts: writes a batch that has waited long enough.
void FlushIfDue(ConnState& st, http::StreamConn& conn) {
  std::lock_guard lock(st.sendMu);
  if (st.batch.empty() || std::chrono::steady_clock::now() - st.batchSince < kBatchHold) return;
  WriteBatchLocked(st, conn);
}

// Idle call records, per thread: a record is taken by the loop that reads a
// call and given back by whichever thread ran it. (A call may go on on
// another thread after a wait, so the list is found anew each time.)
VORSEL_FIBER_TLS std::vector<std::unique_ptr<Call>>& FreeCalls() {
  thread_local std::vector<std::unique_ptr<Call>> free;
  return free;
}

std::unique_ptr<Call> TakeCall(ConnState& st, const std::shared_ptr<http::StreamConn>& conn) {
  std::unique_ptr<Call> c;
  auto& free = FreeCalls();
  if (!free.empty()) {
    c = std::move(free.back());
    free.pop_back();
  } else {
    c = std::make_unique<Call>();
  }
  c->st = &st;
  c->conn = conn;
  c->last = false;
  return c;
}

// Keeps the record for a later call. Its connection reference is dropped
// here unless the caller took it first (it keeps the state alive).
void GiveBack(std::unique_ptr<Call> c) {
  c->conn.reset();
  c->st = nullptr;
  if (c->reply.capacity() > kMaxKeptReply) std::string().swap(c->reply);
  auto& free = FreeCalls();
  if (free.size() < kMaxFreeCalls) free.push_back(std::move(c));
}

std::string FaultText(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown fault";
  }
}

// Runs the call's operation with its faults contained and makes the reply.
template <int V>
void Serve(Call& c) {
  const Run& run = *c.st->run;
  c.reply.clear();
  core::Status st;
  try {
    int64_t n = 0;
    c.out = agent::RPCMsgOut{};
    // The call's record is read anew for every call, so the operations take
    // its texts over (a version 1 record is converted to the native one by
    // moving them out): a call copies none of them.
    switch (c.method) {
      case RpcMethod::kModuleInit:
        st = V == 1 ? run.native->ModuleInit(std::move(c.in1).Native(), c.out) : run.native->ModuleInit(c.in0, c.out);
        break;
      case RpcMethod::kPreRequest:
        st = V == 1 ? run.native->PreRequest(std::move(c.in1).Native(), c.out)
                    : run.native->PreRequest(std::move(c.in0), c.out);
        break;
      case RpcMethod::kUpdateRequest:
        st = V == 1 ? run.native->UpdateRequest(std::move(c.in1u).Native(), n) : run.native->UpdateRequest(c.in0u, n);
        break;
      case RpcMethod::kPostRequest:
        st = V == 1 ? run.native->PostRequest(std::move(c.in1).Native(), n)
                    : run.native->PostRequest(std::move(c.in0), n);
        break;
    }
    if (st) {
      bool record = c.method == RpcMethod::kModuleInit || c.method == RpcMethod::kPreRequest;
      if constexpr (V == 1) {
        record ? rpc1::AppendRecordReply(c.reply, c.seq, c.out) : rpc1::AppendIntReply(c.reply, c.seq, n);
      } else {
        record ? rpc0::AppendRecordReply(c.reply, c.seq, c.out) : rpc0::AppendIntReply(c.reply, c.seq, n);
      }
      return;
    }
  } catch (...) {
    st = std::unexpected(core::Error(FaultText(std::current_exception())));
  }
  c.reply.clear();
  if constexpr (V == 1) {
    rpc1::AppendErrorReply(c.reply, c.seq, st.error().What());
  } else {
    rpc0::AppendErrorReply(c.reply, c.seq, st.error().What());
  }
}

// Version 1: closes the connection once reading has ended and no call runs,
// after the batch.
void MaybeFinish(ConnState& st, http::StreamConn& conn) {
  if (!st.readEnded.load() || st.inflight.load() != 0) return;
  SendNow(st, conn, {});
  conn.CloseAfterWrites();
}

// Ends a version 1 call whose reply is made: onLoop tells whether its thread
// still runs the loop.
void Finish1(Call* raw, bool onLoop) {
  std::unique_ptr<Call> c(raw);
  ConnState& st = *c->st;
  std::shared_ptr<http::StreamConn> conn = std::move(c->conn);
  if (onLoop && !c->last) {
    AddToBatch(st, c->reply);
  } else {
    SendNow(st, *conn, c->reply);
  }
  GiveBack(std::move(c));
  st.inflight.fetch_sub(1);
  MaybeFinish(st, *conn);
}

// Ends a version 0 call whose reply is made (onLoop as for Finish1): its
// worker is free, then the reply leaves and the connection ends. A module
// that makes its next call once it has the reply must find the worker free,
// or that call would be dropped for a worker this call no longer uses.
void Finish0(Call* raw, bool onLoop) {
  std::unique_ptr<Call> c(raw);
  ConnState& st = *c->st;
  std::shared_ptr<http::StreamConn> conn = std::move(c->conn);
  st.run->ReleaseWorker();
  Send(st, *conn, c->reply);
  GiveBack(std::move(c));
  // On the loop the connection starts closing at once, rather than on the
  // loop's next round.
  onLoop ? conn->CloseAfterWritesOnLoop() : conn->CloseAfterWrites();
  {
    std::lock_guard lock(st.mu);
    st.v0 = V0::kGone;
  }
}

// Runs a call deferred to its connection's loop (DeferCall) as a loop call,
// and ends it; returns whether this thread still runs the loop.
template <int V>
bool RunDeferred(http::EventLoop& loop, Call* c) {
  if constexpr (V == 1) FlushIfDue(*c->st, *c->conn);
  const bool onLoop = loop.Call([c] { Serve<V>(*c); });
  V == 1 ? Finish1(c, onLoop) : Finish0(c, onLoop);
  return onLoop;
}

// Queues the call on its connection's loop (c is then empty), from the loop
// outside a call (OnData). Once the loop has handled its current events, its
// thread runs the call itself under EventLoop::Call: no thread switch and no
// wake-up. A call that holds the loop past the hand-off time (a slow rule
// run, a harness delay) keeps its thread while the loop, with the calls queued
// behind it, goes on on another one; that thread then learns it lost the loop
// (Call returns false) and the task returns false at once. The call itself
// and its end off the loop touch only what any thread may: the connection's
// Write and Close, the state's atomics and locked parts, never the loop's side.
template <int V>
void DeferCall(std::unique_ptr<Call>& c) {
  http::EventLoop& loop = c->conn->Loop();
  Call* raw = c.get();
  loop.Defer([&loop, raw] { return RunDeferred<V>(loop, raw); });
  c.release();  // the task owns it now
}

// Version 1: after the calls a read deferred, writes what they left in the
// batch (their last one lost its loop before it could), on the loop.
void DeferFlush(ConnState& st, const std::shared_ptr<http::StreamConn>& conn) {
  if (st.flushes++ == 0) st.pin = conn;
  ConnState* sp = &st;
  conn->Loop().Defer([sp] {
    SendNow(*sp, *sp->pin, {});
    std::shared_ptr<http::StreamConn> keep;  // may be the last reference: released last
    if (--sp->flushes == 0) keep = std::move(sp->pin);
    return true;
  });
}

// Hands a version 0 call to the pool (c is then empty), for a connection
// given a worker away from its loop; a call that cannot get a thread stays
// with the caller, its reply made of the pool's error.
bool Dispatch0(std::unique_ptr<Call>& c) {
  Call* raw = c.release();
  auto submitted = core::CallPool::Shared().Submit([raw] {
    Serve<0>(*raw);
    Finish0(raw, false);
  });
  if (submitted) return true;
  c.reset(raw);
  c->reply.clear();
  rpc0::AppendErrorReply(c->reply, c->seq, submitted.error().What());
  return false;
}

// The reading error of a call whose declared lengths run past the frame bound.
constexpr std::string_view kPastFrameLimit = "msgp: declared lengths run past the frame limit of 33554432 bytes";
static_assert(kMaxFrameBytes == 33554432);

// A version 1 call's record type, as its body errors name it.
std::string_view RecordName1(RpcMethod m) {
  return m == RpcMethod::kUpdateRequest ? rpc1::RecordName<agent::RPCMsgInClient2>::kName
                                        : rpc1::RecordName<agent::RPCMsgInClient>::kName;
}

// ---------------------------------------------------------------------------
// Version 1 framing

// Version 1: a header that cannot be read ends the reading: what follows is
// not read, the running calls finish, then the connection closes.
void EndReading1(ConnState& st, http::StreamConn& conn) {
  st.reading = false;
  st.readEnded.store(true);
  MaybeFinish(st, conn);
}

// Reads the frames of data (on the loop); returns the bytes consumed.
size_t OnData1(const std::shared_ptr<http::StreamConn>& conn, ConnState& st, std::string_view data) {
  if (!st.reading) return data.size();  // what follows a refused header is dropped unread
  // A frame found cut short is not looked at again until it can be whole.
  if (st.need > data.size()) return 0;
  size_t used = 0;
  Call* last = nullptr;  // the last call deferred, still queued (the loop runs it after this callback)
  int deferred = 0;
  while (st.reading && used < data.size()) {
    std::string_view frame = data.substr(used);
    std::unique_ptr<Call> c = TakeCall(st, conn);
    msgp::Reader r(frame);
    bool incomplete = false;
    if (!rpc1::ReadRequestHeader(r, c->h1, &incomplete)) {
      GiveBack(std::move(c));
      if (incomplete) {
        st.need = ItemBytesNeeded(frame);
        if (st.need <= kMaxFrameBytes) break;
        st.need = 0;  // a header that can never arrive whole: it cannot be read
      }
      EndReading1(st, *conn);
      used = data.size();
      break;
    }
    // A record is read once it is all there; whether it is, the reading
    // itself tells (a record cut short fails to read).
    c->seq = c->h1.Seq;
    auto method = RouteRpcMethod(c->h1.Method);
    core::Status body;
    if (method) {
      c->method = *method;
      if (c->method == RpcMethod::kUpdateRequest) {
        c->in1u = agent::RPCMsgInClient2{};
        body = rpc1::ReadRequestBody(r, c->in1u);
      } else {
        c->in1 = agent::RPCMsgInClient{};
        body = rpc1::ReadRequestBody(r, c->in1);
      }
    } else {
      body = rpc1::SkipRequestBody(r);
    }
    if (!body) {
      const uint64_t need = ItemBytesNeeded(frame);
      if (need > frame.size() && need <= kMaxFrameBytes) {
        st.need = need;
        GiveBack(std::move(c));
        break;
      }
      // Past the bound the parameter can never arrive: it is answered now,
      // before its bytes are held, and reading goes on where the reader
      // stopped, as after any other unreadable parameter.
      if (need > frame.size() && method) {
        body = core::Err(core::Sprintf("failed ReadRequestBody for %s: %s", RecordName1(c->method), kPastFrameLimit));
      }
    }
    st.need = 0;
    used += frame.size() - r.Remaining().size();
    if (!method || !body) {
      c->reply.clear();
      rpc1::AppendErrorReply(c->reply, c->seq, method ? body.error().What() : method.error().What());
      SendNow(st, *conn, c->reply);
      GiveBack(std::move(c));
      continue;
    }
    last = c.get();
    DeferCall<1>(c);
    deferred++;
    st.inflight.fetch_add(1);  // before the call can run: it runs after this callback
  }
  if (last != nullptr) {
    last->last = true;
    if (deferred > 1) DeferFlush(st, conn);
  }
  return used;
}

// Version 1: the stream ended with rest unread. A call whose header came
// whole but whose parameter was cut short by the end is answered as a
// parameter that cannot be read ("unexpected EOF", as a reader of the stream
// says), or with the routing error when it names no operation; a cut header
// gets no reply. Then, once the running calls are answered, the connection
// closes.
void OnEnd1(http::StreamConn& conn, ConnState& st, std::string_view rest) {
  if (st.reading && !rest.empty()) {
    msgp::Reader r(rest);
    rpc1::RequestHeader h;
    if (rpc1::ReadRequestHeader(r, h)) {
      auto method = RouteRpcMethod(h.Method);
      std::string reply;
      rpc1::AppendErrorReply(reply, h.Seq,
                             method
                                 ? core::Sprintf("failed ReadRequestBody for %s: unexpected EOF", RecordName1(*method))
                                 : method.error().What());
      SendNow(st, conn, reply);
    }
  }
  EndReading1(st, conn);
}

// ---------------------------------------------------------------------------
// Version 0 framing

enum class Read0 : uint8_t { kWait, kRead, kFailed };

// Reads the one call from bytes when it is all there, with st.mu held. kRead:
// c holds the call. kFailed: the call could not be read (answered when its
// header was read, logged, the connection closing).
Read0 ReadCall0(const std::shared_ptr<http::StreamConn>& conn, ConnState& st, std::string_view bytes,
                std::unique_ptr<Call>& c) {
  // As in OnData1, the reading tells whether the call is all there, and a
  // call found cut short is not read again until it can be whole.
  if (bytes.empty() || st.need > bytes.size()) return Read0::kWait;
  c = TakeCall(st, conn);
  msgp::Reader r(bytes);
  auto header = rpc0::ReadRequestHeader(r, c->h0);
  std::optional<core::Result<RpcMethod>> method;
  core::Status read;
  if (header) {
    c->seq = c->h0.Seq;
    method = RouteRpcMethod(c->h0.Method);
    if (!*method) {
      read = rpc0::SkipRequestBody(r);
    } else if ((c->method = **method) == RpcMethod::kUpdateRequest) {
      c->in0u = agent::RPCMsgIn2{};
      read = rpc0::ReadRequestBody(r, c->in0u);
    } else {
      c->in0 = agent::RPCMsgIn{};
      read = rpc0::ReadRequestBody(r, c->in0);
    }
  }
  if (!header || !read) {
    const uint64_t need = ItemBytesNeeded(bytes);
    if (need > bytes.size() && need <= kMaxFrameBytes) {
      st.need = need;
      GiveBack(std::move(c));
      return Read0::kWait;
    }
    // A call that can never arrive whole fails now, before its bytes are held.
    if (need > bytes.size()) {
      const core::Error past{std::string(kPastFrameLimit)};
      if (!header) {
        header = std::unexpected(past);
      } else if (*method) {
        read = std::unexpected(past.Wrap(c->method == RpcMethod::kUpdateRequest ? "failed to read RPCMsgIn2: "
                                                                                : "failed to read RPCMsgIn: "));
      }
    }
  }
  st.need = 0;
  if (header && *method && read) return Read0::kRead;
  const core::Error failed = !header    ? header.error().Wrap("rpc: server cannot decode request: ")
                             : !*method ? method->error()
                                        : read.error();
  if (header) {
    c->reply.clear();
    rpc0::AppendErrorReply(c->reply, c->seq, failed.What());
    Send(st, *conn, c->reply);
  }
  core::Logf("Async RPC Failure: %v", EscapeControls(failed.What()));
  GiveBack(std::move(c));
  conn->CloseAfterWrites();
  st.v0 = V0::kGone;
  return Read0::kFailed;
}

// Version 0: the stream ended with rest, a call not read whole, with st.mu
// held. A call whose header came whole is answered as a parameter that
// cannot be read ("unexpected EOF", as a reader of the stream says), or with
// the routing error when it names no operation; a cut header gets no reply.
// Either is logged; the caller closes the connection.
void OnEnd0(http::StreamConn& conn, ConnState& st, std::string_view rest) {
  msgp::Reader r(rest);
  rpc0::RequestHeader h;
  if (!rpc0::ReadRequestHeader(r, h)) {
    core::Log("Async RPC Failure: unexpected EOF");
    return;
  }
  auto method = RouteRpcMethod(h.Method);
  const std::string failed = !method                                ? method.error().What()
                             : *method == RpcMethod::kUpdateRequest ? "failed to read RPCMsgIn2: unexpected EOF"
                                                                    : "failed to read RPCMsgIn: unexpected EOF";
  std::string reply;
  rpc0::AppendErrorReply(reply, h.Seq, failed);
  Send(st, conn, reply);
  core::Logf("Async RPC Failure: %v", EscapeControls(failed));
}

// Gives the worker just taken to a connection from the queue; false when
// the worker is free again (the connection had ended, or no thread could be
// had for its call).
bool Assign0(const std::shared_ptr<http::StreamConn>& conn) {
  ConnState& st = State(conn);
  std::lock_guard lock(st.mu);
  if (st.v0 != V0::kQueued) return false;
  std::unique_ptr<Call> c = std::move(st.call);
  st.v0 = V0::kDispatched;
  if (Dispatch0(c)) return true;
  // No thread for it: the pool's error is the reply.
  Send(st, *conn, c->reply);
  GiveBack(std::move(c));
  conn->CloseAfterWrites();
  st.v0 = V0::kGone;
  return false;
}

void Run::Drain() {
  // The queue is drained after the stop too: a call that arrived whole is
  // answered, whatever happens to the service meanwhile.
  for (;;) {
    if (queued.load() == 0) return;
    std::shared_ptr<http::StreamConn> next;
    {
      std::lock_guard lock(queueMu);
      if (queue.empty()) return;
      if (!TryTakeWorker()) return;
      next = std::move(queue.front());
      queue.pop_front();
      queued.fetch_sub(1);
    }
    if (!Assign0(next)) busy.fetch_sub(1);
  }
}

// ---------------------------------------------------------------------------
// The stream handler of one run

class Handler final : public http::StreamHandler {
 public:
  explicit Handler(Run* run) : run_(run) {}

  void OnOpen(const std::shared_ptr<http::StreamConn>& conn) override {
    auto st = std::make_shared<ConnState>(run_->shared_from_this());
    conn->user = st;
    const agent::Config& cfg = *run_->cfg;
    if (cfg.MaxConnections > 0 && ConnMetricsGlobal().Open() > cfg.MaxConnections) {
      run_->CountDrop();
      if (cfg.DebugLogConnectionErrors == 1)
        core::Logf("connection dropped, exceeded %d maximum connections", cfg.MaxConnections);
      conn->Close();
      return;
    }
    if (!InspectionOn(cfg)) {
      run_->CountDrop();  // and served all the same, answered with the disabled pair
    } else if (Draw() >= cfg.SamplePercent) {
      run_->CountDrop();
      conn->Close();
      return;
    }
    st->v0 = V0::kReading;  // version 0: a worker is taken once its call is read
    st->admitted = true;
  }

  size_t OnData(const std::shared_ptr<http::StreamConn>& conn, std::string_view data) override {
    ConnState& st = State(conn);
    if (!st.admitted) return data.size();
    if (data.size() > st.seen) {
      std::string_view fresh = data.substr(st.seen);
      st.metrics.OnRead(fresh.size(), false);
      if (run_->wire) run_->wire->Recv(conn->RemoteAddr(), fresh);
    }
    size_t used = run_->version == 1 ? OnData1(conn, st, data) : OnData0(conn, st, data);
    if (used < data.size() && data.size() - used >= kMaxFrameBytes) {
      conn->Close();  // one frame past the bound
      used = data.size();
    }
    st.seen = data.size() - used;
    return used;
  }

  void OnEnd(const std::shared_ptr<http::StreamConn>& conn, std::string_view rest) override {
    ConnState& st = State(conn);
    if (!st.admitted || st.ended) return;
    st.ended = true;
    st.metrics.OnRead(0, true);
    if (run_->wire) run_->wire->Recv(conn->RemoteAddr(), {});
    if (run_->version == 1) {
      OnEnd1(*conn, st, rest);
      return;
    }
    bool answering = false;
    {
      std::lock_guard lock(st.mu);
      if (st.v0 == V0::kReading) {
        if (!rest.empty()) OnEnd0(*conn, st, rest);
        st.v0 = V0::kGone;
      }
      // A call read whole is answered whatever the module did with its side
      // afterwards: queued, it still gets its worker; running, its reply.
      // Either then closes the connection.
      answering = st.v0 == V0::kQueued || st.v0 == V0::kDispatched;
    }
    if (!answering) conn->CloseAfterWrites();
  }

  void OnClose(const std::shared_ptr<http::StreamConn>& conn, const core::Error&) override {
    ConnState& st = State(conn);
    st.metrics.OnClose();
    if (run_->version != 0) return;
    std::unique_ptr<Call> dropped;  // a queued call (it refers to the connection)
    {
      std::lock_guard lock(st.mu);
      if (st.v0 != V0::kDispatched) st.v0 = V0::kGone;
      dropped = std::move(st.call);
    }
    if (dropped) GiveBack(std::move(dropped));
  }

 private:
  static int64_t Draw() {
    thread_local std::minstd_rand rng{std::random_device{}()};
    return static_cast<int64_t>(rng() % 100);
  }

  // Version 0: the call, once read whole, takes a free worker and runs on the
  // connection's loop, or waits in the backlog for one; past max-backlog the
  // connection is dropped.
  size_t OnData0(const std::shared_ptr<http::StreamConn>& conn, ConnState& st, std::string_view data) {
    std::unique_lock lock(st.mu);
    if (st.v0 != V0::kReading) return data.size();  // after its one call a connection is not read
    std::unique_ptr<Call> c;
    switch (ReadCall0(conn, st, data, c)) {
      case Read0::kWait:
        return 0;  // the loop keeps the bytes
      case Read0::kFailed:
        return data.size();
      case Read0::kRead:
        break;
    }
    if (run_->TryTakeWorker()) {
      st.v0 = V0::kDispatched;
      DeferCall<0>(c);
      return data.size();
    }
    {
      std::lock_guard q(run_->queueMu);
      if (static_cast<int64_t>(run_->queue.size()) < run_->maxBacklog) {
        st.call = std::move(c);
        st.v0 = V0::kQueued;
        run_->queue.push_back(conn);
        run_->queued.fetch_add(1);
      }
    }
    if (c) {
      GiveBack(std::move(c));
      st.v0 = V0::kGone;
      lock.unlock();
      run_->CountDrop();
      const agent::Config& cfg = *run_->cfg;
      if (cfg.DebugLogConnectionErrors == 1)
        core::Logf("connection dropped, exceeded %d maximum backlog", cfg.MaxBacklog);
      conn->Close();
      return data.size();
    }
    lock.unlock();
    run_->Drain();  // a worker may have come free meanwhile
    return data.size();
  }

  Run* const run_;
};

// ---------------------------------------------------------------------------
// Listeners

// Runs that were stopped while connections were still open: each keeps its
// stream server until those end. Never destroyed (connections may outlive
// every other owner until the process exits).
std::mutex& LingerMu() {
  static std::mutex mu;
  return mu;
}
std::vector<std::shared_ptr<Run>>& Lingering() {
  static auto* runs = new std::vector<std::shared_ptr<Run>>();
  return *runs;
}

// Forgets the stopped runs whose connections have all ended. A run's last
// reference can therefore only go outside its loops' callbacks (a connection
// leaving its loop still counts as open while it is being dropped).
void PruneLingering() {
  std::lock_guard lock(LingerMu());
  auto& runs = Lingering();
  std::erase_if(runs, [](const std::shared_ptr<Run>& r) { return r->server->OpenConnections() == 0; });
}

// A socket file nobody serves is removed; any other file is left alone.
void CleanupStaleUNIXSocket(const std::string& path) {
  struct stat sb {};
  if (::lstat(path.c_str(), &sb) != 0 || !S_ISSOCK(sb.st_mode)) return;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  if (path.size() >= sizeof un.sun_path) {
    ::close(fd);
    return;
  }
  std::memcpy(un.sun_path, path.data(), path.size());
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof un);
  int err = errno;
  ::close(fd);
  if (rc != 0 && err == ECONNREFUSED) (void)::unlink(path.c_str());
}

struct ListenerRun {
  ListenerRun(std::string l, std::string a) : label(std::move(l)), address(std::move(a)) {}
  std::string label;
  std::string address;
  std::string path;  // of a Unix-domain socket
  struct stat file {};
  http::Listener listener;
};

core::Result<http::Listener> ListenOn(ListenerRun& l) {
  size_t colon = l.address.find(':');
  if (colon == std::string::npos) {
    core::Fatalf("bad input for rpc-address %q, must be in form of [hostname-or-ip]:[port] or unix:[file]", l.address);
  }
  if (l.address.substr(0, colon) != "unix") return http::Listen(l.address, true);
  l.path = l.address.substr(colon + 1);
  CleanupStaleUNIXSocket(l.path);
  auto ln = http::ListenUnix(l.path);
  if (!ln) return ln;
  (void)::chmod(l.path.c_str(), 0777);
  (void)::lstat(l.path.c_str(), &l.file);
  return ln;
}

// Removes the socket file a listener made, unless something else took the
// path meanwhile.
void RemoveSocketFile(const ListenerRun& l) {
  if (l.path.empty()) return;
  struct stat sb {};
  if (::lstat(l.path.c_str(), &sb) == 0 && S_ISSOCK(sb.st_mode) && sb.st_ino == l.file.st_ino &&
      sb.st_dev == l.file.st_dev) {
    (void)::unlink(l.path.c_str());
  }
}

// How long a stopped run keeps its listening sockets for the next run.
std::atomic<int64_t>& KeepNanos() {
  static std::atomic<int64_t> nanos{std::chrono::nanoseconds(std::chrono::seconds(2)).count()};
  return nanos;
}

void CloseListener(ListenerRun& l) {
  l.listener.Close();
  RemoveSocketFile(l);
}

// The listening sockets of stopped runs, kept open for the next run: a
// restart of the service (every rules update makes one) then never refuses a
// module, since connections made meanwhile wait in the socket's backlog for
// the next run to accept them. A socket no run takes within the keep time is
// closed (its file removed), so a service that stays stopped refuses
// connections again; so is every kept socket when the process ends.
class KeptListeners {
 public:
  static KeptListeners& Get() {
    static KeptListeners kept;
    return kept;
  }
  ~KeptListeners() {
    if (reaper_.joinable()) {
      reaper_.request_stop();
      reaper_.join();
    }
    for (auto& k : kept_) CloseListener(k.run);
  }

  void Keep(ListenerRun l, std::chrono::steady_clock::time_point until) {
    std::lock_guard lock(mu_);
    kept_.push_back(Kept{std::move(l), until});
    if (!reaper_.joinable()) reaper_ = std::jthread([this](std::stop_token stop) { Reap(stop); });
    added_ = true;
    cv_.notify_all();
  }
  // The kept socket of that label and address, if any.
  std::optional<ListenerRun> Take(std::string_view label, std::string_view address) {
    std::lock_guard lock(mu_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->run.label != label || it->run.address != address) continue;
      ListenerRun l = std::move(it->run);
      kept_.erase(it);
      return l;
    }
    return std::nullopt;
  }
  void CloseAll() {
    std::vector<Kept> all;
    {
      std::lock_guard lock(mu_);
      all.swap(kept_);
    }
    for (auto& k : all) CloseListener(k.run);
  }

 private:
  struct Kept {
    ListenerRun run;
    std::chrono::steady_clock::time_point until;
  };
  void Reap(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      added_ = false;
      auto now = std::chrono::steady_clock::now();
      auto next = std::chrono::steady_clock::time_point::max();
      for (auto it = kept_.begin(); it != kept_.end();) {
        if (it->until <= now) {
          CloseListener(it->run);
          it = kept_.erase(it);
        } else {
          next = std::min(next, it->until);
          ++it;
        }
      }
      if (next == std::chrono::steady_clock::time_point::max()) {
        cv_.wait(lock, stop, [&] { return !kept_.empty(); });
      } else {
        cv_.wait_until(lock, stop, next, [&] { return added_; });
      }
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Kept> kept_;  // guarded by mu_
  bool added_ = false;      // a socket was kept since the reaper looked; guarded by mu_
  std::jthread reaper_;     // made by the first Keep; guarded by mu_
};

}  // namespace

core::Duration KeepRPCListenersFor(core::Duration d) { return core::Duration(KeepNanos().exchange(d.Nanoseconds())); }

void CloseKeptRPCListeners() { KeptListeners::Get().CloseAll(); }

size_t LingeringRPCRuns() {
  PruneLingering();
  std::lock_guard lock(LingerMu());
  return Lingering().size();
}

core::Result<RpcMethod> RouteRpcMethod(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return Fail("rpc: service/method request ill-formed: ", name);
  if (name.substr(0, dot) != "RPC") return Fail("rpc: can't find service ", name);
  std::string_view op = name.substr(dot + 1);
  if (op == "PreRequest") return RpcMethod::kPreRequest;
  if (op == "UpdateRequest") return RpcMethod::kUpdateRequest;
  if (op == "PostRequest") return RpcMethod::kPostRequest;
  if (op == "ModuleInit") return RpcMethod::kModuleInit;
  return Fail("rpc: can't find method ", name);
}

core::Status RPCServer(const RPCNative& native, service::StopChan stop) {
  PruneLingering();
  auto run = std::make_shared<Run>();
  run->native = &native;
  run->cfg = native.GetConfig();
  const agent::Config& cfg = *run->cfg;
  run->version = cfg.RPCVersion;
  run->workers = cfg.RPCWorkers;
  run->maxBacklog = cfg.MaxBacklog;
  if (cfg.DebugRPCTestHarness) (void)RPCTestHarness(native);
  if (cfg.RPCVersion != 0 && cfg.RPCVersion != 1) {
    core::Fatalf("Unable to start rpc: %s", core::Sprintf("unknown RPC version: %d", cfg.RPCVersion));
  }

  std::vector<ListenerRun> listeners;
  if (cfg.IsDefault("RPCAddress") && cfg.RPCAddress != kLegacyRPCAddress) {
    listeners.emplace_back("legacy RPC", std::string(kLegacyRPCAddress));
  }
  listeners.emplace_back("RPC", cfg.RPCAddress);

  std::optional<core::Error> failed;
  for (auto& l : listeners) {
    if (auto kept = KeptListeners::Get().Take(l.label, l.address)) {
      l = std::move(*kept);  // the last run's socket: what waits in its backlog is accepted now
      continue;
    }
    auto ln = ListenOn(l);
    if (!ln) {
      std::string msg = core::Sprintf("Failed to start %s listener on %q: %s", l.label, l.address, ln.error().What());
      core::Log(msg);
      if (native.Scoreboard) native.Scoreboard->AddInfo(msg);
      // The legacy socket sits in a directory any local user can write to:
      // whatever is found there must not keep the configured address from
      // being served.
      if (&l != &listeners.back()) continue;
      failed = core::Error(std::move(msg));
      continue;
    }
    l.listener = std::move(*ln);
  }
  if (failed) {
    // The configured address that cannot listen leaves the service down (its
    // monitor starts it again), rather than serving on the legacy one only.
    for (auto& l : listeners) {
      if (l.listener.Fd() >= 0) CloseListener(l);
    }
    return std::unexpected(*failed);
  }
  std::erase_if(listeners, [](const ListenerRun& l) { return l.listener.Fd() < 0; });
  for (auto& l : listeners) {
    std::string msg = core::Sprintf("Started %s listener on %q", l.label, l.address);
    core::Log(msg);
    if (native.Scoreboard) native.Scoreboard->AddInfo(msg);
  }
  if (!cfg.DebugLogRPCData.empty()) {
    auto wire = RPCWireLog::Open(cfg.DebugLogRPCData);
    if (!wire) core::Fatalf("Can't open RPC debug log '%s': %s", cfg.DebugLogRPCData, wire.error().What());
    run->wire = *wire;
  }

  http::StreamServerOptions opts;
  opts.handler = std::make_shared<Handler>(run.get());
  opts.maxConnections =
      std::max<size_t>(kMinConnectionBound, static_cast<size_t>(std::max<int64_t>(0, cfg.MaxConnections)));
  opts.maxBuffered = kMaxFrameBytes + 64 * 1024;
  // A version 1 connection is long-lived and its calls run on its loop: the
  // connections are spread over the loops. A version 0 one carries one call
  // and stays where it was accepted.
  opts.spread = cfg.RPCVersion == 1;
  opts.errorLog = [](std::string_view m) { core::Log(m); };
  run->server = std::make_unique<http::StreamServer>(std::move(opts));

  std::vector<std::jthread> serving;
  for (auto& l : listeners) {
    serving.emplace_back([&run, &ln = l.listener] {
      auto st = run->server->Serve(ln);
      if (!st && !st.error().IsServerClosed()) {
        try {
          core::Fatal("RPC accept error: " + st.error().What());
        } catch (...) {  // a test's fatal hook
        }
      }
    });
  }
  stop.Wait();
  for (size_t i = 0; i < listeners.size(); i++) core::Log("RPC server shutting down");
  run->server->StopAccepting();
  serving.clear();  // joins
  // The sockets stay open for the next run (a restart follows its stop at
  // once), unless keeping is off.
  const int64_t keep = KeepNanos().load();
  for (auto& l : listeners) {
    if (keep > 0) {
      KeptListeners::Get().Keep(std::move(l), std::chrono::steady_clock::now() + std::chrono::nanoseconds(keep));
    } else {
      CloseListener(l);
    }
  }
  {
    std::lock_guard lock(LingerMu());
    Lingering().push_back(std::move(run));
  }
  PruneLingering();
  return core::Ok();
}

}  // namespace vorsel::agentlib
