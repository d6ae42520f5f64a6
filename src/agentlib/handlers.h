// The request handlers: what the agent answers a web-server module.
//
// RPCNative is the request-handler bundle, one per process: start-up fills it
// and hands the same bundle to the RPC server and to the reverse proxy's
// in-process handler, which call its four operations directly:
//   ModuleInit     records the module's identity in Meta; replies 200 (with
//                  the pair X-Vorsel-Agent: disabled while inspection is off).
//   PreRequest     decides one request: builds the inspected record
//                  (NewWAFMsgIn), asks the engine (or the test harness), applies
//                  debug-always-reply and debug-delay, adds X-Vorsel-Tags and
//                  the custom request headers, and tracks the record in Context
//                  when it has a signal or asked for a post-request call; the
//                  reply then carries its identifier. Tracked before the reply
//                  leaves. A failed decision tracks nothing and returns
//                  "Failed to decision request: %s".
//   UpdateRequest  takes the tracked record out of Context (reply 1 and one
//                  "agent.missed_update_request" when it is not there), adds the
//                  response facts, runs the post-request rules and queues the
//                  record on the Scoreboard when it has signals; a full queue is
//                  the call's error.
//   PostRequest    the same for an untracked request; the queue's error is
//                  ignored (reply always 0).
// Inspection is on while the processing switch is on and sample-percent is
// not 0. Each operation reads the configuration once, at its start, and never
// changes the caller's records. Faults (exceptions) raised by the engine, the
// rules or the test harness pass through: the caller that runs the operation
// contains them and ends that one call with an error.
//
// Context is the tracked-request list: a hash map from request identifier to
// the records tracked under it (a repeated identifier keeps every record;
// Delete takes the oldest), so Delete costs the same however many requests are
// tracked. A record expires when the module's request time is not later than
// now minus the expiration, and also when it has been held for the expiration
// whatever time the module sent, so a module that reports far-future times or
// never sends its update cannot grow the list without bound.
//
// Thread safety: the four operations run concurrently on any threads; the
// bundle is read-only after start-up (except `server`, which the RPC server
// sets before it serves), and every shared object it reaches guards itself.
// Context holds its one mutex for the whole of each operation and takes no
// other lock under it. A tracked record is touched by no call while it is in
// the list: PreRequest hands it over at Add, UpdateRequest owns it after Delete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/config.h"
#include "agent/rpc_msg.h"
#include "agent/scoreboard.h"
#include "agent/waf_engine.h"
#include "agent/wafmsg.h"
#include "agentlib/meta.h"
#include "core/clock.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/json.h"
#include "core/log.h"
#include "scriptengine/metrics.h"

namespace vorsel::agentlib {

class Context {
 public:
  // The clock gives the wall time of the expiry limit and the hold times
  // (the real clock when null).
  explicit Context(size_t capacity = 500, const core::Clock* clock = nullptr);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Tracks the record under its RequestIDStr (a null record is ignored).
  void Add(std::shared_ptr<agent::WAFMsgIn> rec);
  // Removes and returns the oldest record tracked under id; null when none.
  std::shared_ptr<agent::WAFMsgIn> Delete(std::string_view id);
  // Drops the records whose Timestamp is at or before now - expiration (whole
  // seconds), and those held for expiration or longer. The lock is held for
  // about kExpireSlice records at a time and the dropped ones are freed
  // outside it, so the calls of the other operations wait for one slice at
  // most, however many records expire.
  void DeleteExpired(core::Duration expiration);
  static constexpr size_t kExpireSlice = 1024;
  size_t Len() const;

 private:
  struct Entry {
    std::shared_ptr<agent::WAFMsgIn> rec;
    core::MonoTime added;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  const core::Clock& clock_;
  mutable std::mutex lock_;
  // id -> records in the order they were added (nearly always exactly one).
  std::unordered_map<std::string, std::vector<Entry>, Hash, std::equal_to<>> wafmsgs_;  // guarded by lock_
  size_t len_ = 0;                                                                      // guarded by lock_
};

class TestHarness;

// The request-handler bundle (see above).
struct RPCNative {
  std::function<std::shared_ptr<const agent::Config>()> GetConfig;
  std::shared_ptr<agentlib::Context> Context;
  std::shared_ptr<agentlib::Meta> Meta;
  std::shared_ptr<agent::Scoreboard> Scoreboard;
  std::shared_ptr<scriptengine::Metrics> Metrics;  // may be null: nothing is counted
  std::shared_ptr<agent::WAFEngine> Engine;
  std::shared_ptr<core::Logger> Logger;  // the process log writer (the reverse proxy reads it)
  void* server = nullptr;                // the RPC dispatcher; set by the RPC server
  // The wall clock of latencies and decision times, and the sleeper of
  // debug-delay and the harness's delays (the real clock when null).
  const core::Clock* clock = nullptr;

