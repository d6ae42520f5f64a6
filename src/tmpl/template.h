// The rule-language template engine: parse once, execute many.
//
//   FuncMap funcs;                      // function tables (later tables replace earlier names)
//   funcs.Add(libraryLevel0).Add(agentLevel0);
//   auto t = Parse("prerequest", text, &funcs);         // Result<std::shared_ptr<const Template>>
//   DiscardSink sink;
//   core::Status st = Execute(**t, Value::Record(viewType, &view), sink);
//
// Parse resolves every function name against the tables (then the built-ins: and or not index len printf print
// println call html js urlquery eq ne lt le gt ge); an unknown name is a parse error. The tree is immutable and
// holds plain pointers to the Callables, which must outlive it (tables are static arrays in practice). Templates
// cannot define or call other templates, so every run is bounded by the tree, the step budget and the byte budget:
// bytes made (texts, values, output) are counted and cost steps too (tmpl/budget.h, where functions charge them).
//
// Errors read as the system's texts: "template: NAME:LINE: MSG" for parse errors and
// "template: NAME:LINE:COL: executing \"NAME\" at <NODE>: MSG" for run errors. A C++ exception thrown by a function
// ends that run with "error calling NAME: WHAT", never the process.
//
// Thread safety: a Template, a FuncMap and the Types are immutable; any number of threads may execute one Template
// at once. All run state lives on the caller's stack. Sinks are per run.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.h"
#include "tmpl/budget.h"
#include "tmpl/value.h"

namespace vorsel::tmpl {

// A name -> function table. Add replaces an earlier entry of the same name.
class FuncMap {
 public:
  FuncMap& Add(const Callable* fn) { return Add(fn->name, fn); }
  FuncMap& Add(std::string_view name, const Callable* fn);
  FuncMap& Add(std::span<const Callable* const> table);
  const Callable* Find(std::string_view name) const;
  size_t Size() const { return fns_.size(); }

 private:
  std::unordered_map<std::string, const Callable*> fns_;
};

struct Limits {
  int maxParseDepth = 100;      // nesting of control structures and parentheses
  int maxExecDepth = 200;       // nesting of evaluation
  uint64_t maxSteps = 1000000;  // nodes evaluated plus loop iterations per run (and one per 64 bytes made or read)
  int maxPrintDepth = 32;       // nesting when printing or comparing containers
  size_t maxTemplateBytes = 16u << 20;
  uint64_t maxRunBytes = kDefaultRunBytes;    // bytes a run may make (see tmpl/budget.h)
  size_t maxValueBytes = kDefaultValueBytes;  // bytes of one value a function or printf makes

  RunBudget Budget() const {
    return {.maxSteps = maxSteps, .maxRunBytes = maxRunBytes, .maxValueBytes = maxValueBytes};
  }
};

class Node;
struct ParsedTree;

class Template {
 public:
  ~Template();
  const std::string& Name() const { return name_; }
  const std::string& Text() const { return text_; }
  const Limits& limits() const { return limits_; }
  // Internal: the tree.
  const ParsedTree& Tree() const { return *tree_; }

 private:
  friend core::Result<std::shared_ptr<const Template>> Parse(std::string_view, std::string_view, const FuncMap*,
                                                             const Limits&);
  Template() = default;
  std::string name_;
  std::string text_;
  Limits limits_;
  std::unique_ptr<ParsedTree> tree_;
};

core::Result<std::shared_ptr<const Template>> Parse(std::string_view name, std::string_view text, const FuncMap* funcs,
                                                    const Limits& limits = {});

// Where a run's output goes.
class Sink {
 public:
  virtual ~Sink() = default;
  // True when output is dropped: the executor then formats nothing.
  virtual bool Discards() const { return false; }
  virtual void Write(std::string_view s) = 0;
};

class DiscardSink final : public Sink {
 public:
  bool Discards() const override { return true; }
  void Write(std::string_view) override {}
};

class TextSink final : public Sink {
 public:
  void Write(std::string_view s) override { text.append(s); }
  std::string text;
};

// Runs t over data with the budgets of t's Limits.
core::Status Execute(const Template& t, const Value& data, Sink& out);
// Runs t over data with the budgets the caller sized; usage, when given, receives what the run used and whether a
// budget ended it.
core::Status Execute(const Template& t, const Value& data, Sink& out, const RunBudget& budget,
                     RunUsage* usage = nullptr);

// The built-in functions as Callables (for callers that want them by name, e.g. tests).
const Callable* FindBuiltin(std::string_view name);

}  // namespace vorsel::tmpl
