// The parse tree of a template (internal to the engine).
//
// Nodes are built by the parser and never change afterwards. Positions are byte offsets into the template text;
// String() gives the node's text form as error messages show it.
//
// Thread safety: immutable after parsing; shared by every run.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "tmpl/builtins.h"
#include "tmpl/value.h"

namespace vorsel::tmpl {

// The memory a parsed tree lives in: its nodes, plans, member caches and the arrays they hold, placed one after
// another in the order the parser makes them (close to the order a run walks them), without a heap block's header
// between them. What a run reads goes to the hot region; what only the parser, the planner or a walk of an
// unplanned command reads (commands, their operand arrays, number and truth constants) to the cold one, so that a run
// touches fewer cache lines. What a node or array gives back while its tree is built or dropped stays in the arena
// until the tree goes; the tree frees it all at once.
//
// Thread safety: a tree is built and dropped on one thread at a time; TreeArena::Scope names the arena that the
// calling thread allocates from (and gives back to) until the scope ends.
class TreeArena {
 public:
  TreeArena() = default;
  TreeArena(const TreeArena&) = delete;
  TreeArena& operator=(const TreeArena&) = delete;
  ~TreeArena();

  void* Allocate(size_t bytes, size_t align, bool cold);
  bool Owns(const void* p) const;

  // The arena of the tree this thread builds or drops; null elsewhere.
  static TreeArena* Current() { return current_; }

  class Scope {
   public:
    explicit Scope(TreeArena& a) : saved_(current_) { current_ = &a; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope() { current_ = saved_; }

   private:
    TreeArena* saved_;
  };

 private:
  struct Chunk {
    std::byte* data;
    size_t size;
  };
  struct Region {
    std::byte* next = nullptr;
    std::byte* end = nullptr;
    size_t last = 0;  // the size of its last chunk
  };
  static thread_local TreeArena* current_;
  std::vector<Chunk> chunks_;  // of both regions
  Region hot_, cold_;
};

// Memory of a tree's part: from the current arena while there is one, else from the heap; given back to the heap
// unless the current arena holds it.
void* TreeAllocate(size_t bytes, size_t align, bool cold = false);
void TreeRelease(void* p) noexcept;

// Gives a class's objects the tree's memory (the hot region; a class of the cold one declares its own operator new
// with TreeCold). Every class that takes it holds nothing aligned past a pointer (checked at the end of this file).
struct InTree {
  static void* operator new(size_t n) { return TreeAllocate(n, alignof(void*)); }
  static void operator delete(void* p) noexcept { TreeRelease(p); }
  static void* operator new[](size_t n) { return TreeAllocate(n, alignof(void*)); }
  static void operator delete[](void* p) noexcept { TreeRelease(p); }
};
inline void* TreeCold(size_t n) { return TreeAllocate(n, alignof(void*), true); }

template <class T, bool kCold = false>
struct TreeAlloc {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = TreeAlloc<U, kCold>;
  };
  TreeAlloc() = default;
  template <class U>
  TreeAlloc(const TreeAlloc<U, kCold>&) {}
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(TreeAllocate(n * sizeof(T), alignof(T), kCold));
  }
  void deallocate(T* p, size_t) noexcept { TreeRelease(p); }
  friend bool operator==(TreeAlloc, TreeAlloc) { return true; }
};

// An array a tree holds: read by runs, or (ColdVector) only by the parser, the planner and unplanned walks.
template <class T>
using TreeVector = std::vector<T, TreeAlloc<T>>;
template <class T>
using ColdVector = std::vector<T, TreeAlloc<T, true>>;

enum class NodeType : uint8_t {
  kText,
  kAction,
  kIf,
  kRange,
  kWith,
  kBreak,
  kContinue,
  kList,
  kPipe,
  kCommand,
  kIdentifier,
  kVariable,
  kDot,
  kField,
  kChain,
  kBool,
  kNumber,
  kString,
  kNil,
  kEnd,   // parser only
  kElse,  // parser only
};

