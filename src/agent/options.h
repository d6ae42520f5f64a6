// The option listings: the usage text of each command-line flag and the list
// of every option for the markdown option table.
//
// Thread safety: pure functions over the option table, which is read-only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/raw_config.h"

namespace vorsel::agent {

// The usage text the listing shows for an option name in any letter case:
// the table's text, then " [DEPRECATED]" and " [dynamic]" as marked; "Change
// value of <name>" for a name without a row.
std::string FlagUsage(std::string_view fname);

// A default read by the field's kind: text, integer, boolean or duration.
using DefaultValue = std::variant<std::string, int64_t, bool, Duration>;

// One row of the option list.
struct ConfigOption {
  std::string FlagName;
  std::string FieldName;  // empty for options that have no file key or no field
  std::string Usage;
  std::optional<agent::DefaultValue> DefaultValue;
  bool Dynamic = false;
  bool Deprecated = false;

  // The default in text form ("10s", "100", "true"); "<nil>" without one.
  std::string DefaultValueString() const;
};

// What the option list knows of one record field.
struct ConfigStructInfo {
  std::string FieldName;
  FieldKind FieldType;
  std::string DefaultTag;
  std::optional<agent::DefaultValue> DefaultValue;
};

// Every option, in byte order of the option names (76 rows).
std::vector<ConfigOption> AvailableConfigOptions();

}  // namespace vorsel::agent
