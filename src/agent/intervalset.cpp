/*
 * Keeps a set of IPv4 addresses as a sorted list of disjoint, inclusive intervals of 32-bit
 * numbers and offers it to the rule language. Add and AddRange turn text into two bounds and hand
 * them to add, which inserts and merges, so that a lookup needs one binary search. Export and
 * ImportNewIntervalSet carry the list as base64 over five-byte blocks, with Valid as the gate on
 * both sides. The functions after them unwrap rule values, call these methods and pass errors on.
 * Once the object that owns a set is frozen, Writable refuses further changes.
 */
#include "agent/intervalset.h"

#include <algorithm>

#include "agent/networks.h"
#include "core/ip.h"
#include "core/sprintf.h"
#include "crypto/base64.h"
#include "ipv4/int.h"

namespace vorsel::agent {

using tmpl::Callable;
using tmpl::ResultShape;
using tmpl::Type;
using tmpl::Value;

namespace {

// The widest interval a valid set holds (255 blocks of a /8), and the widest range one add may bring (one /8).
constexpr uint32_t kMaxWidth = 4278190080u;
constexpr uint32_t kMaxAddWidth = 16777215u;

std::string Dots(uint32_t x) {
  return core::Sprintf("%d.%d.%d.%d", static_cast<int>(x >> 24), static_cast<int>((x >> 16) & 0xFF),
                       static_cast<int>((x >> 8) & 0xFF), static_cast<int>(x & 0xFF));
}

uint32_t IPToUint32(const core::IP& ip) {
  auto v4 = ip.To4();
  if (!v4) return 0;
  const auto& b = *v4;
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

// 0 both for "0.0.0.0" and for text that is no IPv4 address: callers tell them apart by the text.
uint32_t Dots2Uint32(std::string_view text) { return ipv4::FromDots(text).value_or(0); }

core::Result<uint32_t> ParseAddr(std::string_view text) {
  const uint32_t x = Dots2Uint32(text);
  if (x == 0 && text != "0.0.0.0") return core::Err(core::Sprintf("Unable to parse %q", text));
  return x;
}

}  // namespace

std::string Interval::String() const { return "[" + Dots(Left) + ", " + Dots(Right) + "]"; }

core::Status IntervalSet::Add(std::string_view text) {
  if (text.find('/') == std::string_view::npos) {
    auto x = ParseAddr(text);
    if (!x) return std::unexpected(x.error());
    return add(*x, *x);
  }
  auto cidr = core::ParseCIDR(text);
  if (!cidr) return std::unexpected(cidr.error());
  const int prefix = cidr->net.PrefixLength();
  if (!cidr->net.Is4() || prefix < 0 || prefix > 32) return core::Err(core::Sprintf("Unable to parse %q", text));
  const uint32_t left = IPToUint32(cidr->net.Network());
  const uint64_t size = uint64_t{1} << (32 - prefix);
  return add(left, static_cast<uint32_t>(left + size - 1));
}

core::Status IntervalSet::AddRange(std::string_view left, std::string_view right) {
  auto l = ParseAddr(left);
  if (!l) return std::unexpected(l.error());
  auto r = ParseAddr(right);
  if (!r) return std::unexpected(r.error());
  return add(*l, *r);
}

core::Status IntervalSet::add(uint32_t left, uint32_t right) {
  // Must come before the width test, whose unsigned subtraction would wrap for swapped bounds.
  // Both tests run before the insert, so a refused range leaves the list untouched.
  if (left > right) return core::Err(core::Sprintf("left %s > right %s", Dots(left), Dots(right)));
  if (right - left > kMaxAddWidth)
    return core::Err(core::Sprintf("Interval too large: [%s,%s]", Dots(left), Dots(right)));
  // The list is sorted by Left already: placing the new interval keeps it so (ties in any order), then one merge
  // pass over the whole list joins what overlaps or touches.
  auto at =
      std::upper_bound(btree_.begin(), btree_.end(), left, [](uint32_t l, const Interval& iv) { return l < iv.Left; });
  btree_.insert(at, Interval{left, right});
  if (btree_.size() == 1) return core::Ok();
  size_t out = 0;
  for (size_t i = 1; i < btree_.size(); ++i) {
    const Interval p = btree_[i];
    Interval& cur = btree_[out];
    if (p.Right <= cur.Right) continue;
    if (uint64_t{p.Left} <= uint64_t{cur.Right} + 1) {
      cur.Right = p.Right;
    } else {
      btree_[++out] = p;
    }
  }
  btree_.resize(out + 1);
  // Merging can build an interval wider than a single add may bring, so the result is checked
  // against the larger limit, kMaxWidth.
  return Valid();
}

bool IntervalSet::Contains(std::string_view text) const {
  const uint32_t x = Dots2Uint32(text);
  if (x == 0 && text != "0.0.0.0") return false;
  return ContainsAddr(x);
}

bool IntervalSet::ContainsAddr(uint32_t x) const {
  if (btree_.empty()) return false;
  auto it =
      std::lower_bound(btree_.begin(), btree_.end(), x, [](const Interval& iv, uint32_t v) { return iv.Left < v; });
  if (it != btree_.end() && it->Left == x) return true;
  if (it == btree_.begin()) return false;
  --it;
  return x >= it->Left && x <= it->Right;
}

std::string IntervalSet::String() const {
  std::string out;
  for (size_t i = 0; i < btree_.size(); ++i)
    out += core::Sprintf("%d: %s\n", static_cast<int64_t>(i), btree_[i].String());
  return out;
}

// The left > right test comes first so that the width subtraction cannot wrap. Comparing Left with
// the previous Right catches wrong order as well as overlap; neighbours that merely touch are
// accepted.
core::Status IntervalSet::Valid() const {
  for (size_t i = 0; i < btree_.size(); ++i) {
    const Interval& iv = btree_[i];
    if (iv.Left > iv.Right) {
      return core::Err(
          core::Sprintf("left %s > right %s at pos %d", Dots(iv.Left), Dots(iv.Right), static_cast<int64_t>(i)));
    }
    if (iv.Right - iv.Left > kMaxWidth) {
      return core::Err(core::Sprintf("Interval too large: [%s,%s]", Dots(iv.Left), Dots(iv.Right)));
    }
    if (i > 0 && iv.Left <= btree_[i - 1].Right) {
      const Interval& prev = btree_[i - 1];
      return core::Err(core::Sprintf("Overlapping regions [%s,%s] vs. [%s,%s]", Dots(prev.Left), Dots(prev.Right),
                                     Dots(iv.Left), Dots(iv.Right)));
    }
  }
  return core::Ok();
}

core::Result<std::string> IntervalSet::Export() const {
  if (auto st = Valid(); !st) return std::unexpected(st.error());
  std::string raw;
  for (const Interval& iv : btree_) {
    for (const core::IPNet& net : Range2CIDRs(iv.Left, iv.Right)) {
      const uint32_t a = IPToUint32(net.Network());
      raw.push_back(static_cast<char>(a >> 24));
      raw.push_back(static_cast<char>(a >> 16));
      raw.push_back(static_cast<char>(a >> 8));
      raw.push_back(static_cast<char>(a));
      raw.push_back(static_cast<char>(net.PrefixLength()));
    }
  }
  return crypto::Base64StdEncode(raw);
}

// Blocks are stored as they come, neither sorted nor merged, so they must already be ascending and
// disjoint for Valid to pass. Touching blocks stay separate entries, and no bytes at all give an
// empty set.
core::Result<IntervalSet> ImportNewIntervalSet(std::string_view text) {
  auto raw = crypto::Base64StdDecode(text);
  if (!raw) return core::Err(core::Sprintf("Invalid data: %s", raw.error().What()));
  if (raw->size() % 5 != 0) return core::Err("Wrong size data");
  IntervalSet set;
  set.btree_.reserve(raw->size() / 5);
  for (size_t i = 0; i < raw->size(); i += 5) {
    const auto* b = reinterpret_cast<const unsigned char*>(raw->data() + i);
    const uint32_t left = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
    const unsigned prefix = b[4];
    // A prefix outside 1..32 is a block of no addresses: Right ends up one below Left, which Valid refuses.
    const uint64_t size = (prefix >= 1 && prefix <= 32) ? uint64_t{1} << (32 - prefix) : 0;
    set.btree_.push_back(Interval{left, static_cast<uint32_t>(left + size - 1)});
  }
  if (auto st = set.Valid(); !st) return std::unexpected(st.error());
  return set;
}

// ---------------------------------------------------------------------------------------------------------------
// Rule-language values.

namespace {

// Both rule functions that change a set go through here. The frozen check is what lets request
// runs share a set from the configuration map without a lock; a value with no owner stays
// writable.
core::Result<IntervalSet*> Writable(const Value& self) {
  const IntervalSet* s = AsIntervalSet(self);
  if (s == nullptr) return core::Err("nil IntervalSet");
  if (const tmpl::Object* o = self.Owner(); o != nullptr && o->Frozen()) {
    return core::Err("cannot modify a frozen interval set");
  }
  return const_cast<IntervalSet*>(s);
}

// Success carries no result, so an empty value stands for it.
core::Result<Value> StatusValue(core::Status st) {
  if (!st) return std::unexpected(st.error());
  return Value();
}

core::Result<Value> AddFn(const Callable&, std::span<const Value> args) {
  auto s = Writable(args[0]);
  if (!s) return std::unexpected(s.error());
  return StatusValue((*s)->Add(args[1].AsString()));
}

core::Result<Value> AddRangeFn(const Callable&, std::span<const Value> args) {
  auto s = Writable(args[0]);
  if (!s) return std::unexpected(s.error());
  return StatusValue((*s)->AddRange(args[1].AsString(), args[2].AsString()));
}

// A value that holds no interval set reads as an empty one here, in LenFn and in StringFn, while
// ValidFn and ExportFn return an error for it.
core::Result<Value> ContainsFn(const Callable&, std::span<const Value> args) {
  const IntervalSet* s = AsIntervalSet(args[0]);
  return Value::Bool(s != nullptr && s->Contains(args[1].AsString()));
}

core::Result<Value> LenFn(const Callable&, std::span<const Value> args) {
  const IntervalSet* s = AsIntervalSet(args[0]);
  return Value::Int(s == nullptr ? 0 : static_cast<int64_t>(s->Len()));
}

core::Result<Value> StringFn(const Callable&, std::span<const Value> args) {
  const IntervalSet* s = AsIntervalSet(args[0]);
  return Value::String(s == nullptr ? "" : s->String());
}

core::Result<Value> ValidFn(const Callable&, std::span<const Value> args) {
  const IntervalSet* s = AsIntervalSet(args[0]);
  if (s == nullptr) return core::Err("nil IntervalSet");
  return StatusValue(s->Valid());
}

core::Result<Value> ExportFn(const Callable&, std::span<const Value> args) {
  const IntervalSet* s = AsIntervalSet(args[0]);
  if (s == nullptr) return core::Err("nil IntervalSet");
  auto text = s->Export();
  if (!text) return std::unexpected(text.error());
  return Value::String(*text);
}

core::Result<Value> ImportFn(const Callable&, std::span<const Value> args) {
  auto set = ImportNewIntervalSet(args[0].AsString());
  if (!set) return std::unexpected(set.error());
  return IntervalSetValue(std::move(*set));
}

}  // namespace

// Built once, on the first call. AsIntervalSet compares type pointers, so the same pointer must
// come back each time; the method entries are static because the builder is given their addresses.
const Type* IntervalSetType() {
  static const Type* t = [] {
    static const Callable add{.name = "Add", .params = {Type::String()}, .shape = ResultShape::kError, .fn = AddFn};
    static const Callable addRange{
        .name = "AddRange", .params = {Type::String(), Type::String()}, .shape = ResultShape::kError, .fn = AddRangeFn};
    static const Callable contains{
        .name = "Contains", .params = {Type::String()}, .result = Type::Bool(), .fn = ContainsFn};
    static const Callable len{.name = "Len", .params = {}, .result = Type::Int(), .fn = LenFn};
    static const Callable str{.name = "String", .params = {}, .result = Type::String(), .fn = StringFn};
    static const Callable valid{.name = "Valid", .params = {}, .shape = ResultShape::kError, .fn = ValidFn};
    static const Callable exp{
        .name = "Export", .params = {}, .shape = ResultShape::kValueError, .result = Type::String(), .fn = ExportFn};
    return tmpl::RecordTypeBuilder("*agent.IntervalSet")
        .Method(&add)
        .Method(&addRange)
        .Method(&contains)
        .Method(&len)
        .Method(&str)
        .Method(&valid)
        .Method(&exp)
        .Text([](const Value& v, std::string& out) {
          if (const IntervalSet* s = AsIntervalSet(v)) out += s->String();
        })
        .Build();
  }();
  return t;
}

Value IntervalSetValue(IntervalSet s) { return Value::MakeRecord(IntervalSetType(), std::move(s)); }

// The type test guards the typed access; a value of another type gives null, which callers must
// handle.
const IntervalSet* AsIntervalSet(const Value& v) {
  return v.type() == IntervalSetType() ? v.As<IntervalSet>() : nullptr;
}

const Callable* ImportNewIntervalSetFunc() {
  static const Callable c{.name = "ImportNewIntervalSet",
                          .params = {Type::String()},
                          .shape = ResultShape::kValueError,
                          .result = IntervalSetType(),
                          .fn = ImportFn};
  return &c;
}

}  // namespace vorsel::agent
