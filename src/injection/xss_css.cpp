// CSS escape decoding for the style tests of the cross-site-scripting detector.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/utf8.h"
#include "injection/xss_internal.h"

namespace vorsel::injection::xss {

// Reads digits up to the first other byte, with no overflow check: decodeCSS passes at most six,
// and 0xFFFFFF fits.
std::uint32_t hexDecode(std::string_view s) {
  std::uint32_t v = 0;
  for (char c : s) {
    int d = gshexdecodemap[static_cast<unsigned char>(c)];
    if (d == 256) break;
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  return v;
}

// Returns s itself when it has no backslash, otherwise a view of buf that ends with buf's next
// change.
std::string_view decodeCSS(std::string_view s, std::string& buf) {
  std::size_t i = s.find('\\');
  if (i == std::string_view::npos) return s;
  buf.clear();
  buf.reserve(s.size());
  buf.append(s.substr(0, i));
  const std::size_t n = s.size();
  while (i < n) {
    if (s[i] != '\\') {
      std::size_t next = s.find('\\', i);
      if (next == std::string_view::npos) next = n;
      buf.append(s.substr(i, next - i));
      i = next;
      continue;
    }
    // s[i] is a backslash.
    if (i + 1 == n) break;  // a trailing backslash is dropped
    std::size_t k = 0;
    while (k < 6 && i + 1 + k < n && gshexdecodemap[static_cast<unsigned char>(s[i + 1 + k])] != 256) ++k;
    if (k > 0) {
      std::uint32_t v = hexDecode(s.substr(i + 1, k));
      // For example "\110000" is 0x110000, too large, so it becomes 0x11000 followed by the text
      // "0".
      if (v > core::kMaxRune) {  // only with six digits: keep five, the sixth stays as text
        v /= 16;
        k = 5;
      }
      core::AppendRune(buf, static_cast<char32_t>(v));
      i += 1 + k;
      // One whitespace character after the digits belongs to the escape, with CR LF counted as
      // one: "\65 x" gives "ex".
      if (i < n) {
        char c = s[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\f') {
          ++i;
        } else if (c == '\r') {
          ++i;
          if (i < n && s[i] == '\n') ++i;
        }
      }
      continue;
    }
    // Any other escaped character is kept whole without its backslash; a width of at least 1 keeps
    // the loop moving.
    core::DecodedRune d = core::DecodeRune(s.substr(i + 1));
    std::size_t width = d.width == 0 ? 1 : d.width;
    buf.append(s.substr(i + 1, width));
    i += 1 + width;
  }
  return buf;
}

}  // namespace vorsel::injection::xss
