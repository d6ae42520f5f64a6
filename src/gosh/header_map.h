// HeaderMap: HTTP header name, lower-cased, to that name's values in arrival
// order (the request and response header indexes of the inspected request).
//
// Names are lower-cased by the Unicode simple mapping (core::ToLower); every
// operation lower-cases the key it is given, so "User-Agent", "USER-AGENT" and
// "user-agent" are one header. Get gives the first value or the empty text,
// GetAll all values (empty when absent), Exists whether the name has a value.
// Append adds a value after the name's others; Set replaces them by one value;
// Delete removes the name. Append, Set and Delete return true.
//
// Storage: the map holds views. Headers added with AppendBorrowed point into
// texts that the caller keeps alive and unchanged through Pin (the inspected
// request pins its copy-on-write header list, so building the index copies no
// header text); lower-cased names and texts given to Append/Set live in
// immutable buffers the map shares with its copies. Copying a map copies its
// entry list only.
//
// Thread safety: a map is used by one thread at a time; distinct copies may be
// used on different threads (the buffers they share are never changed).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vorsel::gosh {

class HeaderMap {
 public:
  HeaderMap() = default;

  // The key as the map stores it: lower-cased.
  static std::string NormalizeKey(std::string_view key);
  // Writes an ASCII key lowered (NormalizeKey's answer, key.size() bytes) to out, a word at a time; false (out then
  // holds nothing of use) when the key holds other bytes.
  static bool LowerASCII(std::string_view key, char* out);

  bool Exists(std::string_view key) const;
  std::string_view Get(std::string_view key) const;
  std::vector<std::string_view> GetAll(std::string_view key) const;
  bool Delete(std::string_view key);
  bool Append(std::string_view key, std::string_view v);
  bool Set(std::string_view k, std::string_view v);

  // Calls f(name, value) for every header in order (names lower-cased).
  template <typename F>
  void Each(F&& f) const {
    for (const Entry& e : entries_) f(e.key, e.value);
  }

  // Distinct names in byte order.
  std::vector<std::string_view> Keys() const;
  // Number of distinct names.
  size_t Len() const;
  bool Empty() const { return entries_.empty(); }

  // Replaces the contents by the headers of `list` in order (elements with
  // Name and Value texts; names as sent, lower-cased here). The texts are
  // borrowed: `storage` must keep them alive and unchanged for as long as any
  // copy of the map lives.
  template <typename List>
  void AssignBorrowed(const List& list, std::shared_ptr<const void> storage);

 private:
  struct Entry {
    std::string_view key;  // lower-cased
    std::string_view value;
  };
  // 0: already lower case; 1: ASCII with upper-case letters; 2: holds non-ASCII bytes.
  static int LowerKind(std::string_view s);
  // Bytes of the lower-cased form of a name of kind 2.
  static size_t LoweredSize(std::string_view s);
  // Writes the lower-cased name (LoweredSize bytes for kind 2) to out; returns the bytes written.
  static size_t WriteLower(char* out, std::string_view s, int kind);
  void Clear();
  template <typename F>
  bool WithLowerKey(std::string_view key, F&& f) const;
  std::string_view Keep(std::string_view text);

  std::vector<Entry> entries_;
  std::shared_ptr<const void> source_;                    // the borrowed texts
  std::shared_ptr<const char[]> lowered_;                 // lower-cased names of the borrowed headers
  std::vector<std::shared_ptr<const std::string>> kept_;  // texts given to Append and Set
};

template <typename List>
void HeaderMap::AssignBorrowed(const List& list, std::shared_ptr<const void> storage) {
  Clear();
  source_ = std::move(storage);
  size_t n = 0, lowerBytes = 0;
  for (const auto& h : list) {
    ++n;
    int kind = LowerKind(h.Name);
    if (kind == 1) lowerBytes += h.Name.size();
    if (kind == 2) lowerBytes += LoweredSize(h.Name);
  }
  entries_.reserve(n);
  char* out = nullptr;
  if (lowerBytes != 0) {
    auto buf = std::make_shared_for_overwrite<char[]>(lowerBytes);
    out = buf.get();
    lowered_ = std::move(buf);
  }
  for (const auto& h : list) {
    std::string_view name = h.Name;
    int kind = LowerKind(name);
    if (kind == 0) {
      entries_.push_back({name, h.Value});
      continue;
    }
    size_t n = WriteLower(out, name, kind);
    entries_.push_back({std::string_view(out, n), h.Value});
    out += n;
  }
}

}  // namespace vorsel::gosh
