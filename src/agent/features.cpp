/*
 * Keeps the feature switches in one shared snapshot. SetFeatures merges both lists into a fresh
 * snapshot and stores it in a single step, so readers see the old set or the new one, not a mix.
 * Before the first store FeatureEnabled answers false.
 */
#include "agent/features.h"

#include <memory>
#include <set>

#include "core/json.h"
#include "core/log.h"
#include "core/snapshot.h"
#include "core/utf8.h"

namespace vorsel::agent {

namespace {

struct FeatureSnapshot {
  std::vector<std::string> base;
  std::vector<std::string> local;
  std::set<std::string, std::less<>> merged;  // byte order
};

core::Snapshot<FeatureSnapshot> features;

void Merge(FeatureSnapshot& snap, std::string_view item) {
  std::string name = core::ToLower(core::TrimSpace(item));
  if (name.empty()) return;
  if (name[0] == '-') {
    // A dash item removes only what was merged before it: "a" then "-a" leaves a off, "-a" then
    // "a" leaves it on.
    auto it = snap.merged.find(std::string_view(name).substr(1));
    if (it != snap.merged.end()) snap.merged.erase(it);
    return;
  }
  snap.merged.insert(std::move(name));
}

}  // namespace

void SetFeatures(const std::vector<std::string>& base, const std::vector<std::string>& local) {
  auto snap = std::make_shared<FeatureSnapshot>();
  snap->local = local;
  for (const std::string& item : base) {
    snap->base.push_back(item);
    Merge(*snap, item);
  }
  for (const std::string& item : local) Merge(*snap, item);
  features.Store(std::move(snap));
}

std::vector<std::string> BaseFeatures() {
  auto snap = features.Load();
  if (!snap) return {};
  return snap->base;
}

bool FeatureEnabled(std::string_view name) {
  auto snap = features.Load();
  // Merged names are lower case, so a name passed with capitals is not found.
  return snap && snap->merged.find(name) != snap->merged.end();
}

void LogFeatures(std::string_view label) {
  auto snap = features.Load();
  std::string json;
  if (!snap) {
    json = "null";
  } else {
    core::JsonWriter w;
    w.BeginObject();
    for (const std::string& name : snap->merged) {
      w.Key(name);
      w.Bool(true);
    }
    w.EndObject();
    auto text = w.Finish();
    if (text) json = std::move(*text);
  }
  // Nothing is logged when the JSON could not be made.
  if (json.empty()) return;
  std::string line(label.empty() ? std::string_view("Feature Flags") : label);
  line += " = ";
  line += json;
  core::Log(line);
}

void ResetFeaturesForTesting() { features.Store(nullptr); }

}  // namespace vorsel::agent
