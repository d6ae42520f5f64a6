/*
 * Handles the calls a web server module makes around a request: inspect it beforehand, complete it
 * with its response, or inspect request and response together afterwards. PreRequest turns the
 * module's record into an inspected one, lets the engine decide, and parks the record in Context
 * when it has signals or needs a callback. UpdateRequest takes that record out by its ID, adds the
 * response, runs the post-request rules and pushes any signals to the scoreboard; PostRequest does
 * the same in one step without Context. Parked records that get no update are removed by
 * DeleteExpired. JSON writers for the records follow.
 */
#include "agentlib/handlers.h"

#include <algorithm>
#include <chrono>

#include "agent/state.h"
#include "agentlib/testharness.h"
#include "core/sprintf.h"
#include "http/thread_spare.h"

namespace vorsel::agentlib {

using agent::Pairs;
using agent::RPCMsgIn;
using agent::RPCMsgIn2;
using agent::RPCMsgOut;
using agent::WAFMsgIn;

// ---------------------------------------------------------------------------
// Context

Context::Context(size_t capacity, const core::Clock* clock) : clock_(clock ? *clock : core::RealClock::Instance()) {
  // Reserving only avoids early growth of the table; capacity is no limit, and Add goes on
  // inserting beyond it.
  wafmsgs_.reserve(capacity);
}

// Records that share an ID are kept side by side in order of arrival, none replacing another. len_
// therefore counts records, not IDs. A null record is ignored.
void Context::Add(std::shared_ptr<WAFMsgIn> rec) {
  if (!rec) return;
  core::MonoTime now = clock_.MonotonicNow();
  std::lock_guard<std::mutex> lock(lock_);
  auto it = wafmsgs_.find(std::string_view(rec->RequestIDStr));
  if (it == wafmsgs_.end()) it = wafmsgs_.emplace(rec->RequestIDStr, std::vector<Entry>{}).first;
  it->second.push_back(Entry{std::move(rec), now});
  ++len_;
}

// Gives the oldest record under the ID, or null when there is none. If two records were added
// under one ID, the first call returns the earlier one and the second call returns the later one
// and removes the key. An ID never stays in the table with an empty list, which is what makes
// front() valid here.
std::shared_ptr<WAFMsgIn> Context::Delete(std::string_view id) {
  std::shared_ptr<WAFMsgIn> rec;
  std::lock_guard<std::mutex> lock(lock_);
  auto it = wafmsgs_.find(id);
  if (it == wafmsgs_.end()) return rec;
  rec = std::move(it->second.front().rec);
  if (it->second.size() == 1) {
    wafmsgs_.erase(it);
  } else {
    it->second.erase(it->second.begin());
  }
  --len_;
  return rec;
}

// A record expires when either test fails: its own Timestamp is too old by the wall clock, or it
// has been held too long by the monotonic clock. The second test also removes records whose
// Timestamp lies in the future, and it is unaffected by wall clock changes.
void Context::DeleteExpired(core::Duration expiration) {
  auto wall = clock_.Now() - std::chrono::nanoseconds(expiration.Nanoseconds());
  // Timestamp is compared in whole seconds, so the limit is rounded down. With an expiration of 5
  // s at wall time 100.4 s the limit is 95: a record stamped 95 goes, one stamped 96 passes this
  // test.
  int64_t limit = std::chrono::floor<std::chrono::seconds>(wall.time_since_epoch()).count();
  core::MonoTime heldSince = clock_.MonotonicNow() - std::chrono::nanoseconds(expiration.Nanoseconds());
  // The list is gone through a slice of buckets at a time, the lock held only
  // for that slice, and what a slice drops is freed outside the lock: a call
  // never waits for more than one slice, however many records expire. A
  // record added meanwhile may be looked at in a later slice or not (a table
  // that grows moves its records between buckets); one not looked at expires
  // at the next run.
  size_t bucket = 0;
  std::vector<std::shared_ptr<WAFMsgIn>> dropped;
  // Holds views of keys still in the table. Erasing an entry while its bucket is being walked
  // would invalidate the iterator, so the keys are collected first and erased once the bucket is
  // done.
  std::vector<std::string_view> emptied;
  for (;;) {
    size_t buckets = 0;
    {
      std::lock_guard<std::mutex> lock(lock_);
      buckets = wafmsgs_.bucket_count();
      // The slice limit counts records, not buckets, and is tested only between buckets. A bucket
      // is thus finished under one lock even if it exceeds the limit, and bucket can serve as the
      // resume point.
      for (size_t looked = 0; bucket < buckets && looked < kExpireSlice; ++bucket) {
        for (auto it = wafmsgs_.begin(bucket); it != wafmsgs_.end(bucket); ++it) {
          auto& entries = it->second;
          looked += entries.size();
          // The partition has to be stable: Delete takes the front entry as the oldest, so the
          // survivors must keep their order of arrival.
          auto keep = std::stable_partition(entries.begin(), entries.end(), [&](const Entry& e) {
            return e.rec->Timestamp > limit && e.added > heldSince;
          });
          for (auto d = keep; d != entries.end(); ++d) dropped.push_back(std::move(d->rec));
          len_ -= static_cast<size_t>(entries.end() - keep);
          entries.erase(keep, entries.end());
          if (entries.empty()) emptied.push_back(it->first);
        }
        for (std::string_view id : emptied) wafmsgs_.erase(wafmsgs_.find(id));
        emptied.clear();
      }
    }
    dropped.clear();  // the records are freed here, outside the lock
    // The bucket count is read again under the lock in each slice, because the table may have
    // grown while the lock was free.
    if (bucket >= buckets) break;
  }
}

size_t Context::Len() const {
  std::lock_guard<std::mutex> lock(lock_);
  return len_;
}

// ---------------------------------------------------------------------------
// Helpers

bool InspectionOn(const agent::Config& cfg) { return agent::ProcessingRequests() && cfg.SamplePercent != 0; }

// Splits at the first space only: "mod 1.2 x" gives "mod" and "1.2 x", while "1.2" gives "unknown"
// and "1.2". The views point into the argument's text, so they must not outlive it.
std::pair<std::string_view, std::string_view> SplitModuleVersion(std::string_view moduleVersion) {
  size_t sp = moduleVersion.find(' ');
  if (sp == std::string_view::npos) return {"unknown", moduleVersion};
  return {moduleVersion.substr(0, sp), moduleVersion.substr(sp + 1)};
}

// Expands in one pass from left to right and never scans inserted text again, so a "$TagList"
// inside a request ID stays literal. A '$' that starts no known name is copied as it is:
// "$AgentResponse;$x" with response 406 becomes "406;$x". Names match as prefixes, so
// "$RequestIDs" yields the ID followed by "s".
std::string ExpandHeaderTemplate(std::string_view tmpl, int32_t agentResponse, std::string_view requestID,
                                 std::string_view tags) {
  static constexpr std::string_view kAgentResponse = "$AgentResponse";
  static constexpr std::string_view kRequestID = "$RequestID";
  static constexpr std::string_view kTagList = "$TagList";
  std::string out;
  out.reserve(tmpl.size());
  size_t i = 0;
  while (i < tmpl.size()) {
    size_t d = tmpl.find('$', i);
    if (d == std::string_view::npos) {
      out.append(tmpl.substr(i));
      break;
    }
    out.append(tmpl.substr(i, d - i));
    std::string_view rest = tmpl.substr(d);
    if (rest.starts_with(kAgentResponse)) {
      out += std::to_string(agentResponse);
      i = d + kAgentResponse.size();
    } else if (rest.starts_with(kRequestID)) {
      out.append(requestID);
      i = d + kRequestID.size();
    } else if (rest.starts_with(kTagList)) {
      out.append(tags);
      i = d + kTagList.size();
    } else {
      out += '$';
      i = d + 1;
    }
  }
  return out;
}

namespace {

// Dividing as a double keeps the fraction of a millisecond: 1,500,000 ns gives 1.5.
double MillisSinceEpoch(core::WallTime t) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()) / 1e6;
}

