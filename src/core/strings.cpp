/*
 * Cuts a text by repeated find from just past the last separator; the views returned live only as
 * long as s's storage.
 */
#include "core/strings.h"

namespace vorsel::core {

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

}  // namespace vorsel::core
