// Pairs: an ordered list of [name, value] texts that may repeat a name (header
// lists of the module records, query and body parameters of the inspected
// request, header lists of the upload records).
//
// A Pairs is absent (never set) or holds a list, possibly empty; both write as
// the empty array. Copies share one list, so handing a list from a module
// record to the inspected request or an upload record costs no copy of its
// texts. Changing a list through one copy first gives that copy a private list
// when others still share it (copy on write), so a shared list never changes
// under its other holders.
//
// MessagePack form: an array header with the number of pairs, then each pair as
// the fixarray 92 with the name and then the value. Reading takes exactly the
// declared number of pairs (reusing the list's storage when it is not shared);
// an element that is not an array of exactly 2 is the array-size error, an
// entry that is not a str form the type error.
//
// Thread safety: const operations on copies sharing one list may run on any
// threads; a single Pairs object is not synchronised.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "msgp/record.h"

namespace vorsel::agent {

struct Pair {
  std::string Name;
  std::string Value;
  friend bool operator==(const Pair&, const Pair&) = default;
};

class Pairs {
 public:
  Pairs() = default;
  Pairs(std::initializer_list<Pair> pairs) : list_(std::make_shared<std::vector<Pair>>(pairs)) {}
  explicit Pairs(std::vector<Pair> pairs) : list_(std::make_shared<std::vector<Pair>>(std::move(pairs))) {}

  // True while no list was ever set (not the same as an empty list).
  bool Absent() const { return list_ == nullptr; }
  size_t size() const { return list_ ? list_->size() : 0; }
  bool empty() const { return size() == 0; }
  std::span<const Pair> View() const { return list_ ? std::span<const Pair>(*list_) : std::span<const Pair>(); }
  const Pair* begin() const { return View().data(); }
  const Pair* end() const { return View().data() + size(); }
  // Unchecked like a vector's; callers stay below size().
  const Pair& operator[](size_t i) const { return (*list_)[i]; }

  void Append(std::string name, std::string value) { Mutable().push_back({std::move(name), std::move(value)}); }
  // The list for changing: made present, and private to this copy.
  std::vector<Pair>& Mutable() {
    if (!list_) {
      list_ = std::make_shared<std::vector<Pair>>();
    } else if (list_.use_count() != 1) {
      list_ = std::make_shared<std::vector<Pair>>(*list_);
    } else {
      // Sole holder: order this thread's writes after the other holders' last reads.
      std::atomic_thread_fence(std::memory_order_acquire);
    }
    return *list_;
  }
  // Back to absent.
  void Reset() { list_.reset(); }
  // Present and empty. Shares one process-wide empty list instead of
  // allocating (it is never changed: Mutable sees it shared and copies).
  void SetEmpty() {
    if (list_ && list_.use_count() == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);
      list_->clear();
    } else {
      list_ = EmptyList();
    }
  }
  // True when this copy alone holds a list (no other copy can see a change).
  bool Unshared() const { return list_ != nullptr && list_.use_count() == 1; }
  // A share of the list itself (null while absent): it keeps the list alive
  // and, being a share, unchanged (a change through any copy copies first).
  std::shared_ptr<const void> Share() const { return list_; }
  // True when both hold the very same list.
  bool SharesWith(const Pairs& o) const { return list_ != nullptr && list_ == o.list_; }

  // Equal contents (an absent list equals an empty one).
  friend bool operator==(const Pairs& a, const Pairs& b) {
    auto x = a.View(), y = b.View();
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
  }

 private:
  static const std::shared_ptr<std::vector<Pair>>& EmptyList() {
    static const std::shared_ptr<std::vector<Pair>> empty = std::make_shared<std::vector<Pair>>();
    return empty;
  }
  std::shared_ptr<std::vector<Pair>> list_;
};

}  // namespace vorsel::agent

namespace vorsel::msgp {

template <>
struct Codec<agent::Pairs> {
  static void Append(std::string& b, const agent::Pairs& p) {
    AppendArrayHeader(b, static_cast<uint32_t>(p.size()));
    for (const auto& e : p) {
      b.push_back(static_cast<char>(0x92));
      AppendString(b, e.Name);
      AppendString(b, e.Value);
    }
  }
  // 5 for the header, then 15 plus the two lengths for each pair.
  static size_t Size(const agent::Pairs& p) {
    size_t n = kArrayHeaderSize;
    for (const auto& e : p) n += 15 + e.Name.size() + e.Value.size();
    return n;
  }
  static Status Read(Reader& r, agent::Pairs& p, const RecordRules&) {
    auto n = r.ReadArrayHeader();
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      p.SetEmpty();
      return {};
    }
    Reader::Nested inside(r);
    std::vector<agent::Pair>& v = p.Mutable();
    if (v.size() > *n) v.erase(v.begin() + *n, v.end());
    if (v.capacity() < *n) v.reserve(r.CountHint(*n, 3, sizeof(agent::Pair)));
    for (uint32_t i = 0; i < *n; ++i) {
      auto m = r.ReadArrayHeader();
      if (!m) return std::unexpected(m.error());
      if (*m != 2) return ArraySizeError(2, *m);
      if (i == v.size()) v.emplace_back();
      if (auto st = r.ReadString(v[i].Name); !st) return st;
      if (auto st = r.ReadString(v[i].Value); !st) return st;
    }
    return {};
  }
};

}  // namespace vorsel::msgp
