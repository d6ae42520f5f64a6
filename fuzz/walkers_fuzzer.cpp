// Request-body and URL parsing over any bytes: the form, JSON and XML walkers, URL
// decoding and query strings.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/body_walk.h"
#include "agent/formpost.h"
#include "agent/jsoniterate.h"
#include "agent/xmliterate.h"
#include "fuzz_input.h"
#include "injection/querystring.h"
#include "injection/urldecode.h"

using namespace vorsel;

// Feeds one walker per input, picked by the first byte modulo 5, while the second byte sets its
// limits and options. Parse results are dropped; only URL decoding and query strings have their
// output checked.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t which = in.Byte();
  uint8_t arg = in.Byte();
  std::string_view s = in.Rest();
  switch (which % 5) {
    case 0:
      (void)agent::ParseFormPost(s, arg % 4 == 0 ? 0 : arg);
      break;
    case 1: {
      (void)agent::JSONToPairs(s, arg % 2 ? "root" : "", arg % 4 == 0 ? 0 : arg);
      break;
    }
    case 2: {
      agent::XMLPairs x;
      x.Root = arg % 2 ? "/" : "";
      // The options overlap in one byte: 13 gives root "/", a limit of 13 and both removals, while
      // 4 gives limit 0 with RemoveBenign alone.
      x.MaxElements = arg % 4 == 0 ? 0 : arg;
      x.RemoveBenign = arg & 4;
      x.RemoveMeta = arg & 8;
      (void)x.Parse(s);
      break;
    }
    case 3: {
      auto [decoded, ok] = injection::UrldecodeString(s);
      // The size bound is checked whatever ok says, so it covers failed decoding too.
      fuzz::Check(decoded.size() <= s.size(), "url decoding grew the text");
      break;
    }
    case 4: {
      injection::Querystring q(s);
      size_t n = 0;
      while (q.Next()) ++n;
      fuzz::Check(n == q.Len(), "query string pieces miscounted");
      break;
    }
  }
  return 0;
}
