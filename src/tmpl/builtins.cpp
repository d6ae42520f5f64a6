/*
 * Implements the built-in functions of templates (logic, indexing, length, formatting, escaping,
 * comparison) and the value helpers they rest on. Each function is registered as a Callable in one
 * table, made on first use and searched by name or by address. Some also have a direct entry that
 * takes its operands by address and tries a short path first; the short path has to give the same
 * values, charges and errors as the general one. Functions that make text check it against the
 * per-value cap, then charge the run, and only then build the value they return.
 */
#include "tmpl/builtins.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>

#include "core/quote.h"
#include "core/utf8.h"
#include "tmpl/budget.h"
#include "tmpl/format.h"
#include "tmpl/template.h"

namespace vorsel::tmpl {

// ---------------------------------------------------------------------------------------------------------------
// Shared helpers.

bool CanBeNil(const Type* t) {
  // No type stands for a parameter that takes any value, nil included.
  if (t == nullptr) return true;
  switch (t->kind()) {
    case Kind::kList:
    case Kind::kMap:
    case Kind::kInterface:
    case Kind::kFunc:
    case Kind::kRecord:
      return true;
    default:
      return false;
  }
}

// Converts v to what param asks for, from the loosest match to the narrowest. On false, err holds
// the reason and out is untouched; callers put their own context, such as the argument's number,
// in front of err.
bool PrepareArg(const Value& v, const Type* param, Value& out, std::string& err) {
  if (param == nullptr || param->kind() == Kind::kInterface) {
    out = v;
    return true;
  }
  if (!v.IsValid()) {
    if (!CanBeNil(param)) {
      err = "value is nil; should be of type " + param->Name();
      return false;
    }
    // The callee gets a typed zero value instead of an invalid one, so it can rely on the
    // parameter's type even for nil.
    out = Value::Zero(param);
    return true;
  }
  // Types are compared by address here and in the fast paths below, which takes one Type object
  // per type.
  if (v.type() == param) {
    out = v;
    return true;
  }
  // The signedness of v, not that of param, picks the accessor: an int of -1 is read with AsInt
  // even where param is unsigned.
  if (IsIntegerKind(v.kind()) && IsIntegerKind(param->kind())) {
    out = IsSignedKind(v.kind()) ? Value::OfInt(param, v.AsInt()) : Value::OfUint(param, v.AsUint());
    return true;
  }
  // A plain string only has its type relabelled, so it can meet a parameter of a named string
  // type.
  if (param->kind() == Kind::kString && param->IsNamed() && IsExactlyString(v)) {
    out = v.WithType(param);
    return true;
  }
  err = "value has type " + std::string(v.TypeName()) + "; should be " + param->Name();
  return false;
}

namespace {

// Comparison works on these classes rather than on kinds, so integers of different widths compare
// with each other. kNone is what cannot be compared at all, such as a list, a map or nil.
enum class Class { kNone, kBool, kInt, kUint, kFloat, kComplex, kString };

Class ClassOf(const Value& v) {
  Kind k = v.kind();
  if (k == Kind::kBool) return Class::kBool;
  if (IsSignedKind(k)) return Class::kInt;
  if (IsUnsignedKind(k)) return Class::kUint;
  if (IsFloatKind(k)) return Class::kFloat;
  if (IsComplexKind(k)) return Class::kComplex;
  if (k == Kind::kString) return Class::kString;
  return Class::kNone;
}

const char kBadType[] = "invalid type for comparison";
const char kIncompatible[] = "incompatible types for comparison";

}  // namespace

// Both operands are classified before they are compared, so an operand of no class gives kBadType
// even when the other one would not have matched it either.
core::Result<bool> BasicEqual(const Value& a, const Value& b) {
  Class ka = ClassOf(a);
  if (ka == Class::kNone) return core::Err(kBadType);
  Class kb = ClassOf(b);
  if (kb == Class::kNone) return core::Err(kBadType);
  if (ka != kb) {
    // Signed and unsigned are compared by value. The sign is tested first because the cast would
    // turn -1 into 18446744073709551615 and make it equal to that unsigned number.
    if (ka == Class::kInt && kb == Class::kUint)
      return a.AsInt() >= 0 && static_cast<uint64_t>(a.AsInt()) == b.AsUint();
    if (ka == Class::kUint && kb == Class::kInt)
      return b.AsInt() >= 0 && static_cast<uint64_t>(b.AsInt()) == a.AsUint();
    return core::Err(kIncompatible);
  }
  switch (ka) {
    case Class::kBool:
      return a.AsBool() == b.AsBool();
    case Class::kInt:
      return a.AsInt() == b.AsInt();
    case Class::kUint:
      return a.AsUint() == b.AsUint();
    case Class::kFloat:
      return a.AsFloat() == b.AsFloat();
    // Here AsFloat gives the real part.
    case Class::kComplex:
      return a.AsFloat() == b.AsFloat() && a.Imag() == b.Imag();
    // Charges the shorter length, the most a comparison can read of either text: 10 bytes against
    // 4000 charge 10.
    case Class::kString:
      (void)ChargeWork(std::min(a.AsString().size(), b.AsString().size()));  // the executor ends a spent run
      return a.AsString() == b.AsString();
    default:
      return core::Err(kBadType);
  }
}

// Classifies and reports as BasicEqual does, but bools and complex numbers have no order: they
// pass the class checks and end in kBadType below.
core::Result<bool> BasicLess(const Value& a, const Value& b) {
  Class ka = ClassOf(a);
  if (ka == Class::kNone) return core::Err(kBadType);
  Class kb = ClassOf(b);
  if (kb == Class::kNone) return core::Err(kBadType);
  if (ka != kb) {
    // A negative int is less than every unsigned number, so it must be settled before the cast. In
    // the mirrored case a negative b makes the answer false: 5 is not less than -1.
    if (ka == Class::kInt && kb == Class::kUint) return a.AsInt() < 0 || static_cast<uint64_t>(a.AsInt()) < b.AsUint();
    if (ka == Class::kUint && kb == Class::kInt) return b.AsInt() >= 0 && a.AsUint() < static_cast<uint64_t>(b.AsInt());
    return core::Err(kIncompatible);
  }
  switch (ka) {
    case Class::kInt:
      return a.AsInt() < b.AsInt();
    case Class::kUint:
      return a.AsUint() < b.AsUint();
    case Class::kFloat:
      return a.AsFloat() < b.AsFloat();
    case Class::kString:
      (void)ChargeWork(std::min(a.AsString().size(), b.AsString().size()));
      return a.AsString() < b.AsString();
    default:
      return core::Err(kBadType);
  }
}

namespace {

// ---------------------------------------------------------------------------------------------------------------
// The built-ins.

core::Result<Value> And(const Callable&, std::span<const Value> args) {
  // The last operand is left out of the loop because it is the answer whether it is true or not:
  // for true, false, 5 the result is false, for true, 5 it is 5. Needs at least one operand, which
  // the one fixed parameter in the table asks for.
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (!IsTrue(args[i])) return args[i];
  return args.back();
}

core::Result<Value> Or(const Callable&, std::span<const Value> args) {
  // The mirror of And: the first true operand wins, and the last is returned untested when none
  // before it is true.
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (IsTrue(args[i])) return args[i];
  return args.back();
}

core::Result<Value> Not(const Callable&, std::span<const Value> args) { return Value::Bool(!IsTrue(args[0])); }

}  // namespace

// Replaces item with its element at index, so that a caller can walk nested values by repeated
// calls. Every failure returns before item is assigned, which leaves it as it was.
core::Status IndexStep(Value& item, const Value& index) {
  if (!item.IsValid()) return core::Err("index of untyped nil");
  Kind k = item.kind();
  if (k == Kind::kList || k == Kind::kArray || k == Kind::kString) {
    int64_t x;
    if (IsSignedKind(index.kind())) {
      x = index.AsInt();
    } else if (IsUnsignedKind(index.kind())) {
      // An unsigned index above the int64 range turns negative in this cast, so the x < 0 test
      // below refuses it.
      x = static_cast<int64_t>(index.AsUint());
    } else if (!index.IsValid()) {
      return core::Err("cannot index slice/array with nil");
    } else {
      return core::Err("cannot index slice/array with type " + std::string(index.TypeName()));
    }
    // An array's length comes from its type, which may be more than the elements it stores; the
    // second bounds check below covers that difference.
    int64_t len = k == Kind::kArray ? item.type()->Length() : item.Len();
    if (x < 0 || x >= len) return core::Err("index out of range: " + std::to_string(x));
    if (k == Kind::kString) {
      // Indexing a string gives one byte as a uint8, not a character.
      item = Value::Uint8(static_cast<uint8_t>(item.AsString()[static_cast<size_t>(x)]));
    } else {
      auto elems = item.Elements();
      if (static_cast<size_t>(x) >= elems.size()) return core::Err("index out of range: " + std::to_string(x));
      const Value& e = elems[static_cast<size_t>(x)];
      // An element of a lent store is borrowed, any other is copied. Either way the right side is
      // a complete value before the assignment makes item let go of the list that e lies in.
      item = item.Store()->Lent() ? e.Borrow() : Value(e);
    }
  } else if (k == Kind::kMap) {
    Value key;
    std::string err;
    // The index has to fit the map's key type first, so an integer index into a map with string
    // keys is an error, not a missing key.
    if (!PrepareArg(index, item.type()->Key(), key, err)) return core::Err(err);
    const Value* found = item.Map() ? item.Map()->Get(key.AsString()) : nullptr;
    // A missing key and a nil map both give the element type's zero value without an error. As
    // with lists, the new value is complete before item drops the map that found points into.
    item = found == nullptr ? Value::Zero(item.type()->Elem()) : item.Map()->Frozen() ? found->Borrow() : *found;
  } else if (k == Kind::kRecord && item.RecordPtr() == nullptr) {
    // Only a nil record gets this message; any other record is reported below as a type that
    // cannot be indexed.
    return core::Err("index of nil pointer");
  } else {
    return core::Err("can't index item of type " + std::string(item.TypeName()));
  }
  return core::Ok();
}

namespace {

core::Result<Value> IndexFn(const Callable&, std::span<const Value> args) {
  Value item = args[0];
  // IndexStep makes the same test, but it is not called when there are no indexes, and then the
  // item itself is the result.
  if (!item.IsValid()) return core::Err("index of untyped nil");
  // Each index applies to the result of the one before: two indexes, 1 and then 0, give element 0
  // of element 1.
  for (size_t i = 1; i < args.size(); ++i) {
    if (auto st = IndexStep(item, args[i]); !st) return std::unexpected(st.error());
  }
  return item;
}

core::Result<Value> LenOf(const Value& v) {
  switch (v.kind()) {
    case Kind::kString:
    case Kind::kList:
    case Kind::kMap:
      return Value::Int(v.Len());
    case Kind::kArray:
      // As in IndexStep, the declared length counts, not the number of stored elements.
      return Value::Int(v.type()->Length());
    case Kind::kInvalid:
      return core::Err("len of nil pointer");
    case Kind::kRecord:
      // A nil record is reported as a nil pointer; any other record falls through to the error
      // that names its type.
      if (v.RecordPtr() == nullptr) return core::Err("len of nil pointer");
      [[fallthrough]];
    default:
      return core::Err("len of type " + std::string(v.TypeName()));
  }
}

// A text a built-in has formatted: refused when it grew past the per-value cap, else charged to the run.
core::Result<Value> MadeText(const std::string& out, bool within) {
  // A false `within` means the formatter gave up at the cap, so out may be cut short and must not
  // be returned. The size is tested as well because the escaping functions pass true and leave the
  // check to this line.
  size_t cap = MaxValueBytes();
  if (!within || out.size() > cap) return std::unexpected(ValueTooLarge(cap));
  if (auto st = ChargeBytes(out.size()); !st) return std::unexpected(st.error());
  return Value::String(out);
}

// The bytes of the texts among args (what formatting them will at least write), at most cap + 1.
size_t TextBytes(std::span<const Value> args, size_t cap) {
  size_t n = 0;
  for (const Value& v : args) n += IsText(v) ? v.AsString().size() : 0;
  // The limit keeps a caller from reserving far past the cap for a result that will be refused:
  // with a cap of 100, texts of 5000 bytes reserve 101.
  return std::min(n, cap + 1);
}

// printf's usual call, a format of text and %s verbs with a plain text for each, formatted here as the formatter
// writes it (the texts as they are, in order). Scanned once: the first kPlacedVerbs verbs' places are kept for the
// writing (a format with more is searched again past them).
constexpr size_t kNotPlain = SIZE_MAX;
constexpr size_t kPlacedVerbs = 8;
struct PlainFormat {
  size_t bytes = kNotPlain;  // of the result, or kNotPlain for any other call
  uint32_t verb[kPlacedVerbs];
};

// a is the call's arguments (either kind of span), the format first.
template <typename A>
PlainFormat PlainText(std::string_view format, A a) {
  // Starts as "not plain", so each early return below sends the call to the general formatter.
  PlainFormat p;
  size_t verbs = 0;
  const size_t n = format.size();
  for (size_t i = 0; i < n; ++i) {
    if (format[i] != '%') continue;
    // Any verb but a bare %s ends the attempt, and so do %%, a width as in %5s and a % at the very
    // end.
    if (i + 1 == n || format[i + 1] != 's') return p;
    if (verbs < kPlacedVerbs) p.verb[verbs] = static_cast<uint32_t>(i);
    ++verbs;
    ++i;
  }
  // a counts the format too, hence the + 1. Missing or surplus operands need the general
  // formatter, and a format past 32 bits would not fit the places kept in verb.
  if (verbs + 1 != a.size() || n > UINT32_MAX) return p;
  const Type* text = Type::String();
  // The format's length without its two-byte verbs, plus the texts: "%s/%s" with "ab" and "cde"
  // gives 5 - 4 = 1, then 1 + 2 + 3 = 6 bytes.
  size_t bytes = n - 2 * verbs;
  for (size_t i = 1; i < a.size(); ++i) {
    const Value& v = Arg(a, i);
    if (v.type() != text) return p;
    bytes += v.AsString().size();
  }
  p.bytes = bytes;
  return p;
}

// Copies s to `to` and returns the end: the format's pieces are a few bytes, copied here rather than by a call.
inline char* Put(char* to, std::string_view s) {
  const size_t n = s.size();
  if (n > 16) {
    std::memcpy(to, s.data(), n);
    return to + n;
  }
  for (size_t i = 0; i < n; ++i) to[i] = s[i];
  return to + n;
}

// Writes the plain call's result (of the bytes PlainText counted) at to.
template <typename A>
void WritePlainTexts(char* to, std::string_view format, const PlainFormat& p, A a) {
  // `at` is the first byte of the format not yet written. For "%s/%s" with "ab" and "cde" the
  // verbs lie at 0 and 3: the loop writes nothing and "ab", moves at to 2, writes "/" and "cde",
  // and moves at to 5, where the tail is empty. The buffer must hold exactly the bytes PlainText
  // counted, as nothing here checks its end.
  size_t at = 0;
  for (size_t i = 1; i < a.size(); ++i) {
    // From the ninth verb on the place is searched for. The next % is the right one because
    // PlainText accepted no % other than that of a %s.
    const size_t verb = i <= kPlacedVerbs ? p.verb[i - 1] : format.find('%', at);
    to = Put(to, format.substr(at, verb - at));
    const std::string_view t = Arg(a, i).AsString();
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!t.empty()) std::memcpy(to, t.data(), t.size());
    to += t.size();
    at = verb + 2;
  }
  Put(to, format.substr(at));
}

// printf through the general formatter.
core::Result<Value> Formatted(std::span<const Value> args, size_t cap) {
  // The formatter is handed the cap and reports through its result whether it kept within it;
  // MadeText then refuses or charges the text.
  std::string out;
  out.reserve(TextBytes(args, cap));
  bool within = AppendPrintf(out, args[0].AsString(), args.subspan(1), cap);
  return MadeText(out, within);
}
core::Result<Value> Formatted(std::span<const Value* const> args, size_t cap) {
  // The formatter reads a contiguous span of values, so operands passed by address are copied into
  // one first.
  std::vector<Value> copies;
  copies.reserve(args.size());
  for (const Value* v : args) copies.push_back(*v);
  return Formatted(std::span<const Value>(copies), cap);
}

struct PrintfBody {
  template <typename A>
  static core::Result<Value> Run(A a) {
    const size_t cap = MaxValueBytes();
    const std::string_view format = Arg(a, 0).AsString();
    if (const PlainFormat p = PlainText(format, a); p.bytes != kNotPlain) {
      // The size is known before anything is written, so an oversized or unaffordable result is
      // refused without allocating it. PrintfDirect repeats this order of steps; keep the two
      // alike.
      if (p.bytes > cap) return std::unexpected(ValueTooLarge(cap));
      if (auto st = ChargeBytes(p.bytes); !st) return std::unexpected(st.error());
      return Value::StringOfSize(p.bytes, [&](char* to) { WritePlainTexts(to, format, p, a); });
    }
    return Formatted(a, cap);
  }
};

core::Result<Value> Print(const Callable&, std::span<const Value> args) {
  std::string out;
  out.reserve(TextBytes(args, MaxValueBytes()));
  bool within = AppendPrint(out, args, MaxValueBytes());
  return MadeText(out, within);
}

core::Result<Value> Println(const Callable&, std::span<const Value> args) {
  std::string out;
  bool within = AppendPrintln(out, args, MaxValueBytes());
  return MadeText(out, within);
}

// Calls a function held in a value, doing the count check and the argument conversion here before
// the native function is invoked.
core::Result<Value> Call(const Callable&, std::span<const Value> args) {
  const Value& f = args[0];
  if (!f.IsValid()) return core::Err("call of nil");
  const Callable* fn = f.Function();
  if (f.kind() != Kind::kFunc || fn == nullptr) {
    return core::Err("non-function of type " + std::string(f.TypeName()));
  }
  std::span<const Value> rest = args.subspan(1);
  // params lists the fixed parameters only. A variadic function with two of them takes two or more
  // arguments, and those from index 2 on are converted to variadicElem.
  size_t numIn = fn->params.size();
  if (fn->variadic) {
    if (rest.size() < numIn) {
      return core::Err("wrong number of args: got " + std::to_string(rest.size()) + " want at least " +
                       std::to_string(numIn));
    }
  } else if (rest.size() != numIn) {
    return core::Err("wrong number of args: got " + std::to_string(rest.size()) + " want " + std::to_string(numIn));
  }
  std::vector<Value> argv(rest.size());
  for (size_t i = 0; i < rest.size(); ++i) {
    const Type* t = i < numIn ? fn->params[i] : fn->variadicElem;
    std::string err;
    // The number in the message counts the called function's own arguments from 0, without the
    // function value.
    if (!PrepareArg(rest[i], t, argv[i], err)) return core::Err("arg " + std::to_string(i) + ": " + err);
  }
  auto r = InvokeNative(*fn, argv);
  if (!r) return r;
  // Such a function has no result to hand on, so a successful call gives an invalid value, the
  // same as nil.
  if (fn->shape == ResultShape::kNothing || fn->shape == ResultShape::kError) return Value();
  return r;
}

// The text of the escaping functions' operands: one plain text as it is, else print's form. Escaping never
// shortens a text, so an operand text past the per-value cap is refused before any work; the escaped text is
// refused as soon as it grows past the cap.
core::Result<std::string> EvalArgs(std::span<const Value> args) {
  size_t cap = MaxValueBytes();
  // Only a single operand that is exactly a string skips the formatter; one of a named string type
  // goes through print's form below.
  if (args.size() == 1 && IsExactlyString(args[0])) {
    if (args[0].AsString().size() > cap) return std::unexpected(ValueTooLarge(cap));
    return std::string(args[0].AsString());
  }
  std::string s;
  if (!AppendPrint(s, args, cap) || s.size() > cap) return std::unexpected(ValueTooLarge(cap));
  return s;
}

core::Result<Value> Html(const Callable&, std::span<const Value> args) {
  auto in = EvalArgs(args);
  if (!in) return std::unexpected(in.error());
  const std::string& s = *in;
  const size_t cap = MaxValueBytes();
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Tested before each character, so out passes the cap by at most one replacement, five bytes
    // here. The loop stops early only when out is already too long, so MadeText never accepts a
    // text that was cut short.
    if (out.size() > cap) break;  // refused below: no more is made
    switch (c) {
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return MadeText(out, true);
}

core::Result<Value> Js(const Callable&, std::span<const Value> args) {
  auto in = EvalArgs(args);
  if (!in) return std::unexpected(in.error());
  const std::string& s = *in;
  const size_t cap = MaxValueBytes();
  std::string out;
  static const char kHex[] = "0123456789ABCDEF";
  size_t i = 0;
  // The cap test works as in Html: leaving the loop early means out is over the cap, and MadeText
  // refuses it.
  while (i < s.size() && out.size() <= cap) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case '\'':
          out += "\\'";
          break;
        case '"':
          out += "\\\"";
          break;
        case '<':
          out += "\\u003C";
          break;
        case '>':
          out += "\\u003E";
          break;
        case '&':
          out += "\\u0026";
          break;
        case '=':
          out += "\\u003D";
          break;
        default:
          if (c < ' ') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Bytes from 0x80 up belong to multi-byte characters, so the whole character is decoded and
    // judged at once. A printable one is copied as its original bytes.
    core::DecodedRune d = core::DecodeRune(std::string_view(s).substr(i));
    if (core::IsPrint(d.rune)) {
      out.append(s, i, d.width);
    } else {
      // Room for the two-character prefix, up to eight hex digits and the terminator.
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(d.rune));
      out += buf;
    }
    // The loop relies on a width of at least 1, also for malformed input, to come to an end.
    i += d.width;
  }
  return MadeText(out, true);
}

