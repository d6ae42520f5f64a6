/*
 * Builds the library's function tables once and serves them by level, by name and as templates
 * ready to parse. The builder owns the function entries; the sorted level lists and the name index
 * hold pointers into it, so it has to live as long as they do. New collects the lists up to a
 * version, while FunctionLookup searches the index across levels. Functions registered through Add
 * run behind a wrapper that charges for their text arguments first, whereas copied entries keep
 * the call target they came with.
 */
#include "gosh/gosh.h"

#include <algorithm>
#include <unordered_map>

#include "gosh/ipdecision.h"
#include "gosh/library.h"
#include "gosh/matcher.h"
#include "ipv4/networks.h"

namespace vorsel::gosh {

using tmpl::Callable;
using tmpl::Type;
using tmpl::Value;

namespace {

// Every library function reads its text operands: the run is charged that work before the function does it (a scan
// of the body in a loop over the body's arguments grows faster than the request and must end on the budget). The
// function itself is in the Callable's data.
core::Result<tmpl::Value> ReadCharged(const Callable& self, std::span<const tmpl::Value> args) {
  // The sizes are summed and charged once: arguments of 3 and 5 bytes cost 8, whatever the
  // function then does with them.
  size_t n = 0;
  for (const tmpl::Value& a : args) n += a.AsString().size();
  if (!tmpl::WorkCharged(n)) [[unlikely]]
    return std::unexpected(tmpl::BudgetSpent().error());
  // Add stored the address of the real function in data, so this entry point works only for a
  // Callable whose data is a NativeFn pointer.
  return (*static_cast<const tmpl::NativeFn*>(self.data))(self, args);
}

}  // namespace

// Ordered so that a bool can serve as the index: 0 holds false, 1 holds true.
const tmpl::Value kTruths[2] = {tmpl::Value::Bool(false), tmpl::Value::Bool(true)};

// Makes one entry per name, all sharing the same held function and signature, so aliases behave
// alike.
void TableBuilder::Add(int level, std::initializer_list<const char*> names, const Sig& sig, tmpl::NativeFn fn,
                       tmpl::DirectFn direct) {
  // The entries keep this address, so fns_ must not move its elements as it grows. The same holds
  // for all_, whose addresses go into levels_.
  const tmpl::NativeFn* held = &fns_.emplace_back(fn);
  for (const char* name : names) {
    Callable& c = all_.emplace_back();
    c.name = name;
    c.params = sig.params;
    c.result = sig.result;
    c.shape = sig.shape;
    c.variadic = sig.variadic;
    // A signature without a variadic element type accepts any type there, so the entry's field is
    // not left null.
    c.variadicElem = sig.variadicElem ? sig.variadicElem : Type::Any();
    c.fn = ReadCharged;
    c.data = held;
    c.direct = direct;
    levels_[level].push_back(&c);
  }
}

// Registers an existing Callable under a new name. Its fn and data are taken unchanged, with no
// ReadCharged put in front, and what data points to must outlive the table.
void TableBuilder::AddCopy(int level, const char* name, const Callable& fn) {
  Callable& c = all_.emplace_back();
  c.name = name;
  c.params = fn.params;
  c.variadic = fn.variadic;
  c.variadicElem = fn.variadicElem;
  c.shape = fn.shape;
  c.result = fn.result;
  c.fn = fn.fn;
  c.data = fn.data;
  c.direct = fn.direct;
  levels_[level].push_back(&c);
}

namespace {

// An unknown name yields an empty value, not an error of the run.
core::Result<Value> FunctionFn(const Callable&, std::span<const Value> args) {
  return FunctionLookup(args[0].AsString());
}

// The level lists and the index point into builder, so a copy of this struct would still refer to
// the original's entries.
struct Tables {
  TableBuilder builder;
  std::vector<const Callable*> levels[kLevels];
  std::unordered_map<std::string_view, const Callable*> byName;  // first level that has the name
  Callable function;

