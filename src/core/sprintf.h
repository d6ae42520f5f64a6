// Formatted printing with the verbs, flags and error markers of the system's
// messages.
//
// Sprintf(format, args...) writes format with each verb replaced by the next
// argument. Every C++ argument stands for a value of the system's own type
// model, which decides how %v prints it and what %T names:
//
//   C++ argument                         type name   %v
//   bool                                 bool        true / false
//   int                                  int         decimal
//   long, long long (int64_t)            int64       decimal
//   short (int16_t), signed char (int8_t) int16 / int8
//   unsigned int                         uint        decimal
//   unsigned long, unsigned long long    uint64      decimal
//   unsigned short, unsigned char        uint16 / uint8
//   char, char32_t                       int32       (a rune: decimal; %c %q %U print the character)
//   double / float                       float64 / float32  shortest round-trip digits
//   std::string, std::string_view, const char*  string
//   std::nullptr_t                       <nil>       <nil>
//   core::Error                          *errors.errorString  the error text
//   core::Duration                       time.Duration       "1m30s" (its String form)
//   std::vector<T>                       []T         [a b]
//   std::vector<uint8_t>                 []uint8     [1 171]; %s %q %x %X print it as text
//   std::map / std::unordered_map<K,V>   map[K]V     map[k:v] (keys sorted)
//   const Formattable& (derived)         TypeName()  whatever Format writes
//
// The fixed-width aliases follow the C++ types they name on this platform:
// int32_t is int ("int"), uint32_t is unsigned int ("uint"). To name a type
// exactly, wrap the value: GoInt(x), GoInt64(x), GoInt32(x), GoUint(x),
// GoUint64(x), GoUint32(x), GoUint8(x), GoRune(x).
//
// Verbs: %v %s %d %q %t %T %x %X %c %U %o %O %b %e %E %f %F %g %G %% with
// width, precision (both also as '*' from an int argument), explicit argument
// indexes ("%[2]d") and the flags '-', '+', '#', '0', ' '. Misuse prints a
// marker instead of failing: "%!d(string=x)", "%!s(MISSING)",
// "%!(EXTRA int=3)", "%!(NOVERB)", "%!(BADWIDTH)", "%!(BADPREC)",
// "%!d(BADINDEX)". Any format text is safe: nothing crashes or loops.
//
// Thread safety: free functions over their arguments; safe from any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/duration.h"
#include "core/error.h"

namespace vorsel::core {

class Formatter;
class FmtArg;

// A value that prints itself; the rule language's values implement it.
// Format is called for every verb except %T (which prints TypeName()); it
// writes through the Formatter, usually by handing a plain FmtArg to
// f.FormatArg (so that wrong verbs get the same markers as built-in types) or
// elements to f.FormatElement.
class Formattable {
 public:
  virtual ~Formattable() = default;
  virtual void Format(Formatter& f, char32_t verb) const = 0;
  // The type name printed by %T and inside markers ("map[string]interface {}").
  virtual std::string TypeName() const = 0;
  // True when the value stands for a nil interface: printed like nullptr.
  virtual bool IsNil() const { return false; }
  // The integer a '*' width or precision takes from this value, if it is one.
  virtual std::optional<int64_t> IntValue() const { return std::nullopt; }
};

// Exact-type wrappers (see the table above).
struct GoIntArg {
  int64_t v;
  const char* type;
};
struct GoUintArg {
  uint64_t v;
  const char* type;
};
inline GoIntArg GoInt(int64_t v) { return {v, "int"}; }
inline GoIntArg GoInt64(int64_t v) { return {v, "int64"}; }
inline GoIntArg GoInt32(int32_t v) { return {v, "int32"}; }
inline GoIntArg GoInt16(int16_t v) { return {v, "int16"}; }
inline GoIntArg GoInt8(int8_t v) { return {v, "int8"}; }
inline GoIntArg GoRune(int32_t v) { return {v, "int32"}; }
inline GoUintArg GoUint(uint64_t v) { return {v, "uint"}; }
inline GoUintArg GoUint64(uint64_t v) { return {v, "uint64"}; }
inline GoUintArg GoUint32(uint32_t v) { return {v, "uint32"}; }
inline GoUintArg GoUint16(uint16_t v) { return {v, "uint16"}; }
inline GoUintArg GoUint8(uint8_t v) { return {v, "uint8"}; }
inline GoUintArg GoUintptr(uint64_t v) { return {v, "uintptr"}; }

namespace fmt_detail {
template <typename T>
struct TypeNameOf;
}  // namespace fmt_detail

// One argument of Sprintf: a light view of a C++ value (it does not own what
// it refers to, so it lives no longer than the call it is built for).
class FmtArg {
 public:
  enum class Kind : uint8_t { kNil, kBool, kInt, kUint, kFloat, kString, kError, kDuration, kFormattable, kCustom };
  // Writer of a container argument: prints the value for one verb.
  using CustomFormat = void (*)(Formatter& f, const void* p, char32_t verb);
  using CustomTypeName = std::string (*)();

