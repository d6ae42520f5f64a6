// The executor: walks the immutable tree with all run state on the caller's stack.
#include <algorithm>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/quote.h"
#include "core/utf8.h"
#include "tmpl/ast.h"
#include "tmpl/budget.h"
#include "tmpl/builtins.h"
#include "tmpl/format.h"
#include "tmpl/template.h"

namespace vorsel::tmpl {

namespace {

// Arguments of one call: inline up to 8 (constructed only as pushed), then all of them on the heap.
class ArgBuf {
 public:
  ArgBuf() = default;
  ArgBuf(const ArgBuf&) = delete;
  ArgBuf& operator=(const ArgBuf&) = delete;
  ~ArgBuf() {
    if (heap_ != nullptr) [[unlikely]] {
      delete heap_;
      return;
    }
    if (!counted_ && !open_) return;  // nothing to drop
    for (size_t i = 0; i < n_; ++i) Inline()[i].~Value();
  }
  [[gnu::always_inline]] void Push(Value v) {
    if (n_ < kInline) [[likely]] {
      counted_ |= v.Counted();
      new (Inline() + n_) Value(std::move(v));
      ++n_;
      return;
    }
    PushMore(std::move(v));
  }
  // The holder interface of a call's operands: a copy of a held value or constant, or a new argument that the
  // caller sets and then passes to Set (until then taken as holding a reference, as it may).
  [[gnu::always_inline]] void Held(const Value& v, const Type*) { Push(v); }
  [[gnu::always_inline]] void Const(const Value& v, const Type*) { Push(v); }
  [[gnu::always_inline]] Value& Make() {
    if (n_ < kInline) [[likely]] {
      open_ = true;
      return *new (Inline() + n_++) Value();
    }
    PushMore(Value());
    return heap_->back();
  }
  [[gnu::always_inline]] void Set(const Value& v, const Type*) {
    counted_ |= v.Counted();
    open_ = false;
  }
  std::span<const Value> Span() const {
    if (heap_ == nullptr) [[likely]]
      return std::span<const Value>(Inline(), n_);
    return *heap_;
  }

 private:
  [[gnu::noinline]] void PushMore(Value v) {
    if (heap_ == nullptr) {
      auto heap = std::make_unique<std::vector<Value>>();
      heap->reserve(n_ * 2);
      for (size_t i = 0; i < n_; ++i) heap->push_back(std::move(Inline()[i]));
      for (size_t i = 0; i < n_; ++i) Inline()[i].~Value();
      heap_ = heap.release();
    }
    heap_->push_back(std::move(v));
    ++n_;
  }
  static constexpr size_t kInline = 8;
  Value* Inline() { return std::launder(reinterpret_cast<Value*>(raw_)); }
  const Value* Inline() const { return std::launder(reinterpret_cast<const Value*>(raw_)); }
  alignas(Value) unsigned char raw_[kInline * sizeof(Value)];
  std::vector<Value>* heap_ = nullptr;  // once more than kInline were pushed: every argument
  size_t n_ = 0;
  bool counted_ = false;  // an inline argument holds a reference
  bool open_ = false;     // Make gave an argument not yet Set
};

// IsTrue with truth values and texts, the common cases, decided here.
[[gnu::always_inline]] inline bool Truth(const Value& v) {
  if (v.type() == nullptr) return false;
  const Kind k = v.type()->kind();
  if (k == Kind::kBool) return v.AsBool();
  if (k == Kind::kString) return !v.AsString().empty();
  return IsTrue(v);
}

enum class Flow { kNormal, kBreak, kContinue, kError };

// The most operands a call passes by address.
constexpr size_t kMaxDirectArgs = 8;

// Arguments of a call to a function with a direct entry, by address: values the run already holds (slots,
// constants, the receiver) as they are, evaluated or converted ones in values of its own (constructed only as
// made). Typed() tells whether each has its parameter's type, as the direct entry takes them.
class DirectArgs {
 public:
  // copyHeld: Held takes values of its own (where an operand is evaluated that may assign the variable read).
  explicit DirectArgs(bool copyHeld = false) : copyHeld_(copyHeld) {}
  DirectArgs(const DirectArgs&) = delete;
  DirectArgs& operator=(const DirectArgs&) = delete;
  ~DirectArgs() {
    for (size_t i = 0; i < made_; ++i) Made()[i].~Value();
  }
  // The holder interface of a call's operands (see ArgBuf).
  void Held(const Value& v, const Type* param) {
    if (copyHeld_) {
      AddCopy(v, param);
    } else {
      Add(&v, param);
    }
  }
  void Const(const Value& v, const Type* param) { Add(&v, param); }
  // A value of its own for the next argument (Set it once it is set).
  Value& Make() { return *new (Made() + made_++) Value(); }
  void Set(const Value& own, const Type* param) { Add(&own, param); }
  bool Typed() const { return typed_; }
  std::span<const Value* const> Span() const { return {args_, n_}; }
  // The same arguments as copies, for the native.
  void CopyTo(ArgBuf& argv) const {
    for (size_t i = 0; i < n_; ++i) argv.Push(*args_[i]);
  }

 private:
  void Add(const Value* v, const Type* param) {
    typed_ = typed_ && v->IsValid() && (param == nullptr || v->type() == param || param->kind() == Kind::kInterface);
    args_[n_++] = v;
  }
  // v as a value of its own: where a later operand is evaluated, which may assign the variable v is read from.
  void AddCopy(const Value& v, const Type* param) {
    Value& own = Make();
    own = v;
    Add(&own, param);
  }
  Value* Made() { return std::launder(reinterpret_cast<Value*>(raw_)); }
  const Value* args_[kMaxDirectArgs];
  alignas(Value) unsigned char raw_[kMaxDirectArgs * sizeof(Value)];
  size_t n_ = 0, made_ = 0;
  bool typed_ = true;
  bool copyHeld_;
};

// kGuarded: the run counts its nesting against Limits::maxExecDepth. A tree no taller than that limit cannot nest
// deeper (every level counted stands on a node of its own), so its runs skip the count.
template <bool kGuarded>
class Exec {
 public:
  Exec(const Template& t, Sink& sink, Value* vars, const RunBudget& budget)
      : t_(t), sink_(sink), discard_(sink.Discards()), vars_(vars), limits_(t.limits()) {
    meter_.maxBytes = budget.maxRunBytes;
    meter_.maxValue = budget.maxValueBytes;
    meter_.SetMaxSteps(budget.maxSteps);
  }

  detail::RunMeter* Meter() { return &meter_; }
  const detail::RunMeter& Meter() const { return meter_; }

  Flow Run(const Value& dot) { return WalkList(dot, *t_.Tree().root); }
  const std::string& Error() const { return err_; }

  // An error for a fault outside a function (a field getter throwing).
  void Fault(const char* what) {
    if (failed_) return;
    Fail(std::string("internal error: ") + what);
  }

 private:
  // The operands of a command from the first-th on (at first the command's head), each with its PreparedArg when the
  // parser prepared them: two words, passed in registers.
  class Args {
   public:
    Args() = default;
    explicit Args(const CommandNode& cmd) : cmd_(&cmd) {}
    size_t size() const { return cmd_ == nullptr ? 0 : cmd_->args.size() - first_; }
    bool empty() const { return size() == 0; }
    const NodePtr& operator[](size_t i) const { return cmd_->args[first_ + i]; }
    Args Rest() const { return empty() ? *this : Args(cmd_, first_ + 1); }
    bool Assigns() const { return cmd_ != nullptr && cmd_->assigns; }
    const PreparedArg* Prepared(size_t i) const {
      const size_t j = first_ + i;
      return cmd_ != nullptr && j < cmd_->prepared.size() ? &cmd_->prepared[j] : nullptr;
    }

   private:
    Args(const CommandNode* cmd, size_t first) : cmd_(cmd), first_(first) {}
    const CommandNode* cmd_ = nullptr;
    size_t first_ = 0;
  };

  [[gnu::noinline, gnu::cold]] bool Fail(const std::string& msg) {
    if (failed_) return false;
    failed_ = true;
    std::string name = t_.Name();
    if (at_ == nullptr) {
      err_ = "template: " + name + ": " + msg;
      return false;
    }
    std::string_view text = t_.Text();
    size_t pos = std::min<size_t>(at_->pos, text.size());
    std::string_view before = text.substr(0, pos);
    size_t nl = before.rfind('\n');
    size_t col = nl == std::string_view::npos ? pos : pos - (nl + 1);
    size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
    std::string context = at_->String();
    if (context.size() > 20) {
      size_t bytes = 0;
      for (int i = 0; i < 20 && bytes < context.size(); ++i) {
        bytes += core::DecodeRune(std::string_view(context).substr(bytes)).width;
      }
      context = context.substr(0, bytes) + "...";
    }
    err_ = "template: " + name + ":" + std::to_string(line) + ":" + std::to_string(col) + ": executing " +
           core::Quote(name) + " at <" + context + ">: " + msg;
    return false;
  }

  void At(const Node* n) { at_ = n; }

  bool Step() { return meter_.Step() || Spent(); }

  // Ends the run with the error of the budget that is spent.
  [[gnu::noinline, gnu::cold]] bool Spent() {
    return Fail(std::string(meter_.over == detail::RunMeter::Over::kSteps ? kStepBudgetText : kMemoryBudgetText));
  }

  // Charges bytes the run makes (sink output, texts and values functions return).
  bool Charge(size_t n) { return meter_.Bytes(n) || Spent(); }

  struct DepthGuard {
    explicit DepthGuard(Exec& e) : e(e) {
      if constexpr (kGuarded) ++e.depth_;
    }
    ~DepthGuard() {
      if constexpr (kGuarded) --e.depth_;
    }
    bool Ok() {
      if constexpr (!kGuarded) return true;
      return e.depth_ <= e.limits_.maxExecDepth || e.Fail("exceeded maximum execution depth");
    }
    Exec& e;
  };

  // ---- walking ----

  [[gnu::always_inline]] Flow WalkList(const Value& dot, const ListNode& list) {
    if (!list.indexRuns.empty()) return WalkListWithRuns(dot, list);
    for (const NodePtr& n : list.nodes) {
      Flow f = Walk(dot, *n);
      if (f != Flow::kNormal) return f;
    }
    return Flow::kNormal;
  }

  // WalkList of a list with runs of index declarations: each run is taken at once where IndexRun can.
  [[gnu::noinline]] Flow WalkListWithRuns(const Value& dot, const ListNode& list) { return WalkRuns(dot, list); }

  // WalkListWithRuns in its caller's frame (a range over a lent list walks its body so each iteration), from the
  // i-th node on.
  // (kHere: each node dispatched in this frame, so that a range over a lent list jumps to its body's kinds from a
  // place of its own.)
  template <bool kHere = false>
  [[gnu::always_inline]] Flow WalkRuns(const Value& dot, const ListNode& list, size_t i = 0) {
    const size_t count = list.nodes.size();
    for (; i < count;) {
      if (const uint16_t run = list.indexRuns[i]; run != 0) {
        i += IndexRun(list, i, run);
        if (i >= count) break;
      }
      Flow f = kHere ? WalkHere(dot, *list.nodes[i]) : Walk(dot, *list.nodes[i]);
      if (f != Flow::kNormal) return f;
      ++i;
    }
    return Flow::kNormal;
  }

  // Declarations list.nodes[first..first+run) as Walk and WalkIndexDecl take them (two steps each), for as long as
  // each borrows an element of a lent list or array in range (and does not replace the list it reads); the count
  // taken (the rest are walked). Only where every step of the run is within the budget, so no step of it can be the
  // one that ends the run. Declarations that read the same list find its elements once.
  size_t IndexRun(const ListNode& list, size_t first, size_t run) {
    if constexpr (kGuarded) return 0;
    if (meter_.steps + 2 * run > meter_.stepCap) return 0;
    int from = -1;
    std::span<const Value> elems;
    for (size_t k = 0; k < run; ++k) {
      const auto& a = static_cast<const ActionNode&>(*list.nodes[first + k]);
      if (a.indexFrom != from) {
        from = a.indexFrom;
        elems = vars_[from].LentElements();
      }
      if (a.indexAt < 0 || static_cast<uint64_t>(a.indexAt) >= elems.size() || a.indexTo == from) return k;
      meter_.steps += 2;
      At(a.pipe->cmds[0].get());
      vars_[a.indexTo].BorrowFrom(elems[static_cast<size_t>(a.indexAt)]);
    }
    return run;
  }

  // A dispatch that saves nothing on entry: each kind is walked by a function of its own (a run that counts its depth
  // walks every if and with as WalkIfOrWith does).
  Flow Walk(const Value& dot, const Node& n) { return WalkHere(dot, n); }

  // Walk in its caller's frame.
  [[gnu::always_inline]] Flow WalkHere(const Value& dot, const Node& n) {
    if (!meter_.Step()) [[unlikely]]
      return StepSpent();
    switch (n.walk) {
      case WalkCase::kText:
        return discard_ ? Flow::kNormal : WalkText(static_cast<const TextNode&>(n));
      case WalkCase::kAction:
        return WalkAction(dot, static_cast<const ActionNode&>(n));
      case WalkCase::kIndexDecl:
        return WalkIndexDecl(dot, static_cast<const ActionNode&>(n));
      case WalkCase::kIfOrWith:
        return WalkIfOrWith(dot, static_cast<const BranchNode&>(n));
      case WalkCase::kTruthIf:
        if constexpr (kGuarded) return WalkIfOrWith(dot, static_cast<const BranchNode&>(n));
        return WalkTruthIf(dot, static_cast<const BranchNode&>(n));
      case WalkCase::kHeldIf:
        return WalkFused<WalkCase::kHeldIf>(dot, static_cast<const BranchNode&>(n));
      case WalkCase::kFlatIf:
        return WalkFused<WalkCase::kFlatIf>(dot, static_cast<const BranchNode&>(n));
      case WalkCase::kNotFlatIf:
        return WalkFused<WalkCase::kNotFlatIf>(dot, static_cast<const BranchNode&>(n));
      case WalkCase::kCallIf:
        return WalkFused<WalkCase::kCallIf>(dot, static_cast<const BranchNode&>(n));
      case WalkCase::kFusedIf:
        return WalkFused<WalkCase::kFusedIf>(dot, static_cast<const BranchNode&>(n));
      case WalkCase::kChainIf:
        return WalkChainIf(dot, static_cast<const BranchNode&>(n));
      case WalkCase::kRange:
        return WalkRange(dot, static_cast<const BranchNode&>(n));
      case WalkCase::kList:
        return WalkListNode(dot, static_cast<const ListNode&>(n));
      case WalkCase::kBreak:
        return Flow::kBreak;
      case WalkCase::kContinue:
        return Flow::kContinue;
      default:
        return WalkUnknown(n);
    }
  }

