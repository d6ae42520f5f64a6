// The record codec family: the five operations EncodeMsg, MarshalMsg,
// DecodeMsg, UnmarshalMsg and Msgsize of every record that travels as
// MessagePack, all driven by one description of the record's fields.
//
// A record describes itself with a static constexpr MsgpFields() returning a
// tuple of msgp::F("Key", &Record::member) in declaration order, may set
// `static constexpr msgp::RecordRules kMsgpRules` to change how it is read, and
// gets the five member functions from VORSEL_MSGP_CODEC():
//
//   struct Reply {
//     int32_t WAFResponse = 0;
//     std::string RequestID;
//     static constexpr auto MsgpFields() {
//       return std::tuple{msgp::F("WAFResponse", &Reply::WAFResponse), msgp::F("RequestID", &Reply::RequestID)};
//     }
//     VORSEL_MSGP_CODEC()
//   };
//
// Writing: a map header (fixmap up to 15 fields, map16 above) and every field
// in order, none left out; the header with the first key, and every later
// key, are prepared constant bytes appended in one step each. MarshalMsg first
// makes room for Msgsize (Require), so a record of fixed-type values is
// appended without a second allocation; EncodeMsg appends the same bytes to the
// Writer's buffer. Msgsize is an upper bound of the written size.
//
// Reading: a map header (anything else, nil included, is the type error); keys
// in any order, compared byte for byte; an unknown key has its value skipped
// whole; a repeated key is read again (last wins; maps are emptied first); an
// absent key leaves its field as it was; the first error ends the read. A key
// of length zero is the short-input error, or is skipped with its value when
// the record's rules say EmptyKey::kSkip.
//
// Value types and their codecs (Codec<T>): std::string (text), int32_t and
// int64_t (smallest signed form; reads signed forms only, int32 range-checked),
// uint64_t (smallest unsigned form), double (float64; reads float32 too), bool,
// Time (extension type 5), Number, Any, std::vector<T> (list), std::array<T,N>
// (fixed-length array), maps with std::string keys and std::optional of them
// (an absent map; written 80), std::shared_ptr<Record> (nil when none) and
// records by value. Other packages add their own Codec specialisations.
//
// The free functions Marshal/Encode/Unmarshal/Decode/Msgsize give the same
// five operations on a bare value of any codec type (named scalar types).
//
// Thread safety: the codecs keep no state and take no locks; the record being
// written or read must not change meanwhile.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "msgp/any.h"
#include "msgp/append.h"
#include "msgp/error.h"
#include "msgp/reader.h"
#include "msgp/types.h"
#include "msgp/writer.h"

