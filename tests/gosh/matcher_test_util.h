// Runs rule texts over the matcher and decision constructors (tests of this package).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gosh/ipdecision.h"
#include "gosh/matcher.h"
#include "tmpl/template.h"

namespace vorsel::gosh::testing {

inline tmpl::FuncMap& MatcherFuncs() {
  static tmpl::FuncMap* f = [] {
    auto* m = new tmpl::FuncMap();
    m->Add(NewHashMatcherFunc())
        .Add(NewEqualityMatcherFunc())
        .Add(NewSubstringMatcherFunc())
        .Add(NewRegexpMatcherFunc())
        .Add(NewAhoCorasickMatcherFunc())
        .Add(NewIPV4MatcherFunc())
        .Add(NewGlobMatcherFunc())
        .Add(NewIPDecisionFunc());
    return m;
  }();
  return *f;
}

// The output of the template over data, or "ERROR: " and the run's error text.
inline std::string RunRule(std::string_view text, const tmpl::Value& data = tmpl::Value::NewMap()) {
  auto t = tmpl::Parse("t", text, &MatcherFuncs());
  if (!t) return "PARSE: " + t.error().What();
  tmpl::TextSink sink;
  auto st = tmpl::Execute(**t, data, sink);
  if (!st) return "ERROR: " + st.error().What();
  return sink.text;
}

}  // namespace vorsel::gosh::testing