double MillisBetween(core::WallTime from, core::WallTime to) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) / 1e6;
}

void AddDisabledPair(RPCMsgOut& out) { out.RequestHeaders.Append(std::string(kAgentHeader), "disabled"); }

void ModuleIdentity(Meta* meta, const RPCMsgIn& in) {
  if (!meta) return;
  auto [moduleType, version] = SplitModuleVersion(in.ModuleVersion);
  meta->ModuleInit(moduleType, version, in.ServerVersion);
}

// The inspected request of the record, whose texts it takes over; the
// module's identity (which the inspected request does not hold) stays in rec,
// so a caller that makes its records over again can keep its storage. The
// record is built in spare's storage when it holds some.
std::shared_ptr<WAFMsgIn> Inspected(const agent::Config& cfg, RPCMsgIn&& rec, agent::WAFMsgInSpare& spare) {
  // A configuration without a local network list is treated as one with an empty list.
  static const agent::IPNetworks kNone;
  std::string moduleVersion = std::move(rec.ModuleVersion);
  std::string serverVersion = std::move(rec.ServerVersion);
  std::shared_ptr<WAFMsgIn> waf = agent::NewWAFMsgIn(spare, std::move(rec), cfg.ServerHostname, cfg.ClientIPHeader,
                                                     cfg.LocalIPNetworks ? *cfg.LocalIPNetworks : kNone);
  rec.ModuleVersion = std::move(moduleVersion);
  rec.ServerVersion = std::move(serverVersion);
  return waf;
}

