// AgentNativeHandler: the in-process handler through which the reverse proxy
// inspects its own requests with the same request handlers (RPCNative) that
// serve web-server modules, without a socket or an encoding in between.
//
// For every request it builds the module record (NewRPCMsgIn), asks
// PreRequest, acts on the decision and afterwards reports the response:
//   200            the request goes to the forwarding handler, with
//                  "X-Vorsel-RequestID" (when the reply carries one),
//                  "X-Vorsel-AgentResponse" and the reply's request headers
//                  added after any value the request already has;
//   406            answered here: 406, "text/plain; charset=utf-8", nosniff
//                  and the body "406 Not Acceptable\n"; nothing goes upstream;
//   anything else  logged ("ERROR: Received invalid response code from agent:
//                  %d") and forwarded.
// A failed or timed-out PreRequest forwards the request as it came, and
// nothing is reported. After the response: UpdateRequest when the reply
// carried a request identifier, else PostRequest when the status is above
// 299, the body size at least 524288 bytes or the time at least 1000 ms.
// Once, when made, the handler announces itself with ModuleInit (its outcome
// is dropped without a word).
//
// Each call waits for its method at most a time sized by the record it
// hands over (NativeWait): 100 ms for a small record, and an allowance per
// byte beyond, so the rules over the largest request the proxy reads finish
// inside it as they finish inside their budgets. A call that still overruns
// is counted (kNativeLateMetric) and logged at most once a minute per
// handler, and otherwise ends as a time-out.
//
// PreRequest runs inline, on the request's own thread, under its wait that a
// watchdog (core::Watchdog, one thread per handler) enforces:
// the call registers a guard before it starts and settles it when it
// returns, which costs a lock of the caller's shard and no wake-up. When the
// limit passes first, the watchdog hands the rest of the request (forwarding
// it as it came, through the writer ServeHTTP was given: no headers added,
// nothing reported) to a pool thread, which then gives the connection back
// (ResponseWriter::Release): the client has the whole answer and the
// connection serves its next request at once, while the late call goes on.
// The request's thread, once its late call returns, drops the call's result
// unread, waits until that forwarding has finished and returns. Until then
// the request and the writer are the forwarding thread's alone. A late call
// is not stopped: whatever the request handler does in it still takes effect
// there, and the request counts as under inspection (doneInspect) until it
// returns.
//
// UpdateRequest, PostRequest and ModuleInit, which come after the response
// or at start-up, are guarded calls on the call pool (a thread that is idle,
// or a new one, so an overrunning call never delays another): the request's
// thread waits for each at most its wait, and the result of one that overruns
// lands in state it shares with the waiter and is dropped unread.
//
// A fault (exception) inside any call becomes that call's error; a late one
// is dropped with the rest of the late result.
//
// The request body is read for inspection only when its length is declared,
// at most 300000 bytes, and its content type is one ValidContentType accepts;
// the request then carries an in-memory copy of the bytes read, so the
// forwarding handler still sends them upstream.
//
// Header names or values that carry CR, LF or NUL are never added to the
// request toward the upstream: such a pair is dropped and its name logged.
//
// Thread safety: ServeHTTP runs on any number of threads at once; the
// handler's fields are set at construction and only read afterwards (the
// watchdog guards itself). Destroy the handler only when no ServeHTTP runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/pairs.h"
#include "agent/rpc_msg.h"
#include "agentlib/handlers.h"
#include "core/call_pool.h"
#include "core/clock.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/report_limit.h"
#include "core/watchdog.h"
#include "http/header.h"
#include "http/server.h"

namespace vorsel::agentlib {

// The limit of each call of a request handler method.
inline constexpr core::Duration kNativeTimeout = 100 * core::kMillisecond;
// A response at least this large, or a request that took at least this long,
// is reported with PostRequest when it was not tracked.
inline constexpr int64_t kAnomalySize = 524288;
inline constexpr int64_t kAnomalyDurationMillis = 1000;
// The largest declared body read for inspection.
inline constexpr int64_t kMaxInspectedBody = 300000;

// How long a call waits for a method over a record of recordBytes bytes (its
// target, header names and values, and body): limit for a record of at most
// kNativeWaitFreeBytes, and kNativeWaitPerByte more for every byte beyond.
// The built-in rules' dearest records (forms, queries and JSON arrays of the
// shortest pieces: a pair every two or three bytes) cost about 1 us a byte on
// an idle machine and up to 3 us on one loaded four threads to a core, so the
// largest record the proxy reads (a 300,000-byte body; 1 MiB of request line
// and headers) ends within a third of its wait even then; what the wait
// still cuts short is a method that hangs or rules that grow faster than the
// request.
inline constexpr int64_t kNativeWaitFreeBytes = 8192;
inline constexpr core::Duration kNativeWaitPerByte = 10 * core::kMicrosecond;
core::Duration NativeWait(core::Duration limit, int64_t recordBytes);
// The bytes of a module record that size its call's wait.
int64_t RecordBytes(const agent::RPCMsgIn& in);

// A call that overruns its wait is counted under this name in the agent's
// metrics and logged at most once per kNativeLateLogInterval per handler
// (the line says how many more overran since the last).
inline constexpr std::string_view kNativeLateMetric = "agent.native_call_late";
inline constexpr core::Duration kNativeLateLogInterval = core::kMinute;

// The host of an address "host:port" ("10.0.0.1:5555" -> "10.0.0.1",
// "[::1]:443" -> "::1"); the address unchanged when it does not split into
// host and port.
std::string_view StripPort(std::string_view addr);

// Whether a request's body may be read for inspection by its Content-Type
// (first value, lower-cased, parameters kept): form-encoded, anything with
// "json" or "javascript", or ending in "/xml" or "+xml".
bool ValidContentType(const http::Request& r);

// One pair for every value of every header, names in canonical form; nothing
// is left out.
agent::Pairs FilterHeaders(const http::Header& h);

class AgentNativeHandler final : public http::Handler {
 public:
  // Asked first for every request: false sends it on uninspected.
  using InitInspectFn = std::function<bool(const http::Request&)>;
  // Called once when the handling of an inspected request ends.
  using DoneInspectFn = std::function<void(const http::Request&)>;

