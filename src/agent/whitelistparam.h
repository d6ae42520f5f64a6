// WhiteListParam: per parameter name, the signal types that are not recorded
// for it. Rules build one with NewWhiteListParam("id:SQLI q:XSS") and store it
// in the rule set's configuration map under "WhiteListParam"; AddSignal of the
// inspected request asks WhitelistedParam before it records a signal.
//
// NewWhiteListParam splits at each single space; each field splits at every
// ":", the last piece being the type and the others, joined again with ":",
// the name ("a:b:XSS" lists XSS for "a:b"). A field without ":" (the empty
// field between two spaces included) ends the parsing; the entries before it
// stay. A repeated pair is listed twice.
//
// As a rule-language value it is a record of type agent.WhiteListParam with
// the one field Map (map[string][]string).
//
// Thread safety: immutable once built.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/mapany.h"
#include "tmpl/value.h"

namespace vorsel::agent {

struct WhiteListParam {
  std::map<std::string, std::vector<std::string>, std::less<>> Map;
};

WhiteListParam NewWhiteListParam(std::string_view params);

// The record type agent.WhiteListParam, and a value of it.
const tmpl::Type* WhiteListParamType();
tmpl::Value WhiteListParamValue(WhiteListParam w);

// True when value carries a parameter name before its first "=" and the
// WhiteListParam stored in config under "WhiteListParam" lists stype
// (exactly) for that name. A config without the key, or holding anything but
// a WhiteListParam there, whitelists nothing.
bool WhitelistedParam(std::string_view value, std::string_view stype, const MapAny& config);
// The same in two steps: the WhiteListParam stored in config (null for none), then its answer (null: false).
const WhiteListParam* WhiteListOf(const MapAny& config);
bool WhitelistedParam(std::string_view value, std::string_view stype, const WhiteListParam* w);

}  // namespace vorsel::agent
