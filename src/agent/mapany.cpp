/*
 * Wraps tmpl::MapObject with null and type checks for C++ code that handles a rule set's
 * configuration. Reads answer a missing map or key with an empty result, while writes return an
 * error. The sub-map functions go through MapAnyGet and MapAnySet and so share those checks.
 */
#include "agent/mapany.h"

namespace vorsel::agent {

const tmpl::Value* MapAnyGet(const MapAny& m, std::string_view key) {
  const tmpl::MapObject* obj = m.Map();
  return obj == nullptr ? nullptr : obj->Get(key);
}

core::Result<tmpl::Value> MapAnySet(const MapAny& m, std::string_view key, tmpl::Value value) {
  tmpl::MapObject* obj = m.Map();
  if (obj == nullptr) return core::Err("assignment to entry in nil map");
  // A frozen map is refused by Set, whose error is passed on unchanged.
  if (auto st = obj->Set(key, value); !st) return std::unexpected(st.error());
  return value;
}

core::Result<MapAny> MapAnyNewSubMap(const MapAny& m, std::string_view key) {
  MapAny sub = NewMapAny();
  auto r = MapAnySet(m, key, sub);
  if (!r) return std::unexpected(r.error());
  return sub;
}

MapAny MapAnyGetSubMap(const MapAny& m, std::string_view key) {
  const tmpl::Value* v = MapAnyGet(m, key);
  if (v == nullptr || !tmpl::IsMapAny(*v)) return {};
  return *v;
}

}  // namespace vorsel::agent
