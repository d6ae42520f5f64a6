// Bytes a client sends over HTTP: the server's HTTP/1.1 request parser (a request split at any point reads as it
// does whole); bytes an upstream answers: the upstream client's response parser (the same); and the access log's
// quoting of the user and the request URI (the quoted text is valid UTF-8 with
// no control byte and no bare quote, and reads back to the original bytes).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/hex.h"
#include "core/utf8.h"
#include "fuzz_input.h"
#include "http/request_parse.h"
#include "http/response_parse.h"
#include "revproxy/access_log.h"

using namespace vorsel;

namespace {

// The text the quoted form stands for; none when the form breaks its own rules.
std::optional<std::string> Unquote(std::string_view q) {
  std::string out;
  size_t i = 0;
  while (i < q.size()) {
    unsigned char c = static_cast<unsigned char>(q[i]);
    if (c == '"' || c < 0x20 || c == 0x7f) return std::nullopt;
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (++i >= q.size()) return std::nullopt;
    char e = q[i++];
    size_t digits = 0;
    switch (e) {
      case 'a':
        out.push_back('\a');
        continue;
      case 'b':
        out.push_back('\b');
        continue;
      case 't':
        out.push_back('\t');
        continue;
      case 'n':
        out.push_back('\n');
        continue;
      case 'v':
        out.push_back('\v');
        continue;
      case 'f':
        out.push_back('\f');
        continue;
      case 'r':
        out.push_back('\r');
        continue;
      case '"':
        out.push_back('"');
        continue;
      case '\\':
        out.push_back('\\');
        continue;
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        return std::nullopt;
    }
    if (q.size() - i < digits) return std::nullopt;
    uint32_t v = 0;
    for (size_t k = 0; k < digits; ++k) {
      int d = core::HexDigitValue(q[i + k]);
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    i += digits;
    if (digits == 2) {
      out.push_back(static_cast<char>(v));
    } else {
      if (!core::ValidRune(static_cast<char32_t>(v))) return std::nullopt;
      core::AppendRune(out, static_cast<char32_t>(v));
    }
  }
  return out;
}

// A request split anywhere reads as it does whole. Where the input ends inside a request, one run may already see
// a fault that the other is still waiting for more bytes to decide, so the verdicts are compared only when both
// runs reached one.
void SameRequest(const http::ParsedRequest& a, const http::ParsedRequest& b) {
  const bool decidedA = a.headerDone || !a.error.empty();
  const bool decidedB = b.headerDone || !b.error.empty();
  if (a.complete) fuzz::Check(b.complete, "a whole request does not read when split");
  if (!decidedA || !decidedB) return;
  fuzz::Check(a.error.empty() == b.error.empty(), "split request fails differently");
  if (!a.headerDone) return;
  fuzz::Check(a.method == b.method && a.target == b.target && a.version == b.version, "split request line differs");
  fuzz::Check(a.header.All() == b.header.All(), "split request fields differ");
  if (a.complete) fuzz::Check(a.body == b.body && a.consumed == b.consumed, "split request body differs");
}

// The same for a response.
void SameResponse(const http::ParsedResponse& a, const http::ParsedResponse& b) {
  const bool decidedA = a.headerDone || !a.error.empty();
  const bool decidedB = b.headerDone || !b.error.empty();
  if (a.complete) fuzz::Check(b.complete, "a whole response does not read when split");
  if (!decidedA || !decidedB) return;
  fuzz::Check(a.error.empty() == b.error.empty(), "split response fails differently");
  if (!a.headerDone) return;
  fuzz::Check(a.status == b.status && a.version == b.version && a.contentLength == b.contentLength,
              "split status line differs");
  fuzz::Check(a.header.All() == b.header.All(), "split response fields differ");
  if (a.complete) fuzz::Check(a.body == b.body && a.keepAlive == b.keepAlive, "split response body differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t which = in.Byte();
  uint8_t arg = in.Byte();
  std::string_view s = in.Rest();
  // Even bytes from 0x80 pick the response parser; the rest keep what they always picked.
  switch (which % 2 == 0 && which >= 0x80 ? 2 : which % 2) {
    case 0: {
      http::ParseLimits limits{.maxHeaderBytes = 8192, .maxFields = 64, .maxBodyBytes = 16384};
      http::ParsedRequest whole = http::ParseRequestBytes(s, SIZE_MAX, limits);
      fuzz::Check(whole.consumed <= s.size() && whole.body.size() <= s.size(), "parser took more than it was given");
      SameRequest(whole, http::ParseRequestBytes(s, static_cast<size_t>(arg % 64) + 1, limits));
      break;
    }
    case 1: {
      std::string quoted;
      revproxy::AppendQuoted(quoted, s);
      fuzz::Check(core::ValidString(quoted), "quoted text is not valid UTF-8");
      std::optional<std::string> back = Unquote(quoted);
      fuzz::Check(back.has_value(), "quoted text has a bare quote, a control byte or a bad escape");
      fuzz::Check(*back == s, "quoted text does not read back to the original");
      break;
    }
    case 2: {
      const bool head = (arg & 0x80) != 0;
      http::ParsedResponse whole = http::ParseResponseBytes(s, SIZE_MAX, head);
      fuzz::Check(whole.consumed <= s.size() && whole.body.size() <= s.size(), "parser took more than it was given");
      SameResponse(whole, http::ParseResponseBytes(s, static_cast<size_t>(arg % 64) + 1, head));
      break;
    }
  }
  return 0;
}
