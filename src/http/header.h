// HTTP header map: names in canonical form ("content-type" becomes
// "Content-Type"), each name holding its values in the order they were added.
// Iteration is in name order, so dumps and records built from a map are stable.
//
// Maps are made and dropped per request (the client's headers, an upstream's
// answer, a response's), so a name that goes from a map (Del, DelIf, Clear,
// the map's end) leaves its entry to its thread for the next map's new name:
// the entry's storage, the name's and the first value's text included, is
// reused rather than freed and allocated again. A thread keeps a bounded
// number of entries, and none holding a long value.
//
// Thread safety: a plain value; one thread writes, or many threads read.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vorsel::http {

// The canonical form of a header name: the first letter and every letter after
// a hyphen in upper case, the others in lower case. A name holding a byte that
// is not a token character (a blank, a control byte, ...) is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Whether the text may stand in a header name (a non-empty token).
bool ValidHeaderName(std::string_view name);
// Whether the text may stand in a header value as it is written: no CR, LF or NUL.
bool ValidHeaderValue(std::string_view value);

class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  Header() = default;
  Header(const Header&) = default;
  Header(Header&&) noexcept = default;
  Header& operator=(const Header& other);
  Header& operator=(Header&& other) noexcept;
  ~Header() { Clear(); }

  // Appends a value under the name.
  void Add(std::string_view name, std::string_view value);
  // Add for a name known to be in canonical form already (a parser's known
  // field, see field_names.h): the map is as Add would leave it.
  void AddCanonical(std::string_view canonical, std::string_view value);
  // Replaces every value of the name by this one.
  void Set(std::string_view name, std::string_view value);
  // The first value of the name, or the empty text.
  std::string Get(std::string_view name) const;
  // Every value of the name (empty when there is none).
  const std::vector<std::string>& Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Del(std::string_view name);
  // Removes every name (in canonical form) for which drop(name) holds.
  template <class Pred>
  void DelIf(Pred&& drop) {
    for (auto it = map_.begin(); it != map_.end();) {
      if (drop(std::string_view(it->first))) {
        it = Drop(it);
      } else {
        ++it;
      }
    }
  }
  void Clear();
  bool Empty() const { return map_.empty(); }

  // All names with their values, in name order.
  const Map& All() const { return map_; }

 private:
  // The values of a name in canonical form; fresh says whether the name is
  // new, its values then holding at most one text to be overwritten.
  std::vector<std::string>& Entry(std::string_view canonical, bool& fresh);
  // Removes the entry, leaving it to the thread's spare entries; the next one.
  Map::iterator Drop(Map::iterator it);
  Map map_;
};

}  // namespace vorsel::http