  [[gnu::noinline, gnu::cold]] Flow StepSpent() {
    Spent();
    return Flow::kError;
  }

  [[gnu::noinline]] Flow WalkText(const TextNode& n) {
    At(&n);
    if (!Charge(n.text.size())) return Flow::kError;
    sink_.Write(n.text);
    return Flow::kNormal;
  }

  [[gnu::noinline]] Flow WalkListNode(const Value& dot, const ListNode& list) { return WalkList(dot, list); }

  [[gnu::noinline, gnu::cold]] Flow WalkUnknown(const Node& n) {
    At(&n);
    Fail("unknown node: " + n.String());
    return Flow::kError;
  }

  // {{$x := index $y N}} as EvalPipeline would run it, with the element of a list or array taken here.
  // Each kind of node is walked out of line, so that Walk itself stays a dispatch that saves nothing on entry.
  [[gnu::noinline]] Flow WalkAction(const Value& dot, const ActionNode& a) {
    Value v;
    if (!EvalPipeline(dot, *a.pipe, v)) return Flow::kError;
    if (a.pipe->decl.empty() && !discard_ && !PrintValue(a, v)) return Flow::kError;
    return Flow::kNormal;
  }

  // The element of a lent list or array, in range, is borrowed here; any other operand goes on in IndexDeclRest.
  [[gnu::noinline]] Flow WalkIndexDecl(const Value& dot, const ActionNode& a) {
    if constexpr (!kGuarded) {
      At(a.pipe.get());
      if (!Step()) return Flow::kError;
      const Value* e = a.indexAt >= 0 ? vars_[a.indexFrom].LentElement(static_cast<size_t>(a.indexAt)) : nullptr;
      if (e != nullptr) {
        At(a.pipe->cmds[0].get());
        vars_[a.indexTo].BorrowFrom(*e);
        return Flow::kNormal;
      }
    }
    return IndexDeclRest(dot, a);
  }

  [[gnu::noinline]] Flow IndexDeclRest(const Value& dot, const ActionNode& a) {
    const PipeNode& pipe = *a.pipe;
    if constexpr (kGuarded) {
      DepthGuard g(*this);
      if (!g.Ok()) return Flow::kError;
      At(&pipe);
      if (!Step()) return Flow::kError;
      return IndexDeclValue(dot, a);
    }
    return IndexDeclValue(dot, a);
  }

  // The element (its step taken): borrowed from a lent store, else copied with what it holds charged; an operand
  // that is not a list or array, or a position out of range, goes through index itself.
  Flow IndexDeclValue(const Value& dot, const ActionNode& a) {
    const PipeNode& pipe = *a.pipe;
    const Value& list = vars_[a.indexFrom];
    const int64_t x = a.indexAt;
    Kind k = list.kind();
    if ((k == Kind::kList || k == Kind::kArray) && x >= 0) {
      auto elems = list.Elements();
      if (static_cast<size_t>(x) < elems.size() && (k == Kind::kList || x < list.type()->Length())) {
        At(pipe.cmds[0].get());
        const Value& e = elems[static_cast<size_t>(x)];
        if (list.Store()->Lent()) {
          vars_[a.indexTo].BorrowFrom(e);
          return Flow::kNormal;
        }
        Value item(e);
        if (MayHoldBytes(item)) {
          size_t made = item.UnsharedBytes();
          if (made > 0 && !Charge(made)) return Flow::kError;
        }
        vars_[a.indexTo] = std::move(item);
        return Flow::kNormal;
      }
    }
    const CommandNode& cmd = *pipe.cmds[0];
    Value v;
    if (!EvalFunction(dot, static_cast<const IdentifierNode&>(*cmd.args[0]), cmd, Args(cmd), nullptr, v)) {
      return Flow::kError;
    }
    vars_[a.indexTo] = std::move(v);
    return Flow::kNormal;
  }

  bool PrintValue(const Node& n, const Value& v) {
    At(&n);
    if (!v.IsValid()) {
      sink_.Write("<no value>");
      return true;
    }
    if (v.kind() == Kind::kFunc) {
      return Fail("can't print " + n.String() + " of type " + std::string(v.TypeName()));
    }
    if (IsText(v)) {
      if (!Charge(v.AsString().size())) return false;
      sink_.Write(v.AsString());
      return true;
    }
    std::string text;
    if (!AppendValue(text, v, meter_.Left()) || !Charge(text.size())) {
      meter_.Stop(detail::RunMeter::Over::kMemory);
      return Spent();
    }
    // Actions print what a reference points to: a record reference prints as the record itself.
    if (v.kind() == Kind::kRecord && text.starts_with("&{")) {
      sink_.Write(std::string_view(text).substr(1));
    } else {
      sink_.Write(text);
    }
    return true;
  }

  [[gnu::noinline]] Flow WalkIfOrWith(const Value& dot, const BranchNode& b) {
    DepthGuard g(*this);
    if (!g.Ok()) return Flow::kError;
    Value v;
    const PipePlan* plan = b.pipe->plan.get();
    const bool ok = plan != nullptr && plan->held ? PlannedBody<Shape::kHeld>(dot, *b.pipe, *plan, v)
                                                  : EvalPipeline(dot, *b.pipe, v);
    if (!ok) return Flow::kError;
    if (Truth(v)) {
      return WalkList(b.type == NodeType::kWith ? v : dot, *b.list);
    }
    if (b.elseList) return WalkList(dot, *b.elseList);
    return Flow::kNormal;
  }

  // WalkIfOrWith of an if or with of a planned chain (WalkCase::kChainIf): the chain made at once.
  [[gnu::noinline]] Flow WalkChainIf(const Value& dot, const BranchNode& b) {
    if constexpr (kGuarded) {
      return WalkIfOrWith(dot, b);
    } else {
      Value v;
      if (!Planned<Shape::kChain>(dot, *b.pipe, *b.pipe->plan, v)) return Flow::kError;
      if (Truth(v)) return WalkList(b.type == NodeType::kWith ? v : dot, *b.list);
      if (b.elseList) return WalkList(dot, *b.elseList);
      return Flow::kNormal;
    }
  }

  // WalkIfOrWith of an if whose truth alone is taken (WalkCase::kTruthIf).
  [[gnu::noinline]] Flow WalkTruthIf(const Value& dot, const BranchNode& b) {
    bool truth;
    if (!TruthBody(dot, *b.pipe, *b.pipe->plan, truth)) return Flow::kError;
    if (truth) return WalkList(dot, *b.list);
    if (b.elseList) return WalkList(dot, *b.elseList);
    return Flow::kNormal;
  }

  // WalkIfOrWith of an if or with of a fused condition (BranchNode::fused), of the shape kShape (its Node::walk): the
  // same steps, positions, charges and errors, the pipeline taken from its items; the common shapes each by a loop of
  // their own. A run that counts its depth walks it as any other.
  template <WalkCase kShape>
  [[gnu::noinline]] Flow WalkFused(const Value& dot, const BranchNode& b) {
    if constexpr (kGuarded) {
      return WalkIfOrWith(dot, b);
    } else {
      const FusedItem* e = b.fused.data();
      const bool isIf = b.type == NodeType::kIf;
      bool truth;
      Value v;
      if constexpr (kShape == WalkCase::kHeldIf) {
        if (!HeldCall(dot, *e, v)) return Flow::kError;
        truth = Truth(v);
      } else if constexpr (kShape == WalkCase::kFlatIf) {
        if (isIf ? !FlatTruth(dot, e, truth) : !FlatValue(dot, e, v)) return Flow::kError;
        if (!isIf) truth = Truth(v);
      } else if constexpr (kShape == WalkCase::kNotFlatIf) {
        // (Only an if: a with takes the value.)
        At(e->at);
        if (!Step()) return Flow::kError;
        if (!FlatTruth(dot, e + 1, truth)) return Flow::kError;
        At(e->cmd);
        truth = !truth;
      } else if constexpr (kShape == WalkCase::kCallIf) {
        if (!FusedCall(dot, e, v)) return Flow::kError;
        truth = Truth(v);
      } else {
        if (isIf ? !FusedTruth(dot, e, truth) : !FusedValue(dot, e, v)) return Flow::kError;
        if (!isIf) truth = Truth(v);
      }
      if (truth) return WalkList(isIf ? dot : v, *b.list);
      if (b.elseList) return WalkList(dot, *b.elseList);
      return Flow::kNormal;
    }
  }

  // The truth of and/or at e of two held calls, as TruthBody takes it.
  [[gnu::always_inline]] bool FlatTruth(const Value& dot, const FusedItem* e, bool& truth) {
    At(e->at);
    if (!Step()) return false;
    const FusedItem* c = e + 1;
    Value v, w;
    if (!HeldCall(dot, *c, v)) return false;
    if (!HeldCall(dot, c[1 + c->count], w)) return false;
    const bool t = Truth(v), u = Truth(w);
    At(e->cmd);
    truth = e->kind == FusedItem::Kind::kOr ? (t | u) : (t & u);
    return true;
  }

  // The value of and/or at e of two held calls, as PlannedLogic makes it: the first when it decides, else the second.
  [[gnu::always_inline]] bool FlatValue(const Value& dot, const FusedItem* e, Value& out) {
    At(e->at);
    if (!Step()) return false;
    const FusedItem* c = e + 1;
    Value w;
    if (!HeldCall(dot, *c, out)) return false;
    if (!HeldCall(dot, c[1 + c->count], w)) return false;
    if (Truth(out) != (e->kind == FusedItem::Kind::kOr)) out = std::move(w);
    At(e->cmd);
    return true;
  }

  // The truth of the expression at it (advanced past it), as TruthBody takes it: an and/or/not takes each operand
  // for its truth alone.
  bool FusedTruth(const Value& dot, const FusedItem*& it, bool& truth) {
    const FusedItem& e = *it;
    if (e.kind != FusedItem::Kind::kAnd && e.kind != FusedItem::Kind::kOr && e.kind != FusedItem::Kind::kNot) {
      Value v;
      if (!FusedValue(dot, it, v)) return false;
      truth = Truth(v);
      return true;
    }
    ++it;
    At(e.at);
    if (!Step()) return false;
    const bool isOr = e.kind == FusedItem::Kind::kOr;
    bool acc = !isOr;
    for (size_t i = 0; i < e.count; ++i) {
      bool t;
      if (!FusedTruth(dot, it, t)) return false;
      acc = isOr ? (acc || t) : (acc && t);
    }
    At(e.cmd);
    truth = e.kind == FusedItem::Kind::kNot ? !acc : acc;
    return true;
  }

  // The value of the expression at it (advanced past it), as EvalPipeline makes it (an operand of and/or/not as
  // PlannedOperand takes it).
  [[gnu::noinline]] bool FusedValue(const Value& dot, const FusedItem*& it, Value& out) {
    const FusedItem& e = *it;
    switch (e.kind) {
      case FusedItem::Kind::kHeldCall:
        it += 1 + e.count;
        return HeldCall(dot, e, out);
      case FusedItem::Kind::kCall:
        return FusedCall(dot, it, out);
      case FusedItem::Kind::kSlot:
        ++it;
        At(e.at);
        out = vars_[e.slot];
        return true;
      case FusedItem::Kind::kConst:
        ++it;
        At(e.at);
        out = *e.constant;
        return true;
      case FusedItem::Kind::kNot: {
        ++it;
        At(e.at);
        if (!Step()) return false;
        Value v;
        if (!FusedValue(dot, it, v)) return false;
        At(e.cmd);
        out = Value::Bool(!Truth(v));
        return true;
      }
      default: {
        ++it;
        At(e.at);
        if (!Step()) return false;
        const bool want = e.kind == FusedItem::Kind::kOr;
        bool chosen = false;
        for (size_t i = 0; i < e.count; ++i) {
          Value v;
          if (!FusedValue(dot, it, v)) return false;
          if (!chosen && (i + 1 == e.count || Truth(v) == want)) {
            out = std::move(v);
            chosen = true;
          }
        }
        At(e.cmd);
        return true;
      }
    }
  }

  // A held call (PlannedBody<Shape::kHeld>), its operands the items after it: by address where each slot has its
  // parameter's type, else as the plan makes it.
  [[gnu::always_inline]] bool HeldCall(const Value& dot, const FusedItem& c, Value& out) {
    const FusedItem* ops = &c + 1;
    At(c.at);
    if (!Step()) return false;
    const Value* argp[kMaxDirectArgs];
    for (size_t i = 0; i < c.count; ++i) {
      const FusedItem& op = ops[i];
      if (op.kind == FusedItem::Kind::kConst) {
        argp[i] = op.constant;
        continue;
      }
      const Value* v = &vars_[op.slot];
      if (!v->IsValid() || !(v->type() == op.param || op.anyParam)) [[unlikely]]
        return PlannedCallByAddress(dot, *PlanOf(c), out);
      argp[i] = v;
    }
    return FusedInvoke(c, std::span<const Value* const>(argp, c.count), out);
  }

  // A direct call whose operands are evaluated (Planned<Shape::kCall>) from its items (it advanced past them).
  [[gnu::noinline]] bool FusedCall(const Value& dot, const FusedItem*& it, Value& out) {
    const FusedItem& c = *it++;
    At(c.at);
    if (!Step()) return false;
    DirectArgs args;
    for (size_t i = 0; i < c.count; ++i) {
      const FusedItem& op = *it;
      At(op.at);
      switch (op.kind) {
        case FusedItem::Kind::kSlot:
          ++it;
          if (!SlotOperand(args, vars_[op.slot], op.param, op.anyParam)) return false;
          continue;
        case FusedItem::Kind::kConst:
          ++it;
          args.Const(*op.constant, op.param);
          continue;
        default: {
          Value& v = args.Make();
          bool ok;
          if (op.kind == FusedItem::Kind::kHeldCall) {
            it += 1 + op.count;
            ok = HeldCall(dot, op, v);
          } else {
            ok = FusedValue(dot, it, v);
          }
          if (!ok || !MadeOperand(args, v, op.param, op.anyParam)) return false;
          continue;
        }
      }
    }
    if (args.Typed()) [[likely]]
      return FusedInvoke(c, args.Span(), out);
    return CallCopies(*c.fn, *c.cmd, PlanOf(c)->id->name, args, out);
  }