// For callers that do not reuse record storage: the spare is empty, so the record gets storage of
// its own.
std::shared_ptr<WAFMsgIn> Inspected(const agent::Config& cfg, RPCMsgIn&& rec) {
  agent::WAFMsgInSpare none;
  return Inspected(cfg, std::move(rec), none);
}

// The storage of the thread's last pre-request record that nothing else held
// once its call was over: the next record of the thread is built in it.
using SpareRecords = http::ThreadSpare<agent::WAFMsgInSpare, agent::WAFMsgInSpare>;

// The explicit length of 3 is needed because the set contains a NUL; built from the bare literal,
// the view would end before it.
bool ValidHeaderText(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == s.npos; }

}  // namespace

const core::Clock& RPCNative::Clock() const { return clock ? *clock : core::RealClock::Instance(); }

// ---------------------------------------------------------------------------
// The operations

core::Status RPCNative::ModuleInit(const RPCMsgIn& in, RPCMsgOut& out) const {
  auto cfg = GetConfig();
  out.Reset();
  // The module learns at start-up that inspection is off, yet its identity is still recorded
  // below.
  if (!InspectionOn(*cfg)) AddDisabledPair(out);
  ModuleIdentity(Meta.get(), in);
  return core::Ok();
}

// The other overload consumes its record, so a caller's const record is copied first.
core::Status RPCNative::PreRequest(const RPCMsgIn& in, RPCMsgOut& out) const { return PreRequest(RPCMsgIn(in), out); }