// How the executor walks a node of a list (Node::walk): by a case for its type, or for the shape the parser found it
// has (an index declaration, an if taken by its truth alone, an if or with of a fused condition, each shape of its
// own: BranchNode::fused).
enum class WalkCase : uint8_t {
  kOther,
  kText,
  kAction,
  kIndexDecl,
  kIfOrWith,
  kTruthIf,
  kHeldIf,
  kFlatIf,
  kNotFlatIf,
  kCallIf,
  kFusedIf,
  kChainIf,
  kRange,
  kList,
  kBreak,
  kContinue,
};

constexpr WalkCase WalkCaseOf(NodeType t) {
  switch (t) {
    case NodeType::kText:
      return WalkCase::kText;
    case NodeType::kAction:
      return WalkCase::kAction;
    case NodeType::kIf:
    case NodeType::kWith:
      return WalkCase::kIfOrWith;
    case NodeType::kRange:
      return WalkCase::kRange;
    case NodeType::kList:
      return WalkCase::kList;
    case NodeType::kBreak:
      return WalkCase::kBreak;
    case NodeType::kContinue:
      return WalkCase::kContinue;
    default:
      return WalkCase::kOther;
  }
}

class Node : public InTree {
 public:
  Node(NodeType t, uint32_t p) : type(t), walk(WalkCaseOf(t)), pos(p) {}
  virtual ~Node() = default;
  virtual void Print(std::string& out) const = 0;
  std::string String() const {
    std::string s;
    Print(s);
    return s;
  }
  const NodeType type;
  WalkCase walk;  // set by the parser
  const uint32_t pos;
};

using NodePtr = std::unique_ptr<Node>;

struct ListNode final : Node {
  explicit ListNode(uint32_t p) : Node(NodeType::kList, p) {}
  void Print(std::string& out) const override;
  TreeVector<NodePtr> nodes;
  // Where two or more index declarations follow one another (PrepareIndexRuns): at the first of each run, the count
  // of them; 0 elsewhere. Empty when the list has no such run.
  TreeVector<uint16_t> indexRuns;
};

struct TextNode final : Node {
  TextNode(uint32_t p, std::string t) : Node(NodeType::kText, p), text(std::move(t)) {}
  void Print(std::string& out) const override;
  std::string text;
};

// The member a field name of a chain resolved to, for the first receiver type that had it: runs over that type
// take it from here instead of looking it up again. Set once (claimed, written, then published); shared by runs.
// (What a run reads first, the type, absent and keyAt, leads.)
struct MemberCache : InTree {
  mutable std::atomic<const Type*> type{nullptr};
  // Where the name was last found as a map's key (any map: a hint, checked against the key at that position).
  mutable std::atomic<uint32_t> keyAt{UINT32_MAX};
  mutable bool absent = false;  // the type has no member of that name (a map's key, or an error)
  mutable std::atomic<bool> claimed{false};
  mutable Type::Member member;
};

// One MemberCache per field name of a chain (PrepareFieldCaches).
using MemberCaches = std::unique_ptr<MemberCache[]>;

// A variable reference: `$`, `$x`, optionally followed by fields ($x.A.B).
// (What a run reads leads: the slot, the caches and the names.)
struct VariableNode final : Node {
  VariableNode(uint32_t p) : Node(NodeType::kVariable, p) {}
  void Print(std::string& out) const override;
  int slot = -1;  // -1: never declared (a run error when reached)
  // $x.A where A is a field the receiver's object keeps (Type::Member::kept), as A's cache holds it for the type it
  // holds: where the object keeps it, and that type (published last). Set by runs; a read that finds it needs no line
  // of the cache.
  mutable std::atomic<int32_t> keptAt{-1};
  MemberCaches caches;
  mutable std::atomic<const Type*> keptType{nullptr};
  TreeVector<Symbol> syms;
  TreeVector<std::string> fields;
  std::string name;  // "$x"
};

// An operand of a command as the parser prepared it for the executor: a variable read from its slot, or a constant
// already converted to the parameter type of the function the command calls. Anything else is evaluated from its node.
struct PreparedArg {
  enum class Kind : uint8_t { kNode, kSlot, kConst };
  Kind kind = Kind::kNode;
  int slot = -1;                       // kSlot
  const Callable* constFor = nullptr;  // kConst: the function whose parameter `constant` was converted for
  Value constant;
};

