// The rule-language parser over any text, and the executor over a fixed request with the whole function library and the
// agent's tables. A text that parses prints a tree that parses again and prints the same.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/goshvm.h"
#include "fuzz_input.h"
#include "gosh/gosh.h"
#include "tmpl/ast.h"
#include "tmpl/template.h"
#include "tmpl/value.h"

using namespace vorsel;

namespace {

const gosh::Template& Library() {
  static const gosh::Template* t = [] {
    auto* lib = new gosh::Template(gosh::New("fuzz", 3));
    for (int level = 0; level < gosh::kLevels; ++level) lib->Funcs().Add(agent::AgentFuncs(level));
    return lib;
  }();
  return *t;
}

// The data a run reads: a configuration map and a few request-like fields.
const tmpl::Value& Data() {
  static const tmpl::Value* v = [] {
    auto* d = new tmpl::Value(tmpl::Value::NewMap());
    tmpl::MapObject* m = d->Map();
    (void)m->Set("Path", tmpl::Value::String("/account/login.php"));
    (void)m->Set("UserAgent", tmpl::Value::String("Mozilla/5.0 (fuzz)"));
    (void)m->Set("ClientIP", tmpl::Value::String("192.0.2.7"));
    (void)m->Set("Count", tmpl::Value::Int(3));
    (void)m->Set("Args", tmpl::Value::StringList(std::vector<std::string>{"id=1' or '1'='1", "q=<script>", "x"}));
    tmpl::Value cfg = tmpl::Value::NewMap();
    (void)cfg.Map()->Set("Mode", tmpl::Value::String("block"));
    (void)cfg.Map()->Set("Limit", tmpl::Value::Int(10));
    cfg.Freeze();
    (void)m->Set("Config", cfg);
    return d;
  }();
  return *v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tmpl::Limits limits;
  limits.maxSteps = 20000;  // keeps each run short; the budget logic is the same at any size
  limits.maxRunBytes = 1 << 20;
  limits.maxValueBytes = 1 << 18;
  auto t = Library().Parse(text, limits);
  if (!t) return 0;
  std::string printed = (*t)->Tree().root->String();
  auto again = Library().Parse(printed, limits);
  fuzz::Check(again.has_value(), "a printed tree does not parse");
  fuzz::Check((*again)->Tree().root->String() == printed, "a printed tree prints differently after parsing");
  // Runs write to a copy of the data map: the rules' writes must not leak into the next input.
  tmpl::Value run = tmpl::Value::NewMap();
  const tmpl::MapObject* base = Data().Map();
  for (size_t i = 0; i < base->Size(); ++i) (void)run.Map()->Set(base->KeyAt(i), base->ValueAt(i));
  tmpl::TextSink out;
  (void)tmpl::Execute(**t, run, out);
  tmpl::BreakCycles(run);
  return 0;
}
