#include "agentlib/native_handler.h"

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/fault.h"
#include "core/log.h"
#include "core/sprintf.h"
#include "core/strings.h"
#include "core/sync.h"
#include "core/utf8.h"
#include "http/thread_spare.h"
#include "tlstext/tlstext.h"

namespace vorsel::agentlib {

namespace {

// Whether text holds '[' or ']' (or ':' with colon): a plain loop, as the
// standard find_first_of makes a library call per character.
bool HasBracket(std::string_view text, bool colon) {
  for (char c : text) {
    if (c == '[' || c == ']' || (colon && c == ':')) return true;
  }
  return false;
}

}  // namespace

std::string_view StripPort(std::string_view addr) {
  if (addr.starts_with('[')) {
    size_t end = addr.find(']');
    if (end == std::string_view::npos || end + 1 >= addr.size() || addr[end + 1] != ':') return addr;
    if (HasBracket(addr.substr(end + 2), true)) return addr;
    return addr.substr(1, end - 1);
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return addr;
  std::string_view host = addr.substr(0, colon);
  if (HasBracket(host, true) || HasBracket(addr.substr(colon + 1), false)) return addr;
  return host;
}

namespace {

// Whether an already lower-cased content type is one whose body is read.
bool ReadableType(std::string_view s) {
  return s.starts_with("application/x-www-form-urlencoded") || s.find("json") != std::string_view::npos ||
         s.find("javascript") != std::string_view::npos || s.ends_with("/xml") || s.ends_with("+xml");
}

}  // namespace

bool ValidContentType(const http::Request& r) {
  const std::vector<std::string>& values = r.header.Values("Content-Type");
  if (values.empty()) return ReadableType("");
  const std::string_view ct = values.front();
  // ASCII text (the usual case) is lowered in place of a copy; other text
  // takes the full lower-casing, where a non-ASCII letter may become ASCII.
  char lowered[128];
  if (ct.size() <= sizeof lowered) {
    bool ascii = true;
    for (size_t i = 0; i < ct.size(); i++) {
      const char c = ct[i];
      if (static_cast<unsigned char>(c) >= 0x80) {
        ascii = false;
        break;
      }
      lowered[i] = core::ToLowerASCII(c);
    }
    if (ascii) return ReadableType(std::string_view(lowered, ct.size()));
  }
  return ReadableType(core::ToLower(ct));
}

core::Duration NativeWait(core::Duration limit, int64_t recordBytes) {
  if (recordBytes <= kNativeWaitFreeBytes) return limit;
  return limit + kNativeWaitPerByte * (recordBytes - kNativeWaitFreeBytes);
}

namespace {

int64_t PairBytes(const agent::Pairs& pairs) {
  int64_t n = 0;
  for (const agent::Pair& p : pairs) n += static_cast<int64_t>(p.Name.size() + p.Value.size());
  return n;
}

// Whether NewRPCMsgIn reads the request's body for inspection.
bool BodyInspected(const http::Request& r) {
  return r.body && r.contentLength >= 0 && r.contentLength <= kMaxInspectedBody && ValidContentType(r);
}

// The bytes of the pre-request record of r (as NewRPCMsgIn makes it with
// its body read).
int64_t RequestBytes(const http::Request& r) {
  int64_t n = static_cast<int64_t>(r.target.size());
  for (const auto& [name, values] : r.header.All()) {
    for (const auto& v : values) n += static_cast<int64_t>(name.size() + v.size());
  }
  return n + (BodyInspected(r) ? r.contentLength : 0);
}

}  // namespace

int64_t RecordBytes(const agent::RPCMsgIn& in) {
  return static_cast<int64_t>(in.URI.size() + in.PostBody.size()) + PairBytes(in.HeadersIn) + PairBytes(in.HeadersOut);
}

namespace {

// FilterHeaders into out, whose list (when out alone holds it) is refilled in
// place: its pairs' strings take the texts without new storage where they fit.
void FillHeaders(const http::Header& h, agent::Pairs& out) {
  size_t n = 0;
  for (const auto& [name, values] : h.All()) n += values.size();
  if (n == 0) {
    out.SetEmpty();  // cleared in place, or the shared empty list: nothing to allocate
    return;
  }
  std::vector<agent::Pair>& list = out.Mutable();
  list.resize(n);
  agent::Pair* p = list.data();
  for (const auto& [name, values] : h.All()) {
    for (const auto& v : values) {
      core::AssignText(p->Name, name);
      core::AssignText(p->Value, v);
      ++p;
    }
  }
}

// The header list of the thread's last inspected request, once no record
// holds it any more: the next request's headers are copied into it rather
// than into new storage. A list of more than this many bytes is not kept.
constexpr size_t kSpareHeaderBytes = 16384;
using SpareHeaders = http::ThreadSpare<agent::Pairs, agent::Pairs>;

void KeepSpareHeaders(agent::Pairs list) {
  if (!list.Unshared()) return;  // a tracked record (or the test harness) still reads it
  size_t bytes = 0;
  for (const agent::Pair& p : list) bytes += p.Name.capacity() + p.Value.capacity();
  if (bytes <= kSpareHeaderBytes) SpareHeaders::Keep(std::move(list));
}

// The identity texts of the thread's last record, kept by the call (see
// RPCNative::PreRequest): the next record's are the same texts, written into
// their storage. The call also leaves the record the storage of a target
// (the inspected record it made takes the record's and gives back its own),
// which the next record's target is written into.
struct SpareIdentity {
  std::string moduleVersion;
  std::string serverVersion;
  std::string uri;
};
using SpareIdentities = http::ThreadSpare<SpareIdentity, SpareIdentity>;
constexpr size_t kSpareURIBytes = 2048;

void KeepSpareIdentity(agent::RPCMsgIn& left) {
  SpareIdentity kept{std::move(left.ModuleVersion), std::move(left.ServerVersion), {}};
  if (left.URI.capacity() <= kSpareURIBytes) kept.uri = std::move(left.URI);
  SpareIdentities::Keep(std::move(kept));
}

}  // namespace

agent::Pairs FilterHeaders(const http::Header& h) {
  agent::Pairs out;
  FillHeaders(h, out);
  return out;
}

namespace {

// The error of a fault that escaped a method, as its own text.
core::Error FaultError() {
  try {
    return core::Error(core::CurrentFaultText());
  } catch (...) {
    return core::Error("unknown fault");
  }
}

// What a guarded call on the pool shares with its waiter: the input it reads,
// the output and error it fills, and the signal it closes when both are
// complete. The call keeps the bundle alive; whichever of the two lets go last
// frees it.
template <typename In, typename Out>
struct CallState {
  using Method = core::Status (RPCNative::*)(const In&, Out&) const;
  std::shared_ptr<const RPCNative> native;
  Method method = nullptr;
  In in;
  Out out{};
  core::Status err;
  core::StopSignal done;

  void Run() {
    try {
      err = ((*native).*method)(in, out);
    } catch (...) {
      err = core::Err(FaultError());
    }
    done.Close();
  }
};

enum class CallEnd { kDone, kFailed, kTimedOut };

// How long a waiter spins before it sleeps.
constexpr auto kSpin = std::chrono::microseconds(50);

// Spins until the signal closes or the time passed (real time: a spin is
// about the processor, not about the clock of the call).
void SpinFor(const core::StopSignal& done, std::chrono::nanoseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (int i = 0; i < 64; i++) {
      if (done.IsClosed()) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (std::chrono::steady_clock::now() >= end) return;
  }
}

// Runs the method on the pool and waits for it at most timeout. On kDone the
// output is moved to out; on kFailed err holds the method's error (or the
// fault's text, or why no thread could run it).
template <typename In, typename Out>
CallEnd Guarded(core::CallPool& pool, const core::Clock& clock, core::Duration timeout,
                const std::shared_ptr<const RPCNative>& native, typename CallState<In, Out>::Method method, In in,
                Out& out, core::Error& err) {
  auto st = std::make_shared<CallState<In, Out>>();
  st->native = native;
  st->method = method;
  st->in = std::move(in);
  core::Status submitted = pool.Submit([st] { st->Run(); });
  if (!submitted) {
    err = submitted.error();
    return CallEnd::kFailed;
  }
  const core::MonoTime deadline = core::DeadlineAfter(clock.MonotonicNow(), timeout);
  // A short call (the usual case) is caught by spinning; going to sleep and
  // being woken again would cost more than the call itself.
  SpinFor(st->done, kSpin);
  if (!st->done.IsClosed() && clock.SleepUntil(deadline, &st->done)) return CallEnd::kTimedOut;
  if (!st->err) {
    err = st->err.error();
    return CallEnd::kFailed;
  }
  out = std::move(st->out);
  return CallEnd::kDone;
}

// The guard of one request's inline PreRequest in ServeHTTP. When the limit
// passes first, the watchdog hands the rest of the request (forwarding it as
// it came through the writer ServeHTTP was given) to a pool thread; the
// request's thread, once its late call returns, waits for that forwarding to
// finish. The request and the writer are then the forwarding thread's until
// it finishes; nothing else is shared with it.
class Takeover final : public core::Watchdog::Guard {
 public:
  Takeover(http::Handler& handler, core::CallPool& pool, http::ResponseWriter& w, http::Request& r)
      : handler_(handler), pool_(pool), w_(w), r_(r) {}
  // Whatever ends the request's handling, the forwarding thread is done with
  // the request and the writer first.
  ~Takeover() override {
    if (expired_) (void)Finished();
  }

  // After Settle: true when the forwarding was taken over, once it has
  // finished (a fault that escaped the forwarding handler is raised again
  // here, on the request's thread); false when it is still the caller's to do
  // (the call ended in time, or no thread could take the request over).
  bool TakenOver() {
    if (!expired_ || !Finished()) return false;
    if (fault_) std::rethrow_exception(fault_);
    return true;
  }

 protected:
  void OnExpired() override {
    expired_ = true;  // read by the owner after its Settle, which waits for this to return
    {
      std::lock_guard lock(mu_);
      state_ = State::kSubmitted;
    }
    bool submitted = false;
    try {
      submitted = pool_.Submit([this] { Forward(); }).has_value();
    } catch (...) {
      // Out of memory: as when no thread could be started.
    }
    if (!submitted) {
      std::lock_guard lock(mu_);
      state_ = State::kRefused;
      cv_.notify_all();
    }
  }

 private:
  enum class State { kNone, kSubmitted, kFinished, kRefused };

  // Waits for a submitted forwarding; true when it ran.
  bool Finished() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return state_ != State::kSubmitted; });
    return state_ == State::kFinished;
  }

