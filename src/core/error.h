// Errors as values.
//
// core::Error is a message and a code. The message is a short, lower-case text
// as the system gives it ("disabled", "not running", "no kid found"); the code
// says what kind of failure it is, so callers tell errors apart with the Is…()
// checks and never by comparing texts. Most errors carry ErrorCode::kOther: a
// code is added only where some caller must react to that kind of failure.
// Wrap keeps the code, so a check still holds after context is prefixed.
// core::Result<T> is either a T or an Error. Exceptions are reserved for
// faults and are caught at fault boundaries (each rule run, each handler call,
// each service thread).
//
// Thread safety: plain values; copy freely.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace vorsel::core {

// The kinds of failure a caller may need to tell apart. Add a code here (and
// its Is…() check) when a caller has to branch on a new kind.
enum class ErrorCode : uint8_t {
  kOther = 0,         // no particular kind: only the text tells what happened
  kSyntax,            // a number, boolean or value that does not parse
  kRange,             // a number that parses but does not fit
  kHelpRequested,     // -h or -help on the command line: the usage was printed
  kUndefinedFlag,     // a command-line flag that is not defined
  kUsage,             // a command-line flag given a value it cannot take: the usage was printed
  kServerClosed,      // a server's serve loop ended because it was shut down
  kTimeout,           // a wait or an operation ran out of time
  kCanceled,          // an operation was stopped before it finished
  kNotFound,          // a looked-up thing does not exist
  kResourceExceeded,  // a size, count or budget limit was reached
  kNetwork,           // a connection failed or its peer ended it early
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  explicit Error(std::string_view message) : message_(message) {}
  explicit Error(const char* message) : message_(message) {}
  Error(ErrorCode code, std::string message) : message_(std::move(message)), code_(code) {}

  // The text an error prints as (Go's err.Error()).
  const std::string& What() const { return message_; }
  // The same text under its older name; new code uses What().
  const std::string& Message() const { return message_; }

  ErrorCode Code() const { return code_; }
  bool Is(ErrorCode code) const { return code_ == code; }
  bool IsSyntax() const { return code_ == ErrorCode::kSyntax; }
  bool IsRange() const { return code_ == ErrorCode::kRange; }
  bool IsHelpRequested() const { return code_ == ErrorCode::kHelpRequested; }
  bool IsUndefinedFlag() const { return code_ == ErrorCode::kUndefinedFlag; }
  bool IsUsage() const { return code_ == ErrorCode::kUsage; }
  bool IsServerClosed() const { return code_ == ErrorCode::kServerClosed; }
  bool IsTimeout() const { return code_ == ErrorCode::kTimeout; }
  bool IsCanceled() const { return code_ == ErrorCode::kCanceled; }
  bool IsNotFound() const { return code_ == ErrorCode::kNotFound; }
  bool IsResourceExceeded() const { return code_ == ErrorCode::kResourceExceeded; }
  bool IsNetwork() const { return code_ == ErrorCode::kNetwork; }

  // A new error of the same code whose text is prefix followed by this
  // error's text.
  Error Wrap(std::string_view prefix) const {
    std::string m(prefix);
    m += message_;
    return Error(code_, std::move(m));
  }

  friend bool operator==(const Error& a, const Error& b) { return a.code_ == b.code_ && a.message_ == b.message_; }

 private:
  std::string message_;
  ErrorCode code_ = ErrorCode::kOther;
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
inline std::unexpected<Error> Err(ErrorCode code, std::string message) {
  return std::unexpected<Error>(Error(code, std::move(message)));
}
inline std::unexpected<Error> Err(Error e) { return std::unexpected<Error>(std::move(e)); }
inline Status Ok() { return {}; }

}  // namespace vorsel::core