core::Result<Value> UrlQuery(const Callable&, std::span<const Value> args) {
  auto in = EvalArgs(args);
  if (!in) return std::unexpected(in.error());
  const std::string& s = *in;
  const size_t cap = MaxValueBytes();
  std::string out;
  static const char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    if (out.size() > cap) break;  // refused below: no more is made
    unsigned char c = static_cast<unsigned char>(ch);
    // isalnum accepts only values an unsigned char can hold, so c is passed and not ch, which may
    // be negative for bytes from 0x80 up.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // Works on bytes, not characters: "/" is 0x2F and becomes %2F, and a character of two bytes
      // becomes two such groups.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return MadeText(out, true);
}

// len, eq and the orderings, each written once over its arguments (either kind of span) and made into both entries.
struct LenBody {
  template <typename A>
  static core::Result<Value> Run(A a) {
    return LenOf(Arg(a, 0));
  }
  // The usual operand, a text or a list.
  static bool Fast(std::span<const Value* const> a, Value& out) {
    // Returning false means "not answered": out is left alone and BodyDirect goes on to Run, which
    // also produces the errors.
    Kind k = a[0]->kind();
    if (k != Kind::kString && k != Kind::kList) return false;
    out = Value::Int(a[0]->Len());
    return true;
  }
};

