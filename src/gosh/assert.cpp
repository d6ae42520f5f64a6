// Conversions, assertions and diagnostic output.
#include <string>
#include <string_view>

#include "core/log.h"
#include "core/parse.h"
#include "gosh/library.h"
#include "tmpl/format.h"

namespace vorsel::gosh {

using tmpl::Callable;
using tmpl::Type;
using tmpl::Value;

// Turns template values into integers and text, and provides the template functions that log,
// assert, discard and convert. AddAssertFuncs registers them in a table, and each one receives its
// arguments as a span and returns a value or an error. ToInteger and ToText do the converting for
// IntegerFn and StringFn, while DebugFn and LogFn pass their text through OneLine before it
// reaches the log. Text built by the formatter is capped at MaxValueBytes, and passing the cap
// gives an error, not cut-off text.
core::Result<int64_t> ToInteger(const Value& v) {
  const Type* t = v.type();
  if (t == Type::Int() || t == Type::Int64() || t == Type::Int32()) return v.AsInt();
  if (t == Type::Uint()) return static_cast<int64_t>(v.AsUint());
  if (t == Type::String()) {
    auto n = core::Atoi(v.AsString());
    if (!n) return Errf("Unable to convert %q to integer", v.AsString());
    return *n;
  }
  return Errf("Unable to convert %s to integer", v.TypeName());
}

core::Result<std::string> ToText(const Value& v) {
  if (tmpl::IsExactlyString(v)) return std::string(v.AsString());
  // A byte list becomes the text its bytes spell, so the elements 104 and 105 give "hi" and not a
  // printed list of numbers.
  if (tmpl::IsByteList(v)) {
    std::string out;
    out.reserve(v.Len());
    for (const Value& e : v.Elements()) out.push_back(static_cast<char>(e.AsUint()));
    return out;
  }
  std::string out;
  if (!tmpl::AppendValue(out, v, tmpl::MaxValueBytes()))
    return std::unexpected(tmpl::ValueTooLarge(tmpl::MaxValueBytes()));
  return out;
}

namespace {

// One log line, whatever the text holds: a final line end is dropped (the log adds its own) and the other line
// breaks are written as \n and \r, so text taken from a request cannot start a forged entry.
std::string OneLine(std::string_view s) {
  // Just one line end goes: "a\n\n" keeps its second break as a written \n, and "a\r\n" ends in a
  // written \r.
  if (s.ends_with('\n')) s.remove_suffix(1);
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

core::Result<Value> TypeFn(const Callable&, std::span<const Value> a) { return Value::String(a[0].TypeName()); }

core::Result<Value> DebugFn(const Callable&, std::span<const Value> a) {
  core::Log(OneLine(a[0].AsString()));
  // The value comes back unchanged, and since it is the last argument, debug can sit inside a
  // pipeline without altering it.
  return a[1];
}

core::Result<Value> LogFn(const Callable&, std::span<const Value> a) {
  std::string text;
  // The first argument is the format and the rest fill it. When the result would be too large,
  // nothing is logged.
  if (!tmpl::AppendPrintf(text, a[0].AsString(), a.subspan(1), tmpl::MaxValueBytes())) {
    return std::unexpected(tmpl::ValueTooLarge(tmpl::MaxValueBytes()));
  }
  core::Log(OneLine(text));
  return Value::String("");
}

// With two arguments the message comes first and the condition last, so a condition can be piped
// in. A false condition is an error, never a false result.
core::Result<Value> AssertFn(const Callable&, std::span<const Value> a) {
  if (a.size() == 1) {
    if (!tmpl::IsExactlyBool(a[0])) return core::Err("Expected boolean value");
    if (!a[0].AsBool()) return core::Err("Assertion failed");
    return Value::Bool(true);
  }
  if (a.size() == 2) {
    if (!tmpl::IsExactlyString(a[0])) return core::Err("Expected message for arg 0");
    if (!tmpl::IsExactlyBool(a[1])) return core::Err("Expected boolean value");
    if (!a[1].AsBool()) return core::Err(std::string(a[0].AsString()));
    return Value::Bool(true);
  }
  return core::Err("Got too many arguments");
}

core::Result<Value> DiscardFn(const Callable&, std::span<const Value>) { return Value::String(""); }

core::Result<Value> IntegerFn(const Callable&, std::span<const Value> a) {
  auto n = ToInteger(a[0]);
  if (!n) return std::unexpected(n.error());
  return Value::Int(*n);
}

core::Result<Value> StringFn(const Callable&, std::span<const Value> a) {
  // An exact string is returned as it is, so no new text is built or charged.
  if (tmpl::IsExactlyString(a[0])) return a[0];
  auto text = ToText(a[0]);
  if (!text) return std::unexpected(text.error());
  GOSH_CHARGE(text->size());
  return Value::String(*text);
}

core::Result<Value> StringArrayFn(const Callable&, std::span<const Value> a) {
  std::vector<Value> out;
  out.reserve(a.size());
  for (const Value& v : a) {
    // The slot is charged for each element, and a newly formatted text is charged again by its
    // size below; strings passed through cost the slot alone.
    GOSH_CHARGE(sizeof(Value));
    if (tmpl::IsExactlyString(v)) {
      out.push_back(v);
    } else {
      std::string s;
      if (!tmpl::AppendPrintf(s, "%s", std::span<const Value>(&v, 1), tmpl::MaxValueBytes())) {
        return std::unexpected(tmpl::ValueTooLarge(tmpl::MaxValueBytes()));
      }
      GOSH_CHARGE(s.size());
      out.push_back(Value::String(s));
    }
  }
  return Value::List(Type::StringList(), std::move(out));
}

}  // namespace

void AddAssertFuncs(TableBuilder& b) {
  const Type* any = Type::Any();
  const Type* str = Type::String();
  using tmpl::ResultShape;
  b.Add(1, {"Type"}, {.params = {any}, .result = str, .shape = ResultShape::kValue}, TypeFn);
  b.Add(0, {"debug"}, {.params = {str, any}, .shape = ResultShape::kValue}, DebugFn);
  b.Add(0, {"log"}, {.params = {str}, .result = str, .shape = ResultShape::kValue, .variadic = true}, LogFn);
  // No fixed parameters are declared, so AssertFn checks the count and types itself.
  b.Add(0, {"assert"}, {.params = {}, .result = Type::Bool(), .variadic = true}, AssertFn);
  b.Add(0, {"discard"}, {.params = {any}, .result = str, .shape = ResultShape::kValue}, DiscardFn);
  b.Add(0, {"integer"}, {.params = {any}, .result = Type::Int()}, IntegerFn);
  b.Add(0, {"array"}, {.params = {}, .result = Type::StringList(), .shape = ResultShape::kValue, .variadic = true},
        StringArrayFn);
  b.Add(0, {"string"}, {.params = {any}, .result = str, .shape = ResultShape::kValue}, StringFn);
  b.Add(1, {"String"}, {.params = {any}, .result = str, .shape = ResultShape::kValue}, StringFn);
}

}  // namespace vorsel::gosh
