// The test harness and its debug tap.
//
// While debug-rpc-test-harness is set, the request handlers hand each
// inspected request to the process-wide TestHarness in place of the engine.
// A phase ("init", "pre", "update", "post") reads the module record's request
// headers in order; a header whose lower-cased name is "x-vq-" + phase +
// action controls it:
//   request-senderror   a truth value (1 t T TRUE true True / 0 f F FALSE
//                       false False); true ends the phase with "prerequest error"
//   request-delay       milliseconds (32-bit signed decimal; "+" allowed); below
//                       1 waits not at all
//   request-panic       raises HarnessFault("user triggered panic!")
//   request-requestid   the inspected record's RequestIDStr (not in "update")
//   request-respond     the phase's response code (not in "update")
//   request-add-signal* one CSV record of four fields: type, location, value,
//                       detector (prefix match; not in "update")
// Any other header logs a passthrough line. A control value that cannot be
// read logs "Unable to parse %s:%s" and ends the process through core::Fatal.
// The phase then sets WAFResponse to its response code (200 by default).
//
// DebugTap keeps every record that passed through a phase, for /fetch and
// /reset on its HTTP server (127.0.0.1:12345 only). The tap keeps the JSON
// form of each inspected record, refreshed whenever the harness sees that
// record again (the update phase of a tracked request, the handler just
// before tracking it), so every entry of one record shows its latest state;
// the records themselves are never read by the tap's threads, since the
// handlers change them without the tap's lock.
//
// Thread safety: every operation may be called from any thread. The tap's
// one mutex guards its lists for the whole of each insert, dump, fetch and
// reset. The harness is made at most once, however many threads ask.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/rpc_msg.h"
#include "agent/wafmsg.h"
#include "agentlib/handlers.h"
#include "core/error.h"
#include "http/server.h"

namespace vorsel::agentlib {

// The fault that request-panic raises.
class HarnessFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The address the tap listens on.
inline constexpr std::string_view kDebugTapAddress = "127.0.0.1:12345";

class DebugTap {
 public:
  DebugTap() = default;
  DebugTap(const DebugTap&) = delete;
  DebugTap& operator=(const DebugTap&) = delete;

  // Each records the phase's module (or update) record and its inspected record.
  void InsertModuleInit(const agent::RPCMsgIn& m, const std::shared_ptr<agent::WAFMsgIn>& w) {
    InsertModule(kInit, m, w);
  }
  void InsertPreRequest(const agent::RPCMsgIn& m, const std::shared_ptr<agent::WAFMsgIn>& w) {
    InsertModule(kPre, m, w);
  }
  void InsertUpdateRequest(const agent::RPCMsgIn2& m, const std::shared_ptr<agent::WAFMsgIn>& w);
  void InsertPostRequest(const agent::RPCMsgIn& m, const std::shared_ptr<agent::WAFMsgIn>& w) {
    InsertModule(kPost, m, w);
  }
  // Takes the record's current state into every entry that shows it. The
  // caller owns the record for the moment.
  void Refresh(const agent::WAFMsgIn& w);

  // The log lines of a dump: the list lengths, then every kept pre-request record.
  void Dump(std::string_view label);
  // The whole tap as JSON indented by four blanks; empties every list.
  core::Result<std::string> Fetch();
  // Empties every list.
  void Reset();

  // The tap's HTTP server (/fetch, /reset; 404 elsewhere), made on the first
  // call at address (kDebugTapAddress unless given) and returned by every later one.
  std::shared_ptr<http::Server> Server(std::string_view address = kDebugTapAddress);
  // The handler of that server.
  std::shared_ptr<http::Handler> Handler();

 private:
  // One inspected record as the tap shows it (its JSON text).
  using Shown = std::shared_ptr<std::string>;
  enum Phase { kInit, kPre, kUpdate, kPost, kPhases };
  void InsertModule(Phase phase, const agent::RPCMsgIn& m, const std::shared_ptr<agent::WAFMsgIn>& w);
  Shown ShowLocked(const std::shared_ptr<agent::WAFMsgIn>& w, std::string json);
  void ClearLocked();

  std::mutex mu_;
  std::shared_ptr<http::Server> server_;                                  // guarded by mu_
  std::vector<std::shared_ptr<const agent::RPCMsgIn>> modules_[kPhases];  // init, pre, post; guarded by mu_
  std::vector<std::shared_ptr<const agent::RPCMsgIn2>> updates_;          // guarded by mu_
  std::vector<Shown> waf_[kPhases];                                       // guarded by mu_
  // The records shown, kept alive while listed so an address never stands
  // for two records; guarded by mu_.
  struct Held {
    std::shared_ptr<agent::WAFMsgIn> rec;
    Shown shown;
  };
  std::unordered_map<const agent::WAFMsgIn*, Held> held_;
};

class TestHarness {
 public:
  TestHarness(RPCNative bundle, std::shared_ptr<DebugTap> tap);

  core::Status ModuleInit(const std::shared_ptr<agent::WAFMsgIn>& w, const agent::RPCMsgIn& m);
  core::Status PreRequest(const std::shared_ptr<agent::WAFMsgIn>& w, const agent::RPCMsgIn& m);
  core::Status UpdateRequest(const std::shared_ptr<agent::WAFMsgIn>& w, const agent::RPCMsgIn2& m);
  core::Status PostRequest(const std::shared_ptr<agent::WAFMsgIn>& w, const agent::RPCMsgIn& m);
  void DumpPreRequest() { tap_->Dump("PreRequest"); }
  void DumpUpdateRequest() { tap_->Dump("UpdateRequest"); }
  void DumpPostRequest() { tap_->Dump("PostRequest"); }
  void Refresh(const agent::WAFMsgIn& w) { tap_->Refresh(w); }
  std::shared_ptr<http::Server> TapServer() { return tap_->Server(); }
  const std::shared_ptr<DebugTap>& Tap() const { return tap_; }

  // One phase over the module record's request headers (see above).
  core::Status ProcessRequest(std::string_view phase, agent::WAFMsgIn& w, const agent::RPCMsgIn& m);

 private:
  const RPCNative bundle_;
  const std::shared_ptr<DebugTap> tap_;
};

// The process-wide harness: made from the bundle when its configuration has
// debug-rpc-test-harness set and none exists yet; null when none was ever made.
std::shared_ptr<TestHarness> RPCTestHarness(const RPCNative& bundle);
// The process-wide harness, made from the bundle when none exists yet.
std::shared_ptr<TestHarness> EnsureTestHarness(const RPCNative& bundle);

// The fields of the first comma-separated record of text; an empty text, a
// bare double quote or an unclosed quote is an error.
core::Result<std::vector<std::string>> ParseCSVString(std::string_view text);

}  // namespace vorsel::agentlib
