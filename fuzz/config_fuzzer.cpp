// Configuration from outside: a TOML file over the defaults, then processing; a command line (arguments separated
// by NUL bytes) likewise.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/load_config.h"
#include "agent/process_config.h"
#include "agent/raw_config.h"
#include "fuzz_input.h"

using namespace vorsel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t which = in.Byte();
  std::string_view s = in.Rest();
  agent::RawConfig raw;
  agent::ApplyDefaults(raw);
  core::Status st;
  if (which % 2 == 0) {
    st = agent::ApplyFile(raw, s);
  } else {
    std::vector<std::string> args;
    size_t start = 0;
    for (size_t i = 0; i <= s.size(); ++i) {
      if (i == s.size() || s[i] == '\0') {
        args.emplace_back(s.substr(start, i - start));
        start = i + 1;
      }
    }
    st = agent::ApplyCommandLine(raw, args);
  }
  if (st) (void)agent::ProcessConfig(std::move(raw), false);
  return 0;
}
