/*
 * Moves option values between text and a RawConfig, driven by the option table. Each row carries a
 * member pointer, and visiting it fixes the field's type at compile time, which picks the branch
 * that parses, prints or compares. ApplyDefaults writes the default texts over a record, so it has
 * to run before SetFieldFromText puts explicit values in. IsDefault and ApplyDefaults share
 * DefaultValueOf and therefore agree on what a default text means.
 */
#include "agent/raw_config.h"

#include <type_traits>

#include "core/parse.h"
#include "core/sprintf.h"
#include "core/strings.h"

namespace vorsel::agent {

namespace {

constexpr std::string_view kRedacted = "redacted";

// Compares record field names, not option names; FieldString masks by this test for texts only,
// while maps are masked whatever their name.
bool IsSecretField(const OptionInfo& opt) { return opt.field == "Secretaccesskey" || opt.field == "SiteKeys"; }

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  // The parts are views into the caller's text, so each is copied to let the list outlive it.
  for (std::string_view part : core::Split(text, ',')) out.emplace_back(part);
  return out;
}

// The value a default text reads to; a text that does not read gives the
// kind's zero value.
template <typename T>
T DefaultValueOf(std::string_view text) {
  if constexpr (std::is_same_v<T, std::string>) {
    return std::string(text);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return core::ParseInt(text).value_or(0);
  } else if constexpr (std::is_same_v<T, bool>) {
    return core::ParseBool(text).value_or(false);
  } else if constexpr (std::is_same_v<T, Duration>) {
    return core::ParseDuration(text).value_or(Duration{});
  } else {
    // Lists and maps are not read from a default text; they come back empty.
    return T{};
  }
}

}  // namespace

// The row must have a field, since its member pointer is followed without a check.
core::Status SetFieldFromText(RawConfig& raw, const OptionInfo& opt, std::string_view text) {
  return std::visit(
      [&](auto member) -> core::Status {
        using T = std::remove_cvref_t<decltype(raw.*member)>;
        T& field = raw.*member;
        if constexpr (std::is_same_v<T, std::string>) {
          field = std::string(text);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          auto v = core::ParseInt(text);
          // Returning before the assignment leaves the field's earlier value in place when the
          // text does not parse.
          if (!v) return std::unexpected(v.error());
          field = *v;
        } else if constexpr (std::is_same_v<T, bool>) {
          auto v = core::ParseBool(text);
          if (!v) return std::unexpected(v.error());
          field = *v;
        } else if constexpr (std::is_same_v<T, Duration>) {
          auto v = core::ParseDuration(text);
          if (!v) return std::unexpected(v.error());
          field = *v;
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          field = SplitList(text);
        } else {
          return core::Err(core::Sprintf("cannot set %s of kind %s from text", opt.field, FieldKindName(opt.Kind())));
        }
        return core::Ok();
      },
      opt.member);
}

std::string FieldString(const RawConfig& raw, const OptionInfo& opt, bool mask) {
  return std::visit(
      [&](auto member) -> std::string {
        using T = std::remove_cvref_t<decltype(raw.*member)>;
        const T& field = raw.*member;
        if constexpr (std::is_same_v<T, std::string>) {
          // An empty secret stays empty, so a masked dump still shows whether one was set.
          if (mask && IsSecretField(opt) && !field.empty()) return std::string(kRedacted);
          return field;
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return std::to_string(field);
        } else if constexpr (std::is_same_v<T, bool>) {
          return field ? "true" : "false";
        } else if constexpr (std::is_same_v<T, Duration>) {
          return field.String();
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          return core::Sprintf("%v", field);
        } else {
          if (!mask) return core::Sprintf("%v", field);
          // Masks a copy and keeps the ids: an entry k1 with value abc prints as map[k1:redacted],
          // and the record itself is untouched.
          SiteKeyMap masked;
          for (const auto& [id, secret] : field) masked[id] = std::string(kRedacted);
          return core::Sprintf("%v", masked);
        }
      },
      opt.member);
}

void ApplyDefaults(RawConfig& raw) {
  for (const OptionInfo& opt : OptionTable()) {
    // Both tests guard the visit: a row without a field may hold a null member pointer, and a null
    // default text cannot become a string_view.
    if (!opt.HasField() || opt.defaultText == nullptr) continue;
    std::visit(
        [&](auto member) {
          using T = std::remove_cvref_t<decltype(raw.*member)>;
          raw.*member = DefaultValueOf<T>(opt.defaultText);
        },
        opt.member);
  }
}

bool RawConfig::IsDefault(std::string_view fieldName) const {
  const OptionInfo* opt = FindField(fieldName);
  if (opt == nullptr) return false;
  // A null pointer must not reach the string_view constructor, so a missing default text is read
  // as empty text.
  const std::string_view text = opt->defaultText ? opt->defaultText : "";
  return std::visit(
      [&](auto member) -> bool {
        using T = std::remove_cvref_t<decltype(this->*member)>;
        if constexpr (std::is_same_v<T, std::vector<std::string>> || std::is_same_v<T, SiteKeyMap>) {
          return false;
        } else {
          // Compares parsed values rather than spellings, so a field set explicitly to its default
          // value also counts as default.
          return this->*member == DefaultValueOf<T>(text);
        }
      },
      opt->member);
}

}  // namespace vorsel::agent