// The only error returned is a failed engine decision, and out is then empty. The order of steps
// matters: out takes what it needs from the inspected record before that record is handed to
// Context, where an update on another thread may claim it at once.
core::Status RPCNative::PreRequest(RPCMsgIn&& in, RPCMsgOut& out) const {
  const core::Clock& clk = Clock();
  core::WallTime start = clk.Now();
  RequestsPreAdd();
  RPCMsgIn& rec = in;  // the caller's to give up: its texts move into the inspected record
  auto cfg = GetConfig();
  double latency = 0;
  // A NowMillis of 0 means no send time was given and leaves the latency at 0. The clamp absorbs
  // clocks that disagree: a request stamped 1000 ms and received at 990 ms counts as 0, not -10.
  if (rec.NowMillis != 0) latency = std::max(0.0, MillisSinceEpoch(start) - static_cast<double>(rec.NowMillis));
  ModuleIdentity(Meta.get(), rec);
  out.Reset();

  if (!InspectionOn(*cfg)) {
    AddDisabledPair(out);
    if (Meta) Meta->UpdatePreRequest(latency, MillisBetween(start, clk.Now()));
    return core::Ok();
  }
  // The dump has to come before the record's texts are moved into the inspected one.
  if (cfg->DebugLogWebInputs > 0) Dump(rec, "RPC.PreRequest Request: %s", cfg->DebugLogWebInputs == 2);

  // The response is not known yet, so whatever the caller sent in these fields is replaced by -1.
  // The engine supplies WAFResponse, and UpdateRequest adds the response later.
  rec.WAFResponse = -1;
  rec.ResponseCode = -1;
  rec.ResponseMillis = -1;
  rec.ResponseSize = -1;
  std::shared_ptr<TestHarness> harness;
  if (cfg->DebugRPCTestHarness) harness = EnsureTestHarness(*this);
  // The harness records the module record, so it gets the copy; the
  // inspected record takes over the texts of another.
  agent::WAFMsgInSpare spare = SpareRecords::Take();
  std::shared_ptr<WAFMsgIn> waf =
      harness ? Inspected(*cfg, RPCMsgIn(rec), spare) : Inspected(*cfg, std::move(rec), spare);

  core::Status decided = harness ? harness->PreRequest(waf, rec) : Engine->PreRequest(*waf);
  // Returning here skips Context, so a request the engine failed on is not tracked, and the timing
  // update below is skipped too.
  if (!decided) {
    out.Reset();
    return core::Err(core::Sprintf("Failed to decision request: %s", decided.error().Message()));
  }
  if (cfg->DebugAlwaysReply > 0) {
    core::Logf("Overwrote initial response %d with %d from -debug-always-reply", waf->WAFResponse,
               cfg->DebugAlwaysReply);
    // Overriding the record itself, before anything is copied from it, makes the reply, the header
    // templates and the tracked record agree on the forced code.
    waf->WAFResponse = static_cast<int32_t>(cfg->DebugAlwaysReply);
  }
  if (cfg->DebugLogBlockedRequests && waf->WAFResponse != 200) {
    core::Logf("WAF decided to block with: %d", waf->WAFResponse);
  }
  // The delay falls between start and the final clock reading, so it is included in the time
  // reported to Meta.
  if (cfg->DebugDelay.Nanoseconds() > 0) clk.SleepFor(cfg->DebugDelay);

  // Kept in a local because the header templates need the tags after the record has been given
  // away.
  std::string tags = waf->TagsCSV();
  if (!tags.empty()) out.RequestHeaders.Append(std::string(kTagsHeader), tags);
  out.RequestID.clear();
  out.WAFResponse = waf->WAFResponse;
  // The tap shows the record as it is now: once tracked, another call owns it.
  if (harness) harness->Refresh(*waf);
  // A record is kept when it already has signals to upload or when the rules asked to see the
  // response. For others the reply carries an empty RequestID, so the module has no ID to send an
  // update for.
  const bool tracked = !waf->Signals->empty() || waf->GetNeedsPostRequestCallback();
  if (tracked) {
    out.RequestID = waf->RequestIDStr;
    Context->Add(waf);
  }
  // Only a record no other thread has seen (neither tracked nor tapped) is
  // built over by the thread's next one; the others are dropped here.
  if (tracked || harness) {
    waf.reset();
  } else {
    agent::KeepWAFMsgIn(std::move(waf), spare);
  }
  SpareRecords::Keep(std::move(spare));

  // Templates see the reply's RequestID, which is empty for an untracked request. A header whose
  // template is just "$RequestID" is then left out, since empty values are skipped.
  if (cfg->CustomRequestHeaders) {
    for (const auto& [name, tmpl] : *cfg->CustomRequestHeaders) {
      std::string value = ExpandHeaderTemplate(tmpl, out.WAFResponse, out.RequestID, tags);
      // A value that carries a line break or NUL would split the request it is added to.
      if (value.empty() || !ValidHeaderText(name) || !ValidHeaderText(value)) continue;
      out.RequestHeaders.Append(name, std::move(value));
    }
  }
  if (cfg->DebugLogWebOutputs != 0) Dump(out, "RPC.PreRequest Response: %s", cfg->DebugLogWebOutputs == 2);
  if (Meta) Meta->UpdatePreRequest(latency, MillisBetween(start, clk.Now()));
  if (harness) harness->DumpPreRequest();
  return core::Ok();
}

