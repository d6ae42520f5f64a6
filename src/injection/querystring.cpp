#include "injection/querystring.h"

#include "injection/urldecode.h"

namespace vorsel::injection {

std::vector<std::string_view> QuerystringChop(std::string_view s) {
  std::vector<std::string_view> out;
  if (s.empty()) return out;
  out.reserve(32);
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t amp = s.find('&', start);
    if (amp == std::string_view::npos) amp = s.size();
    std::string_view piece = s.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    out.push_back(piece);
    if (piece.find(';') == std::string_view::npos) continue;
    std::size_t p = 0;
    while (p <= piece.size()) {
      std::size_t semi = piece.find(';', p);
      if (semi == std::string_view::npos) semi = piece.size();
      if (semi > p) out.push_back(piece.substr(p, semi - p));
      p = semi + 1;
    }
  }
  return out;
}

QuerystringPair QuerystringSplit(std::string_view current) {
  QuerystringPair r;
  std::size_t e = current.find('=');
  if (e == std::string_view::npos) {
    auto [key, ok] = UrldecodeString(current);
    r.key = std::move(key);
    r.flag = ok ? 0 : kQueryFlagBadKey;
    return r;
  }
  auto [key, keyOk] = UrldecodeString(current.substr(0, e));
  auto [value, valueOk] = UrldecodeString(current.substr(e + 1));
  r.key = std::move(key);
  r.value = std::move(value);
  r.flag = (keyOk ? 0 : kQueryFlagBadKey) | (valueOk ? 0 : kQueryFlagBadValue);
  return r;
}

Querystring::Querystring(std::string_view source) : source_(source) {
  const std::vector<std::string_view> parts = QuerystringChop(source_);
  parts_.reserve(parts.size());
  for (std::string_view part : parts) {
    parts_.emplace_back(static_cast<std::size_t>(part.data() - source_.data()), part.size());
  }
}

bool Querystring::Next() {
  if (idx_ >= parts_.size()) return false;
  auto [off, len] = parts_[idx_];
  QuerystringPair p = QuerystringSplit(std::string_view(source_).substr(off, len));
  Key = std::move(p.key);
  Value = std::move(p.value);
  Flag = p.flag;
  ++idx_;
  return true;
}

}  // namespace vorsel::injection
