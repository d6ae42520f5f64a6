/*
 * Redacts request records, queues them beside the agent's own log records, and drains both queues
 * into one encoded batch. Producers append under mu_, while GetEvents swaps the queues into locals
 * under that lock and builds, dumps and encodes the batch after releasing it. GetEvents takes
 * getMu_ before mu_; taking them in the other order elsewhere could deadlock. The engine sits in
 * its own snapshot, so replacing it needs neither lock.
 */
#include "agent/scoreboard.h"

#include <snappy.h>

#include <iterator>
#include <stdexcept>
#include <utility>

#include "agent/redact.h"
#include "agent/wafmsg.h"
#include "core/sprintf.h"

namespace vorsel::agent {

Signal ToSignal(const WAFMsgIn& m) {
  Signal s;
  s.RequestIDStr = m.RequestIDStr;
  s.ServerHostname = m.ServerHostname;
  s.Timestamp = m.Timestamp;
  s.ServerName = m.ServerName;
  s.Scheme = m.Scheme;
  s.URI = m.URI;
  s.Path = m.Path;
  s.UserAgent = m.UserAgent;
  s.RemoteAddr = m.ClientIP;
  s.Method = m.Method;
  s.Protocol = m.Protocol;
  s.TLSProtocol = m.TLSProtocol;
  s.TLSCipher = m.TLSCipher;
  s.HeadersIn = m.HeadersIn;
  s.WAFResponse = m.WAFResponse;
  s.ResponseCode = m.ResponseCode;
  s.ResponseSize = m.ResponseSize;
  s.ResponseMillis = m.ResponseMillis;
  s.HeadersOut = m.HeadersOut;
  s.Summation = m.Summation;
  s.SignalList = m.Signals;
  s.AccessKeyID = m.AccessKeyID;
  return s;
}

Scoreboard::Scoreboard(int64_t qlen, const core::Clock& clock)
    : qlen_(qlen), bound_(qlen > 0 ? static_cast<size_t>(qlen) : 0), clock_(clock) {}

void Scoreboard::AddLog(std::string_view msg, LogLevel level) {
  Error e;
  e.LogLevel = level;
  e.Timestamp = msgp::Time::FromSystem(clock_.Now());
  std::lock_guard lock(mu_);
  // With bound_ 0 this holds even for an empty queue, so each record is counted as dropped.
  if (errors_.size() >= bound_) {
    ++droppedErrors_;
    return;
  }
  // The text is copied only once there is room, so a refused record costs no copy.
  e.Message.assign(msg);
  errors_.push_back(std::move(e));
}

core::Status Scoreboard::PushRequest(Signal s) {
  // This local handle keeps the engine alive through Config, even if UpdateEngine replaces it
  // meanwhile.
  std::shared_ptr<WAFEngine> engine = Engine();
  const MapAny config = engine ? engine->Config(s.AccessKeyID) : MapAny();
  AugmentSignal(s, config);
  {
    // The block ends the lock before AddError, which locks mu_ again through AddLog; std::mutex is
    // not recursive, so calling it from inside would hang or worse.
    std::lock_guard lock(mu_);
    if (signals_.size() < bound_) {
      signals_.push_back(std::move(s));
      return {};
    }
    ++droppedSignals_;
  }
  std::string text = core::Sprintf("Maximum queue length of %d exceeded, did not store Signal", qlen_);
  // AddError only views the text, so it is still whole when the next line moves it into the
  // returned error.
  AddError(text);
  return core::Err(std::move(text));
}

void Scoreboard::UpdateEngine(std::shared_ptr<WAFEngine> engine) {
  engine_.Store(std::make_shared<const std::shared_ptr<WAFEngine>>(std::move(engine)));
}

std::shared_ptr<WAFEngine> Scoreboard::Engine() const {
  auto p = engine_.Load();
  // Null both before the first UpdateEngine and after one that stored a null engine.
  return p ? *p : nullptr;
}

Scoreboard::Events Scoreboard::GetEvents(MetaCore m, std::shared_ptr<scriptengine::Metrics> metrics, int debugLevel) {
  std::lock_guard serial(getMu_);
  UploadBatch batch;
  batch.Meta = std::move(m);
  batch.Metrics = std::move(metrics);
  Events ev;
  std::deque<Signal> signals;
  std::deque<Error> errors;
  {
    std::lock_guard lock(mu_);
    // Swapping with empty deques takes constant time however much is queued. The drop counters are
    // reset under the same lock, so a refused record is reported with exactly one batch.
    signals.swap(signals_);
    errors.swap(errors_);
    ev.DroppedSignals = std::exchange(droppedSignals_, 0);
    ev.DroppedErrors = std::exchange(droppedErrors_, 0);
  }
  batch.Signals.assign(std::make_move_iterator(signals.begin()), std::make_move_iterator(signals.end()));
  batch.Errors.assign(std::make_move_iterator(errors.begin()), std::make_move_iterator(errors.end()));
  signals.clear();
  errors.clear();
  // Counts and debug text are set before encoding, so they are filled in even when Marshal fails.
  ev.Signals = batch.Signals.size();
  ev.Errors = batch.Errors.size();
  if (debugLevel > 0) ev.Debug = Dump(batch, debugLevel);
  auto encoded = Marshal(batch, "msgpack", "snappy");
  if (encoded) {
    ev.Batch = std::move(*encoded);
  } else {
    ev.Err = std::move(encoded.error());
  }
  return ev;
}

core::Result<std::string> Scoreboard::Marshal(const UploadBatch& batch, std::string_view encoding,
                                              std::string_view compression) {
  std::string encoded;
  if (encoding == "msgpack") {
    if (auto st = batch.MarshalMsg(encoded); !st) return core::Err(core::Error(st.error()));
  } else if (encoding == "json") {
    auto j = BatchJSON(batch, false);
    if (!j) return core::Err(j.error());
    encoded = std::move(*j);
  } else {
    throw std::logic_error("Unknown marshaling method: " + std::string(encoding));
  }
  if (compression == "none") return encoded;
  if (compression == "snappy") {
    // One block, written straight into the result (no zero-filling first).
    std::string out;
    // The buffer is sized for Snappy's worst case, and the returned n cuts the string to the bytes
    // written.
    out.resize_and_overwrite(snappy::MaxCompressedLength(encoded.size()), [&](char* p, size_t) {
      size_t n = 0;
      snappy::RawCompress(encoded.data(), encoded.size(), p, &n);
      return n;
    });
    return out;
  }
  throw std::logic_error("Unknown compression method: " + std::string(compression));
}

std::string Scoreboard::Dump(const UploadBatch& batch, int level) {
  if (level != 1 && level != 2) return {};
  auto j = BatchJSON(batch, level == 2);
  return j ? std::move(*j) : std::string();
}

}  // namespace vorsel::agent