  void Forward() {
    std::exception_ptr fault;
    try {
      handler_.ServeHTTP(w_, r_);
      // The client gets the whole answer now, and the connection goes on to
      // its next request, not once the late call lets the request's thread
      // return.
      (void)w_.Release();
    } catch (...) {
      fault = std::current_exception();
    }
    // Notified under the lock: the request's thread frees this object as
    // soon as it sees the state.
    std::lock_guard lock(mu_);
    fault_ = std::move(fault);
    state_ = State::kFinished;
    cv_.notify_all();
  }

  http::Handler& handler_;
  core::CallPool& pool_;
  http::ResponseWriter& w_;
  http::Request& r_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool expired_ = false;        // set by OnExpired only
  State state_ = State::kNone;  // guarded by mu_
  std::exception_ptr fault_;    // guarded by mu_; read once state_ is kFinished
};

// Logs a failed call's error with the waiting thread's stack.
void LogFailure(const core::Error& e) {
  try {
    core::Logf("%s: %s", e.What(), core::StackTrace());
  } catch (...) {
    // Out of memory while logging: nothing more to say.
  }
}

// The outcome of a guarded call as the caller reports it: a failure gets
// failFormat (logged with the stack), a time-out timeoutFormat (not logged).
core::Status Outcome(CallEnd end, const core::Error& err, std::string_view failFormat, std::string_view timeoutFormat,
                     core::Duration timeout) {
  switch (end) {
    case CallEnd::kDone:
      break;
    case CallEnd::kTimedOut:
      return core::Err(core::Error(core::ErrorCode::kTimeout, core::Sprintf(timeoutFormat, timeout.Milliseconds())));
    case CallEnd::kFailed: {
      core::Error e(core::Sprintf(failFormat, err.What()));
      LogFailure(e);
      return core::Err(std::move(e));
    }
  }
  return core::Ok();
}

