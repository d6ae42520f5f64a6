// Header maps as rule values, for the lookups of the rule language.
//
// A header map reaches rules as a map of type "gosh.HeaderMap" (lower-cased header name to its values, a list of
// texts in arrival order). Lookup, LookupAll and KeyExistsQ lower-case the name they are given, so the case of a
// header name never matters; in a list of pairs it does.
//
// Rules call the map's own operations on it, each lower-casing the name it is given:
//   .Get name          the first value, or "" when the name has none
//   .GetAll name       all values in order ([]string; empty when absent)
//   .Exists name       whether the name has an entry
//   .Set name v        the name's values become [v]; true
//   .Append name v     v after the name's values ([v] when it has none); true
//   .Delete name       removes the name; true
//   .NormalizeKey name the lower-cased name
// The changes act on the map the run reads (a frozen map refuses them); a run's lent map (below) writes them back
// into the record's header map when the run ends, so later runs over the same record see them.
//
// Thread safety: HeaderMapType is built once; a value is read-only for the functions.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "gosh/header_map.h"
#include "tmpl/value.h"

namespace vorsel::gosh {

// map[string][]string named gosh.HeaderMap.
const tmpl::Type* HeaderMapType();
// A header-map value holding the entries of m (names as m keeps them, already lower-cased), built in one pass over
// its headers.
tmpl::Value HeaderMapValue(const HeaderMap& m);

// The header map of one run after another, as HeaderMapValue makes it but lent: one map and one store of texts are
// refilled for each run (with the space the holder uses to group the names), so a map like the last one costs no
// allocation. The texts are m's own, borrowed, and each name's values are a window on the store: m and the holder
// must outlive every value of the run. Headers of the names, in order, of the last run's map, when nothing has changed
// or kept that map since, refill only the texts on the store. A rule's Set, Append and Delete replace entries of the
// map, never the texts of the store. When something still holds the map or the store at the next refill, a new one is
// made for it. WriteBack, at the end of the run, makes m what the rules left (in the map's order, names grouped) when
// they changed it; an unchanged map (the usual case) costs a comparison of its entries and texts by identity.
//
// Thread safety: one holder serves one thread's runs.
// Makes store a lent list store that nothing else holds, ready to be refilled
// for the next run: the one it names when it is the only holder, a new one
// otherwise (a rule kept the last run's list; it keeps that list as it was).
void ReuseLentStore(tmpl::ListStore*& store);

// Replaces *slot with a text that borrows s, made where it lies (no value moved into it). A caller that refills a
// whole store is flattened, so the borrowing is made in line too.
[[gnu::always_inline]] inline void BorrowTextAt(tmpl::Value* slot, std::string_view s) {
  std::destroy_at(slot);
  ::new (static_cast<void*>(slot)) tmpl::Value(tmpl::Value::BorrowString(tmpl::Type::String(), s));
}

class LentHeaderMap {
 public:
  LentHeaderMap() = default;
  LentHeaderMap(const LentHeaderMap&) = delete;
  LentHeaderMap& operator=(const LentHeaderMap&) = delete;
  ~LentHeaderMap();
  // The map of this run, made from m on first use (a borrowed value).
  tmpl::Value Get(const HeaderMap& m) {
    if (!made_) Make(m);
    return value_;
  }
  // This run's map once Get made it, else no value (what Get gives from then on).
  const tmpl::Value& Made() const { return value_; }
  // When this run's map was made from m and a rule changed it (entries set, appended, deleted, or a name's values
  // changed in place), replaces m's headers by the map's, with texts of m's own. m's earlier texts may then be gone:
  // call it last in the run, before Reset.
  void WriteBack(HeaderMap& m) const {
    if (made_) WriteBackMade(m);
  }
  // Forgets this run's map.
  void Reset() {
    made_ = false;
    value_ = tmpl::Value();
  }

 private:
  void Make(const HeaderMap& m);
  // Whether this run's headers have the names, in order, of the map the last Make left, which nothing has changed
  // since (its keys, their windows on the store and the grouping stay right for them).
  bool SameNames(const tmpl::ListStore* lastStore) const;
  // Collects m's headers into headers_; when they have the distinct names, in order, of the map the last Make left
  // as SameNames asks, refills the store's texts too and says so (the map and its windows then stand as they are).
  bool RefilledDistinct(const HeaderMap& m, const tmpl::ListStore* lastStore);
  // The store holds the n headers' values, in order_, each borrowed.
  [[gnu::flatten]] void RefillTexts(uint32_t n);
  bool Changed() const;
  void WriteBackMade(HeaderMap& m) const;
  struct Header {
    std::string_view name, value;
  };
  // Up to this many headers are grouped by a scan of the names (cheaper than sorting them).
  static constexpr uint32_t kFewHeaders = 32;
  struct Name {
    uint32_t first;  // its first header's position
    uint32_t from;   // its headers in order_: [from, from + count)
    uint32_t count;
  };
  tmpl::Value map_;  // owned
  tmpl::ListStore* store_ = nullptr;
  tmpl::Value value_;                         // map_ borrowed
  uint64_t changes_ = 0;                      // map_'s count of changes once made
  const tmpl::MapObject* grouped_ = nullptr;  // map_ when the last Make grouped few headers by a scan
  bool made_ = false;
  std::vector<Header> headers_;
  std::vector<uint32_t> order_;   // positions in headers_, by name and then arrival
  std::vector<uint32_t> nameOf_;  // each header's position in names_ (while grouping few headers)
  std::vector<Name> names_;
  std::vector<std::string_view> keys_;
  std::vector<tmpl::Value> lists_;
};

}  // namespace vorsel::gosh