  FmtArg(std::nullptr_t) : kind_(Kind::kNil) {}
  FmtArg(bool v) : kind_(Kind::kBool) { u_.b = v; }
  FmtArg(char v) : kind_(Kind::kInt), type_("int32") { u_.i = static_cast<unsigned char>(v); }
  FmtArg(char32_t v) : kind_(Kind::kInt), type_("int32") { u_.i = static_cast<int64_t>(v); }
  FmtArg(signed char v) : kind_(Kind::kInt), type_("int8") { u_.i = v; }
  FmtArg(short v) : kind_(Kind::kInt), type_("int16") { u_.i = v; }
  FmtArg(int v) : kind_(Kind::kInt), type_("int") { u_.i = v; }
  FmtArg(long v) : kind_(Kind::kInt), type_("int64") { u_.i = v; }
  FmtArg(long long v) : kind_(Kind::kInt), type_("int64") { u_.i = v; }
  FmtArg(unsigned char v) : kind_(Kind::kUint), type_("uint8") { u_.u = v; }
  FmtArg(unsigned short v) : kind_(Kind::kUint), type_("uint16") { u_.u = v; }
  FmtArg(unsigned int v) : kind_(Kind::kUint), type_("uint") { u_.u = v; }
  FmtArg(unsigned long v) : kind_(Kind::kUint), type_("uint64") { u_.u = v; }
  FmtArg(unsigned long long v) : kind_(Kind::kUint), type_("uint64") { u_.u = v; }
  FmtArg(GoIntArg v) : kind_(Kind::kInt), type_(v.type) { u_.i = v.v; }
  FmtArg(GoUintArg v) : kind_(Kind::kUint), type_(v.type) { u_.u = v.v; }
  FmtArg(double v) : kind_(Kind::kFloat), type_("float64"), bits_(64) { u_.f = v; }
  FmtArg(float v) : kind_(Kind::kFloat), type_("float32"), bits_(32) { u_.f = v; }
  FmtArg(std::string_view v) : kind_(Kind::kString), type_("string"), str_(v) {}
  FmtArg(const std::string& v) : kind_(Kind::kString), type_("string"), str_(v) {}
  FmtArg(const char* v) : kind_(Kind::kString), type_("string"), str_(v ? std::string_view(v) : std::string_view()) {}
  FmtArg(char* v) : FmtArg(static_cast<const char*>(v)) {}
  FmtArg(const Error& e) : kind_(Kind::kError), type_("*errors.errorString"), str_(e.What()) {}
  FmtArg(Duration d) : kind_(Kind::kDuration), type_("time.Duration") { u_.i = d.Nanoseconds(); }
  FmtArg(const Formattable& v) : kind_(Kind::kFormattable) { u_.obj = &v; }
  template <typename T>
  FmtArg(const std::vector<T>& v) : kind_(Kind::kCustom) {
    u_.custom = &v;
    customFormat_ = &FormatVector<T>;
    customType_ = &fmt_detail::TypeNameOf<std::vector<T>>::Get;
  }
  template <typename K, typename V, typename C, typename A>
  FmtArg(const std::map<K, V, C, A>& v) : kind_(Kind::kCustom) {
    u_.custom = &v;
    customFormat_ = &FormatMap<std::map<K, V, C, A>>;
    customType_ = &fmt_detail::TypeNameOf<std::map<K, V>>::Get;
  }
  template <typename K, typename V, typename H, typename E, typename A>
  FmtArg(const std::unordered_map<K, V, H, E, A>& v) : kind_(Kind::kCustom) {
    u_.custom = &v;
    customFormat_ = &FormatMap<std::unordered_map<K, V, H, E, A>>;
    customType_ = &fmt_detail::TypeNameOf<std::map<K, V>>::Get;
  }
  // A container-like value printed by fn (used by the templates above).
  FmtArg(const void* p, CustomFormat fn, CustomTypeName type) : kind_(Kind::kCustom) {
    u_.custom = p;
    customFormat_ = fn;
    customType_ = type;
  }

