// Header maps as rule values, for the lookups of the rule language.
//
// A header map reaches rules as a map of type "gosh.HeaderMap" (lower-cased header name to its values, a list of
// texts in arrival order). Lookup, LookupAll and KeyExistsQ lower-case the name they are given, so the case of a
// header name never matters; in a list of pairs it does.
//
// Thread safety: HeaderMapType is built once; a value is read-only for the functions.
#pragma once

#include "gosh/header_map.h"
#include "tmpl/value.h"

namespace vorsel::gosh {

// map[string][]string named gosh.HeaderMap.
const tmpl::Type* HeaderMapType();
// A header-map value holding the entries of m (names as m keeps them, already lower-cased).
tmpl::Value HeaderMapValue(const HeaderMap& m);

}  // namespace vorsel::gosh
