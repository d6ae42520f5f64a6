/*
 * Percent-decodes through one core routine: in place, to a new string or into a given one. Finding
 * npos in bad afterwards means no malformed escape was met.
 */
#include "injection/urldecode.h"

#include "core/percent.h"

namespace vorsel::injection {

std::pair<std::span<char>, bool> Urldecode(std::span<char> s) {
  size_t bad = 0;
  // Source and destination are the same bytes, so the decoder must not write ahead of its reading.
  const size_t n = core::PercentDecode(std::string_view(s.data(), s.size()), s.data(), true, &bad);
  return {s.first(n), bad == std::string_view::npos};
}

std::pair<std::string, bool> UrldecodeString(std::string_view orig) {
  std::string buf;
  const bool ok = UrldecodeInto(buf, orig);
  return {std::move(buf), ok};
}

bool UrldecodeInto(std::string& out, std::string_view orig) {
  size_t bad = 0;
  // Decoded straight from orig into out: never longer than orig.
  out.resize_and_overwrite(orig.size(),
                           [&](char* p, size_t) noexcept { return core::PercentDecode(orig, p, true, &bad); });
  return bad == std::string_view::npos;
}

}  // namespace vorsel::injection
