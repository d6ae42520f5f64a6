// Header maps as rule values, for the lookups of the rule language.
//
// A header map reaches rules as a map of type "gosh.HeaderMap" (lower-cased header name to its values, a list of
// texts in arrival order). Lookup, LookupAll and KeyExistsQ lower-case the name they are given, so the case of a
// header name never matters; in a list of pairs it does.
//
// Rules call the map's own operations on it, each lower-casing the name it is given:
//   .Get name          the first value, or "" when the name has none
//   .GetAll name       all values in order ([]string; empty when absent)
//   .Exists name       whether the name has an entry
//   .Set name v        the name's values become [v]; true
//   .Append name v     v after the name's values ([v] when it has none); true
//   .Delete name       removes the name; true
//   .NormalizeKey name the lower-cased name
// The changes act on the map the run reads (a frozen map refuses them).
//
// Thread safety: HeaderMapType is built once; a value is read-only for the functions.
#pragma once

#include "gosh/header_map.h"
#include "tmpl/value.h"

namespace vorsel::gosh {

// map[string][]string named gosh.HeaderMap.
const tmpl::Type* HeaderMapType();
// A header-map value holding the entries of m (names as m keeps them, already lower-cased), built in one pass over
// its headers.
tmpl::Value HeaderMapValue(const HeaderMap& m);

}  // namespace vorsel::gosh