// Whether a pair may be added toward the upstream as it stands.
bool SafeHeaderPair(std::string_view name, std::string_view value) {
  return http::ValidHeaderValue(name) && http::ValidHeaderValue(value);
}

// Adds a header toward the upstream, or drops and logs one that would break
// the request it goes into.
void AddUpstreamHeader(http::Header& h, std::string_view name, std::string_view value) {
  if (!SafeHeaderPair(name, value)) {
    core::Logf("ERROR: dropped request header %q from agent: its name or value holds CR, LF or NUL", name);
    return;
  }
  h.Add(name, value);
}

// The writer between the forwarding handler and the downstream connection:
// it passes headers, status and body through and notes the status and the
// body bytes. Flush is not passed on.
class ResponseRecorder final : public http::ResponseWriter {
 public:
  explicit ResponseRecorder(http::ResponseWriter& w) : w_(w) {}
  http::Header& Headers() override { return w_.Headers(); }
  void WriteHeader(int status) override {
    // Only the status that goes out counts: the first, and none after the
    // body began (that one went out as 200).
    if (!committed_) code_ = status;
    committed_ = true;
    w_.WriteHeader(status);
  }
  core::Result<size_t> Write(std::string_view data) override {
    committed_ = true;
    size_ += static_cast<int64_t>(data.size());
    return w_.Write(data);
  }
  core::Status Flush() override { return core::Ok(); }
  // A protocol switch (WebSocket) takes the connection over: its answer was 101.
  std::optional<http::HijackedConn> Hijack() override {
    auto c = w_.Hijack();
    if (c && !committed_) code_ = 101;
    if (c) committed_ = true;
    return c;
  }
  void Abort() override { w_.Abort(); }
  core::Status Complete() override {
    committed_ = true;
    return w_.Complete();
  }

