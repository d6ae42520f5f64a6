// Internal to the function library: how each family of functions adds itself to the level tables, and the small
// helpers the families share.
//
// Thread safety: a TableBuilder is used once, by the thread that builds the tables on first use.
#pragma once

#include <deque>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/sprintf.h"
#include "tmpl/budget.h"
#include "tmpl/builtins.h"
#include "tmpl/value.h"

namespace vorsel::gosh {

// A native's arguments (by value) and its direct entry's (by address), each read through tmpl::Arg.
using Args = std::span<const tmpl::Value>;
using ArgPtrs = std::span<const tmpl::Value* const>;
using tmpl::Arg;

// out = Value::Bool(b), the answer of a direct entry: a copy of one of two truths made once, without a value made and
// moved (out is most often a slot that holds no reference).
extern const tmpl::Value kTruths[2];
inline void SetTruth(tmpl::Value& out, bool b) { out.AssignBorrowed(kTruths[b]); }

// What a body's Fast made of a direct call: answered it, found the run's budget spent, or left it to Run.
enum class FastCall { kAnswered, kSpent, kOther };

// Collects the Callables of every level. Each rule name gets a Callable of its own (named as rules name it), so a
// table can be handed to FuncMap::Add as it is.
class TableBuilder {
 public:
  struct Sig {
    std::vector<const tmpl::Type*> params;  // Type::Any() takes any value
    const tmpl::Type* result = nullptr;     // null: interface {}
    tmpl::ResultShape shape = tmpl::ResultShape::kValueError;
    bool variadic = false;
    const tmpl::Type* variadicElem = nullptr;  // element type of the trailing parameter (null: any)
  };
  // Registers fn under every name at level; a call charges the run the work of reading its text operands first.
  // direct, when given, is fn's direct entry and charges that work itself.
  void Add(int level, std::initializer_list<const char*> names, const Sig& sig, tmpl::NativeFn fn,
           tmpl::DirectFn direct = nullptr);
  // Registers a test of one text (its truth as the result), with a direct entry.
  template <bool (*Test)(std::string_view)>
  void AddTextTest(int level, std::initializer_list<const char*> names, const Sig& sig) {
    Add(level, names, sig, TextTestFn<Test>, TextTestDirect<Test>);
  }
  // Registers Body::Run, written once over its arguments (Args or ArgPtrs), with both entries: the direct one
  // charges the reads of its text operands as the native's charging entry does. Body::Fast, when the body has one,
  // gets the first try: it answers the body's usual call in place, charging those reads itself, and passes on any
  // other (FastCall).
  template <typename Body>
  void AddBoth(int level, std::initializer_list<const char*> names, const Sig& sig) {
    Add(level, names, sig, BothFn<Body>, BothDirect<Body>);
  }
  // Registers a copy of an existing Callable under name at level.
  void AddCopy(int level, const char* name, const tmpl::Callable& fn);
  std::vector<const tmpl::Callable*>& LevelTable(int level) { return levels_[level]; }

 private:
  template <bool (*Test)(std::string_view)>
  static core::Result<tmpl::Value> TextTestFn(const tmpl::Callable&, std::span<const tmpl::Value> a) {
    return tmpl::Value::Bool(Test(a[0].AsString()));
  }
  template <bool (*Test)(std::string_view)>
  static core::Status TextTestDirect(const tmpl::Callable&, std::span<const tmpl::Value* const> a, tmpl::Value& out) {
    std::string_view s = a[0]->AsString();
    if (!tmpl::WorkCharged(s.size())) [[unlikely]]
      return tmpl::BudgetSpent();
    SetTruth(out, Test(s));
    return core::Ok();
  }
  template <typename Body>
  static core::Result<tmpl::Value> BothFn(const tmpl::Callable&, Args a) {
    return Body::Run(a);
  }
  template <typename Body>
  static core::Status BothDirect(const tmpl::Callable& c, ArgPtrs a, tmpl::Value& out) {
    if constexpr (requires(tmpl::Value & v) { Body::Fast(a, v); }) {
      switch (Body::Fast(a, out)) {
        case FastCall::kAnswered:
          return core::Ok();
        case FastCall::kSpent:
          return tmpl::BudgetSpent();
        case FastCall::kOther:
          break;
      }
    }
    return BothRun<Body>(c, a, out);
  }
  template <typename Body>
  [[gnu::noinline]] static core::Status BothRun(const tmpl::Callable&, ArgPtrs a, tmpl::Value& out) {
    size_t n = 0;
    for (const tmpl::Value* v : a) n += v->AsString().size();
    if (!tmpl::WorkCharged(n)) [[unlikely]]
      return tmpl::BudgetSpent();
    core::Result<tmpl::Value> r = Body::Run(a);
    if (!r) return std::unexpected(std::move(r.error()));
    out = std::move(*r);
    return core::Ok();
  }
  std::deque<tmpl::Callable> all_;  // stable addresses
  std::deque<tmpl::NativeFn> fns_;  // the functions behind the charging entry (Callable::data)
  std::vector<const tmpl::Callable*> levels_[4];
};

// The families (one per source file).
void AddArrayFuncs(TableBuilder& b);
void AddStringFuncs(TableBuilder& b);  // stringfn: the text tests, trim, split, join, slice
void AddAssertFuncs(TableBuilder& b);  // conversions, assertions, diagnostics
void AddBooleanFuncs(TableBuilder& b);
void AddCompareFuncs(TableBuilder& b);
void AddTextTestFuncs(TableBuilder& b);  // gosh_strings: byte-class tests, case mapping, paths
void AddAssociationFuncs(TableBuilder& b);
void AddIPFuncs(TableBuilder& b);
void AddNumberFuncs(TableBuilder& b);
void AddRegexpFuncs(TableBuilder& b);
void AddReflectFuncs(TableBuilder& b);
void AddURLFuncs(TableBuilder& b);
void AddMatcherFuncs(TableBuilder& b);  // constructors of the matchers and IP decisions

// An error whose text is format filled in with args.
template <typename... Args>
std::unexpected<core::Error> Errf(std::string_view format, const Args&... args) {
  return core::Err(core::Sprintf(format, args...));
}

// A truth result as a rule value, and its negation; an error is passed on.
inline core::Result<tmpl::Value> BoolValue(const core::Result<bool>& r) {
  if (!r) return std::unexpected(r.error());
  return tmpl::Value::Bool(*r);
}
inline core::Result<tmpl::Value> NotValue(const core::Result<bool>& r) {
  if (!r) return std::unexpected(r.error());
  return tmpl::Value::Bool(!*r);
}

// Charges the run for a value of n bytes the caller is about to build.
#define GOSH_CHARGE(n)                                                                          \
  do {                                                                                          \
    if (auto charged = tmpl::ChargeValue(n); !charged) return std::unexpected(charged.error()); \
  } while (0)

// The membership test the set functions share: whether list holds item by `Equal`; an error of the comparison ends
// the walk.
core::Result<bool> InArray(const tmpl::Value& item, const tmpl::Value& list);

// Integer conversion of `integer` and `slice`.
core::Result<int64_t> ToInteger(const tmpl::Value& v);
// Text conversion of `String` and `slice`; a text past the run's per-value cap is an error.
core::Result<std::string> ToText(const tmpl::Value& v);

// An element read out of a container: borrowed when the container is frozen (it then lives as long as the rule
// set), counted otherwise.
inline tmpl::Value ElementOf(const tmpl::Value& container, const tmpl::Value& e) {
  tmpl::ListStore* s = container.Store();
  return (s != nullptr && s->Frozen()) ? e.Borrow() : e;
}

}  // namespace vorsel::gosh
