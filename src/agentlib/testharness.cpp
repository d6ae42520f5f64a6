/*
 * Runs scripted behaviour in the request phases and records what passed through them. Each phase
 * method of TestHarness lets ProcessRequest apply the control headers to the inspected record,
 * then inserts copies into the DebugTap, which hands them out as JSON through Fetch or its HTTP
 * handler. The tap's lists share one mutex, and methods ending in Locked expect the caller to hold
 * it. One harness serves the whole process: it is published through an atomic pointer and stays in
 * place once made.
 */
#include "agentlib/testharness.h"

#include <atomic>
#include <utility>

#include "agentlib/log_text.h"
#include "core/csv.h"
#include "core/log.h"
#include "core/parse.h"
#include "core/percent.h"
#include "core/snapshot.h"
#include "core/sprintf.h"
#include "core/strings.h"
#include "core/utf8.h"

namespace vorsel::agentlib {

using agent::RPCMsgIn;
using agent::RPCMsgIn2;
using agent::WAFMsgIn;

namespace {

// The answers of /fetch and /reset are text: they carry the HTTP server's
// type for text, which the handlers' writes do not choose for themselves.
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

std::string JsonOf(const WAFMsgIn& w) {
  core::JsonWriter jw;
  WriteJson(jw, w);
  auto text = jw.Finish();
  // The fallback is itself valid JSON, because Fetch later splices this text into its document
  // unparsed.
  return text ? std::move(*text) : std::string("null");
}

// The record with each field's name and value, as "{Name:value ...}".
std::string FieldsText(const RPCMsgIn& m) {
  std::string out = "{";
  auto field = [&](std::string_view name, std::string_view value) {
    // out starts with the brace, so a size above 1 means that a field is already there and a blank
    // must separate the next.
    if (out.size() > 1) out += ' ';
    out.append(name);
    out += ':';
    out.append(value);
  };
  auto pairs = [](const agent::Pairs& p) {
    std::string s = "[";
    for (size_t i = 0; i < p.size(); ++i) {
      if (i) s += ' ';
      s += '[' + p[i].Name + ' ' + p[i].Value + ']';
    }
    return s + ']';
  };
  field("RequestID", m.RequestID);
  field("AccessKeyID", m.AccessKeyID);
  field("ModuleVersion", m.ModuleVersion);
  field("ServerVersion", m.ServerVersion);
  field("ServerFlavor", m.ServerFlavor);
  field("ServerName", m.ServerName);
  field("Timestamp", std::to_string(m.Timestamp));
  field("NowMillis", std::to_string(m.NowMillis));
  field("RemoteAddr", m.RemoteAddr);
  field("Method", m.Method);
  field("Scheme", m.Scheme);
  field("URI", m.URI);
  field("Protocol", m.Protocol);
  field("TLSProtocol", m.TLSProtocol);
  field("TLSCipher", m.TLSCipher);
  field("WAFResponse", std::to_string(m.WAFResponse));
  field("ResponseCode", std::to_string(m.ResponseCode));
  field("ResponseMillis", std::to_string(m.ResponseMillis));
  field("ResponseSize", std::to_string(m.ResponseSize));
  field("HeadersIn", pairs(m.HeadersIn));
  field("HeadersOut", pairs(m.HeadersOut));
  field("PostBody", m.PostBody);
  return out + "}";
}

// The value of the form field name in a query or form-encoded text.
std::optional<std::string> FormValue(std::string_view text, std::string_view name) {
  // Returns the first match: in "a=1&msg=hi&msg=no", msg is "hi". A name without "=" counts as
  // present with an empty value, whereas an absent name gives nullopt; the /reset handler relies
  // on that difference. Names are decoded before they are compared, so an escaped spelling matches
  // too.
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view part = text.substr(0, amp);
    text = amp == text.npos ? std::string_view() : text.substr(amp + 1);
    size_t eq = part.find('=');
    std::string key = core::PercentDecoded(part.substr(0, eq), true);
    if (key != name) continue;
    return eq == part.npos ? std::string() : core::PercentDecoded(part.substr(eq + 1), true);
  }
  return std::nullopt;
}

// Two calls that fail at once exit once: the second waits behind the first,
// which does not come back (unless a test's fatal hook makes it throw).
[[noreturn]] void Unparsable(std::string_view name, std::string_view value) {
  // Callers dereference the failed parse result right after this call, so control must not come
  // back to them.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  core::Fatalf("Unable to parse %s:%s", EscapeControls(name), EscapeControls(value));
}

}  // namespace