  static const PipePlan* PlanOf(const FusedItem& call) { return static_cast<const PipeNode*>(call.at)->plan.get(); }

  [[gnu::noinline, gnu::cold]] bool FusedCallFailed(const FusedItem& call, const core::Error& err) {
    return CallFailed(PlanOf(call)->id->name, err);
  }

  // InvokeDirect of a fused call: its entry and shape as the item holds them.
  [[gnu::always_inline]] bool FusedInvoke(const FusedItem& c, std::span<const Value* const> args, Value& out) {
    At(c.cmd);
    uint64_t before = meter_.bytes;
    core::Status st = CallDirect(c.direct, *c.fn, args, out);
    if (meter_.Spent()) [[unlikely]]
      return Spent();
    if (!st) [[unlikely]]
      return FusedCallFailed(c, st.error());
    if (c.noValue) {
      out = Value();
      return true;
    }
    return ChargeMade(before, out);
  }

  bool SetVar(const VariableNode& var, const Value& v) {
    if (var.slot < 0) {
      At(&var);
      return Fail("undefined variable: " + var.name);
    }
    vars_[var.slot] = v;
    return true;
  }

  // One iteration of range; kNormal to go on.
  Flow Iterate(const BranchNode& r, const Value& index, const Value& elem) {
    if (!Step()) return Flow::kError;
    const auto& decl = r.pipe->decl;
    if (decl.size() == 1 && !SetVar(*decl[0], elem)) return Flow::kError;
    if (decl.size() == 2 && (!SetVar(*decl[0], index) || !SetVar(*decl[1], elem))) return Flow::kError;
    Flow f = WalkList(elem, *r.list);
    return f == Flow::kContinue ? Flow::kNormal : f;
  }

  // The iterations of range $x := LIST over a lent list, as Iterate makes them: each element borrowed into $x and
  // the dot, the body walked. kError, or kNormal when the loop is done.
  [[gnu::noinline]] Flow RangeLent(const BranchNode& r, const Value& list, int slot, bool& ran) {
    const ListNode& body = *r.list;
    // The store is lent: its elements stay where they are until the run ends (a body may only reorder them), so
    // they are found once.
    const std::span<const Value> elems = list.Elements();
    const bool lead = !kGuarded && !r.leadSteps.empty(), runs = !body.indexRuns.empty();
    if (!elems.empty()) ran = true;
    if (!kGuarded && r.leadSteps.size() == 2) return RangeTwoLead(r, elems, slot);
    if (!kGuarded && !lead && r.keepsVar) {
      // (range $s := $p: each element borrowed into the variable alone, the dot read from there.)
      for (const Value& e : elems) {
        if (!Step()) return Flow::kError;
        Value& var = vars_[slot];
        var.BorrowFrom(e);
        const Flow f = runs ? WalkRuns<true>(var, body) : WalkList(var, body);
        if (f == Flow::kBreak) return Flow::kNormal;
        if (f == Flow::kError) return f;
      }
      return Flow::kNormal;
    }
    Value elem;
    for (size_t i = 0; i < elems.size(); ++i) {
      if (!Step()) return Flow::kError;
      elem.BorrowFrom(elems[i]);
      vars_[slot] = elem;
      Flow f;
      if (lead) {
        f = WalkLead(elem, r, body);
      } else {
        f = runs ? WalkRuns<true>(elem, body) : WalkList(elem, body);
      }
      if (f == Flow::kBreak) return Flow::kNormal;
      if (f == Flow::kError) return f;
    }
    return Flow::kNormal;
  }

  // RangeLent of a body that opens with two lead steps ($k := index $p 0, $v := index $p 1, the built-in rules'
  // every argument loop): the steps, slots and nodes read once for the whole loop; an element that does not have
  // both positions, or a budget too short for both steps, takes WalkLead.
  [[gnu::always_inline]] Flow RangeTwoLead(const BranchNode& r, std::span<const Value> elems, int slot) {
    return r.keepsVar ? RangeTwoLeadLoop<true>(r, elems, slot) : RangeTwoLeadLoop<false>(r, elems, slot);
  }

  // RangeTwoLead's loop. A body that assigns the range's variable nowhere (BranchNode::keepsVar, kKept) has each
  // element borrowed into the variable alone, the dot read from there; any other keeps the dot in a value of its own.
  template <bool kKept>
  [[gnu::always_inline]] Flow RangeTwoLeadLoop(const BranchNode& r, std::span<const Value> elems, int slot) {
    const ListNode& body = *r.list;
    const BranchNode::IndexStep first = r.leadSteps[0], second = r.leadSteps[1];
    Value* const var = vars_ + slot;
    Value* const to0 = vars_ + first.to;
    Value* const to1 = vars_ + second.to;
    const size_t need = std::max(first.at, second.at);
    const size_t count = body.nodes.size();
    const Node* const next = count > 2 ? body.nodes[2].get() : nullptr;
    std::conditional_t<kKept, std::monostate, Value> own;
    for (const Value& e : elems) {
      if (!Step()) return Flow::kError;
      const Value* dot;
      if constexpr (kKept) {
        var->BorrowFrom(e);
        dot = var;
      } else {
        own.BorrowFrom(e);
        *var = own;
        dot = &own;
      }
      const Value& elem = *dot;
      Flow f;
      const std::span<const Value> items = elem.LentElements();
      if (need < items.size() && meter_.steps + 4 <= meter_.stepCap) [[likely]] {
        to0->BorrowFrom(items[first.at]);
        to1->BorrowFrom(items[second.at]);
        meter_.steps += 4;
        At(second.cmd);
        if (next == nullptr) continue;
        f = WalkHere(elem, *next);
        if (f == Flow::kNormal && count > 3) f = WalkRuns<true>(elem, body, 3);
      } else {
        f = WalkLead(elem, r, body);
      }
      if (f == Flow::kBreak) return Flow::kNormal;
      if (f == Flow::kError) return f;
    }
    return Flow::kNormal;
  }

  // The body of a range with lead steps (BranchNode::leadSteps) over elem, the element just declared: the steps
  // taken as IndexRun takes the run, each element read from elem itself, then the rest walked as WalkRuns walks it.
  [[gnu::always_inline]] Flow WalkLead(const Value& elem, const BranchNode& r, const ListNode& body) {
    const size_t run = r.leadSteps.size();
    size_t k = 0;
    if (meter_.steps + 2 * run <= meter_.stepCap) {
      const std::span<const Value> items = elem.LentElements();
      const BranchNode::IndexStep* steps = r.leadSteps.data();
      if (run == 2 && steps[0].at < items.size() && steps[1].at < items.size()) {
        // (The common run, $k := index $p 0 and $v := index $p 1, taken whole.)
        vars_[steps[0].to].BorrowFrom(items[steps[0].at]);
        vars_[steps[1].to].BorrowFrom(items[steps[1].at]);
        k = 2;
      } else {
        for (; k < run && steps[k].at < items.size(); ++k) vars_[steps[k].to].BorrowFrom(items[steps[k].at]);
      }
      meter_.steps += 2 * k;
    }
    // None taken: the run is walked as any other (its first declaration finds what stopped this one).
    if (k == 0) return WalkRuns<true>(elem, body);
    At(r.leadSteps[k - 1].cmd);
    if (k >= body.nodes.size()) return Flow::kNormal;
    const Flow f = WalkHere(elem, *body.nodes[k]);
    if (f != Flow::kNormal) return f;
    return WalkRuns<true>(elem, body, k + 1);
  }

  [[gnu::noinline]] Flow WalkRange(const Value& dot, const BranchNode& r) {
    DepthGuard g(*this);
    if (!g.Ok()) return Flow::kError;
    Value v;
    // A variable alone (range $s := $p) is read in this frame.
    const PipePlan* plan = r.pipe->plan.get();
    const bool ok = !kGuarded && plan != nullptr && plan->kind == PipePlan::Kind::kVar
                        ? PlannedBody<Shape::kVar>(dot, *r.pipe, *plan, v)
                        : EvalPipeline(dot, *r.pipe, v);
    if (!ok) return Flow::kError;
    bool ran = false;
    switch (v.kind()) {
      case Kind::kList:
      case Kind::kArray: {
        const auto& decl = r.pipe->decl;
        if (r.pipe->declSlot >= 0 && v.Store() != nullptr && v.Store()->Lent()) {
          Flow f = RangeLent(r, v, r.pipe->declSlot, ran);
          if (f == Flow::kError) return f;
          break;
        }
        const bool withIndex = decl.size() == 2;
        // Elements are fetched afresh each time: the body may change the list.
        for (size_t i = 0;; ++i) {
          auto elems = v.Elements();
          if (i >= elems.size()) break;
          ran = true;
          Value elem = v.Store()->Lent() ? elems[i].Borrow() : elems[i];
          // The index is a value only where a variable takes it.
          Flow f = Iterate(r, withIndex ? Value::Int(static_cast<int64_t>(i)) : Value(), elem);
          if (f == Flow::kBreak) break;
          if (f == Flow::kError) return f;
        }
        break;
      }
      case Kind::kMap: {
        MapObject* m = v.Map();
        if (m == nullptr || m->Size() == 0) break;
        std::vector<std::string> keys;
        keys.reserve(m->Size());
        for (std::string_view k : m->SortedKeys()) keys.emplace_back(k);
        const Type* keyType = v.type()->Key() ? v.type()->Key() : Type::String();
        for (const std::string& k : keys) {
          ran = true;
          const Value* e = m->Get(k);
          Value elem = e == nullptr ? Value() : m->Frozen() ? e->Borrow() : *e;
          Flow f = Iterate(r, Value::OfString(keyType, k), elem);
          if (f == Flow::kBreak) break;
          if (f == Flow::kError) return f;
        }
        break;
      }
      case Kind::kInvalid:
        break;
      default:
        Fail("range can't iterate over " + ValueString(v));
        return Flow::kError;
    }
    if (!ran && r.elseList) return WalkList(dot, *r.elseList);
    return Flow::kNormal;
  }

  // ---- evaluation ----

  // A pipeline: a planned one by the function for its shape (each with a frame of its own size), else walked.
  bool EvalPipeline(const Value& dot, const PipeNode& pipe, Value& out) {
    const PipePlan* plan = pipe.plan.get();
    if (plan == nullptr) return EvalUnplanned(dot, pipe, out);
    switch (plan->kind) {
      case PipePlan::Kind::kCall:
        if (plan->held) return Planned<Shape::kHeld>(dot, pipe, *plan, out);
        return Planned<Shape::kCall>(dot, pipe, *plan, out);
      case PipePlan::Kind::kChain:
        return Planned<Shape::kChain>(dot, pipe, *plan, out);
      case PipePlan::Kind::kRead:
        if constexpr (kGuarded) return Planned<Shape::kChain>(dot, pipe, *plan, out);
        return PlannedRead(dot, pipe, *plan, out);
      case PipePlan::Kind::kVar:
        // (A walked run takes the command itself.)
        if constexpr (kGuarded) return EvalUnplanned(dot, pipe, out);
        return Planned<Shape::kVar>(dot, pipe, *plan, out);
      default:
        return Planned<Shape::kLogic>(dot, pipe, *plan, out);
    }
  }

  [[gnu::noinline]] bool EvalUnplanned(const Value& dot, const PipeNode& pipe, Value& out) {
    DepthGuard g(*this);
    if (!g.Ok()) return false;
    At(&pipe);
    Value value;
    for (size_t i = 0; i < pipe.cmds.size(); ++i) {
      if (i == 0) {
        if (!EvalCommand(dot, *pipe.cmds[0], nullptr, value)) return false;
        continue;
      }
      Value next;
      if (!EvalCommand(dot, *pipe.cmds[i], &value, next)) return false;
      value = std::move(next);
    }
    for (const auto& var : pipe.decl) {
      if (!SetVar(*var, value)) return false;
    }
    out = std::move(value);
    return true;
  }

  // The shapes of planned pipelines, each run by its own instance of Planned (a call with a text piped in is a kCall
  // too: one copy of the call's code serves both).
  enum class Shape { kHeld, kCall, kChain, kLogic, kVar };

  // A planned pipeline: what EvalPipeline, EvalCommand and EvalFunction do for its one call, in the same order. The
  // value goes straight to out (a fresh value of the caller's, which drops it on a failure).
  template <Shape kShape>
  [[gnu::noinline]] bool Planned(const Value& dot, const PipeNode& pipe, const PipePlan& plan, Value& out) {
    return PlannedBody<kShape>(dot, pipe, plan, out);
  }

  template <Shape kShape>
  [[gnu::always_inline]] bool PlannedBody(const Value& dot, const PipeNode& pipe, const PipePlan& plan, Value& out) {
    DepthGuard g(*this);
    if (!g.Ok()) return false;
    At(&pipe);
    if (!Step()) return false;
    if constexpr (kShape == Shape::kCall) {
      if (plan.hasHead) {
        // The first command, the text, is a step of its own.
        At(plan.head);
        if (!Step()) return false;
      }
    }
    bool ok;
    if constexpr (kShape == Shape::kChain) {
      ok = PlannedChain(dot, plan, out);
    } else if constexpr (kShape == Shape::kVar) {
      // The variable's own command (EvalVariableNode): declared, so it has a slot.
      At(plan.var);
      out = vars_[plan.var->slot];
      ok = true;
    } else {
      // A held call and and/or/not place each operand (and the call) before anything in them can fail.
      if constexpr (kShape != Shape::kHeld && kShape != Shape::kLogic) At(plan.id);
      if constexpr (kShape == Shape::kHeld) ok = PlannedDirect(dot, plan, out);
      if constexpr (kShape == Shape::kCall) ok = PlannedCall(dot, plan, out);
      if constexpr (kShape == Shape::kLogic) ok = PlannedLogic(dot, plan, out);
    }
    if (!ok) return false;
    if (plan.declares) [[unlikely]] {
      // ($h := "Referer" | Lookup $.RequestHeaders: one variable, declared.)
      if (pipe.declSlot >= 0) [[likely]] {
        vars_[pipe.declSlot] = out;
        return true;
      }
      return DeclareAll(pipe, out);
    }
    return true;
  }

