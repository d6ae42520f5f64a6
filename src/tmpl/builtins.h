// The engine's built-in functions and the helpers they share with the executor and the function library.
//
// Thread safety: pure functions over their arguments.
#pragma once

#include <exception>
#include <span>
#include <string>

#include "core/error.h"
#include "tmpl/value.h"

namespace vorsel::tmpl {

// The comparison built-ins' primitives over basic kinds. Texts: "invalid type for comparison" (no value, or a kind
// that has no comparison class; truth values and complex numbers for ordering) and "incompatible types for
// comparison" (classes that differ, except signed against unsigned integers).
core::Result<bool> BasicEqual(const Value& a, const Value& b);
core::Result<bool> BasicLess(const Value& a, const Value& b);  // a < b

// An argument of a native (its arguments by value) or of its direct entry (by address): a function written once
// over either reads them through Arg.
inline const Value& Arg(std::span<const Value> a, size_t i) { return a[i]; }
inline const Value& Arg(std::span<const Value* const> a, size_t i) { return *a[i]; }

// Calls a native, turning a C++ exception into an error with the exception's text.
inline core::Result<Value> InvokeNative(const Callable& fn, std::span<const Value> args) {
  if (fn.fn == nullptr) return core::Err("function has no implementation");
  try {
    return fn.fn(fn, args);
  } catch (const std::exception& e) {
    return core::Err(e.what());
  } catch (...) {
    return core::Err("unknown fault");
  }
}

// Prepares a computed value for a parameter as `call` and `index` do: no value becomes the zero value of a type that
// can be nil; integer kinds convert to other integer kinds; a plain text becomes a named text type. On failure
// `err` holds "value is nil; should be of type T" or "value has type U; should be T".
bool PrepareArg(const Value& v, const Type* param, Value& out, std::string& err);

// True when a parameter of type t accepts no value (lists, maps, the open type, functions, records).
bool CanBeNil(const Type* t);

// The built-ins the executor evaluates itself when a call names them (the parser marks such calls): the same
// results and the same errors as calling them.
enum class BuiltinId : uint8_t { kNone, kAnd, kOr, kNot, kIndex };
BuiltinId BuiltinOf(const Callable* fn);

// One step of index: item becomes item[index] (an element of a list or array, a byte of a text, a map's value or
// the element type's zero value). Errors are index's texts.
core::Status IndexStep(Value& item, const Value& index);

}  // namespace vorsel::tmpl