namespace vorsel::msgp {

enum class EmptyKey : uint8_t { kError, kSkip };

// How a record is read. The default suits the module RPC records, the
// metrics records and the rules package: an empty key is the short-input
// error, nanoseconds are unsigned. The upload batch's own records read an
// empty key as an unknown one and nanoseconds as signed (kUploadRecordRules).
struct RecordRules {
  EmptyKey emptyKey = EmptyKey::kError;
  NanosRule nanos = NanosRule::kUnsigned;
};
inline constexpr RecordRules kUploadRecordRules{EmptyKey::kSkip, NanosRule::kSigned};

// A field key as written: the fixstr header byte followed by the name.
struct EncodedKey {
  char bytes[32] = {};
  uint8_t len = 0;  // length of the name
  constexpr std::string_view Name() const { return {bytes + 1, len}; }
  constexpr std::string_view Encoded() const { return {bytes, static_cast<size_t>(len) + 1}; }
};

template <typename R, typename T>
struct Field {
  using Record = R;
  using Value = T;
  T R::*member;
  EncodedKey key;
};

// One field description: the key (at most 31 bytes) and the member.
template <size_t N, typename R, typename T>
consteval Field<R, T> F(const char (&name)[N], T R::*member) {
  static_assert(N - 1 <= 31, "field keys are fixstr");
  Field<R, T> f{member, {}};
  f.key.len = static_cast<uint8_t>(N - 1);
  f.key.bytes[0] = static_cast<char>(0xa0 | (N - 1));
  for (size_t i = 0; i + 1 < N; ++i) f.key.bytes[i + 1] = name[i];
  return f;
}

template <typename T, typename Enable = void>
struct Codec;  // specialised per value type

template <typename R>
concept MsgpRecord = requires {
  R::MsgpFields();
};

// ---- scalar codecs ---------------------------------------------------------

template <>
struct Codec<std::string> {
  static void Append(std::string& b, const std::string& v) { AppendString(b, v); }
  static size_t Size(const std::string& v) { return kStringPrefixSize + v.size(); }
  static Status Read(Reader& r, std::string& v, const RecordRules&) { return r.ReadString(v); }
};

template <>
struct Codec<int64_t> {
  static void Append(std::string& b, int64_t v) { AppendInt(b, v); }
  static size_t Size(int64_t) { return kInt64Size; }
  static Status Read(Reader& r, int64_t& v, const RecordRules&) {
    auto x = r.ReadInt64();
    if (!x) return std::unexpected(x.error());
    v = *x;
    return {};
  }
};

template <>
struct Codec<int32_t> {
  static void Append(std::string& b, int32_t v) { AppendInt(b, v); }
  static size_t Size(int32_t) { return kInt32Size; }
  static Status Read(Reader& r, int32_t& v, const RecordRules&) {
    auto x = r.ReadInt32();
    if (!x) return std::unexpected(x.error());
    v = *x;
    return {};
  }
};

template <>
struct Codec<uint64_t> {
  static void Append(std::string& b, uint64_t v) { AppendUint(b, v); }
  static size_t Size(uint64_t) { return kUint64Size; }
  static Status Read(Reader& r, uint64_t& v, const RecordRules&) {
    auto x = r.ReadUint64();
    if (!x) return std::unexpected(x.error());
    v = *x;
    return {};
  }
};

template <>
struct Codec<double> {
  static void Append(std::string& b, double v) { AppendFloat64(b, v); }
  static size_t Size(double) { return kFloat64Size; }
  static Status Read(Reader& r, double& v, const RecordRules&) {
    auto x = r.ReadFloat64();
    if (!x) return std::unexpected(x.error());
    v = *x;
    return {};
  }
};

template <>
struct Codec<bool> {
  static void Append(std::string& b, bool v) { AppendBool(b, v); }
  static size_t Size(bool) { return kBoolSize; }
  static Status Read(Reader& r, bool& v, const RecordRules&) {
    auto x = r.ReadBool();
    if (!x) return std::unexpected(x.error());
    v = *x;
    return {};
  }
};

template <>
struct Codec<Time> {
  static void Append(std::string& b, const Time& v) { AppendTime(b, v); }
  static size_t Size(const Time&) { return kTimeSize; }
  static Status Read(Reader& r, Time& v, const RecordRules& rules) {
    auto x = r.ReadTime(rules.nanos);
    if (!x) return std::unexpected(x.error());
    v = *x;
    return {};
  }
};

template <>
struct Codec<Number> {
  static void Append(std::string& b, const Number& v) { AppendNumber(b, v); }
  static size_t Size(const Number& v) { return NumberSize(v); }
  static Status Read(Reader& r, Number& v, const RecordRules&) {
    auto x = r.ReadNumber();
    if (!x) return std::unexpected(x.error());
    v = *x;
    return {};
  }
};

template <>
struct Codec<Any> {
  static void Append(std::string& b, const Any& v) { AppendAny(b, v); }
  static size_t Size(const Any& v) { return AnySize(v); }
  static Status Read(Reader& r, Any& v, const RecordRules& rules) { return ReadAny(r, v, rules.nanos); }
};

// A named scalar type declared as an enumeration: its bare underlying value.
template <typename E>
requires std::is_enum_v<E>
struct Codec<E> {
  using U = std::underlying_type_t<E>;
  static void Append(std::string& b, E v) { Codec<U>::Append(b, static_cast<U>(v)); }
  static size_t Size(E v) { return Codec<U>::Size(static_cast<U>(v)); }
  static Status Read(Reader& r, E& v, const RecordRules& rules) {
    U u{};
    if (auto st = Codec<U>::Read(r, u, rules); !st) return st;
    v = static_cast<E>(u);
    return {};
  }
};

// ---- containers --------------------------------------------------------------

template <typename T>
struct Codec<std::vector<T>> {
  static void Append(std::string& b, const std::vector<T>& v) {
    AppendArrayHeader(b, static_cast<uint32_t>(v.size()));
    for (const auto& e : v) Codec<T>::Append(b, e);
  }
  static size_t Size(const std::vector<T>& v) {
    size_t n = kArrayHeaderSize;
    for (const auto& e : v) n += Codec<T>::Size(e);
    return n;
  }
  static Status Read(Reader& r, std::vector<T>& v, const RecordRules& rules) {
    auto n = r.ReadArrayHeader();
    if (!n) return std::unexpected(n.error());
    Reader::Nested inside(r);
    if (v.size() > *n) v.erase(v.begin() + *n, v.end());
    if (v.capacity() < *n) v.reserve(r.CountHint(*n, 1, sizeof(T)));
    for (uint32_t i = 0; i < *n; ++i) {
      if (i == v.size()) v.emplace_back();
      if (auto st = Codec<T>::Read(r, v[i], rules); !st) return st;
    }
    return {};
  }
};

template <typename T, size_t N>
struct Codec<std::array<T, N>> {
  static void Append(std::string& b, const std::array<T, N>& v) {
    AppendArrayHeader(b, static_cast<uint32_t>(N));
    for (const auto& e : v) Codec<T>::Append(b, e);
  }
  static size_t Size(const std::array<T, N>& v) {
    size_t n = kArrayHeaderSize;
    for (const auto& e : v) n += Codec<T>::Size(e);
    return n;
  }
  static Status Read(Reader& r, std::array<T, N>& v, const RecordRules& rules) {
    auto n = r.ReadArrayHeader();
    if (!n) return std::unexpected(n.error());
    if (*n != N) return ArraySizeError(static_cast<uint32_t>(N), *n);
    Reader::Nested inside(r);
    for (auto& e : v) {
      if (auto st = Codec<T>::Read(r, e, rules); !st) return st;
    }
    return {};
  }
};

// A map whose keys are texts (std::map, std::unordered_map with std::string keys).
template <typename M>
concept TextKeyedMap = std::same_as<typename M::key_type, std::string> && requires(M m, std::string k) {
  typename M::mapped_type;
  m.insert_or_assign(std::move(k), std::declval<typename M::mapped_type>());
};

template <TextKeyedMap M>
struct Codec<M> {
  using V = typename M::mapped_type;
  static void Append(std::string& b, const M& m) {
    AppendMapHeader(b, static_cast<uint32_t>(m.size()));
    for (const auto& [k, v] : m) {
      AppendString(b, k);
      Codec<V>::Append(b, v);
    }
  }
  static size_t Size(const M& m) {
    size_t n = kMapHeaderSize;
    for (const auto& [k, v] : m) n += kStringPrefixSize + k.size() + Codec<V>::Size(v);
    return n;
  }
  // Reads the entries after a header of n into m (already emptied).
  static Status ReadEntries(Reader& r, uint32_t n, M& m, const RecordRules& rules) {
    Reader::Nested inside(r);
    if constexpr (requires { m.reserve(size_t{}); }) m.reserve(r.CountHint(n, 2, 2 * sizeof(void*)));
    std::string key;
    for (uint32_t i = 0; i < n; ++i) {
      if (auto st = r.ReadString(key); !st) return st;
      V v{};
      if (auto st = Codec<V>::Read(r, v, rules); !st) return st;
      m.insert_or_assign(key, std::move(v));
    }
    return {};
  }
  static Status Read(Reader& r, M& m, const RecordRules& rules) {
    auto n = r.ReadMapHeader();
    if (!n) return std::unexpected(n.error());
    m.clear();
    return ReadEntries(r, *n, m, rules);
  }
};

// A map that may be absent: written as the empty map 80 when absent; a read
// of 0 entries leaves an absent map absent.
template <TextKeyedMap M>
struct Codec<std::optional<M>> {
  static void Append(std::string& b, const std::optional<M>& m) {
    if (m) {
      Codec<M>::Append(b, *m);
    } else {
      AppendMapHeader(b, 0);
    }
  }
  static size_t Size(const std::optional<M>& m) { return m ? Codec<M>::Size(*m) : kMapHeaderSize; }
  static Status Read(Reader& r, std::optional<M>& m, const RecordRules& rules) {
    auto n = r.ReadMapHeader();
    if (!n) return std::unexpected(n.error());
    if (m) {
      m->clear();
    } else if (*n > 0) {
      m.emplace();
    }
    if (*n == 0) return {};
    return Codec<M>::ReadEntries(r, *n, *m, rules);
  }
};

// A record (or any value with a codec) held by reference: nil when there is none.
template <typename R>
struct Codec<std::shared_ptr<R>> {
  static void Append(std::string& b, const std::shared_ptr<R>& p) {
    if (p) {
      Codec<R>::Append(b, *p);
    } else {
      AppendNil(b);
    }
  }
  static size_t Size(const std::shared_ptr<R>& p) { return p ? Codec<R>::Size(*p) : kNilSize; }
  static Status Read(Reader& r, std::shared_ptr<R>& p, const RecordRules& rules) {
    auto nil = r.TryReadNil();
    if (!nil) return std::unexpected(nil.error());
    if (*nil) {
      p.reset();
      return {};
    }
    if (!p) p = std::make_shared<R>();
    return Codec<R>::Read(r, *p, rules);
  }
};

// ---- records -------------------------------------------------------------------

namespace detail {

template <typename R>
constexpr RecordRules RulesOf() {
  if constexpr (requires { R::kMsgpRules; }) {
    return R::kMsgpRules;
  } else {
    return RecordRules{};
  }
}

// The map header followed by the first key.
struct Prefix {
  char bytes[40] = {};
  size_t len = 0;
  constexpr std::string_view View() const { return {bytes, len}; }
};

template <typename Tuple>
constexpr Prefix MakePrefix(const Tuple& fields) {
  constexpr size_t n = std::tuple_size_v<Tuple>;
  Prefix p;
  if constexpr (n <= 15) {
    p.bytes[p.len++] = static_cast<char>(0x80 | n);
  } else {
    p.bytes[p.len++] = static_cast<char>(0xde);
    p.bytes[p.len++] = static_cast<char>((n >> 8) & 0xff);
    p.bytes[p.len++] = static_cast<char>(n & 0xff);
  }
  if constexpr (n > 0) {
    std::string_view k = std::get<0>(fields).key.Encoded();
    for (char c : k) p.bytes[p.len++] = c;
  }
  return p;
}

}  // namespace detail

template <MsgpRecord R>
struct Codec<R> {
  static constexpr auto kFields = R::MsgpFields();
  static constexpr size_t kCount = std::tuple_size_v<decltype(kFields)>;
  static constexpr detail::Prefix kPrefix = detail::MakePrefix(kFields);
  static constexpr RecordRules kRules = detail::RulesOf<R>();