  // Planned<Shape::kChain> of a read of one name ($x.A: PipePlan::Kind::kRead) in a frame of its own, which makes none
  // of a chain call's values: the same steps, positions and errors.
  [[gnu::noinline]] bool PlannedRead(const Value& dot, const PipeNode& pipe, const PipePlan& plan, Value& out) {
    At(&pipe);
    if (!Step()) return false;
    At(plan.var);
    const int done = ReadMember(*plan.var, out);
    if (done == 0) return false;
    if (done < 0 && !EvalChained(dot, *plan.var, Args(*plan.cmd), out)) return false;
    if (plan.declares) {
      // (range $p := $.QueryArgs, $c := $.Config: one variable, declared.)
      if (pipe.declSlot >= 0) [[likely]] {
        vars_[pipe.declSlot] = out;
        return true;
      }
      return DeclareAll(pipe, out);
    }
    return true;
  }

  [[gnu::noinline]] bool DeclareAll(const PipeNode& pipe, const Value& v) {
    if (pipe.declSlot >= 0) {
      vars_[pipe.declSlot] = v;
      return true;
    }
    for (const auto& var : pipe.decl) {
      if (!SetVar(*var, v)) return false;
    }
    return true;
  }

  // A call whose operands are all slots and constants: by address through the direct entry when each slot already
  // has its parameter's type (a constant was made for it), else as PlannedCall makes it (the operands are read
  // again: reading them has no effect).
  [[gnu::always_inline]] bool PlannedDirect(const Value& dot, const PipePlan& plan, Value& out) {
    const Value* argp[kMaxDirectArgs];
    size_t n = 0;
    for (const PlanOperand& op : plan.operands) {
      if (op.kind != PlanOperand::Kind::kSlot) {
        argp[n++] = op.constant;
        continue;
      }
      const Value* v = &vars_[op.slot];
      if (!v->IsValid() || !(v->type() == op.param || op.anyParam)) return PlannedCallByAddress(dot, plan, out);
      argp[n++] = v;
    }
    return InvokeDirect(*plan.fn, *plan.cmd, plan.id->name, std::span<const Value* const>(argp, n), out);
  }

  // A library call as EvalCall makes it: each operand converted to its parameter, then the call.
  [[gnu::always_inline]] bool PlannedCall(const Value& dot, const PipePlan& plan, Value& out) {
    if (plan.direct) return CallByAddressBody(dot, plan, out);
    ArgBuf argv;
    if (!PlanOperands(dot, plan, argv)) return false;
    return Invoke(*plan.fn, *plan.cmd, plan.id->name, argv, out);
  }

  // PlannedCall of a function with a direct entry: the same operands evaluated and converted in the same order, then
  // the direct entry when each has its parameter's type, else the native with copies of them.
  [[gnu::noinline]] bool PlannedCallByAddress(const Value& dot, const PipePlan& plan, Value& out) {
    return CallByAddressBody(dot, plan, out);
  }

  // PlannedCallByAddress in its caller's frame (a planned call of its own shape).
  [[gnu::always_inline]] bool CallByAddressBody(const Value& dot, const PipePlan& plan, Value& out) {
    DirectArgs args(plan.assigns);
    if (!PlanOperands(dot, plan, args)) return false;
    return CallByAddress(*plan.fn, *plan.cmd, plan.id->name, args, out);
  }

  // A slot's value as the next operand of a call (Holder as PlanOperands takes it): held as it is where it has its
  // parameter's type, else converted (false: the run failed).
  template <class Holder>
  [[gnu::always_inline]] bool SlotOperand(Holder& args, const Value& v, const Type* param, bool anyParam) {
    if (v.IsValid() && (v.type() == param || anyParam)) {
      args.Held(v, param);
      return true;
    }
    Value& a = args.Make();
    if (!ValidateType(v, param, a)) return false;
    args.Set(a, param);
    return true;
  }

  // An evaluated operand v (made by args.Make) converted to its parameter and set (false: the run failed).
  template <class Holder>
  [[gnu::always_inline]] bool MadeOperand(Holder& args, Value& v, const Type* param, bool anyParam) {
    if (!v.IsValid() || !(v.type() == param || anyParam)) {
      Value a;
      if (!ValidateType(std::as_const(v), param, a)) return false;
      v = std::move(a);
    }
    args.Set(v, param);
    return true;
  }

  // The operands of a planned call, in order, each converted to its parameter, into an ArgBuf (copies) or DirectArgs
  // (slots and constants by address): Held takes a slot that has its parameter's type, Const a constant, and Make a
  // value of the holder's own that an evaluation or conversion sets.
  template <class Holder>
  [[gnu::always_inline]] bool PlanOperands(const Value& dot, const PipePlan& plan, Holder& args) {
    for (const PlanOperand& op : plan.operands) {
      At(op.node);
      switch (op.kind) {
        case PlanOperand::Kind::kSlot: {
          const Value& v = vars_[op.slot];
          if (v.IsValid() && (v.type() == op.param || op.anyParam)) {
            args.Held(v, op.param);
            continue;
          }
          Value& a = args.Make();
          if (!ValidateType(v, op.param, a)) return false;
          args.Set(a, op.param);
          continue;
        }
        case PlanOperand::Kind::kConst:
          args.Const(*op.constant, op.param);
          continue;
        case PlanOperand::Kind::kPipe:
        case PlanOperand::Kind::kHeldPipe:
        case PlanOperand::Kind::kChain: {
          Value& v = args.Make();
          // A direct call of slots and constants ((len $v) in gt (len $v) 128) is made here.
          bool ok = op.kind == PlanOperand::Kind::kPipe ? EvalPipeline(dot, *op.pipe, v)
                    : op.kind == PlanOperand::Kind::kHeldPipe
                        ? PlannedBody<Shape::kHeld>(dot, *op.pipe, *op.pipe->plan, v)
                        : EvalChained(dot, *op.var, Args(), v);
          if (!ok || !MadeOperand(args, v, op.param, op.anyParam)) return false;
          continue;
        }
        case PlanOperand::Kind::kNode: {
          Value& a = args.Make();
          if (!EvalArg(dot, op.param, *op.node, a)) return false;
          args.Set(a, op.param);
          continue;
        }
      }
    }
    return true;
  }

  // The call of DirectArgs: through the direct entry when they have their types (in the caller's frame), else the
  // native.
  [[gnu::always_inline]] bool CallByAddress(const Callable& fn, const Node& node, const std::string& name,
                                            const DirectArgs& args, Value& out) {
    if (args.Typed()) [[likely]]
      return InvokeDirect(fn, node, name, args.Span(), out);
    return CallCopies(fn, node, name, args, out);
  }

  // CallByAddress of arguments that do not all have their parameters' types: the native with copies of them.
  [[gnu::noinline]] bool CallCopies(const Callable& fn, const Node& node, const std::string& name,
                                    const DirectArgs& args, Value& out) {
    ArgBuf argv;
    args.CopyTo(argv);
    return Invoke(fn, node, name, argv, out);
  }

  // One operand of and/or/not, taken as it is: a direct call of slots and constants, the common operand, made in the
  // caller's frame, any other by OtherOperand.
  [[gnu::always_inline]] bool PlannedOperand(const Value& dot, const PlanOperand& op, Value& v) {
    if (op.kind != PlanOperand::Kind::kHeldPipe) return OtherOperand(dot, op, v);
    At(op.node);
    return PlannedBody<Shape::kHeld>(dot, *op.pipe, *op.pipe->plan, v);
  }

  [[gnu::noinline]] bool OtherOperand(const Value& dot, const PlanOperand& op, Value& v) {
    At(op.node);
    switch (op.kind) {
      case PlanOperand::Kind::kSlot:
        v = vars_[op.slot];
        return true;
      case PlanOperand::Kind::kConst:
        v = *op.constant;
        return true;
      case PlanOperand::Kind::kPipe:
      case PlanOperand::Kind::kHeldPipe:
        return EvalPipeline(dot, *op.pipe, v);
      case PlanOperand::Kind::kChain:
        return ChainedOperand(dot, *op.var, v);
      case PlanOperand::Kind::kNode:
        break;
    }
    return EvalArg(dot, nullptr, *op.node, v);
  }

  // A planned chain $x.A.M args: called by address at once where PlannedChainCall can, else evaluated.
  [[gnu::always_inline]] bool PlannedChain(const Value& dot, const PipePlan& plan, Value& out) {
    if constexpr (!kGuarded) {
      if (plan.readOperands) {
        const int done = PlannedChainCall(dot, plan, out);
        if (done >= 0) return done != 0;
      } else if (plan.kind == PipePlan::Kind::kRead) {
        // One name and no operands ($x.A: the command holds the variable alone), read as EvalChained reads it,
        // without a look at the command, which lies in the cold region. (A name given operands that are not read,
        // a map's key or a field, is EvalField's error.)
        At(plan.var);
        if (const int done = ReadMember(*plan.var, out); done >= 0) return done != 0;
      }
    }
    return EvalChained(dot, *plan.var, Args(*plan.cmd), out);
  }

  // The chain of a plan with read operands (PipePlan::readOperands), as EvalChained makes it, where each name before
  // the last is a key of a frozen map (read as a borrowed value) and the last names a method with a direct entry of the
  // receiver's type (both as the names' member caches hold them): 1 when the call succeeded, 0 when the run failed, -1
  // (nothing done) for every other chain, and where the operands are all slots, for one whose slots do not all have
  // their parameters' types.
  [[gnu::always_inline]] int PlannedChainCall(const Value& dot, const PipePlan& plan, Value& out) {
    const VariableNode& var = *plan.var;
    const MemberCache* caches = var.caches.get();
    const size_t n = var.syms.size();
    Value held, embedded;
    const Value* recv = &vars_[var.slot];
    for (size_t i = 0; i + 1 < n; ++i) {
      const Type* t = recv->type();
      const MemberCache& c = caches[i];
      if (t == nullptr || t->kind() != Kind::kMap || (t->Key() != nullptr && t->Key()->kind() != Kind::kString) ||
          c.type.load(std::memory_order_acquire) != t || !c.absent) {
        return -1;
      }
      const MapObject* mo = recv->Map();
      if (mo == nullptr || !mo->Frozen()) return -1;
      const uint32_t hint = c.keyAt.load(std::memory_order_relaxed);
      size_t at = hint;
      const Value* e = mo->GetNear(var.fields[i], at);
      if (e == nullptr) {
        // No such key: no value, and every name after it reached through no value (its operands not evaluated).
        At(&var);
        out = Value();
        return 1;
      }
      if (at != hint && at < UINT32_MAX) c.keyAt.store(static_cast<uint32_t>(at), std::memory_order_relaxed);
      held.AssignBorrowed(*e);
      recv = &held;
    }
    const Type* t = recv->type();
    const MemberCache& c = caches[n - 1];
    if (t == nullptr || c.type.load(std::memory_order_acquire) != t || c.absent) return -1;
    const Type::Member& m = c.member;
    if (m.method == nullptr || m.depth > 1 || (t->kind() == Kind::kRecord && recv->RecordPtr() == nullptr)) return -1;
    if (m.depth == 1) {
      // A method of a record the receiver embeds directly: called on that record (a missing one is EvalField's
      // error).
      recv = &Embedded(m, *recv, embedded);
      if (!recv->IsValid() || (recv->kind() == Kind::kRecord && recv->RecordPtr() == nullptr)) return -1;
    }
    const Callable& fn = *m.method->fn;
    // (A plan with read operands holds one for each of its command's operands: the command itself, in the cold
    // region, is not read.)
    const size_t numOps = plan.operands.size();
    if (fn.direct == nullptr || fn.variadic || fn.params.size() != numOps || numOps + 1 > kMaxDirectArgs) return -1;
    if (plan.reads) return ChainCallOperands(dot, plan, fn, *recv, out);
    const Value* argp[kMaxDirectArgs];
    argp[0] = recv;
    for (size_t i = 0; i < numOps; ++i) {
      const Value& v = vars_[plan.operands[i].slot];
      const Type* param = fn.params[i];
      if (!v.IsValid() || !(v.type() == param || IsAny(param))) return -1;
      argp[i + 1] = &v;
    }
    return InvokeDirect(fn, var, var.fields[n - 1], std::span<const Value* const>(argp, numOps + 1), out) ? 1 : 0;
  }

  // PlannedChainCall's call of fn on recv where an operand is not a slot: the operands evaluated and converted in
  // order as EvalCall's CallOperands takes them (nothing assigns a variable: the plan has no such operand), then the
  // call by address. Once the chain has been found nothing is done again: 1 when the call succeeded, 0 when the run
  // failed.
  [[gnu::noinline]] int ChainCallOperands(const Value& dot, const PipePlan& plan, const Callable& fn, const Value& recv,
                                          Value& out) {
    DirectArgs args;
    args.Held(recv, nullptr);
    for (size_t i = 0; i < plan.operands.size(); ++i) {
      const PlanOperand& op = plan.operands[i];
      const Type* t = fn.params[i];
      At(op.node);
      if (op.kind == PlanOperand::Kind::kSlot || op.nodeType == NodeType::kDot) {
        const Value& v = op.kind == PlanOperand::Kind::kSlot ? vars_[op.slot] : dot;
        if (v.IsValid() && (IsAny(t) || v.type() == t)) {
          args.Held(v, t);
          continue;
        }
        Value& a = args.Make();
        if (!ValidateType(v, t, a)) return 0;
        args.Set(a, t);
        continue;
      }
      if (op.constant != nullptr && (IsAny(t) || t == Type::String())) {
        // A text for a parameter that takes a string as it is.
        args.Const(*op.constant, t);
        continue;
      }
      Value& a = args.Make();
      bool ok;
      switch (op.kind) {
        case PlanOperand::Kind::kChain: {
          const int done = ReadMember(*op.var, a);
          ok = done < 0 ? EvalArg(dot, t, *op.node, a) : done > 0 && ToParam(a, t);
          break;
        }
        case PlanOperand::Kind::kPipe:
        case PlanOperand::Kind::kHeldPipe:
          ok = EvalPipeline(dot, *op.pipe, a) && ToParam(a, t);
          break;
        default:
          // A text or a whole number for a parameter that takes it as it is (no range to check), else as EvalArg
          // converts the constant.
          if (op.nodeType == NodeType::kString && (IsAny(t) || t->kind() == Kind::kString)) {
            a = Value::BorrowString(IsAny(t) ? Type::String() : t, static_cast<const StringNode*>(op.node)->text);
            ok = true;
          } else if (const Kind k = IsAny(t) ? Kind::kInvalid : t->kind();
                     op.nodeType == NodeType::kNumber &&
                     (k == Kind::kInt || k == Kind::kInt64 || k == Kind::kUint || k == Kind::kUint64)) {
            const auto& num = static_cast<const NumberNode&>(*op.node);
            if (num.isInt && (k == Kind::kInt || k == Kind::kInt64)) {
              a = Value::OfInt(t, num.i);
              ok = true;
            } else if (num.isUint && (k == Kind::kUint || k == Kind::kUint64)) {
              a = Value::OfUint(t, num.u);
              ok = true;
            } else {
              ok = EvalArg(dot, t, *op.node, a);
            }
          } else {
            ok = EvalArg(dot, t, *op.node, a);
          }
          break;
      }
      if (!ok) return 0;
      args.Set(a, t);
    }
    const VariableNode& var = *plan.var;
    return CallByAddress(fn, var, var.fields.back(), args, out) ? 1 : 0;
  }

