#include "agentlib/native_handler.h"

#include <string>

#include "core/utf8.h"

namespace vorsel::agentlib {

std::string_view StripPort(std::string_view addr) {
  if (addr.starts_with('[')) {
    size_t end = addr.find(']');
    if (end == std::string_view::npos || end + 1 >= addr.size() || addr[end + 1] != ':') return addr;
    if (addr.substr(end + 2).find_first_of("[]:") != std::string_view::npos) return addr;
    return addr.substr(1, end - 1);
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return addr;
  std::string_view host = addr.substr(0, colon);
  if (host.find_first_of("[]:") != std::string_view::npos) return addr;
  if (addr.substr(colon + 1).find_first_of("[]") != std::string_view::npos) return addr;
  return host;
}

bool ValidContentType(const http::Request& r) {
  const std::string ct = core::ToLower(r.header.Get("Content-Type"));
  std::string_view s = ct;
  return s.starts_with("application/x-www-form-urlencoded") || s.find("json") != std::string_view::npos ||
         s.find("javascript") != std::string_view::npos || s.ends_with("/xml") || s.ends_with("+xml");
}

}  // namespace vorsel::agentlib
