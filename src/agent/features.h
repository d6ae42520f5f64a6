// Feature flags: one immutable snapshot of named on/off switches, merged from
// a server-sent list and a local list.
//
// Thread safety: SetFeatures builds a new snapshot and publishes it whole
// (core::Snapshot); readers share the current one and never wait for each other.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorsel::agent {

// Builds and publishes a new snapshot: base items first, then local items,
// each trimmed and lower-cased; an item that begins with "-" removes the name
// after the dash, an empty one is ignored, any other adds itself.
void SetFeatures(const std::vector<std::string>& base, const std::vector<std::string>& local);

// The base list of the current snapshot as it was given; empty when none.
std::vector<std::string> BaseFeatures();

// Whether name (looked up exactly) is on in the current snapshot.
bool FeatureEnabled(std::string_view name);

// Logs "<label> = <JSON object of name to true>" ("Feature Flags" for an
// empty label; "null" before the first SetFeatures).
void LogFeatures(std::string_view label);

// Drops the current snapshot (for tests).
void ResetFeaturesForTesting();

}  // namespace vorsel::agent