struct CommandNode final : Node {
  CommandNode(uint32_t p) : Node(NodeType::kCommand, p) {}
  static void* operator new(size_t n) { return TreeCold(n); }
  void Print(std::string& out) const override;
  ColdVector<NodePtr> args;
  TreeVector<PreparedArg> prepared;  // one per element of args (the first, the command's head, unused)
  bool assigns = false;              // a pipeline within an operand declares or assigns a variable
};

// Fills cmd.prepared (the executor's part of parsing a command).
void PrepareCommand(CommandNode& cmd);

struct IdentifierNode;
struct PipeNode;
struct StringNode;

// An operand of a planned call: a variable's slot, a prepared constant, a planned pipeline (kHeldPipe: planned as a
// direct call of slots and constants, PipePlan::held), fields of a declared variable, or a node evaluated as any
// other operand.
struct PlanOperand {
  enum class Kind : uint8_t { kSlot, kConst, kPipe, kHeldPipe, kChain, kNode };
  Kind kind = Kind::kNode;
  bool anyParam = true;                // param takes any value (null or an interface type)
  NodeType nodeType = NodeType::kNil;  // node->type
  int slot = -1;                       // kSlot
  const Node* node = nullptr;          // the operand as written
  const Type* param = nullptr;         // the parameter it meets (a library call only; null: any value)
  // kConst: the constant prepared for this call; a text operand of a chain's method call (kNode): the text as a
  // string (PipePlan::texts), for a parameter that takes it as it is.
  const Value* constant = nullptr;
  const PipeNode* pipe = nullptr;     // kPipe, kHeldPipe
  const VariableNode* var = nullptr;  // kChain: fields of a declared variable ($x.A.B)
};

// A pipeline of one command whose shape is known once parsed: a library function with the right count of operands,
// and/or/not, fields of a declared variable (a method called with the command's operands), or a declared variable
// alone; or a text piped into a library function ("X" | f ...). The executor runs it without looking at the nodes again
// (same steps, charges and errors).
// (Its kind, flags, nodes and operands lie in its first 64 bytes, which is all most runs read of it.)
struct PipePlan : InTree {
  // (kRead: a kChain of one name, no operands and no assignment, $x.A, read by ReadMember where it can.)
  enum class Kind : uint8_t { kCall, kAnd, kOr, kNot, kChain, kVar, kRead };
  Kind kind = Kind::kCall;
  bool direct = false;    // kCall of a function with a direct entry (its operands passed by address)
  bool held = false;      // direct, and every operand a slot or a constant (nothing to evaluate)
  bool assigns = false;   // the command's assigns: evaluating an operand may change a variable another one reads
  bool declares = false;  // the pipeline declares or assigns variables (PipeNode::decl)
  // kChain whose operands are each a variable's slot, one name of a declared variable ($x.A), dot, a constant or a
  // pipeline, none of them assigning a variable (operands holds them: kSlot, kChain, kNode, kPipe or kHeldPipe):
  // where every name before the last is a key of a frozen map and the last a method with a direct entry, the executor
  // calls it by address at once (PlannedChainCall).
  bool readOperands = false;
  bool reads = false;    // readOperands, one of them not a slot
  bool hasHead = false;  // head is set
  const CommandNode* cmd = nullptr;
  const IdentifierNode* id = nullptr;  // all but kChain
  const Callable* fn = nullptr;        // id->fn
  const VariableNode* var = nullptr;   // kChain, kVar, kRead
  TreeVector<PlanOperand> operands;
  // kCall of a pipeline "X" | f ...: the text of its first command, given to the call as its last operand.
  const StringNode* head = nullptr;
  Value headValue;
  // kChain with read operands: its text operands as strings, borrowing the nodes' texts (PlanOperand::constant).
  TreeVector<Value> texts;
};

struct PipeNode final : Node {
  PipeNode(uint32_t p) : Node(NodeType::kPipe, p) {}
  void Print(std::string& out) const override;
  std::unique_ptr<PipePlan> plan;  // set by PlanPipe where the pipeline has a planned shape
  int declSlot = -1;               // the slot of its one declared variable, if it has one and that has a slot
  bool isAssign = false;
  TreeVector<std::unique_ptr<VariableNode>> decl;
  TreeVector<std::unique_ptr<CommandNode>> cmds;
};