// ---------------------------------------------------------------------------
// DebugTap

DebugTap::Shown DebugTap::ShowLocked(const std::shared_ptr<WAFMsgIn>& w, std::string json) {
  // Needs mu_ held. The first sight of a record creates its text and a reference that keeps it
  // alive; later sights overwrite the same string in place. Since the lists share that string, a
  // record inserted in "pre" and again in "post" shows the newer state in both entries.
  auto [it, added] = held_.try_emplace(w.get());
  if (added) {
    it->second.rec = w;
    it->second.shown = std::make_shared<std::string>(std::move(json));
  } else {
    *it->second.shown = std::move(json);
  }
  return it->second.shown;
}

void DebugTap::InsertModule(Phase phase, const RPCMsgIn& m, const std::shared_ptr<WAFMsgIn>& w) {
  auto rec = std::make_shared<const RPCMsgIn>(m);
  // The inspected record is turned into text before the lock is taken, on the thread that
  // currently owns it, so other threads do not wait for the formatting.
  std::string json = JsonOf(*w);
  std::lock_guard<std::mutex> lock(mu_);
  // Both lists grow under one lock, so entry i of the module list and entry i of the inspected
  // list belong to the same call.
  modules_[phase].push_back(std::move(rec));
  waf_[phase].push_back(ShowLocked(w, std::move(json)));
}

void DebugTap::InsertUpdateRequest(const RPCMsgIn2& m, const std::shared_ptr<WAFMsgIn>& w) {
  auto rec = std::make_shared<const RPCMsgIn2>(m);
  std::string json = JsonOf(*w);
  std::lock_guard<std::mutex> lock(mu_);
  updates_.push_back(std::move(rec));
  // The module side of this phase lives in updates_ because its record type differs, while the
  // inspected side uses waf_ like the other phases. A record already listed by an earlier phase
  // has that entry's text updated as well.
  waf_[kUpdate].push_back(ShowLocked(w, std::move(json)));
}

void DebugTap::Refresh(const WAFMsgIn& w) {
  std::string json = JsonOf(w);
  std::lock_guard<std::mutex> lock(mu_);
  // The address is just a lookup key here. A record that is not listed, such as one cleared by
  // Fetch or Reset since its insert, is ignored and not added.
  auto it = held_.find(&w);
  if (it != held_.end()) *it->second.shown = std::move(json);
}

void DebugTap::Dump(std::string_view label) {
  std::lock_guard<std::mutex> lock(mu_);
  core::Logf("Got %q: now  Pre, Update, Post: %d, %d, %d", label, modules_[kPre].size(), updates_.size(),
             modules_[kPost].size());
  // Whatever the label, the records printed are those of the pre-request list. They are the tap's
  // own const copies, so reading them under the lock does not race with the handlers.
  for (size_t i = 0; i < modules_[kPre].size(); ++i) {
    core::Logf("     PREREQUEST %d: %s", i, EscapeControls(FieldsText(*modules_[kPre][i])));
  }
}

void DebugTap::ClearLocked() {
  // The lists and held_ must be emptied together. Entries left without their held_ item would no
  // longer be refreshed, and items left in held_ would keep records alive that no list shows.
  for (auto& l : modules_) l.clear();
  for (auto& l : waf_) l.clear();
  updates_.clear();
  held_.clear();
}