  // An evaluated value converted to the parameter t, as EvalArg converts it: false (the run failed) where it cannot be.
  bool ToParam(Value& v, const Type* t) {
    if (v.IsValid() && (IsAny(t) || v.type() == t)) return true;
    Value a;
    if (!ValidateType(std::as_const(v), t, a)) return false;
    v = std::move(a);
    return true;
  }

  // EvalChained of an operand of and/or/not, out of line (OtherOperand's other cases are the common ones).
  [[gnu::noinline]] bool ChainedOperand(const Value& dot, const VariableNode& v, Value& out) {
    return EvalChained(dot, v, Args(), out);
  }

  // EvalVariableNode of a declared variable with fields. The variable is read in place: the chain reads it before
  // any operand is evaluated (a method's receiver is the call's first argument).
  bool EvalChained(const Value& dot, const VariableNode& v, Args args, Value& out) {
    At(&v);
    if constexpr (!kGuarded) {
      if (v.syms.size() == 1 && args.size() <= 1) {
        if (const int done = ReadMember(v, out); done >= 0) return done != 0;
      }
    }
    return EvalFieldChain(dot, vars_[v.slot], v, v.fields, v.syms, v.caches.get(), args, nullptr, out);
  }

  // $x.A without operands, as EvalField reads it, where the name's member cache holds the variable's type and A is
  // a field of it (its own or of a record it embeds directly) or a key of a text-keyed map: 1 when read, 0 when the
  // run failed, -1 (nothing done) for every other case.
  // (The kept field's read, the common one, is all this frame does: the others are ReadCached's.)
  [[gnu::noinline]] int ReadMember(const VariableNode& v, Value& out) {
    const Value& recv = vars_[v.slot];
    const Type* t = recv.type();
    // A kept field, as the node holds it for the receiver's type (no value has no type: it holds none for that).
    if (v.keptType.load(std::memory_order_acquire) == t) {
      if (const void* p = recv.RecordPtr(); p != nullptr) {
        const Value& kept =
            *reinterpret_cast<const Value*>(static_cast<const char*>(p) + v.keptAt.load(std::memory_order_relaxed));
        if (kept.IsValid()) [[likely]] {
          out = kept;
          return 1;
        }
      }
    }
    return ReadCached(v, recv, out);
  }

  // ReadMember of any but a kept field that holds a value: by the name's member cache.
  [[gnu::noinline]] int ReadCached(const VariableNode& v, const Value& recv, Value& out) {
    const Type* t = recv.type();
    const MemberCache* c = v.caches.get();
    if (t == nullptr || c == nullptr || c->type.load(std::memory_order_acquire) != t) return -1;
    if (c->absent) {
      if (t->kind() != Kind::kMap || (t->Key() != nullptr && t->Key()->kind() != Kind::kString)) return -1;
      const MapObject* mo = recv.Map();
      if (mo == nullptr) return -1;
      const uint32_t hint = c->keyAt.load(std::memory_order_relaxed);
      size_t at = hint;
      const Value* e = mo->GetNear(v.fields[0], at);
      if (e == nullptr) {
        out = Value();
        return 1;
      }
      if (at != hint && at < UINT32_MAX) c->keyAt.store(static_cast<uint32_t>(at), std::memory_order_relaxed);
      out = mo->Frozen() ? e->Borrow() : *e;
      return 1;
    }
    const Type::Member& m = c->member;
    if (m.kept >= 0) {
      // A field the receiver's object keeps: its value once made (a record of no object has none). The node notes it
      // for the cache's type (every run writes the same two: the cache's type and member never change once set).
      if (v.keptType.load(std::memory_order_relaxed) != t) {
        v.keptAt.store(m.kept, std::memory_order_relaxed);
        v.keptType.store(t, std::memory_order_release);
      }
      if (const void* p = recv.RecordPtr(); p != nullptr) {
        const Value& kept = *reinterpret_cast<const Value*>(static_cast<const char*>(p) + m.kept);
        if (kept.IsValid()) {
          out = kept;
          return 1;
        }
      }
    }
    if (m.method != nullptr || m.depth > 1 || (recv.kind() == Kind::kRecord && recv.RecordPtr() == nullptr)) {
      return -1;
    }
    if (m.depth == 0) {
      out = m.field->get(recv);
      return 1;
    }
    Value held;
    const Value& embedded = Embedded(m, recv, held);
    if (!embedded.IsValid() || (embedded.kind() == Kind::kRecord && embedded.RecordPtr() == nullptr)) {
      NilPointer(t, v.fields[0]);
      return 0;
    }
    out = m.field->get(embedded);
    return 1;
  }

  // The record recv embeds directly that holds m (m.path[0]), as its getter gives it: the one recv's object keeps,
  // where it keeps one, else the getter's (in held).
  static const Value& Embedded(const Type::Member& m, const Value& recv, Value& held) {
    if (m.keptEmbedded >= 0) {
      if (const void* p = recv.RecordPtr(); p != nullptr) {
        const Value& kept = *reinterpret_cast<const Value*>(static_cast<const char*>(p) + m.keptEmbedded);
        if (kept.IsValid()) return kept;
      }
    }
    held = m.path[0]->get(recv);
    return held;
  }

  // The truth of the value Planned<Shape::kLogic> gives (IsTruthPlan): the same steps, positions, charges and
  // errors, each operand taken for its truth alone (a nested and/or/not without its value made).
  [[gnu::noinline]] bool PlannedTruth(const Value& dot, const PipeNode& pipe, const PipePlan& plan, bool& truth) {
    return TruthBody(dot, pipe, plan, truth);
  }

  // PlannedTruth in its caller's frame (an if's own truth; a nested and/or/not goes out of line).
  [[gnu::always_inline]] bool TruthBody(const Value& dot, const PipeNode& pipe, const PipePlan& plan, bool& truth) {
    At(&pipe);
    if (!Step()) return false;
    // Each operand is placed before anything in it can fail.
    // and: true when every operand is (its value the first that is not, else the last); or: when any is; not: when
    // its operand is not.
    const bool isOr = plan.kind == PipePlan::Kind::kOr;
    bool acc = !isOr;
    for (const PlanOperand& op : plan.operands) {
      bool t;
      if (op.kind == PlanOperand::Kind::kPipe && IsTruthPlan(*op.pipe)) {
        At(op.node);
        if (!PlannedTruth(dot, *op.pipe, *op.pipe->plan, t)) return false;
      } else {
        Value v;
        if (!PlannedOperand(dot, op, v)) return false;
        t = Truth(v);
      }
      acc = isOr ? (acc || t) : (acc && t);
    }
    At(plan.cmd);
    truth = plan.kind == PipePlan::Kind::kNot ? !acc : acc;
    return true;
  }

  // and, or and not as EvalBuiltin evaluates them.
  [[gnu::always_inline]] bool PlannedLogic(const Value& dot, const PipePlan& plan, Value& out) {
    if (plan.kind == PipePlan::Kind::kNot) {
      Value v;
      if (!PlannedOperand(dot, plan.operands[0], v)) return false;
      At(plan.cmd);
      out = Value::Bool(!Truth(v));
      return true;
    }
    const bool want = plan.kind == PipePlan::Kind::kOr;
    const size_t n = plan.operands.size();
    bool chosen = false;
    for (size_t i = 0; i < n; ++i) {
      Value v;
      if (!PlannedOperand(dot, plan.operands[i], v)) return false;
      if (!chosen && (i + 1 == n || Truth(v) == want)) {
        out = std::move(v);
        chosen = true;
      }
    }
    At(plan.cmd);
    return true;
  }

  bool NotAFunction(Args args, const Value* final) {
    if (args.size() > 1 || final != nullptr) {
      return Fail("can't give argument to non-function " + args[0]->String());
    }
    return true;
  }

  bool EvalCommand(const Value& dot, const CommandNode& cmd, const Value* final, Value& out) {
    if (!Step()) return false;
    const Node& first = *cmd.args[0];
    Args args(cmd);
    switch (first.type) {
      case NodeType::kField:
        return EvalFieldNode(dot, static_cast<const FieldNode&>(first), args, final, out);
      case NodeType::kChain:
        return EvalChainNode(dot, static_cast<const ChainNode&>(first), args, final, out);
      case NodeType::kIdentifier:
        return EvalFunction(dot, static_cast<const IdentifierNode&>(first), cmd, args, final, out);
      case NodeType::kPipe:
        if (!NotAFunction(args, final)) return false;
        return EvalPipeline(dot, static_cast<const PipeNode&>(first), out);
      case NodeType::kVariable:
        return EvalVariableNode(dot, static_cast<const VariableNode&>(first), args, final, out);
      default:
        break;
    }
    At(&first);
    if (!NotAFunction(args, final)) return false;
    switch (first.type) {
      case NodeType::kBool:
        out = Value::Bool(static_cast<const BoolNode&>(first).value);
        return true;
      case NodeType::kDot:
        out = dot;
        return true;
      case NodeType::kNil:
        return Fail("nil is not a command");
      case NodeType::kNumber:
        return IdealConstant(static_cast<const NumberNode&>(first), out);
      case NodeType::kString:
        out = Value::BorrowString(Type::String(), static_cast<const StringNode&>(first).text);
        return true;
      default:
        return Fail("can't evaluate command " + core::Quote(first.String()));
    }
  }

  bool IdealConstant(const NumberNode& n, Value& out) {
    switch (n.ideal) {
      case NumberNode::Ideal::kComplex:
        out = Value::OfComplex(Type::Complex128(), 0, n.im);
        return true;
      case NumberNode::Ideal::kFloat:
        out = Value::Float64(n.f);
        return true;
      case NumberNode::Ideal::kInt:
        out = Value::Int(n.i);
        return true;
      case NumberNode::Ideal::kOverflow:
        At(&n);
        return Fail(n.text + " overflows int");
    }
    out = Value();
    return true;
  }

  bool EvalFieldNode(const Value& dot, const FieldNode& f, Args args, const Value* final, Value& out) {
    At(&f);
    return EvalFieldChain(dot, dot, f, f.fields, f.syms, f.caches.get(), args, final, out);
  }

  bool EvalChainNode(const Value& dot, const ChainNode& c, Args args, const Value* final, Value& out) {
    if (c.node->type == NodeType::kNil) {
      At(&c);
      return Fail("indirection through explicit nil in " + c.String());
    }
    Value pipe;
    if (!EvalArg(dot, nullptr, *c.node, pipe)) return false;
    return EvalFieldChain(dot, pipe, c, c.fields, c.syms, c.caches.get(), args, final, out);
  }

  bool EvalVariableNode(const Value& dot, const VariableNode& v, Args args, const Value* final, Value& out) {
    At(&v);
    if (v.slot < 0) return Fail("undefined variable: " + v.name);
    if (v.fields.empty()) {
      if (!NotAFunction(args, final)) return false;
      out = vars_[v.slot];
      return true;
    }
    if constexpr (!kGuarded) {
      if (v.syms.size() == 1 && args.size() <= 1 && final == nullptr) {
        if (const int done = ReadMember(v, out); done >= 0) return done != 0;
      }
    }
    Value receiver = vars_[v.slot];
    return EvalFieldChain(dot, receiver, v, v.fields, v.syms, v.caches.get(), args, final, out);
  }

  bool EvalFieldChain(const Value& dot, const Value& receiver, const Node& node, const TreeVector<std::string>& names,
                      const TreeVector<Symbol>& syms, const MemberCache* caches, Args args, const Value* final,
                      Value& out) {
    size_t n = syms.size();
    auto cache = [caches](size_t i) { return caches == nullptr ? nullptr : caches + i; };
    if (n == 1) return EvalField(dot, syms[0], names[0], caches, node, args, final, receiver, out);
    Value hold[2];
    const Value* cur = &receiver;
    for (size_t i = 0; i + 1 < n; ++i) {
      Value& next = hold[i & 1];
      Value tmp;
      if (!EvalField(dot, syms[i], names[i], cache(i), node, {}, nullptr, *cur, tmp)) return false;
      next = std::move(tmp);
      cur = &next;
    }
    return EvalField(dot, syms[n - 1], names[n - 1], cache(n - 1), node, args, final, *cur, out);
  }

  // The member sym names in t: the cached one when the cache holds t, else looked up (and cached, found or not, if
  // the cache is still free). Null when t has no such member.
  static const Type::Member* FindMember(const Type* t, Symbol sym, const MemberCache* cache, Type::Member& found) {
    if (cache != nullptr && cache->type.load(std::memory_order_acquire) == t) {
      return cache->absent ? nullptr : &cache->member;
    }
    const bool has = t->Lookup(sym, found);
    if (cache != nullptr && !cache->claimed.exchange(true, std::memory_order_acq_rel)) {
      if (has) cache->member = found;
      cache->absent = !has;
      cache->type.store(t, std::memory_order_release);
    }
    return has ? &found : nullptr;
  }

