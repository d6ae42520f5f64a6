// FlagSet: a command-line flag parser with a usage listing.
//
// Flags are written "-name=value", "-name value", "--name=value" or
// "--name value"; a boolean flag given alone means true and takes another
// value only in the "=" form. Parsing stops at the first argument that is not
// a flag (a lone "-" included) or after "--"; what remains is Args(). A flag
// given twice keeps the last value. "-help" and "-h", when not defined, write
// the usage and fail with "flag: help requested". Every other failure is
// written to the output, followed by the usage, and returned (the first with
// ErrorCode::kUndefinedFlag, the others with ErrorCode::kUsage):
//   flag provided but not defined: -%s
//   invalid value %q for flag -%s: %v
//   invalid boolean value %q for -%s: %v
//   flag needs an argument: -%s
//   bad flag syntax: %s
//
// Thread safety: a FlagSet belongs to one thread. The values it sets are the
// caller's.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vorsel::core {

// What a flag sets: reads a value from text and writes its current value.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // The current value in its written form (the shown default).
  virtual std::string String() const = 0;
  // Reads text into the value; the error text goes after "...: ".
  virtual Status Set(std::string_view text) = 0;
  // Whether the flag may stand alone, meaning "true".
  virtual bool IsBoolFlag() const { return false; }
};

struct Flag {
  std::string name;
  std::string usage;
  std::string defValue;  // String() of the value when the flag was defined
  FlagValue* value = nullptr;
};

class FlagSet {
 public:
  // name: the program path shown by the default usage ("Usage of %s:").
  explicit FlagSet(std::string name);

  // Defines a flag. The value must outlive the set; a set may own it instead
  // through the unique_ptr overload. Redefining a name replaces the flag.
  void Var(FlagValue* value, std::string name, std::string usage);
  void Var(std::unique_ptr<FlagValue> value, std::string name, std::string usage);

  // Parses the arguments (without the program name).
  Status Parse(std::span<const std::string> args);

  // Arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  // The flag of a name, or nullptr.
  const Flag* Lookup(std::string_view name) const;

  // Flags in byte order of their names.
  std::vector<const Flag*> SortedFlags() const;

  // The listing of every flag: "  -name[ word]\n    \tusage[ (default %v)]\n",
  // where word is a back-quoted word of the usage (the quotes are dropped from
  // the usage). The default is left out when it is "", "0" or "false".
  std::string Defaults() const;

  // Where failure lines and the default usage go (standard error unless set).
  void SetOutput(std::function<void(std::string_view)> out) { out_ = std::move(out); }
  void Write(std::string_view text) const;

  // Replaces the usage writer (default: "Usage of %s:\n" and Defaults()).
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

  const std::string& Name() const { return name_; }

 private:
  // Result of one argument: parsed a flag, stopped, or failed.
  enum class Step { kFlag, kStop, kError };
  Step ParseOne(Error& err);
  Error Fail(std::string message);
  void CallUsage();

  std::string name_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::vector<std::unique_ptr<FlagValue>> owned_;
  std::vector<std::string> args_;
  std::function<void(std::string_view)> out_;
  std::function<void()> usage_;
};

// The back-quoted word of a usage text and the usage with its back-quotes
// removed; the word is empty when there is none.
std::pair<std::string, std::string> UnquoteUsage(std::string_view usage);

}  // namespace vorsel::core
