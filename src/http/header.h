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

#include <bit>
#include <cstdint>
#include <cstring>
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

// Appends the field line "name: value\r\n" to out, in one step of the string
// (a head is written a line at a time, request after request).
inline void AppendFieldLine(std::string& out, std::string_view name, std::string_view value) {
  const size_t at = out.size();
  const size_t end = at + name.size() + value.size() + 4;
  out.resize_and_overwrite(end, [&](char* p, size_t) {
    p += at;
    if (!name.empty()) std::memcpy(p, name.data(), name.size());
    p += name.size();
    p[0] = ':';
    p[1] = ' ';
    p += 2;
    if (!value.empty()) std::memcpy(p, value.data(), value.size());
    p += value.size();
    p[0] = '\r';
    p[1] = '\n';
    return end;  // not the size handed in: libstdc++ 12 hands the grown capacity
  });
}

// Byte order of names, as std::less gives it, compared in place: names are
// short and most differ early, so a comparison needs no library call.
struct NameLess {
  static_assert(std::endian::native == std::endian::little);
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t x, y;
      std::memcpy(&x, a.data() + i, 8);
      std::memcpy(&y, b.data() + i, 8);
      if (x != y) {
        i += static_cast<size_t>(__builtin_ctzll(x ^ y)) / 8;  // the first byte that differs (little-endian)
        return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
      }
    }
    for (; i < n; i++) {
      if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    return a.size() < b.size();
  }
};

class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>, NameLess>;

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
  // Add and AddCanonical for a field a parser read and checked: its name a
  // token, its value free of CR, LF and NUL. Nothing is checked again here.
  void AddParsed(std::string_view name, std::string_view value);
  void AddParsedCanonical(std::string_view canonical, std::string_view value);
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
  // Whether every name is a token and every value free of CR, LF and NUL
  // (ValidHeaderName, ValidHeaderValue), so that a writer may put the map's
  // fields on the wire without checking each one again: true for what
  // parsers read and for names and values added that pass the checks.
  bool AllValid() const { return !mayHoldInvalid_; }

  // All names with their values, in name order.
  const Map& All() const { return map_; }

 private:
  // The values of a name in canonical form; fresh says whether the name is
  // new, its values then holding at most one text to be overwritten.
  std::vector<std::string>& Entry(std::string_view canonical, bool& fresh);
  // The entry of a name in any form, or the map's end.
  template <class M>
  static auto Find(M& map, std::string_view name) -> decltype(map.find(name));
  // Removes the entry, leaving it to the thread's spare entries; the next one.
  Map::iterator Drop(Map::iterator it);
  // Notes a name or value added without a parser's check that fails it.
  void NoteAdded(std::string_view name, std::string_view value) {
    if (!mayHoldInvalid_ && !(ValidHeaderName(name) && ValidHeaderValue(value))) mayHoldInvalid_ = true;
  }
  Map map_;
  bool mayHoldInvalid_ = false;  // some name or value added may fail the checks
};

}  // namespace vorsel::http
