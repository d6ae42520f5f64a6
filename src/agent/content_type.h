// GuessContentType: the body kind a Content-Type header value names, by
// case-sensitive tests in this order: "form" for a value of at least 33 bytes
// that begins with "application/x-www-form-urlencoded"; "json" for one that
// holds "json" or "javascript"; "xml" for one that ends in "/xml" or "+xml"
// (so parameters after an XML type defeat it); else the empty text.
//
// Thread safety: pure function.
#pragma once

#include <string_view>

namespace vorsel::agent {

using ContentType = std::string_view;

inline constexpr ContentType kContentTypeForm = "form";
inline constexpr ContentType kContentTypeJSON = "json";
inline constexpr ContentType kContentTypeXML = "xml";

ContentType GuessContentType(std::string_view content);

}  // namespace vorsel::agent