  static size_t Size(const R& r) {
    return [&]<size_t... I>(std::index_sequence<I...>) {
      size_t n = kCount <= 15 ? 1 : 3;
      ((n += 1 + std::get<I>(kFields).key.len +
             Codec<typename std::tuple_element_t<I, std::remove_const_t<decltype(kFields)>>::Value>::Size(
                 r.*(std::get<I>(kFields).member))),
       ...);
      return n;
    }
    (std::make_index_sequence<kCount>{});
  }

  static void Append(std::string& b, const R& r) {
    Require(b, Size(r));
    b.append(kPrefix.View());
    [&]<size_t... I>(std::index_sequence<I...>) { (AppendField<I>(b, r), ...); }
    (std::make_index_sequence<kCount>{});
  }

  static Status Read(Reader& rd, R& r, const RecordRules& /*outer*/) {
    auto n = rd.ReadMapHeader();
    if (!n) return std::unexpected(n.error());
    Reader::Nested inside(rd);
    size_t next = 0;  // fields usually come in declaration order: try the next one first
    for (uint32_t i = 0; i < *n; ++i) {
      bool tooLong = false;
      auto key = rd.ReadKey(&tooLong);
      if (!key) return std::unexpected(key.error());
      if (!tooLong && key->empty() && kRules.emptyKey == EmptyKey::kError) return ShortInputError();
      size_t found = kCount;
      if (!tooLong && !key->empty()) found = Find(*key, next);
      Status st = found < kCount ? kTable[found].read(rd, r) : rd.Skip();
      if (!st) return st;
      if (found < kCount) next = found + 1;
    }
    return {};
  }