core::Result<std::string> DebugTap::Fetch() {
  // Held from the first read to the clearing, so a record inserted meanwhile waits and appears in
  // the next fetch instead of being wiped unseen.
  std::lock_guard<std::mutex> lock(mu_);
  core::JsonWriter w("", "    ");
  w.BeginObject();
  auto modules = [&](std::string_view key, const auto& list) {
    w.Key(key);
    // An empty list is written as null, not as an empty array.
    if (list.empty()) {
      w.Null();
      return;
    }
    w.BeginArray();
    for (const auto& m : list) WriteJson(w, *m);
    w.EndArray();
  };
  auto shown = [&](std::string_view key, const std::vector<Shown>& list) {
    w.Key(key);
    if (list.empty()) {
      w.Null();
      return;
    }
    w.BeginArray();
    // These entries are already JSON text and go in as they are; the inspected records themselves
    // are not touched.
    for (const auto& s : list) w.Raw(*s);
    w.EndArray();
  };
  modules("ModuleInits", modules_[kInit]);
  modules("PreRequests", modules_[kPre]);
  modules("UpdateRequests", updates_);
  modules("PostRequests", modules_[kPost]);
  shown("ModuleInitsWAF", waf_[kInit]);
  shown("PreRequestsWAF", waf_[kPre]);
  shown("UpdateRequestsWAF", waf_[kUpdate]);
  shown("PostRequestsWAF", waf_[kPost]);
  w.EndObject();
  auto doc = w.Finish();
  // A failed document leaves the lists as they were, so the records are not lost with it.
  if (doc) ClearLocked();
  return doc;
}

void DebugTap::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  ClearLocked();
}

std::shared_ptr<http::Handler> DebugTap::Handler() {
  // The handler keeps a plain pointer to the tap, so the tap must outlive it. Handler() must not
  // lock mu_ itself, because Server() calls it with that mutex held.
  return http::MakeHandler([this](http::ResponseWriter& w, http::Request& r) {
    std::string_view target = r.target;
    std::string_view query;
    // The query is cut off before the path is decoded, so an escaped question mark in the path is
    // not taken for the separator.
    if (size_t q = target.find('?'); q != target.npos) {
      query = target.substr(q + 1);
      target = target.substr(0, q);
    }
    std::string path = core::PercentDecoded(target, false);
    if (path == "/fetch") {
      auto doc = Fetch();
      if (!doc) core::Fatalf("Unable to marshal debug tap: %s", doc.error().Message());
      w.Headers().Set("Content-Type", kTextPlain);
      w.WriteHeader(200);
      (void)w.Write(*doc);
      return;
    }
    if (path == "/reset") {
      // Clearing comes first, so it takes effect even when the message is missing or the body
      // cannot be read.
      Reset();
      std::optional<std::string> msg = FormValue(query, "msg");
      std::string type = r.header.Get("Content-Type");
      // The media type is 33 characters long, so comparing just that many accepts a header with
      // parameters such as "; charset=utf-8". The body is consulted only when the query has no
      // msg; an empty msg in the query counts as given.
      if (!msg && core::EqualFoldASCII(std::string_view(type).substr(0, 33), "application/x-www-form-urlencoded")) {
        // Reading is limited to 10 << 20 = 10485760 bytes. On an error msg stays unset and the log
        // line below shows an empty text.
        auto body = http::ReadAll(*r.body, 10 << 20);
        if (body) msg = FormValue(*body, "msg");
      }
      core::Logf("TEST: %s", EscapeControls(msg.value_or("")));
      w.Headers().Set("Content-Type", kTextPlain);
      (void)w.Write("OK");
      return;
    }
    http::Error(w, "404 page not found", 404);
  });
}

std::shared_ptr<http::Server> DebugTap::Server(std::string_view address) {
  std::lock_guard<std::mutex> lock(mu_);
  // The server is created here but not started. As it is kept, an address passed to a later call
  // has no effect.
  if (!server_) {
    http::ServerOptions opts;
    opts.address = std::string(address);
    opts.handler = Handler();
    server_ = std::make_shared<http::Server>(std::move(opts));
  }
  return server_;
}

