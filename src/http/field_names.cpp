/*
 * Looks up a field's canonical name in a table that is filled once, on first use, so that a later
 * lookup costs a range check and an index.
 */
#include "http/field_names.h"

#include <array>
#include <string>

#include "http/header.h"

namespace vorsel::http::detail {

namespace {

namespace bhttp = boost::beast::http;

// One past xref's value, so that xref itself is a valid index.
constexpr size_t kFields = static_cast<size_t>(bhttp::field::xref) + 1;

const std::array<std::string, kFields>& Names() {
  static const std::array<std::string, kFields> names = [] {
    std::array<std::string, kFields> t;
    for (size_t i = 1; i < kFields; i++) {
      const auto s = bhttp::to_string(static_cast<bhttp::field>(i));
      t[i] = CanonicalHeaderKey(std::string_view(s.data(), s.size()));
    }
    return t;
  }();
  return names;
}

}  // namespace

std::string_view CanonicalFieldName(bhttp::field f) {
  const auto i = static_cast<size_t>(f);
  if (i == 0 || i >= kFields) return {};
  return Names()[i];
}

}  // namespace vorsel::http::detail
