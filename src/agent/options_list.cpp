/*
 * Turns the option table into the listings shown to users. AvailableConfigOptions goes over the
 * table twice: a first pass reads the defaults into a map by file key, a second builds one row per
 * option, joins it to that map by option name and sorts the rows. FlagUsage answers for a single
 * name straight from the table.
 */
#include <algorithm>
#include <map>

#include "agent/options.h"
#include "core/parse.h"
#include "core/utf8.h"

namespace vorsel::agent {

namespace {

// Fields filed under their file key; the fields without one all go under
// "-", where the last of them stays.
std::map<std::string, ConfigStructInfo> ConfigStructInfoMap() {
  std::map<std::string, ConfigStructInfo> out;
  for (const OptionInfo& opt : OptionTable()) {
    if (!opt.HasField()) continue;
    ConfigStructInfo info{std::string(opt.field), opt.Kind(), opt.defaultText ? opt.defaultText : "", std::nullopt};
    // A missing default text leaves the value unset, while an empty text on a text field gives an
    // empty string; the first prints as "<nil>", the second as nothing.
    if (opt.defaultText != nullptr) {
      const std::string_view t = opt.defaultText;
      switch (opt.Kind()) {
        case FieldKind::kText:
          info.DefaultValue = std::string(t);
          break;
        case FieldKind::kInt:
          // A default that does not parse is listed as 0 rather than stopping the listing;
          // booleans fall back to false and durations to zero likewise.
          info.DefaultValue = core::ParseInt(t).value_or(0);
          break;
        case FieldKind::kBool:
          info.DefaultValue = core::ParseBool(t).value_or(false);
          break;
        case FieldKind::kDuration:
          info.DefaultValue = core::ParseDuration(t).value_or(Duration{});
          break;
        default:
          break;
      }
    }
    out.insert_or_assign(opt.fileKey ? std::string(opt.option) : std::string("-"), std::move(info));
  }
  return out;
}

}  // namespace

std::string FlagUsage(std::string_view fname) {
  const OptionInfo* opt = FindOption(core::ToLower(fname));
  // The lookup ignores case, but the fallback text keeps the caller's own spelling of the name.
  if (opt == nullptr) return "Change value of " + std::string(fname);
  std::string u(opt->usage);
  if (opt->deprecated) u += " [DEPRECATED]";
  if (opt->dynamic) u += " [dynamic]";
  return u;
}

std::string ConfigOption::DefaultValueString() const {
  if (!DefaultValue) return "<nil>";
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else {
          return v.String();
        }
      },
      *DefaultValue);
}

std::vector<ConfigOption> AvailableConfigOptions() {
  const auto infos = ConfigStructInfoMap();
  std::vector<ConfigOption> out;
  for (const OptionInfo& opt : OptionTable()) {
    ConfigOption o;
    o.FlagName = std::string(opt.option);
    o.Usage = std::string(opt.usage);
    o.Dynamic = opt.dynamic;
    o.Deprecated = opt.deprecated;
    // A field without a file key was filed under "-", so its option finds no entry by name and
    // keeps an empty field name and no default.
    if (auto it = infos.find(o.FlagName); it != infos.end()) {
      o.FieldName = it->second.FieldName;
      o.DefaultValue = it->second.DefaultValue;
    }
    out.push_back(std::move(o));
  }
  std::sort(out.begin(), out.end(),
            [](const ConfigOption& a, const ConfigOption& b) { return a.FlagName < b.FlagName; });
  return out;
}

}  // namespace vorsel::agent
