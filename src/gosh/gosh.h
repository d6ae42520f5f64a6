// The rule language's function library and its registration by level.
//
// The library's functions live in four level tables (0..3; level 3 is empty today). A rule set compiled for engine
// version v sees the tables of levels 0..v and nothing above: a script naming a higher-level function fails to parse.
//
//   gosh::Template t = gosh::New("prerequest", 3);   // levels 0..3 and the function `Function`
//   t.Funcs().Add(agentLevel0);                       // the agent adds its own tables of the same levels
//   auto parsed = t.Parse(script);                    // Result<std::shared_ptr<const tmpl::Template>>
//
// `FunctionLookup(name)` finds a library function of any level by name (the rule function `Function`), so a script
// of a low level can still reach a newer function through the engine's `call`.
//
// Functions take their subject last (a pipeline feeds it), except the lookups (`Lookup`, `LookupAll`,
// `KeyExistsQ`), which take the collection first and the key last. Every function reports bad arguments as an
// error of the run; none keeps state between calls (the regular-expression cache and the random generator are
// internal and thread-safe).
//
// Thread safety: the tables are built once, on first use, and never change; any number of threads may read them,
// parse templates with them and call the functions at once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "tmpl/template.h"
#include "tmpl/value.h"

namespace vorsel::gosh {

// Number of level tables.
inline constexpr int kLevels = 4;

// The library's table of one level (empty for a level outside 0..kLevels-1). Each entry's name is its rule name.
std::span<const tmpl::Callable* const> Level(int level);

// A rule template before parsing: a name and the function tables it will be parsed with.
class Template {
 public:
  const std::string& Name() const { return name_; }
  tmpl::FuncMap& Funcs() { return funcs_; }
  const tmpl::FuncMap& Funcs() const { return funcs_; }
  // Parses text with the tables collected so far.
  core::Result<std::shared_ptr<const tmpl::Template>> Parse(std::string_view text,
                                                            const tmpl::Limits& limits = {}) const;

 private:
  friend Template New(std::string_view name, int64_t version);
  std::string name_;
  tmpl::FuncMap funcs_;
};

// A template named name holding the library's tables of levels 0..version (none for a negative version, all for
// one above the highest level) and the function `Function`.
Template New(std::string_view name, int64_t version);

// The library function registered under name in any level (searched from level 0 up), as a function value; no
// value when there is none. The agent's own functions and `Function` itself are not searched.
tmpl::Value FunctionLookup(std::string_view name);

}  // namespace vorsel::gosh
