// Scoreboard: the upload batch the agent is filling. One per process.
//
// It holds two bounded queues, each of at most qlen records (the option
// max-records): request records (Signal), queued by PushRequest after
// redaction, and the agent's own log records (Error), queued by AddLog and
// AddDebug/AddInfo/AddWarn/AddError. GetEvents takes everything queued so far
// as one encoded batch (the MessagePack UploadBatch compressed as one Snappy
// block) and leaves both queues empty.
//
// Redaction is the privacy boundary: PushRequest redacts the record (with the
// configuration map of the record's site, from the engine set by
// UpdateEngine, or with none before the first rule set) on the caller's
// thread, before it takes the lock, and only the redacted record is queued.
// Header and signal lists still shared with the request record are copied
// before they change, so the request record keeps its own values and the
// queue holds the only redacted copy.
//
// Full queues drop the new record: PushRequest then queues the log record
// "Maximum queue length of %d exceeded, did not store Signal" (when the log
// queue has room) and returns an error with that text; a full log queue drops
// the new log record. Neither drop is silent: both are counted and reported
// with the next GetEvents.
//
// Thread safety: every operation may be called from any thread. The lock is
// held only to append or to take the queues; GetEvents encodes outside it, so
// producers never wait for an encoding. GetEvents calls are serialised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/upload_batch.h"
#include "agent/waf_engine.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/snapshot.h"
#include "scriptengine/metrics.h"

namespace vorsel::agent {

// The request record of an inspected request: its facts copied, RemoteAddr
// from the chosen client address (ClientIP), RemoteHostname and
// RemoteCountryCode empty, the two agent timings 0; the header lists, the
// signal list and the summation's parts shared with the request record (no
// copy of their texts).
Signal ToSignal(const WAFMsgIn& m);

class Scoreboard {
 public:
  // qlen bounds each queue (0 or less: nothing is ever queued); the overflow
  // text names it as given. The clock stamps log records.
  explicit Scoreboard(int64_t qlen, const core::Clock& clock = core::RealClock::Instance());
  Scoreboard(const Scoreboard&) = delete;
  Scoreboard& operator=(const Scoreboard&) = delete;

  // Queues one log record stamped with the clock's time in UTC.
  void AddLog(std::string_view msg, LogLevel level);
  void AddDebug(std::string_view msg) { AddLog(msg, LogLevelDebug); }
  void AddInfo(std::string_view msg) { AddLog(msg, LogLevelInfo); }
  void AddWarn(std::string_view msg) { AddLog(msg, LogLevelWarn); }
  void AddError(std::string_view msg) { AddLog(msg, LogLevelError); }

  // Redacts s and queues it; the overflow error when the request queue is full.
  core::Status PushRequest(Signal s);

  // The engine whose Config redaction reads (none until the first rules load).
  void UpdateEngine(std::shared_ptr<WAFEngine> engine);
  std::shared_ptr<WAFEngine> Engine() const;

  // What GetEvents took.
  struct Events {
    // The encoded batch: one Snappy block of the MessagePack batch; empty
    // when Err is set (the batch is lost: the queues are emptied all the same).
    std::string Batch;
    // The batch as JSON for debugLevel 1 (compact) or 2 (indented); empty otherwise.
    std::string Debug;
    std::optional<core::Error> Err;
    // Records in this batch.
    size_t Signals = 0;
    size_t Errors = 0;
    // Records refused by a full queue since the previous GetEvents.
    uint64_t DroppedSignals = 0;
    uint64_t DroppedErrors = 0;
  };

  // Takes both queues into one batch with the metadata snapshot m and the
  // metrics snapshot (may be none), encodes it and empties the queues.
  Events GetEvents(MetaCore m, std::shared_ptr<scriptengine::Metrics> metrics, int debugLevel);

  int64_t QueueLength() const { return qlen_; }

  // Encodes a batch: encoding "msgpack" or "json" (compact), compression
  // "none" or "snappy" (one block). Any other choice is a programming error
  // and throws std::logic_error("Unknown marshaling method: ..." or "Unknown
  // compression method: ...").
  static core::Result<std::string> Marshal(const UploadBatch& batch, std::string_view encoding,
                                           std::string_view compression);
  // The debug text of a batch: compact JSON for level 1, indented for 2, the
  // empty text for any other level or on a JSON error.
  static std::string Dump(const UploadBatch& batch, int level);

 private:
  const int64_t qlen_;  // as made, for the overflow text
  const size_t bound_;  // qlen_, or 0 when qlen_ is below 0
  const core::Clock& clock_;
  core::Snapshot<std::shared_ptr<WAFEngine>> engine_;

  std::mutex getMu_;  // serialises GetEvents, so batches leave in queue order

  mutable std::mutex mu_;
  // Deques: a push never relocates what is queued, so the lock is held for
  // one append only, however long the queue.
  std::deque<Signal> signals_;   // guarded by mu_
  std::deque<Error> errors_;     // guarded by mu_
  uint64_t droppedSignals_ = 0;  // guarded by mu_
  uint64_t droppedErrors_ = 0;   // guarded by mu_
};

}  // namespace vorsel::agent