struct EqBody {
  template <typename A>
  static core::Result<Value> Run(A a) {
    // The table asks for one operand only, so a lone operand gets this far and is refused here.
    if (a.size() < 2) return core::Err("missing argument for comparison");
    // True as soon as the first operand equals any later one. Operands after the match are not
    // looked at, so one that cannot be compared causes an error only when it comes before a match.
    for (size_t i = 1; i < a.size(); ++i) {
      auto r = BasicEqual(Arg(a, 0), Arg(a, i));
      if (!r) return std::unexpected(r.error());
      if (*r) return Value::Bool(true);
    }
    return Value::Bool(false);
  }
  // The usual call, two texts or two ints, answered as BasicEqual answers it (a comparison of texts charges the
  // work of the shorter one, the run ended by the executor when that spends it).
  static bool Fast(std::span<const Value* const> a, Value& out) {
    if (a.size() != 2) return false;
    const Value &x = *a[0], &y = *a[1];
    const Type* const t = x.type();
    // Operands of different types go to Run, where an int and an unsigned number can still be
    // equal.
    if (t != y.type()) return false;
    if (t == Type::String()) {
      std::string_view p = x.AsString(), q = y.AsString();
      (void)WorkCharged(std::min(p.size(), q.size()));
      out = Value::Bool(p == q);
      return true;
    }
    if (t == Type::Int()) {
      out = Value::Bool(x.AsInt() == y.AsInt());
      return true;
    }
    return false;
  }
};