  Kind kind() const { return kind_; }
  // True for nullptr and for a Formattable that IsNil().
  bool IsNil() const { return kind_ == Kind::kNil || (kind_ == Kind::kFormattable && u_.obj->IsNil()); }
  // The name %T prints ("<nil>" for nil).
  std::string TypeName() const;
  bool BoolValue() const { return u_.b; }
  int64_t IntValue() const { return u_.i; }
  uint64_t UintValue() const { return u_.u; }
  double FloatValue() const { return u_.f; }
  int FloatBits() const { return bits_; }
  std::string_view StringValue() const { return str_; }
  const Formattable* Object() const { return kind_ == Kind::kFormattable ? u_.obj : nullptr; }

 private:
  friend class Formatter;
  template <typename T>
  static void FormatVector(Formatter& f, const void* p, char32_t verb);
  template <typename M>
  static void FormatMap(Formatter& f, const void* p, char32_t verb);

  Kind kind_;
  const char* type_ = "";
  uint8_t bits_ = 64;
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double f;
    const Formattable* obj;
    const void* custom;
  } u_{};
  std::string_view str_;
  CustomFormat customFormat_ = nullptr;
  CustomTypeName customType_ = nullptr;
};

// The state of one verb while it prints, and the output it appends to. A
// Formattable reads the flags and writes through it.
class Formatter {
 public:
  explicit Formatter(std::string& out) : out_(out) {}

  // Flags and sizes of the verb being printed.
  bool Minus() const { return minus_; }
  bool Plus() const { return plus_; }
  bool Sharp() const { return sharp_; }
  bool Zero() const { return zero_; }
  bool Space() const { return space_; }
  // '+' and '#' given with %v ("%+v", "%#v"); Plus() and Sharp() are then false.
  bool PlusV() const { return plusV_; }
  bool SharpV() const { return sharpV_; }
  std::optional<int> Width() const { return widPresent_ ? std::optional<int>(wid_) : std::nullopt; }
  std::optional<int> Precision() const { return precPresent_ ? std::optional<int>(prec_) : std::nullopt; }

  // Appends bytes as they are (no padding).
  void Write(std::string_view s) { out_.append(s); }
  void WriteByte(char c) { out_.push_back(c); }
  // Appends s padded to the width (counted in code points), left or right by '-'.
  void Pad(std::string_view s);
  // Prints one argument as a top-level argument of this verb (markers for wrong verbs).
  void FormatArg(const FmtArg& arg, char32_t verb);
  // Prints one element of a list or map: as FormatArg, except that a nil
  // element prints "<nil>" whatever the verb.
  void FormatElement(const FmtArg& arg, char32_t verb);
  // Prints the wrong-verb marker "%!<verb>(<type>=<value %v>)" for arg.
  void BadVerb(const FmtArg& arg, char32_t verb);
  // The output so far.
  std::string& Out() { return out_; }

 private:
  friend std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args);
  friend void AppendSprintfArgs(std::string& out, std::string_view format, std::span<const FmtArg> args);
  void ClearFlags();
  void PrintArg(const FmtArg& arg, char32_t verb, int depth);
  void PrintBadVerb(const FmtArg& arg, char32_t verb);
  void FmtBool(bool v, const FmtArg& arg, char32_t verb);
  void FmtInteger(uint64_t v, bool isSigned, const FmtArg& arg, char32_t verb);
  void FmtFloat(double v, int bits, const FmtArg& arg, char32_t verb);
  void FmtString(std::string_view v, const FmtArg& arg, char32_t verb);
  void FmtErrorFallback(const FmtArg& arg, char32_t verb);
  void FmtDurationFallback(const FmtArg& arg, char32_t verb);
  void FmtS(std::string_view s);
  void FmtQ(std::string_view s);
  void FmtSx(std::string_view s, bool upper);
  void FmtC(uint64_t c);
  void FmtQc(uint64_t c);
  void FmtUnicode(uint64_t c);
  void FmtIntegerBase(uint64_t u, int base, bool isSigned, char32_t verb, bool upper);
  void FmtFloatText(double v, int bits, char verb, int prec);
  void WritePadding(int n);

  std::string& out_;
  int wid_ = 0;
  int prec_ = 0;
  bool widPresent_ = false;
  bool precPresent_ = false;
  bool minus_ = false;
  bool plus_ = false;
  bool sharp_ = false;
  bool space_ = false;
  bool zero_ = false;
  bool plusV_ = false;
  bool sharpV_ = false;
  bool erroring_ = false;
  int depth_ = 0;
};