// Fills pipe.plan when the pipeline (its commands prepared, nested pipelines planned) has a shape the executor
// plans.
void PlanPipe(PipeNode& pipe);

struct ActionNode final : Node {
  ActionNode(uint32_t p) : Node(NodeType::kAction, p) {}
  void Print(std::string& out) const override;
  std::unique_ptr<PipeNode> pipe;
  // {{$x := index $y N}} (IsIndexDecl): the executor takes a shortcut, reading $y's slot, N and $x's slot from here.
  bool indexDecl = false;
  int indexFrom = -1, indexTo = -1;
  int64_t indexAt = 0;
};

// True for a pipeline that only sets one variable to an element of another, at a constant integer position.
bool IsIndexDecl(const PipeNode& pipe);
// Marks the action as an index declaration (IsIndexDecl) and notes its slots and position.
void PrepareIndexDecl(ActionNode& a);

// One element of a fused condition (BranchNode::fused): a direct call, an and/or/not, or an operand of one of them (a
// variable's slot or a prepared constant). A call or and/or/not is followed by its operands, each with its own.
struct FusedItem {
  enum class Kind : uint8_t { kHeldCall, kCall, kAnd, kOr, kNot, kSlot, kConst };
  Kind kind = Kind::kSlot;
  bool anyParam = true;  // the parameter it meets (as an operand of a call) takes any value
  bool noValue = false;  // a call: its function gives no value (ResultShape kNothing or kError)
  uint8_t count = 0;     // a call or and/or/not: its operands
  int32_t slot = -1;     // kSlot
  // A call or and/or/not: its pipeline (its plan: PipeNode::plan) and its command; an operand: its node.
  const Node* at = nullptr;
  const Node* cmd = nullptr;
  const Type* param = nullptr;  // the parameter it meets (an operand of a call; null: any value)
  union {
    const Callable* fn = nullptr;  // a call
    const Value* constant;         // kConst
  };
  DirectFn direct = nullptr;  // a call: fn->direct
};

// if / range / with.
struct BranchNode final : Node {
  BranchNode(NodeType t, uint32_t p) : Node(t, p) {}
  void Print(std::string& out) const override;
  std::unique_ptr<PipeNode> pipe;
  std::unique_ptr<ListNode> list;
  std::unique_ptr<ListNode> elseList;
  // (Its Node::walk tells how a run that does not count its depth walks an if or with: as any other, kIfOrWith; by its
  // truth alone, kTruthIf: an if whose pipeline IsTruthPlan; or by its fused condition, of the shape named: a held
  // call of slots and constants, kHeldIf; and/or of two held calls, kFlatIf; not of such an and/or, kNotFlatIf, an if
  // only; a direct call of evaluated operands, kCallIf; or any other, kFusedIf; or, for a pipeline that is a planned
  // chain of names and declares nothing ($c.M.MatchOne $s, $.SetResponse 200), by the chain's plan at once, kChainIf.)
  //
  // The fused condition of an if or with whose pipeline declares nothing and is a direct call of slots, constants and
  // such calls, or and/or/not of them and of slots and constants (FuseCondition): the pipeline laid out in the order a
  // run takes it, each call with what it needs of its plan and function. Empty for any other.
  TreeVector<FusedItem> fused;
  // A range $x := ... whose body opens with a run of index declarations that each read $x into another variable
  // (PrepareIndexRuns): each one's slot, position and command, so an iteration takes them from its element at once.
  struct IndexStep {
    int to;
    uint32_t at;
    const Node* cmd;
  };
  TreeVector<IndexStep> leadSteps;
  // A range of one variable whose body assigns it nowhere ($p = ...): the variable holds the element for the whole
  // iteration, so an iteration's dot can be read from it.
  bool keepsVar = false;
};

// True for a planned and/or/not that declares nothing (its truth can be taken without its value).
bool IsTruthPlan(const PipeNode& pipe);
// True for a planned chain of names ($x.A.M args, not the read of one name alone) that declares nothing.
bool IsChainPlan(const PipeNode& pipe);
// Fills b.fused where the pipeline of the if or with b has the shape of a fused condition (its plans made).
void FuseCondition(BranchNode& b);