  struct Options {
    // Where the guarded calls and a taken-over forwarding run
    // (core::CallPool::Shared() when null).
    core::CallPool* pool = nullptr;
    // The wait of each call of a request handler method over a small record
    // (NativeWait sizes the wait over a larger one).
    core::Duration timeout = kNativeTimeout;
  };

  // What AgentPreRequest answers on success: the update record to report a
  // tracked request with (RequestID from the reply, response fields -1) and
  // the reply itself.
  struct PreResult {
    agent::RPCMsgIn2 update;
    agent::RPCMsgOut reply;
  };

  // Use NewAgentNativeHandler, which also makes the initialisation call.
  AgentNativeHandler(std::shared_ptr<const RPCNative> native, std::shared_ptr<http::Handler> handler,
                     InitInspectFn initInspect, DoneInspectFn doneInspect, std::string server, std::string version,
                     Options options);

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

  // Asks for the decision on the request (reading its body when allowed),
  // calling PreRequest on this thread; on success the request carries the
  // headers the decision adds. Errors: "unable to make native PreRequest
  // call: %s" (logged with a stack trace), "timeout making native PreRequest
  // call after %dms" with the call's wait (counted, logged at most once a
  // minute; returned when the late call has returned, its result dropped).
  core::Result<PreResult> AgentPreRequest(http::Request& r) const;
  // Reports the response of a tracked request (its wait sized by the request
  // as inspected and the response headers). Errors: "unable to make native
  // UpdateRequest call: %s" (logged), "timeout in UpdateRequest call after
  // %dms".
  core::Status AgentUpdateRequest(const http::Request& r, const agent::RPCMsgIn2& update) const;
  // Reports the response of an untracked request. Errors: "unable to make
  // native PostRequest call: %s" (logged), "timeout in PostRequest call after
  // %dms".
  core::Status AgentPostRequest(const http::Request& r, int32_t decision, int32_t code, int64_t size, int64_t millis,
                                const http::Header& responseHeaders) const;

  // The module record of a request (r null: the initialisation record). With
  // readpost the body is read under the rules above and r's body replaced by
  // an in-memory copy.
  agent::RPCMsgIn NewRPCMsgIn(http::Request* r, bool readpost, int32_t code, int64_t size, int64_t millis) const;

  const std::string& Server() const { return server_; }
  const std::string& Version() const { return version_; }

 private:
  friend std::shared_ptr<AgentNativeHandler> NewAgentNativeHandler(std::shared_ptr<const RPCNative>,
                                                                   std::shared_ptr<http::Handler>, InitInspectFn,
                                                                   DoneInspectFn, std::string, std::string, Options);
  void StartInit() const;
  // AgentPreRequest with the guard that the watchdog expires when the call
  // overruns (ServeHTTP's takes the request over).
  core::Result<PreResult> Decide(http::Request& r, core::Watchdog::Guard& guard) const;
  // NewRPCMsgIn with the request headers filled into headers' list (in place
  // when headers alone holds it).
  agent::RPCMsgIn RecordInto(http::Request* r, bool readpost, int32_t code, int64_t size, int64_t millis,
                             agent::Pairs headers) const;
  // The record without the body (NewRPCMsgIn with readpost off).
  agent::RPCMsgIn Record(const http::Request* r, int32_t code, int64_t size, int64_t millis,
                         agent::Pairs headers = agent::Pairs()) const;
  const core::Clock& Clock() const { return native_->Clock(); }
  // Counts a call that overran its wait, and logs it when a line is due.
  void ReportLate(std::string_view call, core::Duration wait, int64_t bytes, std::string_view outcome) const;

  const std::shared_ptr<const RPCNative> native_;
  const std::shared_ptr<http::Handler> handler_;  // the forwarding handler
  const std::string version_;
  const std::string server_;
  const InitInspectFn initInspect_;  // may be empty
  const DoneInspectFn doneInspect_;  // may be empty
  core::CallPool& pool_;
  const core::Duration timeout_;
  mutable core::Watchdog watchdog_;  // of the inline PreRequest calls; on Clock(), after native_
  mutable core::ReportLimit lateReports_{kNativeLateLogInterval};
};

// Makes the handler over the forwarding handler h, starts its ModuleInit call
// in the background and returns at once. Either hook may be empty.
std::shared_ptr<AgentNativeHandler> NewAgentNativeHandler(std::shared_ptr<const RPCNative> native,
                                                          std::shared_ptr<http::Handler> h,
                                                          AgentNativeHandler::InitInspectFn initInspect,
                                                          AgentNativeHandler::DoneInspectFn doneInspect,
                                                          std::string server, std::string version,
                                                          AgentNativeHandler::Options options = {});

}  // namespace vorsel::agentlib