// ---------------------------------------------------------------------------
// TestHarness

TestHarness::TestHarness(RPCNative bundle, std::shared_ptr<DebugTap> tap)
    : bundle_(std::move(bundle)), tap_(std::move(tap)) {}

// Headers act in order and their effects stay: a request id or signal set before a header that
// ends the phase remains on the record. Both request-senderror and request-panic skip the
// remaining headers and the final assignment, so WAFResponse keeps its earlier value. Unless that
// happens the result is Ok, and the response code travels in the record, not in the status.
core::Status TestHarness::ProcessRequest(std::string_view phaseWord, WAFMsgIn& w, const RPCMsgIn& m) {
  std::string phase = core::ToLower(phaseWord);
  const std::string prefix = "x-vq-" + phase;
  const bool update = phase == "update";
  int32_t code = 200;
  for (const auto& h : m.HeadersIn) {
    std::string name = core::ToLower(h.Name);
    std::string_view action;
    // The action follows the phase with no hyphen between: in phase "pre", "X-VQ-PreRequest-Delay"
    // lower-cases to "x-vq-prerequest-delay", and cutting the 8 characters of "x-vq-pre" leaves
    // "request-delay". A header without the prefix, including one meant for another phase, keeps
    // an empty action and falls to the passthrough branch.
    if (std::string_view(name).starts_with(prefix)) action = std::string_view(name).substr(prefix.size());
    auto interpreting = [&] {
      core::Logf("testharness * interpreting - %s: %s", EscapeControls(h.Name), EscapeControls(h.Value));
    };
    if (action == "request-senderror") {
      interpreting();
      auto v = core::ParseBool(h.Value);
      if (!v) Unparsable(h.Name, h.Value);
      if (*v) {
        core::Log("testharness * returning error in prerequest");
        return core::Err("prerequest error");
      }
    } else if (action == "request-delay") {
      interpreting();
      auto v = core::ParseInt(h.Value, 32);
      if (!v) Unparsable(h.Name, h.Value);
      if (*v >= 1) {
        core::Logf("testharness * adding %d ms prerequest delay", *v);
        // 250 becomes 250000000 ns. The 32-bit limit on the parsed value keeps the product far
        // inside 64 bits. The wait goes through the bundle's clock, and headers after this one are
        // handled once it ends.
        bundle_.Clock().SleepFor(core::Duration(*v * core::kMillisecond.Nanoseconds()));
      }
    } else if (action == "request-panic") {
      interpreting();
      throw HarnessFault("user triggered panic!");
    } else if (!update && action == "request-requestid") {
      interpreting();
      w.RequestIDStr = h.Value;
    } else if (!update && action == "request-respond") {
      interpreting();
      auto v = core::ParseInt(h.Value, 32);
      if (!v) Unparsable(h.Name, h.Value);
      // Only remembered here and stored after the loop, so with several such headers the last one
      // wins.
      code = static_cast<int32_t>(*v);
    } else if (!update && action.starts_with("request-add-signal")) {
      interpreting();
      auto fields = ParseCSVString(h.Value);
      if (!fields || fields->size() != 4) Unparsable(h.Name, h.Value);
      w.AddSignal((*fields)[0], (*fields)[1], (*fields)[2], (*fields)[3]);
    } else {
      core::Logf("testharness * passthrough - %s: %s", EscapeControls(h.Name), EscapeControls(h.Value));
    }
  }
  // The code is written even without a control header, so a later phase on the same record
  // replaces the value an earlier one left: the update phase puts 200 there.
  w.WAFResponse = code;
  return core::Ok();
}

core::Status TestHarness::ModuleInit(const std::shared_ptr<WAFMsgIn>& w, const RPCMsgIn& m) {
  core::Status st = ProcessRequest("init", *w, m);
  // Inserted after processing, so the tap's text includes what the headers changed, and inserted
  // even when the status is an error. A HarnessFault passes straight through, and that phase is
  // then not recorded. PreRequest and PostRequest follow the same order.
  tap_->InsertModuleInit(m, w);
  return st;
}

