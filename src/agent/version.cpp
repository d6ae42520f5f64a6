/*
 * Turns a version text into the agent's version record and compares versions by major and minor.
 * The text is cut into numeric segments; the first three fill the AppVer part, and the range,
 * fixed levels and build facts complete the record, which is returned by value.
 */
#include "agent/version.h"

#include <cctype>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace vorsel::agent {

AppVer::AppVer(uint64_t major, uint64_t minor, std::string patch)
    : major_(major), minor_(minor), patch_(std::move(patch)) {
  // Reads patch_, not the argument, which has already been moved from.
  version_ = std::to_string(major_) + "." + std::to_string(minor_) + "." + patch_;
}

AppVer NewAppVer(uint64_t major, uint64_t minor, std::string patch) { return AppVer(major, minor, std::move(patch)); }

bool AppVer::MinVersion(uint64_t major, uint64_t minor, uint64_t /*patch*/) const {
  // The minor counts only when the majors are equal: 2.0 passes a minimum of 1.9.
  return major_ > major || (major_ == major && minor_ >= minor);
}

bool AppVer::MaxVersion(uint64_t major, uint64_t minor, uint64_t /*patch*/) const {
  return major_ < major || (major_ == major && minor_ <= minor);
}

namespace {

// The numeric segments of a version text; the pre-release and build parts are
// skipped. A text that does not read gives what was read up to there.
std::vector<uint64_t> VersionSegments(const std::string& s) {
  std::vector<uint64_t> segs;
  size_t i = 0;
  if (i < s.size() && s[i] == 'v') ++i;
  for (;;) {
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) break;
    uint64_t v = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      ++i;
    }
    segs.push_back(v);
    // A dot continues the scan only before a digit, so "1.2.3-rc.1+b5" stops at the dash with 1,
    // 2, 3.
    if (i < s.size() && s[i] == '.' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
      ++i;
      continue;
    }
    break;
  }
  while (segs.size() < 3) segs.push_back(0);
  // At least three segments, so NewVersion can index 0 to 2: "v1.2" gives 1, 2, 0.
  return segs;
}

std::shared_mutex versionLock;

}  // namespace

Version NewVersion(const std::string& version, std::string buildNum, std::string buildSHA) {
  std::vector<uint64_t> segs = VersionSegments(version);
  Version v;
  // Assigning through the base reference replaces only the AppVer part of v.
  static_cast<AppVer&>(v) = NewAppVer(segs[0], segs[1], std::to_string(segs[2]));
  static_cast<agentversion::GoshVersionRange&>(v) = *agentversion::URLVersionToGoshRange(1);
  v.ConfigVersion = 1;
  v.EngineVersion = 3;
  v.BuildNum = std::move(buildNum);
  v.BuildSHA = std::move(buildSHA);
  return v;
}

Version SetGlobalVersion(const std::string& version, std::string buildNum, std::string buildSHA) {
  std::unique_lock lock(versionLock);
  return NewVersion(version, std::move(buildNum), std::move(buildSHA));
}

}  // namespace vorsel::agent
