// The canonical form (as CanonicalHeaderKey gives it) of each field name
// Beast's parser recognizes, made once, so that the parsers put a known field
// into a Header by its ready name instead of canonicalizing it a byte at a
// time. The parser matches names without regard to case and only ever hands
// over tokens, so a known field's name in any case has this canonical form.
//
// Thread safety: safe from any thread.
#pragma once

#include <boost/beast/http/field.hpp>
#include <string_view>

namespace vorsel::http::detail {

// The canonical name of a known field; empty for field::unknown (or a value
// outside the enumeration).
std::string_view CanonicalFieldName(boost::beast::http::field f);

}  // namespace vorsel::http::detail