// out is 0 when the record was found and 1 when it was not; a miss is counted but still returns
// Ok.
core::Status RPCNative::UpdateRequest(const RPCMsgIn2& in, int64_t& out) const {
  RequestsUpdateInc();
  RPCMsgIn2 rec = in;
  auto cfg = GetConfig();
  out = 0;
  if (cfg->DebugLogWebInputs > 0) Dump(rec, "RPC.UpdateRequest Request: %s", cfg->DebugLogWebInputs == 2);
  // Taking the record out of Context gives this call sole charge of it. A repeated update for the
  // same ID finds nothing and reports 1, unless another record was added under that ID.
  std::shared_ptr<WAFMsgIn> waf = Context->Delete(rec.RequestID);
  if (!waf) {
    if (Metrics && Metrics->Agent) Metrics->Agent->Inc(kMissedUpdateRequest);
    out = 1;
    if (cfg->DebugLogWebInputs > 0) core::Logf("RPC.UpdateRequest Response: %q not found, failed", rec.RequestID);
    return core::Ok();
  }
  // The response has to be in the record before the engine runs, since the post-request rules
  // judge the completed record.
  waf->AddResponse(rec);
  if (cfg->DebugRPCTestHarness) {
    auto harness = EnsureTestHarness(*this);
    (void)harness->UpdateRequest(waf, rec);
    harness->DumpUpdateRequest();
  } else {
    (void)Engine->PostRequest(*waf);
  }
  // A record tracked only for its callback may end without signals; nothing is pushed for it.
  if (waf->Signals->empty()) return core::Ok();
  agent::Signal s = agent::ToSignal(*waf);
  waf.reset();  // the upload record is now the lists' only holder
  return Scoreboard->PushRequest(std::move(s));
}

core::Status RPCNative::PostRequest(const RPCMsgIn& in, int64_t& out) const { return PostRequest(RPCMsgIn(in), out); }

// Serves requests that arrive whole, after the response: the record is built, judged and pushed
// within this call, and Context is not touched. out stays 0, and neither the engine's status nor
// the push's is passed on, unlike UpdateRequest, which returns that of the push.
core::Status RPCNative::PostRequest(RPCMsgIn&& in, int64_t& out) const {
  RequestsPostInc();
  RPCMsgIn rec = std::move(in);
  auto cfg = GetConfig();
  out = 0;
  if (cfg->DebugLogWebInputs > 0) Dump(rec, "RPC.PostRequest Request: %s", cfg->DebugLogWebInputs == 2);
  std::shared_ptr<TestHarness> harness;
  if (cfg->DebugRPCTestHarness) harness = EnsureTestHarness(*this);
  // Both arms produce a temporary: a copy under the harness, which is given rec again below, and
  // otherwise a move that spares copying the texts.
  std::shared_ptr<WAFMsgIn> waf = Inspected(*cfg, harness ? rec : std::move(rec));
  if (harness) {
    (void)harness->PostRequest(waf, rec);
    harness->DumpPostRequest();
  } else {
    (void)Engine->PostRequest(*waf);
  }
  if (waf->Signals->empty()) return core::Ok();
  agent::Signal s = agent::ToSignal(*waf);
  waf.reset();
  (void)Scoreboard->PushRequest(std::move(s));
  return core::Ok();
}

// ---------------------------------------------------------------------------
// JSON forms

namespace {

// Pairs are written as two-element arrays, not as an object, which preserves order and repeated
// names: [["A","1"],["A","2"]]. An empty list becomes null, not [].
void WritePairs(core::JsonWriter& w, const Pairs& p) {
  if (p.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& pair : p) {
    w.BeginArray();
    w.String(pair.Name);
    w.String(pair.Value);
    w.EndArray();
  }
  w.EndArray();
}

void Str(core::JsonWriter& w, std::string_view key, std::string_view v) {
  w.Key(key);
  w.String(v);
}
void Int(core::JsonWriter& w, std::string_view key, int64_t v) {
  w.Key(key);
  w.Int(v);
}

}  // namespace

// Leaves out AccessKeyID, the TLS fields and HeadersOut when empty, and WAFResponse when 0; a
// WAFResponse of -1 is written. The other fields appear even when empty, HeadersIn as null.
void WriteJson(core::JsonWriter& w, const RPCMsgIn& m) {
  w.BeginObject();
  Str(w, "RequestID", m.RequestID);
  if (!m.AccessKeyID.empty()) Str(w, "AccessKeyID", m.AccessKeyID);
  Str(w, "ModuleVersion", m.ModuleVersion);
  Str(w, "ServerVersion", m.ServerVersion);
  Str(w, "ServerFlavor", m.ServerFlavor);
  Str(w, "ServerName", m.ServerName);
  Int(w, "Timestamp", m.Timestamp);
  Int(w, "NowMillis", m.NowMillis);
  Str(w, "RemoteAddr", m.RemoteAddr);
  Str(w, "Method", m.Method);
  Str(w, "Scheme", m.Scheme);
  Str(w, "URI", m.URI);
  Str(w, "Protocol", m.Protocol);
  if (!m.TLSProtocol.empty()) Str(w, "TLSProtocol", m.TLSProtocol);
  if (!m.TLSCipher.empty()) Str(w, "TLSCipher", m.TLSCipher);
  if (m.WAFResponse != 0) Int(w, "WAFResponse", m.WAFResponse);
  Int(w, "ResponseCode", m.ResponseCode);
  Int(w, "ResponseMillis", m.ResponseMillis);
  Int(w, "ResponseSize", m.ResponseSize);
  w.Key("HeadersIn");
  WritePairs(w, m.HeadersIn);
  if (!m.HeadersOut.empty()) {
    w.Key("HeadersOut");
    WritePairs(w, m.HeadersOut);
  }
  Str(w, "PostBody", m.PostBody);
  w.EndObject();
}