  bool EvalField(const Value& dot, Symbol sym, const std::string& name, const MemberCache* cache, const Node& node,
                 Args args, const Value* final, const Value& receiver, Value& out) {
    if (!receiver.IsValid()) {
      out = Value();  // reached through no value: no value, arguments not evaluated
      return true;
    }
    const Type* t = receiver.type();
    Type::Member found;
    const Type::Member* member = FindMember(t, sym, cache, found);
    if (member != nullptr) {
      const Type::Member& m = *member;
      Value embedded;
      const Value* recv = &receiver;
      for (int i = 0; i < m.depth; ++i) {
        if (recv->kind() == Kind::kRecord && recv->RecordPtr() == nullptr) {
          return NilPointer(t, name);
        }
        Value next = m.path[i]->get(*recv);
        embedded = std::move(next);
        recv = &embedded;
        if (!recv->IsValid()) return NilPointer(t, name);
      }
      if (recv->kind() == Kind::kRecord && recv->RecordPtr() == nullptr) return NilPointer(t, name);
      if (m.method) return EvalCall(dot, *m.method->fn, recv, node, name, args, final, out);
      if (args.size() > 1 || final != nullptr) return Fail(name + " has arguments but cannot be invoked as field");
      out = m.field->get(*recv);
      return true;
    }
    bool hasArgs = args.size() > 1 || final != nullptr;
    if (t->kind() == Kind::kMap && (t->Key() == nullptr || t->Key()->kind() == Kind::kString)) {
      if (hasArgs) return Fail(name + " is not a method but has arguments");
      MapObject* mo = receiver.Map();
      const Value* v = nullptr;
      if (mo != nullptr && cache != nullptr) {
        const uint32_t hint = cache->keyAt.load(std::memory_order_relaxed);
        size_t at = hint;
        v = mo->GetNear(name, at);
        if (v != nullptr && at != hint && at < UINT32_MAX) {
          cache->keyAt.store(static_cast<uint32_t>(at), std::memory_order_relaxed);
        }
      } else if (mo != nullptr) {
        v = mo->Get(name);
      }
      out = v == nullptr ? Value() : mo->Frozen() ? v->Borrow() : *v;
      return true;
    }
    if (t->kind() == Kind::kRecord && receiver.RecordPtr() == nullptr) return NilPointer(t, name);
    return Fail("can't evaluate field " + name + " in type " + t->Name());
  }

  [[gnu::noinline, gnu::cold]] bool NilPointer(const Type* t, const std::string& name) {
    return Fail("nil pointer evaluating " + t->Name() + "." + name);
  }

  bool EvalFunction(const Value& dot, const IdentifierNode& id, const Node& cmd, Args args, const Value* final,
                    Value& out) {
    At(&id);
    if (id.builtin != BuiltinId::kNone) return EvalBuiltin(dot, id, cmd, args, final, out);
    return EvalCall(dot, *id.fn, nullptr, cmd, id.name, args, final, out);
  }

  // The arity check of a call: false (and the run failed) when the count of arguments does not fit.
  bool CheckArity(const Callable& fn, const std::string& name, size_t numArgs, const Value* final) {
    size_t numIn = numArgs + (final ? 1 : 0);
    size_t nparams = fn.params.size();
    if (fn.variadic ? numIn >= nparams : numIn == nparams) [[likely]]
      return true;
    return WrongArity(fn, name, numArgs, numIn);
  }

  [[gnu::cold]] bool WrongArity(const Callable& fn, const std::string& name, size_t numArgs, size_t numIn) {
    size_t nparams = fn.params.size();
    if (fn.variadic) {
      return Fail("wrong number of args for " + name + ": want at least " + std::to_string(nparams) + " got " +
                  std::to_string(numArgs));
    }
    return Fail("wrong number of args for " + name + ": want " + std::to_string(nparams) + " got " +
                std::to_string(numIn));
  }

  // and, or, not and index, evaluated here as calling them would: every operand evaluated in order (the pipeline's
  // value last), then the same result and the same errors, without an argument buffer or a native call.
  bool EvalBuiltin(const Value& dot, const IdentifierNode& id, const Node& node, Args args, const Value* final,
                   Value& out) {
    Args argNodes = args.Rest();
    if (!CheckArity(*id.fn, id.name, argNodes.size(), final)) return false;
    const size_t numIn = argNodes.size() + (final ? 1 : 0);
    // Operand i into v (any type is accepted: operands are taken as they are).
    auto operand = [&](size_t i, Value& v) {
      if (i >= argNodes.size()) {
        v = *final;
        return true;
      }
      if (const PreparedArg* p = argNodes.Prepared(i)) {
        At(argNodes[i].get());
        if (p->kind == PreparedArg::Kind::kSlot) {
          v = vars_[p->slot];
          return true;
        }
        if (p->kind == PreparedArg::Kind::kConst && p->constFor == id.fn) {
          v = p->constant;
          return true;
        }
      }
      return EvalArg(dot, nullptr, *argNodes[i], v);
    };
    switch (id.builtin) {
      case BuiltinId::kAnd:
      case BuiltinId::kOr: {
        // and: the first operand that is not true, else the last; or: the first that is true, else the last.
        const bool want = id.builtin == BuiltinId::kOr;
        bool chosen = false;
        for (size_t i = 0; i < numIn; ++i) {
          Value v;
          if (!operand(i, v)) return false;
          if (!chosen && (i + 1 == numIn || Truth(v) == want)) {
            out = std::move(v);
            chosen = true;
          }
        }
        At(&node);
        return true;
      }
      case BuiltinId::kNot: {
        Value v;
        if (!operand(0, v)) return false;
        At(&node);
        out = Value::Bool(!Truth(v));
        return true;
      }
      case BuiltinId::kIndex: {
        Value index[4];
        if (numIn > 1 + std::size(index)) break;
        Value item;
        if (!operand(0, item)) return false;
        for (size_t i = 1; i < numIn; ++i) {
          if (!operand(i, index[i - 1])) return false;
        }
        At(&node);
        core::Status st = item.IsValid() ? core::Ok() : core::Err("index of untyped nil");
        for (size_t i = 1; st && i < numIn; ++i) st = IndexStep(item, index[i - 1]);
        if (meter_.Spent()) return Spent();
        if (!st) return Fail("error calling " + id.name + ": " + st.error().What());
        if (MayHoldBytes(item)) {
          size_t made = item.UnsharedBytes();
          if (made > 0 && !Charge(made)) return false;
        }
        out = std::move(item);
        return true;
      }
      case BuiltinId::kNone:
        break;
    }
    return EvalCall(dot, *id.fn, nullptr, node, id.name, args, final, out);
  }

  // False for values that hold no bytes of their own (scalars, inline texts, borrowed values): a value that holds no
  // reference has no unshared bytes (UnsharedBytes).
  [[gnu::always_inline]] static bool MayHoldBytes(const Value& v) {
    if (!v.Counted()) return false;
    switch (v.kind()) {
      case Kind::kString:
        return v.AsString().size() > 16;
      case Kind::kList:
      case Kind::kArray:
      case Kind::kMap:
        return true;
      default:
        return false;
    }
  }

  bool EvalCall(const Value& dot, const Callable& fn, const Value* receiver, const Node& node, const std::string& name,
                Args args, const Value* final, Value& out) {
    Args argNodes = args.Rest();
    if (!CheckArity(fn, name, argNodes.size(), final)) return false;
    const size_t numIn = argNodes.size() + (final ? 1 : 0);
    if (fn.direct != nullptr && numIn + (receiver ? 1 : 0) <= kMaxDirectArgs) {
      return CallArgsByAddress(dot, fn, receiver, node, name, argNodes, final, out);
    }
    ArgBuf argv;
    if (!CallOperands(dot, fn, receiver, argNodes, final, argv)) return false;
    return Invoke(fn, node, name, argv, out);
  }

  [[gnu::noinline, gnu::cold]] bool CallFailed(const std::string& name, const core::Error& err) {
    return Fail("error calling " + name + ": " + err.What());
  }

  // EvalCall's operands (its arity checked) evaluated and converted in the same order, for the direct entry. Where
  // evaluating an operand may assign a variable, the receiver and the variables read are taken as values of their
  // own, as the native's arguments are.
  [[gnu::noinline]] bool CallArgsByAddress(const Value& dot, const Callable& fn, const Value* receiver,
                                           const Node& node, const std::string& name, Args argNodes, const Value* final,
                                           Value& out) {
    DirectArgs args(argNodes.Assigns());
    if (!CallOperands(dot, fn, receiver, argNodes, final, args)) return false;
    return CallByAddress(fn, node, name, args, out);
  }

  // EvalCall's receiver and operands in order, each converted to its parameter, into an ArgBuf or DirectArgs (see
  // PlanOperands).
  template <class Holder>
  [[gnu::always_inline]] bool CallOperands(const Value& dot, const Callable& fn, const Value* receiver, Args argNodes,
                                           const Value* final, Holder& args) {
    const size_t numIn = argNodes.size() + (final ? 1 : 0);
    const size_t nparams = fn.params.size();
    const size_t numFixed = fn.variadic ? nparams : argNodes.size();
    if (receiver != nullptr) args.Held(*receiver, nullptr);
    for (size_t i = 0; i < argNodes.size(); ++i) {
      const Type* t = i < numFixed ? fn.params[i] : fn.variadicElem;
      if (const PreparedArg* p = argNodes.Prepared(i)) {
        At(argNodes[i].get());
        if (p->kind == PreparedArg::Kind::kSlot) {
          const Value& v = vars_[p->slot];
          if (v.IsValid() && (IsAny(t) || v.type() == t)) {
            args.Held(v, t);
            continue;
          }
          Value& a = args.Make();
          if (!ValidateType(v, t, a)) return false;
          args.Set(a, t);
          continue;
        }
        if (p->kind == PreparedArg::Kind::kConst && p->constFor == &fn) {
          args.Const(p->constant, t);
          continue;
        }
      }
      Value& a = args.Make();
      if (!EvalArg(dot, t, *argNodes[i], a)) return false;
      args.Set(a, t);
    }
    if (final) {
      const Type* t = (fn.variadic && numIn - 1 >= nparams) ? fn.variadicElem : fn.params[numIn - 1];
      Value& a = args.Make();
      if (!ValidateType(*final, t, a)) return false;
      args.Set(a, t);
    }
    return true;
  }

  // The call itself, its arguments ready: the result, its error, and what it made charged.
  bool Invoke(const Callable& fn, const Node& node, const std::string& name, const ArgBuf& argv, Value& out) {
    At(&node);
    uint64_t before = meter_.bytes;
    auto r = InvokeNative(fn, argv.Span());
    if (meter_.Spent()) [[unlikely]]
      return Spent();
    if (!r) [[unlikely]]
      return CallFailed(name, r.error());
    if (fn.shape == ResultShape::kNothing || fn.shape == ResultShape::kError) {
      out = Value();
      return true;
    }
    if (!ChargeMade(before, *r)) return false;
    out = std::move(*r);
    return true;
  }

  // What a call made (the bytes of its result) and did not charge itself while it ran, charged now: false when that
  // spends the run's budget. before is the run's byte count when the call began.
  [[gnu::always_inline]] bool ChargeMade(uint64_t before, const Value& result) {
    size_t made = MayHoldBytes(result) ? result.UnsharedBytes() : 0;
    uint64_t charged = meter_.bytes - before;
    return made <= charged || Charge(made - charged);
  }

  // The direct entry's answer, a fault in it as an error.
  [[gnu::always_inline]] static core::Status CallDirect(DirectFn direct, const Callable& fn,
                                                        std::span<const Value* const> args, Value& out) {
    try {
      return direct(fn, args, out);
    } catch (const std::exception& e) {
      return core::Err(e.what());
    } catch (...) {
      return core::Err("unknown fault");
    }
  }

  // Invoke through the function's direct entry: the same call, errors and charges, the result made in out.
  [[gnu::always_inline]] bool InvokeDirect(const Callable& fn, const Node& node, const std::string& name,
                                           std::span<const Value* const> args, Value& out) {
    At(&node);
    uint64_t before = meter_.bytes;
    core::Status st = CallDirect(fn.direct, fn, args, out);
    if (meter_.Spent()) [[unlikely]]
      return Spent();
    if (!st) [[unlikely]]
      return CallFailed(name, st.error());
    if (fn.shape == ResultShape::kNothing || fn.shape == ResultShape::kError) {
      out = Value();
      return true;
    }
    return ChargeMade(before, out);
  }

  [[gnu::always_inline]] static bool IsAny(const Type* t) { return t == nullptr || t->kind() == Kind::kInterface; }

  bool ValidateType(const Value& v, const Type* t, Value& out) {
    if (!v.IsValid()) {
      if (IsAny(t)) {
        out = Value();
        return true;
      }
      if (CanBeNil(t)) {
        out = Value::Zero(t);
        return true;
      }
      return Fail("invalid value; expected " + t->Name());
    }
    if (IsAny(t) || v.type() == t) {
      out = v;
      return true;
    }
    if (t->kind() == Kind::kString && t->IsNamed() && IsExactlyString(v)) {
      out = v.WithType(t);
      return true;
    }
    return Fail("wrong type for value; expected " + t->Name() + "; got " + std::string(v.TypeName()));
  }

  // ValidateType of a value the caller gives up.
  bool ValidateType(Value&& v, const Type* t, Value& out) {
    if (v.IsValid() && (IsAny(t) || v.type() == t)) {
      out = std::move(v);
      return true;
    }
    return ValidateType(std::as_const(v), t, out);
  }

