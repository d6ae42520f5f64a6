// Errors of the MessagePack layer.
//
// msgp::Error is a core::Error (its text is what callers log or send back) that
// also carries a Kind, so callers and tests can tell a short input from a type
// mismatch without parsing the text. It converts to core::Error by slicing, and
// msgp::Status / msgp::Result<T> convert to core::Status / core::Result<T>.
//
// Thread safety: plain values; copy freely.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vorsel::msgp {

enum class ErrorKind : uint8_t {
  kShortInput,       // the byte buffer ends inside an item; a record key of length zero
  kType,             // a value of another type than wanted
  kInvalidPrefix,    // the lead byte 0xc1
  kEOF,              // the stream ended before the next item began
  kUnexpectedEOF,    // the stream ended inside an item
  kOverflow,         // an integer that does not fit the field's width
  kArraySize,        // a fixed-length array of another length
  kExtensionType,    // an extension of another type than wanted
  kUnsupportedType,  // a value with no MessagePack form
  kTooDeep,          // nesting beyond the reader's bound
  kStream,           // the stream beneath a reader or writer failed
};

class Error : public core::Error {
 public:
  Error(ErrorKind kind, std::string message) : core::Error(std::move(message)), kind_(kind) {}
  ErrorKind Kind() const { return kind_; }

 private:
  ErrorKind kind_;
};

using Status = std::expected<void, Error>;
template <typename T>
using Result = std::expected<T, Error>;

// Constructors of the error values; each returns an unexpected ready to return.
std::unexpected<Error> ShortInputError();
// found and wanted are type names: "str", "bin", "map", "array", "float64",
// "float32", "bool", "int", "uint", "nil", "ext".
std::unexpected<Error> TypeError(std::string_view found, std::string_view wanted);
std::unexpected<Error> InvalidPrefixError(uint8_t lead);
std::unexpected<Error> EOFError();
std::unexpected<Error> UnexpectedEOFError();
std::unexpected<Error> OverflowError(int64_t value, int bits);
std::unexpected<Error> OverflowErrorUnsigned(uint64_t value, int bits);
std::unexpected<Error> ArraySizeError(uint32_t wanted, uint32_t found);
std::unexpected<Error> ExtensionTypeError(int8_t wanted, int8_t found);
std::unexpected<Error> UnsupportedTypeError(std::string_view typeName);
std::unexpected<Error> TooDeepError();
std::unexpected<Error> StreamError(const core::Error& cause);

}  // namespace vorsel::msgp
