// LoadConfig: builds a new option record from the defaults (or a record of
// server-sent options), the configuration file, the environment and the
// command line, each later source overriding the earlier field by field, and
// processes it into a Config.
//
// The command line and the environment are read through LoadSources, which
// start-up fills from main's arguments and tests replace. The command-line
// parser writes its failure lines and the usage listing to the sources'
// standard error (the environment-variable names to standard output).
//
// Thread safety: loads are serialised by the caller (process control's
// configuration mutex); SetLoadSources runs before the first load.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/config.h"
#include "agent/raw_config.h"
#include "core/error.h"
#include "tmpl/value.h"

namespace vorsel::agent {

inline constexpr std::string_view kDefaultConfigFile = "/etc/vorsel/agent.conf";

struct LoadSources {
  // The program path and its arguments (argv).
  std::vector<std::string> Args{"vorsel-agent"};
  // The value of an environment variable; none when unset. Empty: getenv.
  std::function<std::optional<std::string>(const std::string&)> Getenv;
  // Where the parser writes. Empty: file descriptors 2 and 1.
  std::function<void(std::string_view)> Stderr;
  std::function<void(std::string_view)> Stdout;
};
void SetLoadSources(LoadSources sources);

// base: a record from BaseRawConfig, or null to start from the defaults.
core::Result<std::shared_ptr<const Config>> LoadConfig(const RawConfig* base, bool starting);

// The configuration file path (from -config or VORSEL_CONFIG) and whether it
// is the default one.
core::Result<std::pair<std::string, bool>> DetermineConfigFile();

// Rewrites the older file format: bare values of seven text options are
// quoted, and quoted durations become nanosecond counts.
std::string MigrateConfigFormat(std::string_view content);

// The steps of a load, each over a record. With a path, each top-level key
// that names no option is logged as "[WARN] Ignoring unknown option %q in
// configuration file %s" and skipped.
core::Status ApplyFile(RawConfig& raw, std::string_view tomlText, std::string_view path = {});
core::Status ApplyEnvironment(RawConfig& raw);
// Parses args (without the program name) as the command line.
core::Status ApplyCommandLine(RawConfig& raw, std::span<const std::string> args);

// The record made from server-sent options (a map of option name to value):
// the defaults, then each dynamic option given as "-name=value".
core::Result<std::shared_ptr<RawConfig>> BaseRawConfig(const tmpl::Value& dcfg);

}  // namespace vorsel::agent
