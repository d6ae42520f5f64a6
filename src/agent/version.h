// The agent's version record: the parsed version (AppVer), the range of
// template-library levels, the configuration and engine versions and the build
// facts. Made once at start-up and passed by value.
//
// Thread safety: plain values; SetGlobalVersion serialises on its own lock.
#pragma once

#include <cstdint>
#include <string>

#include "agentversion/version.h"

namespace vorsel::agent {

// A parsed major.minor.patch version.
class AppVer {
 public:
  AppVer() = default;
  AppVer(uint64_t major, uint64_t minor, std::string patch);

  uint64_t Major() const { return major_; }
  uint64_t Minor() const { return minor_; }
  const std::string& Patch() const { return patch_; }
  // The "%d.%d.%s" text.
  const std::string& Version() const { return version_; }
  const std::string& String() const { return version_; }
  // Whether this version is at least (at most) major.minor; patch is not looked at.
  bool MinVersion(uint64_t major, uint64_t minor, uint64_t patch) const;
  bool MaxVersion(uint64_t major, uint64_t minor, uint64_t patch) const;

 private:
  uint64_t major_ = 0;
  uint64_t minor_ = 0;
  std::string patch_;
  std::string version_;
};

AppVer NewAppVer(uint64_t major, uint64_t minor, std::string patch);

struct Version : AppVer, agentversion::GoshVersionRange {
  int64_t ConfigVersion = 1;
  int64_t EngineVersion = 3;
  std::string BuildNum;
  std::string BuildSHA;
};

// The record of a version text such as "1.2.3", "v1.2" or "1.2.3-rc.1+b5".
Version NewVersion(const std::string& version, std::string buildNum, std::string buildSHA);

// Start-up's entry: NewVersion under the process-wide version lock.
Version SetGlobalVersion(const std::string& version, std::string buildNum, std::string buildSHA);

}  // namespace vorsel::agent
