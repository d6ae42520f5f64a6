/*
 * Cuts the raw text into pieces first and percent-decodes each piece only when it is read, so an
 * escaped "&" or "=" never acts as a separator.
 */
#include "injection/querystring.h"

#include "injection/urldecode.h"

namespace vorsel::injection {

std::vector<std::string_view> QuerystringChop(std::string_view s) {
  std::vector<std::string_view> out;
  if (s.empty()) return out;
  out.reserve(32);
  QuerystringChopEach(s, [&](std::string_view piece) { out.push_back(piece); });
  return out;
}

QuerystringPair QuerystringSplit(std::string_view current) {
  QuerystringPair r;
  r.flag = QuerystringSplitInto(current, r.key, r.value);
  return r;
}

int QuerystringSplitInto(std::string_view current, std::string& key, std::string& value) {
  std::size_t e = current.find('=');
  if (e == std::string_view::npos) {
    // The caller's string may still hold an earlier value.
    value.clear();
    return UrldecodeInto(key, current) ? 0 : kQueryFlagBadKey;
  }
  const bool keyOk = UrldecodeInto(key, current.substr(0, e));
  // Only the first "=" splits: "a=b=c" gives "a" and "b=c". A bad name does not stop the value
  // from being decoded.
  const bool valueOk = UrldecodeInto(value, current.substr(e + 1));
  return (keyOk ? 0 : kQueryFlagBadKey) | (valueOk ? 0 : kQueryFlagBadValue);
}

Querystring::Querystring(std::string_view source) : source_(source) {
  // Chops the owned copy, since the offsets below are measured from source_.data().
  const std::vector<std::string_view> parts = QuerystringChop(source_);
  parts_.reserve(parts.size());
  for (std::string_view part : parts) {
    // Offsets, unlike views, survive a copy or move of the object; "a;b" gives (0,3), (0,1),
    // (2,1).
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
