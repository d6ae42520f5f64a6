// Printing of rule-language values as the system's formatter prints them (%v, %s, %d, %q, %T ...).
//
// FmtValue adapts a Value to core's Formattable interface, so core::Sprintf prints rule values with the same verbs,
// flags and wrong-verb markers as native arguments. Containers nested deeper than kMaxPrintDepth (a map that holds
// itself) print "..." instead of recursing further.
//
// Thread safety: pure functions over their arguments.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/sprintf.h"
#include "tmpl/value.h"

namespace vorsel::tmpl {

inline constexpr int kMaxPrintDepth = 32;

class FmtValue final : public core::Formattable {
 public:
  explicit FmtValue(const Value& v, int depth = 0) : v_(v), depth_(depth) {}
  void Format(core::Formatter& f, char32_t verb) const override;
  std::string TypeName() const override { return std::string(v_.TypeName()); }
  bool IsNil() const override { return !v_.IsValid(); }
  std::optional<int64_t> IntValue() const override;

 private:
  const Value& v_;
  int depth_;
};

// The default text form (%v) of a value; "<nil>" for no value.
std::string ValueString(const Value& v);
void AppendValue(std::string& out, const Value& v);
// print: operands in their default form, a blank between two operands when neither is a text.
void AppendPrint(std::string& out, std::span<const Value> args);
// println: operands separated by blanks, then a newline.
void AppendPrintln(std::string& out, std::span<const Value> args);
// printf with the format and operands.
void AppendPrintf(std::string& out, std::string_view format, std::span<const Value> args);

}  // namespace vorsel::tmpl
