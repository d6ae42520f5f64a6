#include "agent/goshvm.h"

#include <chrono>
#include <exception>
#include <forward_list>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <typeinfo>
#include <utility>
#include <vector>

#include "agent/agent_enabled.h"
#include "agent/intervalset.h"
#include "agent/whitelistparam.h"
#include "core/log.h"
#include "core/sprintf.h"
#include "gosh/association.h"
#include "gosh/gosh.h"
#include "injection/cmdexe.h"
#include "injection/codeinjection_php.h"
#include "injection/sqli.h"
#include "injection/xss.h"
#include "ipv4/int.h"
#include "tmpl/budget.h"

namespace vorsel::agent {

using tmpl::Callable;
using tmpl::ResultShape;
using tmpl::Type;
using tmpl::Value;

// ---------------------------------------------------------------------------------------------------------------
// Detector bindings.

namespace {

// Made in line in the frame of injectscan's direct entry.
[[gnu::always_inline]] inline std::string_view InjectScanKindHere(std::string_view s) {
  if (injection::IsXSS(s)) return "XSS";
  injection::SqliResult r = injection::IsSQLI(s);
  if (!r.match) return "";
  return injection::IsLowqFingerprint(r.fingerprint) ? "SQLILOWQ" : "SQLI";
}
// The same for the other callers, off the run's path.
[[gnu::noinline]] std::string_view InjectScanKind(std::string_view s) { return InjectScanKindHere(s); }

}  // namespace

std::string InjectScan(std::string_view s) { return std::string(InjectScanKind(s)); }

Detection IsInjectScanV3(std::string_view s) {
  std::string t = InjectScan(s);
  if (t.empty()) return {};
  return Detection{.Match = true, .Type = std::move(t), .Reason = ""};
}

std::string IsCmdExeV0(std::string_view s) { return injection::IsCmdExe(s).evidence; }

Detection IsCmdExeV3(std::string_view s) {
  injection::CmdExeResult r = injection::IsCmdExe(s);
  if (!r.match) return {};
  return Detection{.Match = true, .Type = "CMDEXE", .Reason = std::move(r.evidence)};
}

std::string IsCodeInjectionPhpV0(std::string_view s, int64_t prefix) {
  return std::string(injection::IsCodeInjectionPhp(s, prefix).function);
}

Detection IsCodeInjectionPhpV3(std::string_view s, int64_t prefix) {
  injection::PhpResult r = injection::IsCodeInjectionPhp(s, prefix);
  if (!r.match) return {};
  return Detection{.Match = true, .Type = "CODEINJECTION", .Reason = std::string(r.function)};
}

void SetRequestPath(WAFMsgIn& r, std::string_view val) {
  if (val.empty()) return;
  r.Path.assign(val);
  r.URI.assign(val);
  if (!r.Query.empty()) {
    r.URI += '?';
    r.URI += r.Query;
  }
}

void SetRequestClientIP(WAFMsgIn& r, std::string_view ip) {
  if (ip.empty()) return;
  r.ClientIP.assign(ip);
  r.ClientIPSource = "rule";
  auto n = ipv4::FromDots(ip);
  r.ClientIPInt = n ? *n : 0;
}

namespace {

// ---------------------------------------------------------------------------------------------------------------
// The view of one request run. It owns the texts and lists converted for the run, so a rule that reads
// .QueryArgs five times converts the pairs once.

// A pair list as a run sees it: one store lent to the run that holds the 2n texts of the n pairs, which borrow the
// record's (its lists do not change during a run), and after them the pairs, windows on the store itself. Nothing is
// counted or copied; the store is refilled for the next run on the same thread unless something still holds it.
class LentPairs {
 public:
  LentPairs() = default;
  LentPairs(const LentPairs&) = delete;
  LentPairs& operator=(const LentPairs&) = delete;
  ~LentPairs() {
    if (store_ != nullptr) store_->Unref();
  }
  // The list of this run, made on first use.
  Value Get(const Pairs& p) {
    if (!made_) Make(p);
    return value_;
  }
  // This run's list once Get made it, else no value (what Get gives from then on).
  const Value& Made() const { return value_; }
  // Forgets this run's list.
  void Reset() {
    made_ = false;
    value_ = Value();
  }