 private:
  template <size_t I>
  static void AppendField(std::string& b, const R& r) {
    constexpr auto& f = std::get<I>(kFields);
    using V = typename std::remove_cvref_t<decltype(f)>::Value;
    if constexpr (I > 0) b.append(f.key.Encoded());
    Codec<V>::Append(b, r.*(f.member));
  }
  template <size_t I>
  static Status ReadField(Reader& rd, R& r) {
    constexpr auto& f = std::get<I>(kFields);
    using V = typename std::remove_cvref_t<decltype(f)>::Value;
    return Codec<V>::Read(rd, r.*(f.member), kRules);
  }

  struct Entry {
    std::string_view name;
    Status (*read)(Reader&, R&);
  };
  static constexpr std::array<Entry, kCount> kTable = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<Entry, kCount>{Entry{std::get<I>(kFields).key.Name(), &ReadField<I>}...};
  }
  (std::make_index_sequence<kCount>{});

  // The index of the field named key, or kCount.
  static size_t Find(std::string_view key, size_t hint) {
    if (hint < kCount && kTable[hint].name == key) return hint;
    for (size_t j = 0; j < kCount; ++j) {
      if (kTable[j].name.size() == key.size() && kTable[j].name == key) return j;
    }
    return kCount;
  }
};

// ---- the five operations on any codec type ---------------------------------------