// Unlike in the full module record, HeadersOut is written here even when empty, as null.
void WriteJson(core::JsonWriter& w, const RPCMsgIn2& m) {
  w.BeginObject();
  Str(w, "RequestID", m.RequestID);
  Int(w, "ResponseCode", m.ResponseCode);
  Int(w, "ResponseMillis", m.ResponseMillis);
  Int(w, "ResponseSize", m.ResponseSize);
  w.Key("HeadersOut");
  WritePairs(w, m.HeadersOut);
  w.EndObject();
}

// RequestID is missing for an untracked request, so its presence tells the reader that an update
// can be matched.
void WriteJson(core::JsonWriter& w, const RPCMsgOut& m) {
  w.BeginObject();
  Int(w, "WAFResponse", m.WAFResponse);
  if (!m.RequestID.empty()) Str(w, "RequestID", m.RequestID);
  if (!m.RequestHeaders.empty()) {
    w.Key("RequestHeaders");
    WritePairs(w, m.RequestHeaders);
  }
  w.EndObject();
}

// Only AccessKeyID is optional here: TLS fields, WAFResponse and HeadersOut are written even when
// empty or 0, unlike in the module record's form.
void WriteJson(core::JsonWriter& w, const WAFMsgIn& m) {
  w.BeginObject();
  if (!m.AccessKeyID.empty()) Str(w, "AccessKeyID", m.AccessKeyID);
  Str(w, "ServerName", m.ServerName);
  Int(w, "Timestamp", m.Timestamp);
  Str(w, "RemoteAddr", m.RemoteAddr);
  Str(w, "Method", m.Method);
  Str(w, "Scheme", m.Scheme);
  Str(w, "URI", m.URI);
  Str(w, "Protocol", m.Protocol);
  Str(w, "TLSProtocol", m.TLSProtocol);
  Str(w, "TLSCipher", m.TLSCipher);
  Int(w, "WAFResponse", m.WAFResponse);
  Int(w, "ResponseCode", m.ResponseCode);
  Int(w, "ResponseMillis", m.ResponseMillis);
  Int(w, "ResponseSize", m.ResponseSize);
  w.Key("HeadersIn");
  WritePairs(w, m.HeadersIn);
  w.Key("HeadersOut");
  WritePairs(w, m.HeadersOut);
  Str(w, "PostBody", m.PostBody);
  Str(w, "ServerHostname", m.ServerHostname);
  Str(w, "Path", m.Path);
  Str(w, "Query", m.Query);
  Str(w, "RequestIDStr", m.RequestIDStr);
  Str(w, "ClientRequestID", m.ClientRequestID);
  Str(w, "UserAgent", m.UserAgent);
  w.Key("QueryArgs");
  WritePairs(w, m.QueryArgs);
  w.Key("PostArgs");
  WritePairs(w, m.PostArgs);
  Str(w, "ClientIP", m.ClientIP);
  Str(w, "ClientIPSource", m.ClientIPSource);
  w.Key("ClientIPInt");
  w.Uint(m.ClientIPInt);
  Str(w, "ClientRequestIDHeader", m.ClientRequestIDHeader);
  w.Key("Summation");
  agent::WriteJson(w, m.Summation);
  w.Key("Signals");
  // An empty signal list is written as null, matching the way empty pair lists appear.
  if (m.Signals->empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& s : *m.Signals) agent::WriteJson(w, s);
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace vorsel::agentlib
