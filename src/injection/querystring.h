// Query-string splitter: iterates over the name/value pairs of "a=1&b=2" (also splitting pieces at ";"),
// percent-decoding names and values separately. A Querystring belongs to one thread; it owns a copy of its source.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorsel::injection {

// Flag bits of a decoded piece.
inline constexpr int kQueryFlagBadKey = 1;    // the name held a bad or short percent escape
inline constexpr int kQueryFlagBadValue = 2;  // the value held one

// The pieces of a query string: split at "&", empty pieces dropped; a piece holding ";" is returned whole and
// then once per non-empty ";"-piece. Views into s.
std::vector<std::string_view> QuerystringChop(std::string_view s);
// QuerystringChop's pieces handed to f one by one, in the same order.
template <class F>
void QuerystringChopEach(std::string_view s, F&& f) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t amp = s.find('&', start);
    if (amp == std::string_view::npos) amp = s.size();
    std::string_view piece = s.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    f(piece);
    if (piece.find(';') == std::string_view::npos) continue;
    std::size_t p = 0;
    while (p <= piece.size()) {
      std::size_t semi = piece.find(';', p);
      if (semi == std::string_view::npos) semi = piece.size();
      if (semi > p) f(piece.substr(p, semi - p));
      p = semi + 1;
    }
  }
}

// One piece decoded into name, value (after the first "=", empty without one) and flag bits.
struct QuerystringPair {
  std::string key;
  std::string value;
  int flag = 0;
};
QuerystringPair QuerystringSplit(std::string_view current);
// QuerystringSplit into key and value (their storage reused where it fits); returns the flag bits.
int QuerystringSplitInto(std::string_view current, std::string& key, std::string& value);

class Querystring {
 public:
  explicit Querystring(std::string_view source);

  // Decodes the next piece into Key, Value, Flag and returns true; false (nothing changed) once all are read.
  bool Next();
  // Number of pieces, whatever has been read.
  std::size_t Len() const { return parts_.size(); }

  std::string Key;
  std::string Value;
  int Flag = 0;

 private:
  std::string source_;
  std::vector<std::pair<std::size_t, std::size_t>> parts_;  // offset and length in source_
  std::size_t idx_ = 0;
};

inline Querystring NewQuerystring(std::string_view source) { return Querystring(source); }

}  // namespace vorsel::injection
