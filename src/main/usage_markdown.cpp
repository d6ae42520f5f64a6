/*
 * Renders the option list as a markdown table in one string: escaping is applied to the option
 * texts first, and the table's own markup is added around them afterwards so that it stays active.
 */
#include "main/usage_markdown.h"

#include <algorithm>

#include "agent/options.h"
#include "core/sprintf.h"
#include "core/utf8.h"

namespace vorsel::agentmain {

std::string MdEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '*':
      case '_':
      case '&':
      case '[':
      case ']':
      case '|':
        out.push_back('\\');
        break;
      default:
        break;
    }
    out.push_back(c);
  }
  return out;
}

namespace {

std::string UpperFirst(std::string s) {
  if (s.empty()) return s;
  // Works on a whole rune, not a byte. The tail is taken from r.width in the input because the
  // upper-case form may encode to a different number of bytes.
  core::DecodedRune r = core::DecodeRune(s);
  std::string out = core::EncodeRune(core::ToUpperRune(r.rune));
  out.append(s, r.width, std::string::npos);
  return out;
}

}  // namespace

std::string UsageMarkdown(std::string_view version, const std::vector<std::string>& localFlags) {
  const bool notes = std::any_of(localFlags.begin(), localFlags.end(), [](const std::string& f) {
    return core::ToLower(core::TrimSpace(f)) == "dynamic-config-docs";
  });
  std::string out = "## Configuration Options\n\n";
  out += core::Sprintf(
      "The following are the current configuration options (as of v%s). You can view these options on the installed "
      "Agent version by running with the `-help` command line option.\n\n",
      version);
  out += "| Name | Default/Description |\n| --- | --- |\n";
  for (const agent::ConfigOption& o : agent::AvailableConfigOptions()) {
    std::string def;
    if (o.DefaultValue) {
      // Escaped before the surrounding underscores are added; an underscore in the value could
      // otherwise end the emphasis, and a "|" the table cell.
      std::string text = MdEscape(o.DefaultValueString());
      // Leaves the "h" outside the span element, so the cell holds no unbroken "http" for a
      // renderer to turn into a link.
      if (text.size() >= 4 && text.starts_with("http"))
        text = text.substr(0, 1) + "<span>" + text.substr(1) + "</span>";
      def = "<br>_Default: " + text + "_";
    }
    const std::string note = notes && !o.Dynamic ? "<br>*NOTE*: This option cannot be configured from the UI." : "";
    out += core::Sprintf("| %s | %s%s%s%s |\n", o.FlagName, o.Deprecated ? "[DEPRECATED]<br>" : "",
                         UpperFirst(MdEscape(o.Usage)), def, note);
  }
  out += "\n";
  return out;
}

}  // namespace vorsel::agentmain