struct LeafNode final : Node {  // break, continue, dot, nil, end, else
  LeafNode(NodeType t, uint32_t p) : Node(t, p) {}
  void Print(std::string& out) const override;
};

// A function name resolved at parse time.
struct IdentifierNode final : Node {
  IdentifierNode(uint32_t p) : Node(NodeType::kIdentifier, p) {}
  void Print(std::string& out) const override;
  const Callable* fn = nullptr;
  BuiltinId builtin = BuiltinId::kNone;  // a built-in the executor evaluates itself
  std::string name;
};

// .A.B (fields of dot).
struct FieldNode final : Node {
  FieldNode(uint32_t p) : Node(NodeType::kField, p) {}
  void Print(std::string& out) const override;
  TreeVector<std::string> fields;
  TreeVector<Symbol> syms;
  MemberCaches caches;
};

// (pipe).A.B and other terms followed by fields.
struct ChainNode final : Node {
  ChainNode(uint32_t p) : Node(NodeType::kChain, p) {}
  void Print(std::string& out) const override;
  NodePtr node;
  TreeVector<std::string> fields;
  TreeVector<Symbol> syms;
  MemberCaches caches;
};

struct BoolNode final : Node {
  BoolNode(uint32_t p, bool v) : Node(NodeType::kBool, p), value(v) {}
  static void* operator new(size_t n) { return TreeCold(n); }
  void Print(std::string& out) const override;
  bool value;
};

struct NumberNode final : Node {
  NumberNode(uint32_t p) : Node(NodeType::kNumber, p) {}
  static void* operator new(size_t n) { return TreeCold(n); }
  void Print(std::string& out) const override;
  bool isInt = false, isUint = false, isFloat = false, isComplex = false;
  bool isChar = false;
  // The value the constant takes where any type is accepted: float64 when written with a point or an exponent,
  // else int (a value only an unsigned integer can hold overflows int).
  enum class Ideal : uint8_t { kInt, kFloat, kComplex, kOverflow } ideal = Ideal::kInt;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0, im = 0;
  std::string text;
};

struct StringNode final : Node {
  StringNode(uint32_t p) : Node(NodeType::kString, p) {}
  void Print(std::string& out) const override;
  std::string quoted;
  std::string text;  // runs borrow it (Value::BorrowString)
};

// The count of nodes on the longest path from n down to a leaf (n included).
int TreeHeight(const Node& n);
// Gives every chain of field names under n its member caches.
void PrepareFieldCaches(Node& n);
// Notes the runs of index declarations (ActionNode::indexDecl) in every list under n (ListNode::indexRuns), and the
// run a range's body opens with (BranchNode::leadSteps).
void PrepareIndexRuns(Node& n);

struct ParsedTree {
  ParsedTree() = default;
  ParsedTree(const ParsedTree&) = delete;
  ParsedTree& operator=(const ParsedTree&) = delete;
  ~ParsedTree() {
    TreeArena::Scope scope(arena);
    root.reset();
    ReleaseSymbols(symbols);
  }
  TreeArena arena;  // first: the nodes in it go before it
  std::unique_ptr<ListNode> root;
  int numSlots = 1;             // slot 0 is `$`
  int height = 0;               // nodes on the longest path from the root down (TreeHeight)
  std::vector<Symbol> symbols;  // the field names the tree holds (AcquireSymbol), released with it
};

static_assert(alignof(ListNode) <= alignof(void*) && alignof(TextNode) <= alignof(void*) &&
              alignof(MemberCache) <= alignof(void*) && alignof(VariableNode) <= alignof(void*) &&
              alignof(CommandNode) <= alignof(void*) && alignof(PipePlan) <= alignof(void*) &&
              alignof(PipeNode) <= alignof(void*) && alignof(ActionNode) <= alignof(void*) &&
              alignof(BranchNode) <= alignof(void*) && alignof(LeafNode) <= alignof(void*) &&
              alignof(IdentifierNode) <= alignof(void*) && alignof(FieldNode) <= alignof(void*) &&
              alignof(ChainNode) <= alignof(void*) && alignof(BoolNode) <= alignof(void*) &&
              alignof(NumberNode) <= alignof(void*) && alignof(StringNode) <= alignof(void*));

}  // namespace vorsel::tmpl
