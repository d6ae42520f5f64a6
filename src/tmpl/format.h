// Printing of rule-language values as the system's formatter prints them (%v, %s, %d, %q, %T ...).
//
// FmtValue adapts a Value to core's Formattable interface, so core::Sprintf prints rule values with the same verbs,
// flags and wrong-verb markers as native arguments. Containers nested deeper than kMaxPrintDepth (a map that holds
// itself) print "..." instead of recursing further.
//
// The Append functions take an optional limit: once the output is longer than `limit` bytes they stop formatting
// and return false (out then holds a cut text, which the caller drops). The check runs before every operand and
// every element, so one call writes at most one verb's output (widths and precisions are at most 1000000) past it.
//
// Thread safety: pure functions over their arguments.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/sprintf.h"
#include "tmpl/value.h"

namespace vorsel::tmpl {

inline constexpr int kMaxPrintDepth = 32;

// The output bound of one formatting call, shared by the FmtValues it prints.
struct FmtBound {
  size_t limit = SIZE_MAX;
  bool over = false;
  // True (and marks the bound) once out has grown past the limit.
  bool Check(const std::string& out) { return over || (over = out.size() > limit); }
};

class FmtValue final : public core::Formattable {
 public:
  explicit FmtValue(const Value& v, int depth = 0, FmtBound* bound = nullptr) : v_(v), depth_(depth), bound_(bound) {}
  void Format(core::Formatter& f, char32_t verb) const override;
  std::string TypeName() const override { return std::string(v_.TypeName()); }
  bool IsNil() const override { return !v_.IsValid(); }
  std::optional<int64_t> IntValue() const override;

 private:
  const Value& v_;
  int depth_;
  FmtBound* bound_;
};

// The default text form (%v) of a value; "<nil>" for no value.
std::string ValueString(const Value& v);
bool AppendValue(std::string& out, const Value& v, size_t limit = SIZE_MAX);
// print: operands in their default form, a blank between two operands when neither is a text.
bool AppendPrint(std::string& out, std::span<const Value> args, size_t limit = SIZE_MAX);
// println: operands separated by blanks, then a newline.
bool AppendPrintln(std::string& out, std::span<const Value> args, size_t limit = SIZE_MAX);
// printf with the format and operands.
bool AppendPrintf(std::string& out, std::string_view format, std::span<const Value> args, size_t limit = SIZE_MAX);

}  // namespace vorsel::tmpl
