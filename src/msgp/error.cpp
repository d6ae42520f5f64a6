/*
 * Turns each kind of MessagePack failure into a ready std::unexpected by pairing an ErrorKind with
 * its finished message, so a function returning Status or Result<T> can return the call directly.
 * Callers branch on the kind, while the text is for people to read.
 */
#include "msgp/error.h"

#include <cstdio>

namespace vorsel::msgp {

std::unexpected<Error> ShortInputError() {
  return std::unexpected(Error(ErrorKind::kShortInput, "msgp: input ends inside a value"));
}

// The names have no length limit here, so the text grows in a string instead of a fixed buffer.
// Found "nil" and wanted "map" give: msgp: found type "nil" where "map" was expected.
std::unexpected<Error> TypeError(std::string_view found, std::string_view wanted) {
  std::string m = "msgp: found type \"";
  m += found;
  m += "\" where \"";
  m += wanted;
  m += "\" was expected";
  return std::unexpected(Error(ErrorKind::kType, std::move(m)));
}

std::unexpected<Error> InvalidPrefixError(uint8_t lead) {
  char b[64];
  std::snprintf(b, sizeof b, "msgp: unknown lead byte 0x%02x", lead);
  return std::unexpected(Error(ErrorKind::kInvalidPrefix, b));
}

std::unexpected<Error> EOFError() { return std::unexpected(Error(ErrorKind::kEOF, "EOF")); }

std::unexpected<Error> UnexpectedEOFError() {
  return std::unexpected(Error(ErrorKind::kUnexpectedEOF, "unexpected EOF"));
}

std::unexpected<Error> OverflowError(int64_t value, int bits) {
  char b[96];
  // The cast makes the argument match %lld whichever type int64_t is on the platform.
  std::snprintf(b, sizeof b, "msgp: %lld overflows int%d", static_cast<long long>(value), bits);
  return std::unexpected(Error(ErrorKind::kOverflow, b));
}

std::unexpected<Error> OverflowErrorUnsigned(uint64_t value, int bits) {
  char b[96];
  std::snprintf(b, sizeof b, "msgp: %llu overflows uint%d", static_cast<unsigned long long>(value), bits);
  return std::unexpected(Error(ErrorKind::kOverflow, b));
}

// The parameters run wanted, found, but the text names found first: (3, 5) reads "array of 5
// elements where 3 were wanted".
std::unexpected<Error> ArraySizeError(uint32_t wanted, uint32_t found) {
  char b[96];
  std::snprintf(b, sizeof b, "msgp: array of %u elements where %u were wanted", found, wanted);
  return std::unexpected(Error(ErrorKind::kArraySize, b));
}

std::unexpected<Error> ExtensionTypeError(int8_t wanted, int8_t found) {
  char b[96];
  std::snprintf(b, sizeof b, "msgp: extension type %d where type %d was wanted", found, wanted);
  return std::unexpected(Error(ErrorKind::kExtensionType, b));
}

std::unexpected<Error> UnsupportedTypeError(std::string_view typeName) {
  std::string m = "msgp: type \"";
  m += typeName;
  m += "\" has no MessagePack form";
  return std::unexpected(Error(ErrorKind::kUnsupportedType, std::move(m)));
}

std::unexpected<Error> TooDeepError() {
  return std::unexpected(Error(ErrorKind::kTooDeep, "msgp: value nested too deeply"));
}

// Only the cause's text is carried over; its own class is lost and the kind becomes kStream.
std::unexpected<Error> StreamError(const core::Error& cause) {
  return std::unexpected(Error(ErrorKind::kStream, cause.What()));
}

}  // namespace vorsel::msgp