  bool EvalArg(const Value& dot, const Type* t, const Node& n, Value& out) {
    At(&n);
    switch (n.type) {
      case NodeType::kDot:
        return ValidateType(dot, t, out);
      case NodeType::kNil:
        if (CanBeNil(t)) {
          out = IsAny(t) ? Value() : Value::Zero(t);
          return true;
        }
        return Fail("cannot assign nil to " + t->Name());
      case NodeType::kField: {
        Value v;
        if (!EvalFieldNode(dot, static_cast<const FieldNode&>(n), Args(), nullptr, v)) return false;
        return ValidateType(std::move(v), t, out);
      }
      case NodeType::kVariable: {
        Value v;
        if (!EvalVariableNode(dot, static_cast<const VariableNode&>(n), {}, nullptr, v)) return false;
        return ValidateType(std::move(v), t, out);
      }
      case NodeType::kPipe: {
        Value v;
        if (!EvalPipeline(dot, static_cast<const PipeNode&>(n), v)) return false;
        return ValidateType(std::move(v), t, out);
      }
      case NodeType::kIdentifier: {
        Value v;
        if (!EvalFunction(dot, static_cast<const IdentifierNode&>(n), n, {}, nullptr, v)) return false;
        return ValidateType(std::move(v), t, out);
      }
      case NodeType::kChain: {
        Value v;
        if (!EvalChainNode(dot, static_cast<const ChainNode&>(n), {}, nullptr, v)) return false;
        return ValidateType(std::move(v), t, out);
      }
      default:
        break;
    }
    // Constants take the parameter's type.
    if (IsAny(t)) {
      switch (n.type) {
        case NodeType::kBool:
          out = Value::Bool(static_cast<const BoolNode&>(n).value);
          return true;
        case NodeType::kNumber:
          return IdealConstant(static_cast<const NumberNode&>(n), out);
        case NodeType::kString:
          out = Value::BorrowString(Type::String(), static_cast<const StringNode&>(n).text);
          return true;
        default:
          return Fail("can't handle " + n.String() + " for arg of type interface {}");
      }
    }
    Kind k = t->kind();
    if (k == Kind::kBool) {
      if (n.type != NodeType::kBool) return Fail("expected bool; found " + n.String());
      out = Value::OfInt(t, static_cast<const BoolNode&>(n).value);
      return true;
    }
    if (k == Kind::kString) {
      if (n.type != NodeType::kString) return Fail("expected string; found " + n.String());
      out = Value::BorrowString(t, static_cast<const StringNode&>(n).text);
      return true;
    }
    if (IsSignedKind(k) || IsUnsignedKind(k) || IsFloatKind(k) || IsComplexKind(k)) {
      const auto* num = n.type == NodeType::kNumber ? static_cast<const NumberNode*>(&n) : nullptr;
      if (IsSignedKind(k)) {
        if (!num || !num->isInt) return Fail("expected integer; found " + n.String());
        int64_t lo = INT64_MIN, hi = INT64_MAX;
        if (k == Kind::kInt8) lo = INT8_MIN, hi = INT8_MAX;
        if (k == Kind::kInt16) lo = INT16_MIN, hi = INT16_MAX;
        if (k == Kind::kInt32) lo = INT32_MIN, hi = INT32_MAX;
        if (num->i < lo || num->i > hi) return Fail(num->text + " overflows " + t->Name());
        out = Value::OfInt(t, num->i);
        return true;
      }
      if (IsUnsignedKind(k)) {
        if (!num || !num->isUint) return Fail("expected unsigned integer; found " + n.String());
        uint64_t hi = UINT64_MAX;
        if (k == Kind::kUint8) hi = UINT8_MAX;
        if (k == Kind::kUint16) hi = UINT16_MAX;
        if (k == Kind::kUint32) hi = UINT32_MAX;
        if (num->u > hi) return Fail(num->text + " overflows " + t->Name());
        out = Value::OfUint(t, num->u);
        return true;
      }
      if (IsFloatKind(k)) {
        if (!num || !num->isFloat) return Fail("expected float; found " + n.String());
        out = Value::OfFloat(t, num->f);
        return true;
      }
      if (!num || !(num->isComplex || num->isFloat)) return Fail("expected complex; found " + n.String());
      out = Value::OfComplex(t, num->isComplex ? 0 : num->f, num->isComplex ? num->im : 0);
      return true;
    }
    return Fail("can't handle " + n.String() + " for arg of type " + t->Name());
  }

  const Template& t_;
  Sink& sink_;
  bool discard_;
  Value* vars_;
  const Limits& limits_;
  const Node* at_ = nullptr;
  detail::RunMeter meter_;
  int depth_ = 0;
  bool failed_ = false;
  std::string err_;
};

}  // namespace

namespace {

bool IsAnyParam(const Type* t) { return t == nullptr || t->kind() == Kind::kInterface; }

// A constant operand as a parameter of type t takes it (the executor's conversion of the common cases; the others
// stay with the executor, which also reports their errors).
bool PreparedConstant(const Type* t, const Node& n, Value& out) {
  if (IsAnyParam(t)) {
    switch (n.type) {
      case NodeType::kBool:
        out = Value::Bool(static_cast<const BoolNode&>(n).value);
        return true;
      case NodeType::kNumber: {
        const auto& num = static_cast<const NumberNode&>(n);
        if (num.ideal == NumberNode::Ideal::kInt) out = Value::Int(num.i);
        if (num.ideal == NumberNode::Ideal::kFloat) out = Value::Float64(num.f);
        return num.ideal == NumberNode::Ideal::kInt || num.ideal == NumberNode::Ideal::kFloat;
      }
      case NodeType::kString:
        out = Value::BorrowString(Type::String(), static_cast<const StringNode&>(n).text);
        return true;
      default:
        return false;
    }
  }
  Kind k = t->kind();
  if (k == Kind::kString && n.type == NodeType::kString) {
    out = Value::BorrowString(t, static_cast<const StringNode&>(n).text);
    return true;
  }
  if (n.type != NodeType::kNumber) return false;
  const auto& num = static_cast<const NumberNode&>(n);
  if ((k == Kind::kInt || k == Kind::kInt64) && num.isInt) {
    out = Value::OfInt(t, num.i);
    return true;
  }
  if ((k == Kind::kUint || k == Kind::kUint64) && num.isUint) {
    out = Value::OfUint(t, num.u);
    return true;
  }
  if (k == Kind::kFloat64 && num.isFloat) {
    out = Value::OfFloat(t, num.f);
    return true;
  }
  return false;
}

}  // namespace

namespace {
// True when n is or holds a pipeline that declares or assigns a variable.
bool Assigns(const Node& n);
}  // namespace

bool IsIndexDecl(const PipeNode& pipe) {
  if (pipe.decl.size() != 1 || pipe.decl[0]->slot < 0 || pipe.cmds.size() != 1) return false;
  const CommandNode& cmd = *pipe.cmds[0];
  if (cmd.args.size() != 3 || cmd.prepared.size() != 3 || cmd.args[0]->type != NodeType::kIdentifier) return false;
  const auto& id = static_cast<const IdentifierNode&>(*cmd.args[0]);
  const PreparedArg& index = cmd.prepared[2];
  return id.builtin == BuiltinId::kIndex && cmd.prepared[1].kind == PreparedArg::Kind::kSlot &&
         index.kind == PreparedArg::Kind::kConst && index.constFor == id.fn && IsExactlyInt(index.constant);
}

void PrepareIndexDecl(ActionNode& a) {
  a.indexDecl = IsIndexDecl(*a.pipe);
  if (!a.indexDecl) return;
  a.walk = WalkCase::kIndexDecl;
  const CommandNode& cmd = *a.pipe->cmds[0];
  a.indexFrom = cmd.prepared[1].slot;
  a.indexAt = cmd.prepared[2].constant.AsInt();
  a.indexTo = a.pipe->decl[0]->slot;
}

namespace {

bool IsDeclaredChain(const Node& n) {
  if (n.type != NodeType::kVariable) return false;
  const auto& v = static_cast<const VariableNode&>(n);
  return v.slot >= 0 && !v.fields.empty();
}

}  // namespace

void PlanPipe(PipeNode& pipe) {
  const size_t numCmds = pipe.cmds.size();
  if (numCmds == 0 || numCmds > 2) return;
  // "X" | f ...: a text constant piped into a library call as its last operand.
  const StringNode* head = nullptr;
  if (numCmds == 2) {
    const CommandNode& first = *pipe.cmds[0];
    if (first.args.size() != 1 || first.args[0]->type != NodeType::kString) return;
    head = static_cast<const StringNode*>(first.args[0].get());
  }
  const CommandNode& cmd = *pipe.cmds[numCmds - 1];
  if (head == nullptr && cmd.args.size() == 1 && cmd.args[0]->type == NodeType::kVariable) {
    const auto& var = static_cast<const VariableNode&>(*cmd.args[0]);
    if (var.slot >= 0 && var.fields.empty()) {
      auto plan = std::make_unique<PipePlan>();
      plan->kind = PipePlan::Kind::kVar;
      plan->cmd = &cmd;
      plan->var = &var;
      plan->declares = !pipe.decl.empty();
      pipe.plan = std::move(plan);
      return;
    }
  }
  if (head == nullptr && IsDeclaredChain(*cmd.args[0])) {
    auto plan = std::make_unique<PipePlan>();
    plan->kind = PipePlan::Kind::kChain;
    plan->cmd = &cmd;
    plan->var = static_cast<const VariableNode*>(cmd.args[0].get());
    // (A read of one name without operands is EvalChained's; an operand that assigns a variable is EvalCall's.)
    plan->assigns = cmd.assigns;
    plan->readOperands = !cmd.assigns && (cmd.args.size() > 1 || plan->var->syms.size() > 1);
    size_t numTexts = 0;
    for (size_t i = 1; i < cmd.args.size(); ++i) numTexts += cmd.args[i]->type == NodeType::kString;
    plan->texts.reserve(numTexts);  // (the operands point into it)
    for (size_t i = 1; i < cmd.args.size() && plan->readOperands; ++i) {
      PlanOperand op;
      op.node = cmd.args[i].get();
      op.nodeType = op.node->type;
      if (i < cmd.prepared.size() && cmd.prepared[i].kind == PreparedArg::Kind::kSlot) {
        op.kind = PlanOperand::Kind::kSlot;
        op.slot = cmd.prepared[i].slot;
      } else if (IsDeclaredChain(*op.node) && static_cast<const VariableNode*>(op.node)->fields.size() == 1) {
        op.kind = PlanOperand::Kind::kChain;
        op.var = static_cast<const VariableNode*>(op.node);
        plan->reads = true;
      } else if (op.node->type == NodeType::kPipe) {
        op.pipe = static_cast<const PipeNode*>(op.node);
        op.kind =
            op.pipe->plan != nullptr && op.pipe->plan->held ? PlanOperand::Kind::kHeldPipe : PlanOperand::Kind::kPipe;
        plan->reads = true;
      } else if (op.node->type == NodeType::kDot || op.node->type == NodeType::kString ||
                 op.node->type == NodeType::kNumber || op.node->type == NodeType::kBool) {
        op.kind = PlanOperand::Kind::kNode;
        if (op.node->type == NodeType::kString) {
          op.constant = &plan->texts.emplace_back(
              Value::BorrowString(Type::String(), static_cast<const StringNode*>(op.node)->text));
        }
        plan->reads = true;
      } else {
        plan->readOperands = false;
      }
      plan->operands.push_back(op);
    }
    if (!plan->readOperands) {
      plan->operands.clear();
      plan->texts.clear();
      plan->reads = false;
    }
    if (!cmd.assigns && cmd.args.size() == 1 && plan->var->syms.size() == 1) plan->kind = PipePlan::Kind::kRead;
    plan->declares = !pipe.decl.empty();
    pipe.plan = std::move(plan);
    return;
  }
  if (cmd.args[0]->type != NodeType::kIdentifier) return;
  const auto& id = static_cast<const IdentifierNode&>(*cmd.args[0]);
  if (id.fn == nullptr || (head != nullptr && id.builtin != BuiltinId::kNone)) return;
  const Callable& fn = *id.fn;
  auto plan = std::make_unique<PipePlan>();
  switch (id.builtin) {
    case BuiltinId::kNone:
      plan->kind = PipePlan::Kind::kCall;
      break;
    case BuiltinId::kAnd:
      plan->kind = PipePlan::Kind::kAnd;
      break;
    case BuiltinId::kOr:
      plan->kind = PipePlan::Kind::kOr;
      break;
    case BuiltinId::kNot:
      plan->kind = PipePlan::Kind::kNot;
      break;
    case BuiltinId::kIndex:
      return;
  }
  // A count of operands that does not fit stays with the executor, which reports it.
  const size_t numArgs = cmd.args.size() - 1, numIn = numArgs + (head ? 1 : 0), nparams = fn.params.size();
  if (fn.variadic ? numIn < nparams : numIn != nparams) return;
  plan->cmd = &cmd;
  plan->id = &id;
  plan->fn = id.fn;
  const size_t numFixed = fn.variadic ? nparams : numArgs;
  plan->operands.reserve(numIn);
  for (size_t i = 1; i < cmd.args.size(); ++i) {
    const Node& n = *cmd.args[i];
    PlanOperand& op = plan->operands.emplace_back();
    op.node = &n;
    op.nodeType = n.type;
    if (plan->kind == PipePlan::Kind::kCall) op.param = i - 1 < numFixed ? fn.params[i - 1] : fn.variadicElem;
    const PreparedArg* p = i < cmd.prepared.size() ? &cmd.prepared[i] : nullptr;
    if (p != nullptr && p->kind == PreparedArg::Kind::kSlot) {
      op.kind = PlanOperand::Kind::kSlot;
      op.slot = p->slot;
    } else if (p != nullptr && p->kind == PreparedArg::Kind::kConst && p->constFor == &fn) {
      op.kind = PlanOperand::Kind::kConst;
      op.constant = &p->constant;
    } else if (n.type == NodeType::kPipe) {
      op.pipe = static_cast<const PipeNode*>(&n);
      op.kind =
          op.pipe->plan != nullptr && op.pipe->plan->held ? PlanOperand::Kind::kHeldPipe : PlanOperand::Kind::kPipe;
    } else if (IsDeclaredChain(n)) {
      op.kind = PlanOperand::Kind::kChain;
      op.var = static_cast<const VariableNode*>(&n);
    }
  }
  if (head != nullptr) {
    // Only where the text is the parameter's value as it is (the conversion cannot fail): it is the last operand,
    // a constant.
    const Type* t = (fn.variadic && numIn - 1 >= nparams) ? fn.variadicElem : fn.params[numIn - 1];
    if (!(IsAnyParam(t) || t == Type::String())) return;
    plan->head = head;
    plan->hasHead = true;
    plan->headValue = Value::BorrowString(Type::String(), head->text);
    PlanOperand& op = plan->operands.emplace_back();
    op.kind = PlanOperand::Kind::kConst;
    op.node = head;
    op.nodeType = NodeType::kString;
    op.param = t;
    op.constant = &plan->headValue;
  }
  plan->direct = plan->kind == PipePlan::Kind::kCall && fn.direct != nullptr && plan->operands.size() <= kMaxDirectArgs;
  plan->assigns = cmd.assigns;
  // A text piped in takes a step of its own (PipePlan::hasHead), which a held call does not take.
  plan->held = plan->head == nullptr && plan->direct &&
               std::all_of(plan->operands.begin(), plan->operands.end(), [](const PlanOperand& op) {
                 return op.kind == PlanOperand::Kind::kSlot || op.kind == PlanOperand::Kind::kConst;
               });
  for (PlanOperand& op : plan->operands) op.anyParam = IsAnyParam(op.param);
  plan->declares = !pipe.decl.empty();
  pipe.plan = std::move(plan);
}

bool IsChainPlan(const PipeNode& pipe) {
  return pipe.plan != nullptr && pipe.decl.empty() && pipe.plan->kind == PipePlan::Kind::kChain;
}

bool IsTruthPlan(const PipeNode& pipe) {
  const PipePlan* plan = pipe.plan.get();
  return plan != nullptr && pipe.decl.empty() &&
         (plan->kind == PipePlan::Kind::kAnd || plan->kind == PipePlan::Kind::kOr ||
          plan->kind == PipePlan::Kind::kNot);
}

namespace {

// Appends the items of pipe as an expression of a fused condition (its first item meeting param where it is an
// operand of a call): false where the pipeline has no such shape (what was appended is then dropped).
bool AppendFused(const PipeNode& pipe, std::vector<FusedItem>& items) {
  const PipePlan* plan = pipe.plan.get();
  if (plan == nullptr || !pipe.decl.empty() || plan->operands.size() > UINT8_MAX) return false;
  FusedItem head;
  head.at = &pipe;
  head.cmd = plan->cmd;
  head.count = static_cast<uint8_t>(plan->operands.size());
  switch (plan->kind) {
    case PipePlan::Kind::kCall:
      // (A direct call whose operand assigns a variable copies the variables it reads: not fused.)
      if (!plan->direct || plan->hasHead || plan->assigns) return false;
      head.kind = plan->held ? FusedItem::Kind::kHeldCall : FusedItem::Kind::kCall;
      head.fn = plan->fn;
      head.direct = plan->fn->direct;
      head.noValue = plan->fn->shape == ResultShape::kNothing || plan->fn->shape == ResultShape::kError;
      break;
    case PipePlan::Kind::kAnd:
      head.kind = FusedItem::Kind::kAnd;
      break;
    case PipePlan::Kind::kOr:
      head.kind = FusedItem::Kind::kOr;
      break;
    case PipePlan::Kind::kNot:
      head.kind = FusedItem::Kind::kNot;
      break;
    default:
      return false;
  }
  items.push_back(head);
  for (const PlanOperand& op : plan->operands) {
    const size_t at = items.size();
    switch (op.kind) {
      case PlanOperand::Kind::kSlot: {
        FusedItem& item = items.emplace_back();
        item.kind = FusedItem::Kind::kSlot;
        item.slot = op.slot;
        break;
      }
      case PlanOperand::Kind::kConst: {
        FusedItem& item = items.emplace_back();
        item.kind = FusedItem::Kind::kConst;
        item.constant = op.constant;
        break;
      }
      case PlanOperand::Kind::kPipe:
      case PlanOperand::Kind::kHeldPipe:
        if (!AppendFused(*op.pipe, items)) return false;
        break;
      default:
        return false;
    }
    FusedItem& item = items[at];
    if (item.kind == FusedItem::Kind::kSlot || item.kind == FusedItem::Kind::kConst) item.at = op.node;
    item.param = op.param;
    item.anyParam = op.anyParam;
  }
  return true;
}

}  // namespace

void FuseCondition(BranchNode& b) {
  if (b.pipe == nullptr || (b.type != NodeType::kIf && b.type != NodeType::kWith)) return;
  std::vector<FusedItem> items;
  if (!AppendFused(*b.pipe, items)) return;
  b.fused.assign(items.begin(), items.end());
  using Shape = WalkCase;
  using Kind = FusedItem::Kind;
  // and/or at `at` of two held calls.
  auto flat = [&items](size_t at) {
    if ((items[at].kind != Kind::kAnd && items[at].kind != Kind::kOr) || items[at].count != 2) return false;
    size_t i = at + 1;
    for (size_t k = 0; k < 2; ++k) {
      if (i >= items.size() || items[i].kind != Kind::kHeldCall) return false;
      i += 1 + items[i].count;
    }
    return true;
  };
  const FusedItem& top = items[0];
  b.walk = Shape::kFusedIf;
  if (top.kind == Kind::kHeldCall) {
    b.walk = Shape::kHeldIf;
  } else if (flat(0)) {
    b.walk = Shape::kFlatIf;
  } else if (top.kind == Kind::kNot && b.type == NodeType::kIf && flat(1)) {
    b.walk = Shape::kNotFlatIf;
  } else if (top.kind == Kind::kCall) {
    b.walk = Shape::kCallIf;
  }
}

void PrepareCommand(CommandNode& cmd) {
  cmd.assigns = std::any_of(cmd.args.begin() + 1, cmd.args.end(), [](const NodePtr& n) { return Assigns(*n); });
  const Callable* fn = nullptr;
  if (cmd.args[0]->type == NodeType::kIdentifier) fn = static_cast<const IdentifierNode&>(*cmd.args[0]).fn;
  // Made apart and kept only where an operand is prepared (a tree's arrays are not given back while it is built).
  std::vector<PreparedArg> prepared(cmd.args.size());
  bool any = false;
  for (size_t i = 1; i < cmd.args.size(); ++i) {
    const Node& n = *cmd.args[i];
    PreparedArg& p = prepared[i];
    if (n.type == NodeType::kVariable) {
      const auto& v = static_cast<const VariableNode&>(n);
      if (v.slot >= 0 && v.fields.empty()) {
        p.kind = PreparedArg::Kind::kSlot;
        p.slot = v.slot;
        any = true;
      }
      continue;
    }
    if (fn == nullptr) continue;
    // The parameter operand i - 1 meets; none when there are more operands than a fixed-arity function takes.
    size_t j = i - 1, nparams = fn->params.size();
    if (!fn->variadic && j >= nparams) continue;
    const Type* t = j < nparams ? fn->params[j] : fn->variadicElem;
    if (PreparedConstant(t, n, p.constant)) {
      p.kind = PreparedArg::Kind::kConst;
      p.constFor = fn;
      any = true;
    }
  }
  if (any) cmd.prepared.assign(std::make_move_iterator(prepared.begin()), std::make_move_iterator(prepared.end()));
}

core::Status Execute(const Template& t, const Value& data, Sink& out) {
  return Execute(t, data, out, t.limits().Budget());
}

namespace {

template <bool kGuarded>
core::Status Run(const Template& t, const Value& data, Sink& out, const RunBudget& budget, RunUsage* usage,
                 Value* vars) {
  Exec<kGuarded> e(t, out, vars, budget);
  detail::ScopedMeter metered(e.Meter());
  Flow f;
  try {
    f = e.Run(data);
  } catch (const std::exception& ex) {
    e.Fault(ex.what());
    f = Flow::kError;
  } catch (...) {
    e.Fault("unknown fault");
    f = Flow::kError;
  }
  if (usage != nullptr) {
    const detail::RunMeter& m = std::as_const(e).Meter();
    usage->steps = m.steps;
    usage->bytes = m.bytes;
    using Spent = RunUsage::Spent;
    usage->spent = m.over == detail::RunMeter::Over::kSteps    ? Spent::kSteps
                   : m.over == detail::RunMeter::Over::kMemory ? Spent::kMemory
                   : (f == Flow::kError && m.valueRefused)     ? Spent::kValue
                                                               : Spent::kNone;
  }
  if (f == Flow::kError) return core::Err(e.Error());
  return core::Ok();
}

}  // namespace

namespace {

// A run's variables: on the stack up to kInline (only as many constructed as the tree has), else on the heap.
class Slots {
 public:
  explicit Slots(int n) : n_(n) {
    if (n <= kInline) {
      vars_ = std::launder(reinterpret_cast<Value*>(raw_));
      for (int i = 0; i < n; ++i) new (vars_ + i) Value();
      return;
    }
    heap_ = std::make_unique<Value[]>(static_cast<size_t>(n));
    vars_ = heap_.get();
  }
  ~Slots() {
    if (heap_ == nullptr) {
      for (int i = 0; i < n_; ++i) vars_[i].~Value();
    }
  }
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;
  Value* Vars() { return vars_; }

