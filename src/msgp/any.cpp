/*
 * Converts between MessagePack bytes and the Any tree by recursion. On reading, the type of the
 * next item picks the branch, and lists and maps call back into ReadAnyAt with a depth one higher;
 * the first error ends the whole read and is passed up unchanged. Writing and sizing each visit
 * the held alternative and recurse through the same containers. The two visitors must stay in
 * step, since a size is meant to cover what the writer appends for the same value.
 */
#include "msgp/any.h"

#include "msgp/append.h"

namespace vorsel::msgp {

namespace {

// Looks at the type first because a key may come in either form. Whatever is not bin goes to
// ReadString, which also supplies the error for a key of another type.
Status ReadKeyText(Reader& r, std::string& key) {
  auto t = r.NextType();
  if (!t) return std::unexpected(t.error());
  if (*t == Type::kBin) return r.ReadBytes(key);
  return r.ReadString(key);
}

// Declared ahead because maps and values read each other recursively.
Status ReadAnyAt(Reader& r, Any& out, NanosRule nanos, int depth);

Status ReadMapAt(Reader& r, AnyMap& m, NanosRule nanos, int depth) {
  auto n = r.ReadMapHeader();
  if (!n) return std::unexpected(n.error());
  // Emptied only once the header has been read, so a bad header leaves the old entries in place. A
  // failure later on leaves the entries read up to then.
  m.clear();
  Reader::Nested inside(r);
  std::string key;
  for (uint32_t i = 0; i < *n; ++i) {
    if (auto st = ReadKeyText(r, key); !st) return st;
    Any v;
    if (auto st = ReadAnyAt(r, v, nanos, depth + 1); !st) return st;
    // Overwrites an earlier entry with the same key, where emplace would keep the first. The key
    // is copied, not moved, as the string is the buffer for the next round.
    m.insert_or_assign(key, std::move(v));
  }
  return {};
}

Status ReadAnyAt(Reader& r, Any& out, NanosRule nanos, int depth) {
  // The outermost value has depth 0 and scalars count too: a number inside 256 lists is read at
  // depth 256 and passes, inside 257 lists it fails.
  if (depth > kMaxAnyDepth) return TooDeepError();
  auto t = r.NextType();
  if (!t) return std::unexpected(t.error());
  switch (*t) {
    case Type::kNil:
      out = Any();
      return r.ReadNil();
    case Type::kBool: {
      auto v = r.ReadBool();
      if (!v) return std::unexpected(v.error());
      out = Any(*v);
      return {};
    }
    case Type::kInt: {
      auto v = r.ReadInt64();
      if (!v) return std::unexpected(v.error());
      out = Any(*v);
      return {};
    }
    case Type::kUint: {
      auto v = r.ReadUint64();
      if (!v) return std::unexpected(v.error());
      out = Any(*v);
      return {};
    }
    case Type::kFloat32: {
      auto v = r.ReadFloat32();
      if (!v) return std::unexpected(v.error());
      out = Any(*v);
      return {};
    }
    case Type::kFloat64: {
      auto v = r.ReadFloat64();
      if (!v) return std::unexpected(v.error());
      out = Any(*v);
      return {};
    }
    case Type::kStr: {
      std::string s;
      if (auto st = r.ReadString(s); !st) return st;
      out = Any(std::move(s));
      return {};
    }
    case Type::kBin: {
      Bin b;
      if (auto st = r.ReadBytes(b.data); !st) return st;
      out = Any(std::move(b));
      return {};
    }
    case Type::kArray: {
      auto n = r.ReadArrayHeader();
      if (!n) return std::unexpected(n.error());
      Reader::Nested inside(r);
      AnyArray a;
      // The count comes from the input, so only the hint is reserved. The loop still reads all n
      // elements, and a header claiming more than the input holds ends in a read error.
      a.reserve(r.CountHint(*n, 1, sizeof(Any)));
      for (uint32_t i = 0; i < *n; ++i) {
        a.emplace_back();
        if (auto st = ReadAnyAt(r, a.back(), nanos, depth + 1); !st) return st;
      }
      out = Any(std::move(a));
      return {};
    }
    case Type::kMap: {
      AnyMap m;
      // Passes depth unchanged: this level has been checked above, and ReadMapAt adds the one for
      // its values.
      if (auto st = ReadMapAt(r, m, nanos, depth); !st) return st;
      out = Any(std::move(m));
      return {};
    }
    case Type::kExt: {
      Ext e;
      if (auto st = r.ReadExt(e.type, e.data); !st) return st;
      // An extension of the time type with any other length is not an error; it stays an Ext with
      // its raw data.
      if (e.type == kTimeExtension && e.data.size() == 12) {
        // Goes through uint8_t first, since a plain char of 0xff may be negative and would fill
        // the upper bits when widened.
        auto u8 = [&](int i) { return static_cast<uint64_t>(static_cast<uint8_t>(e.data[i])); };
        uint64_t sec = 0;
        // Big-endian: bytes ending in 01 02 after six zeros give 258. Eight ff bytes become -1 in
        // the cast to int64 below, which is how instants before 1970 arrive.
        for (int i = 0; i < 8; ++i) sec = (sec << 8) | u8(i);
        uint32_t raw = static_cast<uint32_t>((u8(8) << 24) | (u8(9) << 16) | (u8(10) << 8) | u8(11));
        // The rule matters only when the top bit is set: ff ff ff ff is -1 if signed and
        // 4294967295 otherwise.
        int64_t nsec = nanos == NanosRule::kSigned ? static_cast<int64_t>(static_cast<int32_t>(raw)) : raw;
        Time tm = Time::Unix(static_cast<int64_t>(sec), nsec);
        out = Any(tm);
        return {};
      }
      out = Any(std::move(e));
      return {};
    }
    case Type::kInvalid:
      break;
  }
  // Only 0xc1 is left; let the skipper name it.
  return r.Skip();
}

}  // namespace

Status ReadAny(Reader& r, Any& out, NanosRule nanos) { return ReadAnyAt(r, out, nanos, 0); }

Status ReadAnyMap(Reader& r, AnyMap& out, NanosRule nanos) { return ReadMapAt(r, out, nanos, 0); }

void AppendAnyMap(std::string& b, const AnyMap& m) {
  AppendMapHeader(b, static_cast<uint32_t>(m.size()));
  for (const auto& [k, v] : m) {
    AppendString(b, k);
    AppendAny(b, v);
  }
}

// The overload follows the held alternative, so an int64 of 200 is written D1 00 C8 and a uint64
// of 200 CC C8. From 0 to 127 both give the same single byte, so the difference is lost when read
// back.
void AppendAny(std::string& b, const Any& v) {
  struct Visitor {
    std::string& b;
    void operator()(std::monostate) { AppendNil(b); }
    void operator()(bool x) { AppendBool(b, x); }
    void operator()(int64_t x) { AppendInt(b, x); }
    void operator()(uint64_t x) { AppendUint(b, x); }
    void operator()(float x) { AppendFloat32(b, x); }
    void operator()(double x) { AppendFloat64(b, x); }
    void operator()(const std::string& x) { AppendString(b, x); }
    void operator()(const Bin& x) { AppendBytes(b, x.data); }
    void operator()(const AnyArray& x) {
      AppendArrayHeader(b, static_cast<uint32_t>(x.size()));
      for (const auto& e : x) AppendAny(b, e);
    }
    void operator()(const AnyMap& x) { AppendAnyMap(b, x); }
    void operator()(const Ext& x) { AppendExt(b, x.type, x.data); }
    void operator()(const Time& x) { AppendTime(b, x); }
  };
  std::visit(Visitor{b}, v.value());
}

// Assumes the longest prefixes: a map of "a" to nil counts 5 + 5 + 1 + 1 = 12, while 4 bytes are
// written.
size_t AnyMapSize(const AnyMap& m) {
  size_t n = kMapHeaderSize;
  for (const auto& [k, v] : m) n += kStringPrefixSize + k.size() + AnySize(v);
  return n;
}

size_t AnySize(const Any& v) {
  struct Visitor {
    size_t operator()(std::monostate) { return kNilSize; }
    size_t operator()(bool) { return kBoolSize; }
    size_t operator()(int64_t) { return kInt64Size; }
    size_t operator()(uint64_t) { return kUint64Size; }
    size_t operator()(float) { return kFloat32Size; }
    size_t operator()(double) { return kFloat64Size; }
    size_t operator()(const std::string& x) { return kStringPrefixSize + x.size(); }
    size_t operator()(const Bin& x) { return kBytesPrefixSize + x.data.size(); }
    size_t operator()(const AnyArray& x) {
      size_t n = kArrayHeaderSize;
      for (const auto& e : x) n += AnySize(e);
      return n;
    }
    size_t operator()(const AnyMap& x) { return AnyMapSize(x); }
    size_t operator()(const Ext& x) { return kExtPrefixSize + x.data.size(); }
    size_t operator()(const Time&) { return kTimeSize; }
  };
  return std::visit(Visitor{}, v.value());
}

}  // namespace vorsel::msgp
