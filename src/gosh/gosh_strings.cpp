// Byte-class tests of texts and the case mappings.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "ac/find_byte.h"
#include "core/utf8.h"
#include "gosh/library.h"

namespace vorsel::gosh {

using tmpl::Callable;
using tmpl::Type;
using tmpl::Value;

namespace {

template <typename Pred>
bool Every(std::string_view s, Pred p) {
  for (char c : s)
    if (!p(static_cast<unsigned char>(c))) return false;
  return true;
}

bool Alpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool Digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool AlphaNumeric(unsigned char c) { return Alpha(c) || Digit(c); }
bool AlphaNumericDash(unsigned char c) { return AlphaNumeric(c) || c == '-'; }

bool IsHostname(std::string_view s) {
  if (s.size() > 255) return false;
  for (;;) {
    size_t dot = s.find('.');
    std::string_view label = s.substr(0, dot);
    if (label.empty() || label.size() > 63 || !Every(label, AlphaNumericDash)) return false;
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

// The length of the ASCII run at the front of s, passed eight bytes a step.
size_t AsciiPrefix(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, sizeof w);
    if (w & 0x8080808080808080ULL) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// Whether the n bytes at p, 4 <= n <= 16, are all ASCII: two words of W that overlap.
template <typename W>
bool AsciiWords(const char* p, size_t n) {
  W head, tail;
  std::memcpy(&head, p, sizeof(W));
  std::memcpy(&tail, p + n - sizeof(W), sizeof(W));
  return ((head | tail) & static_cast<W>(0x8080808080808080ULL)) == 0;
}

// The ASCII run ends on a character boundary: only what follows it is decoded.
[[gnu::noinline]] bool IsUTF8Scanned(std::string_view s) {
  const size_t ascii = AsciiPrefix(s);
  return ascii == s.size() || core::ValidString(s.substr(ascii));
}
// A text of 4 to 16 bytes (most argument names and values) is first tested as two words, in line.
inline bool IsUTF8(std::string_view s) {
  const size_t n = s.size();
  if (n >= 4 && n <= 16 && (n >= 8 ? AsciiWords<uint64_t>(s.data(), n) : AsciiWords<uint32_t>(s.data(), n))) {
    return true;
  }
  return IsUTF8Scanned(s);
}
bool IsASCII(std::string_view s) { return AsciiPrefix(s) == s.size(); }
bool IsPrintable(std::string_view s) {
  return Every(s, [](unsigned char c) { return c >= 0x20 && c <= 0x7F; });
}
bool IsAlpha(std::string_view s) { return Every(s, Alpha); }
bool IsAlphaNumeric(std::string_view s) { return Every(s, AlphaNumeric); }
bool HasNull(std::string_view s) { return ac::HasByte(reinterpret_cast<const unsigned char*>(s.data()), s.size(), 0); }

// Whether mapping every character of s leaves it as it is (bytes that are not UTF-8 are kept by the mappings).
bool MapsToItself(std::string_view s, char32_t (*map)(char32_t)) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (map(c) != c) return false;
      ++i;
      continue;
    }
    core::DecodedRune d = core::DecodeRune(s.substr(i));
    if (!(d.rune == core::kRuneError && d.width == 1) && map(d.rune) != d.rune) return false;
    i += d.width;
  }
  return true;
}

// The mapped text, charged as made; a text the mapping leaves as it is (header names already in lower case) is
// handed back without a copy.
core::Result<Value> MappedText(const Value& in, char32_t (*rune)(char32_t), std::string (*map)(std::string_view)) {
  std::string_view s = in.AsString();
  if (MapsToItself(s, rune)) return in;
  std::string out = map(s);
  GOSH_CHARGE(out.size());
  return Value::String(out);
}
// Whether s is ASCII without a byte in [from, to] (the letters a case mapping would change): the usual text,
// told without a call a character.
bool AsciiOutside(std::string_view s, char from, char to) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80 || (c >= from && c <= to)) return false;
  }
  return true;
}
// A case mapping of one text: the text itself when no letter of it changes, else the mapped text.
template <char kFrom, char kTo, char32_t (*Rune)(char32_t), std::string (*Map)(std::string_view)>
struct CaseMapping {
  static core::Result<Value> Fn(const Callable&, std::span<const Value> a) {
    if (AsciiOutside(a[0].AsString(), kFrom, kTo)) return a[0];
    return MappedText(a[0], Rune, Map);
  }
  // As the charging entry and Fn: the text's read charged, the usual text (nothing to map) answered in place.
  static core::Status Direct(const Callable&, std::span<const Value* const> a, Value& out) {
    const Value& in = *a[0];
    if (!tmpl::WorkCharged(in.AsString().size())) [[unlikely]]
      return tmpl::BudgetSpent();
    if (AsciiOutside(in.AsString(), kFrom, kTo)) {
      if (&out != &in) out = in;
      return core::Ok();
    }
    core::Result<Value> r = MappedText(in, Rune, Map);
    if (!r) return std::unexpected(std::move(r.error()));
    out = std::move(*r);
    return core::Ok();
  }
};
using Lower = CaseMapping<'A', 'Z', core::ToLowerRune, core::ToLower>;
using Upper = CaseMapping<'a', 'z', core::ToUpperRune, core::ToUpper>;

}  // namespace

void AddTextTestFuncs(TableBuilder& b) {
  const Type* str = Type::String();
  const TableBuilder::Sig test{.params = {str}, .result = Type::Bool(), .shape = tmpl::ResultShape::kValue};
  b.AddTextTest<IsUTF8>(0, {"isUTF8"}, test);
  b.AddTextTest<IsASCII>(0, {"isASCII"}, test);
  b.AddTextTest<IsPrintable>(0, {"isPrintable"}, test);
  b.AddTextTest<IsAlpha>(0, {"isAlpha"}, test);
  b.AddTextTest<IsAlphaNumeric>(0, {"isAlphaNumeric"}, test);
  b.AddTextTest<HasNull>(0, {"hasNull"}, test);
  b.AddTextTest<IsHostname>(0, {"isHostname"}, test);
  const TableBuilder::Sig map{.params = {str}, .result = str, .shape = tmpl::ResultShape::kValue};
  b.Add(0, {"lower"}, map, Lower::Fn, Lower::Direct);
  b.Add(1, {"LowerCase"}, map, Lower::Fn, Lower::Direct);
  b.Add(0, {"upper"}, map, Upper::Fn, Upper::Direct);
  b.Add(1, {"UpperCase"}, map, Upper::Fn, Upper::Direct);
}

}  // namespace vorsel::gosh
