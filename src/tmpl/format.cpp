/*
 * Turns rule-language values into text by handing them to core's formatter. Each public Append
 * function makes one FmtBound on its stack and lends it to FmtValues that wrap the operands by
 * reference; the formatter then calls back into FmtValue::Format with a verb. Format picks by
 * kind: scalars go back to the formatter as native arguments, while lists, maps and records wrap
 * their parts in new FmtValues one level deeper under the same bound. Once the output passes the
 * limit, the element loops return early and the outermost call reports false. Operands must
 * outlive the call that prints them.
 */
#include "tmpl/format.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string_view>
#include <vector>

namespace vorsel::tmpl {

namespace {

void WriteHexPointer(core::Formatter& f, const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(p));
  f.Pad(buf);
}

bool IsByteList(const Type* t) { return t->kind() == Kind::kList && t->Elem()->kind() == Kind::kUint8; }

}  // namespace

// An unsigned value above INT64_MAX gives no value, as does a kind that is not an integer, so the
// cast below cannot turn a large number negative.
std::optional<int64_t> FmtValue::IntValue() const {
  if (IsSignedKind(v_.kind())) return v_.AsInt();
  if (IsUnsignedKind(v_.kind()) && v_.AsUint() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(v_.AsUint());
  }
  return std::nullopt;
}

void FmtValue::Format(core::Formatter& f, char32_t verb) const {
  // The bound stays set once it is exceeded, so after this return the loops of the enclosing
  // levels stop at their next check too.
  if (bound_ && bound_->Check(f.Out())) return;
  const Type* t = v_.type();
  if (t == nullptr) {
    f.FormatArg(core::FmtArg(nullptr), verb);
    return;
  }
  // A type's own text form answers only %v and %s; with other verbs, such as %d or %x, the value
  // prints by its kind.
  if (t->TextForm() != nullptr && (verb == 'v' || verb == 's')) {
    std::string s;
    t->TextForm()(v_, s);
    f.FormatArg(core::FmtArg(std::string_view(s)), verb);
    return;
  }
  Kind k = t->kind();
  if (k == Kind::kBool) return f.FormatArg(core::FmtArg(v_.AsBool()), verb);
  if (IsSignedKind(k)) return f.FormatArg(core::FmtArg(core::GoIntArg{v_.AsInt(), t->Name().c_str()}), verb);
  if (IsUnsignedKind(k)) return f.FormatArg(core::FmtArg(core::GoUintArg{v_.AsUint(), t->Name().c_str()}), verb);
  if (k == Kind::kFloat32) return f.FormatArg(core::FmtArg(static_cast<float>(v_.AsFloat())), verb);
  if (k == Kind::kFloat64) return f.FormatArg(core::FmtArg(v_.AsFloat()), verb);
  if (IsComplexKind(k)) {
    // Only the float verbs print a complex number; any other verb marks it whole, under its own type.
    if (std::u32string_view(U"vbgGxXfFeE").find(verb) == std::u32string_view::npos) {
      f.BadVerb(core::FmtArg(*this), verb);
      return;
    }
    // The imaginary part takes the verb, width and precision of the real one, and always its sign.
    std::string spec = "%+";
    if (f.Sharp()) spec += '#';
    if (f.Minus()) spec += '-';
    if (f.Zero()) spec += '0';
    if (auto w = f.Width()) spec += std::to_string(*w);
    if (auto p = f.Precision()) spec += "." + std::to_string(*p);
    // With %8.2f the spec becomes "%+8.2f"; with plain %v it becomes "%+g", so the parts 1 and 2
    // print as (1+2i).
    spec += verb == 'v' ? 'g' : static_cast<char>(verb);
    f.WriteByte('(');
    if (k == Kind::kComplex64) {
      f.FormatArg(core::FmtArg(static_cast<float>(v_.AsFloat())), verb);
      f.Write(core::Sprintf(spec, static_cast<float>(v_.Imag())));
    } else {
      f.FormatArg(core::FmtArg(v_.AsFloat()), verb);
      f.Write(core::Sprintf(spec, v_.Imag()));
    }
    f.Write("i)");
    return;
  }
  switch (k) {
    case Kind::kString:
      f.FormatArg(core::FmtArg(v_.AsString()), verb);
      return;
    case Kind::kList:
    case Kind::kArray: {
      auto elems = v_.Elements();
      // Only a list of uint8 prints as one text here; an array of uint8, or the same list under %v
      // or %d, prints element by element.
      if (IsByteList(t) && (verb == 's' || verb == 'q' || verb == 'x' || verb == 'X')) {
        std::string bytes;
        bytes.reserve(elems.size());
        for (const Value& e : elems) bytes.push_back(static_cast<char>(e.AsUint()));
        f.FormatArg(core::FmtArg(std::string_view(bytes)), verb);
        return;
      }
      if (depth_ >= kMaxPrintDepth) {
        f.Write("[...]");
        return;
      }
      f.WriteByte('[');
      for (size_t i = 0; i < elems.size(); ++i) {
        if (bound_ && bound_->Check(f.Out())) return;
        if (i) f.WriteByte(' ');
        FmtValue e(elems[i], depth_ + 1, bound_);
        f.FormatElement(core::FmtArg(e), verb);
      }
      f.WriteByte(']');
      return;
    }
    case Kind::kMap: {
      if (depth_ >= kMaxPrintDepth) {
        f.Write("map[...]");
        return;
      }
      f.Write("map[");
      // A null map prints as "map[]". The keys come sorted, so equal maps give equal text.
      if (MapObject* m = v_.Map()) {
        std::vector<std::string_view> keys = m->SortedKeys();
        for (size_t i = 0; i < keys.size(); ++i) {
          if (bound_ && bound_->Check(f.Out())) return;
          if (i) f.WriteByte(' ');
          f.FormatElement(core::FmtArg(keys[i]), verb);
          f.WriteByte(':');
          FmtValue e(*m->Get(keys[i]), depth_ + 1, bound_);
          f.FormatElement(core::FmtArg(e), verb);
        }
      }
      f.WriteByte(']');
      return;
    }
    case Kind::kRecord: {
      if (v_.RecordPtr() == nullptr) {
        f.FormatArg(core::FmtArg(nullptr), verb);
        return;
      }
      bool pointer = !t->Name().empty() && t->Name()[0] == '*';
      // A pointer record below the top level prints as its address, so a cycle through such
      // pointers ends here and not at the depth limit.
      if (pointer && depth_ > 0) {
        WriteHexPointer(f, v_.RecordPtr());
        return;
      }
      if (depth_ >= kMaxPrintDepth) {
        f.Write("{...}");
        return;
      }
      if (pointer) f.WriteByte('&');
      f.WriteByte('{');
      bool first = true;
      for (const FieldInfo& fi : t->Fields()) {
        if (bound_ && bound_->Check(f.Out())) return;
        if (!first) f.WriteByte(' ');
        first = false;
        // FmtValue keeps a reference, so the field's value needs a name that lives until
        // FormatElement returns.
        Value fv = fi.get(v_);
        FmtValue e(fv, depth_ + 1, bound_);
        f.FormatElement(core::FmtArg(e), verb);
      }
      f.WriteByte('}');
      return;
    }
    case Kind::kFunc:
      WriteHexPointer(f, v_.Function());
      return;
    default:
      f.FormatArg(core::FmtArg(nullptr), verb);
      return;
  }
}