// Equality is tried only when a is neither less than b nor an error. Two texts that are not less
// are therefore charged for both comparisons.
core::Result<bool> LessOrEqual(const Value& a, const Value& b) {
  auto r = BasicLess(a, b);
  if (!r || *r) return r;
  return BasicEqual(a, b);
}

// A comparison of two values, its answer negated when kNot is set.
template <core::Result<bool> (*Cmp)(const Value&, const Value&), bool kNot>
struct CmpBody {
  template <typename A>
  static core::Result<Value> Run(A a) {
    auto r = Cmp(Arg(a, 0), Arg(a, 1));
    if (!r) return std::unexpected(r.error());
    // Comparing with kNot negates the answer only when kNot is true. An error has already been
    // returned by then, so it is never negated.
    return Value::Bool(*r != kNot);
  }
  // The usual operands, two ints (a length and a number).
  static bool Fast(std::span<const Value* const> a, Value& out) {
    const Type* const num = Type::Int();
    // Reads two operands without a count check, which holds because each comparison built on this
    // body is registered with exactly two parameters.
    if (a[0]->type() != num || a[1]->type() != num) return false;
    const int64_t x = a[0]->AsInt(), y = a[1]->AsInt();
    bool r;
    // Chosen at compile time. The last branch stands for LessOrEqual, so another comparison
    // function would need a branch of its own.
    if constexpr (Cmp == &BasicEqual) {
      r = x == y;
    } else if constexpr (Cmp == &BasicLess) {
      r = x < y;
    } else {
      r = x <= y;
    }
    out = Value::Bool(r != kNot);
    return true;
  }
};

