// HTTP header map: names in canonical form ("content-type" becomes
// "Content-Type"), each name holding its values in the order they were added.
// Iteration is in name order, so dumps and records built from a map are stable.
//
// Maps are made and dropped per request (the client's headers, an upstream's
// answer, a response's), so a map's fields are kept in storage it reuses for
// its next names after Del, DelIf or Clear, and that its thread's next maps
// take over at its end: the fields' storage, the name's and the first
// value's text included, is reused rather than freed and allocated again. A
// thread keeps a bounded number of fields, and none holding a long text.
//
// Thread safety: a plain value; one thread writes, or many threads read.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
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
  // A name and its values.
  using Field = std::pair<std::string, std::vector<std::string>>;

  // The fields of a map in name order: a view, good until the map changes.
  class Fields {
   public:
    class const_iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = Field;
      using difference_type = std::ptrdiff_t;
      using pointer = const Field*;
      using reference = const Field&;
      const_iterator() = default;
      reference operator*() const { return *slots_[*at_]; }
      pointer operator->() const { return slots_[*at_].get(); }
      const_iterator& operator++() {
        ++at_;
        return *this;
      }
      const_iterator operator++(int) {
        const_iterator was = *this;
        ++at_;
        return was;
      }
      bool operator==(const const_iterator& o) const { return at_ == o.at_; }

     private:
      friend class Fields;
      const_iterator(const std::unique_ptr<Field>* slots, const uint32_t* at) : slots_(slots), at_(at) {}
      const std::unique_ptr<Field>* slots_ = nullptr;
      const uint32_t* at_ = nullptr;
    };
    using iterator = const_iterator;
    using value_type = Field;
    using size_type = size_t;

    const_iterator begin() const { return {slots_, order_}; }
    const_iterator end() const { return {slots_, order_ + n_}; }
    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    friend bool operator==(const Fields& a, const Fields& b) {
      return a.n_ == b.n_ && std::equal(a.begin(), a.end(), b.begin());
    }

   private:
    friend class Header;
    Fields(const std::unique_ptr<Field>* slots, const uint32_t* order, size_t n)
        : slots_(slots), order_(order), n_(n) {}
    const std::unique_ptr<Field>* slots_;
    const uint32_t* order_;
    size_t n_;
  };

  Header() = default;
  Header(const Header& other);
  Header(Header&& other) noexcept;
  Header& operator=(const Header& other);
  Header& operator=(Header&& other) noexcept;
  ~Header();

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
  // Every value of the name (empty when there is none). Good until the name
  // is removed: adding other names moves no field.
  const std::vector<std::string>& Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Del(std::string_view name);
  // Removes every name (in canonical form) for which drop(name) holds.
  template <class Pred>
  void DelIf(Pred&& drop) {
    size_t kept = 0;
    for (uint32_t slot : order_) {
      if (drop(std::string_view(slots_[slot]->first))) {
        holes_.push_back(slot);
      } else {
        order_[kept++] = slot;
      }
    }
    order_.resize(kept);
  }
  void Clear();
  bool Empty() const { return order_.empty(); }
  // Whether every name is a token and every value free of CR, LF and NUL
  // (ValidHeaderName, ValidHeaderValue), so that a writer may put the map's
  // fields on the wire without checking each one again: true for what
  // parsers read and for names and values added that pass the checks.
  bool AllValid() const { return !mayHoldInvalid_; }

  // All names with their values, in name order.
  Fields All() const { return Fields(slots_.data(), order_.data(), order_.size()); }

 private:
  // The values of a name in canonical form; fresh says whether the name is
  // new, its values then holding old texts whose storage is to be reused
  // (see AssignOnly).
  std::vector<std::string>& Entry(std::string_view canonical, bool& fresh);
  // Where the name (in any form) stands in order_, or order_.size().
  size_t Find(std::string_view name) const;
  // The first position in order_ whose name is not below the canonical one.
  size_t LowerBound(std::string_view canonical) const;
  // A slot for a new name: a removed name's, a spare one, or a new one.
  uint32_t NewSlot();
  // Gives the slots' storage to the thread's spares (see header.cpp).
  void Release();
  // Notes a name or value added without a parser's check that fails it.
  void NoteAdded(std::string_view name, std::string_view value) {
    if (!mayHoldInvalid_ && !(ValidHeaderName(name) && ValidHeaderValue(value))) mayHoldInvalid_ = true;
  }

  // The fields' storage: slots_[order_[i]] is the i-th name in name order.
  // The slots below used_ that order_ does not name are holes_ (removed
  // names, reused first); those from used_ on are spare. A field never moves,
  // so what Values returns stays good while other names come and go.
  std::vector<std::unique_ptr<Field>> slots_;
  std::vector<uint32_t> order_;
  std::vector<uint32_t> holes_;
  uint32_t used_ = 0;
  bool mayHoldInvalid_ = false;  // some name or value added may fail the checks
  bool mayHoldLong_ = false;     // some slot may hold more than a thread's spares keep
};

}  // namespace vorsel::http