 private:
  void Make(const Pairs& p);
  tmpl::ListStore* store_ = nullptr;
  Value value_;  // borrowed
  bool made_ = false;
};

const Type* PairListType() {
  static const Type* t = Type::ListOf(Type::StringPair());
  return t;
}

// The element at slot replaced by the value made by make, built where it lies (no value moved or destroyed after).
template <typename Make>
[[gnu::always_inline]] inline void Remake(Value* slot, Make&& make) {
  std::destroy_at(slot);
  ::new (static_cast<void*>(slot)) Value(make());
}

// The 2n texts of the n pairs at out, each borrowing the record's bytes.
[[gnu::flatten]] void BorrowTexts(const Pairs& p, Value* out) {
  for (const Pair& e : p) {
    gosh::BorrowTextAt(out++, e.Name);
    gosh::BorrowTextAt(out++, e.Value);
  }
}

void LentPairs::Make(const Pairs& p) {
  made_ = true;
  if (p.Absent()) {
    value_ = Value::NilList(PairListType());
    return;
  }
  gosh::ReuseLentStore(store_);
  std::vector<Value>& elems = store_->elems;
  const uint32_t n = static_cast<uint32_t>(p.size());
  // Made in place over the last run's elements: the 2n texts (name, value, name, ...), then the n pairs' windows
  // on them.
  elems.resize(size_t{n} * 3);
  BorrowTexts(p, elems.data());
  Value* out = elems.data() + size_t{n} * 2;
  const Type* pair = Type::StringPair();
  for (uint32_t i = 0; i < n; ++i, ++out) {
    // A pair window the last run left in this slot, on this store and at this offset, is the one made here (a lent
    // store only holds what was made here, reordered): only the windows a rule moved are made again.
    if (out->Store() == store_ && out->Offset() == 2 * i && out->type() == pair) continue;
    Remake(out, [&] { return Value::LentWindow(pair, store_, 2 * i, 2); });
  }
  value_ = Value::LentWindow(PairListType(), store_, 2 * n, n);
}

class ViewObject;
// The record of the view's run as the view embeds it (a record value of *agent.WAFMsgIn).
Value MsgInOf(ViewObject& v);

class ViewObject final : public tmpl::Object {
 public:
  // Points the view at the record of a new run. Nothing holds the view (it is new, or the last run left it alone),
  // so no answer of the last run is held either: their slots serve this run's.
  void Start(WAFMsgIn& r, const Value& m) {
    req = &r;
    metrics = m.Borrow();
    fields[kMsgIn] = MsgInOf(*this);
    ReuseAnswers();
  }
  // AddSignal's answer: a record of the signal at index of the run's list, in a slot of the view's that stays where
  // it is while the view lives (a value of it holds the view). The slot takes the signal's texts when a rule first
  // reads one (SignalOf), before the run changes the list other than by adding to it (SettleAnswers), or when the run
  // ends while something still holds the view: until then the signal keeps its place and texts in the list.
  [[gnu::always_inline]] void Answer(size_t index, Value& out) {
    if (answersUsed_ == answers_.size()) answers_.push_back(std::make_unique<AnswerSlot>());
    AnswerSlot& a = *answers_[answersUsed_++];
    a.index = index;
    a.waiting = true;
    ++waiting_;
    out = Value::Record(signalType_, &a.signal, this);
  }
  // The run's signals as rules read them ($.Signals): a list of answers, one a signal, in order.
  Value SignalList() {
    const Type* lt = Type::ListOf(SignalDataType());
    if (req->Signals.Absent()) return Value::NilList(lt);
    std::vector<Value> elems(req->Signals->size());
    for (size_t i = 0; i < elems.size(); ++i) Answer(i, elems[i]);
    return Value::List(lt, std::move(elems));
  }
  // The fields of the record a run reads kept (RecordTypeBuilder::Kept), as bits of a fill: Fill makes them when the
  // run starts, so that even their first read finds them kept. Each is what its getter gives the view's run (the
  // lists and maps as made on first use, the texts as RecordText keeps them): made sooner, the same value, since
  // nothing a run does changes them before the getter would (a rule that changes a text field drops it, Keep).
  enum FillField : uint32_t {
    kFillQueryArgs = 1u << 0,
    kFillPostArgs = 1u << 1,
    kFillHeadersIn = 1u << 2,
    kFillHeadersOut = 1u << 3,
    kFillRequestHeaders = 1u << 4,
    kFillResponseHeaders = 1u << 5,
    kFillPath = 1u << 6,
    kFillUserAgent = 1u << 7,
    kFillClientIP = 1u << 8,
    kFillTimestamp = 1u << 9,
  };
  // Makes the fields of fill (Start first). Where a making fails (memory), none is left made: each is then made on
  // its first read, as without a fill.
  [[gnu::noinline]] void Fill(uint32_t fill) {
    try {
      FillFields(fill);
    } catch (...) {
      ForgetMade(kMsgIn);
    }
  }
  // Gives each answer still waiting its signal's texts.
  void SettleAnswers() {
    if (waiting_ != 0) SettleWaiting();
  }
  // Drops what the run made (the pair stores are kept for the next run); what the rules changed in the header maps
  // goes back into the record, for its later runs.
  void Finish() {
    if (req != nullptr) {
      requestHeaders.WriteBack(req->RequestHeaders);
      responseHeaders.WriteBack(req->ResponseHeaders);
    }
    req = nullptr;
    metrics = Value();
    ForgetMade(kKeptFields);
    kept.clear();
    whitelistKnown = false;
  }
  // The whitelist of the run's configuration, looked up on the run's first signal (the map is frozen).
  const WhiteListParam* Whitelist() {
    if (!whitelistKnown) {
      whitelist = WhiteListOf(req->Config);
      whitelistKnown = true;
    }
    return whitelist;
  }
  // Before a rule changes a text field of the record: a text long enough to be lent (see RecordText) keeps its
  // bytes until the run ends, and the field gets a copy of them to change.
  void Keep(std::string& field) {
    DropFields(kKeptTexts);
    if (field.size() <= kInlineText) return;
    kept.emplace_front();
    kept.front().swap(field);
    field = kept.front();
  }
  WAFMsgIn* req = nullptr;
  Value metrics;
  LentPairs queryArgs, postArgs, headersIn, headersOut;
  gosh::LentHeaderMap requestHeaders, responseHeaders;
  // The record's fields rules read most, as the getters give them to a run (RecordTypeBuilder::Kept), once read in
  // the run; its texts (the first kKeptTexts) emptied before a rule changes a text field (Keep). The record's time
  // does not change during a run.
  // (And the record itself as the view embeds it, set when the run starts.)
  enum KeptField { kPath, kUserAgent, kClientIP, kTimestamp, kMsgIn, kKeptFields };
  static constexpr int kKeptTexts = kTimestamp;
  Value fields[kKeptFields];
  // Empties the first n.
  [[gnu::flatten]] void DropFields(int n) {
    for (int i = 0; i < n; ++i) fields[i] = Value();
  }
  std::forward_list<std::string> kept;  // texts of the record lent to the run before a rule changed them
  const WhiteListParam* whitelist = nullptr;
  bool whitelistKnown = false;
  // Texts up to this size are copied into the value (Value::BorrowString).
  static constexpr size_t kInlineText = 16;