template <typename T>
size_t Msgsize(const T& v) {
  return Codec<T>::Size(v);
}

// Appends v to b, first making room for Msgsize(v).
template <typename T>
Status Marshal(std::string& b, const T& v) {
  Require(b, Codec<T>::Size(v));
  Codec<T>::Append(b, v);
  return {};
}

// Writes v to w (the bytes Marshal appends).
template <typename T>
Status Encode(Writer& w, const T& v) {
  if (auto st = w.Commit(); !st) return st;
  Codec<T>::Append(w.Buffer(), v);
  return w.Commit();
}

// Reads one value from the front of bytes into v; returns the bytes after it.
template <typename T>
Result<std::string_view> Unmarshal(std::string_view bytes, T& v) {
  Reader r(bytes);
  if (auto st = Codec<T>::Read(r, v, RecordRules{}); !st) return std::unexpected(st.error());
  return r.Remaining();
}

// Reads one value from r into v.
template <typename T>
Status Decode(Reader& r, T& v) {
  return Codec<T>::Read(r, v, RecordRules{});
}

}  // namespace vorsel::msgp

// Declares the five codec operations of a record type inside its class body.
#define VORSEL_MSGP_CODEC()                                                                                      \
  ::vorsel::msgp::Status EncodeMsg(::vorsel::msgp::Writer& w) const { return ::vorsel::msgp::Encode(w, *this); } \
  ::vorsel::msgp::Status MarshalMsg(std::string& b) const { return ::vorsel::msgp::Marshal(b, *this); }          \
  ::vorsel::msgp::Status DecodeMsg(::vorsel::msgp::Reader& r) { return ::vorsel::msgp::Decode(r, *this); }       \
  ::vorsel::msgp::Result<std::string_view> UnmarshalMsg(std::string_view b) {                                    \
    return ::vorsel::msgp::Unmarshal(b, *this);                                                                  \
  }                                                                                                              \
  size_t Msgsize() const { return ::vorsel::msgp::Msgsize(*this); }