// Gives a body the signature of the ordinary entry, with its operands as a contiguous span of
// values.
template <typename Body>
core::Result<Value> BodyFn(const Callable&, std::span<const Value> a) {
  return Body::Run(a);
}

// printf's direct entry: PrintfBody::Run of its usual call written straight into out, in a few lines of code; every
// other call (and every failure) out of line.
[[gnu::noinline]] core::Status PrintfFormatted(std::span<const Value* const> a, Value& out) {
  core::Result<Value> r = Formatted(a, MaxValueBytes());
  if (!r) return std::unexpected(std::move(r.error()));
  out = std::move(*r);
  return core::Ok();
}
[[gnu::noinline, gnu::cold]] core::Status PrintfTooLarge(size_t cap) { return std::unexpected(ValueTooLarge(cap)); }
// Takes the steps of PrintfBody::Run in the same order (measure, cap, charge, write), so both
// entries refuse the same calls with the same errors.
core::Status PrintfDirect(const Callable&, std::span<const Value* const> a, Value& out) {
  const std::string_view format = a[0]->AsString();
  const PlainFormat p = PlainText(format, a);
  if (p.bytes == kNotPlain) [[unlikely]]
    return PrintfFormatted(a, out);
  if (const size_t cap = MaxValueBytes(); p.bytes > cap) [[unlikely]]
    return PrintfTooLarge(cap);
  if (auto st = ChargeBytes(p.bytes); !st) [[unlikely]]
    return st;
  out = Value::StringOfSize(p.bytes, [&](char* to) { WritePlainTexts(to, format, p, a); });
  return core::Ok();
}

