// The detectors over any bytes: IsSQLI under every flag set (token folding bounded), IsXSS (its shortcut agreeing
// with the full walk), the HTML5 tokenizer from each start context (every token a view inside the input), IsCmdExe
// and IsCodeInjectionPhp.
#include <cstdint>
#include <string_view>

#include "fuzz_input.h"
#include "injection/cmdexe.h"
#include "injection/codeinjection_php.h"
#include "injection/html5.h"
#include "injection/sqli.h"
#include "injection/xss.h"
#include "injection/xss_internal.h"

using namespace vorsel;

// Runs one detector per input: the first byte modulo 5 picks it, the second supplies its flag set,
// start context or number, and the rest is the text scanned. Both bytes are taken before the
// switch, so the text starts at the third byte even for detectors that ignore the second. Detector
// verdicts are dropped, and a run fails only through a crash or a fuzz::Check, which aborts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t which = in.Byte();
  uint8_t arg = in.Byte();
  std::string_view s = in.Rest();
  switch (which % 5) {
    case 0: {
      using namespace injection;
      static constexpr int kFlagSets[] = {flagQuoteNone | flagSQLAnsi,    flagQuoteSingle | flagSQLAnsi,
                                          flagQuoteDouble | flagSQLAnsi,  flagQuoteNone | flagSQLMySQL,
                                          flagQuoteSingle | flagSQLMySQL, flagQuoteDouble | flagSQLMySQL};
      int flags = kFlagSets[arg % 6];
      // Allocated once and shared by all later inputs, so it carries state from one run to the
      // next.
      static SqliState* state = new SqliState();
      (void)state->IsSQLIRaw(s, flags);
      // Fold starts from a state reset to the same text and flags, not from what IsSQLIRaw left.
      state->Reset(s, flags);
      int n = state->Fold();
      fuzz::Check(n >= 0 && n <= 6, "sql folding left more than six tokens");
      (void)injection::IsSQLI(s);
      break;
    }
    case 1:
      fuzz::Check(injection::IsXSS(s) == injection::xss::IsXSSFull(s), "xss shortcut disagrees with the full walk");
      break;
    case 2: {
      injection::H5 z(s, arg % 6);
      int tokens = 0;
      while (injection::H5Next(z) == 1) {
        fuzz::Check(
            z.token.empty() || (z.token.data() >= s.data() && z.token.data() + z.token.size() <= s.data() + s.size()),
            "html5 token outside the input");
        // Also ends a tokenizer that stops advancing: 3 bytes allow 5 tokens, and a sixth aborts.
        fuzz::Check(++tokens <= static_cast<int>(s.size()) + 2, "html5 tokenizer produced more tokens than bytes");
      }
      break;
    }
    case 3:
      (void)injection::IsCmdExe(s);
      break;
    case 4:
      (void)injection::IsCodeInjectionPhp(s, static_cast<int64_t>(arg % 8));
      break;
  }
  return 0;
}
