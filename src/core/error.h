// Errors as values.
//
// core::Error is a message: a short, lower-case text as the system gives it
// ("disabled", "not running", "no kid found"). core::Result<T> is either a T or
// an Error. Exceptions are reserved for faults and are caught at fault
// boundaries (each rule run, each handler call, each service thread).
//
// Thread safety: plain values; copy freely.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace vorsel::core {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  explicit Error(std::string_view message) : message_(message) {}
  explicit Error(const char* message) : message_(message) {}

  const std::string& Message() const { return message_; }
  // The text an error prints as (Go's err.Error()).
  const std::string& What() const { return message_; }

  // A new error whose text is prefix followed by this error's text.
  Error Wrap(std::string_view prefix) const {
    std::string m(prefix);
    m += message_;
    return Error(std::move(m));
  }

  friend bool operator==(const Error& a, const Error& b) { return a.message_ == b.message_; }

 private:
  std::string message_;
};

template <typename T>
using Result = std::expected<T, Error>;

// A Result<void> for operations that only succeed or fail.
using Status = std::expected<void, Error>;

// The system's text for an errno value: the C library's message with its
// first letter in lower case ("no such file or directory").
std::string ErrnoText(int errnum);
// An error of a file operation: "<op> <path>: <errno text>", as in
// "open /var/log/agent.log: permission denied".
Error PathError(std::string_view op, std::string_view path, int errnum);

inline std::unexpected<Error> Err(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
inline std::unexpected<Error> Err(Error e) { return std::unexpected<Error>(std::move(e)); }
inline Status Ok() { return {}; }

}  // namespace vorsel::core
