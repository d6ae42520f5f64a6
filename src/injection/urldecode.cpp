#include "injection/urldecode.h"

#include "core/percent.h"

namespace vorsel::injection {

std::pair<std::span<char>, bool> Urldecode(std::span<char> s) {
  size_t bad = 0;
  const size_t n = core::PercentDecode(std::string_view(s.data(), s.size()), s.data(), true, &bad);
  return {s.first(n), bad == std::string_view::npos};
}

std::pair<std::string, bool> UrldecodeString(std::string_view orig) {
  std::string buf(orig);
  auto [decoded, ok] = Urldecode(std::span<char>(buf.data(), buf.size()));
  buf.resize(decoded.size());
  return {std::move(buf), ok};
}

}  // namespace vorsel::injection
