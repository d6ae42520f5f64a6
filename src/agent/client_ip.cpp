/*
 * Picks the client address out of a comma-separated header value by reading it from the right and
 * stopping at the first address outside the local networks.
 */
#include "agent/networks.h"
#include "core/utf8.h"

namespace vorsel::agent {

ClientIPChoice ChooseClientIP(const IPNetworks& local, std::string_view value) {
  ClientIPChoice remembered;
  size_t end = value.size();  // exclusive end of the item being looked at
  for (;;) {
    // With end at 0, end - 1 would wrap around and rfind would search the whole value again.
    const size_t comma = end == 0 ? std::string_view::npos : value.rfind(',', end - 1);
    const size_t begin = comma == std::string_view::npos ? 0 : comma + 1;
    const std::string_view item = core::TrimSpace(value.substr(begin, end - begin));
    const auto ip = core::ParseIP(item);
    if (!ip) return remembered;
    if (!local.Contains(*ip)) return {item, *ip};
    remembered = {item, *ip};
    if (comma == std::string_view::npos) return remembered;
    end = comma;
  }
}

std::string ClientIPFromHeaderValue(const IPNetworks& local, std::string_view value) {
  return std::string(ChooseClientIP(local, value).text);
}

}  // namespace vorsel::agent
