// MapAny: a rule set's configuration map, text to a value of any kind (texts,
// numbers, lists, nested MapAny, WhiteListParam, interval sets, ...). It is a
// rule-language value of type agent.MapAny (tmpl::Type::MapAny(), whose
// methods Set, NewSubMap and GetSubMap rules call); these are the same
// operations for C++ callers. A map that was frozen after the rule set's init
// script refuses every write with an error, so request runs cannot change the
// configuration they share.
//
// Thread safety: as tmpl::MapObject: written by one thread, then frozen and
// read by any number.
#pragma once

#include <string_view>

#include "core/error.h"
#include "tmpl/value.h"

namespace vorsel::agent {

using MapAny = tmpl::Value;

// A new, empty, unfrozen map.
inline MapAny NewMapAny() { return tmpl::Value::NewMap(tmpl::Type::MapAny()); }

// The value under key; null when the map is none or lacks the key.
const tmpl::Value* MapAnyGet(const MapAny& m, std::string_view key);
// Stores value under key (replacing any) and returns it; fails on a frozen or nil map.
core::Result<tmpl::Value> MapAnySet(const MapAny& m, std::string_view key, tmpl::Value value);
// Stores a new empty MapAny under key (replacing any) and returns it.
core::Result<MapAny> MapAnyNewSubMap(const MapAny& m, std::string_view key);
// The MapAny under key; none (an invalid value) when the key is absent or holds
// anything else, plain maps of other types included.
MapAny MapAnyGetSubMap(const MapAny& m, std::string_view key);

}  // namespace vorsel::agent