template <typename Body>
core::Status BodyDirect(const Callable&, std::span<const Value* const> a, Value& out) {
  // Fast is optional: a body without one compiles to the call of Run alone.
  if constexpr (requires(Value & v) { Body::Fast(a, v); }) {
    if (Body::Fast(a, out)) return core::Ok();
  }
  core::Result<Value> r = Body::Run(a);
  if (!r) return std::unexpected(std::move(r.error()));
  out = std::move(*r);
  return core::Ok();
}

// Owns the table. Callables are allocated one by one, so their addresses stay the same while the
// vector grows; BuiltinOf identifies functions by these addresses.
struct Builtins {
  std::vector<Callable*> all;
  Callable* Make(const char* name, std::vector<const Type*> params, bool variadic, ResultShape shape,
                 const Type* result, NativeFn fn, DirectFn direct = nullptr) {
    auto* c = new Callable();
    c->name = name;
    c->params = std::move(params);
    c->variadic = variadic;
    // Set for every function but read by Call only for arguments past the fixed ones, which a
    // function that is not variadic does not accept.
    c->variadicElem = Type::Any();
    c->shape = shape;
    c->result = result;
    c->fn = fn;
    c->direct = direct;
    all.push_back(c);
    return c;
  }
  // Registers one body under both entries, so the ordinary and the direct call share its logic.
  // The shape says that the call may fail.
  template <typename Body>
  void MakeBoth(const char* name, std::vector<const Type*> params, bool variadic, const Type* result) {
    Make(name, std::move(params), variadic, ResultShape::kValueError, result, BodyFn<Body>, BodyDirect<Body>);
  }
  Builtins() {
    const Type* any = Type::Any();
    const Type* str = Type::String();
    const Type* b = Type::Bool();
    Make("and", {any}, true, ResultShape::kValue, any, And);
    Make("or", {any}, true, ResultShape::kValue, any, Or);
    Make("not", {any}, false, ResultShape::kValue, b, Not);
    Make("index", {any}, true, ResultShape::kValueError, any, IndexFn);
    MakeBoth<LenBody>("len", {any}, false, Type::Int());
    Make("printf", {str}, true, ResultShape::kValue, str, BodyFn<PrintfBody>, PrintfDirect);
    Make("print", {}, true, ResultShape::kValue, str, Print);
    Make("println", {}, true, ResultShape::kValue, str, Println);
    Make("call", {any}, true, ResultShape::kValueError, any, Call);
    Make("html", {}, true, ResultShape::kValue, str, Html);
    Make("js", {}, true, ResultShape::kValue, str, Js);
    Make("urlquery", {}, true, ResultShape::kValue, str, UrlQuery);
    MakeBoth<EqBody>("eq", {any}, true, b);
    // Six comparisons come from three functions: ne negates eq, gt negates le and ge negates lt.
    // For 3 and 5, le is true, so gt is false.
    MakeBoth<CmpBody<BasicEqual, true>>("ne", {any, any}, false, b);
    MakeBoth<CmpBody<BasicLess, false>>("lt", {any, any}, false, b);
    MakeBoth<CmpBody<LessOrEqual, false>>("le", {any, any}, false, b);
    MakeBoth<CmpBody<LessOrEqual, true>>("gt", {any, any}, false, b);
    MakeBoth<CmpBody<BasicLess, true>>("ge", {any, any}, false, b);
  }
};

const Builtins& AllBuiltins() {
  // Made on the first call, which C++ guarantees happens once even with several threads, and never
  // deleted, so pointers to a Callable stay valid until the process ends.
  static const Builtins* b = new Builtins();
  return *b;
}

}  // namespace

// Matches by address, not by name: a different function that is also called "and" gives kNone, and
// so does null. The four addresses are looked up once, on the first call.
BuiltinId BuiltinOf(const Callable* fn) {
  static const struct {
    const Callable* fn;
    BuiltinId id;
  } kIds[] = {{FindBuiltin("and"), BuiltinId::kAnd},
              {FindBuiltin("or"), BuiltinId::kOr},
              {FindBuiltin("not"), BuiltinId::kNot},
              {FindBuiltin("index"), BuiltinId::kIndex}};
  for (const auto& e : kIds)
    if (e.fn == fn) return e.id;
  return BuiltinId::kNone;
}

// A linear scan that gives null for an unknown name; the caller has to test for it.
const Callable* FindBuiltin(std::string_view name) {
  for (const Callable* c : AllBuiltins().all)
    if (c->name == name) return c;
  return nullptr;
}

}  // namespace vorsel::tmpl