core::Status TestHarness::PreRequest(const std::shared_ptr<WAFMsgIn>& w, const RPCMsgIn& m) {
  core::Status st = ProcessRequest("pre", *w, m);
  tap_->InsertPreRequest(m, w);
  return st;
}

core::Status TestHarness::UpdateRequest(const std::shared_ptr<WAFMsgIn>& w, const RPCMsgIn2& m) {
  // The update carries no request headers, so no control header reaches this phase.
  RPCMsgIn rec;
  rec.ResponseCode = m.ResponseCode;
  rec.ResponseMillis = m.ResponseMillis;
  rec.ResponseSize = m.ResponseSize;
  rec.HeadersOut = m.HeadersOut;
  core::Status st = ProcessRequest("update", *w, rec);
  tap_->InsertUpdateRequest(m, w);
  return st;
}

core::Status TestHarness::PostRequest(const std::shared_ptr<WAFMsgIn>& w, const RPCMsgIn& m) {
  core::Status st = ProcessRequest("post", *w, m);
  tap_->InsertPostRequest(m, w);
  return st;
}

namespace {

std::mutex& HarnessMu() {
  // A function-local static is built on first use, and the language makes that safe with several
  // threads, so no initialization order across source files matters.
  static std::mutex mu;
  return mu;
}
// Set once, never replaced; read without the lock once set.
std::atomic<TestHarness*> gHarnessPtr{nullptr};
std::shared_ptr<TestHarness>& HarnessRef() {
  static std::shared_ptr<TestHarness> h;  // guarded by HarnessMu() until set
  return h;
}

std::shared_ptr<TestHarness> Current() {
  // The acquire load pairs with the release store in EnsureTestHarness: a thread that sees the
  // pointer also sees the finished shared_ptr. Copying that shared_ptr from several threads is
  // fine as long as none writes it.
  if (gHarnessPtr.load(std::memory_order_acquire) == nullptr) return nullptr;
  return HarnessRef();  // never written again once the pointer is set
}

}  // namespace

std::shared_ptr<TestHarness> EnsureTestHarness(const RPCNative& bundle) {
  if (auto h = Current()) return h;
  std::lock_guard<std::mutex> lock(HarnessMu());
  // Checked again under the lock, since another thread may have made the harness after the first
  // look. The mutex already orders this read, so relaxed is enough.
  if (gHarnessPtr.load(std::memory_order_relaxed) == nullptr) {
    HarnessRef() = std::make_shared<TestHarness>(bundle, std::make_shared<DebugTap>());
    // Must follow the assignment above: the pointer is the signal that HarnessRef() may be read
    // without the lock. The bundle of the first caller is the one kept; those of later callers are
    // ignored.
    gHarnessPtr.store(HarnessRef().get(), std::memory_order_release);
  }
  return HarnessRef();
}

std::shared_ptr<TestHarness> RPCTestHarness(const RPCNative& bundle) {
  // Looked up before the configuration, so once a harness exists it is returned even if the flag
  // has been switched off since. GetConfig may be unset or return null, and both count as the flag
  // being off.
  if (auto h = Current()) return h;
  auto cfg = bundle.GetConfig ? bundle.GetConfig() : nullptr;
  if (cfg && cfg->DebugRPCTestHarness) return EnsureTestHarness(bundle);
  return nullptr;
}

// ---------------------------------------------------------------------------

core::Result<std::vector<std::string>> ParseCSVString(std::string_view text) {
  core::CsvReader r(text);
  // The number of fields is left open here; ProcessRequest itself insists on four.
  r.SetFieldsPerRecord(-1);
  auto rec = r.Read();
  if (!rec) return std::unexpected(rec.error());
  // Two levels are checked: the outer result fails on malformed text, while an empty inner value
  // means that there was no record to read. Anything after the first record is not read.
  if (!*rec) return core::Err("EOF");
  return std::move(**rec);
}

}  // namespace vorsel::agentlib