  core::Status ModuleInit(const agent::RPCMsgIn& in, agent::RPCMsgOut& out) const;
  core::Status PreRequest(const agent::RPCMsgIn& in, agent::RPCMsgOut& out) const;
  core::Status UpdateRequest(const agent::RPCMsgIn2& in, int64_t& out) const;
  core::Status PostRequest(const agent::RPCMsgIn& in, int64_t& out) const;
  // The same for a record the caller gives up: its texts are taken over
  // rather than copied, but for the module's identity (ModuleVersion and
  // ServerVersion), which the record keeps.
  core::Status PreRequest(agent::RPCMsgIn&& in, agent::RPCMsgOut& out) const;
  core::Status PostRequest(agent::RPCMsgIn&& in, int64_t& out) const;

  const core::Clock& Clock() const;
};

// The RPC version 1 adapter: converts each record with Native and calls the
// bundle's operation of the same name, returning its result unchanged.
struct RPCMsgp {
  const RPCNative* native = nullptr;

  core::Status ModuleInit(const agent::RPCMsgInClient& in, agent::RPCMsgOut& out) const {
    return native->ModuleInit(in.Native(), out);
  }
  core::Status PreRequest(const agent::RPCMsgInClient& in, agent::RPCMsgOut& out) const {
    return native->PreRequest(in.Native(), out);
  }
  core::Status UpdateRequest(const agent::RPCMsgInClient2& in, int64_t& out) const {
    return native->UpdateRequest(in.Native(), out);
  }
  core::Status PostRequest(const agent::RPCMsgInClient& in, int64_t& out) const {
    return native->PostRequest(in.Native(), out);
  }
};

// The counter of updates whose request was not tracked.
inline constexpr std::string_view kMissedUpdateRequest = "agent.missed_update_request";
// The reply header of a call with inspection off.
inline constexpr std::string_view kAgentHeader = "X-Vorsel-Agent";
inline constexpr std::string_view kTagsHeader = "X-Vorsel-Tags";

// Whether requests are inspected under this configuration.
bool InspectionOn(const agent::Config& cfg);

// (module type, version): the text split at its first blank; ("unknown", text)
// without one.
// The views are into moduleVersion (or the text "unknown").
std::pair<std::string_view, std::string_view> SplitModuleVersion(std::string_view moduleVersion);

// A custom request header's template with "$AgentResponse", "$RequestID" and
// "$TagList" replaced in one left-to-right pass (replaced text is not scanned).
std::string ExpandHeaderTemplate(std::string_view tmpl, int32_t agentResponse, std::string_view requestID,
                                 std::string_view tags);

// The JSON forms of the records, keys in declaration order (RPCMsgIn leaves
// out AccessKeyID, TLSProtocol, TLSCipher, HeadersOut when empty and
// WAFResponse when 0; RPCMsgOut leaves out RequestID and RequestHeaders when
// empty; WAFMsgIn leaves out Config, the header maps and AccessKeyID when
// empty). Empty pair lists are null.
void WriteJson(core::JsonWriter& w, const agent::RPCMsgIn& m);
void WriteJson(core::JsonWriter& w, const agent::RPCMsgIn2& m);
void WriteJson(core::JsonWriter& w, const agent::RPCMsgOut& m);
void WriteJson(core::JsonWriter& w, const agent::WAFMsgIn& m);

// Logs the value's JSON (compact, or indented by two blanks when pretty) put
// into msg (one "%s"); "Unable to marshal: %s" when it cannot be encoded.
// Never throws.
template <typename T>
void Dump(const T& val, std::string_view msg, bool pretty) {
  core::JsonWriter w = pretty ? core::JsonWriter("", "  ") : core::JsonWriter();
  WriteJson(w, val);
  auto text = w.Finish();
  if (!text) {
    core::Logf("Unable to marshal: %s", text.error().Message());
    return;
  }
  core::Logf(msg, *text);
}

}  // namespace vorsel::agentlib
