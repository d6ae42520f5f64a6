// Regular expressions of the rule language (RE2 syntax, linear-time matching).
//
// Every expression is compiled with an explicit memory limit (CompileRegexp of gosh/matcher.h), so a hostile pattern
// fails to compile instead of growing without bound. Compile errors read "error parsing regexp: <what>: `<fragment>`".
//
// A compiled expression reaches rules as a value of type "*regexp.Regexp" with the methods MatchString,
// FindString, FindAllString, FindStringSubmatch, ReplaceAllString and String.
//
// Thread safety: compiled expressions are immutable and shared by any number of threads; the compile cache behind
// CompileCached is internally locked (a per-thread front needs no lock).
#pragma once

#include <memory>
#include <string_view>

#include <re2/re2.h>

#include "core/error.h"
#include "tmpl/value.h"

namespace vorsel::gosh {

// As CompileRegexp (gosh/matcher.h: RE2 under its memory limit), reusing an earlier compilation of the pattern.
core::Result<std::shared_ptr<const re2::RE2>> CompileCached(std::string_view pattern);

// The rule-language type of a compiled expression, and a value of it.
const tmpl::Type* RegexpType();
tmpl::Value RegexpValue(std::shared_ptr<const re2::RE2> re);

}  // namespace vorsel::gosh