  int Code() const { return code_; }
  int64_t Size() const { return size_; }

 private:
  http::ResponseWriter& w_;
  int code_ = 200;
  int64_t size_ = 0;
  bool committed_ = false;
};

// Reads at most len bytes of the body; a read that fails keeps what came.
std::string ReadDeclared(http::Body& body, size_t len) {
  std::string out(len, '\0');
  size_t got = 0;
  while (got < len) {
    auto n = body.Read(std::span<char>(out.data() + got, len - got));
    if (!n || *n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

}  // namespace

AgentNativeHandler::AgentNativeHandler(std::shared_ptr<const RPCNative> native, std::shared_ptr<http::Handler> handler,
                                       InitInspectFn initInspect, DoneInspectFn doneInspect, std::string server,
                                       std::string version, Options options)
    : native_(std::move(native)),
      handler_(std::move(handler)),
      version_(std::move(version)),
      server_(std::move(server)),
      initInspect_(std::move(initInspect)),
      doneInspect_(std::move(doneInspect)),
      pool_(options.pool != nullptr ? *options.pool : core::CallPool::Shared()),
      timeout_(options.timeout),
      watchdog_(Clock(), timeout_) {}

agent::RPCMsgIn AgentNativeHandler::NewRPCMsgIn(http::Request* r, bool readpost, int32_t code, int64_t size,
                                                int64_t millis) const {
  return RecordInto(r, readpost, code, size, millis, agent::Pairs());
}

agent::RPCMsgIn AgentNativeHandler::RecordInto(http::Request* r, bool readpost, int32_t code, int64_t size,
                                               int64_t millis, agent::Pairs headers) const {
  agent::RPCMsgIn m = Record(r, code, size, millis, std::move(headers));
  if (r != nullptr && readpost && BodyInspected(*r)) {
    m.PostBody = ReadDeclared(*r->body, static_cast<size_t>(r->contentLength));
    r->body = std::make_unique<http::StringBody>(m.PostBody);
  }
  return m;
}

agent::RPCMsgIn AgentNativeHandler::Record(const http::Request* r, int32_t code, int64_t size, int64_t millis,
                                           agent::Pairs headers) const {
  agent::RPCMsgIn m;
  SpareIdentity spare = SpareIdentities::Take();
  m.ModuleVersion = std::move(spare.moduleVersion);
  core::AssignText(m.ModuleVersion, version_);
  m.ServerVersion = std::move(spare.serverVersion);
  core::AssignText(m.ServerVersion, server_);
  m.ServerFlavor = "native";
  using std::chrono::duration_cast;
  const auto now = Clock().Now().time_since_epoch();  // one reading for both
  m.Timestamp = duration_cast<std::chrono::seconds>(now).count();
  m.NowMillis = duration_cast<std::chrono::milliseconds>(now).count();
  m.ResponseCode = code;
  m.ResponseMillis = millis;
  m.ResponseSize = size;
  if (r == nullptr) return m;
  m.ServerName = r->host;
  m.RemoteAddr = StripPort(r->remoteAddr);
  m.Method = r->method;
  m.Scheme = r->tls ? "https" : "http";
  m.URI = std::move(spare.uri);
  core::AssignText(m.URI, r->target);
  m.Protocol = r->protocol;
  if (r->tls) {
    m.TLSProtocol = tlstext::Version(r->tls->version);
    m.TLSCipher = tlstext::CipherSuite(r->tls->cipherSuite);
  }
  FillHeaders(r->header, headers);
  m.HeadersIn = std::move(headers);
  return m;
}

core::Result<AgentNativeHandler::PreResult> AgentNativeHandler::AgentPreRequest(http::Request& r) const {
  core::Watchdog::Guard guard;
  return Decide(r, guard);
}

core::Result<AgentNativeHandler::PreResult> AgentNativeHandler::Decide(http::Request& r,
                                                                       core::Watchdog::Guard& guard) const {
  agent::RPCMsgIn in = RecordInto(&r, true, -1, -1, -1, SpareHeaders::Take());
  // A share of the header list, kept for the thread's next request if no
  // record holds it once the call is over.
  agent::Pairs headers = in.HeadersIn;
  const int64_t bytes = RecordBytes(in);
  const core::Duration wait = NativeWait(timeout_, bytes);
  agent::RPCMsgOut reply;
  core::Status called;
  watchdog_.Arm(guard, wait);
  try {
    called = native_->PreRequest(std::move(in), reply);  // the record is the call's: no copy of it is made
  } catch (...) {
    called = core::Err(FaultError());
  }
  in.HeadersIn.Reset();  // what the call left of the record
  KeepSpareHeaders(std::move(headers));
  KeepSpareIdentity(in);
  // Whatever a call that overran produced is dropped unread.
  const bool inTime = watchdog_.Settle(guard);
  if (!inTime) ReportLate("PreRequest", wait, bytes, "the request went on uninspected");
  if (!inTime || !called) {
    const CallEnd end = inTime ? CallEnd::kFailed : CallEnd::kTimedOut;
    return core::Err(Outcome(end, inTime ? called.error() : core::Error(), "unable to make native PreRequest call: %s",
                             "timeout making native PreRequest call after %dms", wait)
                         .error());
  }
  if (!reply.RequestID.empty()) AddUpstreamHeader(r.header, "X-Vorsel-RequestID", reply.RequestID);
  char decision[16];
  auto [endp, ec] = std::to_chars(decision, decision + sizeof decision, reply.WAFResponse);
  // "X-Vorsel-AgentResponse" as the map keeps it, so that it is not put in canonical form again; a token and a
  // number, so not checked again either.
  r.header.AddParsedCanonical("X-Vorsel-Agentresponse",
                              std::string_view(decision, static_cast<size_t>(endp - decision)));
  for (const auto& p : reply.RequestHeaders) AddUpstreamHeader(r.header, p.Name, p.Value);
  PreResult res;
  res.update.RequestID = reply.RequestID;
  res.update.ResponseCode = -1;
  res.update.ResponseMillis = -1;
  res.update.ResponseSize = -1;
  res.reply = std::move(reply);
  return res;
}

void AgentNativeHandler::ReportLate(std::string_view call, core::Duration wait, int64_t bytes,
                                    std::string_view outcome) const {
  if (native_->Metrics && native_->Metrics->Agent) native_->Metrics->Agent->Inc(kNativeLateMetric);
  std::optional<int64_t> more = lateReports_.Due(Clock().MonotonicNow());
  if (!more) return;
  core::Logf(
      "Native %s call did not end within its wait of %dms for a record of %d bytes: %s (%d more since the last "
      "report)",
      call, wait.Milliseconds(), bytes, outcome, *more);
}

core::Status AgentNativeHandler::AgentUpdateRequest(const http::Request& r, const agent::RPCMsgIn2& update) const {
  // The post-request rules run over the tracked record: the request as it was
  // inspected, and now the response headers.
  const int64_t bytes = RequestBytes(r) + PairBytes(update.HeadersOut);
  const core::Duration wait = NativeWait(timeout_, bytes);
  int64_t status = 0;
  core::Error err;
  CallEnd end =
      Guarded<agent::RPCMsgIn2, int64_t>(pool_, Clock(), wait, native_, &RPCNative::UpdateRequest, update, status, err);
  if (end == CallEnd::kTimedOut) ReportLate("UpdateRequest", wait, bytes, "its report was dropped");
  return Outcome(end, err, "unable to make native UpdateRequest call: %s", "timeout in UpdateRequest call after %dms",
                 wait);
}

core::Status AgentNativeHandler::AgentPostRequest(const http::Request& r, int32_t decision, int32_t code, int64_t size,
                                                  int64_t millis, const http::Header& responseHeaders) const {
  agent::RPCMsgIn rec = Record(&r, code, size, millis);
  rec.WAFResponse = decision;
  rec.HeadersOut = FilterHeaders(responseHeaders);
  const int64_t bytes = RecordBytes(rec);
  const core::Duration wait = NativeWait(timeout_, bytes);
  int64_t status = 0;
  core::Error err;
  CallEnd end = Guarded<agent::RPCMsgIn, int64_t>(pool_, Clock(), wait, native_, &RPCNative::PostRequest,
                                                  std::move(rec), status, err);
  if (end == CallEnd::kTimedOut) ReportLate("PostRequest", wait, bytes, "its report was dropped");
  return Outcome(end, err, "unable to make native PostRequest call: %s", "timeout in PostRequest call after %dms",
                 wait);
}

void AgentNativeHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  const core::MonoTime start = Clock().MonotonicNow();
  if (initInspect_ && !initInspect_(r)) {
    handler_->ServeHTTP(w, r);
    return;
  }
  // doneInspect runs when this handling ends, whatever the path (a fault of
  // the forwarding handler included).
  struct Done {
    const DoneInspectFn& fn;
    const http::Request& r;
    ~Done() {
      if (!fn) return;
      try {
        fn(r);
      } catch (...) {
        try {
          core::Logf("ERROR: in-process inspection end hook failed: %s", core::CurrentFaultText());
        } catch (...) {
        }
      }
    }
  } done{doneInspect_, r};

  Takeover takeover(*handler_, pool_, w, r);
  auto pre = Decide(r, takeover);
  if (!pre) {
    if (!takeover.TakenOver()) handler_->ServeHTTP(w, r);
    return;
  }
  ResponseRecorder rec(w);
  const int32_t decision = pre->reply.WAFResponse;
  if (decision == 200) {
    handler_->ServeHTTP(rec, r);
  } else if (decision == 406) {
    http::Error(rec, core::Sprintf("%d %s", 406, http::StatusText(406)), 406);
  } else {
    core::Logf("ERROR: Received invalid response code from agent: %d", decision);
    handler_->ServeHTTP(rec, r);
  }
  const int64_t millis = (Clock().MonotonicNow() - start) / std::chrono::milliseconds(1);
  const int code = rec.Code();
  const int64_t size = rec.Size();

  if (!pre->update.RequestID.empty()) {
    agent::RPCMsgIn2& u = pre->update;
    u.ResponseCode = code;
    u.ResponseSize = size;
    u.ResponseMillis = millis;
    u.HeadersOut = FilterHeaders(w.Headers());
    (void)AgentUpdateRequest(r, u);
  } else if (code > 299 || size >= kAnomalySize || millis >= kAnomalyDurationMillis) {
    (void)AgentPostRequest(r, decision, code, size, millis, w.Headers());
  }
}

void AgentNativeHandler::StartInit() const {
  // No one waits for the announcement: its outcome, reply and any fault are
  // dropped without a word.
  auto st = std::make_shared<CallState<agent::RPCMsgIn, agent::RPCMsgOut>>();
  st->native = native_;
  st->method = &RPCNative::ModuleInit;
  st->in = NewRPCMsgIn(nullptr, false, -1, -1, -1);
  (void)pool_.Submit([st] { st->Run(); });
}

std::shared_ptr<AgentNativeHandler> NewAgentNativeHandler(std::shared_ptr<const RPCNative> native,
                                                          std::shared_ptr<http::Handler> h,
                                                          AgentNativeHandler::InitInspectFn initInspect,
                                                          AgentNativeHandler::DoneInspectFn doneInspect,
                                                          std::string server, std::string version,
                                                          AgentNativeHandler::Options options) {
  auto handler =
      std::make_shared<AgentNativeHandler>(std::move(native), std::move(h), std::move(initInspect),
                                           std::move(doneInspect), std::move(server), std::move(version), options);
  handler->StartInit();
  return handler;
}

}  // namespace vorsel::agentlib
