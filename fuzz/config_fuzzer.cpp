// Configuration from outside, each followed by processing: a TOML file over the defaults, a command line
// (arguments separated by NUL bytes), and an environment (entries separated by NUL bytes, each a byte choosing an
// option, then the value of that option's variable). Log lines and the parser's listings are discarded.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/load_config.h"
#include "agent/process_config.h"
#include "agent/raw_config.h"
#include "core/log.h"
#include "fuzz_input.h"

using namespace vorsel;

namespace {

std::vector<std::string_view> SplitNul(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '\0') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::map<std::string, std::string>& Environment() {
  static auto* env = new std::map<std::string, std::string>();
  return *env;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  core::DefaultLogger().SetSink(std::make_shared<core::DiscardLogSink>());
  agent::LoadSources src;
  src.Getenv = [](const std::string& name) -> std::optional<std::string> {
    auto it = Environment().find(name);
    if (it == Environment().end()) return std::nullopt;
    return it->second;
  };
  src.Stderr = [](std::string_view) {};
  src.Stdout = [](std::string_view) {};
  agent::SetLoadSources(std::move(src));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t which = in.Byte();
  std::string_view s = in.Rest();
  agent::RawConfig raw;
  agent::ApplyDefaults(raw);
  core::Status st;
  switch (which % 3) {
    case 0:
      st = agent::ApplyFile(raw, s);
      break;
    case 1: {
      std::vector<std::string> args;
      for (std::string_view a : SplitNul(s)) args.emplace_back(a);
      st = agent::ApplyCommandLine(raw, args);
      break;
    }
    case 2: {
      const auto options = agent::OptionTable();
      Environment().clear();
      for (std::string_view e : SplitNul(s)) {
        if (e.empty()) continue;
        const agent::OptionInfo& opt = options[static_cast<uint8_t>(e[0]) % options.size()];
        Environment()[opt.EnvName()] = std::string(e.substr(1));
      }
      st = agent::ApplyEnvironment(raw);
      break;
    }
  }
  if (st) (void)agent::ProcessConfig(std::move(raw), false);
  return 0;
}