 private:
  static constexpr int kInline = 64;
  alignas(Value) unsigned char raw_[kInline * sizeof(Value)];
  std::unique_ptr<Value[]> heap_;
  Value* vars_;
  int n_;
};

}  // namespace

core::Status Execute(const Template& t, const Value& data, Sink& out, const RunBudget& budget, RunUsage* usage) {
  Slots slots(std::max(t.Tree().numSlots, 1));
  Value* vars = slots.Vars();
  vars[0] = data;
  if (t.Tree().height > t.limits().maxExecDepth) return Run<true>(t, data, out, budget, usage, vars);
  return Run<false>(t, data, out, budget, usage, vars);
}

namespace {

// Calls visit(child) for each node directly below n (Node& or const Node& as n is).
template <class N, class F>
void ForEachChild(N& n, F visit) {
  using List = std::conditional_t<std::is_const_v<N>, const ListNode, ListNode>;
  using Action = std::conditional_t<std::is_const_v<N>, const ActionNode, ActionNode>;
  using Branch = std::conditional_t<std::is_const_v<N>, const BranchNode, BranchNode>;
  using Pipe = std::conditional_t<std::is_const_v<N>, const PipeNode, PipeNode>;
  using Command = std::conditional_t<std::is_const_v<N>, const CommandNode, CommandNode>;
  using Chain = std::conditional_t<std::is_const_v<N>, const ChainNode, ChainNode>;
  auto child = [&visit](auto& p) {
    if (p) visit(*p);
  };
  switch (n.type) {
    case NodeType::kList:
      for (auto& c : static_cast<List&>(n).nodes) child(c);
      break;
    case NodeType::kAction:
      child(static_cast<Action&>(n).pipe);
      break;
    case NodeType::kIf:
    case NodeType::kRange:
    case NodeType::kWith: {
      auto& b = static_cast<Branch&>(n);
      child(b.pipe);
      child(b.list);
      child(b.elseList);
      break;
    }
    case NodeType::kPipe: {
      auto& p = static_cast<Pipe&>(n);
      for (auto& d : p.decl) child(d);
      for (auto& c : p.cmds) child(c);
      break;
    }
    case NodeType::kCommand:
      for (auto& c : static_cast<Command&>(n).args) child(c);
      break;
    case NodeType::kChain:
      child(static_cast<Chain&>(n).node);
      break;
    default:
      break;
  }
}

bool Assigns(const Node& n) {
  if (n.type == NodeType::kPipe && !static_cast<const PipeNode&>(n).decl.empty()) return true;
  bool found = false;
  ForEachChild(n, [&found](const Node& c) { found = found || Assigns(c); });
  return found;
}

MemberCaches NewCaches(size_t count) { return count == 0 ? nullptr : std::make_unique<MemberCache[]>(count); }

}  // namespace

void PrepareFieldCaches(Node& n) {
  switch (n.type) {
    case NodeType::kVariable: {
      auto& v = static_cast<VariableNode&>(n);
      v.caches = NewCaches(v.syms.size());
      break;
    }
    case NodeType::kField: {
      auto& f = static_cast<FieldNode&>(n);
      f.caches = NewCaches(f.syms.size());
      break;
    }
    case NodeType::kChain: {
      auto& c = static_cast<ChainNode&>(n);
      c.caches = NewCaches(c.syms.size());
      break;
    }
    default:
      break;
  }
  ForEachChild(n, [](Node& c) { PrepareFieldCaches(c); });
}

namespace {

// True when a pipeline under n assigns the variable of the slot ($x = ...).
bool AssignsSlot(const Node& n, int slot) {
  if (n.type == NodeType::kPipe) {
    const auto& p = static_cast<const PipeNode&>(n);
    if (p.isAssign && std::any_of(p.decl.begin(), p.decl.end(), [slot](const auto& v) { return v->slot == slot; })) {
      return true;
    }
  }
  bool found = false;
  ForEachChild(n, [&found, slot](const Node& c) { found = found || AssignsSlot(c, slot); });
  return found;
}

// BranchNode::leadSteps of a range whose body opens with a run of declarations $y := index $x N (N a position an
// element can have), $x the range's one variable and each $y another one. The body's run is noted first.
void PrepareLeadSteps(BranchNode& r) {
  const ListNode* body = r.list.get();
  if (r.pipe == nullptr || body == nullptr || r.pipe->decl.size() != 1 || body->indexRuns.empty()) return;
  const int slot = r.pipe->decl[0]->slot;
  const size_t run = body->indexRuns[0];
  if (slot < 0 || run == 0) return;
  TreeVector<BranchNode::IndexStep> steps;
  for (size_t k = 0; k < run; ++k) {
    const auto& a = static_cast<const ActionNode&>(*body->nodes[k]);
    if (a.indexFrom != slot || a.indexTo == slot || a.indexAt < 0 || a.indexAt > INT32_MAX) return;
    steps.push_back({a.indexTo, static_cast<uint32_t>(a.indexAt), a.pipe->cmds[0].get()});
  }
  r.leadSteps = std::move(steps);
}

}  // namespace

void PrepareIndexRuns(Node& n) {
  if (n.type == NodeType::kList) {
    auto& list = static_cast<ListNode&>(n);
    const size_t count = list.nodes.size();
    auto isDecl = [&list](size_t i) {
      const Node& c = *list.nodes[i];
      return c.type == NodeType::kAction && static_cast<const ActionNode&>(c).indexDecl;
    };
    for (size_t i = 0; i < count;) {
      size_t end = i;
      while (end < count && end - i < UINT16_MAX && isDecl(end)) ++end;
      if (end - i >= 2) {
        list.indexRuns.resize(count);
        list.indexRuns[i] = static_cast<uint16_t>(end - i);
      }
      i = end > i ? end : i + 1;
    }
  }
  ForEachChild(n, [](Node& c) { PrepareIndexRuns(c); });
  if (n.type == NodeType::kRange) {
    auto& r = static_cast<BranchNode&>(n);
    PrepareLeadSteps(r);
    r.keepsVar =
        r.pipe != nullptr && r.list != nullptr && r.pipe->declSlot >= 0 && !AssignsSlot(*r.list, r.pipe->declSlot);
  }
}

int TreeHeight(const Node& n) {
  int below = 0;
  ForEachChild(n, [&below](const Node& c) { below = std::max(below, TreeHeight(c)); });
  return below + 1;
}

}  // namespace vorsel::tmpl
