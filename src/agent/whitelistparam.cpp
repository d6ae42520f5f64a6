/*
 * Parses the whitelist text into a map from names to types, wraps that map as a rule-language
 * record, and later looks a signal up in it. The record reaches the lookups through the
 * configuration map, where WhiteListOf finds it and checks its type before the name and signal
 * type are compared.
 */
#include "agent/whitelistparam.h"

namespace vorsel::agent {

WhiteListParam NewWhiteListParam(std::string_view params) {
  WhiteListParam w;
  if (params.empty()) return w;
  size_t start = 0;
  while (true) {
    // For "id:SQLI q:XSS" the first space is at 7, so the field "id:SQLI" lists SQLI under id;
    // start becomes 8 and the last field runs to the end.
    size_t sp = params.find(' ', start);
    std::string_view field = params.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start);
    size_t colon = field.rfind(':');
    if (colon == std::string_view::npos) break;
    w.Map[std::string(field.substr(0, colon))].emplace_back(field.substr(colon + 1));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  return w;
}

const tmpl::Type* WhiteListParamType() {
  static const tmpl::Type* t = tmpl::RecordTypeBuilder("agent.WhiteListParam")
                                   .Field("Map", tmpl::Type::MapOf(tmpl::Type::String(), tmpl::Type::StringList()),
                                          [](const tmpl::Value& self) {
                                            const auto* w = self.As<WhiteListParam>();
                                            tmpl::Value m = tmpl::Value::NewMap(
                                                tmpl::Type::MapOf(tmpl::Type::String(), tmpl::Type::StringList()));
                                            if (w == nullptr) return m;
                                            for (const auto& [name, types] : w->Map)
                                              (void)m.Map()->Set(name, tmpl::Value::StringList(types));
                                            return m;
                                          })
                                   .Build();
  return t;
}

tmpl::Value WhiteListParamValue(WhiteListParam w) {
  return tmpl::Value::MakeRecord(WhiteListParamType(), std::move(w));
}

bool WhitelistedParam(std::string_view value, std::string_view stype, const MapAny& config) {
  // A value without "=" names no parameter, so the configuration map need not be searched.
  if (value.find('=') == std::string_view::npos) return false;
  return WhitelistedParam(value, stype, WhiteListOf(config));
}

const WhiteListParam* WhiteListOf(const MapAny& config) {
  const tmpl::Value* v = MapAnyGet(config, "WhiteListParam");
  // Types are compared by pointer, which works because WhiteListParamType returns the same static
  // object on each call.
  if (v == nullptr || v->type() != WhiteListParamType()) return nullptr;
  return v->As<WhiteListParam>();
}

bool WhitelistedParam(std::string_view value, std::string_view stype, const WhiteListParam* w) {
  if (w == nullptr) return false;
  // Only the first "=" counts: "id=a=b" is looked up as id.
  size_t eq = value.find('=');
  if (eq == std::string_view::npos) return false;
  auto it = w->Map.find(value.substr(0, eq));
  if (it == w->Map.end()) return false;
  for (const auto& t : it->second)
    if (t == stype) return true;
  return false;
}

}  // namespace vorsel::agent