 private:
  // The slots kept from run to run, and the text capacity a kept slot may hold on to.
  static constexpr size_t kKeptAnswers = 16;
  static constexpr size_t kKeptAnswerText = 1024;
  const Type* const signalType_ = SignalDataType();  // of each answer
  struct AnswerSlot {
    SignalData signal;
    size_t index = 0;      // the signal's place in the run's list
    bool waiting = false;  // signal does not hold its texts yet
  };
  void FillFields(uint32_t fill) {
    const WAFMsgIn& r = *req;
    if (fill & kFillQueryArgs) (void)queryArgs.Get(r.QueryArgs);
    if (fill & kFillPostArgs) (void)postArgs.Get(r.PostArgs);
    if (fill & kFillHeadersIn) (void)headersIn.Get(r.HeadersIn);
    if (fill & kFillHeadersOut) (void)headersOut.Get(r.HeadersOut);
    if (fill & kFillRequestHeaders) (void)requestHeaders.Get(r.RequestHeaders);
    if (fill & kFillResponseHeaders) (void)responseHeaders.Get(r.ResponseHeaders);
    if (fill & kFillPath) fields[kPath] = Value::BorrowString(Type::String(), r.Path);
    if (fill & kFillUserAgent) fields[kUserAgent] = Value::BorrowString(Type::String(), r.UserAgent);
    if (fill & kFillClientIP) fields[kClientIP] = Value::BorrowString(Type::String(), r.ClientIP);
    if (fill & kFillTimestamp) fields[kTimestamp] = Value::Int64(r.Timestamp);
  }
  // Forgets the lists and maps made for the run, and the first n fields.
  void ForgetMade(int n) {
    for (LentPairs* p : {&queryArgs, &postArgs, &headersIn, &headersOut}) p->Reset();
    requestHeaders.Reset();
    responseHeaders.Reset();
    DropFields(n);
  }
  void ReuseAnswers() {
    if (answers_.size() > kKeptAnswers) answers_.resize(kKeptAnswers);
    for (size_t i = 0; i < answersUsed_ && i < answers_.size(); ++i) {
      SignalData& a = answers_[i]->signal;
      if (a.Type.capacity() + a.Location.capacity() + a.Value.capacity() + a.Detector.capacity() > kKeptAnswerText) {
        a = SignalData{};
      }
      answers_[i]->waiting = false;
    }
    answersUsed_ = 0;
    waiting_ = 0;
  }
  [[gnu::noinline]] void SettleWaiting() {
    const std::vector<SignalData>& list = *req->Signals;
    for (size_t i = 0; i < answersUsed_; ++i) {
      AnswerSlot& a = *answers_[i];
      if (!a.waiting) continue;
      const SignalData& s = list[a.index];
      a.signal.Type.assign(s.Type);
      a.signal.Location.assign(s.Location);
      a.signal.Value.assign(s.Value);
      a.signal.Detector.assign(s.Detector);
      a.signal.Redaction = s.Redaction;
      a.waiting = false;
    }
    waiting_ = 0;
  }
  std::vector<std::unique_ptr<AnswerSlot>> answers_;  // AddSignal's answers: answersUsed_ of them this run
  size_t answersUsed_ = 0;
  size_t waiting_ = 0;  // answers whose slots do not hold their texts yet
};

WAFMsgIn* Req(const Value& self) { return const_cast<WAFMsgIn*>(self.As<WAFMsgIn>()); }
ViewObject* ViewOf(const Value& self) {
  return self.type() == WAFTmplInType() ? const_cast<ViewObject*>(self.As<ViewObject>()) : nullptr;
}
// The view a record value of the request came from (its owner), or null.
[[gnu::always_inline]] inline ViewObject* OwnerView(const Value& self) {
  tmpl::Object* o = self.Owner();
  // The view's class is this file's alone (an unnamed namespace), so it has one type_info object: its address is
  // the test, without the name comparison the general equality falls back to.
  return o != nullptr && &typeid(*o) == &typeid(ViewObject) ? static_cast<ViewObject*>(o) : nullptr;
}

// A text field of the record: lent to the run of a view (the record outlives the run, and a rule that changes the
// field keeps the lent bytes first, ViewObject::Keep), else a copy.
// A field the view keeps (kKept: a ViewObject::KeptField) is kept there once read.
template <std::string WAFMsgIn::*Field, int kKept = -1>
Value RecordText(const Value& self) {
  const std::string& s = Req(self)->*Field;
  ViewObject* v = OwnerView(self);
  if (v == nullptr) return Value::String(s);
  if constexpr (kKept >= 0) {
    v->fields[kKept] = Value::BorrowString(Type::String(), s);
    return v->fields[kKept];
  }
  return Value::BorrowString(Type::String(), s);
}

// The value of a field the view keeps, read from the record of self: kept there when self is the view's.
template <int kKept>
Value KeptValue(const Value& self, Value value) {
  if (ViewObject* v = OwnerView(self); v != nullptr) v->fields[kKept] = value;
  return value;
}

// The pairs as [][2]string with texts of their own, for a record outside a run's view.
Value PairsValue(const Pairs& p) {
  if (p.Absent()) return Value::NilList(PairListType());
  std::vector<Value> elems;
  elems.reserve(p.size());
  for (const Pair& e : p) {
    elems.push_back(Value::Array(Type::StringPair(), {Value::String(e.Name), Value::String(e.Value)}));
  }
  return Value::List(PairListType(), std::move(elems));
}

// A pair list of the record: lent by the view for its run, else a list of its own.
template <LentPairs ViewObject::*Slot, Pairs WAFMsgIn::*Field>
Value PairsField(const Value& self) {
  ViewObject* v = OwnerView(self);
  if (v == nullptr) return PairsValue(Req(self)->*Field);
  return (v->*Slot).Get(v->req->*Field);
}

// A header map of the record: lent by the view for its run, else a map of its own.
template <gosh::LentHeaderMap ViewObject::*Slot, gosh::HeaderMap WAFMsgIn::*Field>
Value HeadersField(const Value& self) {
  ViewObject* v = OwnerView(self);
  if (v == nullptr) return gosh::HeaderMapValue(Req(self)->*Field);
  return (v->*Slot).Get(v->req->*Field);
}

Value Text(std::string_view s) { return Value::String(s); }

Value SignalValue(SignalData s) { return Value::MakeRecord(SignalDataType(), std::move(s)); }

// A signal as a rule value, its texts copied straight from the list into a record of its own.
class SignalHolder final : public tmpl::Object {
 public:
  explicit SignalHolder(const SignalData& s) : value(s) {}
  SignalData value;
};
void SignalCopy(const SignalData& s, Value& out) {
  auto* h = new SignalHolder(s);
  out = Value::Record(SignalDataType(), &h->value, h);
  h->Unref();  // the value holds the only reference now
}

Value SignalsValue(const WAFMsgIn& r) {
  const Type* lt = Type::ListOf(SignalDataType());
  if (r.Signals.Absent()) return Value::NilList(lt);
  std::vector<Value> elems;
  elems.reserve(r.Signals->size());
  for (const SignalData& s : *r.Signals) elems.push_back(SignalValue(s));
  return Value::List(lt, std::move(elems));
}

const Type* SummationAttrsType() {
  static const Type* t = Type::MapOf(Type::Named("agent.SummationAttr", tmpl::Kind::kString),
                                     Type::Named("agent.SummationAttrVal", tmpl::Kind::kString));
  return t;
}

std::vector<std::string_view> Texts(std::span<const Value> args) {
  std::vector<std::string_view> out;
  out.reserve(args.size());
  for (const Value& a : args) out.push_back(a.AsString());
  return out;
}

// The native and the direct entry of an operation written once over its operands: Op(a) with a(i) the i-th (the
// receiver first), from the native's values or the direct entry's addresses.
template <auto Op>
core::Result<Value> NativeOf(const Callable&, std::span<const Value> a) {
  return Op([a](size_t i) -> const Value& { return a[i]; });
}
template <auto Op>
core::Status DirectOf(const Callable&, std::span<const Value* const> a, Value& out) {
  out = Op([a](size_t i) -> const Value& { return *a[i]; });
  return core::Ok();
}

// --- operations of the request record (args[0] is the record) ---

constexpr auto kAddAttack = [](auto a) { return Value::Bool(Req(a(0))->AddAttack(a(1).AsString())); };
// AddSignal's answer: the signal added, or an empty one where it was whitelisted (a view of each of the five
// operands: the native's own or the direct entry's).
template <class Operand>
void AddSignalTo(Operand a, Value& out) {
  WAFMsgIn* r = Req(a(0));
  ViewObject* v = OwnerView(a(0));
  const std::string_view type = a(1).AsString(), location = a(2).AsString(), value = a(3).AsString(),
                         detector = a(4).AsString();
  const SignalData* s = v != nullptr ? r->RecordSignal(type, location, value, detector, v->Whitelist())
                                     : r->RecordSignal(type, location, value, detector);
  if (s != nullptr) {
    if (v != nullptr) {
      // The signal was added last.
      v->Answer(r->Signals->size() - 1, out);
    } else {
      SignalCopy(*s, out);
    }
  } else {
    out = SignalValue(SignalData{});
  }
}
core::Result<Value> AddSignalFn(const Callable&, std::span<const Value> a) {
  Value out;
  AddSignalTo([a](size_t i) -> const Value& { return a[i]; }, out);
  return out;
}
core::Status AddSignalDirect(const Callable&, std::span<const Value* const> a, Value& out) {
  AddSignalTo([a](size_t i) -> const Value& { return *a[i]; }, out);
  return core::Ok();
}
core::Result<Value> AddTagFn(const Callable&, std::span<const Value> a) {
  std::vector<std::string_view> t = Texts(a.subspan(1));
  auto r = Req(a[0])->AddTag(t);
  if (!r) return std::unexpected(r.error());
  return SignalValue(std::move(*r));
}
// Before a rule changes the record's signals other than by adding to them: AddSignal's answers take their texts.
void SettleAnswers(const Value& self) {
  if (ViewObject* v = OwnerView(self); v != nullptr) v->SettleAnswers();
}
core::Result<Value> ClearSignalsFn(const Callable&, std::span<const Value> a) {
  SettleAnswers(a[0]);
  if (auto st = Req(a[0])->ClearSignals(); !st) return std::unexpected(st.error());
  return Value();
}
core::Result<Value> GetNeedsFn(const Callable&, std::span<const Value> a) {
  return Value::Bool(Req(a[0])->GetNeedsPostRequestCallback());
}
core::Result<Value> GetRequestFn(const Callable&, std::span<const Value> a) {
  return Value::Bool(Req(a[0])->GetRequest());
}
core::Result<Value> HasATagFn(const Callable&, std::span<const Value> a) { return Value::Bool(Req(a[0])->HasATag()); }
core::Result<Value> HasTagFn(const Callable&, std::span<const Value> a) {
  return Value::Bool(Req(a[0])->HasTag(a[1].AsString()));
}
core::Result<Value> NeedRequestFn(const Callable&, std::span<const Value> a) {
  return Value::Bool(Req(a[0])->NeedRequest());
}
core::Result<Value> RemoveSignalFn(const Callable&, std::span<const Value> a) {
  SettleAnswers(a[0]);
  std::optional<SignalData> s = Req(a[0])->RemoveSignal(a[1].AsInt());
  if (!s) return Value();
  return SignalValue(std::move(*s));
}
core::Result<Value> RemoveTagFn(const Callable&, std::span<const Value> a) {
  SettleAnswers(a[0]);
  std::vector<std::string_view> t = Texts(a.subspan(1));
  if (auto st = Req(a[0])->RemoveTag(t); !st) return std::unexpected(st.error());
  return Value();
}
constexpr auto kSetAttr = [](auto a) { return Value::Bool(Req(a(0))->SetAttr(a(1).AsString(), a(2).AsString())); };
core::Result<Value> SetClientRequestIDFn(const Callable&, std::span<const Value> a) {
  if (ViewObject* v = OwnerView(a[0]); v != nullptr) v->Keep(v->req->ClientRequestID);
  Req(a[0])->SetClientRequestID(a[1].AsString());
  return Value();
}
core::Result<Value> SetNeedsFn(const Callable&, std::span<const Value> a) {
  return Value::Bool(Req(a[0])->SetNeedsPostRequestCallback());
}
constexpr auto kSetResponse = [](auto a) { return Value::Int(Req(a(0))->SetResponse(a(1).AsInt())); };
core::Result<Value> TagListFn(const Callable&, std::span<const Value> a) {
  std::vector<std::string> t = Req(a[0])->TagList();
  return Value::StringList(std::span<const std::string>(t));
}
core::Result<Value> TagsCSVFn(const Callable&, std::span<const Value> a) { return Text(Req(a[0])->TagsCSV()); }

const Type* S() { return Type::String(); }

// The signal of a SignalData record (an answer of AddSignal given its texts first).
const SignalData& SignalOf(const Value& s) {
  if (ViewObject* v = OwnerView(s); v != nullptr) v->SettleAnswers();
  return *s.As<SignalData>();
}

}  // namespace

const Type* SignalDataType() {
  static const Type* t =
      tmpl::RecordTypeBuilder("agent.SignalData")
          .Field("Type", S(), [](const Value& s) { return Text(SignalOf(s).Type); })
          .Field("Location", S(), [](const Value& s) { return Text(SignalOf(s).Location); })
          .Field("Value", S(), [](const Value& s) { return Text(SignalOf(s).Value); })
          .Field("Detector", S(), [](const Value& s) { return Text(SignalOf(s).Detector); })
          .Field("Redaction", Type::Int64(), [](const Value& s) { return Value::Int64(SignalOf(s).Redaction); })
          .Build();
  return t;
}

const Type* SummationType() {
  static const Type* t = tmpl::RecordTypeBuilder("agent.Summation")
                             .Field("Attrs", SummationAttrsType(),
                                    [](const Value& s) {
                                      const Summation* sum = s.As<Summation>();
                                      if (sum->Attrs.Absent()) return Value::NilMap(SummationAttrsType());
                                      Value m = Value::NewMap(SummationAttrsType());
                                      for (const auto& [k, v] : *sum->Attrs) {
                                        (void)m.Map()->Set(k, Value::OfString(SummationAttrsType()->Elem(), v));
                                      }
                                      return m;
                                    })
                             .Field("Attacks", Type::StringList(),
                                    [](const Value& s) {
                                      const Summation* sum = s.As<Summation>();
                                      if (sum->Attacks.Absent()) return Value::NilList(Type::StringList());
                                      return Value::StringList(std::span<const std::string>(*sum->Attacks));
                                    })
                             .Build();
  return t;
}

const Type* DetectionType() {
  static const Type* t =
      tmpl::RecordTypeBuilder("agent.Detection")
          .Field("Match", Type::Bool(), [](const Value& s) { return Value::Bool(s.As<Detection>()->Match); })
          .Field("Type", S(), [](const Value& s) { return Text(s.As<Detection>()->Type); })
          .Field("Reason", S(), [](const Value& s) { return Text(s.As<Detection>()->Reason); })
          .Build();
  return t;
}

Value DetectionValue(Detection d) { return Value::MakeRecord(DetectionType(), std::move(d)); }

const Type* WAFMsgInType() {
  static const Type* t = [] {
    const Type* i32 = Type::Int32();
    const Type* i64 = Type::Int64();
    static const Callable addAttack{.name = "AddAttack",
                                    .params = {S()},
                                    .result = Type::Bool(),
                                    .fn = NativeOf<kAddAttack>,
                                    .direct = DirectOf<kAddAttack>};
    static const Callable addSignal{.name = "AddSignal",
                                    .params = {S(), S(), S(), S()},
                                    .result = SignalDataType(),
                                    .fn = AddSignalFn,
                                    .direct = AddSignalDirect};
    static const Callable addTag{.name = "AddTag",
                                 .params = {},
                                 .variadic = true,
                                 .variadicElem = S(),
                                 .shape = ResultShape::kValueError,
                                 .result = SignalDataType(),
                                 .fn = AddTagFn};
    static const Callable clearSignals{
        .name = "ClearSignals", .params = {}, .shape = ResultShape::kError, .fn = ClearSignalsFn};
    static const Callable getNeeds{
        .name = "GetNeedsPostRequestCallback", .params = {}, .result = Type::Bool(), .fn = GetNeedsFn};
    static const Callable getRequest{.name = "GetRequest", .params = {}, .result = Type::Bool(), .fn = GetRequestFn};
    static const Callable hasATag{.name = "HasATag", .params = {}, .result = Type::Bool(), .fn = HasATagFn};
    static const Callable hasTag{.name = "HasTag", .params = {S()}, .result = Type::Bool(), .fn = HasTagFn};
    static const Callable needRequest{.name = "NeedRequest", .params = {}, .result = Type::Bool(), .fn = NeedRequestFn};
    static const Callable removeSignal{
        .name = "RemoveSignal", .params = {Type::Int()}, .result = SignalDataType(), .fn = RemoveSignalFn};
    static const Callable removeTag{.name = "RemoveTag",
                                    .params = {},
                                    .variadic = true,
                                    .variadicElem = S(),
                                    .shape = ResultShape::kError,
                                    .fn = RemoveTagFn};
    static const Callable setAttr{.name = "SetAttr",
                                  .params = {S(), S()},
                                  .result = Type::Bool(),
                                  .fn = NativeOf<kSetAttr>,
                                  .direct = DirectOf<kSetAttr>};
    static const Callable setClientRequestID{
        .name = "SetClientRequestID", .params = {S()}, .shape = ResultShape::kNothing, .fn = SetClientRequestIDFn};
    static const Callable setNeeds{
        .name = "SetNeedsPostRequestCallback", .params = {}, .result = Type::Bool(), .fn = SetNeedsFn};
    static const Callable setResponse{.name = "SetResponse",
                                      .params = {Type::Int()},
                                      .result = Type::Int(),
                                      .fn = NativeOf<kSetResponse>,
                                      .direct = DirectOf<kSetResponse>};
    static const Callable tagList{.name = "TagList", .params = {}, .result = Type::StringList(), .fn = TagListFn};
    static const Callable tagsCSV{.name = "TagsCSV", .params = {}, .result = S(), .fn = TagsCSVFn};

    tmpl::RecordTypeBuilder b("*agent.WAFMsgIn");
#define VORSEL_TEXT_FIELD(name) b.Field(#name, S(), RecordText<&WAFMsgIn::name>)
    VORSEL_TEXT_FIELD(AccessKeyID);
    VORSEL_TEXT_FIELD(ServerName);
    b.Field("Timestamp", i64,
            [](const Value& s) { return KeptValue<ViewObject::kTimestamp>(s, Value::Int64(Req(s)->Timestamp)); });
    VORSEL_TEXT_FIELD(RemoteAddr);
    VORSEL_TEXT_FIELD(Method);
    VORSEL_TEXT_FIELD(Scheme);
    VORSEL_TEXT_FIELD(URI);
    VORSEL_TEXT_FIELD(Protocol);
    VORSEL_TEXT_FIELD(TLSProtocol);
    VORSEL_TEXT_FIELD(TLSCipher);
    b.Field("WAFResponse", i32, [](const Value& s) { return Value::Int32(Req(s)->WAFResponse); });
    b.Field("ResponseCode", i32, [](const Value& s) { return Value::Int32(Req(s)->ResponseCode); });
    b.Field("ResponseMillis", i64, [](const Value& s) { return Value::Int64(Req(s)->ResponseMillis); });
    b.Field("ResponseSize", i64, [](const Value& s) { return Value::Int64(Req(s)->ResponseSize); });
    b.Field("HeadersIn", PairListType(), PairsField<&ViewObject::headersIn, &WAFMsgIn::HeadersIn>);
    b.Field("HeadersOut", PairListType(), PairsField<&ViewObject::headersOut, &WAFMsgIn::HeadersOut>);
    VORSEL_TEXT_FIELD(PostBody);
    VORSEL_TEXT_FIELD(ServerHostname);
    b.Field("Path", S(), RecordText<&WAFMsgIn::Path, ViewObject::kPath>);
    VORSEL_TEXT_FIELD(Query);
    VORSEL_TEXT_FIELD(RequestIDStr);
    VORSEL_TEXT_FIELD(ClientRequestID);
    b.Field("UserAgent", S(), RecordText<&WAFMsgIn::UserAgent, ViewObject::kUserAgent>);
    b.Field("QueryArgs", PairListType(), PairsField<&ViewObject::queryArgs, &WAFMsgIn::QueryArgs>);
    b.Field("PostArgs", PairListType(), PairsField<&ViewObject::postArgs, &WAFMsgIn::PostArgs>);
    b.Field("ClientIP", S(), RecordText<&WAFMsgIn::ClientIP, ViewObject::kClientIP>);
    VORSEL_TEXT_FIELD(ClientIPSource);
    b.Field("ClientIPInt", Type::Uint32(), [](const Value& s) { return Value::Uint32(Req(s)->ClientIPInt); });
    b.Field("Config", Type::MapAny(), [](const Value& s) { return Req(s)->Config.Borrow(); });
    VORSEL_TEXT_FIELD(ClientRequestIDHeader);
    b.Field("Summation", SummationType(),
            [](const Value& s) { return Value::MakeRecord(SummationType(), Req(s)->Summation); });
    b.Field("Signals", Type::ListOf(SignalDataType()), [](const Value& s) {
      ViewObject* v = OwnerView(s);
      return v != nullptr ? v->SignalList() : SignalsValue(*Req(s));
    });
    b.Field("RequestHeaders", gosh::HeaderMapType(),
            HeadersField<&ViewObject::requestHeaders, &WAFMsgIn::RequestHeaders>);
    b.Field("ResponseHeaders", gosh::HeaderMapType(),
            HeadersField<&ViewObject::responseHeaders, &WAFMsgIn::ResponseHeaders>);
#undef VORSEL_TEXT_FIELD
    for (const Callable* m :
         {&addAttack, &addSignal, &addTag, &clearSignals, &getNeeds, &getRequest, &hasATag, &hasTag, &needRequest,
          &removeSignal, &removeTag, &setAttr, &setClientRequestID, &setNeeds, &setResponse, &tagList, &tagsCSV}) {
      b.Method(m);
    }
    return b.Build();
  }();
  return t;
}

namespace {
// Where a view keeps the value of the list or map in its member slot once made (Made), in bytes from the view's start
// (the record a view's value points at).
template <class Slot>
size_t KeptAt(Slot ViewObject::*slot) {
  const ViewObject probe;
  return static_cast<size_t>(reinterpret_cast<const char*>(&(probe.*slot).Made()) -
                             reinterpret_cast<const char*>(&probe));
}
// The same for a field the view keeps (ViewObject::fields).
size_t KeptAt(ViewObject::KeptField field) {
  const ViewObject probe;
  return static_cast<size_t>(reinterpret_cast<const char*>(&probe.fields[field]) -
                             reinterpret_cast<const char*>(&probe));
}

// WAFMsgInType(), kept where the view's embedded record (made on every run) takes it without a call; set before the
// view's type is built, so before any view is read.
const Type* gMsgInType = nullptr;

// Borrowed: the view outlives every value of its run. (No value before the view's type is made: no run yet.)
Value MsgInOf(ViewObject& v) { return Value::LentRecord(gMsgInType, v.req, &v); }
}  // namespace

const Type* WAFTmplInType() {
  static const Type* t =
      tmpl::RecordTypeBuilder("*agent.WAFTmplIn")
          .Embedded("WAFMsgIn", gMsgInType = WAFMsgInType(),
                    // s is a view: a field of its type is only read from a value of it.
                    [](const Value& s) { return MsgInOf(*const_cast<ViewObject*>(s.As<ViewObject>())); })
          .Field("Metrics", MetricsType(), [](const Value& s) { return ViewOf(s)->metrics.Borrow(); })
          .Kept("QueryArgs", KeptAt(&ViewObject::queryArgs))
          .Kept("PostArgs", KeptAt(&ViewObject::postArgs))
          .Kept("HeadersIn", KeptAt(&ViewObject::headersIn))
          .Kept("HeadersOut", KeptAt(&ViewObject::headersOut))
          .Kept("RequestHeaders", KeptAt(&ViewObject::requestHeaders))
          .Kept("ResponseHeaders", KeptAt(&ViewObject::responseHeaders))
          .Kept("Path", KeptAt(ViewObject::kPath))
          .Kept("UserAgent", KeptAt(ViewObject::kUserAgent))
          .Kept("ClientIP", KeptAt(ViewObject::kClientIP))
          .Kept("Timestamp", KeptAt(ViewObject::kTimestamp))
          .Kept("WAFMsgIn", KeptAt(ViewObject::kMsgIn))
          .Build();
  return t;
}

// ---------------------------------------------------------------------------------------------------------------
// Version and metrics as rules see them.

namespace {

const Version* Ver(const Value& s) { return s.As<Version>(); }

constexpr auto kMinVersion = [](auto a) {
  return Value::Bool(Ver(a(0))->MinVersion(a(1).AsUint(), a(2).AsUint(), a(3).AsUint()));
};
core::Result<Value> MaxVersionFn(const Callable&, std::span<const Value> a) {
  return Value::Bool(Ver(a[0])->MaxVersion(a[1].AsUint(), a[2].AsUint(), a[3].AsUint()));
}
core::Result<Value> MajorFn(const Callable&, std::span<const Value> a) { return Value::Uint64(Ver(a[0])->Major()); }
core::Result<Value> MinorFn(const Callable&, std::span<const Value> a) { return Value::Uint64(Ver(a[0])->Minor()); }
core::Result<Value> PatchFn(const Callable&, std::span<const Value> a) { return Text(Ver(a[0])->Patch()); }
core::Result<Value> VersionTextFn(const Callable&, std::span<const Value> a) {
  return Text(Ver(a[0])->AppVer::Version());
}

scriptengine::MetricContainer* Container(const Value& s) {
  return const_cast<scriptengine::MetricContainer*>(s.As<scriptengine::MetricContainer>());
}
core::Result<Value> CounterFn(const Callable&, std::span<const Value> a) {
  return Value::Int64(Container(a[0])->Counter(a[1].AsString()));
}
core::Result<Value> IncFn(const Callable&, std::span<const Value> a) {
  Container(a[0])->Inc(a[1].AsString());
  return Value();
}
core::Result<Value> IncByFn(const Callable&, std::span<const Value> a) {
  Container(a[0])->IncBy(a[1].AsString(), a[2].AsInt());
  return Value();
}
core::Result<Value> DecFn(const Callable&, std::span<const Value> a) {
  Container(a[0])->Dec(a[1].AsString());
  return Value();
}
core::Result<Value> GaugeFn(const Callable&, std::span<const Value> a) {
  return Value::Float64(Container(a[0])->Gauge(a[1].AsString()));
}
core::Result<Value> SetGaugeFn(const Callable&, std::span<const Value> a) {
  Container(a[0])->SetGauge(a[1].AsString(), a[2].AsFloat());
  return Value();
}

// A metric container is shared by every thread (its own locks guard it); freezing the configuration map that
// refers to it does not stop its counters.
const Type* ContainerType() {
  static const Type* t = [] {
    static const Callable counter{.name = "Counter", .params = {S()}, .result = Type::Int64(), .fn = CounterFn};
    static const Callable inc{.name = "Inc", .params = {S()}, .shape = ResultShape::kNothing, .fn = IncFn};
    static const Callable incBy{
        .name = "IncBy", .params = {S(), Type::Int64()}, .shape = ResultShape::kNothing, .fn = IncByFn};
    static const Callable dec{.name = "Dec", .params = {S()}, .shape = ResultShape::kNothing, .fn = DecFn};
    static const Callable gauge{.name = "Gauge", .params = {S()}, .result = Type::Float64(), .fn = GaugeFn};
    static const Callable setGauge{
        .name = "SetGauge", .params = {S(), Type::Float64()}, .shape = ResultShape::kNothing, .fn = SetGaugeFn};
    return tmpl::RecordTypeBuilder("*scriptengine.MetricContainer")
        .Method(&counter)
        .Method(&inc)
        .Method(&incBy)
        .Method(&dec)
        .Method(&gauge)
        .Method(&setGauge)
        .Build();
  }();
  return t;
}

Value ContainerValue(const std::shared_ptr<scriptengine::MetricContainer>& c, tmpl::Object* owner) {
  if (!c) return Value();
  return Value::Record(ContainerType(), c.get(), owner);
}

}  // namespace

const Type* VersionType() {
  static const Type* t = [] {
    const Type* u64 = Type::Uint64();
    static const Callable minV{.name = "MinVersion",
                               .params = {u64, u64, u64},
                               .result = Type::Bool(),
                               .fn = NativeOf<kMinVersion>,
                               .direct = DirectOf<kMinVersion>};
    static const Callable maxV{
        .name = "MaxVersion", .params = {u64, u64, u64}, .result = Type::Bool(), .fn = MaxVersionFn};
    static const Callable major{.name = "Major", .params = {}, .result = u64, .fn = MajorFn};
    static const Callable minor{.name = "Minor", .params = {}, .result = u64, .fn = MinorFn};
    static const Callable patch{.name = "Patch", .params = {}, .result = S(), .fn = PatchFn};
    static const Callable version{.name = "Version", .params = {}, .result = S(), .fn = VersionTextFn};
    static const Callable string{.name = "String", .params = {}, .result = S(), .fn = VersionTextFn};
    return tmpl::RecordTypeBuilder("agent.Version")
        .Field("Min", Type::Int64(), [](const Value& s) { return Value::Int64(Ver(s)->Min); })
        .Field("Max", Type::Int64(), [](const Value& s) { return Value::Int64(Ver(s)->Max); })
        .Field("ConfigVersion", Type::Int64(), [](const Value& s) { return Value::Int64(Ver(s)->ConfigVersion); })
        .Field("EngineVersion", Type::Int64(), [](const Value& s) { return Value::Int64(Ver(s)->EngineVersion); })
        .Field("BuildNum", S(), [](const Value& s) { return Text(Ver(s)->BuildNum); })
        .Field("BuildSHA", S(), [](const Value& s) { return Text(Ver(s)->BuildSHA); })
        .Method(&minV)
        .Method(&maxV)
        .Method(&major)
        .Method(&minor)
        .Method(&patch)
        .Method(&version)
        .Method(&string)
        .Text([](const Value& v, std::string& out) { out += Ver(v)->AppVer::Version(); })
        .Build();
  }();
  return t;
}

Value VersionValue(const Version& v) { return Value::MakeRecord(VersionType(), v); }

const Type* MetricsType() {
  static const Type* t =
      tmpl::RecordTypeBuilder("*scriptengine.Metrics")
          .Field("Agent", ContainerType(),
                 [](const Value& s) { return ContainerValue(s.As<scriptengine::Metrics>()->Agent, s.Owner()); })
          .Field("Site", ContainerType(),
                 [](const Value& s) { return ContainerValue(s.As<scriptengine::Metrics>()->Site, s.Owner()); })
          .Build();
  return t;
}

Value MetricsValue(const scriptengine::Metrics& m) { return Value::MakeRecord(MetricsType(), m); }

// ---------------------------------------------------------------------------------------------------------------
// The agent's function tables.

namespace {

ViewObject* SetterView(const Value& v) { return ViewOf(v); }

// A detector binding: the detector's answer over a text (and, for some, a number). A detector reads all of its
// text: the run is charged that work before the scan (so a scan of the whole body in a loop over the body's
// arguments ends on the budget). Both entries of a binding, the native and the direct one, make the same call.
using Detect = void (*)(std::string_view text, int64_t n, Value& out);

template <Detect Scan, bool kNumber>
core::Result<Value> Scanned(const Callable&, std::span<const Value> a) {
  std::string_view s = a[0].AsString();
  if (auto st = tmpl::ChargeWork(s.size()); !st) return std::unexpected(st.error());
  Value out;
  Scan(s, kNumber ? a[1].AsInt() : 0, out);
  return out;
}

// Flattened: everything but the detector itself (in its own unit) is made in the entry's frame.
template <Detect Scan, bool kNumber>
[[gnu::flatten]] core::Status ScannedDirect(const Callable&, std::span<const Value* const> a, Value& out) {
  std::string_view s = a[0]->AsString();
  if (!tmpl::WorkCharged(s.size())) [[unlikely]]
    return tmpl::BudgetSpent();
  Scan(s, kNumber ? a[1]->AsInt() : 0, out);
  return core::Ok();
}

// A detector's answer as a text, made once the answer is known (out may hold the text that was scanned). Most
// answers are empty: those are copies of one empty text (nothing to count).
const Value kEmptyAnswer = Value::String("");
[[gnu::always_inline]] inline void AnswerText(std::string_view answer, Value& out) {
  if (answer.empty()) {
    out = kEmptyAnswer;
  } else {
    out = Value::String(answer);
  }
}

// The bindings rules call most, made in the frame of their direct entry.
[[gnu::always_inline]] inline void InjectScanText(std::string_view s, int64_t, Value& out) {
  AnswerText(InjectScanKindHere(s), out);
}
[[gnu::always_inline]] inline void PhpV0Text(std::string_view s, int64_t prefix, Value& out) {
  AnswerText(injection::IsCodeInjectionPhp(s, prefix).function, out);
}
[[gnu::always_inline]] inline void CmdV0Text(std::string_view s, int64_t, Value& out) {
  AnswerText(injection::IsCmdExe(s).evidence, out);
}
void PhpV3Value(std::string_view s, int64_t prefix, Value& out) {
  out = DetectionValue(IsCodeInjectionPhpV3(s, prefix));
}
void CmdV3Value(std::string_view s, int64_t, Value& out) { out = DetectionValue(IsCmdExeV3(s)); }
void InjectV3Value(std::string_view s, int64_t, Value& out) { out = DetectionValue(IsInjectScanV3(s)); }

// The callable of a detector binding named name, with both entries.
template <Detect Scan, bool kNumber>
Callable Binding(const char* name, const Type* result) {
  std::vector<const Type*> params{Type::String()};
  if (kNumber) params.push_back(Type::Int());
  return Callable{.name = name,
                  .params = std::move(params),
                  .result = result,
                  .fn = Scanned<Scan, kNumber>,
                  .direct = ScannedDirect<Scan, kNumber>};
}
core::Result<Value> NewWhiteListParamFn(const Callable&, std::span<const Value> a) {
  return WhiteListParamValue(NewWhiteListParam(a[0].AsString()));
}

// A setter of the record's text fields Fields (each kept first, ViewObject::Keep).
template <void (*Apply)(WAFMsgIn&, std::string_view), std::string WAFMsgIn::*... Fields>
core::Result<Value> SetterFn(const Callable&, std::span<const Value> a) {
  ViewObject* v = SetterView(a[0]);
  if (v == nullptr) return core::Err("invalid request");
  (v->Keep(v->req->*Fields), ...);
  Apply(*v->req, a[1].AsString());
  return Value();
}
void ApplyProtocol(WAFMsgIn& r, std::string_view s) {
  if (!s.empty()) r.Protocol.assign(s);
}
void ApplyTLSProtocol(WAFMsgIn& r, std::string_view s) {
  if (!s.empty()) r.TLSProtocol.assign(s);
}
void ApplyTLSCipher(WAFMsgIn& r, std::string_view s) {
  if (!s.empty()) r.TLSCipher.assign(s);
}

const Callable kInjectScan = Binding<InjectScanText, false>("injectscan", Type::String());
const Callable kNewWhiteListParam{
    .name = "NewWhiteListParam", .params = {Type::String()}, .result = nullptr, .fn = NewWhiteListParamFn};

struct Tables {
  std::vector<const Callable*> levels[4];
};

const Tables& AgentTables() {
  static const Tables t = [] {
    Tables out;
    const Type* view = WAFTmplInType();
    const Type* s = Type::String();
    static const Callable setClientIP{
        .name = "SetClientIP",
        .params = {view, s},
        .shape = ResultShape::kError,
        .fn = SetterFn<SetRequestClientIP, &WAFMsgIn::ClientIP, &WAFMsgIn::ClientIPSource>};
    static const Callable setProtocol{.name = "SetProtocol",
                                      .params = {view, s},
                                      .shape = ResultShape::kError,
                                      .fn = SetterFn<ApplyProtocol, &WAFMsgIn::Protocol>};
    static const Callable setTLSProtocol{.name = "SetTLSProtocol",
                                         .params = {view, s},
                                         .shape = ResultShape::kError,
                                         .fn = SetterFn<ApplyTLSProtocol, &WAFMsgIn::TLSProtocol>};
    static const Callable setTLSCipher{.name = "SetTLSCipher",
                                       .params = {view, s},
                                       .shape = ResultShape::kError,
                                       .fn = SetterFn<ApplyTLSCipher, &WAFMsgIn::TLSCipher>};
    static const Callable setPath{.name = "SetPath",
                                  .params = {view, s},
                                  .shape = ResultShape::kError,
                                  .fn = SetterFn<SetRequestPath, &WAFMsgIn::Path, &WAFMsgIn::URI>};
    static const Callable php0 = Binding<PhpV0Text, true>("IsCodeInjectionPhpV0", s);
    static const Callable cmd0 = Binding<CmdV0Text, false>("IsCmdExeV0", s);
    static const Callable php3 = Binding<PhpV3Value, true>("IsCodeInjectionPhp", DetectionType());
    static const Callable cmd3 = Binding<CmdV3Value, false>("IsCmdExe", DetectionType());
    static const Callable inj3 = Binding<InjectV3Value, false>("IsInjectScan", DetectionType());
    out.levels[0] = {&kInjectScan};
    out.levels[1] = {&kNewWhiteListParam};
    out.levels[2] = {&setClientIP, &setProtocol, &setTLSProtocol, &setTLSCipher, &setPath, &php0, &cmd0};
    out.levels[3] = {&php3, &cmd3, &inj3};
    return out;
  }();
  return t;
}

// The function value behind the init script's "randFloat": a pseudo-random float32 in [0, 1).
core::Result<Value> RandFloatFn(const Callable&, std::span<const Value>) {
  thread_local std::mt19937 gen{std::random_device{}()};
  std::uniform_real_distribution<float> d(0.0f, 1.0f);
  float f = d(gen);
  if (f >= 1.0f) f = 0.0f;
  return Value::Float32(f);
}
const Callable kRandFloat{.name = "randFloat", .params = {}, .result = Type::Float32(), .fn = RandFloatFn};

}  // namespace

std::span<const Callable* const> AgentFuncs(int level) {
  if (level < 0 || level > 3) return {};
  return AgentTables().levels[level];
}

core::Result<std::shared_ptr<const tmpl::Template>> NewGoshTemplate(std::string_view name, std::string_view script,
                                                                    int64_t version) {
  gosh::Template t = gosh::New(name, version);
  for (int level = 0; level <= 3 && level <= version; ++level) t.Funcs().Add(AgentFuncs(level));
  return t.Parse(script);
}

// ---------------------------------------------------------------------------------------------------------------
// GoshVM.

namespace {

// Runs t over data with its output discarded; a C++ exception escaping the engine ends the run like an error.
core::Status RunTemplate(const tmpl::Template& t, const Value& data, const tmpl::RunBudget& budget,
                         tmpl::RunUsage* usage) {
  tmpl::DiscardSink sink;
  try {
    return tmpl::Execute(t, data, sink, budget, usage);
  } catch (const std::bad_alloc&) {
    return core::Err(core::Sprintf("template: %s: out of memory", t.Name()));
  } catch (const std::exception& e) {
    return core::Err(core::Sprintf("template: %s: %s", t.Name(), e.what()));
  } catch (...) {
    return core::Err(core::Sprintf("template: %s: unknown fault", t.Name()));
  }
}

void Count(const Pairs& p, uint64_t& items, uint64_t& bytes) {
  items += p.size();
  for (const Pair& e : p) bytes += e.Name.size() + e.Value.size();
}

}  // namespace

tmpl::RunBudget RunBudgetFor(const WAFMsgIn& r) {
  uint64_t items = 0, bytes = 0;
  for (const Pairs* p : {&r.QueryArgs, &r.PostArgs, &r.HeadersIn, &r.HeadersOut}) Count(*p, items, bytes);
  for (const std::string* s : {&r.URI, &r.PostBody, &r.Path, &r.Query, &r.UserAgent}) bytes += s->size();
  return tmpl::RunBudget{
      .maxSteps = kRunBaseSteps + kRunStepsPerItem * items + kRunStepsPerByte * bytes,
      .maxRunBytes = kRunBaseBytes + kRunBytesPerItem * items + kRunBytesPerByte * bytes,
      .maxValueBytes = kRunBaseValueBytes + static_cast<size_t>(kRunValueBytesPerByte * bytes),
  };
}

GoshVM::~GoshVM() {
  // Rules can make the map refer to itself ($.Set "me" $); clear what it reaches so nothing is left behind.
  if (config_.IsValid()) tmpl::BreakCycles(config_);
}

namespace {

// The view of the calling thread's runs, reused from run to run (with the capacity of its pair stores) while
// nothing else holds it; a run inside a run, or one after a run whose view something kept, makes its own.
class ThreadView {
 public:
  ThreadView() = default;
  ThreadView(const ThreadView&) = delete;
  ThreadView& operator=(const ThreadView&) = delete;
  ~ThreadView() {
    if (view_ != nullptr) view_->Unref();
  }
  // A view with one reference for the caller, who gives it back with Done.
  ViewObject* Take() {
    if (view_ != nullptr && view_->Unshared()) {
      ViewObject* v = view_;
      view_ = nullptr;
      return v;
    }
    return new ViewObject();
  }
  void Done(ViewObject* v) {
    // A value of the run that still holds the view keeps its answers' texts (the record's signals change later).
    if (!v->Unshared()) v->SettleAnswers();
    v->Finish();
    if (view_ == nullptr && v->Unshared()) {
      view_ = v;
      return;
    }
    v->Unref();
  }