// Sprintf over an argument list already converted.
std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args);
// As SprintfArgs, appending to out.
void AppendSprintfArgs(std::string& out, std::string_view format, std::span<const FmtArg> args);

// Formats args by format (see the top of this file).
template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return SprintfArgs(format, {});
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    return SprintfArgs(format, std::span<const FmtArg>(list, sizeof...(Args)));
  }
}

// As Sprintf, appending to out.
template <typename... Args>
void AppendSprintf(std::string& out, std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    AppendSprintfArgs(out, format, {});
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    AppendSprintfArgs(out, format, std::span<const FmtArg>(list, sizeof...(Args)));
  }
}

// An Error whose text is Sprintf(format, args...).
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return Error(Sprintf(format, args...));
}

// The %v text of one value (Sprint of a single argument).
template <typename T>
std::string Sprint(const T& v) {
  return Sprintf("%v", v);
}

// ---- implementation details of the container arguments ----
namespace fmt_detail {

template <typename T>
struct TypeNameOf {
  static std::string Get() {
    if constexpr (std::is_default_constructible_v<T>) {
      return FmtArg(T{}).TypeName();
    } else {
      return "interface {}";
    }
  }
};
template <>
struct TypeNameOf<std::string> {
  static std::string Get() { return "string"; }
};
template <>
struct TypeNameOf<std::string_view> {
  static std::string Get() { return "string"; }
};
template <>
struct TypeNameOf<Error> {
  static std::string Get() { return "*errors.errorString"; }
};
template <typename T>
struct TypeNameOf<std::vector<T>> {
  static std::string Get() { return "[]" + TypeNameOf<T>::Get(); }
};
template <typename K, typename V>
struct TypeNameOf<std::map<K, V>> {
  static std::string Get() { return "map[" + TypeNameOf<K>::Get() + "]" + TypeNameOf<V>::Get(); }
};

// Orders map keys as printing does: numbers by value, text by bytes.
template <typename K>
bool KeyLess(const K& a, const K& b) {
  return a < b;
}

}  // namespace fmt_detail

template <typename T>
void FmtArg::FormatVector(Formatter& f, const void* p, char32_t verb) {
  const auto& v = *static_cast<const std::vector<T>*>(p);
  const bool goSyntax = f.SharpV() && verb == 'v';
  if constexpr (std::is_same_v<T, uint8_t>) {
    // Bytes print as text for the string verbs: %x of {0x01, 0xab} is
    // "01ab", %s and %q print the bytes as a string.
    if (verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
      f.FormatArg(FmtArg(std::string_view(reinterpret_cast<const char*>(v.data()), v.size())), verb);
      return;
    }
  }
  if (goSyntax) {
    if constexpr (std::is_same_v<T, uint8_t>) {
      f.Write("[]byte");
    } else {
      f.Write(fmt_detail::TypeNameOf<std::vector<T>>::Get());
    }
    f.WriteByte('{');
  } else {
    f.WriteByte('[');
  }
  bool first = true;
  for (const auto& e : v) {
    if (!first) f.Write(goSyntax ? ", " : " ");
    first = false;
    if constexpr (std::is_same_v<T, bool>) {
      f.FormatElement(FmtArg(static_cast<bool>(e)), verb);
    } else {
      f.FormatElement(FmtArg(e), verb);
    }
  }
  f.WriteByte(goSyntax ? '}' : ']');
}

template <typename M>
void FmtArg::FormatMap(Formatter& f, const void* p, char32_t verb) {
  const auto& m = *static_cast<const M*>(p);
  std::vector<const typename M::value_type*> items;
  items.reserve(m.size());
  for (const auto& kv : m) items.push_back(&kv);
  std::sort(items.begin(), items.end(),
            [](const auto* a, const auto* b) { return fmt_detail::KeyLess(a->first, b->first); });
  const bool goSyntax = f.SharpV() && verb == 'v';
  if (goSyntax) {
    f.Write(fmt_detail::TypeNameOf<std::map<typename M::key_type, typename M::mapped_type>>::Get());
    f.WriteByte('{');
  } else {
    f.Write("map[");
  }
  bool first = true;
  for (const auto* kv : items) {
    if (!first) f.Write(goSyntax ? ", " : " ");
    first = false;
    f.FormatElement(FmtArg(kv->first), verb);
    f.WriteByte(':');
    f.FormatElement(FmtArg(kv->second), verb);
  }
  f.WriteByte(goSyntax ? '}' : ']');
}

}  // namespace vorsel::core