  // Nothing called from here may reach AllTables, directly or through Level, New or
  // FunctionLookup: the static being initialised would be entered again.
  Tables() {
    AddArrayFuncs(builder);
    AddStringFuncs(builder);
    AddAssertFuncs(builder);
    AddBooleanFuncs(builder);
    AddCompareFuncs(builder);
    AddTextTestFuncs(builder);
    AddAssociationFuncs(builder);
    AddIPFuncs(builder);
    AddNumberFuncs(builder);
    AddRegexpFuncs(builder);
    AddReflectFuncs(builder);
    AddURLFuncs(builder);
    AddMatcherFuncs(builder);
    for (int i = 0; i < kLevels; ++i) {
      levels[i] = builder.LevelTable(i);
      std::sort(levels[i].begin(), levels[i].end(),
                [](const Callable* a, const Callable* b) { return a->name < b->name; });
      // Levels are visited from 0 up and emplace leaves an existing key alone, so a name present
      // in levels 0 and 2 resolves to the level 0 entry.
      for (const Callable* c : levels[i]) byName.emplace(c->name, c);
    }
    // Kept outside the levels and the index, so looking up this name does not find it. FunctionFn
    // is set directly, without the charging wrapper.
    function.name = "Function";
    function.params = {Type::String()};
    function.result = nullptr;
    function.shape = tmpl::ResultShape::kValue;
    function.fn = FunctionFn;
  }
};

const Tables& AllTables() {
  // Initialised once even when threads race to it, and never deleted, so the Callable pointers
  // handed out stay valid until the process ends.
  static const Tables* t = new Tables();
  return *t;
}

core::Result<Value> AddrIsPrivateFn(const Callable&, std::span<const Value> a) {
  return Value::Bool(ipv4::IsPrivate(a[0].AsString()));
}

}  // namespace

void AddMatcherFuncs(TableBuilder& b) {
  b.AddCopy(0, "NewHashMatcher", *NewHashMatcherFunc());
  b.AddCopy(0, "NewEqualityMatcher", *NewEqualityMatcherFunc());
  b.AddCopy(0, "NewSubstringMatcher", *NewSubstringMatcherFunc());
  b.AddCopy(0, "NewRegexpMatcher", *NewRegexpMatcherFunc());
  b.AddCopy(0, "NewAhoCorasickMatcher", *NewAhoCorasickMatcherFunc());
  b.AddCopy(0, "NewIPV4Matcher", *NewIPV4MatcherFunc());
  b.AddCopy(0, "NewIPDecision", *NewIPDecisionFunc());
  b.AddCopy(2, "NewGlobMatcher", *NewGlobMatcherFunc());
  // Unlike the copied constructors above, this one goes through Add, so the address text is
  // charged before it is examined.
  b.Add(2, {"AddrIsPrivate"}, {.params = {Type::String()}, .result = Type::Bool(), .shape = tmpl::ResultShape::kValue},
        AddrIsPrivateFn);
}

std::span<const Callable* const> Level(int level) {
  if (level < 0 || level >= kLevels) return {};
  return AllTables().levels[level];
}

Template New(std::string_view name, int64_t version) {
  Template t;
  t.name_ = std::string(name);
  const Tables& all = AllTables();
  // Version 1 adds levels 0 and 1. The counter is as wide as version, so a huge version is
  // compared unnarrowed and stops at kLevels.
  for (int64_t i = 0; i <= version && i < kLevels; ++i) t.funcs_.Add(all.levels[i]);
  // Added for every version, even a negative one, which gives a script access to functions above
  // its own levels.
  t.funcs_.Add(&all.function);
  return t;
}

core::Result<std::shared_ptr<const tmpl::Template>> Template::Parse(std::string_view text,
                                                                    const tmpl::Limits& limits) const {
  return tmpl::Parse(name_, text, &funcs_, limits);
}

Value FunctionLookup(std::string_view name) {
  const Tables& all = AllTables();
  auto it = all.byName.find(name);
  if (it == all.byName.end()) return Value();
  // The function value refers to the shared table entry, which is never freed.
  return Value::Func(it->second);
}

}  // namespace vorsel::gosh