namespace {

void AppendValueIn(std::string& out, const Value& v, FmtBound& bound) {
  // A text skips the formatter and is appended whole, so it can pass the limit by its full length;
  // the caller's next check notices.
  if (IsText(v)) {
    out.append(v.AsString());
    return;
  }
  FmtValue fv(v, 0, &bound);
  const core::FmtArg arg[] = {core::FmtArg(static_cast<const core::Formattable&>(fv))};
  core::AppendSprintfArgs(out, "%v", arg);
}

}  // namespace

bool AppendValue(std::string& out, const Value& v, size_t limit) {
  FmtBound bound{limit};
  AppendValueIn(out, v, bound);
  // The check covers the whole of out, so bytes it held before the call count towards the limit.
  return !bound.Check(out);
}

std::string ValueString(const Value& v) {
  std::string s;
  AppendValue(s, v);
  return s;
}

bool AppendPrint(std::string& out, std::span<const Value> args, size_t limit) {
  FmtBound bound{limit};
  bool prevString = false;
  for (size_t i = 0; i < args.size() && !bound.Check(out); ++i) {
    bool isString = IsText(args[i]);
    // With the text "a" and the numbers 1 and 2 this gives "a1 2": the blank appears only between
    // the two numbers.
    if (i > 0 && !isString && !prevString) out.push_back(' ');
    AppendValueIn(out, args[i], bound);
    prevString = isString;
  }
  return !bound.Check(out);
}

bool AppendPrintln(std::string& out, std::span<const Value> args, size_t limit) {
  FmtBound bound{limit};
  for (size_t i = 0; i < args.size() && !bound.Check(out); ++i) {
    if (i > 0) out.push_back(' ');
    AppendValueIn(out, args[i], bound);
  }
  // The newline is written even after the bound stopped the loop, and it counts: "abc" under a
  // limit of 3 ends at 4 bytes and returns false.
  out.push_back('\n');
  return !bound.Check(out);
}

bool AppendPrintf(std::string& out, std::string_view format, std::span<const Value> args, size_t limit) {
  FmtBound bound{limit};
  std::vector<FmtValue> fvs;
  fvs.reserve(args.size());
  for (const Value& v : args) fvs.emplace_back(v, 0, &bound);
  // Filled in a second pass, when fvs no longer grows, because its entries are made from
  // references to the elements of fvs.
  std::vector<core::FmtArg> fa;
  fa.reserve(args.size());
  for (const FmtValue& fv : fvs) fa.emplace_back(static_cast<const core::Formattable&>(fv));
  core::AppendSprintfArgs(out, format, fa);
  return !bound.Check(out);
}

}  // namespace vorsel::tmpl