 private:
  ViewObject* view_ = nullptr;
};

thread_local ThreadView tThreadView;

// The kept fields a rule text names, as a fill of the view (ViewObject::Fill): a field named nowhere in the text is
// never read by its runs; one named is most likely read in each (a name that is only part of another, or in a
// comment, costs a making the run does not use, never a different value).
uint32_t FieldsNamed(std::string_view script) {
  static constexpr std::pair<std::string_view, uint32_t> kNames[] = {
      {"QueryArgs", ViewObject::kFillQueryArgs},
      {"PostArgs", ViewObject::kFillPostArgs},
      {"HeadersIn", ViewObject::kFillHeadersIn},
      {"HeadersOut", ViewObject::kFillHeadersOut},
      {"RequestHeaders", ViewObject::kFillRequestHeaders},
      {"ResponseHeaders", ViewObject::kFillResponseHeaders},
      {"Path", ViewObject::kFillPath},
      {"UserAgent", ViewObject::kFillUserAgent},
      {"ClientIP", ViewObject::kFillClientIP},
      {"Timestamp", ViewObject::kFillTimestamp},
  };
  uint32_t fill = 0;
  for (const auto& [name, bit] : kNames) {
    if (script.find(name) != std::string_view::npos) fill |= bit;
  }
  return fill;
}

}  // namespace

core::Status GoshVM::Run(const tmpl::Template& t, uint32_t fill, WAFMsgIn& body, tmpl::RunUsage* usage) const {
  // The record borrows the configuration for the run alone (this engine holds it until the run returns) and is
  // left without it after: a counted copy would have every request thread write the count of the one shared map,
  // on the line each `$c.X` of every other thread reads.
  body.Config.AssignBorrowed(config_);
  tmpl::RunBudget budget = RunBudgetFor(body);
  ViewObject* view = tThreadView.Take();
  view->Start(body, metrics_);
  if (fill != 0) view->Fill(fill);
  tmpl::RunUsage own;
  if (usage == nullptr) usage = &own;
  core::Status st;
  {
    Value data = Value::LentRecord(viewType_, view, view);
    st = RunTemplate(t, data, budget, usage);
  }
  tThreadView.Done(view);
  body.Config = MapAny();
  if (!st && usage->OverBudget()) ReportBudget(t, st.error());
  return st;
}

void GoshVM::ReportBudget(const tmpl::Template& t, const core::Error& err) const {
  if (agentMetrics_) agentMetrics_->Inc(kRunBudgetMetric);
  std::optional<int64_t> more = budgetReports_.Due(clock_->MonotonicNow());
  if (!more) return;
  core::Logf("Rule script %s ended on its budget (%d more since the last report): %s", t.Name(), *more, err.Message());
}

core::Status GoshVM::PreRequest(WAFMsgIn& body, tmpl::RunUsage* usage) const {
  if (enabled_ == EnabledOff || !preRequest_) {
    body.WAFResponse = 200;
    return core::Ok();
  }
  core::Status st = Run(*preRequest_, preFill_, body, usage);
  if (!st) body.WAFResponse = 200;
  return st;
}

core::Status GoshVM::PostRequest(WAFMsgIn& body, tmpl::RunUsage* usage) const {
  if (enabled_ == EnabledOff || !postRequest_) return core::Ok();
  return Run(*postRequest_, postFill_, body, usage);
}

bool GoshVM::Whitelist(const WAFMsgIn& body) const {
  const Value* v = MapAnyGet(config_, "WhiteListCIDR");
  if (v == nullptr) return false;
  const IntervalSet* set = AsIntervalSet(*v);
  return set != nullptr && set->Contains(body.ClientIP);
}

core::Result<std::shared_ptr<GoshVM>> NewGoshVM(std::string_view initscript, std::string_view preRequest,
                                                std::string_view postRequest, const scriptengine::Metrics& metrics,
                                                const Version& ver, const core::Clock& clock) {
  const int64_t level = ver.EngineVersion;
  auto init = NewGoshTemplate("initscript", initscript, level);
  if (!init) return core::Err(core::Sprintf("Error parsing initscript: %s", init.error().Message()));

  std::shared_ptr<GoshVM> vm(new GoshVM());
  vm->clock_ = &clock;
  vm->agentMetrics_ = metrics.Agent;
  vm->metrics_ = MetricsValue(metrics);
  vm->viewType_ = WAFTmplInType();
  vm->config_ = NewMapAny();
  tmpl::MapObject* m = vm->config_.Map();
  (void)m->Set("SemVer", VersionValue(ver));
  (void)m->Set("ImportNewIntervalSet", Value::Func(ImportNewIntervalSetFunc()));
  (void)m->Set("randFloat", Value::Func(&kRandFloat));
  (void)m->Set("NewWhiteListParam", Value::Func(&kNewWhiteListParam));
  (void)m->Set("Metrics", vm->metrics_);
  (void)m->Set("AgentConfig", NewMapAny());

  core::Status ran = RunTemplate(**init, vm->config_, (*init)->limits().Budget(), nullptr);

  if (const Value* es = m->Get("EnabledState"); es != nullptr) {
    vm->enabled_ = ConvertAgentEnabledState(*es);
    if (vm->enabled_ == EnabledOff) {
      SetProcessingRequests(false);
      vm->config_.Freeze();
      return vm;
    }
    SetProcessingRequests(true);
  }
  if (!ran) return core::Err(core::Sprintf("Failure executing initscript: %s", ran.error().Message()));

  auto pre = NewGoshTemplate("prerequest", preRequest, level);
  if (!pre) return core::Err(core::Sprintf("Failure parsing prerequest script: %s", pre.error().Message()));
  auto post = NewGoshTemplate("postrequest", postRequest, level);
  if (!post) return core::Err(core::Sprintf("Failure parsing postrequest script: %s", post.error().Message()));
  vm->preRequest_ = std::move(*pre);
  vm->postRequest_ = std::move(*post);
  vm->preFill_ = FieldsNamed(preRequest);
  vm->postFill_ = FieldsNamed(postRequest);
  vm->config_.Freeze();
  return vm;
}

}  // namespace vorsel::agent
