/*
 * Maps a Content-Type value to a body kind by ordered text tests, the first match winning:
 * "application/json+xml" gives json, not xml.
 */
#include "agent/content_type.h"

namespace vorsel::agent {

ContentType GuessContentType(std::string_view content) {
  static constexpr std::string_view kForm = "application/x-www-form-urlencoded";
  if (content.size() >= 33 && content.starts_with(kForm)) return kContentTypeForm;
  if (content.find("json") != std::string_view::npos || content.find("javascript") != std::string_view::npos)
    return kContentTypeJSON;
  if (content.size() >= 4 && (content.ends_with("/xml") || content.ends_with("+xml"))) return kContentTypeXML;
  return {};
}

}  // namespace vorsel::agent
